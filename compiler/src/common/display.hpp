#pragma once

// Display texts: the words and messages a value shows to people, as opposed
// to its debug text. A type with a display text gets a fmt formatter and a
// stream operator from the two helpers here; both write the text exactly as
// it is, whatever width, fill or alignment the caller asks for, because a
// display text is a fixed word or message, never a column of a table.

#include <algorithm>
#include <iosfwd>
#include <string_view>

#include <fmt/format.h>

namespace common {

// The formatter of a type whose display text `text(value)` gives. It accepts
// everything a format field may hold for a text (so "{:>8}" and dynamic
// widths are parsed, and their arguments consumed, as for a text) and then
// ignores it. Use: template <> struct fmt::formatter<T> : common::DisplayFormatter<&text_of> {};
template <auto text>
struct DisplayFormatter : fmt::formatter<std::string_view> {
  template <class Value, class Context>
  auto format(const Value& value, Context& ctx) const -> decltype(ctx.out()) {
    const auto shown = text(value);
    return std::copy(std::begin(shown), std::end(shown), ctx.out());
  }
};

// Writes `text` to `out` as it is: a width set on the stream is dropped
// instead of padding the text, and so does not linger for the next value.
std::ostream& write_display(std::ostream& out, std::string_view text);

}  // namespace common
