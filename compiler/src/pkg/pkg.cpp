#include "pkg/pkg.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/debug_text.hpp"
#include "common/unicode.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/trees.hpp"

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

// Two names that differ only in how their characters are composed show
// alike everywhere, so a package is named in the composed form alone: the
// name is taken as given, never changed into another, and what the
// manifest and the folders hold stays the exact bytes the user typed.
common::Status check_composed(std::string_view name) {
  std::string composed = common::to_nfc(name);
  if (composed == name) return {};
  return common::Error{fmt::format("Invalid package name '{}': a package name must be in Unicode normalisation form "
                                   "C (NFC), in which it reads '{}'",
                                   common::shown_text(name), common::shown_text(composed))};
}

// The name becomes a folder's name, which the system takes only up to a
// length: a longer one is refused before anything is made or downloaded,
// rather than found out once the package is unpacked.
common::Status check_name_length(std::string_view name, const fs::path& packages) {
  std::size_t longest = platform::longest_name_in(packages);
  if (path_from_utf8(name).native().size() <= longest) return {};
  return common::Error{fmt::format("Invalid package name '{}': a package name may be at most {} bytes long, the "
                                   "longest file name the system takes",
                                   common::shown_text(name), longest)};
}

// A key of the manifest that is not the name but differs from it only in
// how its characters are composed: one installed before such names were
// refused.
std::optional<std::string> key_composed_alike(const toml::table& manifest, std::string_view name) {
  std::string composed = common::to_nfc(name);
  for (auto&& [key, value] : manifest) {
    if (key.str() != name && common::to_nfc(key.str()) == composed) return std::string(key.str());
  }
  return std::nullopt;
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

// The setting from the environment, its bytes as they are: a value that is
// not UTF-8 is no number either, and is refused like any other.
common::Result<std::uint64_t> setting_from_env(const WholeNumberSetting& setting) {
  std::optional<std::string> value = platform::get_env(setting.variable);
  return read_setting(setting, value ? std::optional<std::string_view>(*value) : std::nullopt);
}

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

// The download's limits for these settings: the timeout, a whole number of
// seconds, lowers every time limit to at most that value, for
// slow-failing tests and impatient users.
DownloadLimits download_limits(std::uint64_t bytes, std::uint64_t timeout_seconds) {
  DownloadLimits limits;
  limits.bytes = bytes;
  int seconds = static_cast<int>(timeout_seconds);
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
// curl's exit status, with --fail, when the server answered with an HTTP
// error status; that status is what --write-out prints.
constexpr int curl_http_error = 22;
constexpr std::string_view curl_status_format = "%{http_code}";

// The HTTP status that curl printed, or nothing when it printed none.
std::optional<int> http_status(std::string_view printed) {
  printed = trim_white_space(printed);
  int status = 0;
  auto [end, ec] = std::from_chars(printed.data(), printed.data() + printed.size(), status);
  if (ec != std::errc{} || end != printed.data() + printed.size() || status < 100 || status > 999) return std::nullopt;
  return status;
}

// The registry has no package of that name: it answered 404, or with nothing.
common::Error not_found(std::string_view name, std::string_view address) {
  return common::Error{
      fmt::format("Package '{}' not found at {}", common::shown_text(name), common::shown_text(address))};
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
// fails or is missing. The address is taken as it is: brackets and braces
// in it are no patterns of curl's. An HTTP error status from the registry
// is an answer, so no other downloader is tried: "not found" means the
// registry has no such package.
common::Status download(std::string_view name, const std::string& address, const fs::path& archive,
                        const DownloadLimits& limits) {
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
      {"-sSL", "--globoff", "--fail", "--write-out", std::string(curl_status_format), "--connect-timeout",
       seconds(limits.connect_seconds), "--speed-limit", seconds(limits.low_speed_bytes),
       "--speed-time", seconds(limits.low_speed_seconds), "--max-time", seconds(limits.total_seconds),
       "--max-filesize", std::to_string(limits.bytes), "-o", platform::path_argument(archive), "--url", address},
      limits, archive);
  auto fetched = platform::run_process(curl);
  // Another downloader would only fetch the same oversized body again.
  if ((fetched.ok() && fetched->exit_code == curl_file_too_large) || too_large()) return refuse_size();
  if (fetched.ok() && !fetched->signalled && !fetched->timed_out && fetched->exit_code == 0) return {};
  if (fetched.ok() && !fetched->signalled && !fetched->timed_out && fetched->exit_code == curl_http_error) {
    if (std::optional<int> status = http_status(fetched->out)) {
      if (*status == 404) return not_found(name, address);
      return common::Error{
          fmt::format("Download failed: {} answered with HTTP status {}", common::shown_text(address), *status)};
    }
  }

  // PowerShell reads "[", "]", "*" and "?" in a path as a pattern, unless
  // the path is given literally, which -OutFile cannot be everywhere: the
  // archive's folder is entered literally, and the archive's own name has
  // none of them.
  std::string command =
      fmt::format("Set-Location -LiteralPath '{}'; Invoke-WebRequest -Uri '{}' -OutFile '{}' -UseBasicParsing",
                  powershell_quoted(path_text(archive.parent_path())), powershell_quoted(address),
                  powershell_quoted(path_text(archive.filename())));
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
// The way is walked one folder at a time, so a path of any depth is checked;
// one that cannot be walked is refused.
common::Status check_hard_link_target(const fs::path& root, std::string_view name, std::string_view target) {
  if (platform::is_rooted_path_text(target) || !check_member_name(target)) {
    return common::Error{
        fmt::format("entry '{}' links outside the package folder ('{}')", common::lossy_utf8(name), common::lossy_utf8(target))};
  }
  // The writer would skip such an entry with a warning; it is a broken
  // archive, and nothing would stand where the entry says a file is.
  std::vector<std::string_view> way = steps(target);
  if (steps(name) == way) {
    return common::Error{fmt::format("entry '{}' is a hard link to itself", common::lossy_utf8(name))};
  }
  auto link = platform::first_link_on_path(root, std::vector<std::string>(way.begin(), way.end()));
  if (!link) {
    return common::Error{fmt::format("entry '{}' cannot be checked: {}", common::lossy_utf8(name), link.error())};
  }
  if (!*link) return {};
  // A hard link to a symbolic link is a second link with the same text in
  // another folder, where that text can lead somewhere else entirely.
  if (**link + 1 == way.size()) {
    return common::Error{fmt::format("entry '{}' is a hard link to a symbolic link ('{}')", common::lossy_utf8(name),
                                     common::lossy_utf8(target))};
  }
  return common::Error{fmt::format("entry '{}' links through a symbolic link ('{}')", common::lossy_utf8(name),
                                   common::lossy_utf8(target))};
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

// The unpacked folder as the system sees it, held in memory so that where
// every link leads is worked out by reading each link's text once: a name is
// looked up in a table instead of on disk, and a link met again on another
// link's way is not followed again, its result being kept.
struct TreeNode {
  int parent = -1;  // -1 for the package folder itself, node 0
  // Its name, held by the tree's table of children; nothing for node 0.
  const std::string* name = nullptr;
  bool is_link = false;
  std::string text;  // a link's target as written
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
using Children = std::unordered_map<ChildKey, int, ChildKeyHash>;

struct Tree {
  std::vector<TreeNode> nodes{TreeNode{}};
  Children children;
  std::vector<int> links;

  int add(int parent, std::string name) {
    int id = static_cast<int>(nodes.size());
    TreeNode& node = nodes.emplace_back();
    node.parent = parent;
    // The table's entries stay where they are as it grows.
    node.name = &children.emplace(ChildKey{parent, std::move(name)}, id).first->first.name;
    return id;
  }
  // A name that is not there is taken as a folder that could be made later,
  // so a link that dangles now is judged by where it would then lead.
  int child(int parent, std::string name) {
    auto it = children.find(ChildKey{parent, name});
    if (it != children.end()) return it->second;
    return add(parent, std::move(name));
  }
  // A node's path below the package folder, for messages.
  std::string shown(int id) const {
    std::vector<const std::string*> names;
    for (int at = id; at > 0; at = nodes[static_cast<std::size_t>(at)].parent) {
      names.push_back(nodes[static_cast<std::size_t>(at)].name);
    }
    fs::path path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path /= path_from_utf8(**it);
    return path_text(path);
  }
};

// The unpacked folder read whole, however deep.
common::Result<Tree> read_tree(const fs::path& root) {
  auto entries = platform::read_tree(root);
  if (!entries) {
    return common::Error{fmt::format("cannot list the unpacked files in {}: {}", path_text(root), entries.error())};
  }
  Tree tree;
  tree.nodes.reserve(entries->size());
  for (std::size_t i = 1; i < entries->size(); ++i) {
    platform::TreeEntry& entry = (*entries)[i];
    int id = tree.add(static_cast<int>(entry.parent), std::move(entry.name));
    if (entry.kind != platform::TreeEntry::Kind::Link) continue;
    TreeNode& link = tree.nodes[static_cast<std::size_t>(id)];
    link.is_link = true;
    link.text = std::move(entry.link_text);
    tree.links.push_back(id);
  }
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
    std::string shown = tree->shown(link);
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
  std::uint64_t bytes = max_unpacked_bytes.unset;
  std::uint64_t entries = max_unpacked_entries.unset;
};

// Every limit of an install, read from the environment once, before the
// install touches anything.
struct InstallLimits {
  DownloadLimits download;
  UnpackLimits unpack;
};

common::Result<InstallLimits> install_limits() {
  std::uint64_t download_bytes = 0;
  std::uint64_t timeout_seconds = 0;
  UnpackLimits unpack;
  const std::pair<const WholeNumberSetting*, std::uint64_t*> reads[] = {{&max_download_bytes, &download_bytes},
                                                                        {&download_timeout, &timeout_seconds},
                                                                        {&max_unpacked_bytes, &unpack.bytes},
                                                                        {&max_unpacked_entries, &unpack.entries}};
  for (auto [setting, into] : reads) {
    common::Result<std::uint64_t> value = setting_from_env(*setting);
    if (!value) return std::move(value).take_error();
    *into = *value;
  }
  return InstallLimits{download_limits(download_bytes, timeout_seconds), unpack};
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

// The writer reaches every entry, and a hard link's target, by its whole
// path, which the system takes only up to a length; an entry whose path
// would be longer, below the folder it is unpacked in or the package's place,
// is refused before anything of it is written. The name is shown cut short.
common::Status check_path_length(std::string_view name, std::size_t folder_bytes) {
  if (folder_bytes + 1 + name.size() <= platform::max_path_bytes) return {};
  constexpr std::size_t shown = 60;
  std::string start = common::lossy_utf8(name.substr(0, shown));
  return common::Error{fmt::format("the path '{}...' would be longer than the {} bytes the system takes", start,
                                   platform::max_path_bytes)};
}

// Unpacks the entries of the gzip-compressed tar archive below the folder,
// whose path and the package's place take at most `folder_bytes`. Every
// entry path is checked here and again by the writer, which refuses ".." and
// any write through a symbolic link. The limits are checked against what
// each header announces before anything of the entry is written; the writer
// never makes a file longer than its header says.
common::Status unpack(struct archive* in, const fs::path& root, std::size_t folder_bytes,
                      const UnpackLimits& limits) {
  std::unique_ptr<struct archive, WriteArchiveFree> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::uint64_t entries = 0;
  auto too_many = [&] {
    return common::Error{
        fmt::format("the archive holds more than {} entries, the limit set by ZK_MAX_UNPACKED_ENTRIES", limits.entries)};
  };
  // A folder that an entry's path makes without an entry of its own counts
  // as one: a single entry "a/a/.../f" makes as many folders as its path has
  // steps. The paths made so far are kept as a tree of steps.
  Children made;
  auto count_folders = [&](std::string_view name) -> common::Status {
    std::vector<std::string_view> way = steps(name);
    int at = 0;
    for (std::size_t i = 0; i < way.size(); ++i) {
      auto [it, added] = made.try_emplace(ChildKey{at, std::string(way[i])}, static_cast<int>(made.size()) + 1);
      at = it->second;
      if (added && i + 1 < way.size() && ++entries > limits.entries) return too_many();
    }
    return {};
  };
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

    if (++entries > limits.entries) return too_many();
    std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    if (common::Status ok = check_member_name(name); !ok) return ok;
    if (common::Status ok = count_folders(name); !ok) return ok;
    if (common::Status ok = check_path_length(name, folder_bytes); !ok) return ok;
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
      if (common::Status ok = check_path_length(hard, folder_bytes); !ok) return ok;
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

// Opens the archive and unpacks it into the folder, from where it moves to
// the package's place; the error says which of the two failed.
common::Status extract(const fs::path& archive, const fs::path& folder, const fs::path& place,
                       const UnpackLimits& limits) {
  auto reader = std::make_unique<ArchiveReader>();
  errno = 0;
  reader->file.open(archive, std::ios::binary);
  if (!reader->file) {
    std::string why = errno != 0 ? std::strerror(errno) : "cannot be opened";
    return common::Error{fmt::format("Failed to open archive {}: {}", path_text(archive), why)};
  }
  auto fail = [](const std::string& why) { return common::Error{"Failed to extract package: " + why}; };
  // The names in an archive are UTF-8 (a pax archive says so), and are
  // taken as such whatever locale the program runs in.
  platform::Utf8Text utf8;

  // Entries are written below the folder's real path, which holds no symbolic
  // link and no "..", so the writer's checks apply to the entry's own part.
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return fail(fmt::format("{}: {}", path_text(folder), ec.message()));
  fs::path final_place = fs::weakly_canonical(place, ec);
  if (ec) return fail(fmt::format("{}: {}", path_text(place), ec.message()));
  std::size_t folder_bytes = std::max(root.u8string().size(), final_place.u8string().size());

  std::unique_ptr<struct archive, ReadArchiveFree> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open(in.get(), reader.get(), nullptr, read_block, nullptr) != ARCHIVE_OK) {
    return fail(archive_error(in.get()));
  }
  if (common::Status done = unpack(in.get(), root, folder_bytes, limits); !done) return fail(done.error());
  return {};
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

fs::path manifest_path() { return zk_home() / "manifest.toml"; }

// The home as an absolute path; an empty one is the current folder. Where
// the current folder cannot be found the path stays as given. Its steps are
// kept as they are: ".." after a link leads to the folder above the link's
// target, which dropping the two steps would change.
fs::path absolute_home(const fs::path& home) {
  std::error_code ec;
  fs::path absolute = home.empty() ? fs::current_path(ec) : fs::absolute(home, ec);
  return ec ? home : absolute;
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
  fs::file_type type = fs::symlink_status(path, ec).type();
  // Only nothing at all is no manifest: a link that leads nowhere is one
  // that cannot be read, and is read below for the system's reason.
  if (type == fs::file_type::not_found) return {};
  // A home that may not be searched hides the manifest: it is there for all
  // we know.
  if (ec) return {{}, ec.message()};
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

// A manifest that is there but cannot be read is named, so that an empty
// list or a package said not to be installed is not taken for the truth.
// Something other than a file in its place (a FIFO, a folder) is named as
// such.
void warn_if_unreadable(const fs::path& path, const ManifestFile& manifest) {
  if (!manifest.unreadable) return;
  std::error_code ec;
  fs::file_type type = fs::status(path, ec).type();
  if (!ec && type != fs::file_type::regular) {
    print(fmt::format("warning: the manifest {} is not a regular file\n", common::shown_text(path_text(path))));
    return;
  }
  print(common::shown_text(
            fmt::format("warning: the manifest {} cannot be read ({})", path_text(path), *manifest.unreadable)) +
        "\n");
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

// Installs and removals of every process that shares the home take turns:
// each reads the manifest, changes it and writes it back whole, so two at
// once would lose one's entry.
common::Result<platform::FileLock> lock_home(const fs::path& home) {
  std::error_code ec;
  if (!home.empty()) fs::create_directories(home, ec);
  if (ec) return common::Error{fmt::format("Failed to create package dir {}: {}", path_text(home), ec.message())};
  return take_turn(home / "manifest.lock", "package home",
                   fmt::format("Another package operation is running in {}; waiting for it to finish\n",
                               path_text(home.empty() ? fs::path(".") : home)));
}

// The store keeps its own work in a folder among the package folders, under
// a name no package can have: the lock of the packages folder, and one work
// folder for each install or removal under way. Everything in it is the
// store's, and nothing of the store's is ever inside a package's folder.
//
// A work folder holds the package folder being unpacked or removed
// ("package"), the download ("package.tar.gz") and, once "package" is
// whole, a note ("ready.toml") naming the package it is and the manifest
// that decides where it belongs. A package folder only ever reaches its
// place, or leaves it, by one move, so a folder at a package's path is
// never half made or half deleted by the store.
constexpr std::string_view store_lock = "lock";
constexpr std::string_view work_package = "package";
constexpr std::string_view work_download = "package.tar.gz";
constexpr std::string_view work_note = "ready.toml";

fs::path store_folder(const fs::path& packages) { return packages / path_from_utf8(platform::store_folder_name); }

// Every home whose "packages" is this folder, through a link or not, takes
// this lock as well, after its home's: a package folder is never changed by
// two operations at once, nor one's work cleared by another.
common::Result<platform::FileLock> lock_packages(const fs::path& packages) {
  fs::path store = store_folder(packages);
  std::error_code ec;
  fs::create_directory(store, ec);
  if (ec) return common::Error{fmt::format("Failed to create package dir {}: {}", path_text(store), ec.message())};
  fs::file_status status = fs::symlink_status(store, ec);
  if (fs::is_symlink(status)) {
    return common::Error{fmt::format("Failed to create package dir: {} is a symbolic link", path_text(store))};
  }
  if (!fs::is_directory(status)) {
    return common::Error{fmt::format("Failed to create package dir: {} is not a folder", path_text(store))};
  }
  return take_turn(store / store_lock, "packages folder",
                   fmt::format("Another package operation is using {}; waiting for it to finish\n",
                               path_text(packages)));
}

// A work folder's name: "work-" and eight lowercase hex digits.
constexpr std::string_view work_prefix = "work-";
constexpr std::size_t work_digits = 8;

bool is_work_folder_name(const fs::path& name) {
  const std::string text = path_text(name);
  if (text.size() != work_prefix.size() + work_digits || !text.starts_with(work_prefix)) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(work_prefix.size()), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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

struct WorkNote {
  std::string package;
  std::string manifest;  // the path of the manifest that decides
};

// Written once the work folder's package folder is whole, for the manifest
// of this home.
common::Status write_note(const fs::path& work, std::string_view name) {
  std::string text = fmt::format("package = {}\nmanifest = {}\n", toml_string(name), toml_string(path_text(manifest_path())));
  return platform::write_new_file(work / work_note, text);
}

std::optional<WorkNote> read_note(const fs::path& work) {
  common::Result<std::string> text = platform::read_regular_file(work / work_note);
  if (!text) return std::nullopt;
  try {
    toml::table note = toml::parse(*text);
    std::optional<std::string> package = note["package"].value<std::string>();
    std::optional<std::string> manifest = note["manifest"].value<std::string>();
    if (!package || !manifest || !check_name(*package)) return std::nullopt;
    return WorkNote{*package, *manifest};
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
      if (manifest.table.contains(note->package) && something_at(package) && !something_at(place) &&
          !move_package(package, place)) {
        continue;
      }
    }
    (void)discard(work);
  }
}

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

common::Result<std::uint64_t> read_setting(const WholeNumberSetting& setting, std::optional<std::string_view> value) {
  if (!value) return setting.unset;
  auto refuse = [&](const std::string& what) {
    return common::Error{fmt::format("{} must be {}, got '{}'", setting.variable, what, common::shown_text(*value))};
  };
  // Only what reads as one number in every notation is taken: "1k", "4G",
  // "1e3", "-1", "+5" or " 5" each mean something to someone, and none is
  // guessed at.
  if (value->empty() || !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return refuse(fmt::format("a whole number of {}", setting.unit));
  }
  // "010" is ten to some and eight to others.
  if (value->size() > 1 && value->front() == '0') {
    return refuse(fmt::format("a whole number of {} written without leading zeros", setting.unit));
  }
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
  if (ec != std::errc{} || number < setting.least || number > setting.most) {
    return refuse(fmt::format("from {} to {} {}", setting.least, setting.most, setting.unit));
  }
  return number;
}

common::Result<std::string> registry_url() {
  std::optional<std::string> value = platform::get_env("ZK_REGISTRY_URL");
  if (!value) return std::string(REGISTRY_URL);
  // The value is judged as it was given: an address trimmed first could
  // pass for another, or for none.
  auto refuse = [&](std::string_view why) {
    return common::Error{fmt::format("Invalid registry address '{}': {}", common::shown_text(*value), why)};
  };
  if (value->empty()) return refuse("ZK_REGISTRY_URL is set but empty");
  if (!common::is_valid_utf8(*value)) return refuse("ZK_REGISTRY_URL is not valid UTF-8 text");
  if (common::Status ok = check_registry_address(*value); !ok) return std::move(ok).take_error();
  // Trailing slashes go, but never those of the scheme: "file:///" is the
  // root folder, whose packages are at "file:///{name}/...".
  std::size_t scheme_end = value->find("://") + 3;
  while (value->size() > scheme_end && value->back() == '/') value->pop_back();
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
  return absolute_home(".zk");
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
  if (common::Status noted = write_note(*work, name); !noted) {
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
    common::Status noted = write_note(*work, name);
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
