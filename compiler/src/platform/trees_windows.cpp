#ifdef _WIN32

#include "platform/trees.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "platform/platform.hpp"

// Here a process may hold a great many handles, so a walk lists each folder
// through a handle of its own that it closes before going deeper; paths are
// given in the form without the old 260-character limit, which reaches
// trees as deep as the system can make them.
namespace platform {
namespace fs = std::filesystem;

namespace {

fs::path long_form(const fs::path& path) {
  std::error_code ec;
  std::wstring text = fs::absolute(path, ec).wstring();
  if (ec) return path;
  if (text.starts_with(L"\\\\?\\")) return fs::path(text);
  if (text.starts_with(L"\\\\")) return fs::path(L"\\\\?\\UNC\\" + text.substr(2));
  return fs::path(L"\\\\?\\" + text);
}

common::Error error_of(const std::error_code& ec) { return common::Error{ec.message()}; }

std::string name_bytes(const fs::path& path) {
  std::u8string bytes = path.filename().u8string();
  return std::string(bytes.begin(), bytes.end());
}

fs::path from_bytes(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// What the folder holds, listed at once and the listing closed.
common::Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) paths.push_back(it->path());
  if (ec) return error_of(ec);
  return paths;
}

// A link of any kind (a symbolic link, a junction) is a reparse point; it
// is never walked into, only read or removed as itself.
bool is_reparse_point(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Removes a reparse point as itself, whatever it points to.
common::Status remove_reparse_point(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) return {};
  return error_of(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

// A read-only file or folder cannot be deleted here; the owner's write
// permission clears that.
void make_writable(const fs::path& path) {
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
}

}  // namespace

common::Result<std::vector<TreeEntry>> read_tree(const fs::path& root) {
  // As elsewhere, the tree's own folder is never reached through a link.
  if (is_reparse_point(long_form(root))) return error_of(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  std::vector<TreeEntry> entries{TreeEntry{0, "", TreeEntry::Kind::Folder, ""}};
  std::vector<std::pair<fs::path, std::size_t>> pending{{long_form(root), 0}};
  while (!pending.empty()) {
    auto [folder, index] = std::move(pending.back());
    pending.pop_back();
    auto inside = list_folder(folder);
    if (!inside) return std::move(inside).take_error();
    for (const fs::path& path : *inside) {
      std::error_code ec;
      fs::file_status status = fs::symlink_status(path, ec);
      if (ec) return error_of(ec);
      TreeEntry entry{index, name_bytes(path), TreeEntry::Kind::Other, ""};
      if (fs::is_symlink(status) || is_reparse_point(path)) {
        auto text = read_link_text(path);
        if (!text) return std::move(text).take_error();
        entry.kind = TreeEntry::Kind::Link;
        entry.link_text = std::move(text).value();
      } else if (fs::is_directory(status)) {
        entry.kind = TreeEntry::Kind::Folder;
        pending.emplace_back(path, entries.size());
      }
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

common::Status remove_tree(const fs::path& path) {
  fs::path top = long_form(path);
  std::error_code ec;
  fs::file_status status = fs::symlink_status(top, ec);
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return error_of(ec);
  if (is_reparse_point(top)) return remove_reparse_point(top);
  if (!fs::is_directory(status)) {
    make_writable(top);
    fs::remove(top, ec);
    if (ec) return error_of(ec);
    return {};
  }
  struct Level {
    fs::path folder;
    std::vector<fs::path> inside;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  make_writable(top);
  auto first = list_folder(top);
  if (!first) return std::move(first).take_error();
  levels.push_back(Level{top, std::move(first).value()});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.inside.size()) {
      fs::remove(level.folder, ec);
      if (ec) return error_of(ec);
      levels.pop_back();
      continue;
    }
    fs::path entry = level.inside[level.next++];
    make_writable(entry);
    if (is_reparse_point(entry)) {
      if (common::Status gone = remove_reparse_point(entry); !gone) return gone;
      continue;
    }
    if (!fs::is_directory(fs::symlink_status(entry, ec))) {
      fs::remove(entry, ec);
      if (ec) return error_of(ec);
      continue;
    }
    auto inside = list_folder(entry);
    if (!inside) return std::move(inside).take_error();
    levels.push_back(Level{std::move(entry), std::move(inside).value()});
  }
  return {};
}

common::Result<std::optional<std::size_t>> first_link_on_path(const fs::path& root,
                                                              const std::vector<std::string>& steps) {
  fs::path walked = long_form(root);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    walked /= from_bytes(steps[i]);
    std::error_code ec;
    fs::file_status status = fs::symlink_status(walked, ec);
    if (status.type() == fs::file_type::not_found) return std::optional<std::size_t>{};
    if (ec) return error_of(ec);
    if (fs::is_symlink(status) || is_reparse_point(walked)) return std::optional<std::size_t>{i};
    if (!fs::is_directory(status)) break;
  }
  return std::optional<std::size_t>{};
}

common::Status flush_tree(const fs::path& root) {
  if (!flushing()) return {};
  // Windows has no flush of a whole tree short of its volume, which only an
  // administrator may open: each file and folder is flushed, links (which
  // are not followed) left as they are.
  std::vector<fs::path> pending{long_form(root)};
  while (!pending.empty()) {
    fs::path folder = std::move(pending.back());
    pending.pop_back();
    auto inside = list_folder(folder);
    if (!inside) return std::move(inside).take_error();
    for (const fs::path& path : *inside) {
      std::error_code ec;
      fs::file_status status = fs::symlink_status(path, ec);
      if (ec) return error_of(ec);
      if (fs::is_symlink(status) || is_reparse_point(path)) continue;
      if (fs::is_directory(status)) {
        pending.push_back(path);
        continue;
      }
      if (common::Status flushed = flush_file(path); !flushed) return flushed;
    }
    if (common::Status flushed = flush_folder(folder); !flushed) return flushed;
  }
  return {};
}

common::Status move_without_replacing(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails on anything at the
  // destination.
  if (!MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), 0)) {
    return error_of(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  }
  return {};
}

}  // namespace platform

#endif  // _WIN32
