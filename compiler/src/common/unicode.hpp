#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Unicode properties, from the Unicode character database (utf8proc), and a
// decoder that never reads past its text.
namespace common {

struct Decoded {
  char32_t code_point;  // U+FFFD when the bytes are not valid UTF-8
  std::size_t length;   // bytes consumed, at least 1
  bool valid;
};

// Decodes the character that starts at byte `pos` of `text` (pos < size).
Decoded decode_utf8(std::string_view text, std::size_t pos) noexcept;

// Appends the UTF-8 form of `code_point`.
void append_utf8(std::string& out, char32_t code_point);

bool is_printable(char32_t c) noexcept;
bool is_combining_mark(char32_t c) noexcept;
bool is_white_space(char32_t c) noexcept;
bool is_alphabetic(char32_t c) noexcept;
bool is_numeric(char32_t c) noexcept;
bool is_alphanumeric(char32_t c) noexcept;

}  // namespace common
