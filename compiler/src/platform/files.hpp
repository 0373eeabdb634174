#pragma once

// Reading the files a user hands us and writing the files we produce, in the
// forms that neither wait for ever on something that is no file nor write
// through a link to somewhere else.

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
// unused name in the same folder, which then takes the path's place in one
// step. A link at the path is replaced, never followed, and a failure at any
// point leaves the path as it was and no new file behind. Fails with the
// system's text.
//
// A regular file that is replaced passes its permission bits (read, write
// and execute for owner, group and others; never set-user-id, set-group-id
// or sticky) to the new file, so a file its owner made private stays so;
// anything else in the path's place, or nothing, leaves the new file the
// mode a new file gets. Owner and group are those of a new file. Windows
// has no such bits: a file's permissions are its access list, and the new
// file takes the one its folder passes on, as any new file does.
common::Status write_new_file(const std::filesystem::path& path, std::string_view bytes,
                              Existing existing = Existing::Replace);

// Creates an empty file at the path in one step, for a mark whose presence
// alone says something: it either exists whole or not at all. Anything
// already there, a link included, fails it with the system's text.
common::Status create_empty_file(const std::filesystem::path& path);

// Creates a new, empty file with an unused name in the folder of the path,
// for a product that another program writes and that is then moved to the
// path. Fails with the system's text.
common::Result<std::filesystem::path> new_file_beside(const std::filesystem::path& path);

// While a value lives, an interrupt (Ctrl-C) or a request to terminate ends
// the process only after the child it is running has been stopped and the
// files have been removed; the process then ends as that signal ends it.
// One at a time: a second one replaces the first's files.
void end_removal_on_interrupt() noexcept;

struct RemovalOnInterrupt {
  RemovalOnInterrupt() = default;
  RemovalOnInterrupt(const RemovalOnInterrupt&) = delete;
  RemovalOnInterrupt& operator=(const RemovalOnInterrupt&) = delete;
  ~RemovalOnInterrupt() { end_removal_on_interrupt(); }
};

[[nodiscard]] RemovalOnInterrupt remove_on_interrupt(const std::vector<std::filesystem::path>& paths);

}  // namespace platform
