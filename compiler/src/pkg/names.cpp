// Package names, the paths built from them and the lines the store shows.

#include "pkg/store.hpp"

#include <cctype>
#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "common/debug_text.hpp"
#include "common/unicode.hpp"
#include "platform/files.hpp"

namespace pkg {
namespace fs = std::filesystem;

namespace {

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

}  // namespace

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

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace pkg
