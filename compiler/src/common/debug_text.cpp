#include "common/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/unicode.hpp"

namespace common {

void debug_write(std::string& out, bool value) { out += value ? "true" : "false"; }

void debug_write(std::string& out, std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void debug_write(std::string& out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void debug_write(std::string& out, double value) { out += format_float(value); }

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form, e.g. "1.5e-05" or "-3e+16".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }

  double magnitude = std::fabs(value);
  bool exponent_form = magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4);
  if (exponent_form) {
    std::string text = sign + digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    return text + "e" + std::to_string(exponent);
  }

  // Positional form: place the point `exponent + 1` digits into `digits`.
  int point = exponent + 1;
  std::string text;
  if (point <= 0) {
    text = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    text = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    text = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + text;
}

namespace {

// Writes each character of `text` that could hide, move or reorder what is
// shown after it (controls, format characters such as bidirectional
// overrides, line separators, characters that show as nothing, broken
// UTF-8) as an escape. In quoted form the
// quote, the backslash and combining marks are escaped too, so the text
// reads back unambiguously and every character stands apart; unquoted, a
// path keeps its backslashes and a name in a script written with combining
// marks stays readable. A tab is escaped unless `tabs_as_is` keeps it, as a
// source line does so that the marks under it line up.
void append_escaped(std::string& out, std::string_view text, bool quoted, bool tabs_as_is = false) {
  std::size_t i = 0;
  while (i < text.size()) {
    Decoded d = decode_utf8(text, i);
    i += d.length;
    switch (d.code_point) {
      case '\\':
        out += quoted ? "\\\\" : "\\";
        continue;
      case '"':
        out += quoted ? "\\\"" : "\"";
        continue;
      case '\t':
        out += tabs_as_is ? "\t" : "\\t";
        continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (!d.valid || !is_printable(d.code_point) || is_default_ignorable(d.code_point) ||
        (quoted && is_combining_mark(d.code_point))) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(d.code_point));
      out += buf;
      continue;
    }
    out.append(text.substr(i - d.length, d.length));
  }
}

}  // namespace

void debug_write(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, true);
  out += '"';
}

std::string shown_text(std::string_view text) {
  std::string out;
  append_escaped(out, text, false);
  return out;
}

void write_shown(std::string& out, std::string_view text) { append_escaped(out, text, false, true); }

}  // namespace common
