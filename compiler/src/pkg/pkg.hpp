#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "common/result.hpp"

// The package store: Zelk packages in the user's package home. The home holds
// "manifest.toml" (package name = package folder), its lock file
// "manifest.lock" and the folder "packages" with one folder per installed
// package, holding exactly the entries of its archive. Among them is the
// store's own folder, under a name no package can have
// (platform::store_folder_name): the lock of the packages folder and one
// work folder per install or removal under way. Nothing is kept between
// calls: each operation resolves the home again and reads and rewrites the
// manifest whole. Progress and result lines go to the standard error stream.
//
// The states a package passes through. Installs and removals hold the
// home's lock and then the packages folder's lock from start to end, so one
// never sees another half way, whichever home it comes from; a state below
// is only ever seen by a later operation after a process was killed. A
// package is its folder, packages/<name>, together with its manifest entry.
// A work folder holds the package folder being made or taken away, the
// download, and, once that package folder is whole, a note naming the
// package, the manifest of the home it is for and the package folder's
// mode. A package folder reaches its place, or leaves it, only in one move.
//
// A power cut or a crash of the system keeps only what reached the disk,
// so each step is flushed before the next one names it: the unpacked files
// (all at once) before the note, the note and the work folder before the
// manifest's entry or the move out of place, each file written beside and
// renamed (note, manifest) before its rename and its folder after, and the
// packages folder after a package moves in or out. What is said installed
// or removed has reached the disk, and a power cut at any point leaves one
// of the states below, never an entry over files that were not written.
//
//   install:  nothing -> work (unpacking) -> work + note -> entry + work +
//             note -> entry + folder in place (+ work + note, emptied) ->
//             entry + folder (installed)
//   remove:   entry + folder -> entry + folder + work + note -> entry +
//             work holding the folder + note -> work holding the folder +
//             note (entry dropped) -> nothing
//
// What an operation that takes the locks (an install or removal of any
// name, by quib or tavc, from any home whose packages folder this is)
// first makes of every work folder it finds:
// - One with a note, whose package that note's manifest lists, and whose
//   package's place is free: its package folder moves to its place. An
//   install killed after writing its entry is thus finished, and a removal
//   killed before dropping its entry undone.
// - One with a note whose manifest cannot be read is kept until it can be:
//   its package may belong in place.
// - Every other one is deleted, its note first: an install that never
//   wrote its entry leaves nothing, and a removal that dropped its entry is
//   finished.
// - A package its note's manifest lists gets back the mode the note keeps:
//   a move lends a package folder that its owner may not write that
//   permission, which a kill could otherwise leave it with.
// It also deletes the temporaries a killed write of the manifest left in
// the home ("manifest.toml.", eight lowercase hex digits, ".tmp", files
// only). Something other than a folder in the place of the store's own
// folder is the user's: install and remove say what it is and ask for it
// to be moved away, and change nothing.
// What each operation concludes at a package's path:
// - A folder with an entry is installed.
// - Anything there without an entry (a folder, empty or not, a link, a
//   file) is not known to be the store's: install says the package is
//   already installed and deletes nothing; remove, asked by the user,
//   deletes it. Nothing is ever deleted for being empty or unlisted.
// - An entry without a folder is listed; install installs the package anew
//   and remove drops the entry.
// list shows entries only, so it never shows a work folder. An install or
// removal whose manifest write fails fails as a whole: install deletes its
// work folder, remove moves the package folder back.
namespace pkg {

// The built-in base address of the package registry, without a trailing "/".
// A package's latest archive is served at "{base}/{name}/latest/download".
inline constexpr std::string_view REGISTRY_URL = "https://registry.zelk-lang.dev";

// The base address in force: the environment variable ZK_REGISTRY_URL when it
// is set (trailing "/" removed, those of the scheme kept), so tests and
// private mirrors can point elsewhere; otherwise REGISTRY_URL. A value set
// but empty, not valid UTF-8, or not an http, https or file address is
// refused, with a message that shows it as it was given.
common::Result<std::string> registry_url();

// The package home: ZK_HOME when set; otherwise ".zk" inside HOME, else
// inside USERPROFILE, else inside the current folder. Variables whose value
// is not valid UTF-8 count as unset. A relative home is made absolute against
// the current folder, so the paths the manifest stores name the packages
// from anywhere; its steps are kept as given (".." after a link is left to
// the system to resolve).
std::filesystem::path zk_home();

// The manifest's top-level table; empty when the file is missing, unreadable
// or not a valid TOML document. Its keys are in ascending byte order.
toml::table load_manifest();

// Writes the manifest, creating the home when needed. The text goes to a
// new temporary file beside it that then replaces the old one, so a failed
// write never leaves a truncated manifest, and it is written only when it
// reads back as the same table. The new text reaches the disk before it
// replaces the old one, and the home's new name for it right after. A
// manifest that is a link is replaced by a file with the permission bits of
// the file the link led to. A file (or link) there that cannot be read is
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

// A limit of the install that its environment variable can change: a whole
// number of `unit` from `least` to `most`, written in decimal digits alone
// (no sign, no spaces, no leading zeros, no suffix), or `unset` when the
// variable is not set. A value set but empty is no number and is refused,
// as ZK_HOME's empty value counts as set too.
struct WholeNumberSetting {
  std::string_view variable;
  std::string_view unit;
  std::uint64_t least;
  std::uint64_t most;
  std::uint64_t unset;
};

// The largest size a file can have on any system: sizes are signed 64-bit
// numbers.
inline constexpr std::uint64_t largest_size = 9'223'372'036'854'775'807u;

// The largest archive downloaded.
inline constexpr WholeNumberSetting max_download_bytes{"ZK_MAX_DOWNLOAD_BYTES", "bytes", 1, largest_size,
                                                       std::uint64_t{2} << 30};
// The bytes of the unpacked files and link texts.
inline constexpr WholeNumberSetting max_unpacked_bytes{"ZK_MAX_UNPACKED_BYTES", "bytes", 1, largest_size,
                                                       std::uint64_t{2} << 30};
// The number of entries unpacked.
inline constexpr WholeNumberSetting max_unpacked_entries{"ZK_MAX_UNPACKED_ENTRIES", "entries", 1, largest_size,
                                                         1'000'000};
// The download's time limits are lowered to at most this value; it cannot
// raise them, so a larger value is refused rather than silently capped.
inline constexpr WholeNumberSetting download_timeout{"ZK_DOWNLOAD_TIMEOUT", "seconds", 1, 120, 120};

// The setting's value given the variable's value as read (nothing when it
// is unset). Anything else than a whole number in range is an error naming
// the variable and the value, shown escaped, e.g. "ZK_MAX_UNPACKED_BYTES
// must be a whole number of bytes, got '1k'". Nothing is ever guessed: no
// unit, sign or white space is taken, and no value is clamped.
common::Result<std::uint64_t> read_setting(const WholeNumberSetting& setting, std::optional<std::string_view> value);

// Downloads the package's latest archive (curl, else PowerShell), unpacks
// every entry into what becomes "packages/<name>" without letting any entry
// land outside that folder, and records it in the manifest. A failed
// install leaves nothing behind.
// Installs and removals of all processes sharing the home take turns
// through the lock file; after about a second of waiting for it a line says
// so. A download gives up after 30 seconds without a connection or below
// 1 KiB/s, and after 120 seconds in all; ZK_DOWNLOAD_TIMEOUT lowers each
// limit to at most its value. Every failed write while unpacking (a full
// disk, a quota) fails the install, and so does a package past one of the
// limits ZK_MAX_DOWNLOAD_BYTES, ZK_MAX_UNPACKED_BYTES and
// ZK_MAX_UNPACKED_ENTRIES (each folder that an entry's path makes counting
// as an entry). The four settings are read first: one that is set to
// anything but a whole number in its range fails the install before the
// home is touched or anything is downloaded. Every link unpacked must
// resolve inside the package folder, through at most as many links as the
// system follows. An entry whose path would be longer than the system takes
// is refused; a tree of any depth within that is checked and removed with a
// few open files at a time. A registry address that is not an http, https
// or file address is refused before anything is fetched. Inside a
// platform::remove_on_interrupt region, a signal that asks the process to
// end stops the download or the unpacking, and the install removes what it
// made before the region ends the process.
//
// A name must be in Unicode normalisation form C, so that two names that
// show alike ("café" with "é" as one character or as "e" and a combining
// accent) are never two packages; a name that differs only so from one
// already in the manifest is refused as installed. A name longer than the
// longest file name the system takes is refused before anything is made.
common::Status install(std::string_view name);

// Drops the package's manifest entry and deletes its folder, in turn with
// other installs and removals; an entry whose folder is missing is dropped,
// and a folder without an entry is deleted. Folders inside the package that
// its owner may not write or search are made so first. The name is taken
// exactly as given, so that a package installed under a name not in
// normalisation form C can still be removed; such a name that is not there
// is refused as install refuses it.
common::Status remove(std::string_view name);

// Prints the names of the installed packages in manifest order. A manifest
// that is there but cannot be read is named on the standard error stream
// before the (empty) list.
void list();

// Publishing is not available: always the error naming the registry's web UI.
common::Status publish();

}  // namespace pkg
