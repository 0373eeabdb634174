#include "pkg/pkg.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "common/debug_text.hpp"
#include "common/unicode.hpp"
#include "platform/files.hpp"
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

// The C0 controls, DEL and the C1 controls (U+0085, the next line, among
// them).
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The characters that reorder the text around them when shown (the Unicode
// bidirectional controls: embeddings, overrides, isolates and the three
// marks) and the two that end a line or paragraph.
bool is_bidi_control_or_line_separator(char32_t c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029;
}

// A package name is exactly one plain folder name: it names the package's
// folder, its manifest key and a segment of the download address, so it may
// hold no path separator, root or drive. It must also be UTF-8 without NUL:
// a NUL would cut the path short at the system's door, and the manifest is a
// UTF-8 document.
common::Status check_name(std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return common::Error{fmt::format("Invalid package name '{}': {}", common::shown_text(name), why)};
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
  // and would garble every line that shows the name; bidirectional controls
  // and line separators would show it as another name (a file "exe.png" that
  // is really an .exe) or break it over lines.
  for (std::size_t pos = 0; pos < name.size();) {
    common::Decoded d = common::decode_utf8(name, pos);
    pos += d.length;
    if (is_control(d.code_point)) {
      return refuse("a package name may not contain control characters such as tabs or line feeds");
    }
    if (is_bidi_control_or_line_separator(d.code_point)) {
      return refuse(fmt::format("a package name may not contain bidirectional controls or line separators (U+{:04X})",
                                static_cast<std::uint32_t>(d.code_point)));
    }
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

// PowerShell reads the texts between single quotes, where a quote is
// doubled. It takes the typographic single quotes (U+2018 to U+201B) for
// quotes too, so each of them is doubled as well.
std::string powershell_quoted(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    out += text[pos];
    if (text[pos] == '\'') {
      out += '\'';
      continue;
    }
    bool typographic = text.substr(pos, 2) == "\xe2\x80" && pos + 2 < text.size() &&
                       static_cast<unsigned char>(text[pos + 2]) >= 0x98 &&
                       static_cast<unsigned char>(text[pos + 2]) <= 0x9b;
    if (!typographic) continue;
    std::string_view quote = text.substr(pos, 3);
    out.append(quote.substr(1));
    out.append(quote);
    pos += 2;
  }
  return out;
}

// The registry is reached over HTTP or HTTPS, or, for a mirror on disk, as
// a file address; any other text (one that starts with "-" would be read by
// curl as an option) is refused before anything is fetched.
common::Status check_registry_address(std::string_view address) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  for (std::string_view scheme : {"http://", "https://", "file://"}) {
    if (address.size() > scheme.size() && lower(address.substr(0, scheme.size())) == scheme) return {};
  }
  return common::Error{fmt::format("Invalid registry address '{}': it must start with http://, https:// or file://",
                                   common::shown_text(address))};
}

// A whole number of at most 18 digits from the environment; nothing when the
// variable is unset, empty or holds anything else.
std::optional<std::uint64_t> whole_number_from_env(std::string_view variable) {
  std::optional<std::string> value = platform::get_env_utf8(variable);
  if (!value || value->empty() || value->size() > 18 ||
      !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoull(*value);
}

constexpr std::uint64_t gibibytes_2 = std::uint64_t{2} << 30;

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
  // The largest archive accepted, ZK_MAX_DOWNLOAD_BYTES when set.
  std::uint64_t bytes = gibibytes_2;
  // A downloader that does not keep to the limit itself is stopped this much
  // later.
  static constexpr int grace_seconds = 10;
  int stop_seconds() const { return total_seconds + grace_seconds; }
};

// ZK_DOWNLOAD_TIMEOUT, a whole number of seconds, lowers every time limit to
// at most that value, for slow-failing tests and impatient users.
DownloadLimits download_limits() {
  DownloadLimits limits;
  if (std::optional<std::uint64_t> bytes = whole_number_from_env("ZK_MAX_DOWNLOAD_BYTES")) limits.bytes = *bytes;
  std::optional<std::uint64_t> value = whole_number_from_env("ZK_DOWNLOAD_TIMEOUT");
  if (!value) return limits;
  int seconds = static_cast<int>(std::clamp<std::uint64_t>(*value, 1, 1'000'000));
  limits.connect_seconds = std::min(limits.connect_seconds, seconds);
  limits.low_speed_seconds = std::min(limits.low_speed_seconds, seconds);
  limits.total_seconds = std::min(limits.total_seconds, seconds);
  return limits;
}

// A downloader runs no longer than the download may take, with a little
// time to end on its own first, never outlives the install, and cannot make
// the archive much larger than the download may be, whether or not the
// registry announces the length.
platform::ProcessSpec downloader(std::string program, std::vector<std::string> args, const DownloadLimits& limits,
                                 const fs::path& archive) {
  platform::ProcessSpec process{std::move(program), std::move(args), {}, platform::Stream::Capture,
                             platform::Stream::Capture};
  process.no_input = true;
  process.time_limit = std::chrono::seconds(limits.stop_seconds());
  process.end_with_parent = true;
  process.file_size_limit = std::make_pair(archive, limits.bytes);
  return process;
}

// curl's exit status when the announced length is already past its
// --max-filesize.
constexpr int curl_file_too_large = 63;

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
  auto too_large = [&] {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(archive, ec);
    return !ec && size > limits.bytes;
  };
  auto refuse_size = [&] {
    return common::Error{fmt::format("Download failed: the archive is larger than {} bytes, the limit set by "
                                     "ZK_MAX_DOWNLOAD_BYTES",
                                     limits.bytes)};
  };
  auto seconds = [](int value) { return std::to_string(value); };
  platform::ProcessSpec curl = downloader(
      "curl",
      {"-sSL", "--connect-timeout", seconds(limits.connect_seconds), "--speed-limit", seconds(limits.low_speed_bytes),
       "--speed-time", seconds(limits.low_speed_seconds), "--max-time", seconds(limits.total_seconds),
       "--max-filesize", std::to_string(limits.bytes), "-o", platform::path_argument(archive), "--url", address},
      limits, archive);
  auto fetched = platform::run_process(curl);
  // Another downloader would only fetch the same oversized body again.
  if ((fetched.ok() && fetched->exit_code == curl_file_too_large) || too_large()) return refuse_size();
  if (fetched.ok() && !fetched->signalled && !fetched->timed_out && fetched->exit_code == 0) return {};

  std::string command = fmt::format("Invoke-WebRequest -Uri '{}' -OutFile '{}' -UseBasicParsing",
                                    powershell_quoted(address), powershell_quoted(archive_text));
  auto fallback =
      platform::run_process(downloader("powershell", {"-NoProfile", "-Command", command}, limits, archive));
  if (!fallback.ok()) {
    // When curl ran, its own account of the failure is the one that matters;
    // that PowerShell is missing too says nothing about the registry.
    if (fetched.ok()) return common::Error{"Download failed: " + failure_reason("curl", *fetched, limits.stop_seconds())};
    return common::Error{"Failed to run download command: " + fallback.error()};
  }
  if (too_large()) return refuse_size();
  if (fallback->timed_out) {
    return common::Error{"Download failed: " + failure_reason("powershell", *fallback, limits.stop_seconds())};
  }
  if (fallback->signalled || fallback->exit_code != 0) {
    return common::Error{"Download failed: " + std::string(trim_white_space(common::lossy_utf8(fallback->err)))};
  }
  return {};
}

// Splits a path written in an archive, or a link's text, at the separators
// of the system it is unpacked on: elsewhere a separator of another system
// is an ordinary byte of a name, and the system will treat it so.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(platform::path_separators, start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The parts that name a folder or file, without the empty and "." ones that
// stand for no step at all.
std::vector<std::string_view> steps(std::string_view path) {
  std::vector<std::string_view> parts = path_parts(path);
  std::erase_if(parts, [](std::string_view part) { return part.empty() || part == "."; });
  return parts;
}

// An entry's own name must stay below the package folder: relative, and
// without any ".." step.
common::Status check_member_name(std::string_view name) {
  if (platform::is_rooted_path_text(name)) return common::Error{fmt::format("entry '{}' has an absolute path", common::lossy_utf8(name))};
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
  if (platform::is_rooted_path_text(target)) return escapes();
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
  if (platform::is_rooted_path_text(target) || !check_member_name(target)) {
    return common::Error{
        fmt::format("entry '{}' links outside the package folder ('{}')", common::lossy_utf8(name), common::lossy_utf8(target))};
  }
  // The writer would skip such an entry with a warning; it is a broken
  // archive, and nothing would stand where the entry says a file is.
  if (steps(name) == steps(target)) {
    return common::Error{fmt::format("entry '{}' is a hard link to itself", common::lossy_utf8(name))};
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

// A name as the bytes the archive held; the same bytes as path_from_utf8
// takes.
std::string path_bytes(const fs::path& path) {
  std::u8string bytes = path.u8string();
  return std::string(bytes.begin(), bytes.end());
}

// The unpacked folder as the system sees it, held in memory so that where
// every link leads is worked out by reading each link's text once: a name is
// looked up in a table instead of on disk, and a link met again on another
// link's way is not followed again, its result being kept.
struct TreeNode {
  int parent = -1;  // -1 for the package folder itself, node 0
  bool is_link = false;
  std::string text;   // a link's target as written
  std::string shown;  // a link's path below the package folder, for messages
  // Where a link leads (a node that is no link) and how many links are
  // followed to get there, itself included, once that is worked out.
  enum class Walk { NotYet, Walking, Done } walk = Walk::NotYet;
  int leads_to = -1;
  int followed = 0;
};

struct ChildKey {
  int parent;
  std::string name;
  bool operator==(const ChildKey&) const = default;
};
struct ChildKeyHash {
  std::size_t operator()(const ChildKey& key) const noexcept {
    return std::hash<std::string>{}(key.name) ^ (static_cast<std::size_t>(key.parent) * 0x9e3779b97f4a7c15u);
  }
};

struct Tree {
  std::vector<TreeNode> nodes{TreeNode{}};
  std::unordered_map<ChildKey, int, ChildKeyHash> children;
  std::vector<int> links;

  int add(int parent, std::string name) {
    int id = static_cast<int>(nodes.size());
    nodes.emplace_back().parent = parent;
    children.emplace(ChildKey{parent, std::move(name)}, id);
    return id;
  }
  // A name that is not there is taken as a folder that could be made later,
  // so a link that dangles now is judged by where it would then lead.
  int child(int parent, std::string name) {
    auto it = children.find(ChildKey{parent, name});
    if (it != children.end()) return it->second;
    return add(parent, std::move(name));
  }
};

common::Result<Tree> read_tree(const fs::path& root) {
  Tree tree;
  std::vector<int> folders{0};  // the folder at each depth of the walk
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    auto depth = static_cast<std::size_t>(it.depth());
    folders.resize(depth + 1);
    std::error_code status_ec;
    fs::file_status status = it->symlink_status(status_ec);
    if (status_ec) {
      return common::Error{
          fmt::format("cannot list the unpacked file {}: {}", path_text(it->path()), status_ec.message())};
    }
    int id = tree.add(folders[depth], path_bytes(it->path().filename()));
    if (fs::is_directory(status)) folders.push_back(id);
    if (!fs::is_symlink(status)) continue;
    common::Result<std::string> text = platform::read_link_text(it->path());
    if (!text.ok()) {
      return common::Error{fmt::format("cannot read the unpacked link {}: {}", path_text(it->path()), text.error())};
    }
    TreeNode& link = tree.nodes[static_cast<std::size_t>(id)];
    link.is_link = true;
    link.text = std::move(text).value();
    link.shown = path_text(it->path().lexically_relative(root));
    tree.links.push_back(id);
  }
  if (ec) return common::Error{fmt::format("cannot list the unpacked files in {}: {}", path_text(root), ec.message())};
  return tree;
}

enum class LinkFault { None, Outside, TooManyLinks };

// Follows the link as the system would: each part of its text from the
// link's own folder, ".." to the folder above the one actually reached, and
// every link met on the way (the last part too) to where it leads. Leaving
// the package folder at any step, even to come back, is a fault; so is a
// path that follows more links than the system does before giving up.
// Links are followed with a list of their own instead of by recursion, so a
// long chain cannot exhaust the stack.
LinkFault follow_link(Tree& tree, int start) {
  struct Frame {
    int link;
    int at;  // the folder reached so far
    std::size_t pos;  // where the rest of its text starts
    int followed;
  };
  auto node = [&](int id) -> TreeNode& { return tree.nodes[static_cast<std::size_t>(id)]; };
  std::vector<Frame> stack;
  auto begin = [&](int link) {
    node(link).walk = TreeNode::Walk::Walking;
    stack.push_back(Frame{link, node(link).parent, 0, 1});
    return !platform::is_rooted_path_text(node(link).text);
  };
  if (!begin(start)) return LinkFault::Outside;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const std::string& text = node(frame.link).text;
    if (frame.pos > text.size()) {
      TreeNode& done = node(frame.link);
      done.walk = TreeNode::Walk::Done;
      done.leads_to = frame.at;
      done.followed = frame.followed;
      stack.pop_back();
      if (stack.empty()) return LinkFault::None;
      stack.back().at = done.leads_to;
      stack.back().followed += done.followed;
      if (stack.back().followed > platform::max_links_followed) return LinkFault::TooManyLinks;
      continue;
    }
    std::size_t end = text.find_first_of(platform::path_separators, frame.pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(frame.pos, end - frame.pos);
    frame.pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (frame.at == 0) return LinkFault::Outside;
      frame.at = node(frame.at).parent;
      continue;
    }
    int next = tree.child(frame.at, std::move(part));
    const TreeNode& reached = node(next);
    if (!reached.is_link) {
      frame.at = next;
      continue;
    }
    if (reached.walk == TreeNode::Walk::Done) {
      frame.at = reached.leads_to;
      frame.followed += reached.followed;
      if (frame.followed > platform::max_links_followed) return LinkFault::TooManyLinks;
      continue;
    }
    // A link met again while it is being followed is a loop; a chain deeper
    // than the limit follows more links than the limit whatever it holds.
    if (reached.walk == TreeNode::Walk::Walking ||
        stack.size() >= static_cast<std::size_t>(platform::max_links_followed)) {
      return LinkFault::TooManyLinks;
    }
    if (!begin(next)) return LinkFault::Outside;
  }
  return LinkFault::None;
}

// After unpacking, every symbolic link in the folder, dangling or not, must
// resolve inside it in the tree as it now stands; a chain of links that
// only together leads outside is caught here.
common::Status check_unpacked_links(const fs::path& root) {
  common::Result<Tree> tree = read_tree(root);
  if (!tree.ok()) return std::move(tree).take_error();
  for (int link : tree->links) {
    if (tree->nodes[static_cast<std::size_t>(link)].walk == TreeNode::Walk::Done) continue;
    LinkFault fault = follow_link(*tree, link);
    if (fault == LinkFault::None) continue;
    const std::string& shown = tree->nodes[static_cast<std::size_t>(link)].shown;
    switch (fault) {
      case LinkFault::None: break;
      case LinkFault::Outside:
        return common::Error{fmt::format("entry '{}' links outside the package folder", shown)};
      case LinkFault::TooManyLinks:
        return common::Error{fmt::format("entry '{}' leads through too many levels of links", shown)};
    }
  }
  return {};
}

struct ArchiveReader {
  std::ifstream file;
  std::array<char, 64 * 1024> buffer{};
};

// A failed read must not pass for the end of the file, or an archive that
// happens to end there would unpack as if whole.
la_ssize_t read_block(struct archive* a, void* data, const void** block) {
  auto* reader = static_cast<ArchiveReader*>(data);
  reader->file.read(reader->buffer.data(), static_cast<std::streamsize>(reader->buffer.size()));
  *block = reader->buffer.data();
  if (reader->file.bad()) {
    archive_set_error(a, EIO, "the downloaded archive cannot be read");
    return ARCHIVE_FATAL;
  }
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

// The writer says what failed ("Write failed") but not always why; a full
// disk or a quota must be named. The codes it gives a bad format or a misuse
// are no system error.
std::string write_error(struct archive* out) {
  std::string text = archive_error(out);
  int code = archive_errno(out);
  if (code <= 0 || code == EILSEQ || code == EINVAL) return text;
  std::string why = std::strerror(code);
  if (text.find(why) != std::string::npos) return text;
  return text + ": " + why;
}

// How much a package may take once unpacked: a small archive can expand to
// fill the disk, or hold more files than the system has room to list.
struct UnpackLimits {
  std::uint64_t bytes = gibibytes_2;       // ZK_MAX_UNPACKED_BYTES
  std::uint64_t entries = 1'000'000;       // ZK_MAX_UNPACKED_ENTRIES
};

UnpackLimits unpack_limits() {
  UnpackLimits limits;
  if (std::optional<std::uint64_t> bytes = whole_number_from_env("ZK_MAX_UNPACKED_BYTES")) limits.bytes = *bytes;
  if (std::optional<std::uint64_t> entries = whole_number_from_env("ZK_MAX_UNPACKED_ENTRIES")) limits.entries = *entries;
  return limits;
}

// Copies one entry's data from the reader to the file being written. The
// writer reports a failed write (a full disk, a quota, a file too large for
// the system) only as a warning and goes on, leaving a hole where the data
// should be, so anything but full success fails.
common::Status copy_data(struct archive* in, struct archive* out, std::string_view name) {
  for (;;) {
    if (platform::interrupted() != 0) return common::Error{"interrupted"};
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return common::Error{archive_error(in)};
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_OK) {
      return common::Error{
          fmt::format("entry '{}' could not be written: {}", common::lossy_utf8(name), write_error(out))};
    }
  }
}

// Unpacks the entries of the gzip-compressed tar archive below the folder.
// Every entry path is checked here and again by the writer, which refuses
// ".." and any write through a symbolic link. The limits are checked against
// what each header announces before anything of the entry is written; the
// writer never makes a file longer than its header says.
common::Status unpack(struct archive* in, const fs::path& root) {
  std::unique_ptr<struct archive, WriteArchiveFree> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  UnpackLimits limits = unpack_limits();
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  bool first = true;
  for (;;) {
    // A signal that asks the process to end stops the unpacking; the
    // install then removes what was unpacked.
    if (platform::interrupted() != 0) return common::Error{"interrupted"};
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return common::Error{archive_error(in)};
    if (first && archive_filter_code(in, 0) != ARCHIVE_FILTER_GZIP) {
      return common::Error{"the archive is not gzip-compressed"};
    }
    first = false;

    if (++entries > limits.entries) {
      return common::Error{fmt::format("the archive holds more than {} entries, the limit set by "
                                       "ZK_MAX_UNPACKED_ENTRIES",
                                       limits.entries)};
    }
    std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    if (common::Status ok = check_member_name(name); !ok) return ok;
    if (common::Status ok = check_entry_type(name, entry); !ok) return ok;
    std::uint64_t entry_bytes = archive_entry_size(entry) > 0 ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      std::string_view text = target != nullptr ? target : "";
      if (common::Status ok = check_link_target(name, text); !ok) return ok;
      // A link's text takes room of its own.
      entry_bytes += text.size();
    }
    if (entry_bytes > limits.bytes - bytes) {
      return common::Error{fmt::format("the unpacked files would take more than {} bytes, the limit set by "
                                       "ZK_MAX_UNPACKED_BYTES",
                                       limits.bytes)};
    }
    bytes += entry_bytes;
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      if (common::Status ok = check_hard_link_target(root, name, hard); !ok) return ok;
      archive_entry_copy_hardlink(entry, (root / path_from_utf8(hard)).string().c_str());
    }
    archive_entry_copy_pathname(entry, (root / path_from_utf8(name)).string().c_str());

    auto not_written = [&](const std::string& why) {
      return common::Error{fmt::format("entry '{}' could not be written: {}", common::lossy_utf8(name), why)};
    };
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return not_written(write_error(out.get()));
    if (archive_entry_size(entry) > 0) {
      if (common::Status copied = copy_data(in, out.get(), name); !copied) return copied;
    }
    // Closing the file can be the first to fail, and so can the setting of
    // its length and times.
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return not_written(write_error(out.get()));
  }
  if (first && archive_filter_code(in, 0) != ARCHIVE_FILTER_GZIP) {
    return common::Error{"the archive is not gzip-compressed"};
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return common::Error{write_error(out.get())};
  return check_unpacked_links(root);
}

// Opens the archive and unpacks it; the error says which of the two failed.
common::Status extract(const fs::path& archive, const fs::path& folder) {
  auto reader = std::make_unique<ArchiveReader>();
  errno = 0;
  reader->file.open(archive, std::ios::binary);
  if (!reader->file) {
    std::string why = errno != 0 ? std::strerror(errno) : "cannot be opened";
    return common::Error{fmt::format("Failed to open archive {}: {}", path_text(archive), why)};
  }
  auto fail = [](const std::string& why) { return common::Error{"Failed to extract package: " + why}; };

  // Entries are written below the folder's real path, which holds no symbolic
  // link and no "..", so the writer's checks apply to the entry's own part.
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return fail(fmt::format("{}: {}", path_text(folder), ec.message()));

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

// The home as an absolute path; an empty one is the current folder. Where
// the current folder cannot be found the path stays as given.
fs::path absolute_home(const fs::path& home) {
  std::error_code ec;
  fs::path absolute = home.empty() ? fs::current_path(ec) : fs::absolute(home, ec);
  return ec ? home : absolute.lexically_normal();
}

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
  // A FIFO or a device in the manifest's place would hold every command.
  common::Result<std::string> text = platform::read_regular_file(path);
  if (!text) return {{}, text.error()};
  try {
    return {toml::parse(*text), std::nullopt};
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
// regular file (or a link, moved as a link) is set aside; anything else there
// (a folder, a FIFO) is no manifest the store wrote, so it stays and the
// write fails on it. The error says why.
common::Status set_aside_unreadable(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (!fs::exists(status)) return {};
  if (!fs::is_regular_file(status) && !fs::is_symlink(status)) return common::Error{"not a regular file"};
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
  if (ec) return common::Error{fmt::format("Failed to create package dir {}: {}", path_text(home), ec.message())};
  fs::path file = home / "manifest.lock";
  // The lock file is named, unless the reason names it already.
  auto fail = [&](const std::string& why) {
    std::string named = why.find(file.string()) == std::string::npos ? path_text(file) + ": " + why : why;
    return common::Error{"Failed to lock the package home: " + named};
  };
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
  in_writable_folder(folder, [&] { placed = platform::create_empty_file(marker); });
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

// Downloads and unpacks the package into its folder, which the caller has
// made and marked unfinished, and removes when this fails.
common::Status fetch_and_unpack(std::string_view name, const std::string& address, const fs::path& folder) {
  print(fmt::format("Downloading {}...\n", common::shown_text(name)));
  fs::path archive = folder / "package.tar.gz";
  if (common::Status fetched = download(address, archive); !fetched) return fetched;

  std::error_code ec;
  std::uintmax_t size = fs::file_size(archive, ec);
  if (ec || size == 0) return common::Error{fmt::format("Package '{}' not found at {}", name, address)};
  if (common::Status unpacked = extract(archive, folder); !unpacked) return unpacked;
  fs::remove(archive, ec);
  // Past this point the package would be recorded; a signal that asks the
  // process to end undoes it instead.
  if (platform::interrupted() != 0) return common::Error{"interrupted"};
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

// Made absolute once, here: the package paths stored in the manifest must
// still name the packages when it is read from another folder.
fs::path zk_home() {
  if (std::optional<std::string> home = platform::get_env_utf8("ZK_HOME")) return absolute_home(path_from_utf8(*home));
  for (std::string_view variable : {"HOME", "USERPROFILE"}) {
    if (std::optional<std::string> base = platform::get_env_utf8(variable)) {
      return absolute_home(path_from_utf8(*base) / ".zk");
    }
  }
  return absolute_home(fs::path(".") / ".zk");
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

  // A new file replaces the old one in one step, never written through a
  // link; a failed write leaves the old manifest as it was.
  if (common::Status written = platform::write_new_file(path, body); !written) return fail(written.error());
  return {};
}

common::Status install(std::string_view name) {
  if (common::Status ok = check_name(name); !ok) return ok;
  std::string registry = registry_url();
  if (common::Status ok = check_registry_address(registry); !ok) return ok;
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
  if (ec) return common::Error{fmt::format("Failed to create package dir {}: {}", path_text(folder), ec.message())};
  // From here on, whatever fails, nothing the install made is left, so the
  // next one starts afresh.
  auto undo = [&](common::Status failed) {
    (void)remove_tree(folder);
    return failed;
  };
  if (common::Status marked = place_marker(folder); !marked) {
    return undo(common::Error{fmt::format("Failed to create package dir {}: {}", path_text(folder), marked.error())});
  }
  std::string address = fmt::format("{}/{}/latest/download", registry, address_segment(name));
  if (common::Status fetched = fetch_and_unpack(name, address, folder); !fetched) return undo(fetched);

  manifest.table.insert_or_assign(std::string(name), path_text(folder));
  if (common::Status saved = save_manifest(manifest.table); !saved) return undo(saved);
  drop_marker(folder);
  print(fmt::format("Installed package '{}'\n", common::shown_text(name)));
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
      return common::Error{fmt::format("Failed to remove package dir {}: {}", path_text(folder), placed.error())};
    }
  }
  manifest.table.erase(std::string(name));
  if (common::Status saved = save_manifest(manifest.table); !saved) {
    if (marked) drop_marker(folder);
    return saved;
  }
  if (present) {
    if (common::Status gone = remove_tree(folder); !gone) {
      return common::Error{fmt::format("Failed to remove package dir {}: {}", path_text(folder), gone.error())};
    }
  }
  print(fmt::format("Removed package '{}'\n", common::shown_text(name)));
  return {};
}

void list() {
  // Something other than a file in the manifest's place (a FIFO, a folder)
  // is named, so that the empty list is not taken for the truth.
  fs::path path = manifest_path();
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (!ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular) {
    print(fmt::format("warning: the manifest {} is not a regular file\n", common::shown_text(path_text(path))));
  }
  // A hand-edited manifest may hold any key; each is shown escaped, so no
  // key can pass for another or break the list.
  toml::table manifest = load_manifest();
  if (manifest.empty()) {
    print("No packages installed\n");
    return;
  }
  std::string text = "Installed packages:\n";
  for (auto&& [key, value] : manifest) text += fmt::format("  {}\n", common::shown_text(key.str()));
  print(text);
}

common::Status publish() {
  return common::Error{"Publishing is not yet implemented. Use the web UI at " + registry_url()};
}

}  // namespace pkg
