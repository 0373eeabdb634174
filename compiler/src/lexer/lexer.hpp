#pragma once

// The lexer cuts Zelk source text into tokens with their byte ranges, or
// stops at the first lexical error with one diagnostic. The compilation
// session runs it as a lexical check before parsing and uses only the count
// of tokens; the parser reads the text itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/short_string.hpp"
#include "error/error.hpp"
#include "lexer/token.hpp"

namespace lexer::lexer {

using token::Token;

// A token with its byte range in the text: [start, end).
struct SpannedToken {
  Token token;
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const SpannedToken&, const SpannedToken&) = default;
};

// Debug text: SpannedToken { token: Ident("x"), start: 0, end: 1 }.
void debug_write(std::string& out, const SpannedToken& token);

using TokenList = std::vector<SpannedToken>;

// What one next-token step found.
enum class Step : std::uint8_t {
  Token,  // a token, now current, with its range
  End,    // nothing but whitespace and comments was left
  Error,  // a lexical error over the current range
};

// The outcome of `tokenize`: the tokens in text order (index 0), or the
// diagnostic of the first lexical error (index 1).
using Tokenized = std::variant<TokenList, error::Diagnostic>;

// One lexer per source text. It borrows the text, which must outlive it.
class Lexer {
 public:
  // Builds the line-start table and stands at offset 0 with no current token.
  explicit Lexer(std::string_view source);

  // The next-token step: from the end of the current token, skips whitespace
  // and comments and recognises one token, or finds the end of the text, or
  // a lexical error. `token()`, `start()` and `end()` then describe it.
  Step next_token();

  const Token& token() const noexcept { return token_; }
  std::size_t start() const noexcept { return start_; }
  std::size_t end() const noexcept { return end_; }

  // Runs the next-token step to the end of the text. At the first lexical
  // error the tokens collected so far are dropped and the error's diagnostic
  // is returned instead: "unexpected character '{}'" with the first
  // character of the erroneous text.
  Tokenized tokenize();

  // The line and column of both ends of a byte range, in a span naming `file`.
  error::Span byte_to_span(std::size_t start, std::size_t end, common::ShortString file) const;

  // 0, one past each line feed in text order, then the length of the text.
  const std::vector<std::size_t>& line_starts() const noexcept { return line_starts_; }

  std::string_view source() const noexcept { return source_; }

 private:
  std::string_view source_;
  std::vector<std::size_t> line_starts_;
  Token token_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace lexer::lexer
