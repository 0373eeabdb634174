#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// True when every byte of `text` belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view text) noexcept;

// `bytes` as text: each broken sequence (the longest start of a valid
// sequence, or one byte where none starts) becomes one U+FFFD, so a
// character cut off at the end shows as one replacement, not one per byte.
std::string lossy_utf8(std::string_view bytes);

// The text in Unicode normalisation form C (canonical composition), in
// which texts that differ only in how their accents are encoded ("é" as one
// character or as "e" and a combining acute) become the same bytes. Bytes
// that are not valid UTF-8 are replaced as lossy_utf8 does first.
std::string to_nfc(std::string_view text);

bool is_printable(char32_t c) noexcept;
bool is_combining_mark(char32_t c) noexcept;
// The Default_Ignorable_Code_Point property: characters that show as
// nothing at all where they are not supported (zero-width spaces and
// joiners, variation selectors, fillers, tags).
bool is_default_ignorable(char32_t c) noexcept;
bool is_white_space(char32_t c) noexcept;
bool is_alphabetic(char32_t c) noexcept;
bool is_numeric(char32_t c) noexcept;
bool is_alphanumeric(char32_t c) noexcept;

}  // namespace common
