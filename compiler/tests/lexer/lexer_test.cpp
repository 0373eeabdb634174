/*
 * Runs the lexer on small texts and compares the outcome as debug text, byte ranges, line starts,
 * spans or whole diagnostics. tokenize returns a variant holding the token list at index 0 or one
 * diagnostic at index 1; lex_text flattens either into a single string, while lex_ok and lex_error
 * record a test failure and return an empty value when the other alternative comes back. The cases
 * pin down kind numbering, keyword and longest-operator matching, number, string and comment
 * rules, the mapping from byte ranges to 1-based lines and columns, and error messages and spans.
 * The stepwise calls next_token, start, end and token are checked directly, and random byte texts
 * check that every input ends in tokens or one diagnostic.
 */
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/debug_text.hpp"
#include "error/error.hpp"
#include "lexer/lexer.hpp"
#include "lexer/token.hpp"

namespace {

using error::Span;
using lexer::lexer::Lexer;
using lexer::lexer::Step;
using lexer::lexer::TokenList;
using lexer::token::Token;

// The tokens of `text` as one debug text, "[Let, Ident(\"x\"), ...]", or the
// diagnostic's message when lexing fails.
std::string lex_text(std::string_view text) {
  Lexer lexer(text);
  auto result = lexer.tokenize();
  // A failed lex becomes "error: " plus the message, so a case can expect either outcome as one
  // string.
  if (result.index() == 1) return "error: " + std::get<1>(result).message;
  std::vector<Token> tokens;
  // Spans are dropped here; only the tokens are compared.
  for (const auto& spanned : std::get<0>(result)) tokens.push_back(spanned.token);
  return common::debug_text(tokens);
}

TokenList lex_ok(std::string_view text) {
  Lexer lexer(text);
  auto result = lexer.tokenize();
  if (result.index() != 0) {
    // ADD_FAILURE marks the test failed but returns, so the caller goes on with an empty list.
    ADD_FAILURE() << "lexing failed: " << std::get<1>(result).message;
    return {};
  }
  return std::get<0>(std::move(result));
}

error::Diagnostic lex_error(std::string_view text) {
  Lexer lexer(text);
  auto result = lexer.tokenize();
  if (result.index() != 1) {
    // An empty diagnostic is returned so the caller can continue after the recorded failure.
    ADD_FAILURE() << "lexing succeeded on " << text;
    return {};
  }
  return std::get<1>(std::move(result));
}

struct TextCase {
  std::string input;
  std::string tokens;
};

TEST(Lexer, KindsKeepTheirNumbersNamesAndSpellings) {
  // Keyword kinds run from Program (0) to Await (28), operators from Plus (29) to RBracket (54),
  // then the four literal kinds; the keyword loop below relies on this range.
  EXPECT_EQ(Token::Program, 0);
  EXPECT_EQ(Token::Await, 28);
  EXPECT_EQ(Token::Plus, 29);
  EXPECT_EQ(Token::FatArrow, 48);
  EXPECT_EQ(Token::RBracket, 54);
  EXPECT_EQ(Token::Float, 55);
  EXPECT_EQ(Token::Int, 56);
  EXPECT_EQ(Token::String, 57);
  EXPECT_EQ(Token::Ident, 58);
  // kind_name gives the enum's name, kind_text its spelling in source.
  EXPECT_EQ(lexer::token::kind_name(Token::Differentiable), "Differentiable");
  EXPECT_EQ(lexer::token::kind_text(Token::Differentiable), "differentiable");
  EXPECT_EQ(lexer::token::kind_name(Token::NotEq), "NotEq");
  EXPECT_EQ(lexer::token::kind_text(Token::NotEq), "!=");
  // keyword looks words up case-sensitively and knows no operators.
  EXPECT_EQ(lexer::token::keyword("component"), Token::Component);
  EXPECT_EQ(lexer::token::keyword("Component"), std::nullopt);
  EXPECT_EQ(lexer::token::keyword("+"), std::nullopt);
}

// Every keyword lexes to its own kind, and one more letter makes it an
// identifier.
TEST(Lexer, EveryKeywordAndItsLongerFormAreTold) {
  // Walks every keyword kind, Program up to the one before Plus.
  for (int kind = Token::Program; kind < Token::Plus; ++kind) {
    std::string word(lexer::token::kind_text(static_cast<Token::Kind>(kind)));
    EXPECT_EQ(lex_text(word), "[" + std::string(lexer::token::kind_name(static_cast<Token::Kind>(kind))) + "]");
    // One extra letter makes an identifier, so keywords match whole words only.
    EXPECT_EQ(lex_text(word + "s"), "[Ident(\"" + word + "s\")]");
    // Dropping the last letter also gives an identifier, as with "if" becoming "i".
    EXPECT_EQ(lex_text(word.substr(0, word.size() - 1)), "[Ident(\"" + word.substr(0, word.size() - 1) + "\")]");
  }
}

TEST(Lexer, IdentifiersAndKeywords) {
  const TextCase cases[] = {
      {"if", "[If]"},
      {"function", "[Function]"},
      {"functional", "[Ident(\"functional\")]"},
      {"Function", "[Ident(\"Function\")]"},
      {"letter Program TRUE if_ _ _9 x1",
       R"([Ident("letter"), Ident("Program"), Ident("TRUE"), Ident("if_"), Ident("_"), Ident("_9"), Ident("x1")])"},
      {"a_very_long_identifier_beyond_inline", "[Ident(\"a_very_long_identifier_beyond_inline\")]"},
      {"let x=y", R"([Let, Ident("x"), Assign, Ident("y")])"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_text(c.input), c.tokens) << c.input;
}

TEST(Lexer, OperatorsTakeTheLongestForm) {
  // The longest operator is taken first: "===" is EqEq then Assign, and "<=<>=>" splits as LtEq,
  // Lt, GtEq, Gt.
  const TextCase cases[] = {
      {"x==y", R"([Ident("x"), EqEq, Ident("y")])"},
      {"x=>y", R"([Ident("x"), FatArrow, Ident("y")])"},
      {"x=y", R"([Ident("x"), Assign, Ident("y")])"},
      {"a&&b", R"([Ident("a"), AndAnd, Ident("b")])"},
      {"a||b", R"([Ident("a"), OrOr, Ident("b")])"},
      {"->-", "[Arrow, Minus]"},
      {"!=!", "[NotEq, Bang]"},
      {"<=<>=>", "[LtEq, Lt, GtEq, Gt]"},
      {"===", "[EqEq, Assign]"},
      {"+-*/", "[Plus, Minus, Star, Slash]"},
      {".,;:(){}[]", "[Dot, Comma, Semicolon, Colon, LParen, RParen, LBrace, RBrace, LBracket, RBracket]"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_text(c.input), c.tokens) << c.input;
}

TEST(Lexer, Numbers) {
  // No exponent or hex forms: "1.5e3" and "0x10" split. Leading zeros vanish in the value (007 is
  // 7), a Float needs digits on both sides of the dot, and a minus sign is its own token.
  const TextCase cases[] = {
      {"0 42 007", "[Int(0), Int(42), Int(7)]"},
      {"9223372036854775807", "[Int(9223372036854775807)]"},
      {"1.5", "[Float(1.5)]"},
      {"1.5e3", R"([Float(1.5), Ident("e3")])"},
      {"1.", "[Int(1), Dot]"},
      {"1.x", R"([Int(1), Dot, Ident("x")])"},
      {".5", "[Dot, Int(5)]"},
      {"1.2.3", "[Float(1.2), Dot, Int(3)]"},
      {"-3", "[Minus, Int(3)]"},
      {"0.1", "[Float(0.1)]"},
      {"12abc", R"([Int(12), Ident("abc")])"},
      {"0x10", R"([Int(0), Ident("x10")])"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_text(c.input), c.tokens) << c.input;
}

TEST(Lexer, FloatsRoundToNearestAndOverflowToInfinity) {
  auto float_of = [](const std::string& text) {
    TokenList tokens = lex_ok(text);
    EXPECT_EQ(tokens.size(), 1u) << text;
    // -1.0 is returned when the text is not a single Float, so the comparison fails.
    if (tokens.size() != 1 || tokens[0].token.kind != Token::Float) return -1.0;
    return std::get<double>(tokens[0].token.payload);
  };
  // The decimal text rounds to the nearest double.
  EXPECT_EQ(float_of("0.30000000000000004"), 0.30000000000000004);
  // The largest finite value, written out in its 309 whole digits.
  EXPECT_EQ(float_of("17976931348623157" + std::string(292, '0') + ".0"), 1.7976931348623157e308);
  // A value beyond the largest double becomes infinity, not an error.
  EXPECT_TRUE(std::isinf(float_of(std::string(400, '9') + ".5")));
  // Too small for any double: it rounds to zero.
  EXPECT_EQ(float_of("0." + std::string(400, '0') + "1"), 0.0);
  // 5 × 10^-324 rounds to the smallest positive double.
  EXPECT_EQ(float_of("0." + std::string(323, '0') + "5"), 4.9406564584124654e-324);
}

// An integer literal beyond the signed 64-bit range still lexes: it becomes
// the largest Int, and the parser rejects the literal itself.
TEST(Lexer, IntegerBeyondRangeLexesAsTheLargestInt) {
  for (const char* text : {"9223372036854775808", "18446744073709551616", "99999999999999999999999999999"}) {
    TokenList tokens = lex_ok(text);
    ASSERT_EQ(tokens.size(), 1u) << text;
    EXPECT_EQ(tokens[0].token, Token::int_literal(INT64_MAX)) << text;
    // The token still spans all digits of the text.
    EXPECT_EQ(tokens[0].end, std::string_view(text).size());
  }
}

TEST(Lexer, StringsHoldTheirBytesWithoutEscapes) {
  // The bytes between the quotes are kept as written: a backslash stays, a newline may appear, two
  // strings side by side are two tokens, and "//" inside is not a comment.
  const TextCase cases[] = {
      {R"("hello")", R"([String("hello")])"},
      {R"("")", R"([String("")])"},
      {"\"two\nlines\"", R"([String("two\nlines")])"},
      {R"("back\slash" x)", R"([String("back\\slash"), Ident("x")])"},
      {R"("a""b")", R"([String("a"), String("b")])"},
      {"\"caf\xc3\xa9 // not a comment\"", "[String(\"caf\xc3\xa9 // not a comment\")]"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_text(c.input), c.tokens) << c.input;
}

TEST(Lexer, WhitespaceAndCommentsAreSkipped) {
  const TextCase cases[] = {
      {"", "[]"},
      {" \t\r\n", "[]"},
      {"// only a comment", "[]"},
      {"/* only */ // comments\n", "[]"},
      {"a // rest ; of line\nb", R"([Ident("a"), Ident("b")])"},
      {"a/**/b", R"([Ident("a"), Ident("b")])"},
      {"a/* x **/b", R"([Ident("a"), Ident("b")])"},
      {"/* a /* b */", "[]"},
      {"/* a /* b */ c */", R"([Ident("c"), Star, Slash])"},
      {"a / b", R"([Ident("a"), Slash, Ident("b")])"},
      {"a/", R"([Ident("a"), Slash])"},
      {"1 /* é \xff */ 2", "[Int(1), Int(2)]"},
      {"x\r\ny", R"([Ident("x"), Ident("y")])"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_text(c.input), c.tokens) << c.input;
}

TEST(Lexer, TokensCarryTheirByteRanges) {
  // Ranges are byte offsets with exclusive ends: "let" is 0..3 after no space, x 5..6 after two,
  // and the string 9..13 includes both quotes. The comment and newline take bytes 15 to 21, so y2
  // starts at 22.
  TokenList tokens = lex_ok("let  x = \"ab\"; // c\n  y2 -> 1.25");
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const auto& t : tokens) ranges.emplace_back(t.start, t.end);
  const std::vector<std::pair<std::size_t, std::size_t>> expected = {
      {0, 3}, {5, 6}, {7, 8}, {9, 13}, {13, 14}, {22, 24}, {25, 27}, {28, 32},
  };
  EXPECT_EQ(ranges, expected);
  ASSERT_EQ(tokens.size(), 8u);
  // The string token's debug text also shows its byte range.
  EXPECT_EQ(common::debug_text(tokens[3]), R"(SpannedToken { token: String("ab"), start: 9, end: 13 })");
}

TEST(Lexer, LineStartsEndWithTheLengthOfTheText) {
  struct Case {
    std::string text;
    std::vector<std::size_t> starts;
  };
  // One start per line after each line feed, then the text length: "a\nb\n" gives 0, 2, the 4
  // after the last feed, and length 4. With a carriage return the line starts after the feed (3).
  const Case cases[] = {
      {"", {0, 0}},
      {"abc", {0, 3}},
      {"a\nb\n", {0, 2, 4, 4}},
      {"a\r\nbc", {0, 3, 5}},
      {"\n\n", {0, 1, 2, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lexer(c.text).line_starts(), c.starts) << c.text;

  // A view that points nowhere is an empty text too.
  Lexer nothing{std::string_view()};
  // A default-constructed string_view behaves as the empty text: line starts 0, 0 and no tokens.
  EXPECT_EQ(nothing.line_starts(), (std::vector<std::size_t>{0, 0}));
  auto result = nothing.tokenize();
  ASSERT_EQ(result.index(), 0u);
  EXPECT_TRUE(std::get<0>(result).empty());
}

TEST(Lexer, ByteRangesBecomeLinesAndColumns) {
  struct Case {
    std::size_t start;
    std::size_t end;
    Span span;
  };
  // Line starts: 0, 4, 9, 10, 10.
  const std::string text = "ab\r\ncdef\n\n";
  const Case cases[] = {
      {0, 2, Span{"f.zk", 1, 1, 1, 3}},
      {3, 4, Span{"f.zk", 1, 4, 2, 1}},    // the line feed itself is on line 1
      {5, 8, Span{"f.zk", 2, 2, 2, 5}},
      {9, 10, Span{"f.zk", 3, 1, 5, 1}},   // the end of the text: the last of the repeated starts
  };
  Lexer lexer(text);
  for (const auto& c : cases) {
    EXPECT_EQ(common::debug_text(lexer.byte_to_span(c.start, c.end, "f.zk")), common::debug_text(c.span))
        << c.start << ".." << c.end;
  }
}

// The whole diagnostic of a lexical error: message, span with an empty file
// name, the one suggestion, level error, nothing else.
TEST(Lexer, ErrorBecomesOneDiagnostic) {
  error::Diagnostic d = lex_error("let a = 1;\nlet b = a & 2;\n");
  error::Diagnostic expected;
  expected.message = "unexpected character '&'";
  expected.span = Span{"", 2, 11, 2, 12};
  expected.suggestions = {"check for typos or unsupported syntax"};
  expected.level = error::DiagnosticLevel::Error;
  EXPECT_EQ(common::debug_text(d), common::debug_text(expected));
}

TEST(Lexer, ErrorsNameTheirFirstCharacterAndCoverIt) {
  struct Case {
    std::string text;
    std::string message;
    Span span;
  };
  // When the bad character ends the text its end is the text length, the last line start, so "#"
  // spans 1:1 to 2:1. Form feed and NUL are errors; the NUL message is built with an explicit
  // length because the literal holds a zero byte.
  const Case cases[] = {
      {"a&b", "unexpected character '&'", {"", 1, 2, 1, 3}},
      {"a | b", "unexpected character '|'", {"", 1, 3, 1, 4}},
      {"a % b", "unexpected character '%'", {"", 1, 3, 1, 4}},
      {"x @y", "unexpected character '@'", {"", 1, 3, 1, 4}},
      {"#", "unexpected character '#'", {"", 1, 1, 2, 1}},
      {"a\n\nab\\", "unexpected character '\\'", {"", 3, 3, 4, 1}},
      {"a\n\nab~c\n", "unexpected character '~'", {"", 3, 3, 3, 4}},
      {"x\x0c", "unexpected character '\x0c'", {"", 1, 2, 2, 1}},  // form feed is no whitespace
      {std::string("a\0b", 3), std::string("unexpected character '\0'", 24), {"", 1, 2, 1, 3}},
      // Characters outside ASCII: the span covers all bytes of the character.
      {"ab\xc3\xa9", "unexpected character '\xc3\xa9'", {"", 1, 3, 2, 1}},
      {"ab\xc3\xa9 x", "unexpected character '\xc3\xa9'", {"", 1, 3, 1, 5}},
      {"\xe2\x82\xac=1", "unexpected character '\xe2\x82\xac'", {"", 1, 1, 1, 4}},
      {"\xf0\x9f\x98\x80;", "unexpected character '\xf0\x9f\x98\x80'", {"", 1, 1, 1, 5}},
      {"\xef\xbb\xbflet", "unexpected character '\xef\xbb\xbf'", {"", 1, 1, 1, 4}},  // byte-order mark
      {"\xc2\xa0x", "unexpected character '\xc2\xa0'", {"", 1, 1, 1, 3}},            // no-break space
      // Bytes that are no UTF-8 show as the replacement character.
      {"a \xff b", "unexpected character '\xef\xbf\xbd'", {"", 1, 3, 1, 4}},
      {"\x80\x80\x80 b", "unexpected character '\xef\xbf\xbd'", {"", 1, 1, 1, 4}},
      // Unterminated strings and block comments run to the end of the text.
      {"x = \"abc", "unexpected character '\"'", {"", 1, 5, 2, 1}},
      {"x = \"abc\n", "unexpected character '\"'", {"", 1, 5, 3, 1}},
      {"1\n/* x", "unexpected character '/'", {"", 2, 1, 3, 1}},
      {"/*/", "unexpected character '/'", {"", 1, 1, 2, 1}},
  };
  for (const auto& c : cases) {
    error::Diagnostic d = lex_error(c.text);
    EXPECT_EQ(d.message, c.message) << c.text;
    // The span is optional in a diagnostic, so the expected span is wrapped to compare.
    EXPECT_EQ(common::debug_text(d.span), common::debug_text(std::optional<Span>(c.span))) << c.text;
  }
}

TEST(Lexer, CarriageReturnLineEndsCountBytesInColumns) {
  TokenList tokens = lex_ok("a\r\n  bb\r\n");
  ASSERT_EQ(tokens.size(), 2u);
  Lexer lexer("a\r\n  bb\r\n");
  EXPECT_EQ(common::debug_text(lexer.byte_to_span(tokens[1].start, tokens[1].end, "")),
            common::debug_text(Span{"", 2, 3, 2, 5}));
  error::Diagnostic d = lex_error("a\r\n  b$\r\n");
  EXPECT_EQ(common::debug_text(d.span), common::debug_text(std::optional<Span>(Span{"", 2, 4, 2, 5})));
}

// A lexical error registered under the empty file name prints its excerpt;
// without it, the arrow line has nothing before the first colon.
TEST(Lexer, ErrorPrintsInTheReport) {
  const std::string text = "let s = \"ok\";\nlet t = s \xc3\xa9 1;\n";
  error::Diagnostics diagnostics;
  diagnostics.diagnostics.push_back(lex_error(text));
  const std::string header = "\x1b[1;31merror\x1b[0m: unexpected character '\xc3\xa9'\n";
  const std::string suggestion = "  \x1b[1;32m=\x1b[0m suggestion: check for typos or unsupported syntax\n";
  // Without a source, the report has only the header, the arrow line with an empty file name and
  // the suggestion, with ANSI colour codes around "error" and "=".
  EXPECT_EQ(diagnostics.report(), header + "  --> :2:11\n" + suggestion);

  diagnostics.add_source("", text);
  EXPECT_EQ(diagnostics.report(), header +
                                      "    1 | let s = \"ok\";\n"
                                      "    2 | let t = s \xc3\xa9 1;\n"
                                      "      |           ^^\n" +
                                      suggestion);
}

// Long runs are scanned several bytes at a time; every byte value, at every
// place of such a run, must end it exactly when it is no run character.
TEST(Lexer, LongRunsEndAtTheFirstByteOutsideThem) {
  auto is_ident_char = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (int value = 0; value < 256; ++value) {
    const auto c = static_cast<unsigned char>(value);
    for (std::size_t at = 1; at < 20; ++at) {
      // A 37-character identifier whose byte at position at (1 to 19) is replaced; the first byte
      // stays 'A' so a token always starts at 0.
      std::string ident = "Abcdefghijklmnopqrstuvwxyz_0123456789";
      ident[at] = static_cast<char>(c);
      Lexer lexer(ident);
      ASSERT_EQ(lexer.next_token(), Step::Token);
      // An identifier byte keeps the run going to the end of the text; any other byte ends the
      // token exactly at at.
      EXPECT_EQ(lexer.end(), is_ident_char(c) ? ident.size() : at) << "byte " << value << " at " << at;

      std::string blank(24, ' ');
      blank[at] = static_cast<char>(c);
      // Spaces with one replaced byte, then x: the first token starts at at unless that byte is
      // whitespace, in which case it starts at the x.
      blank += "x";
      Lexer spaces(blank);
      // The step result is not compared, as a byte that starts no token is still expected to leave
      // start() at it.
      spaces.next_token();
      EXPECT_EQ(spaces.start(), is_space(c) ? blank.size() - 1 : at) << "byte " << value << " at " << at;
    }
  }
}

TEST(Lexer, NextTokenStepsThroughTheTextAndStaysAtTheEnd) {
  Lexer lexer("a /* c */ 1");
  EXPECT_EQ(lexer.next_token(), Step::Token);
  EXPECT_EQ(lexer.token(), Token::ident("a"));
  EXPECT_EQ(lexer.next_token(), Step::Token);
  EXPECT_EQ(lexer.token(), Token::int_literal(1));
  // The comment is skipped, so the second token starts at byte 10.
  EXPECT_EQ(lexer.start(), 10u);
  EXPECT_EQ(lexer.end(), 11u);
  EXPECT_EQ(lexer.next_token(), Step::End);
  // At the end, further calls keep returning End.
  EXPECT_EQ(lexer.next_token(), Step::End);
}

// Any bytes end in a token list or one diagnostic. With tokens, the ranges
// rise through the text, and each token's own text lexes alone to the same
// token. Run under the sanitizers this also shows that nothing reads past
// the text.
TEST(Lexer, ArbitraryBytesEndInTokensOrOneDiagnostic) {
  // The alphabet holds bytes that begin every kind of token plus non-ASCII bytes; even rounds draw
  // from it and odd rounds from all 256 byte values.
  const std::string alphabet = "ab_Z09 .\t\n\r\"/*=!<>-&|+;{}%\xc3\xa9\x80\xff";
  // A fixed seed gives the same 3000 texts on every run.
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    std::size_t length = random() % 40;
    for (std::size_t i = 0; i < length; ++i) {
      text += round % 2 == 0 ? alphabet[random() % alphabet.size()] : static_cast<char>(random() % 256);
    }
    // An exact-size heap copy, so a read past its end is seen by the sanitizer.
    std::unique_ptr<char[]> exact(new char[text.size()]);
    std::copy(text.begin(), text.end(), exact.get());
    std::string_view view(exact.get(), text.size());
    Lexer lexer(view);
    auto result = lexer.tokenize();
    if (result.index() == 1) {
      const auto& d = std::get<1>(result);
      ASSERT_TRUE(d.span.has_value());
      // A failure always carries a span and the "unexpected character '" prefix.
      EXPECT_EQ(d.message.rfind("unexpected character '", 0), 0u);
      continue;
    }
    std::size_t previous_end = 0;
    for (const auto& t : std::get<0>(result)) {
      // Tokens must not overlap and must come in text order.
      ASSERT_LE(previous_end, t.start);
      // Every token covers at least one byte, and no range runs past the text.
      ASSERT_LT(t.start, t.end);
      ASSERT_LE(t.end, view.size());
      previous_end = t.end;
      // A token's slice, lexed alone, must give exactly that token, so each range covers the
      // token's whole text and nothing else.
      Lexer alone(view.substr(t.start, t.end - t.start));
      auto again = alone.tokenize();
      ASSERT_EQ(again.index(), 0u);
      ASSERT_EQ(std::get<0>(again).size(), 1u);
      EXPECT_EQ(std::get<0>(again)[0].token, t.token);
    }
  }
}

}  // namespace
