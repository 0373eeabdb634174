// Deep nesting ends in an ordinary failure, and programs whose statements
// are read again and again by abandoned alternatives still parse in time
// linear in their size. These tests check outcomes; a quadratic or
// exponential parser would not finish them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "parse_helpers.hpp"

namespace parser {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string outcome(const std::string& text) {
  auto r = grammar::parse_program(text);
  return r.ok() ? "ok" : r.error();
}

const std::string too_deep = std::string("Parse error: ") + grammar::too_deep_message + " (at offset ";

TEST(NestingLimit, VeryDeepInputFailsInOrder) {
  struct Case {
    const char* what;
    std::string text;
  };
  const int n = 100'000;
  const Case cases[] = {
      {"parentheses", "Program P { " + repeat("(", n) + "x" + repeat(")", n) + " }"},
      {"prefix operators", "Program P { " + repeat("!", n) + "x }"},
      {"blocks", "Program P { " + repeat("{", n) + repeat("}", n) + " }"},
      {"if statements", "Program P { " + repeat("if (a) { ", n) + repeat("} ", n) + "}"},
      {"call arguments", "Program P { " + repeat("f(", n) + repeat(")", n) + " }"},
      {"indexes", "Program P { a" + repeat("[a", n) + repeat("]", n) + " }"},
      {"entities", "Program P { " + repeat("Entity E { ", n) + repeat("} ", n) + "}"},
      {"unclosed parentheses", "Program P { " + repeat("(", n)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.text).rfind(too_deep, 0), 0u) << c.what;
  }
}

TEST(NestingLimit, ExactMessageForParentheses) {
  // The statement is level 1, its expression level 2, and the expression
  // inside the 254th "(" is level 256; the one inside the 255th is refused.
  std::string text = "Program P { " + repeat("(", 1000) + "x" + repeat(")", 1000) + " }";
  std::size_t offset = 12 + 255;
  EXPECT_EQ(outcome(text), too_deep + std::to_string(offset) + ", near \"..." + repeat("(", 40) + "...\")");
}

TEST(NestingLimit, NestingBelowTheLimitParses) {
  const int n = 200;
  std::string parens = "Program P { " + repeat("(", n) + "x" + repeat(")", n) + " }";
  auto r = grammar::parse_program(parens);
  ASSERT_TRUE(r.ok()) << r.error();
  // No node for the parentheses: the identifier and the program.
  EXPECT_EQ(testing_support::dump(r->arena), "0: Identifier(\"x\")\n1: Program { name: \"P\", body: [0] }\n");

  std::string blocks = "Program P { " + repeat("{ ", n) + repeat("} ", n) + "}";
  auto b = grammar::parse_program(blocks);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->arena.size(), static_cast<std::size_t>(n + 1));
  EXPECT_EQ(common::debug_text(b->arena.get(n - 1)), "Block([" + std::to_string(n - 2) + "])");

  std::string prefix = "Program P { " + repeat("-", n) + "1 }";
  EXPECT_EQ(outcome(prefix), "ok");
}

// A statement that fails deep inside nested blocks is read again by the
// later alternatives at every level. The outcome must not depend on the
// depth, and the deep cases must finish.
TEST(Rereading, FailureDeepInsideNestedStatementsIsLinear) {
  struct Shape {
    const char* open;
    const char* close;
    std::size_t offset;  // where the outermost statement list stops
  };
  const Shape shapes[] = {
      {"if (a) { ", "} ", 19},                // «if (a)» is read as a call, then the block fails
      {"while (a) { ", "} ", 22},             // likewise
      {"Entity E { ", "} ", 21},              // «Entity», then «E», then the block fails
      {"Function f() { ", "} ", 25},          // «Function», then the call «f() », then the block fails
      {"View { ", "} ", 17},                  // «View», then the block fails
      {"Loop(i from 0 to 9) { ", "} ", 16},   // «Loop», then «(i» lacks its ")"
  };
  for (const Shape& s : shapes) {
    std::string shallow;
    for (int depth : {10, 60}) {
      std::string text = "Program P { " + repeat(s.open, depth) + "x = 1; " + repeat(s.close, depth) + "}";
      std::string got = outcome(text);
      std::string expected_start = "Parse error: zkparse error: literal word (at offset " + std::to_string(s.offset) + ",";
      EXPECT_EQ(got.rfind(expected_start, 0), 0u) << s.open << depth << ": " << got;
      if (depth == 10) {
        shallow = got;
      } else {
        EXPECT_EQ(got, shallow) << s.open;
      }
    }
  }
}

TEST(Rereading, ValidDeepNestingWithAbandonedAlternativesIsLinear) {
  // Each «if» without a matching block form is tried as several statement
  // forms; the inner blocks must not be read once per combination.
  std::string text = "Program P { " + repeat("Entity E { if (a) { ", 60) + "x; " + repeat("} } ", 60) + "}";
  auto r = grammar::parse_program(text);
  ASSERT_TRUE(r.ok()) << r.error();
  // The innermost statement is reached through 60 entities and 60 ifs.
  const ast::AstNode& root = r->arena.get(r->root);
  ASSERT_EQ(root.index(), 0u);
  EXPECT_EQ(std::get<ast::Program>(root).body.size(), 1u);
}

TEST(Rereading, UnclosedMethodCallsAreLinear) {
  // A method whose arguments fail is a field access; the plain call form at
  // the same place would read the same arguments again.
  std::string text = "Program P { x = " + repeat("a.f(", 60) + " }";
  EXPECT_EQ(outcome(text).rfind("Parse error: zkparse error: literal word (at offset 14,", 0), 0u);
  ast::AstArena arena;
  grammar::ParseContext ctx(arena);
  std::string chain = repeat("a.f(", 60);
  auto r = grammar::or_expr(ctx, error::Input(chain));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(common::debug_text(arena.get(r.value)), "FieldAccess { object: 0, field: \"f\" }");
  EXPECT_EQ(r.rest.rest(), chain.substr(3));
}

}  // namespace
}  // namespace parser
