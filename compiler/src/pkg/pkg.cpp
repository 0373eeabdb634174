#include "pkg/pkg.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/unicode.hpp"
#include "platform/platform.hpp"

namespace pkg {
namespace fs = std::filesystem;

namespace {

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    common::Decoded d = common::decode_utf8(text, pos);
    if (!d.valid || !common::is_white_space(d.code_point)) {
      if (begin == text.size()) begin = pos;
      end = pos + d.length;
    }
    pos += d.length;
  }
  if (begin == text.size()) return {};
  return text.substr(begin, end - begin);
}

// Paths are built from UTF-8 texts, so non-ASCII names mean the same on every
// system.
fs::path path_from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string path_text(const fs::path& path) {
  std::u8string bytes = path.u8string();
  return common::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A package name is exactly one plain folder name: it names the package's
// folder, its manifest key and a segment of the download address, so it may
// hold no path separator, root or drive. It must also be UTF-8 without NUL:
// a NUL would cut the path short at the system's door, and the manifest is a
// UTF-8 document.
common::Status check_name(std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return common::Error{fmt::format("Invalid package name '{}': {}", common::lossy_utf8(name), why)};
  };
  if (name.empty()) return refuse("the name is empty");
  if (name == "." || name == "..") return refuse("a package name must be a plain folder name");
  if (name.find_first_of("/\\:") != std::string_view::npos) {
    return refuse("a package name may not contain '/', '\\' or ':'");
  }
  if (name.find('\0') != std::string_view::npos || !common::is_valid_utf8(name)) {
    return refuse("a package name must be UTF-8 text without NUL characters");
  }
  // Tabs, line feeds and the like cannot be in a folder name on every system,
  // and would garble every line that shows the name.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return refuse("a package name may not contain control characters such as tabs or line feeds");
  }
  return {};
}

// The name as one segment of the download address: every byte other than
// letters, digits and "-._~" is percent-encoded, so "#", "?", "%" or a space
// in a name cannot change which address is asked for.
std::string address_segment(std::string_view name) {
  std::string segment;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      segment += c;
      continue;
    }
    segment += fmt::format("%{:02X}", byte);
  }
  return segment;
}

fs::path package_folder(std::string_view name) { return zk_home() / "packages" / path_from_utf8(name); }

// Whether anything at all, a dangling link included, is at the path.
bool something_at(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// PowerShell reads the texts between single quotes, where a quote is doubled.
std::string powershell_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// How long one download may take. A package is small: a registry that
// accepts and then stays silent, or stops in the middle of the body, must end
// the install with an error instead of holding it for ever.
struct DownloadLimits {
  int connect_seconds = 30;
  // Slower than this many bytes a second for low_speed_seconds ends it.
  int low_speed_bytes = 1024;
  int low_speed_seconds = 30;
  int total_seconds = 120;
  // A downloader that does not keep to the limit itself is stopped this much
  // later.
  static constexpr int grace_seconds = 10;
  int stop_seconds() const { return total_seconds + grace_seconds; }
};

// ZK_DOWNLOAD_TIMEOUT, a whole number of seconds, lowers every limit to at
// most that value, for slow-failing tests and impatient users.
DownloadLimits download_limits() {
  DownloadLimits limits;
  std::optional<std::string> value = platform::get_env_utf8("ZK_DOWNLOAD_TIMEOUT");
  if (!value || value->empty() || value->size() > 6 ||
      !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return limits;
  }
  int seconds = std::max(1, std::stoi(*value));
  limits.connect_seconds = std::min(limits.connect_seconds, seconds);
  limits.low_speed_seconds = std::min(limits.low_speed_seconds, seconds);
  limits.total_seconds = std::min(limits.total_seconds, seconds);
  return limits;
}

// A downloader runs no longer than the download may take, with a little
// time to end on its own first, and never outlives the install.
platform::ProcessSpec downloader(std::string program, std::vector<std::string> args, const DownloadLimits& limits) {
  platform::ProcessSpec process{std::move(program), std::move(args), {}, platform::Stream::Capture,
                             platform::Stream::Capture};
  process.no_input = true;
  process.time_limit = std::chrono::seconds(limits.stop_seconds());
  process.end_with_parent = true;
  return process;
}

// What a downloader said about its failure: its own error text, or how it
// ended when it said nothing.
std::string failure_reason(std::string_view program, const platform::ProcessOutcome& outcome, int seconds) {
  if (outcome.timed_out) return fmt::format("{} did not finish within {} seconds and was stopped", program, seconds);
  std::string said(trim_white_space(common::lossy_utf8(outcome.err)));
  if (said.empty()) return fmt::format("{} ended with exit status {}", program, outcome.exit_code);
  return fmt::format("{} ended with exit status {}: {}", program, outcome.exit_code, said);
}

// Fetches the address into the archive file: curl first, PowerShell when curl
// fails or is missing.
common::Status download(const std::string& address, const fs::path& archive) {
  std::string archive_text = path_text(archive);
  DownloadLimits limits = download_limits();
  auto seconds = [](int value) { return std::to_string(value); };
  platform::ProcessSpec curl = downloader(
      "curl",
      {"-sSL", "--connect-timeout", seconds(limits.connect_seconds), "--speed-limit", seconds(limits.low_speed_bytes),
       "--speed-time", seconds(limits.low_speed_seconds), "--max-time", seconds(limits.total_seconds), "-o",
       archive.string(), address},
      limits);
  auto fetched = platform::run_process(curl);
  if (fetched.ok() && !fetched->signalled && !fetched->timed_out && fetched->exit_code == 0) return {};

  std::string command = fmt::format("Invoke-WebRequest -Uri '{}' -OutFile '{}' -UseBasicParsing",
                                    powershell_quoted(address), powershell_quoted(archive_text));
  auto fallback =
      platform::run_process(downloader("powershell", {"-NoProfile", "-Command", command}, limits));
  if (!fallback.ok()) {
    // When curl ran, its own account of the failure is the one that matters;
    // that PowerShell is missing too says nothing about the registry.
    if (fetched.ok()) return common::Error{"Download failed: " + failure_reason("curl", *fetched, limits.stop_seconds())};
    return common::Error{"Failed to run download command: " + fallback.error()};
  }
  if (fallback->timed_out) {
    return common::Error{"Download failed: " + failure_reason("powershell", *fallback, limits.stop_seconds())};
  }
  if (fallback->signalled || fallback->exit_code != 0) {
    return common::Error{"Download failed: " + std::string(trim_white_space(common::lossy_utf8(fallback->err)))};
  }
  return {};
}

// Splits a path written in an archive at "/" and "\", both of which separate
// folders on one system or the other.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool is_absolute_text(std::string_view path) {
  if (path.empty()) return false;
  if (path.front() == '/' || path.front() == '\\') return true;
  return path.size() >= 2 && path[1] == ':';  // a drive such as "C:"
}

// An entry's own name must stay below the package folder: relative, and
// without any ".." step.
common::Status check_member_name(std::string_view name) {
  if (is_absolute_text(name)) return common::Error{fmt::format("entry '{}' has an absolute path", common::lossy_utf8(name))};
  for (std::string_view part : path_parts(name)) {
    if (part == "..") return common::Error{fmt::format("entry '{}' leads outside the package folder", common::lossy_utf8(name))};
  }
  return {};
}

// A symbolic link's target is read from the link's own folder; it must not
// climb above the package folder.
common::Status check_link_target(std::string_view name, std::string_view target) {
  auto escapes = [&] {
    return common::Error{
        fmt::format("entry '{}' links outside the package folder ('{}')", common::lossy_utf8(name), common::lossy_utf8(target))};
  };
  if (is_absolute_text(target)) return escapes();
  std::vector<std::string_view> parts = path_parts(name);
  parts.pop_back();  // the link itself
  std::size_t depth = 0;
  for (std::string_view part : parts) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (std::string_view part : path_parts(target)) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      ++depth;
      continue;
    }
    if (depth == 0) return escapes();
    --depth;
  }
  return {};
}

// A hard link is made to a file already unpacked; none of the folders on the
// way to it may be a symbolic link, or the link could reach a file outside.
common::Status check_hard_link_target(const fs::path& root, std::string_view name, std::string_view target) {
  if (is_absolute_text(target) || !check_member_name(target)) {
    return common::Error{
        fmt::format("entry '{}' links outside the package folder ('{}')", common::lossy_utf8(name), common::lossy_utf8(target))};
  }
  fs::path walked = root;
  std::vector<std::string_view> parts = path_parts(target);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == ".") continue;
    walked /= path_from_utf8(parts[i]);
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(walked, ec))) {
      return common::Error{fmt::format("entry '{}' links through a symbolic link ('{}')", common::lossy_utf8(name),
                                       common::lossy_utf8(target))};
    }
  }
  // A hard link to a symbolic link is a second link with the same text in
  // another folder, where that text can lead somewhere else entirely.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(root / path_from_utf8(target), ec))) {
    return common::Error{fmt::format("entry '{}' is a hard link to a symbolic link ('{}')", common::lossy_utf8(name),
                                     common::lossy_utf8(target))};
  }
  return {};
}

// Only files, folders and links are unpacked: a device entry would give
// every local user the device it names, and a FIFO or socket is no part of a
// package. A hard link entry is a regular file that shares another's data.
common::Status check_entry_type(std::string_view name, struct archive_entry* entry) {
  mode_t type = archive_entry_filetype(entry);
  if (type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK) return {};
  if (type == 0 && archive_entry_hardlink(entry) != nullptr) return {};
  auto kind = [&]() -> std::string_view {
    switch (type) {
      case AE_IFCHR: return "a character device";
      case AE_IFBLK: return "a block device";
      case AE_IFIFO: return "a FIFO";
      case AE_IFSOCK: return "a socket";
      default: return "not a file, folder or link";
    }
  };
  return common::Error{fmt::format("entry '{}' is {}; only files, folders and links are unpacked",
                                   common::lossy_utf8(name), kind())};
}

// Whether the symbolic link at `link` (below root) leads outside root when
// followed as the system would: every link met on the way is followed by
// its text relative to where it stands, and a part that does not exist is
// taken as written, so a link that dangles now is judged by where it would
// lead once something is created there.
bool leads_outside(const fs::path& root, const fs::path& link) {
  std::vector<fs::path> where;  // the folders from root down to the current one
  for (const fs::path& part : link.parent_path().lexically_relative(root)) {
    if (part != ".") where.push_back(part);
  }
  std::error_code ec;
  fs::path text = fs::read_symlink(link, ec);
  if (ec) return true;
  std::vector<std::string> pending;  // still to walk, the next part last
  auto push_text = [&](const fs::path& target) {
    std::vector<std::string_view> parts;
    std::string bytes = target.string();
    for (std::string_view part : path_parts(bytes)) parts.push_back(part);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_back(*it);
  };
  if (is_absolute_text(text.string())) return true;
  push_text(text);
  // The system gives up after 40 links; a longer chain resolves nowhere.
  for (int links = 0; !pending.empty();) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (where.empty()) return true;
      where.pop_back();
      continue;
    }
    fs::path here = root;
    for (const fs::path& folder : where) here /= folder;
    here /= path_from_utf8(part);
    if (!fs::is_symlink(fs::symlink_status(here, ec))) {
      where.push_back(path_from_utf8(part));
      continue;
    }
    if (++links > 40) return true;
    fs::path next = fs::read_symlink(here, ec);
    if (ec || is_absolute_text(next.string())) return true;
    push_text(next);
  }
  return false;
}

// After unpacking, every symbolic link in the folder must resolve inside it;
// a chain of links that only together leads outside is caught here.
common::Status check_unpacked_links(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (!fs::is_symlink(it->symlink_status(status_ec))) continue;
    if (leads_outside(root, it->path())) {
      return common::Error{
          fmt::format("entry '{}' links outside the package folder", path_text(it->path().lexically_relative(root)))};
    }
  }
  if (ec) return common::Error{"cannot list the unpacked files: " + ec.message()};
  return {};
}

struct ArchiveReader {
  std::ifstream file;
  std::array<char, 64 * 1024> buffer{};
};

la_ssize_t read_block(struct archive*, void* data, const void** block) {
  auto* reader = static_cast<ArchiveReader*>(data);
  reader->file.read(reader->buffer.data(), static_cast<std::streamsize>(reader->buffer.size()));
  *block = reader->buffer.data();
  return static_cast<la_ssize_t>(reader->file.gcount());
}

struct ReadArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string archive_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? common::lossy_utf8(text) : "unknown archive error";
}

// Copies one entry's data from the reader to the file being written.
common::Status copy_data(struct archive* in, struct archive* out) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return common::Error{archive_error(in)};
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) return common::Error{archive_error(out)};
  }
}

// Unpacks the entries of the gzip-compressed tar archive below the folder.
// Every entry path is checked here and again by the writer, which refuses
// ".." and any write through a symbolic link.
common::Status unpack(struct archive* in, const fs::path& root) {
  std::unique_ptr<struct archive, WriteArchiveFree> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  bool first = true;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return common::Error{archive_error(in)};
    if (first && archive_filter_code(in, 0) != ARCHIVE_FILTER_GZIP) {
      return common::Error{"the archive is not gzip-compressed"};
    }
    first = false;

    std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    if (common::Status ok = check_member_name(name); !ok) return ok;
    if (common::Status ok = check_entry_type(name, entry); !ok) return ok;
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (common::Status ok = check_link_target(name, target != nullptr ? target : ""); !ok) return ok;
    }
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      if (common::Status ok = check_hard_link_target(root, name, hard); !ok) return ok;
      archive_entry_copy_hardlink(entry, (root / path_from_utf8(hard)).string().c_str());
    }
    archive_entry_copy_pathname(entry, (root / path_from_utf8(name)).string().c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return common::Error{archive_error(out.get())};
    if (archive_entry_size(entry) > 0) {
      if (common::Status copied = copy_data(in, out.get()); !copied) return copied;
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return common::Error{archive_error(out.get())};
  }
  if (first && archive_filter_code(in, 0) != ARCHIVE_FILTER_GZIP) {
    return common::Error{"the archive is not gzip-compressed"};
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return common::Error{archive_error(out.get())};
  return check_unpacked_links(root);
}

// Opens the archive and unpacks it; the error says which of the two failed.
common::Status extract(const fs::path& archive, const fs::path& folder) {
  auto reader = std::make_unique<ArchiveReader>();
  errno = 0;
  reader->file.open(archive, std::ios::binary);
  if (!reader->file) {
    std::string why = errno != 0 ? std::strerror(errno) : "cannot be opened";
    return common::Error{"Failed to open archive: " + why};
  }
  auto fail = [](const std::string& why) { return common::Error{"Failed to extract package: " + why}; };

  // Entries are written below the folder's real path, which holds no symbolic
  // link and no "..", so the writer's checks apply to the entry's own part.
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return fail(ec.message());

  std::unique_ptr<struct archive, ReadArchiveFree> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open(in.get(), reader.get(), nullptr, read_block, nullptr) != ARCHIVE_OK) {
    return fail(archive_error(in.get()));
  }
  if (common::Status done = unpack(in.get(), root); !done) return fail(done.error());
  return {};
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

fs::path manifest_path() { return zk_home() / "manifest.toml"; }

// The manifest as read from disk. `unreadable` holds the reason when a file
// is there but cannot be read or is no TOML document; its table is then
// empty.
struct ManifestFile {
  toml::table table;
  std::optional<std::string> unreadable;
};

ManifestFile read_manifest(const fs::path& path) {
  std::error_code ec;
  if (fs::status(path, ec).type() == fs::file_type::not_found || ec) return {};
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return {{}, errno != 0 ? std::strerror(errno) : "it cannot be opened"};
  std::ostringstream text;
  text << file.rdbuf();
  try {
    return {toml::parse(text.str()), std::nullopt};
  } catch (const toml::parse_error& error) {
    return {{}, fmt::format("{} at line {}, column {}", error.description(), error.source().begin.line,
                            error.source().begin.column)};
  }
}

// A key is written bare only when it is made of the characters a bare key
// may hold; any other key is quoted like a string.
std::string toml_key(std::string_view key) {
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  });
  return bare ? std::string(key) : toml_string(key);
}

// One line per entry, "key = value", in table order. Package entries hold
// strings; anything else a user wrote by hand is kept, written inline.
std::string manifest_text(const toml::table& manifest) {
  std::string text;
  for (auto&& [key, node] : manifest) {
    text += toml_key(key.str());
    text += " = ";
    if (const auto* value = node.as_string()) {
      text += toml_string(value->get());
    } else {
      std::ostringstream inline_value;
      toml::table holder;
      holder.insert("v", node);
      if (toml::table* table = holder["v"].as_table()) table->is_inline(true);
      inline_value << toml::toml_formatter(*holder["v"].node(), toml::format_flags::allow_unicode_strings);
      text += inline_value.str();
    }
    text += '\n';
  }
  return text;
}

// A manifest that cannot be read still holds the user's entries: before it
// is replaced it is moved, byte for byte, to a new name beside it. Only a
// regular file (or a link, moved as a link) is set aside; a folder there is
// no manifest the store wrote, so it stays, and the write fails on it. The
// error says why the file could not be moved.
common::Status set_aside_unreadable(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (!fs::is_regular_file(status) && !fs::is_symlink(status)) return {};
  ManifestFile current = read_manifest(path);
  if (!current.unreadable) return {};
  fs::path aside = path;
  aside += ".broken";
  for (int n = 1; something_at(aside); ++n) {
    aside = path;
    aside += fmt::format(".broken-{}", n);
  }
  fs::rename(path, aside, ec);
  if (ec) {
    return common::Error{
        fmt::format("it cannot be read ({}) and could not be set aside ({})", *current.unreadable, ec.message())};
  }
  print(fmt::format("warning: the manifest {} could not be read ({}); it was kept as {} and a new one was started\n",
                    path_text(path), *current.unreadable, path_text(aside)));
  return {};
}

// Installs and removals of every process that shares the home take turns:
// each reads the manifest, changes it and writes it back whole, so two at
// once would lose one's entry. Holding the lock across the whole operation
// also means that an unfinished folder found while holding it is no other
// operation's work in progress. A wait of more than about a second is
// explained once, so a user does not take it for a hang.
common::Result<platform::FileLock> lock_home(const fs::path& home) {
  std::error_code ec;
  if (!home.empty()) fs::create_directories(home, ec);
  if (ec) return common::Error{"Failed to create package dir: " + ec.message()};
  auto fail = [](const std::string& why) { return common::Error{"Failed to lock the package home: " + why}; };
  fs::path file = home / "manifest.lock";
  auto lock = platform::lock_file(file, std::chrono::seconds(1));
  if (!lock.ok()) return fail(lock.error());
  if (lock->held()) return lock;
  print(fmt::format("Another package operation is running in {}; waiting for it to finish\n",
                    path_text(home.empty() ? fs::path(".") : home)));
  lock = platform::lock_file(file);
  if (!lock.ok()) return fail(lock.error());
  return lock;
}

// The store's own mark on a package folder whose state is not final: an
// install puts it there before anything else and takes it away once the
// manifest holds the package; a removal puts it there before it drops the
// entry. What each state means is written out in pkg.hpp.
constexpr std::string_view unfinished_marker = ".zk-unfinished";

bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Runs the change with the owner's write permission on the folder, which a
// package may have taken away, and gives the folder its mode back after.
template <class Change>
void in_writable_folder(const fs::path& folder, Change change) {
  std::error_code ec;
  fs::perms before = fs::symlink_status(folder, ec).permissions();
  bool lent = !ec && (before & fs::perms::owner_write) == fs::perms::none;
  if (lent) fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
  change();
  if (lent) fs::permissions(folder, before, fs::perm_options::replace | fs::perm_options::nofollow, ec);
}

common::Status place_marker(const fs::path& folder) {
  fs::path marker = folder / unfinished_marker;
  if (something_at(marker)) return {};
  common::Status placed;
  in_writable_folder(folder, [&] { placed = platform::write_new_file(marker, ""); });
  return placed;
}

void drop_marker(const fs::path& folder) {
  in_writable_folder(folder, [&] {
    std::error_code ec;
    fs::remove_all(folder / unfinished_marker, ec);
  });
}

// A folder the store knows it left unfinished: a real folder (never a link)
// without a manifest entry that holds the marker, or that holds nothing at
// all (made a moment before its marker). Anything else there may be the
// user's and is never deleted.
bool is_leftover(const fs::path& folder, bool listed) {
  if (listed || !is_real_folder(folder)) return false;
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(folder / unfinished_marker, ec))) return true;
  return fs::is_empty(folder, ec) && !ec;
}

// Gives the owner read, write and search permission on the folder and on
// every folder inside it, whatever modes the package brought, so everything
// in it can be listed and deleted. Links are never followed: only what is a
// folder itself is changed.
void make_removable(const fs::path& folder) {
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    fs::path current = std::move(pending.back());
    pending.pop_back();
    if (!is_real_folder(current)) continue;
    std::error_code ec;
    fs::permissions(current, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
    for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code status_ec;
      if (fs::is_directory(it->symlink_status(status_ec))) pending.push_back(it->path());
    }
  }
}

// Deletes the package folder with everything in it; a link there is removed
// as a link. The marker goes last, so a deletion cut short leaves a folder
// that is still known as a leftover. The error is the system's text.
common::Status remove_tree(const fs::path& path) {
  make_removable(path);
  std::error_code ec;
  if (is_real_folder(path)) {
    std::vector<fs::path> inside;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != unfinished_marker) inside.push_back(it->path());
    }
    for (const fs::path& entry : inside) fs::remove_all(entry, ec);
  }
  fs::remove_all(path, ec);
  if (ec) return common::Error{ec.message()};
  return {};
}

// Clears what killed installs and removals left: unfinished folders go, and
// a marker left in a folder whose entry was written goes. Nothing is touched
// when the manifest cannot be read, since then no folder is known to be
// unlisted. What cannot be cleared now is left for the next operation.
void sweep_leftovers(const fs::path& home, const ManifestFile& manifest) {
  if (manifest.unreadable) return;
  std::error_code ec;
  for (fs::directory_iterator it(home / "packages", ec), end; !ec && it != end; it.increment(ec)) {
    bool listed = manifest.table.contains(path_text(it->path().filename()));
    if (is_leftover(it->path(), listed)) {
      (void)remove_tree(it->path());
    } else if (listed && is_real_folder(it->path()) && something_at(it->path() / unfinished_marker)) {
      drop_marker(it->path());
    }
  }
}

// Downloads and unpacks the package into its folder, which does not exist
// yet. The caller removes the folder when this fails.
common::Status fetch_and_unpack(std::string_view name, const std::string& address, const fs::path& folder) {
  print(fmt::format("Downloading {}...\n", name));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return common::Error{"Failed to create package dir: " + ec.message()};

  fs::path archive = folder / "package.tar.gz";
  if (common::Status fetched = download(address, archive); !fetched) return fetched;

  std::uintmax_t size = fs::file_size(archive, ec);
  if (ec || size == 0) return common::Error{fmt::format("Package '{}' not found at {}", name, address)};
  if (common::Status unpacked = extract(archive, folder); !unpacked) return unpacked;
  fs::remove(archive, ec);
  return {};
}

}  // namespace

std::string toml_string(std::string_view text) {
  std::ostringstream quoted;
  toml::value<std::string> value(common::lossy_utf8(text));
  // Without literal strings every text is written in double quotes, with
  // the escapes a basic string needs.
  quoted << toml::toml_formatter(value, toml::format_flags::allow_unicode_strings);
  return quoted.str();
}

std::string registry_url() {
  std::optional<std::string> value = platform::get_env_utf8("ZK_REGISTRY_URL");
  if (!value || value->empty()) return std::string(REGISTRY_URL);
  while (value->size() > 1 && value->back() == '/') value->pop_back();
  return *value;
}

fs::path zk_home() {
  if (std::optional<std::string> home = platform::get_env_utf8("ZK_HOME")) return path_from_utf8(*home);
  for (std::string_view variable : {"HOME", "USERPROFILE"}) {
    if (std::optional<std::string> base = platform::get_env_utf8(variable)) return path_from_utf8(*base) / ".zk";
  }
  return fs::path(".") / ".zk";
}

toml::table load_manifest() { return read_manifest(manifest_path()).table; }

common::Status save_manifest(const toml::table& manifest) {
  fs::path path = manifest_path();
  auto fail = [&](const std::string& why) {
    return common::Error{fmt::format("Failed to write the manifest {}: {}", path_text(path), why)};
  };
  std::error_code ec;
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());

  // What is written must read back as the same table, or it would be taken
  // for an unreadable manifest the next time and every entry would be lost.
  std::string body = manifest_text(manifest);
  try {
    if (toml::parse(body) != manifest) return fail("its new text does not read back as the same entries");
  } catch (const toml::parse_error& error) {
    return fail(fmt::format("its new text does not parse ({})", error.description()));
  }
  if (common::Status aside = set_aside_unreadable(path); !aside) return fail(aside.error());

  std::random_device random;
  fs::path temporary = path;
  temporary += fmt::format(".{:08x}.tmp", random());
  if (common::Status written = platform::write_new_file(temporary, body); !written) return fail(written.error());
  fs::rename(temporary, path, ec);
  if (!ec) return {};
  std::string why = ec.message();
  fs::remove(temporary, ec);
  return fail(why);
}

common::Status install(std::string_view name) {
  if (common::Status ok = check_name(name); !ok) return ok;
  fs::path home = zk_home();
  auto lock = lock_home(home);
  if (!lock.ok()) return std::move(lock).take_error();

  fs::path folder = package_folder(name);
  ManifestFile manifest = read_manifest(manifest_path());
  sweep_leftovers(home, manifest);
  if (something_at(folder)) return common::Error{fmt::format("Package '{}' is already installed", name)};

  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (!ec) fs::create_directory(folder, ec);
  if (ec) return common::Error{"Failed to create package dir: " + ec.message()};
  // From here on, whatever fails, nothing the install made is left, so the
  // next one starts afresh.
  auto undo = [&](common::Status failed) {
    (void)remove_tree(folder);
    return failed;
  };
  if (common::Status marked = place_marker(folder); !marked) {
    return undo(common::Error{"Failed to create package dir: " + marked.error()});
  }
  std::string address = fmt::format("{}/{}/latest/download", registry_url(), address_segment(name));
  if (common::Status fetched = fetch_and_unpack(name, address, folder); !fetched) return undo(fetched);

  manifest.table.insert_or_assign(std::string(name), path_text(folder));
  if (common::Status saved = save_manifest(manifest.table); !saved) return undo(saved);
  drop_marker(folder);
  print(fmt::format("Installed package '{}'\n", name));
  return {};
}

common::Status remove(std::string_view name) {
  if (common::Status ok = check_name(name); !ok) return ok;
  fs::path home = zk_home();
  fs::path folder = package_folder(name);
  auto not_installed = [&] { return common::Error{fmt::format("Package '{}' is not installed", name)}; };
  // A home that does not exist holds no package; removing one from it
  // creates nothing.
  if (!something_at(home.empty() ? fs::path(".") : home)) return not_installed();
  auto lock = lock_home(home);
  if (!lock.ok()) return std::move(lock).take_error();

  ManifestFile manifest = read_manifest(manifest_path());
  sweep_leftovers(home, manifest);
  bool present = something_at(folder);
  if (!present && !manifest.table.contains(name)) return not_installed();

  // Marked first, the folder stays whole and listed until the entry is gone;
  // from then on it is a leftover, whoever finishes deleting it.
  bool marked = present && is_real_folder(folder);
  if (marked) {
    if (common::Status placed = place_marker(folder); !placed) {
      return common::Error{"Failed to remove package: " + placed.error()};
    }
  }
  manifest.table.erase(std::string(name));
  if (common::Status saved = save_manifest(manifest.table); !saved) {
    if (marked) drop_marker(folder);
    return saved;
  }
  if (present) {
    if (common::Status gone = remove_tree(folder); !gone) return common::Error{"Failed to remove package: " + gone.error()};
  }
  print(fmt::format("Removed package '{}'\n", name));
  return {};
}

void list() {
  toml::table manifest = load_manifest();
  if (manifest.empty()) {
    print("No packages installed\n");
    return;
  }
  std::string text = "Installed packages:\n";
  for (auto&& [key, value] : manifest) text += fmt::format("  {}\n", key.str());
  print(text);
}

common::Status publish() {
  return common::Error{"Publishing is not yet implemented. Use the web UI at " + registry_url()};
}

}  // namespace pkg
