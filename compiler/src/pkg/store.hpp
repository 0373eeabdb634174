#pragma once

// What the store's own files share and no caller of the store needs: the
// names and paths it builds, the manifest as read from disk, the download,
// the unpacking and the work folders. pkg.hpp tells what each operation
// does and which states a kill can leave; this header is only the joints
// between the files that do it.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "common/result.hpp"
#include "pkg/pkg.hpp"
#include "platform/platform.hpp"

namespace pkg {

// Names, paths and the lines shown (names.cpp).

std::string_view trim_white_space(std::string_view text);
// Paths are built from UTF-8 texts, so non-ASCII names mean the same on every
// system.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_text(const std::filesystem::path& path);
// A package name is exactly one plain folder name, UTF-8 without NUL or
// controls that would garble the lines that show it.
common::Status check_name(std::string_view name);
// A name must be in normalisation form C.
common::Status check_composed(std::string_view name);
// A name no longer than the longest file name the packages folder takes.
common::Status check_name_length(std::string_view name, const std::filesystem::path& packages);
// A key of the manifest that is not the name but differs from it only in
// how its characters are composed.
std::optional<std::string> key_composed_alike(const toml::table& manifest, std::string_view name);
// The name as one percent-encoded segment of the download address.
std::string address_segment(std::string_view name);
std::filesystem::path package_folder(std::string_view name);
// Whether anything at all, a dangling link included, is at the path.
bool something_at(const std::filesystem::path& path);
// Progress and result lines, on the standard error stream.
void print(std::string_view text);

// The manifest (manifest.cpp).

std::filesystem::path manifest_path();
std::filesystem::path absolute_home(const std::filesystem::path& home);

// The manifest as read from disk. `unreadable` holds the reason when a file
// is there but cannot be read or is no TOML document; its table is then
// empty.
struct ManifestFile {
  toml::table table;
  std::optional<std::string> unreadable;
};

ManifestFile read_manifest(const std::filesystem::path& path);
void warn_if_unreadable(const std::filesystem::path& path, const ManifestFile& manifest);
// Deletes what a write of the manifest killed half way left in the home:
// the temporaries that save_manifest names as write_new_file does, and
// nothing else. Called only with the home's lock held.
void sweep_manifest_temporaries(const std::filesystem::path& home);

// The download and the settings (download.cpp).

// How long one download may take and how large it may grow. A package is
// small: a registry that accepts and then stays silent, stops in the middle
// of the body or sends a body without end must end the install with an
// error instead of holding it, or filling the disk, for ever.
struct DownloadLimits {
  int connect_seconds = 30;
  // Slower than this many bytes a second for low_speed_seconds ends it.
  int low_speed_bytes = 1024;
  int low_speed_seconds = 30;
  int total_seconds = 120;
  // The largest archive accepted.
  std::uint64_t bytes = max_download_bytes.unset;
  // A downloader that does not keep to the limit itself is stopped this much
  // later.
  static constexpr int grace_seconds = 10;
  int stop_seconds() const { return total_seconds + grace_seconds; }
};

// How much a package may take once unpacked: a small archive can expand to
// fill the disk, or hold more files than the system has room to list.
struct UnpackLimits {
  std::uint64_t bytes = max_unpacked_bytes.unset;
  std::uint64_t entries = max_unpacked_entries.unset;
};

// Every limit of an install, read from the environment once, before the
// install touches anything.
struct InstallLimits {
  DownloadLimits download;
  UnpackLimits unpack;
};

common::Result<InstallLimits> install_limits();
// The registry has no package of that name: it answered 404, or with nothing.
common::Error not_found(std::string_view name, std::string_view address);
common::Status download(std::string_view name, const std::string& address, const std::filesystem::path& archive,
                        const DownloadLimits& limits);

// Unpacking and its checks (unpack.cpp).

// Opens the archive and unpacks it into the folder, from where it moves to
// the package's place; the error says which of the two failed.
common::Status extract(const std::filesystem::path& archive, const std::filesystem::path& folder,
                       const std::filesystem::path& place, const UnpackLimits& limits);

// Work folders, the locks and the sweep (work.cpp).

// A work folder holds the package folder being unpacked or removed
// ("package"), the download ("package.tar.gz") and, once "package" is
// whole, a note ("ready.toml") naming the package it is and the manifest
// that decides where it belongs.
inline constexpr std::string_view work_package = "package";
inline constexpr std::string_view work_download = "package.tar.gz";
inline constexpr std::string_view work_note = "ready.toml";

std::filesystem::path store_folder(const std::filesystem::path& packages);
common::Result<platform::FileLock> lock_home(const std::filesystem::path& home);
common::Result<platform::FileLock> lock_packages(const std::filesystem::path& packages);
common::Result<std::filesystem::path> new_work_folder(const std::filesystem::path& packages);

struct WorkNote {
  std::string package;
  std::string manifest;  // the path of the manifest that decides
  // The permission bits the package folder had before it was first moved,
  // for a move that lends it its owner's write permission.
  std::optional<std::uint32_t> mode;
};

// Written once the work folder's package folder (`folder`, in the work
// folder or still in its place) is whole, for the manifest of this home.
common::Status write_note(const std::filesystem::path& work, std::string_view name,
                          const std::filesystem::path& folder);
std::optional<WorkNote> read_note(const std::filesystem::path& work);
common::Status discard(const std::filesystem::path& work);
common::Status move_package(const std::filesystem::path& from, const std::filesystem::path& to);
void settle_work(const std::filesystem::path& packages, const ManifestFile& own);
// Flushes each folder's names (platform::flush_folder), stopping at the
// first failure.
common::Status flush_folders(std::initializer_list<std::filesystem::path> folders);

}  // namespace pkg
