/*
 * Builds located parse errors, keeps the farthest of competing errors, chains the kinds of
 * enclosing constructs onto them, and spells out their text only when `message` is called. It also
 * implements the single-character, digit-run and whitespace-run primitives. Every constructor
 * starts from `located`, which records the remaining input and its byte offset, then sets the form
 * and its one payload.
 */
#include "parser/error.hpp"

#include <ostream>

#include "common/fatal.hpp"
#include "common/unicode.hpp"

namespace parser::error {

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::LiteralWord: return "literal word";
    case ErrorKind::DigitRun: return "digit run";
    case ErrorKind::WhitespaceRun: return "whitespace run";
    case ErrorKind::Alternation: return "alternation";
    case ErrorKind::RepetitionGuard: return "repetition guard";
    case ErrorKind::Conversion: return "conversion";
  }
  // Reached only when `kind` holds a value outside the listed enumerators, since every listed case
  // returns.
  common::fatal("internal error: parse error kind out of range");
}

namespace {

ParseErrorInfo located(Input in) {
  ParseErrorInfo e;
  e.input = in.rest();
  e.offset = in.pos;
  return e;
}

}  // namespace

ParseErrorInfo ParseErrorInfo::from_char(Input in, char32_t expected) {
  ParseErrorInfo e = located(in);
  e.form = Form::ExpectedChar;
  e.expected = expected;
  return e;
}

ParseErrorInfo ParseErrorInfo::from_external_error(Input in, ErrorKind kind, const char* conversion_error) {
  ParseErrorInfo e = located(in);
  e.form = Form::External;
  e.kind = kind;
  e.text = conversion_error;
  return e;
}

ParseErrorInfo ParseErrorInfo::with_text(Input in, const char* text) {
  ParseErrorInfo e = located(in);
  e.form = Form::Text;
  e.text = text;
  return e;
}

ParseErrorInfo ParseErrorInfo::or_(ParseErrorInfo other) && {
  // Strictly greater, so ties keep the receiver: offsets 5 and 5 keep this error, offsets 3 and 7
  // keep `other`.
  if (other.offset > offset) return other;
  return std::move(*this);
}

ParseErrorInfo ParseErrorInfo::append(Input in, ErrorKind kind, ParseErrorInfo inner) {
  // The inner error's form and payload are kept; only its location moves to where the enclosing
  // construct began.
  ParseErrorInfo e = std::move(inner);
  e.input = in.rest();
  e.offset = in.pos;
  // Consecutive appends of one kind only bump the last run: three alternation appends to a
  // primitive give one run of count 3.
  if (e.runs > 0 && e.appended[e.runs - 1].kind == kind) {
    Run& last = e.appended[e.runs - 1];
    // A chain this long would need that many nested choices on the stack,
    // far beyond the nesting limit.
    if (last.count == UINT16_MAX) common::fatal("internal error: parse error appended too often");
    ++last.count;
    return e;
  }
  // A new kind after both slots are used is fatal rather than dropped.
  if (e.runs == e.appended.size()) common::fatal("internal error: too many different kinds appended to a parse error");
  e.appended[e.runs++] = Run{kind, 1};
  return e;
}

std::string ParseErrorInfo::message() const {
  std::string out;
  switch (form) {
    case Form::Primitive:
      out += primitive_prefix;
      out += kind_name(kind);
      break;
    case Form::ExpectedChar:
      out += "expected '";
      common::append_utf8(out, expected);
      out += '\'';
      break;
    case Form::Text:
      out += text;
      break;
    case Form::External:
      out += "external error: ";
      out += text;
      break;
  }
  // Each run is spelled once per count, innermost first: a count of 2 gives " -> alternation ->
  // alternation".
  for (std::size_t i = 0; i < runs; ++i) {
    for (std::uint16_t n = 0; n < appended[i].count; ++n) {
      out += " -> ";
      out += kind_name(appended[i].kind);
    }
  }
  return out;
}

ParseResult<Unit> single_char(Input in, char c) {
  // `at_end` is checked first because `peek` is only valid before the end.
  if (in.at_end() || in.peek() != c) return failure<Unit>(ParseErrorInfo::from_char(in, static_cast<char32_t>(c)));
  return success(in.advance(1), Unit{});
}

ParseResult<std::string_view> digit_run(Input in) {
  std::size_t end = in.pos;
  while (end < in.source.size() && is_digit(in.source[end])) ++end;
  // No digit at `pos` means `end` never moved, so the failure is located at `in` itself.
  if (end == in.pos) return failure<std::string_view>(ParseErrorInfo::from_error_kind(in, ErrorKind::DigitRun));
  // The value views the source text and is valid only while that text lives.
  return success(Input(in.source, end), in.source.substr(in.pos, end - in.pos));
}

ParseResult<Unit> whitespace_run(Input in) {
  std::size_t end = in.pos;
  while (end < in.source.size() && is_space(in.source[end])) ++end;
  if (end == in.pos) return failure<Unit>(ParseErrorInfo::from_error_kind(in, ErrorKind::WhitespaceRun));
  return success(Input(in.source, end), Unit{});
}

std::string display_text(const ParseErrorInfo& error) {
  // For example "Parse error at offset 12: expected ';'".
  return "Parse error at offset " + std::to_string(error.offset) + ": " + error.message();
}

std::ostream& operator<<(std::ostream& out, const ParseErrorInfo& error) {
  return common::write_display(out, display_text(error));
}

}  // namespace parser::error
