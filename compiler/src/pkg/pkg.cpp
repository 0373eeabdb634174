#include "pkg/pkg.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
  return {};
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

// Fetches the address into the archive file: curl first, PowerShell when curl
// fails or is missing.
common::Status download(const std::string& address, const fs::path& archive) {
  std::string archive_text = path_text(archive);
  platform::ProcessSpec curl{"curl",
                             {"-sSL", "-o", archive.string(), address},
                             {},
                             platform::Stream::Capture,
                             platform::Stream::Capture};
  auto fetched = platform::run_process(curl);
  if (fetched.ok() && !fetched->signalled && fetched->exit_code == 0) return {};

  std::string command = fmt::format("Invoke-WebRequest -Uri '{}' -OutFile '{}' -UseBasicParsing",
                                    powershell_quoted(address), powershell_quoted(archive_text));
  platform::ProcessSpec powershell{"powershell",
                                   {"-NoProfile", "-Command", command},
                                   {},
                                   platform::Stream::Capture,
                                   platform::Stream::Capture};
  auto fallback = platform::run_process(powershell);
  if (!fallback.ok()) return common::Error{"Failed to run download command: " + fallback.error()};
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

bool is_inside(const fs::path& path, const fs::path& root) {
  auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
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
  return {};
}

// After unpacking, every symbolic link in the folder must resolve inside it;
// a chain of links that only together leads outside is caught here. Such a
// link is deleted.
common::Status check_unpacked_links(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> escaping;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (!fs::is_symlink(it->symlink_status(status_ec))) continue;
    std::error_code resolve_ec;
    fs::path resolved = fs::weakly_canonical(it->path(), resolve_ec);
    if (resolve_ec || !is_inside(resolved, root)) escaping.push_back(it->path());
  }
  if (ec) return common::Error{"cannot list the unpacked files: " + ec.message()};
  if (escaping.empty()) return {};
  for (const fs::path& link : escaping) fs::remove(link, ec);
  return common::Error{fmt::format("entry '{}' links outside the package folder",
                                   path_text(escaping.front().lexically_relative(root)))};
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

}  // namespace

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

toml::table load_manifest() {
  fs::path path = zk_home() / "manifest.toml";
  std::error_code ec;
  if (fs::status(path, ec).type() == fs::file_type::not_found || ec) return {};
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  try {
    return toml::parse(text.str());
  } catch (const toml::parse_error&) {
    return {};
  }
}

void save_manifest(const toml::table& manifest) {
  fs::path path = zk_home() / "manifest.toml";
  std::error_code ec;
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);

  std::ostringstream text;
  text << manifest;
  text << '\n';

  std::random_device random;
  fs::path temporary = path;
  temporary += fmt::format(".{:08x}.tmp", random());
  bool written = false;
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (file) {
      std::string body = text.str();
      file.write(body.data(), static_cast<std::streamsize>(body.size()));
      file.flush();
      written = file.good();
    }
    file.close();
    written = written && !file.fail();
  }
  if (written) fs::rename(temporary, path, ec);
  if (!written || ec) fs::remove(temporary, ec);
}

common::Status install(std::string_view name) {
  if (common::Status ok = check_name(name); !ok) return ok;
  fs::path folder = package_folder(name);
  if (something_at(folder)) return common::Error{fmt::format("Package '{}' is already installed", name)};

  std::string address = fmt::format("{}/{}/latest/download", registry_url(), name);
  print(fmt::format("Downloading {}...\n", name));

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return common::Error{"Failed to create package dir: " + ec.message()};

  fs::path archive = folder / "package.tar.gz";
  if (common::Status fetched = download(address, archive); !fetched) return fetched;

  std::uintmax_t size = fs::file_size(archive, ec);
  if (ec || size == 0) {
    fs::remove_all(folder, ec);
    return common::Error{fmt::format("Package '{}' not found at {}", name, address)};
  }
  if (common::Status unpacked = extract(archive, folder); !unpacked) return unpacked;
  fs::remove(archive, ec);

  toml::table manifest = load_manifest();
  manifest.insert_or_assign(std::string(name), path_text(folder));
  save_manifest(manifest);
  print(fmt::format("Installed package '{}'\n", name));
  return {};
}

common::Status remove(std::string_view name) {
  if (common::Status ok = check_name(name); !ok) return ok;
  fs::path folder = package_folder(name);
  if (!something_at(folder)) return common::Error{fmt::format("Package '{}' is not installed", name)};

  // Removing a link removes the link only, never what it points to.
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return common::Error{"Failed to remove package: " + ec.message()};

  toml::table manifest = load_manifest();
  manifest.erase(std::string(name));
  save_manifest(manifest);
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
