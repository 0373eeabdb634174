#ifndef _WIN32

#include "platform/trees.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/descriptor_posix.hpp"
#include "platform/files.hpp"

namespace platform {
namespace fs = std::filesystem;

namespace {

using posix::system_error;
// The one open folder of a walk, closed on every way out.
using OpenFolder = posix::Descriptor;

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the open folder, "." and ".." left out. The listing goes
// through a second descriptor of its own, closed before returning.
common::Result<std::vector<std::string>> list_folder(int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return system_error(errno);
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    int code = errno;
    close(copy);
    return system_error(code);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int code = errno;
  closedir(dir);
  if (code != 0) return system_error(code);
  return names;
}

// A folder being walked: what it holds, how far the walk has got, and who it
// is, so that the way back up through ".." can be checked to arrive there.
struct Level {
  std::vector<std::string> names;
  std::size_t next = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

common::Result<Level> enter(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return system_error(errno);
  auto names = list_folder(fd);
  if (!names) return std::move(names).take_error();
  return Level{std::move(names).value(), 0, info.st_dev, info.st_ino};
}

// Steps back from the open folder to the one above it, which must be the
// folder the walk came from: one moved meanwhile stops the walk rather than
// letting it go on somewhere else.
common::Status go_up(OpenFolder& folder, const Level& above) {
  int up = openat(folder.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (up < 0) return system_error(errno);
  folder.replace_with(up);
  struct stat info {};
  if (fstat(folder.fd, &info) != 0) return system_error(errno);
  if (info.st_dev != above.device || info.st_ino != above.inode) {
    return common::Error{"a folder was moved while it was being walked"};
  }
  return {};
}

common::Result<std::string> link_text_at(int fd, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    ssize_t n = readlinkat(fd, name.c_str(), text.data(), text.size());
    if (n < 0) return system_error(errno);
    // A text that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// Gives the owner read, write and search permission on the open folder.
common::Status grant_owner(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return system_error(errno);
  if ((info.st_mode & S_IRWXU) == S_IRWXU) return {};
  if (fchmod(fd, (info.st_mode & 07777) | S_IRWXU) != 0) return system_error(errno);
  return {};
}

// Opens the folder of that name for removal, with its owner's read, write
// and search permission. One its owner may not read cannot be opened at
// all, so that is granted first, through its name but never through a link.
int open_for_removal(int at, const char* name) {
  int fd = openat(at, name, folder_flags);
  if (fd < 0 && errno == EACCES) {
    struct stat info {};
    if (fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) return -1;
    if (fchmodat(at, name, (info.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) {
      errno = EACCES;
      return -1;
    }
    fd = openat(at, name, folder_flags);
  }
  if (fd < 0) return -1;
  if (!grant_owner(fd)) {
    int code = errno;
    close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

// Walks everything below the open folder, holding at most two open folders
// at a time: it goes down into a folder from the one above it, and back up
// through "..". `visit(fd, name)` is called for every entry, in the folder
// open as `fd`, and says whether to go into it, a folder;
// `open_folder(fd, name)` opens that folder; `leave(fd, name)` is
// called once everything in it was walked, back in the folder above. The
// walk keeps in memory the names in each folder on the way down, never a
// path.
template <class Visit, class Open, class Leave>
common::Status walk(OpenFolder& folder, Visit visit, Open open_folder, Leave leave) {
  auto first = enter(folder.fd);
  if (!first) return common::Error{first.error()};
  std::vector<Level> levels{std::move(first).value()};
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      if (common::Status up = go_up(folder, levels.back()); !up) return up;
      if (common::Status left = leave(folder.fd, levels.back().names[levels.back().next - 1]); !left) return left;
      continue;
    }
    // A list of names that moves keeps its texts where they are, so the
    // name outlives the growth of the list of levels.
    const std::string& name = level.names[level.next++];
    common::Result<bool> into = visit(folder.fd, name);
    if (!into) return common::Error{into.error()};
    if (!*into) continue;
    OpenFolder below(open_folder(folder.fd, name.c_str()));
    if (below.fd < 0) return system_error(errno);
    auto inside = enter(below.fd);
    if (!inside) return common::Error{inside.error()};
    // An empty folder is left at once: the way back up is not needed, nor
    // the search permission it takes.
    if (inside->names.empty()) {
      below.replace_with(-1);
      if (common::Status left = leave(folder.fd, name); !left) return left;
      continue;
    }
    folder.replace_with(std::exchange(below.fd, -1));
    levels.push_back(std::move(inside).value());
  }
  return {};
}

// Opens the folder of that name for reading what it holds. One that its
// owner, the caller, may not read or search is lent that permission first,
// through its name but never through a link; `lent` then holds its own mode
// to be given back.
int open_lending(int at, const char* name, std::optional<mode_t>& lent) {
  lent.reset();
  struct stat info {};
  if (fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISDIR(info.st_mode) && (info.st_mode & (S_IRUSR | S_IXUSR)) != (S_IRUSR | S_IXUSR) &&
      info.st_uid == geteuid()) {
    if (fchmodat(at, name, (info.st_mode & 07777) | S_IRUSR | S_IXUSR, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    lent = info.st_mode & 07777;
  }
  int fd = openat(at, name, folder_flags);
  if (fd < 0 && lent) {
    int code = errno;
    (void)fchmodat(at, name, *lent, AT_SYMLINK_NOFOLLOW);
    lent.reset();
    errno = code;
  }
  return fd;
}

// Gives the folder of that name its own mode back, if it was lent another.
common::Status give_back(int at, const std::string& name, const std::optional<mode_t>& lent) {
  if (lent && fchmodat(at, name.c_str(), *lent, AT_SYMLINK_NOFOLLOW) != 0) return system_error(errno);
  return {};
}

}  // namespace

common::Result<std::vector<TreeEntry>> read_tree(const fs::path& root) {
  // The tree's own folder is reached from the folder above it, so it can be
  // lent permissions as the folders in it are.
  fs::path above = root.has_parent_path() ? root.parent_path() : fs::path(".");
  fs::path root_name = root.filename();
  if (root_name.empty() || root_name == "." || root_name == "..") {
    above = root;
    root_name = ".";
  }
  // Only a way to the folder above is needed, not the right to list it.
#ifdef O_PATH
  constexpr int way_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int way_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  OpenFolder parent(open(above.c_str(), way_flags));
  if (parent.fd < 0) return system_error(errno);
  // The mode lent to each folder on the way down, the tree's own first.
  std::vector<std::optional<mode_t>> lent(1);
  OpenFolder folder(root_name == "." ? openat(parent.fd, ".", folder_flags)
                                     : open_lending(parent.fd, root_name.c_str(), lent.back()));
  if (folder.fd < 0) return system_error(errno);
  std::vector<TreeEntry> entries{TreeEntry{0, "", TreeEntry::Kind::Folder, ""}};
  // The entry of each folder on the way down.
  std::vector<std::size_t> parents{0};
  auto visit = [&](int fd, const std::string& name) -> common::Result<bool> {
    struct stat info {};
    if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return system_error(errno);
    TreeEntry entry{parents.back(), name, TreeEntry::Kind::Other, ""};
    if (S_ISLNK(info.st_mode)) {
      auto text = link_text_at(fd, name);
      if (!text) return common::Error{text.error()};
      entry.kind = TreeEntry::Kind::Link;
      entry.link_text = std::move(text).value();
    }
    if (S_ISDIR(info.st_mode)) entry.kind = TreeEntry::Kind::Folder;
    entries.push_back(std::move(entry));
    if (!S_ISDIR(info.st_mode)) return false;
    parents.push_back(entries.size() - 1);
    lent.emplace_back();
    return true;
  };
  auto open_folder = [&](int fd, const char* name) { return open_lending(fd, name, lent.back()); };
  auto leave = [&](int fd, const std::string& name) -> common::Status {
    parents.pop_back();
    common::Status given = give_back(fd, name, lent.back());
    lent.pop_back();
    return given;
  };
  if (common::Status walked = walk(folder, visit, open_folder, leave); !walked) return common::Error{walked.error()};
  folder.replace_with(-1);
  if (common::Status given = give_back(parent.fd, root_name.string(), lent.front()); !given) {
    return common::Error{given.error()};
  }
  return entries;
}

common::Status remove_tree(const fs::path& path) {
  struct stat top {};
  if (lstat(path.c_str(), &top) != 0) return errno == ENOENT ? common::Status{} : system_error(errno);
  if (!S_ISDIR(top.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return system_error(errno);
    return {};
  }
  OpenFolder folder(open_for_removal(AT_FDCWD, path.c_str()));
  if (folder.fd < 0) return system_error(errno);
  // Each folder is emptied, then removed from the folder above once the
  // walk is back there. Whatever went meanwhile is no failure.
  auto visit = [](int fd, const std::string& name) -> common::Result<bool> {
    struct stat info {};
    if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return system_error(errno);
    }
    if (S_ISDIR(info.st_mode)) return true;
    if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) return system_error(errno);
    return false;
  };
  auto leave = [](int fd, const std::string& name) -> common::Status {
    if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return system_error(errno);
    return {};
  };
  if (common::Status walked = walk(folder, visit, open_for_removal, leave); !walked) return walked;
  folder.replace_with(-1);
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) return system_error(errno);
  return {};
}

common::Result<std::optional<std::size_t>> first_link_on_path(const fs::path& root,
                                                              const std::vector<std::string>& steps) {
  OpenFolder folder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return system_error(errno);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    struct stat info {};
    if (fstatat(folder.fd, steps[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::size_t>{};
      return system_error(errno);
    }
    if (S_ISLNK(info.st_mode)) return std::optional<std::size_t>{i};
    if (!S_ISDIR(info.st_mode) || i + 1 == steps.size()) break;
    int down = openat(folder.fd, steps[i].c_str(), folder_flags);
    if (down < 0) return system_error(errno);
    folder.replace_with(down);
  }
  return std::optional<std::size_t>{};
}

namespace {

// Flushes every file and folder below the open folder, and the folder, one
// at a time: what a system without a flush of a whole file system has.
[[maybe_unused]] common::Status flush_each(OpenFolder& folder) {
  int root = fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
  if (root < 0) return system_error(errno);
  OpenFolder top(root);
  auto flush_at = [](int fd, const char* name, int flags) -> common::Status {
    OpenFolder opened(openat(fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (opened.fd < 0) return system_error(errno);
    while (fsync(opened.fd) != 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOTSUP) break;
      return system_error(errno);
    }
    return {};
  };
  auto visit = [&](int fd, const std::string& name) -> common::Result<bool> {
    struct stat info {};
    if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return system_error(errno);
    if (S_ISDIR(info.st_mode)) return true;
    if (!S_ISREG(info.st_mode)) return false;
    if (common::Status flushed = flush_at(fd, name.c_str(), O_RDONLY); !flushed) return common::Error{flushed.error()};
    return false;
  };
  auto open_folder = [](int fd, const char* name) { return openat(fd, name, folder_flags); };
  auto leave = [&](int fd, const std::string& name) { return flush_at(fd, name.c_str(), O_RDONLY | O_DIRECTORY); };
  if (common::Status walked = walk(folder, visit, open_folder, leave); !walked) return walked;
  return flush_at(top.fd, ".", O_RDONLY | O_DIRECTORY);
}

}  // namespace

common::Status flush_tree(const fs::path& root) {
  if (!flushing()) return {};
  OpenFolder folder(open(root.c_str(), folder_flags));
  if (folder.fd < 0) return system_error(errno);
#ifdef __linux__
  // One call starts the writing of every file at once and waits for all of
  // it, the names in every folder included: a package of many small files
  // costs one wait, not one for each. It writes whatever else of that file
  // system is waiting too.
  if (syncfs(folder.fd) == 0) return {};
  return system_error(errno);
#else
  return flush_each(folder);
#endif
}

common::Status move_without_replacing(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return system_error(errno);
#endif
  // Without a move that refuses to replace, one that would replace is not
  // started; a plain move would take an empty folder's place.
  struct stat info {};
  if (lstat(to.c_str(), &info) == 0) return system_error(EEXIST);
  if (rename(from.c_str(), to.c_str()) != 0) return system_error(errno);
  return {};
}

}  // namespace platform

#endif  // _WIN32
