#pragma once

// The one debug-text scheme of the toolchain: a variant without fields prints
// its name, one unnamed field prints in parentheses, named fields in braces,
// lists in brackets, optionals as None or Some(..), texts quoted and escaped.
//
// A type takes part by declaring, next to itself,
//   void debug_write(std::string& out, const T& value);
// which argument-dependent lookup finds. Inside it, write fields with
// `common::write_debug` and shape the text with `Tuple` and `Record`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/fixed_list.hpp"
#include "common/node_list.hpp"
#include "common/short_string.hpp"

namespace common {

void debug_write(std::string& out, bool value);
void debug_write(std::string& out, std::int64_t value);
void debug_write(std::string& out, std::uint64_t value);
void debug_write(std::string& out, double value);
void debug_write(std::string& out, std::string_view text);  // quoted and escaped
inline void debug_write(std::string& out, const std::string& text) { debug_write(out, std::string_view(text)); }
inline void debug_write(std::string& out, const char* text) { debug_write(out, std::string_view(text)); }
inline void debug_write(std::string& out, const ShortString& text) { debug_write(out, text.view()); }

// Every other integer type prints as its 64-bit form.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t> &&
           !std::is_same_v<T, std::uint64_t>)
void debug_write(std::string& out, T value) {
  if constexpr (std::is_signed_v<T>) {
    debug_write(out, static_cast<std::int64_t>(value));
  } else {
    debug_write(out, static_cast<std::uint64_t>(value));
  }
}
inline void debug_write(std::string& out, float value) { debug_write(out, static_cast<double>(value)); }

// A name or path as it may be shown to a user in a message or a report
// line: controls, bidirectional and other format characters, line
// separators, characters that show as nothing (zero-width spaces, variation
// selectors, fillers) and broken UTF-8 are written as the debug text's
// escapes, so
// a name cannot pass for another or break the line it is in. Quotes and
// backslashes are kept as they are, so escaping twice changes nothing.
std::string shown_text(std::string_view text);

// Appends `text` as program text is shown to a user, such as a source line
// under a message: escaped as `shown_text` escapes it ("\u{1b}" for ESC,
// "\r", "\0"), except that a tab stays a tab, so what is written under the
// line can line up with it.
void write_shown(std::string& out, std::string_view text);

// The shortest decimal text that reads back to `value`, with at least one
// fractional digit, in exponent form from 1e16 and below 1e-4.
std::string format_float(double value);

// Dispatches to the overload for T: the ones above or the type's own,
// found by argument-dependent lookup.
template <class T>
void write_debug(std::string& out, const T& value);

template <class List>
void write_debug_list(std::string& out, const List& items) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    write_debug(out, item);
  }
  out += ']';
}

template <class Optional>
void write_debug_optional(std::string& out, const Optional& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  write_debug(out, *value);
  out += ')';
}

template <class T>
void debug_write(std::string& out, const std::vector<T>& items) {
  write_debug_list(out, items);
}
template <class T>
void debug_write(std::string& out, const FixedList<T>& items) {
  write_debug_list(out, items);
}
template <class T>
void debug_write(std::string& out, const NodeList<T>& items) {
  write_debug_list(out, items);
}

template <class T>
void debug_write(std::string& out, const std::optional<T>& value) {
  write_debug_optional(out, value);
}
template <class T>
void debug_write(std::string& out, const OptionalBox<T>& value) {
  write_debug_optional(out, value);
}

// An owned child prints as the child itself.
template <class T>
void debug_write(std::string& out, const std::unique_ptr<T>& value) {
  write_debug(out, *value);
}

template <class T>
void write_debug(std::string& out, const T& value) {
  using common::debug_write;
  debug_write(out, value);
}

template <class T>
std::string debug_text(const T& value) {
  std::string out;
  write_debug(out, value);
  return out;
}

// Name(field, field) -- a variant with unnamed fields.
class Tuple {
 public:
  Tuple(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += '(';
  }
  template <class T>
  Tuple& field(const T& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    write_debug(out_, value);
    return *this;
  }
  void finish() { out_ += ')'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Name { a: 1, b: 2 } -- a record or a variant with named fields. A record
// that ends up with no fields prints its bare name.
class Record {
 public:
  Record(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <class T>
  Record& field(std::string_view name, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    write_debug(out_, value);
    return *this;
  }
  void finish() {
    if (!first_) out_ += " }";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace common
