// The store's operations: install, remove, list and publish.

#include "pkg/pkg.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "common/debug_text.hpp"
#include "pkg/store.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/trees.hpp"

namespace pkg {
namespace fs = std::filesystem;

namespace {

// Downloads and unpacks the package into the work folder's package folder,
// which the caller has made, for the package's place.
common::Status fetch_and_unpack(std::string_view name, const std::string& address, const fs::path& work,
                                const fs::path& place, const InstallLimits& limits) {
  print(fmt::format("Downloading {}...\n", common::shown_text(name)));
  fs::path archive = work / work_download;
  if (common::Status fetched = download(name, address, archive, limits.download); !fetched) return fetched;

  std::error_code ec;
  std::uintmax_t size = fs::file_size(archive, ec);
  if (ec || size == 0) return not_found(name, address);
  if (common::Status unpacked = extract(archive, work / work_package, place, limits.unpack); !unpacked) return unpacked;
  fs::remove(archive, ec);
  // Every file unpacked reaches the disk before the note and the manifest
  // name the package, so a power cut never leaves an entry over empty
  // files; the whole tree at once, not one wait for each file.
  if (common::Status flushed = platform::flush_tree(work / work_package); !flushed) {
    return common::Error{
        fmt::format("Failed to write the package to disk {}: {}", path_text(work / work_package), flushed.error())};
  }
  // Past this point the package would be recorded; a signal that asks the
  // process to end undoes it instead.
  if (platform::interrupted() != 0) return common::Error{"interrupted"};
  return {};
}

}  // namespace

common::Status install(std::string_view name) {
  if (common::Status ok = check_name(name); !ok) return ok;
  if (common::Status ok = check_composed(name); !ok) return ok;
  if (common::Status ok = check_name_length(name, zk_home() / "packages"); !ok) return ok;
  // A mistyped limit is reported before the home is touched, not found to
  // have been ignored after a download.
  common::Result<InstallLimits> limits = install_limits();
  if (!limits) return std::move(limits).take_error();
  common::Result<std::string> registry = registry_url();
  if (!registry) return std::move(registry).take_error();
  fs::path home = zk_home();
  auto home_lock = lock_home(home);
  if (!home_lock.ok()) return std::move(home_lock).take_error();
  sweep_manifest_temporaries(home);

  ManifestFile manifest = read_manifest(manifest_path());
  fs::path packages = home / "packages";
  std::error_code ec;
  fs::create_directories(packages, ec);
  if (ec) return common::Error{fmt::format("Failed to create package dir {}: {}", path_text(packages), ec.message())};
  auto packages_lock = lock_packages(packages);
  if (!packages_lock.ok()) return std::move(packages_lock).take_error();
  settle_work(packages, manifest);
  fs::path folder = package_folder(name);
  if (something_at(folder)) return common::Error{fmt::format("Package '{}' is already installed", name)};
  if (std::optional<std::string> alike = key_composed_alike(manifest.table, name)) {
    return common::Error{fmt::format("Package '{}' is already installed as '{}', a name that differs from it only in "
                                     "Unicode normalisation",
                                     name, *alike)};
  }

  // The package is made whole in a work folder and moves to its place only
  // after its entry is written; until then nothing is at its path. Whatever
  // fails before, the work folder goes, so the next install starts afresh.
  auto work = new_work_folder(packages);
  if (!work.ok()) {
    return common::Error{
        fmt::format("Failed to create package dir {}: {}", path_text(store_folder(packages)), work.error())};
  }
  auto undo = [&](common::Status failed) {
    (void)discard(*work);
    return failed;
  };
  fs::create_directory(*work / work_package, ec);
  if (ec) {
    return undo(common::Error{
        fmt::format("Failed to create package dir {}: {}", path_text(*work / work_package), ec.message())});
  }
  std::string address = fmt::format("{}/{}/latest/download", *registry, address_segment(name));
  if (common::Status fetched = fetch_and_unpack(name, address, *work, folder, *limits); !fetched) return undo(fetched);
  common::Status noted = write_note(*work, name, *work / work_package);
  // The work folder, and the store's folder, must be found after a power
  // cut wherever the manifest's entry is.
  if (noted) noted = flush_folders({store_folder(packages), packages});
  if (!noted) {
    return undo(common::Error{
        fmt::format("Failed to finish the install: {}: {}", path_text(*work / work_note), noted.error())});
  }

  toml::table before = manifest.table;
  manifest.table.insert_or_assign(std::string(name), path_text(folder));
  if (common::Status saved = save_manifest(manifest.table); !saved) return undo(saved);
  if (common::Status moved = move_package(*work / work_package, folder); !moved) {
    common::Error failed{fmt::format("Failed to move the package into place {}: {}", path_text(folder), moved.error())};
    // Without its old manifest back, the work folder stays for the next
    // operation to settle: the entry says the package belongs in place.
    if (!save_manifest(before)) return failed;
    return undo(failed);
  }
  // The package is installed whatever follows: a failure to flush the move
  // cannot be undone by moving it back, which the manifest would contradict.
  (void)platform::flush_folder(packages);
  (void)discard(*work);
  print(fmt::format("Installed package '{}'\n", common::shown_text(name)));
  return {};
}

common::Status remove(std::string_view name) {
  if (common::Status ok = check_name(name); !ok) return ok;
  fs::path home = zk_home();
  fs::path folder = package_folder(name);
  // A name not in normalisation form C is taken only to remove what is
  // installed under it exactly; otherwise it is refused as install refuses
  // it, since a name that shows alike may well be installed.
  auto not_installed = [&]() -> common::Status {
    if (common::Status composed = check_composed(name); !composed) return composed;
    return common::Error{fmt::format("Package '{}' is not installed", name)};
  };
  // A home that does not exist holds no package; removing one from it
  // creates nothing.
  if (!something_at(home.empty() ? fs::path(".") : home)) return not_installed();
  auto home_lock = lock_home(home);
  if (!home_lock.ok()) return std::move(home_lock).take_error();
  sweep_manifest_temporaries(home);

  fs::path path = manifest_path();
  ManifestFile manifest = read_manifest(path);
  // Without a packages folder there is nothing to settle or delete, only an
  // entry to drop.
  fs::path packages = home / "packages";
  std::optional<platform::FileLock> packages_lock;
  std::error_code ec;
  if (fs::is_directory(fs::status(packages, ec))) {
    auto lock = lock_packages(packages);
    if (!lock.ok()) return std::move(lock).take_error();
    packages_lock = std::move(lock).value();
    settle_work(packages, manifest);
  }
  bool present = something_at(folder);
  if (!present && !manifest.table.contains(name)) {
    // An entry may be in the manifest that could not be read.
    warn_if_unreadable(path, manifest);
    return not_installed();
  }

  // The folder leaves its place in one move, into a work folder whose note
  // says where it came from, before the entry is dropped: a removal cut
  // short there is undone by the next operation, and one cut short after is
  // finished by it.
  std::optional<fs::path> work;
  // Where the package folder goes in the work folder, named before it moves
  // there, so that moving it back takes no memory.
  fs::path moved;
  if (present) {
    auto made = new_work_folder(packages);
    if (!made.ok()) {
      return common::Error{
          fmt::format("Failed to remove package dir {}: {}", path_text(store_folder(packages)), made.error())};
    }
    work = *made;
    moved = *work / work_package;
    // The work folder and its note reach the disk before the package folder
    // moves into it, and the move before the entry is dropped.
    common::Status noted = write_note(*work, name, folder);
    if (noted) noted = flush_folders({store_folder(packages)});
    if (noted) noted = move_package(folder, moved);
    if (!noted) {
      (void)discard(*work);
      return common::Error{fmt::format("Failed to remove package dir {}: {}", path_text(folder), noted.error())};
    }
  }
  // Until the entry is dropped the package is installed, so a failure here
  // (an error or an exception, such as running out of memory) puts its
  // folder back.
  auto put_back = [&] {
    if (work && move_package(moved, folder)) (void)discard(*work);
  };
  try {
    if (work) {
      if (common::Status flushed = flush_folders({packages, *work}); !flushed) {
        put_back();
        return common::Error{fmt::format("Failed to remove package dir {}: {}", path_text(folder), flushed.error())};
      }
    }
    manifest.table.erase(std::string(name));
    if (common::Status saved = save_manifest(manifest.table); !saved) {
      put_back();
      return saved;
    }
  } catch (...) {
    put_back();
    throw;
  }
  if (work) {
    if (common::Status gone = discard(*work); !gone) {
      return common::Error{fmt::format("Failed to remove package dir {}: {}", path_text(*work), gone.error())};
    }
  }
  print(fmt::format("Removed package '{}'\n", common::shown_text(name)));
  return {};
}

void list() {
  fs::path path = manifest_path();
  ManifestFile file = read_manifest(path);
  warn_if_unreadable(path, file);
  // A hand-edited manifest may hold any key; each is shown escaped, so no
  // key can pass for another or break the list.
  const toml::table& manifest = file.table;
  if (manifest.empty()) {
    print("No packages installed\n");
    return;
  }
  std::string text = "Installed packages:\n";
  for (auto&& [key, value] : manifest) text += fmt::format("  {}\n", common::shown_text(key.str()));
  print(text);
}

common::Status publish() {
  common::Result<std::string> registry = registry_url();
  if (!registry) return std::move(registry).take_error();
  return common::Error{"Publishing is not yet implemented. Use the web UI at " + *registry};
}

}  // namespace pkg
