// The locks, the store's work folders and their notes, the moves of
// package folders and the sweep of what killed operations left.

#include "pkg/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "platform/files.hpp"
#include "platform/trees.hpp"

namespace pkg {
namespace fs = std::filesystem;

namespace {

// Waits for the lock on the file, saying once, after about a second, whose
// turn it waits for, so a user does not take the wait for a hang.
common::Result<platform::FileLock> take_turn(const fs::path& file, std::string_view what,
                                             const std::string& waiting) {
  // The lock file is named, unless the reason names it already.
  auto fail = [&](const std::string& why) {
    std::string named = why.find(file.string()) == std::string::npos ? path_text(file) + ": " + why : why;
    return common::Error{fmt::format("Failed to lock the {}: {}", what, named)};
  };
  auto lock = platform::lock_file(file, std::chrono::seconds(1));
  if (!lock.ok()) return fail(lock.error());
  if (lock->held()) return lock;
  print(waiting);
  lock = platform::lock_file(file);
  if (!lock.ok()) return fail(lock.error());
  return lock;
}
// The store keeps its own work in a folder among the package folders, under
// a name no package can have: the lock of the packages folder, and one work
// folder for each install or removal under way. Everything in it is the
// store's, and nothing of the store's is ever inside a package's folder. A
// package folder only ever reaches its place, or leaves it, by one move, so
// a folder at a package's path is never half made or half deleted by the
// store.
constexpr std::string_view store_lock = "lock";

// A work folder's name: "work-" and eight lowercase hex digits.
constexpr std::string_view work_prefix = "work-";
constexpr std::size_t work_digits = 8;

bool is_work_folder_name(const fs::path& name) {
  const std::string text = path_text(name);
  if (text.size() != work_prefix.size() + work_digits || !text.starts_with(work_prefix)) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(work_prefix.size()), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What is at the store folder's path when it is not a folder, for the
// message that asks the user to move it away.
std::string what_is_at(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (fs::is_symlink(status)) {
    fs::file_status target = fs::status(path, ec);
    if (ec || !fs::exists(target)) return "a symbolic link that leads nowhere";
    if (fs::is_directory(target)) return "a symbolic link to a folder";
    return "a symbolic link";
  }
  switch (status.type()) {
    case fs::file_type::regular: return "a file";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block:
    case fs::file_type::character: return "a device";
    default: return "not a folder";
  }
}

// The permission bits of the package folder at the path, kept in the note
// before a move may lend it its owner's write permission.
std::optional<std::uint32_t> folder_mode(const fs::path& folder) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(status)) return std::nullopt;
  return static_cast<std::uint32_t>(status.permissions() & fs::perms::mask) & 0777u;
}

}  // namespace

// Installs and removals of every process that shares the home take turns:
// each reads the manifest, changes it and writes it back whole, so two at
// once would lose one's entry.
common::Result<platform::FileLock> lock_home(const fs::path& home) {
  // A home made now must still be there after a power cut, or so would not
  // be the packages it is about to hold: each folder made is flushed into
  // the one above it.
  std::vector<fs::path> made;
  for (fs::path at = home; at.has_relative_path() && !something_at(at); at = at.parent_path()) made.push_back(at);
  std::error_code ec;
  if (!home.empty()) fs::create_directories(home, ec);
  if (ec) return common::Error{fmt::format("Failed to create package dir {}: {}", path_text(home), ec.message())};
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (common::Status flushed = platform::flush_folder(it->parent_path()); !flushed) {
      return common::Error{fmt::format("Failed to create package dir {}: {}", path_text(home), flushed.error())};
    }
  }
  return take_turn(home / "manifest.lock", "package home",
                   fmt::format("Another package operation is running in {}; waiting for it to finish\n",
                               path_text(home.empty() ? fs::path(".") : home)));
}

fs::path store_folder(const fs::path& packages) { return packages / path_from_utf8(platform::store_folder_name); }

// Every home whose "packages" is this folder, through a link or not, takes
// this lock as well, after its home's: a package folder is never changed by
// two operations at once, nor one's work cleared by another.
common::Result<platform::FileLock> lock_packages(const fs::path& packages) {
  fs::path store = store_folder(packages);
  std::error_code made;
  fs::create_directory(store, made);
  std::error_code ec;
  fs::file_status status = fs::symlink_status(store, ec);
  // Anything else in its place (a file, a FIFO, a link, even one to a
  // folder) was put there by someone else: it is neither used nor deleted,
  // and the user is told what it is and what to do.
  if (!fs::is_directory(status) && !ec && fs::exists(status)) {
    return common::Error{fmt::format("Failed to lock the packages folder: {} is the package store's own folder, but it "
                                     "is {} now; move it away and try again",
                                     path_text(store), what_is_at(store))};
  }
  if (!fs::is_directory(status)) {
    return common::Error{
        fmt::format("Failed to create package dir {}: {}", path_text(store), (made ? made : ec).message())};
  }
  return take_turn(store / store_lock, "packages folder",
                   fmt::format("Another package operation is using {}; waiting for it to finish\n",
                               path_text(packages)));
}

// A new work folder, under a name no other has.
common::Result<fs::path> new_work_folder(const fs::path& packages) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path work = store_folder(packages) / fmt::format("{}{:0{}x}", work_prefix, random(), work_digits);
    std::error_code ec;
    if (fs::create_directory(work, ec)) return work;
    if (ec) return common::Error{ec.message()};
  }
  return common::Error{std::strerror(EEXIST)};
}
common::Status write_note(const fs::path& work, std::string_view name, const fs::path& folder) {
  std::string text = fmt::format("package = {}\nmanifest = {}\n", toml_string(name), toml_string(path_text(manifest_path())));
  if (std::optional<std::uint32_t> mode = folder_mode(folder)) text += fmt::format("mode = 0o{:03o}\n", *mode);
  // The note says the package folder is whole; it must not reach the disk
  // without the folder, nor the manifest's entry without the note.
  return platform::write_new_file(work / work_note, text, platform::Existing::Replace, platform::Flush::Yes);
}

std::optional<WorkNote> read_note(const fs::path& work) {
  common::Result<std::string> text = platform::read_regular_file(work / work_note);
  if (!text) return std::nullopt;
  try {
    toml::table note = toml::parse(*text);
    std::optional<std::string> package = note["package"].value<std::string>();
    std::optional<std::string> manifest = note["manifest"].value<std::string>();
    if (!package || !manifest || !check_name(*package)) return std::nullopt;
    WorkNote read{*package, *manifest, std::nullopt};
    std::optional<std::int64_t> mode = note["mode"].value<std::int64_t>();
    if (mode && *mode >= 0 && *mode <= 0777) read.mode = static_cast<std::uint32_t>(*mode);
    return read;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Deletes a work folder, its note first: a deletion cut short never leaves a
// note over a package folder that is no longer whole.
common::Status discard(const fs::path& work) {
  std::error_code ec;
  fs::remove(work / work_note, ec);
  if (ec) return common::Error{ec.message()};
  return platform::remove_tree(work);
}

// Moves a package folder between its place and a work folder. A folder that
// moves to another folder needs its owner's write permission (its ".."
// changes), which a package may have taken away: it is lent for the move
// and given back after.
common::Status move_package(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(from, ec);
  fs::perms before = status.permissions();
  bool lent = fs::is_directory(status) && (before & fs::perms::owner_write) == fs::perms::none;
  if (lent) fs::permissions(from, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
  common::Status moved = platform::move_without_replacing(from, to);
  if (lent) fs::permissions(moved ? to : from, before, fs::perm_options::replace | fs::perm_options::nofollow, ec);
  return moved;
}

common::Status flush_folders(std::initializer_list<fs::path> folders) {
  for (const fs::path& folder : folders) {
    if (common::Status flushed = platform::flush_folder(folder); !flushed) return flushed;
  }
  return {};
}

// Settles what killed installs and removals left in the store's folder.
// A work folder whose package folder is whole (it has its note), whose
// package its manifest lists and whose place is free is moved to its place:
// an install killed after writing the entry is finished, and a removal
// killed before dropping it is undone. Every other work folder is deleted:
// an install that never wrote its entry, a removal that dropped it. One
// whose manifest cannot be read stays until it can, since it may still
// belong in place. The manifest of this home is the one already read; a
// work folder of another home sharing these package folders is settled by
// that home's manifest. What cannot be settled now is left for the next
// operation. Only real folders named as the store names its work folders
// are the store's: anything else there (a file, a link, a folder of
// another name) was put there by someone else and stays as it is.
void settle_work(const fs::path& packages, const ManifestFile& own) {
  fs::path store = store_folder(packages);
  std::vector<fs::path> works;
  std::error_code ec;
  for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_work_folder_name(it->path().filename())) continue;
    std::error_code type_ec;
    if (fs::is_directory(fs::symlink_status(it->path(), type_ec))) works.push_back(it->path());
  }
  const std::string own_path = path_text(manifest_path());
  for (const fs::path& work : works) {
    if (std::optional<WorkNote> note = read_note(work)) {
      ManifestFile other;
      if (note->manifest != own_path) other = read_manifest(path_from_utf8(note->manifest));
      const ManifestFile& manifest = note->manifest == own_path ? own : other;
      if (manifest.unreadable) continue;
      fs::path place = packages / path_from_utf8(note->package);
      fs::path package = work / work_package;
      bool listed = manifest.table.contains(note->package);
      if (listed && something_at(package) && !something_at(place)) {
        if (!move_package(package, place)) continue;
        (void)platform::flush_folder(packages);
      }
      // A kill during a move may have left the package folder, in its place
      // now, with the write permission lent for the move.
      if (listed && note->mode && folder_mode(place)) {
        std::error_code ec;
        fs::permissions(place, static_cast<fs::perms>(*note->mode),
                        fs::perm_options::replace | fs::perm_options::nofollow, ec);
      }
    }
    (void)discard(work);
  }
}

}  // namespace pkg
