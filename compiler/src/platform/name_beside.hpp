#pragma once

// How a file that stands in for another while it is made is named, on every
// system alike.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace platform {

// A name in the path's folder: the path's own name, a dot, eight hex digits
// of `random` and the ending. Where that would be longer than the longest
// name the folder allows (`longest`, in the units of the system's names),
// the path's own name is cut short, never within a character, so that the
// new name fits wherever the path's name fits.
inline std::filesystem::path name_beside(const std::filesystem::path& path, std::uint32_t random,
                                         std::string_view ending, std::size_t longest) {
  using Text = std::filesystem::path::string_type;
  Text name = path.filename().native();
  std::string tail = fmt::format(".{:08x}{}", random, ending);
  std::size_t room = longest > tail.size() ? longest - tail.size() : 0;
  if (name.size() > room) {
    std::size_t cut = room;
    // The second and later bytes of a UTF-8 character, or the second half of
    // a UTF-16 pair.
    auto inside_character = [](auto unit) {
      if constexpr (sizeof(unit) == 1) return (static_cast<unsigned char>(unit) & 0xC0) == 0x80;
      else return unit >= 0xDC00 && unit <= 0xDFFF;
    };
    while (cut > 0 && inside_character(name[cut])) --cut;
    name.resize(cut);
  }
  name.append(tail.begin(), tail.end());
  return path.parent_path() / name;
}

}  // namespace platform
