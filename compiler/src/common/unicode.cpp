/*
 * Wraps utf8proc for decoding, encoding, normalisation and character tests. lossy_utf8 is the hub:
 * decode_utf8 passes each valid sequence through, and at a bad one broken_sequence_length sets how
 * many bytes a single U+FFFD replaces. to_nfc runs lossy_utf8 first, so utf8proc_map only sees
 * valid text. The tests read the general category, except is_default_ignorable, which reads a
 * property flag, and is_white_space, which also lists controls.
 */
#include "common/unicode.hpp"

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utf8proc.h>

namespace common {

Decoded decode_utf8(std::string_view text, std::size_t pos) noexcept {
  utf8proc_int32_t cp = 0;
  auto rest = static_cast<utf8proc_ssize_t>(text.size() - pos);
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos), rest, &cp);
  // Any result but a positive length marks the bytes invalid; length 1 lets callers step past the
  // bad byte.
  if (n <= 0) return {U'\uFFFD', 1, false};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n), true};
}

void append_utf8(std::string& out, char32_t code_point) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(code_point), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

namespace {

// The length of the broken sequence at `pos`: the longest start of a valid
// sequence found there, or its one byte when none starts there. Each such
// run becomes a single U+FFFD, so a character cut off at the end of a
// record shows as one replacement, not one per byte.
std::size_t broken_sequence_length(std::string_view bytes, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(pos);
  std::size_t length = 0;
  // These bounds hold only for the byte after the lead, which some leads narrow to rule out
  // overlong forms, surrogates and values above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  // For E2 82 41: E2 wants length 3, 82 lies in 80..BF so taken becomes 2, 41 breaks the loop, and
  // E2 82 become one U+FFFD before 41 decodes.
  std::size_t taken = 1;
  // A sequence cut off at the end of the bytes counts only the bytes present.
  while (taken < length && pos + taken < bytes.size()) {
    unsigned char next = byte(pos + taken);
    unsigned char min = taken == 1 ? low : 0x80;
    unsigned char max = taken == 1 ? high : 0xBF;
    if (next < min || next > max) break;
    ++taken;
  }
  return taken;
}

utf8proc_category_t category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }
}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    Decoded decoded = decode_utf8(text, pos);
    if (!decoded.valid) return false;
    pos += decoded.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  // Valid bytes keep their size; each U+FFFD takes three bytes, so the text may outgrow this.
  text.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    Decoded decoded = decode_utf8(bytes, pos);
    if (decoded.valid) {
      text.append(bytes.substr(pos, decoded.length));
      pos += decoded.length;
      continue;
    }
    append_utf8(text, U'\uFFFD');
    pos += broken_sequence_length(bytes, pos);
  }
  return text;
}

std::string to_nfc(std::string_view text) {
  std::string valid = lossy_utf8(text);
  utf8proc_uint8_t* mapped = nullptr;
  // COMPOSE without COMPAT is canonical composition; the result comes back as a pointer and
  // length, so NUL characters survive.
  utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                         static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                                         static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // Owned before the check so the buffer is freed on every path, including the throw.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  // The text is valid UTF-8 by now and NUL is an ordinary character here,
  // so the only failure left is running out of memory.
  if (length < 0) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

bool is_printable(char32_t c) noexcept {
  if (c == U' ') return true;
  switch (category(c)) {
    // Unassigned, control, format, surrogate and private-use code points, and separators other
    // than U+0020, are not printable; U+00A0, category Zs, is one of them.
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

bool is_combining_mark(char32_t c) noexcept {
  auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_MC;
}

bool is_default_ignorable(char32_t c) noexcept {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->ignorable != 0;
}

bool is_white_space(char32_t c) noexcept {
  // The White_Space property: the categories Zs, Zl, Zp plus these controls.
  switch (c) {
    // These six are category Cc, so the separator test below would miss them.
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85:
      return true;
    default:
      break;
  }
  auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool is_alphabetic(char32_t c) noexcept {
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    // Letter numbers (Nl), such as Roman numerals, count here and in is_numeric too.
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}

bool is_numeric(char32_t c) noexcept {
  auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

bool is_alphanumeric(char32_t c) noexcept { return is_alphabetic(c) || is_numeric(c); }

}  // namespace common
