#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "common/result.hpp"

// The package store: Zelk packages in the user's package home. The home holds
// "manifest.toml" (package name = package folder), the folder "packages"
// with one folder per installed package and the lock file "manifest.lock".
// Nothing is kept between calls: each operation resolves the home again and
// reads and rewrites the manifest whole. Progress and result lines go to the
// standard error stream.
//
// The states a package passes through. Installs and removals hold the lock
// from start to end, so one never sees another half way; a state below is
// only ever seen by a later operation after a process was killed. A package
// is its folder, packages/<name>, together with its manifest entry; the
// marker is the file ".zk-unfinished" inside the folder, the store's note
// that the folder is not (or no longer) a finished package.
//
//   install:  nothing -> folder (empty) -> folder + marker -> unpacked +
//             marker -> entry + marker -> entry (installed)
//   remove:   entry -> entry + marker -> marker (entry dropped) -> folder
//             deleted
//
// What every operation concludes from each state:
// - A real folder without an entry that holds the marker, or nothing at
//   all, is a leftover: the first locked operation (install or remove of
//   any name, by quib or tavc) deletes it, and list never shows it since
//   list shows entries only. A removal is thus done once its entry is gone.
// - A folder with an entry is installed, marker or not; a marker left there
//   (killed between writing the entry and taking the marker away, or
//   between marking and dropping the entry) is taken away.
// - Anything else at a package path without an entry (a folder without the
//   marker holding files, a link, a file) is not the store's: install says
//   the package is already installed and deletes nothing; remove, asked by
//   the user, deletes it.
// - An entry without a folder is listed; install installs the package anew
//   and remove drops the entry.
// - While the manifest cannot be read, no folder is known to be unlisted,
//   so nothing is swept and no folder is ever cleared.
// An install or removal whose manifest write fails fails as a whole: install
// deletes the folder it made, remove takes its marker away again.
namespace pkg {

// The built-in base address of the package registry, without a trailing "/".
// A package's latest archive is served at "{base}/{name}/latest/download".
inline constexpr std::string_view REGISTRY_URL = "https://registry.zelk-lang.dev";

// The base address in force: the environment variable ZK_REGISTRY_URL when it
// is set to valid UTF-8 text that is not empty (trailing "/" removed), so tests
// and private mirrors can point elsewhere; otherwise REGISTRY_URL.
std::string registry_url();

// The package home: ZK_HOME when set; otherwise ".zk" inside HOME, else
// inside USERPROFILE, else inside the current folder. Variables whose value
// is not valid UTF-8 count as unset. A relative home is made absolute against
// the current folder, so the paths the manifest stores name the packages
// from anywhere.
std::filesystem::path zk_home();

// The manifest's top-level table; empty when the file is missing, unreadable
// or not a valid TOML document. Its keys are in ascending byte order.
toml::table load_manifest();

// Writes the manifest, creating the home when needed. The text goes to a
// new temporary file beside it that then replaces the old one, so a failed
// write never leaves a truncated manifest, and it is written only when it
// reads back as the same table. A file (or link) there that cannot be read is
// not overwritten: it is first renamed to "manifest.toml.broken" (or
// ".broken-1", ...) beside it, with a warning on the standard error stream.
// Every failure (a full disk, a folder at the path, a home that cannot be
// written) is an error naming the manifest and the reason, and the old
// manifest is then left as it was.
common::Status save_manifest(const toml::table& manifest);

// The text as a TOML basic string: in double quotes, with every character
// that needs it escaped, so it reads back unchanged. Text that is not valid
// UTF-8 has its bad bytes replaced first.
std::string toml_string(std::string_view text);

// Downloads the package's latest archive (curl, else PowerShell), unpacks it
// into "packages/<name>" without letting any entry land outside that folder,
// and records it in the manifest. A failed install leaves nothing behind.
// Installs and removals of all processes sharing the home take turns
// through the lock file; after about a second of waiting for it a line says
// so. A download gives up after 30 seconds without a connection or below
// 1 KiB/s, and after 120 seconds in all; the environment variable
// ZK_DOWNLOAD_TIMEOUT (whole seconds) lowers each limit to at most its value.
// Every failed write while unpacking (a full disk, a quota) fails the
// install, and so does a package past one of these limits, each a whole
// number its environment variable can change: ZK_MAX_DOWNLOAD_BYTES, the
// archive's size (2 GiB); ZK_MAX_UNPACKED_BYTES, the bytes of the unpacked
// files and link texts (2 GiB); and ZK_MAX_UNPACKED_ENTRIES, the number of
// entries (1,000,000). Every link unpacked must resolve inside the package
// folder, through at most as many links as the system follows. A registry
// address that is not an http, https or file address is refused before
// anything is fetched. Inside a platform::remove_on_interrupt region, a
// signal that asks the process to end stops the download or the unpacking,
// and the install removes what it made before the region ends the process.
common::Status install(std::string_view name);

// Drops the package's manifest entry and deletes its folder, in turn with
// other installs and removals; an entry whose folder is missing is dropped,
// and a folder without an entry is deleted. Folders inside the package that
// its owner may not write or search are made so first.
common::Status remove(std::string_view name);

// Prints the names of the installed packages in manifest order.
void list();

// Publishing is not available: always the error naming the registry's web UI.
common::Status publish();

}  // namespace pkg
