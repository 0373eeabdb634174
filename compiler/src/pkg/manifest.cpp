// The manifest: where it is, how it is read, written and set aside, and
// the temporaries a killed write leaves.

#include "pkg/store.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/debug_text.hpp"
#include "common/unicode.hpp"
#include "platform/files.hpp"

namespace pkg {
namespace fs = std::filesystem;

namespace {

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

}  // namespace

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

std::string toml_string(std::string_view text) {
  std::ostringstream quoted;
  toml::value<std::string> value(common::lossy_utf8(text));
  // Without literal strings every text is written in double quotes, with
  // the escapes a basic string needs.
  quoted << toml::toml_formatter(value, toml::format_flags::allow_unicode_strings);
  return quoted.str();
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
  // Flushed before and after the rename: once an operation says it is done,
  // a power cut brings back neither the old entries nor an empty file.
  if (common::Status written = platform::write_new_file(path, body, platform::Existing::Replace, platform::Flush::Yes);
      !written) {
    return fail(written.error());
  }
  return {};
}

void sweep_manifest_temporaries(const fs::path& home) {
  // The names write_new_file gives the manifest's temporary: its name, a
  // dot, eight lowercase hex digits and ".tmp".
  constexpr std::string_view prefix = "manifest.toml.";
  constexpr std::string_view ending = ".tmp";
  constexpr std::size_t digits = 8;
  auto ours = [&](const std::string& name) {
    if (name.size() != prefix.size() + digits + ending.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(ending)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                       name.end() - static_cast<std::ptrdiff_t>(ending.size()),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(home.empty() ? fs::path(".") : home, ec), end; !ec && it != end; it.increment(ec)) {
    if (!ours(path_text(it->path().filename()))) continue;
    // The store makes them as regular files; anything else of that name is
    // someone else's.
    std::error_code type_ec;
    if (fs::is_regular_file(fs::symlink_status(it->path(), type_ec))) leftovers.push_back(it->path());
  }
  for (const fs::path& leftover : leftovers) fs::remove(leftover, ec);
}

}  // namespace pkg
