// The expression grammar: precedence levels, one operator per level for
// comparison, "+" and "*", prefix operators, postfix forms and primaries.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "parse_helpers.hpp"

namespace parser {
namespace {

using testing_support::run_rule;

// One expression text and the dump that run_rule must give for it: the arena nodes by id in
// creation order, then "root" with the returned id and "rest" with the unread text, or "error
// <message> at <offset>" on failure.
struct Case {
  std::string_view text;
  std::string expected;
};

// The source text is streamed after a mismatch so the report names the failing case among many in
// one loop.
void check_or_expr(const Case& c) { EXPECT_EQ(run_rule(grammar::or_expr, c.text), c.expected) << c.text; }

// Operands are created before the node that joins them, so in "a + b * c" the Mul is node 3 and
// the Add root is node 4. "*" binds tighter than "+", parentheses override that, and "&&" binds
// tighter than "||". Chains of "||" and "&&" nest to the right: "a || b || c" builds Or(1, 2)
// first as node 3, then Or(0, 3).
TEST(OrExpr, PrecedenceAndGrouping) {
  const Case cases[] = {
      {"a + b * c",
       "0: Identifier(\"a\")\n1: Identifier(\"b\")\n2: Identifier(\"c\")\n"
       "3: Binary { op: Mul, left: 1, right: 2 }\n4: Binary { op: Add, left: 0, right: 3 }\nroot 4\nrest "},
      {"a * b + c",
       "0: Identifier(\"a\")\n1: Identifier(\"b\")\n2: Binary { op: Mul, left: 0, right: 1 }\n"
       "3: Identifier(\"c\")\n4: Binary { op: Add, left: 2, right: 3 }\nroot 4\nrest "},
      {"(a + b) * c",
       "0: Identifier(\"a\")\n1: Identifier(\"b\")\n2: Binary { op: Add, left: 0, right: 1 }\n"
       "3: Identifier(\"c\")\n4: Binary { op: Mul, left: 2, right: 3 }\nroot 4\nrest "},
      {"a < b && b < c || d",
       "0: Identifier(\"a\")\n1: Identifier(\"b\")\n2: Binary { op: Lt, left: 0, right: 1 }\n"
       "3: Identifier(\"b\")\n4: Identifier(\"c\")\n5: Binary { op: Lt, left: 3, right: 4 }\n"
       "6: Binary { op: And, left: 2, right: 5 }\n7: Identifier(\"d\")\n8: Binary { op: Or, left: 6, right: 7 }\n"
       "root 8\nrest "},
      {"a || b || c",
       "0: Identifier(\"a\")\n1: Identifier(\"b\")\n2: Identifier(\"c\")\n"
       "3: Binary { op: Or, left: 1, right: 2 }\n4: Binary { op: Or, left: 0, right: 3 }\nroot 4\nrest "},
      {"a&&b&&c",
       "0: Identifier(\"a\")\n1: Identifier(\"b\")\n2: Identifier(\"c\")\n"
       "3: Binary { op: And, left: 1, right: 2 }\n4: Binary { op: And, left: 0, right: 3 }\nroot 4\nrest "},
      {"x % 2 != 0",
       "0: Identifier(\"x\")\n1: IntLiteral(2)\n2: Binary { op: Mod, left: 0, right: 1 }\n3: IntLiteral(0)\n"
       "4: Binary { op: Neq, left: 2, right: 3 }\nroot 4\nrest "},
      {"a/b", "0: Identifier(\"a\")\n1: Identifier(\"b\")\n2: Binary { op: Div, left: 0, right: 1 }\nroot 2\nrest "},
      {"a - b", "0: Identifier(\"a\")\n1: Identifier(\"b\")\n2: Binary { op: Sub, left: 0, right: 1 }\nroot 2\nrest "},
  };
  for (const Case& c : cases) check_or_expr(c);
}

// Each operator gives the same three nodes between a and b; only the op name in node 2 changes.
TEST(OrExpr, ComparisonOperators) {
  const std::pair<std::string_view, std::string_view> ops[] = {{"==", "Eq"}, {"!=", "Neq"}, {"<=", "Le"},
                                                                {">=", "Ge"}, {"<", "Lt"},   {">", "Gt"}};
  for (const auto& [text, name] : ops) {
    // For example, "<=" gives "a <= b", and the expected node 2 is "Binary { op: Le, left: 0,
    // right: 1 }".
    std::string src = "a " + std::string(text) + " b";
    check_or_expr({src, "0: Identifier(\"a\")\n1: Identifier(\"b\")\n2: Binary { op: " + std::string(name) +
                            ", left: 0, right: 1 }\nroot 2\nrest "});
  }
}

// Unlike "||" and "&&", the "+", "-", "*", "/" and "==" levels take one operator at most. After "a
// + b" the parse stops with " + c" as rest, and the space before the operator stays unread.
TEST(OrExpr, OneOperatorPerLevelLeavesTheRest) {
  const Case cases[] = {
      {"a + b + c",
       "0: Identifier(\"a\")\n1: Identifier(\"b\")\n2: Binary { op: Add, left: 0, right: 1 }\nroot 2\nrest  + c"},
      {"a - b - c",
       "0: Identifier(\"a\")\n1: Identifier(\"b\")\n2: Binary { op: Sub, left: 0, right: 1 }\nroot 2\nrest  - c"},
      {"a * b / c",
       "0: Identifier(\"a\")\n1: Identifier(\"b\")\n2: Binary { op: Mul, left: 0, right: 1 }\nroot 2\nrest  / c"},
      {"a == b == c",
       "0: Identifier(\"a\")\n1: Identifier(\"b\")\n2: Binary { op: Eq, left: 0, right: 1 }\nroot 2\nrest  == c"},
      // A failing operand after "+" is discarded and the operator left alone.
      {"a + )", "0: Identifier(\"a\")\nroot 0\nrest  + )"},
      {"a = 5", "0: Identifier(\"a\")\nroot 0\nrest  = 5"},
  };
  for (const Case& c : cases) check_or_expr(c);
}

// Prefix operators nest, with the inner one created first: "!!x" gives Not(0) as node 1, then
// Not(1) as node 2. A space between "-" and its operand is accepted. In "a - -b" the second "-" is
// read as a prefix operator on b.
TEST(OrExpr, PrefixOperators) {
  const Case cases[] = {
      {"-x", "0: Identifier(\"x\")\n1: Unary { op: Neg, operand: 0 }\nroot 1\nrest "},
      {"!!x",
       "0: Identifier(\"x\")\n1: Unary { op: Not, operand: 0 }\n2: Unary { op: Not, operand: 1 }\nroot 2\nrest "},
      {"- 5", "0: IntLiteral(5)\n1: Unary { op: Neg, operand: 0 }\nroot 1\nrest "},
      {"a - -b",
       "0: Identifier(\"a\")\n1: Identifier(\"b\")\n2: Unary { op: Neg, operand: 1 }\n"
       "3: Binary { op: Sub, left: 0, right: 2 }\nroot 3\nrest "},
  };
  for (const Case& c : cases) check_or_expr(c);
}

// Postfix forms chain left to right. In "f(x)[0].y" the Call (node 2) is the Index's object, and
// the Index (node 4) is the FieldAccess's object. Spaces are accepted before "(" and "[", but "obj
// . f" stops before " . f". "1.x" is a field access on IntLiteral(1), while "1.5.x" reads the
// float first.
TEST(OrExpr, PostfixForms) {
  const Case cases[] = {
      {"obj.f(1, 2)",
       "0: Identifier(\"obj\")\n1: IntLiteral(1)\n2: IntLiteral(2)\n"
       "3: MethodCall { object: 0, method: \"f\", args: [1, 2] }\nroot 3\nrest "},
      {"obj.f", "0: Identifier(\"obj\")\n1: FieldAccess { object: 0, field: \"f\" }\nroot 1\nrest "},
      {"obj . f", "0: Identifier(\"obj\")\nroot 0\nrest  . f"},
      {"f(x)[0].y",
       "0: Identifier(\"f\")\n1: Identifier(\"x\")\n2: Call { callee: 0, args: [1] }\n3: IntLiteral(0)\n"
       "4: Index { object: 2, index: 3 }\n5: FieldAccess { object: 4, field: \"y\" }\nroot 5\nrest "},
      {"f()", "0: Identifier(\"f\")\n1: Call { callee: 0, args: [] }\nroot 1\nrest "},
      {"f (x) ", "0: Identifier(\"f\")\n1: Identifier(\"x\")\n2: Call { callee: 0, args: [1] }\nroot 2\nrest "},
      {"a.m ( ) ", "0: Identifier(\"a\")\n1: MethodCall { object: 0, method: \"m\", args: [] }\nroot 1\nrest "},
      {"a [ i ]", "0: Identifier(\"a\")\n1: Identifier(\"i\")\n2: Index { object: 0, index: 1 }\nroot 2\nrest "},
      // The unclosed call is abandoned; its argument stays in the arena.
      {"f(1,)", "0: Identifier(\"f\")\n1: IntLiteral(1)\nroot 0\nrest (1,)"},
      // ")" is taken as the follower of the keyword "true", so the call fails.
      {"f(true)", "0: Identifier(\"f\")\n1: BoolLiteral(true)\nroot 0\nrest (true)"},
      {"f(true )",
       "0: Identifier(\"f\")\n1: BoolLiteral(true)\n2: Call { callee: 0, args: [1] }\nroot 2\nrest "},
      // A method whose argument list fails is a field access.
      {"a.b(c", "0: Identifier(\"a\")\n1: Identifier(\"c\")\n2: FieldAccess { object: 0, field: \"b\" }\nroot 2\nrest (c"},
      {"1.x", "0: IntLiteral(1)\n1: FieldAccess { object: 0, field: \"x\" }\nroot 1\nrest "},
      {"1.5.x", "0: FloatLiteral(1.5)\n1: FieldAccess { object: 0, field: \"x\" }\nroot 1\nrest "},
  };
  for (const Case& c : cases) check_or_expr(c);
}

// "true;" reads as an identifier because ";" is not a follower the keyword accepts, while "false "
// is a BoolLiteral that consumes its space. "12abc" stops after the digits, and "1." stays an
// integer with "." left. The string literal keeps the backslash sequence undecoded and accepts a
// raw newline. Redundant parentheses leave only the inner node.
TEST(OrExpr, Primaries) {
  const Case cases[] = {
      {"true;", "0: Identifier(\"true\")\nroot 0\nrest ;"},
      {"false ", "0: BoolLiteral(false)\nroot 0\nrest "},
      {"trueish", "0: Identifier(\"trueish\")\nroot 0\nrest "},
      {"\"a\\nb\"", "0: StringLiteral(\"a\\\\nb\")\nroot 0\nrest "},
      {"\"two\nlines\"", "0: StringLiteral(\"two\\nlines\")\nroot 0\nrest "},
      {"12abc", "0: IntLiteral(12)\nroot 0\nrest abc"},
      {"1.", "0: IntLiteral(1)\nroot 0\nrest ."},
      {"2.0", "0: FloatLiteral(2.0)\nroot 0\nrest "},
      {"( ( x ) ) y", "0: Identifier(\"x\")\nroot 0\nrest y"},
  };
  for (const Case& c : cases) check_or_expr(c);
}

// "||", "&&" and "<" commit to their right operand, so the failure lies where that operand should
// start: "a || )" fails at 5, the ")". Leading whitespace is not skipped, so " x" fails at 0. An
// integer that overflows, like an unclosed string, fails as a missing expression at 0.
TEST(OrExpr, Failures) {
  const Case cases[] = {
      {"a || )", "error expected expression at 5"},
      {"a && ", "error expected expression at 5"},
      {"a < )", "error expected expression at 4"},
      {")", "error expected expression at 0"},
      {" x", "error expected expression at 0"},
      {"", "error expected expression at 0"},
      {"\"open", "error expected expression at 0"},
      {"9223372036854775808", "error expected expression at 0"},
      // Once "(" matched, the failure inside is passed on unchanged.
      {"(1", "error zkparse error: literal word at 2"},
      {"( )", "error expected expression at 2"},
  };
  for (const Case& c : cases) check_or_expr(c);
}

// The list stops before a trailing comma and the whitespace ahead of it, so "a , b ,)" leaves "
// ,)".
TEST(SeparatedExprList0, GivesBackATrailingComma) {
  auto list = [](grammar::ParseContext& ctx, error::Input in) {
    auto r = grammar::separated_expr_list0(ctx, in);
    r.value.clear();  // the ids are checked through the arena
    // The list's rest is passed on so that the "rest" line shows where the list stopped.
    return error::success<ast::NodeId>(r.rest, 0);
  };
  EXPECT_EQ(run_rule(list, "a , b ,)"), "0: Identifier(\"a\")\n1: Identifier(\"b\")\nroot 0\nrest  ,)");
  // An empty list succeeds without consuming anything and creates no node.
  EXPECT_EQ(run_rule(list, ")"), "root 0\nrest )");
}

// try_cmp_op skips whitespace before and after an operator it finds. With no operator it still
// succeeds, holds no value and gives back the input unchanged, leading space included.
TEST(TryCmpOp, NeverFailsAndConsumesTrailingSpace) {
  auto r = grammar::try_cmp_op(error::Input(" <= b"));
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(*r.value, ast::BinOp::Le);
  EXPECT_EQ(r.rest.rest(), "b");
  auto none = grammar::try_cmp_op(error::Input(" = b"));
  EXPECT_TRUE(none.ok);
  EXPECT_FALSE(none.value.has_value());
  EXPECT_EQ(none.rest.rest(), " = b");
}

}  // namespace
}  // namespace parser
