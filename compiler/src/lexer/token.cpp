/*
 * Builds two tables from the `ZK_TOKEN_KINDS` list, indexed by kind number: the names as written
 * in the code and the exact spellings. The name, spelling and keyword lookups read these tables,
 * and `debug_write` picks its output by which payload alternative the token holds.
 */
#include "lexer/token.hpp"

#include <array>

#include "common/debug_text.hpp"

namespace lexer::token {

namespace {

constexpr std::array<std::string_view, Token::kind_count> kind_names = {
#define ZK_TOKEN_NAME(name, text) #name,
    ZK_TOKEN_KINDS(ZK_TOKEN_NAME)
#undef ZK_TOKEN_NAME
};

constexpr std::array<std::string_view, Token::kind_count> kind_texts = {
#define ZK_TOKEN_TEXT(name, text) text,
    ZK_TOKEN_KINDS(ZK_TOKEN_TEXT)
#undef ZK_TOKEN_TEXT
};

// The keywords are the kinds before the first operator.
constexpr std::size_t keyword_count = Token::Plus;

}  // namespace

std::string_view kind_name(Token::Kind kind) noexcept {
  // A byte cast to `Kind` past 58 gives "?" instead of reading past the table.
  if (kind >= kind_names.size()) return "?";
  return kind_names[kind];
}

std::string_view kind_text(Token::Kind kind) noexcept {
  if (kind >= kind_texts.size()) return "";
  return kind_texts[kind];
}

std::optional<Token::Kind> keyword(std::string_view word) noexcept {
  // A linear scan over the 29 keyword spellings, compared exactly, so "Program" is no keyword.
  for (std::size_t i = 0; i < keyword_count; ++i) {
    if (kind_texts[i] == word) return static_cast<Token::Kind>(i);
  }
  return std::nullopt;
}

void debug_write(std::string& out, const Token& token) {
  std::string_view name = kind_name(token.kind);
  // The case numbers follow the order of the `Payload` alternatives: 1 is double, 2 is int64, 3 is
  // ShortString.
  switch (token.payload.index()) {
    case 0:
      out += name;
      return;
    case 1:
      common::Tuple(out, name).field(std::get<1>(token.payload)).finish();
      return;
    case 2:
      common::Tuple(out, name).field(std::get<2>(token.payload)).finish();
      return;
    case 3:
      common::Tuple(out, name).field(std::get<3>(token.payload)).finish();
      return;
  }
}

}  // namespace lexer::token
