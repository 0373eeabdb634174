#pragma once

// Folder trees of any depth: reading, removing and moving them. A tree an
// archive unpacks, or a user makes, can be nested far deeper than the
// system's longest path and than the number of files a process may hold
// open, so nothing here holds more than a few open files at a time or
// names anything by more than one step from a folder already open.

#include <climits>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace platform {

// The longest path, in bytes, that the system takes whole: a program that
// names a file by its whole path (as an archive writer does) reaches nothing
// deeper.
#ifdef _WIN32
inline constexpr std::size_t max_path_bytes = 32767;
#else
inline constexpr std::size_t max_path_bytes = PATH_MAX - 1;
#endif

// One thing in a folder tree, as the system holds it.
struct TreeEntry {
  enum class Kind { Folder, Link, Other };
  // The index of the folder it is in; the tree's own folder is entry 0 and
  // is its own parent.
  std::size_t parent = 0;
  // Its name in that folder as bytes (UTF-8 on Windows); empty for entry 0.
  std::string name;
  Kind kind = Kind::Other;
  // A symbolic link's text, as read_link_text gives it.
  std::string link_text;
};

// The folder at the path and everything in it, every folder before what it
// holds, never following a symbolic link (the path itself must be a real
// folder). A folder of the caller's own that its owner may not read or
// search (as an archive may make one) is lent its owner's read and search
// permission while it is read, and given its own mode back after; where the
// read fails half way, what was lent may stay. A folder that cannot be
// listed fails the whole read with the system's text.
common::Result<std::vector<TreeEntry>> read_tree(const std::filesystem::path& root);

// Deletes what is at the path: a link or file as itself, a folder with all
// it holds, never following a link. Every folder in it is first given its
// owner's read, write and search permission, so a package that took those
// away cannot stop its own removal. Nothing at the path is no error; the
// first failure is, with the system's text.
common::Status remove_tree(const std::filesystem::path& path);

// Walks the steps below the folder one at a time, never following a link,
// and gives the index of the first step that is a symbolic link; nothing
// when none is, or when the walk ends earlier at a step that is missing or
// no folder. Fails with the system's text.
common::Result<std::optional<std::size_t>> first_link_on_path(const std::filesystem::path& root,
                                                              const std::vector<std::string>& steps);

// Everything below the folder (the bytes of every file and the names in
// every folder) and the folder itself reach the disk; see flush_file. On
// Linux the whole file system that holds the folder is flushed in one call,
// which writes every file at once and waits once, instead of once a file;
// elsewhere each file and folder is flushed in turn, with at most two
// folders open at a time.
common::Status flush_tree(const std::filesystem::path& root);

// Moves what is at `from` (a folder, a file or a link, never followed) to
// `to` in one step, within one file system; when anything is already at
// `to` (an empty folder too), nothing moves and it fails with the system's
// text.
common::Status move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
