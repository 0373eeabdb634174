#pragma once

// The error value of every grammar rule and the small combinator layer the
// rules are built from: literal words, single characters, digit and
// whitespace runs, choice with its error fold, optional parts, repetition
// with its guard, separated lists and conversions.
//
// A rule is a function from the remaining input to either the input after
// what it consumed plus a value, or a failure. Every failure is recoverable,
// so backtracking is simply "use the old input".

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/display.hpp"

namespace parser::error {

// The remaining input: a view of the whole source text and the byte position
// where the rest begins. The position is the failure offset the program
// parser prints.
struct Input {
  std::string_view source;
  std::size_t pos = 0;

  Input() = default;
  explicit Input(std::string_view text, std::size_t at = 0) : source(text), pos(at) {}

  std::string_view rest() const { return source.substr(pos); }
  bool at_end() const { return pos >= source.size(); }
  // The next byte; only valid when !at_end().
  char peek() const { return source[pos]; }
  // Compared byte by byte: the words are a few bytes long, and most
  // comparisons fail at the first.
  bool starts_with(std::string_view word) const {
    if (source.size() - pos < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (source[pos + i] != word[i]) return false;
    }
    return true;
  }
  Input advance(std::size_t n) const { return Input(source, pos + n); }
};

// The kinds of primitive failure, and the kind a choice appends when all its
// alternatives fail.
enum class ErrorKind : std::uint8_t {
  LiteralWord,
  DigitRun,
  WhitespaceRun,
  Alternation,
  RepetitionGuard,
  Conversion,
};

// The name a kind has inside messages ("literal word", "alternation").
const char* kind_name(ErrorKind kind);

// Every primitive failure's message starts with this prefix, which names our
// own parser, followed by the kind's name.
inline constexpr std::string_view primitive_prefix = "zkparse error: ";

// The error of a failed rule. The message is kept in parts and spelled out by
// `message()` only when someone reads it: the grammar makes and discards a
// great many failures, and building a text for each would cost most of the
// parse time. For the same reason `input` is a view into the source text
// rather than a copy of it; the error must not outlive that text.
struct ParseErrorInfo {
  enum class Form : std::uint8_t {
    Primitive,     // prefix + kind name
    ExpectedChar,  // expected '{}'
    Text,          // a fixed text such as "expected letter"
    External,      // external error: {}
  };

  // The remaining input at the failure point, and its byte position.
  std::string_view input;
  std::size_t offset = 0;

  const char* text = "";  // static text of Form::Text and Form::External
  char32_t expected = 0;
  Form form = Form::Text;
  ErrorKind kind = ErrorKind::LiteralWord;

  // The kinds appended by `append`, innermost first, as runs of one kind.
  // The grammar only ever appends the alternation kind; two runs leave room
  // for the repetition guard of our own combinators. The error stays small
  // because rules keep several of them on the stack at every nesting level.
  struct Run {
    ErrorKind kind;
    std::uint16_t count;
  };
  std::uint8_t runs = 0;
  std::array<Run, 2> appended{};

  // A primitive failure of `kind` at `in`.
  static ParseErrorInfo from_error_kind(Input in, ErrorKind kind);
  // "expected '{}'" with the character that was expected.
  static ParseErrorInfo from_char(Input in, char32_t expected);
  // "external error: {}" at the input where a converted rule began.
  static ParseErrorInfo from_external_error(Input in, ErrorKind kind, const char* conversion_error);
  // A failure with a fixed text of the grammar's own ("expected expression").
  static ParseErrorInfo with_text(Input in, const char* text);

  // Keeps the error with the larger offset; on equal offsets the receiver.
  // (`or` itself is a reserved word of the implementation language.)
  ParseErrorInfo or_(ParseErrorInfo other) &&;

  // "{} -> {}": the old message and the kind's name, now located at `in`,
  // where the enclosing construct began.
  static ParseErrorInfo append(Input in, ErrorKind kind, ParseErrorInfo inner);

  std::string message() const;
};

// The display text, which fmt and streams write: "Parse error at offset {}: {}"
// with the offset in decimal and the message.
std::string display_text(const ParseErrorInfo& error);
std::ostream& operator<<(std::ostream& out, const ParseErrorInfo& error);

// The outcome of a rule: on success `rest` and `value`, on failure `error`.
template <class T>
struct ParseResult {
  bool ok = false;
  Input rest;
  T value{};
  ParseErrorInfo error;
};

inline ParseErrorInfo ParseErrorInfo::from_error_kind(Input in, ErrorKind kind) {
  ParseErrorInfo e;
  e.input = in.rest();
  e.offset = in.pos;
  e.form = Form::Primitive;
  e.kind = kind;
  return e;
}

template <class T>
ParseResult<T> success(Input rest, T value) {
  return ParseResult<T>{true, rest, std::move(value), ParseErrorInfo{}};
}

template <class T>
ParseResult<T> failure(ParseErrorInfo error) {
  return ParseResult<T>{false, Input{}, T{}, std::move(error)};
}

// A rule without a value of its own.
struct Unit {};

// ---- Primitives -----------------------------------------------------------

// The literal word `word`, matched byte for byte (case matters). Inline, with
// the first byte checked first: the grammar tries many words that fail.
inline ParseResult<Unit> literal(Input in, std::string_view word) {
  if (!in.starts_with(word)) return failure<Unit>(ParseErrorInfo::from_error_kind(in, ErrorKind::LiteralWord));
  return success(in.advance(word.size()), Unit{});
}

// One character equal to `c` (ASCII).
ParseResult<Unit> single_char(Input in, char c);

// One or more ASCII digits; the value is their text.
ParseResult<std::string_view> digit_run(Input in);

// One or more of space, tab, line feed, carriage return.
ParseResult<Unit> whitespace_run(Input in);

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---- Combinators ------------------------------------------------------------

// Alternatives tried in order on the same input; the first success wins. When
// all fail, their errors are folded in order with `or_` and the result is
// appended with the alternation kind at `in`.
template <class T, class First, class... Rest>
ParseResult<T> choice(Input in, First&& first, Rest&&... rest) {
  ParseResult<T> r = first(in);
  if (r.ok) return r;
  ParseErrorInfo folded = std::move(r.error);
  bool found = false;
  ParseResult<T> winner;
  auto attempt = [&](auto&& alternative) {
    if (found) return;
    ParseResult<T> next = alternative(in);
    if (next.ok) {
      found = true;
      winner = std::move(next);
      return;
    }
    folded = std::move(folded).or_(std::move(next.error));
  };
  (attempt(rest), ...);
  if (found) return winner;
  return failure<T>(ParseErrorInfo::append(in, ErrorKind::Alternation, std::move(folded)));
}

// An optional part: a failure gives no value and the input as it was.
template <class T, class Rule>
ParseResult<std::optional<T>> optional(Input in, Rule&& rule) {
  ParseResult<T> r = rule(in);
  if (!r.ok) return success<std::optional<T>>(in, std::nullopt);
  return success<std::optional<T>>(r.rest, std::optional<T>(std::move(r.value)));
}

// Zero or more elements until the first failure, whose error is dropped. An
// element that succeeds without consuming anything would repeat forever, so
// it ends the repetition with the repetition-guard failure.
template <class T, class Rule>
ParseResult<std::vector<T>> many0(Input in, Rule&& element) {
  std::vector<T> items;
  Input cur = in;
  for (;;) {
    ParseResult<T> r = element(cur);
    if (!r.ok) return success(cur, std::move(items));
    if (r.rest.pos == cur.pos) {
      return failure<std::vector<T>>(ParseErrorInfo::from_error_kind(cur, ErrorKind::RepetitionGuard));
    }
    items.push_back(std::move(r.value));
    cur = r.rest;
  }
}

// Zero or more elements separated by `separator`. A failing first element
// gives an empty list and the input unchanged; afterwards a separator or an
// element that fails ends the list before that separator, which is given back.
template <class T, class Sep, class Rule>
ParseResult<std::vector<T>> separated_list0(Input in, Sep&& separator, Rule&& element) {
  std::vector<T> items;
  ParseResult<T> first = element(in);
  if (!first.ok) return success(in, std::move(items));
  items.push_back(std::move(first.value));
  Input cur = first.rest;
  for (;;) {
    auto sep = separator(cur);
    if (!sep.ok) break;
    ParseResult<T> next = element(sep.rest);
    if (!next.ok) break;
    items.push_back(std::move(next.value));
    cur = next.rest;
  }
  return success(cur, std::move(items));
}

// Runs `rule`, then converts the text it consumed with `convert(text, out)`,
// which returns nullptr or the conversion's own error text. A conversion
// error becomes an external error at `in`, where the converted rule began;
// a failure of `rule` is passed on unchanged.
template <class T, class Rule, class Convert>
ParseResult<T> converted(Input in, Rule&& rule, Convert&& convert) {
  auto r = rule(in);
  if (!r.ok) return failure<T>(std::move(r.error));
  T value{};
  if (const char* problem = convert(in.source.substr(in.pos, r.rest.pos - in.pos), value)) {
    return failure<T>(ParseErrorInfo::from_external_error(in, ErrorKind::Conversion, problem));
  }
  return success(r.rest, std::move(value));
}

}  // namespace parser::error

template <>
struct fmt::formatter<parser::error::ParseErrorInfo> : common::DisplayFormatter<&parser::error::display_text> {};
