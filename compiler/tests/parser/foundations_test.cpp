// Whitespace and comments, keywords, identifiers, numeric literals, type
// annotations, parameters and the error value.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/debug_text.hpp"
#include "parser/error.hpp"
#include "parser/grammar.hpp"

namespace parser {
namespace {

using error::ErrorKind;
using error::Input;
using error::ParseErrorInfo;

// Turns a result into "<message> at <offset>" so one string comparison checks both. A success
// becomes text too, so a wrongly passing case still shows in the report.
template <class R>
std::string failure_text(const R& r) {
  if (r.ok) return "unexpected success";
  return r.error.message() + " at " + std::to_string(r.error.offset);
}

TEST(SkipWhitespaceAndComments, LeavesTheRest) {
  struct Case {
    std::string_view text;
    std::string_view rest;
  };
  const Case cases[] = {
      {"/* a /* b */ c */x", "x"},
      {"// note", ""},
      {"// note\n  y", "y"},
      {"/* unterminated", ""},
      {"/* caf\xC3\xA9 \xE2\x82\xAC */z", "z"},
      {"/*/", ""},
      {"/**/ /* */\t\r\n// a\n// b\nw", "w"},
      {"/ x", "/ x"},
      {"* x", "* x"},
      {"", ""},
      {"x  ", "x  "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grammar::skip_whitespace_and_comments(Input(c.text)).rest(), c.rest) << c.text;
  }
}

// After the word, exactly one follower is consumed: either a whole run of whitespace or a single
// character among those tested here, "(", ")", "{", "}", ":" and ",". "a((" leaves "(" and "a}}"
// leaves "}".
TEST(Keyword, ConsumesExactlyOneFollower) {
  struct Case {
    std::string_view word;
    std::string_view text;
    std::string_view rest;
  };
  const Case cases[] = {
      {"true", "true)", ""},      {"true", "true  x", "x"},  {"if", "if(", ""},   {"Loop", "Loop(i", "i"},
      {"View", "View{", ""},      {"a", "a}}", "}"},         {"a", "a:b", "b"},   {"a", "a,b", "b"},
      {"a", "a\n\t\r x", "x"},    {"a", "a((", "("},
  };
  for (const Case& c : cases) {
    auto r = grammar::keyword(Input(c.text), c.word);
    ASSERT_TRUE(r.ok) << c.text;
    EXPECT_EQ(r.rest.rest(), c.rest) << c.text;
  }
}

// When the word matches but no accepted follower comes next, the failure is "whitespace run ->
// alternation" at the offset just past the word, 4 for "true". This happens before ";", a letter,
// the end of input or a comment. A word that does not match fails at 0, and the match is
// case-sensitive, as "program" shows.
TEST(Keyword, Failures) {
  struct Case {
    std::string_view word;
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {"true", "true;", "zkparse error: whitespace run -> alternation at 4"},
      {"true", "trueValue", "zkparse error: whitespace run -> alternation at 4"},
      {"true", "true", "zkparse error: whitespace run -> alternation at 4"},
      {"true", "true/* c */ x", "zkparse error: whitespace run -> alternation at 4"},
      {"true", "tru", "zkparse error: literal word at 0"},
      {"Program", "program Main", "zkparse error: literal word at 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(grammar::keyword(Input(c.text), c.word)), c.expected) << c.text;
  }
}

// Keywords such as "if" and "Function" read as plain identifiers here. A lone "_" is a full name,
// and "-" ends the name.
TEST(Ident, ReadsLettersDigitsAndUnderscores) {
  struct Case {
    std::string_view text;
    std::string_view name;
    std::string_view rest;
  };
  const Case cases[] = {
      {"_a1_", "_a1_", ""}, {"if", "if", ""}, {"a-b", "a", "-b"}, {"Function(", "Function", "("}, {"_", "_", ""},
  };
  for (const Case& c : cases) {
    auto r = grammar::ident(Input(c.text));
    ASSERT_TRUE(r.ok) << c.text;
    EXPECT_EQ(r.value.view(), c.name);
    EXPECT_EQ(r.rest.rest(), c.rest);
  }
}

TEST(Ident, FailureDependsOnWhetherItIsAtTheStartOfTheSource) {
  // At position 0 the letter error (which always sits at offset 0) ties with
  // the "_" error and, as the first alternative, is kept.
  EXPECT_EQ(failure_text(grammar::ident(Input("9a"))), "expected letter -> alternation at 0");
  // Anywhere else the "_" error lies further on and wins.
  EXPECT_EQ(failure_text(grammar::ident(Input("ab 9a", 3))), "zkparse error: literal word -> alternation at 3");
  // At the end of the input the "_" error again lies at the start position, 2, and wins over the
  // letter error at 0.
  EXPECT_EQ(failure_text(grammar::ident(Input("ab", 2))), "zkparse error: literal word -> alternation at 2");
}

// The letter error's offset stays 0 even when reading starts at 2, while its input is the
// remaining "1". This is why it ties with other errors only at the start of the source.
TEST(Letter, FailsAtOffsetZero) {
  auto r = grammar::letter(Input("ab1", 2));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.message(), "expected letter");
  EXPECT_EQ(r.error.offset, 0u);
  EXPECT_EQ(r.error.input, "1");
}

// int_literal accepts leading zeros and the largest 64-bit value; one more fails as an external
// conversion error at 0, and a sign is never read. float_literal needs digits, ".", digits. An
// incomplete exponent is left unread ("1.5e+" leaves "e+"), and an exponent out of range gives inf
// or 0.0 without failing. "1." fails at 2, where digits should follow the dot.
TEST(Literals, NumbersAndTheirFailures) {
  struct Case {
    bool is_float;
    std::string_view text;
    std::string expected;  // debug text and rest, or the failure
  };
  const Case cases[] = {
      {false, "007", "IntLiteral(7) rest "},
      {false, "9223372036854775807", "IntLiteral(9223372036854775807) rest "},
      {false, "9223372036854775808", "external error: number too large to fit in target type at 0"},
      {false, "12abc", "IntLiteral(12) rest abc"},
      {false, "-1", "zkparse error: digit run at 0"},
      {false, "", "zkparse error: digit run at 0"},
      {true, "1.5e3", "FloatLiteral(1500.0) rest "},
      {true, "2.0E-2", "FloatLiteral(0.02) rest "},
      {true, "1.5e+", "FloatLiteral(1.5) rest e+"},
      {true, "1.5e", "FloatLiteral(1.5) rest e"},
      {true, "1.5.x", "FloatLiteral(1.5) rest .x"},
      {true, "0.5", "FloatLiteral(0.5) rest "},
      {true, "1.0e400", "FloatLiteral(inf) rest "},
      {true, "1.0e-400", "FloatLiteral(0.0) rest "},
      {true, "1.", "zkparse error: digit run at 2"},
      {true, "12", "expected '.' at 2"},
      {true, ".5", "zkparse error: digit run at 0"},
      {true, "-1.0", "zkparse error: digit run at 0"},
  };
  for (const Case& c : cases) {
    Input in(c.text);
    auto r = c.is_float ? grammar::float_literal(in) : grammar::int_literal(in);
    std::string got = r.ok ? common::debug_text(r.value) + " rest " + std::string(r.rest.rest()) : failure_text(r);
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// A lone "_" is Infer and consumes only the underscore, so "_x" leaves "x". A param's ": type" is
// optional, and comments may surround the colon. A colon without a type fails at the type's
// offset, 3, with no fallback to an untyped param. Space after a name with no colon stays unread.
TEST(TypeExprAndParam, Shapes) {
  struct Case {
    bool is_param;
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {false, "_", "Infer rest "},
      {false, "_x", "Infer rest x"},
      {false, "Int", "Named(\"Int\") rest "},
      {false, ")", "zkparse error: literal word -> alternation at 0"},
      {true, "x: Int", "Param { name: \"x\", type_expr: Some(Named(\"Int\")) } rest "},
      {true, "x /* c */ :_", "Param { name: \"x\", type_expr: Some(Infer) } rest "},
      {true, "x", "Param { name: \"x\", type_expr: None } rest "},
      {true, "x )", "Param { name: \"x\", type_expr: None } rest  )"},
      {true, "x: )", "zkparse error: literal word -> alternation at 3"},
      {true, " x", "expected letter -> alternation at 0"},
  };
  for (const Case& c : cases) {
    Input in(c.text);
    std::string got;
    if (c.is_param) {
      auto r = grammar::param(in);
      got = r.ok ? common::debug_text(r.value) + " rest " + std::string(r.rest.rest()) : failure_text(r);
    } else {
      auto r = grammar::type_expr(in);
      got = r.ok ? common::debug_text(r.value) + " rest " + std::string(r.rest.rest()) : failure_text(r);
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// or_ keeps whichever error lies further on, whatever the order. On equal offsets the receiver
// wins, so at5.or_(other5) keeps "literal word".
TEST(ParseErrorInfo, OrKeepsTheLaterErrorAndTheReceiverOnTies) {
  std::string_view text = "0123456789abc";
  auto at5 = ParseErrorInfo::from_error_kind(Input(text, 5), ErrorKind::LiteralWord);
  auto at9 = ParseErrorInfo::from_char(Input(text, 9), U'x');
  EXPECT_EQ(ParseErrorInfo(at5).or_(at9).offset, 9u);
  EXPECT_EQ(ParseErrorInfo(at9).or_(at5).offset, 9u);
  auto other5 = ParseErrorInfo::from_char(Input(text, 5), U'y');
  EXPECT_EQ(ParseErrorInfo(at5).or_(other5).message(), "zkparse error: literal word");
  EXPECT_EQ(ParseErrorInfo(other5).or_(at5).message(), "expected 'y'");
}

// Each append adds "-> kind" at the end of the message and moves the offset and input to the
// enclosing start. The inner error at 7, appended at 4 and then at 2, ends at offset 2 with input
// "23456789". External errors start with "external error:" instead.
TEST(ParseErrorInfo, AppendMovesTheErrorToTheEnclosingStart) {
  std::string_view text = "0123456789";
  auto inner = ParseErrorInfo::from_error_kind(Input(text, 7), ErrorKind::DigitRun);
  auto once = ParseErrorInfo::append(Input(text, 4), ErrorKind::Alternation, inner);
  auto twice = ParseErrorInfo::append(Input(text, 2), ErrorKind::Alternation, once);
  EXPECT_EQ(twice.message(), "zkparse error: digit run -> alternation -> alternation");
  EXPECT_EQ(twice.offset, 2u);
  EXPECT_EQ(twice.input, "23456789");
  auto mixed = ParseErrorInfo::append(Input(text, 1), ErrorKind::RepetitionGuard, twice);
  EXPECT_EQ(mixed.message(), "zkparse error: digit run -> alternation -> alternation -> repetition guard");
  auto external = ParseErrorInfo::from_external_error(Input(text, 3), ErrorKind::Conversion, "bad");
  EXPECT_EQ(external.message(), "external error: bad");
  EXPECT_EQ(external.input, "3456789");
}

// The first alternative fails at 0 and the second at 2. or_ keeps the one at 2, then appends
// Alternation at the choice's start, 0.
TEST(Combinators, ChoiceFoldsAndAppends) {
  std::string_view text = "abc";
  auto r = error::choice<error::Unit>(
      Input(text), [](Input i) { return error::literal(i, "x"); },
      [](Input i) { return error::single_char(i.advance(2), 'y'); });
  ASSERT_FALSE(r.ok);
  // The later failure (offset 2) is kept, then placed where the choice began.
  EXPECT_EQ(r.error.message(), "expected 'y' -> alternation");
  EXPECT_EQ(r.error.offset, 0u);
}

// The element reads two "a" characters and then succeeds at offset 2 without advancing. many0
// turns that into a repetition guard failure at 2 rather than repeating forever.
TEST(Combinators, RepetitionGuardStopsAnElementThatConsumesNothing) {
  auto r = error::many0<error::Unit>(Input("aab"), [](Input i) {
    if (!i.at_end() && i.peek() == 'a') return error::success(i.advance(1), error::Unit{});
    return error::success(i, error::Unit{});
  });
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.message(), "zkparse error: repetition guard");
  EXPECT_EQ(r.error.offset, 2u);
}

}  // namespace
}  // namespace parser
