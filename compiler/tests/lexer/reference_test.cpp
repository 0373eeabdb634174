// The lexer finds most token ends in bit masks over blocks of the text and
// leaves the rest to a byte-by-byte scan. Here both are checked against a
// plain reading of the token rules, one byte at a time, over many generated
// texts whose tokens, blanks and comments fall at every place of a block.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "lexer/lexer.hpp"
#include "lexer/token.hpp"

namespace {

using lexer::lexer::Lexer;
using lexer::lexer::Step;
using lexer::token::Token;

struct Found {
  Token::Kind kind;
  std::size_t start;
  std::size_t end;
};

// The tokens of a text, or the range of its first lexical error.
struct Reading {
  std::vector<Found> tokens;
  std::optional<std::pair<std::size_t, std::size_t>> error;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The token rules read one byte at a time, with every look-ahead checked
// against the length of the text.
Reading read_by_rules(std::string_view text) {
  Reading reading;
  const std::size_t n = text.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(text[i]) : -1; };
  std::size_t i = 0;
  for (;;) {
    // Whitespace and comments.
    for (;;) {
      if (i < n && is_blank(text[i])) {
        ++i;
      } else if (at(i) == '/' && at(i + 1) == '/') {
        while (i < n && text[i] != '\n') ++i;
      } else if (at(i) == '/' && at(i + 1) == '*') {
        std::size_t close = i + 2;
        while (close + 1 < n && !(text[close] == '*' && text[close + 1] == '/')) ++close;
        if (close + 1 >= n) {
          reading.error = {i, n};
          return reading;
        }
        i = close + 2;
      } else {
        break;
      }
    }
    if (i == n) return reading;

    const std::size_t start = i;
    const char c = text[i];
    auto token = [&](Token::Kind kind, std::size_t length) {
      reading.tokens.push_back({kind, start, start + length});
      i = start + length;
    };
    if (is_letter(c)) {
      while (i < n && (is_letter(text[i]) || is_digit(text[i]))) ++i;
      auto keyword = lexer::token::keyword(text.substr(start, i - start));
      reading.tokens.push_back({keyword.value_or(Token::Ident), start, i});
      continue;
    }
    if (is_digit(c)) {
      while (i < n && is_digit(text[i])) ++i;
      Token::Kind kind = Token::Int;
      if (at(i) == '.' && i + 1 < n && is_digit(text[i + 1])) {
        i += 1;
        while (i < n && is_digit(text[i])) ++i;
        kind = Token::Float;
      }
      reading.tokens.push_back({kind, start, i});
      continue;
    }
    if (c == '"') {
      std::size_t close = text.find('"', start + 1);
      if (close == std::string_view::npos) {
        reading.error = {start, n};
        return reading;
      }
      token(Token::String, close + 1 - start);
      continue;
    }
    bool matched = false;
    for (int kind = Token::Plus; kind <= Token::RBracket && !matched; ++kind) {
      std::string_view spelling = lexer::token::kind_text(static_cast<Token::Kind>(kind));
      if (spelling.size() == 2 && text.substr(start, 2) == spelling) {
        token(static_cast<Token::Kind>(kind), 2);
        matched = true;
      }
    }
    for (int kind = Token::Plus; kind <= Token::RBracket && !matched; ++kind) {
      std::string_view spelling = lexer::token::kind_text(static_cast<Token::Kind>(kind));
      if (spelling.size() == 1 && spelling[0] == c) {
        token(static_cast<Token::Kind>(kind), 1);
        matched = true;
      }
    }
    if (matched) continue;
    std::size_t end = start + 1;
    while (end < n && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    reading.error = {start, end};
    return reading;
  }
}

// Texts made of pieces that lex alone: names and keywords of every length,
// numbers, operators, strings, comments and whitespace runs, so that long
// and short runs start and end at every place of a block. A few rounds also
// put in bytes that are errors, unterminated strings and comments.
class TextMaker {
 public:
  explicit TextMaker(std::uint32_t seed) : random_(seed) {}

  std::string text(std::size_t pieces, bool with_errors) {
    std::string out;
    for (std::size_t k = 0; k < pieces; ++k) piece(out, with_errors);
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return random_() % n; }

  void run(std::string& out, std::string_view alphabet, std::size_t length) {
    for (std::size_t k = 0; k < length; ++k) out += alphabet[pick(alphabet.size())];
  }

  // Mostly short runs, sometimes runs longer than a block or a window.
  std::size_t length() { return pick(8) == 0 ? pick(90) : pick(14); }

  void piece(std::string& out, bool with_errors) {
    static const char* const keywords[] = {"program", "function", "if", "else", "loop", "while", "for", "return",
                                           "var", "let", "const", "true", "false", "null", "import", "from",
                                           "as", "entity", "component", "system", "actor", "on", "state", "view",
                                           "model", "tensor", "differentiable", "async", "await", "componentx",
                                           "differentiablee", "differentiabl", "i", "x1"};
    static const char* const operators[] = {"+", "-", "*", "/", "=", "==", "!=", "<", ">", "<=", ">=", "&&",
                                            "||", "!", ".", ",", ";", ":", "->", "=>", "(", ")", "{", "}",
                                            "[", "]", "===", "=>>", "-->", "..", "/ /", "*/"};
    static const char* const errors[] = {"&",    "|",    "%",        "@",    "#",    "$",
                                         "~",    "?",    "'",        "`",    "\\",   "\x01",
                                         "\x0b", "\x80", "\xc3\xa9", "\xff", "\xe2\x82\xac",
                                         "\"unterminated", "/* open"};
    const std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789";
    switch (pick(with_errors ? 12 : 11)) {
      case 0:
      case 1:
        out += static_cast<char>(letters[pick(53)]);
        run(out, letters, length());
        break;
      case 2:
        out += keywords[pick(std::size(keywords))];
        break;
      case 3:
        run(out, "0123456789", 1 + length());
        if (pick(2) == 0) {
          out += '.';
          run(out, "0123456789", pick(3) == 0 ? 0 : 1 + length());
        }
        break;
      case 4:
      case 5:
        out += operators[pick(std::size(operators))];
        break;
      case 6:
        out += '"';
        run(out, "ab \n\\/*'#\xc3\xa9", length());
        out += '"';
        break;
      case 7:
        out += "//";
        run(out, "ab \t*/\"", length());
        if (pick(4) != 0) out += '\n';
        break;
      case 8:
        out += "/*";
        run(out, "ab \n*/", length());
        out += pick(2) == 0 ? "*/" : "**/";
        break;
      case 9:
      case 10:
        run(out, pick(3) == 0 ? " \n\t\r" : " ", 1 + length());
        break;
      default: {
        // A NUL byte written into the text, not only its end.
        if (pick(3) == 0) {
          out += '\0';
          break;
        }
        out += errors[pick(std::size(errors))];
        break;
      }
    }
    // Most pieces are followed by a blank, as in written text.
    if (pick(3) != 0) out += ' ';
  }

  std::mt19937 random_;
};

void expect_same_as_rules(std::string_view text, const std::string& label) {
  const Reading expected = read_by_rules(text);

  // The list, in one run.
  Lexer lexer(text);
  auto result = lexer.tokenize();
  if (expected.error) {
    ASSERT_EQ(result.index(), 1u) << label;
    const auto& diagnostic = std::get<1>(result);
    error::Span span = Lexer(text).byte_to_span(expected.error->first, expected.error->second, {});
    ASSERT_TRUE(diagnostic.span.has_value()) << label;
    EXPECT_EQ(diagnostic.span->line, span.line) << label;
    EXPECT_EQ(diagnostic.span->column, span.column) << label;
    EXPECT_EQ(diagnostic.span->end_line, span.end_line) << label;
    EXPECT_EQ(diagnostic.span->end_column, span.end_column) << label;
  } else {
    ASSERT_EQ(result.index(), 0u) << label << ": " << std::get<1>(result).message;
    const auto& tokens = std::get<0>(result);
    ASSERT_EQ(tokens.size(), expected.tokens.size()) << label;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      ASSERT_EQ(tokens.kind(k), expected.tokens[k].kind) << label << " token " << k;
      ASSERT_EQ(tokens.start(k), expected.tokens[k].start) << label << " token " << k;
      ASSERT_EQ(tokens.end(k), expected.tokens[k].end) << label << " token " << k;
    }
    // Names and texts are the bytes of the range (strings without quotes).
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      const auto spanned = tokens[k];
      std::string_view bytes = text.substr(spanned.start, spanned.end - spanned.start);
      if (spanned.token.kind == Token::Ident) {
        EXPECT_EQ(std::get<common::ShortString>(spanned.token.payload).view(), bytes) << label;
      } else if (spanned.token.kind == Token::String) {
        EXPECT_EQ(std::get<common::ShortString>(spanned.token.payload).view(), bytes.substr(1, bytes.size() - 2))
            << label;
      }
    }
  }

  // The next-token step, one token at a time.
  Lexer stepper(text);
  for (std::size_t k = 0;; ++k) {
    Step step = stepper.next_token();
    if (step == Step::End) {
      EXPECT_FALSE(expected.error) << label;
      EXPECT_EQ(k, expected.tokens.size()) << label;
      break;
    }
    if (step == Step::Error) {
      ASSERT_TRUE(expected.error) << label;
      EXPECT_EQ(k, expected.tokens.size()) << label;
      EXPECT_EQ(stepper.start(), expected.error->first) << label;
      EXPECT_EQ(stepper.end(), expected.error->second) << label;
      break;
    }
    ASSERT_LT(k, expected.tokens.size()) << label;
    ASSERT_EQ(stepper.token().kind, expected.tokens[k].kind) << label << " step " << k;
    ASSERT_EQ(stepper.start(), expected.tokens[k].start) << label << " step " << k;
    ASSERT_EQ(stepper.end(), expected.tokens[k].end) << label << " step " << k;
  }
}

TEST(LexerAgainstRules, GeneratedTexts) {
  TextMaker maker(2026);
  for (int round = 0; round < 4000; ++round) {
    const bool with_errors = round % 4 == 3;
    std::string text = maker.text(1 + static_cast<std::size_t>(round % 60), with_errors);
    // An exact-size heap copy, so a read past its end is seen by the sanitizer.
    std::unique_ptr<char[]> exact(new char[text.size()]);
    std::copy(text.begin(), text.end(), exact.get());
    expect_same_as_rules(std::string_view(exact.get(), text.size()), "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

// Every cut of one text that holds each kind of piece: tokens then stop at
// every place of a block and of a window, and at the end of the text.
TEST(LexerAgainstRules, EveryPrefixOfAText) {
  const std::string text =
      "let position_of_the_enemy_in_the_world: float = 12.375 + 0.5 * clamp(velocity, 3);\n"
      "        // keep the score within bounds\n"
      "\t\r\n    if a >= b && c != d || !e { x = \"frame \\ /* */\" -> y => z; } /* a ** b **/ 123456789012345\n"
      "differentiable function component_x(v: int) -> float { return 1.2.3 / 7; }";
  for (std::size_t length = 0; length <= text.size(); ++length) {
    std::unique_ptr<char[]> exact(new char[length]);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length), exact.get());
    expect_same_as_rules(std::string_view(exact.get(), length), "length " + std::to_string(length));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
