#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "common/result.hpp"

// The package store: Zelk packages in the user's package home. The home holds
// "manifest.toml" (package name = package folder) and the folder "packages"
// with one folder per installed package. Nothing is kept between calls: each
// operation resolves the home again and reads and rewrites the manifest whole.
// Progress and result lines go to the standard error stream.
namespace pkg {

// The built-in base address of the package registry, without a trailing "/".
// A package's latest archive is served at "{base}/{name}/latest/download".
inline constexpr std::string_view REGISTRY_URL = "https://registry.zelk-lang.dev";

// The base address in force: the environment variable ZK_REGISTRY_URL when it
// is set to valid UTF-8 text that is not empty (trailing "/" removed), so tests
// and private mirrors can point elsewhere; otherwise REGISTRY_URL.
std::string registry_url();

// The package home: ZK_HOME as given when set; otherwise ".zk" inside HOME,
// else inside USERPROFILE, else inside the current folder. Variables whose
// value is not valid UTF-8 count as unset.
std::filesystem::path zk_home();

// The manifest's top-level table; empty when the file is missing, unreadable
// or not a valid TOML document. Its keys are in ascending byte order.
toml::table load_manifest();

// Writes the manifest, creating the home when needed. The text goes to a
// temporary file beside it that then replaces the old one, so a failed write
// never leaves a truncated manifest, and it is written only when it reads
// back as the same table. A manifest on disk that cannot be read is not
// overwritten: it is first renamed to "manifest.toml.broken" (or
// ".broken-1", ...) beside it, with a warning on the standard error stream.
// Other failures are ignored.
void save_manifest(const toml::table& manifest);

// The text as a TOML basic string: in double quotes, with every character
// that needs it escaped, so it reads back unchanged. Text that is not valid
// UTF-8 has its bad bytes replaced first.
std::string toml_string(std::string_view text);

// Downloads the package's latest archive (curl, else PowerShell), unpacks it into "packages/<name>" without letting any entry
// land outside that folder, and records it in the manifest. A failed install
// leaves nothing behind, and a folder without a manifest entry (left by an
// install that was killed) is replaced. Installs and removals of all
// processes sharing the home take turns through the lock file
// "manifest.lock" in the home. A download gives up after 30 seconds without
// a connection or below 1 KiB/s, and after 120 seconds in all; the
// environment variable ZK_DOWNLOAD_TIMEOUT (whole seconds) lowers each limit
// to at most its value. Every failed write while unpacking (a full disk, a
// quota) fails the install, and so does a package past one of these limits,
// each a whole number its environment variable can change:
// ZK_MAX_DOWNLOAD_BYTES, the archive's size (2 GiB); ZK_MAX_UNPACKED_BYTES,
// the bytes of the unpacked files and link texts (2 GiB); and
// ZK_MAX_UNPACKED_ENTRIES, the number of entries (1,000,000). Every link
// unpacked must resolve inside the package folder, through at most as many
// links as the system follows.
common::Status install(std::string_view name);

// Deletes the package's folder and its manifest entry, in turn with other
// installs and removals.
common::Status remove(std::string_view name);

// Prints the names of the installed packages in manifest order.
void list();

// Publishing is not available: always the error naming the registry's web UI.
common::Status publish();

}  // namespace pkg
