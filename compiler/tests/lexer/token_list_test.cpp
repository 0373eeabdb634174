#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/debug_text.hpp"
#include "lexer/lexer.hpp"
#include "lexer/token.hpp"

namespace {

using lexer::lexer::Lexer;
using lexer::lexer::SpannedToken;
using lexer::lexer::Step;
using lexer::lexer::TokenList;
using lexer::token::Token;

TokenList tokens_of(std::string_view text) {
  Lexer lexer(text);
  auto result = lexer.tokenize();
  if (result.index() != 0) {
    ADD_FAILURE() << "lexing failed: " << std::get<1>(result).message;
    return {};
  }
  return std::get<0>(std::move(result));
}

// The tokens the next-token step finds, one by one, with their payloads.
std::vector<SpannedToken> stepped(std::string_view text) {
  Lexer lexer(text);
  std::vector<SpannedToken> tokens;
  while (lexer.next_token() == Step::Token) tokens.push_back({lexer.token(), lexer.start(), lexer.end()});
  return tokens;
}

// The list reads names and values from a copy of the text it owns, so it
// outlives the text it was made from. Run under the sanitizers this also
// shows that nothing reads the freed text.
TEST(TokenList, OutlivesItsText) {
  auto text = std::make_unique<std::string>(
      "let a_name_longer_than_the_inline_part = \"a string longer than the inline part\" + 12 * 0.25;");
  TokenList tokens = tokens_of(*text);
  text->assign(text->size(), '#');
  text.reset();
  EXPECT_EQ(common::debug_text(tokens),
            "[SpannedToken { token: Let, start: 0, end: 3 }, "
            "SpannedToken { token: Ident(\"a_name_longer_than_the_inline_part\"), start: 4, end: 38 }, "
            "SpannedToken { token: Assign, start: 39, end: 40 }, "
            "SpannedToken { token: String(\"a string longer than the inline part\"), start: 41, end: 79 }, "
            "SpannedToken { token: Plus, start: 80, end: 81 }, "
            "SpannedToken { token: Int(12), start: 82, end: 84 }, "
            "SpannedToken { token: Star, start: 85, end: 86 }, "
            "SpannedToken { token: Float(0.25), start: 87, end: 91 }, "
            "SpannedToken { token: Semicolon, start: 91, end: 92 }]");
  TokenList copy = tokens;
  EXPECT_EQ(copy, tokens);
  EXPECT_EQ(copy.kind(1), Token::Ident);
  EXPECT_EQ(copy.start(3), 41u);
  EXPECT_EQ(copy.end(3), 79u);
}

// Keywords are told from other words both with 16 bytes of text after their
// start and close to the end of the text, where fewer are left; words of 15
// and 16 bytes and longer words that begin with a keyword stay identifiers.
TEST(TokenList, ReadsTheSameTokensAsTheNextTokenStep) {
  std::string words;
  for (int kind = Token::Program; kind < Token::Plus; ++kind) {
    std::string keyword(lexer::token::kind_text(static_cast<Token::Kind>(kind)));
    words += keyword + " " + keyword + "s x" + keyword + " " + keyword + "_and_more_than_sixteen_bytes ";
  }
  words += "abcdefghijklmno abcdefghijklmnop _ a1 9223372036854775808 007 3.50 \"\" \"q\" -> => != ";
  for (const std::string& text : {words, words + "program", words + "differentiable", words + "functio"}) {
    TokenList tokens = tokens_of(text);
    std::vector<SpannedToken> expected = stepped(text);
    ASSERT_EQ(tokens.size(), expected.size());
    std::size_t i = 0;
    for (SpannedToken token : tokens) {
      EXPECT_EQ(common::debug_text(token), common::debug_text(expected[i])) << "token " << i;
      ++i;
    }
  }
  // Each keyword, then three identifiers made from it.
  TokenList tokens = tokens_of(words);
  for (int kind = Token::Program; kind < Token::Plus; ++kind) {
    std::size_t first = static_cast<std::size_t>(kind) * 4;
    EXPECT_EQ(tokens.kind(first), kind) << lexer::token::kind_name(static_cast<Token::Kind>(kind));
    for (std::size_t i = first + 1; i < first + 4; ++i) EXPECT_EQ(tokens.kind(i), Token::Ident) << i;
  }
  EXPECT_EQ(stepped("a differentiable").back().token.kind, Token::Differentiable);
  EXPECT_EQ(stepped("a differentiable       ").back().token.kind, Token::Differentiable);
}

// The current token is the last one found: it stays so when the step then
// finds the end or an error, and after the whole list is made.
TEST(TokenList, CurrentTokenIsTheLastOneFound) {
  Lexer lexer("x 1.5 \"s\"");
  ASSERT_EQ(lexer.next_token(), Step::Token);
  ASSERT_EQ(lexer.next_token(), Step::Token);
  EXPECT_EQ(lexer.token(), Token::float_literal(1.5));
  ASSERT_EQ(lexer.next_token(), Step::Token);
  ASSERT_EQ(lexer.next_token(), Step::End);
  EXPECT_EQ(lexer.token(), Token::string_literal("s"));

  Lexer broken("ab $");
  ASSERT_EQ(broken.next_token(), Step::Token);
  ASSERT_EQ(broken.next_token(), Step::Error);
  EXPECT_EQ(broken.token(), Token::ident("ab"));
  EXPECT_EQ(broken.start(), 3u);

  Lexer whole("let total");
  ASSERT_EQ(whole.tokenize().index(), 0u);
  EXPECT_EQ(whole.token(), Token::ident("total"));
  EXPECT_EQ(whole.start(), 9u);
}

// The list goes on from where the next-token step stands.
TEST(TokenList, TokenizeContinuesAfterTheSteps) {
  Lexer lexer("a b c");
  ASSERT_EQ(lexer.next_token(), Step::Token);
  auto result = lexer.tokenize();
  ASSERT_EQ(result.index(), 0u);
  EXPECT_EQ(common::debug_text(std::get<0>(result)),
            "[SpannedToken { token: Ident(\"b\"), start: 2, end: 3 }, "
            "SpannedToken { token: Ident(\"c\"), start: 4, end: 5 }]");
}

}  // namespace
