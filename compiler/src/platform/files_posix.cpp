#ifndef _WIN32

#include "platform/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/descriptor_posix.hpp"
#include "platform/name_beside.hpp"

namespace platform {
namespace fs = std::filesystem;

namespace {

using posix::Descriptor;
using posix::system_error;

std::atomic<bool> flushes_on{true};

int fsync_retrying(int fd) {
  while (fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return errno;
  }
  return 0;
}

// The folder that holds the path, as the system names it.
fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// A name in the path's folder that nothing uses yet, made with O_EXCL so that
// no file or link that appears under that name in the meantime is opened.
common::Result<fs::path> create_beside(const fs::path& path, Descriptor& file, std::string_view ending = ".tmp") {
  std::random_device random;
  std::size_t longest = longest_name_in(path.parent_path());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temporary = name_beside(path, random(), ending, longest);
    file.fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file.fd >= 0) return temporary;
    if (errno != EEXIST) return system_error(errno);
  }
  return system_error(EEXIST);
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Moves the new file to the path. Keeping what is there needs a move that
// refuses to replace; where the system has none, a second name for the file
// is made, which fails the same way, and the first name dropped.
int move_into_place(const fs::path& temporary, const fs::path& path, Existing existing) {
  if (existing == Existing::Replace) return rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  if (link(temporary.c_str(), path.c_str()) != 0) return errno;
  unlink(temporary.c_str());
  return 0;
}

// A file that is replaced keeps the permission bits of the one it replaces,
// so what its owner made private stays private; the set-id and sticky bits
// are never carried over. A link in the path's place is replaced, not
// followed, but the file it led to is the one its owner read and wrote
// through it: its bits are taken the same way, so a private file reached
// through a link does not come back readable by all.
int keep_permissions(int fd, const fs::path& path) {
  struct stat old {};
  if (stat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return 0;
  return fchmod(fd, old.st_mode & 0777) == 0 ? 0 : errno;
}

}  // namespace

std::size_t longest_name_in(const fs::path& folder) {
  // Without an answer, the limit of the usual file systems.
  long longest = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return longest > 0 ? static_cast<std::size_t>(longest) : 255;
}

common::Result<std::string> read_regular_file(const fs::path& path) {
  // Opening a FIFO for reading waits for a writer unless asked not to; the
  // type is known only once it is open.
  Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd < 0) return system_error(errno);
  struct stat info {};
  if (fstat(file.fd, &info) != 0) return system_error(errno);
  if (!S_ISREG(info.st_mode)) return common::Error{"not a regular file"};
  int flags = fcntl(file.fd, F_GETFL);
  if (flags < 0 || fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return system_error(errno);

  std::string text;
  if (info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

common::Status write_new_file(const fs::path& path, std::string_view bytes, Existing existing, Flush flush) {
  Descriptor file;
  auto temporary = create_beside(path, file);
  if (!temporary) return std::move(temporary).take_error();
  // Set before a byte is written, so the text is never readable more widely.
  int code = existing == Existing::Replace ? keep_permissions(file.fd, path) : 0;
  if (code == 0) code = write_all(file.fd, bytes);
  if (code == 0 && flush == Flush::Yes && flushing()) code = fsync_retrying(file.fd);
  int closed = file.close_checked();
  if (code == 0) code = closed;
  // Opened before the move, so that nothing after it can fail for want of
  // memory.
  Descriptor folder;
  if (code == 0 && flush == Flush::Yes && flushing()) {
    folder.fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0) code = errno;
  }
  if (code == 0) code = move_into_place(*temporary, path, existing);
  if (code != 0) {
    unlink(temporary->c_str());
    return system_error(code);
  }
  // The new name is in place; until its folder is flushed a power cut can
  // still bring back the old one. A failure now is no failure of the
  // write: the new file is what every reader sees, and a caller told
  // otherwise would undo what depends on it.
  if (folder.fd >= 0) (void)fsync_retrying(folder.fd);
  return {};
}

common::Status flush_file(const fs::path& path) {
  if (!flushing()) return {};
  Descriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) return system_error(errno);
  if (int code = fsync_retrying(file.fd); code != 0) return system_error(code);
  return {};
}

common::Status flush_folder(const fs::path& folder) {
  if (!flushing()) return {};
  Descriptor opened(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.fd < 0) return system_error(errno);
  int code = fsync_retrying(opened.fd);
  // Some file systems take no flush of a folder: they have nothing to wait
  // for.
  if (code == 0 || code == EINVAL || code == ENOTSUP) return {};
  return system_error(code);
}

bool flushing() { return flushes_on.load(std::memory_order_relaxed); }

void set_flushing_for_benchmark(bool on) { flushes_on.store(on, std::memory_order_relaxed); }

common::Status create_empty_file(const fs::path& path) {
  Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  if (file.fd < 0) return system_error(errno);
  if (int code = file.close_checked(); code != 0) {
    unlink(path.c_str());
    return system_error(code);
  }
  return {};
}

common::Result<fs::path> new_file_beside(const fs::path& path, std::string_view ending) {
  Descriptor file;
  auto temporary = create_beside(path, file, ending);
  if (!temporary) return temporary;
  if (int code = file.close_checked(); code != 0) {
    unlink(temporary->c_str());
    return system_error(code);
  }
  return temporary;
}

}  // namespace platform

#endif  // _WIN32
