#pragma once

// Reading the files a user hands us and writing the files we produce, in the
// forms that neither wait for ever on something that is no file nor write
// through a link to somewhere else.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace platform {

// The whole content of the regular file at the path. Anything else (a FIFO,
// a device, a folder, a socket) is refused without waiting on it, with the
// reason "not a regular file"; other failures give the system's text.
common::Result<std::string> read_regular_file(const std::filesystem::path& path);

enum class Existing {
  Replace,  // whatever is at the path, a link included, is replaced
  Keep,     // something at the path fails the write with the system's text
};

// Writes the bytes as a new file at the path: they go to a new file with an
// unused name in the same folder (named as new_file_beside names one), which
// then takes the path's place in one step. A link at the path is replaced, never followed, and a failure at any
// point leaves the path as it was and no new file behind. Fails with the
// system's text.
//
// A regular file that is replaced, or the regular file that a link there
// leads to, passes its permission bits (read, write and execute for owner,
// group and others; never set-user-id, set-group-id or sticky) to the new
// file, so a file its owner made private stays so; anything else in the
// path's place, or nothing, leaves the new file the mode a new file gets. Owner and group are those of a new file. Windows
// has no such bits: a file's permissions are its access list, and the new
// file takes the one its folder passes on, as any new file does.
//
// With Flush::Yes the bytes reach the disk before the new file takes the
// path's place, and the folder's new entry right after (flush_file,
// flush_folder), so that a power cut leaves the old file or the new one
// whole, never a new name over bytes that were not written. Once the new
// file is in place the write has succeeded: a failure to flush the folder
// then is not reported, since every reader already sees the new file.
enum class Flush { No, Yes };

common::Status write_new_file(const std::filesystem::path& path, std::string_view bytes,
                              Existing existing = Existing::Replace, Flush flush = Flush::No);

// What a power cut or a crash of the system must not take back. A write,
// a new name or a move is held in memory for a while before the system
// writes it out, in whatever order it likes; these wait until it is on
// the disk. Each fails with the system's text.
//
// The file's bytes and length. A link is not followed.
common::Status flush_file(const std::filesystem::path& path);
// The names in the folder: files made, moved in or out, or removed there.
// A file system that cannot flush a folder on demand (it writes them at
// once, or never keeps them) has nothing to do. On Windows a folder is
// flushed through a handle opened for backup, which NTFS takes; where it
// is refused, the folder is left to the file system's own log.
common::Status flush_folder(const std::filesystem::path& folder);

// Whether the flushes (these, flush_tree and write_new_file's) wait for
// the disk: always, unless a benchmark turned them off to measure what
// they cost. Nothing a user runs can turn them off.
bool flushing();
void set_flushing_for_benchmark(bool on);

// Whether a product may take the path: nothing is there, or a regular file
// or a symbolic link (which the product replaces, as write_new_file does),
// unless the link leads to something that is no regular file. Anything
// else there (a FIFO, a device, a folder, a socket, or a link to one) fails
// with the reason not_a_regular_file, and is left as it was: a product in
// its place would take a device's or a pipe's name from everyone who uses
// it.
inline constexpr std::string_view not_a_regular_file = "it exists and is not a regular file";
inline common::Status check_product_place(const std::filesystem::path& path) {
  std::error_code failed;
  std::filesystem::file_status own = std::filesystem::symlink_status(path, failed);
  if (failed || !std::filesystem::exists(own) || std::filesystem::is_regular_file(own)) return {};
  std::filesystem::file_status target = std::filesystem::is_symlink(own) ? std::filesystem::status(path, failed) : own;
  // A link that leads nowhere is only replaced.
  if (std::filesystem::is_symlink(own) && (failed || !std::filesystem::exists(target))) return {};
  if (std::filesystem::is_regular_file(target)) return {};
  return common::Error{std::string(not_a_regular_file)};
}

// Creates an empty file at the path in one step, for a mark whose presence
// alone says something: it either exists whole or not at all. Anything
// already there, a link included, fails it with the system's text.
common::Status create_empty_file(const std::filesystem::path& path);

// Creates a new, empty file with an unused name in the folder of the path,
// for a product that another program writes and that is then moved to the
// path. The name is the path's name, a dot, eight hex digits and the
// ending; where that would be too long for the folder, the path's name is
// cut short so that it fits. Fails with the system's text.
common::Result<std::filesystem::path> new_file_beside(const std::filesystem::path& path,
                                                      std::string_view ending = ".tmp");

// The longest name a file may have in the folder (the current one for an
// empty path), in the units of the system's names: bytes, on Windows UTF-16
// units.
std::size_t longest_name_in(const std::filesystem::path& folder);

// A region of work whose files must not outlive it if the process is asked
// to end: while a value lives, an ending signal (an interrupt, a request to
// terminate, a hang-up or a quit; on Windows a console's Ctrl-C, Ctrl-Break
// or closing) no longer ends the process on the spot. It is noted
// (platform::interrupted()); a running child and all it started are
// stopped and waited for (platform::run_process), and the work goes on to
// its end or to its first failure. When the outermost value ends, the
// files of every region are removed and the process ends as that signal
// ends it. Values nest; a region with no files defers the end alone, so
// that the caller can undo its work in its own way. A signal the process
// was told to ignore stays ignored.
void end_removal_on_interrupt() noexcept;

struct RemovalOnInterrupt {
  RemovalOnInterrupt() = default;
  RemovalOnInterrupt(const RemovalOnInterrupt&) = delete;
  RemovalOnInterrupt& operator=(const RemovalOnInterrupt&) = delete;
  ~RemovalOnInterrupt() { end_removal_on_interrupt(); }
};

[[nodiscard]] RemovalOnInterrupt remove_on_interrupt(const std::vector<std::filesystem::path>& paths);

}  // namespace platform
