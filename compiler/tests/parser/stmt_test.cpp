// Statements, blocks and whole programs, with the program parser's failure
// message.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "parse_helpers.hpp"

namespace parser {
namespace {

using testing_support::dump;
using testing_support::run_rule;

// The arena and root of a successful program, or its failure message.
std::string program(std::string_view text) {
  auto r = grammar::parse_program(text);
  if (!r.ok()) return r.error();
  return dump(r->arena) + "root " + std::to_string(r->root);
}

struct Case {
  std::string_view text;
  std::string expected;
};

TEST(ParseProgram, SmallestProgram) {
  EXPECT_EQ(program("Program Main {}"), "0: Program { name: \"Main\", body: [] }\nroot 0");
  EXPECT_EQ(program(" \t\r\nProgram Main{ } // trailing comment"), "0: Program { name: \"Main\", body: [] }\nroot 0");
}

TEST(ParseProgram, TextAfterTheProgramIsIgnored) {
  EXPECT_EQ(program("Program A {} Program B { x }"), "0: Program { name: \"A\", body: [] }\nroot 0");
}

TEST(ParseProgram, Failures) {
  const Case cases[] = {
      {"Program Main {\n  x = 5;\n}",
       "Parse error: zkparse error: literal word (at offset 19, near \"...Program Main {\\n  x = 5;\\n}...\")"},
      // Only whitespace is skipped before "Program", so a comment stops it.
      {"// c\nProgram Main {}",
       "Parse error: zkparse error: literal word (at offset 0, near \"...// c\\nProgram Main {}...\")"},
      {"program Main {}",
       "Parse error: zkparse error: literal word (at offset 0, near \"...program Main {}...\")"},
      {"Program{}", "Parse error: zkparse error: literal word -> alternation (at offset 8, near \"...Program{}...\")"},
      {"Program Main {", "Parse error: zkparse error: literal word (at offset 14, near \"\")"},
      {"", "Parse error: zkparse error: literal word (at offset 0, near \"\")"},
      {"ProgramMain {}",
       "Parse error: zkparse error: whitespace run -> alternation (at offset 7, near \"...ProgramMain {}...\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(program(c.text), c.expected) << c.text;
}

TEST(ParseProgram, StatementForms) {
  const Case cases[] = {
      {"Program P { var x; let y: Int = 1; const z = 2; }",
       "0: VarDecl { name: \"x\", type_expr: None, init: None, mutable: true }\n"
       "1: IntLiteral(1)\n"
       "2: VarDecl { name: \"y\", type_expr: Some(Named(\"Int\")), init: Some(1), mutable: true }\n"
       "3: IntLiteral(2)\n"
       "4: VarDecl { name: \"z\", type_expr: None, init: Some(3), mutable: true }\n"
       "5: Program { name: \"P\", body: [0, 2, 4] }\nroot 5"},
      {"Program P { if (ok) { } else { f(1); } }",
       "0: Identifier(\"ok\")\n1: Block([])\n2: Identifier(\"f\")\n3: IntLiteral(1)\n"
       "4: Call { callee: 2, args: [3] }\n5: Block([4])\n"
       "6: If { cond: 0, then_block: 1, else_block: Some(5) }\n7: Program { name: \"P\", body: [6] }\nroot 7"},
      {"Program P { while (i < 3) { } }",
       "0: Identifier(\"i\")\n1: IntLiteral(3)\n2: Binary { op: Lt, left: 0, right: 1 }\n3: Block([])\n"
       "4: While { cond: 2, body: 3 }\n5: Program { name: \"P\", body: [4] }\nroot 5"},
      {"Program P { Loop(i from 0 to n) { } }",
       "0: IntLiteral(0)\n1: Identifier(\"n\")\n2: Block([])\n"
       "3: Loop { var: \"i\", from: 0, to: 1, body: 2 }\n4: Program { name: \"P\", body: [3] }\nroot 4"},
      {"Program P { Return 1; Return ; }",
       "0: IntLiteral(1)\n1: Return(Some(0))\n2: Return(None)\n3: Program { name: \"P\", body: [1, 2] }\nroot 3"},
      {"Program P { async differentiable Function f(x: Float, y) -> Float { Return x; } }",
       "0: Identifier(\"x\")\n1: Return(Some(0))\n2: Block([1])\n"
       "3: Function { name: \"f\", params: [Param { name: \"x\", type_expr: Some(Named(\"Float\")) }, "
       "Param { name: \"y\", type_expr: None }], ret_type: Some(Named(\"Float\")), body: [2], is_async: true, "
       "is_differentiable: true }\n4: Program { name: \"P\", body: [3] }\nroot 4"},
      {"Program P { Function f() { } }",
       "0: Block([])\n1: Function { name: \"f\", params: [], ret_type: None, body: [0], is_async: false, "
       "is_differentiable: false }\n2: Program { name: \"P\", body: [1] }\nroot 2"},
      {"Program P { Entity Player { var hp = 1; } }",
       "0: IntLiteral(1)\n1: VarDecl { name: \"hp\", type_expr: None, init: Some(0), mutable: true }\n"
       "2: EntityDef { name: \"Player\", components: [1] }\n3: Program { name: \"P\", body: [2] }\nroot 3"},
      {"Program P { System Move(Player) { } }",
       "0: Block([])\n1: SystemDef { name: \"Move\", query: \"Player\", body: 0 }\n"
       "2: Program { name: \"P\", body: [1] }\nroot 2"},
      {"Program P { Actor A { On (tick) { }; On (stop) { }; } }",
       "0: Block([])\n1: OnHandler { event: \"tick\", body: 0 }\n2: Block([])\n3: OnHandler { event: \"stop\", body: 2 }\n"
       "4: ActorDef { name: \"A\", handlers: [1, 3] }\n5: Program { name: \"P\", body: [4] }\nroot 5"},
      {"Program P { View { State <Int> hp = 100; State <_> s; } }",
       "0: IntLiteral(100)\n1: StateDecl { name: \"hp\", type_expr: Some(Named(\"Int\")), init: Some(0) }\n"
       "2: StateDecl { name: \"s\", type_expr: Some(Infer), init: None }\n3: View { children: [1, 2] }\n"
       "4: Program { name: \"P\", body: [3] }\nroot 4"},
      {"Program P { { print(x) } }",
       "0: Identifier(\"print\")\n1: Identifier(\"x\")\n2: Call { callee: 0, args: [1] }\n3: Block([2])\n"
       "4: Program { name: \"P\", body: [3] }\nroot 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(program(c.text), c.expected) << c.text;
}

// Statements that fail in their keyword form and are read again by the
// later alternatives, mostly as expression statements.
TEST(Stmt, KeywordFormsThatFallThrough) {
  const Case cases[] = {
      {"Return;", "0: Identifier(\"Return\")\nroot 0\nrest "},
      // "(" is the follower of "Return"; the value x is read, then ";" is missing.
      {"Return(x);", "0: Identifier(\"x\")\n1: Identifier(\"Return\")\n2: Identifier(\"x\")\n"
                     "3: Call { callee: 1, args: [2] }\nroot 3\nrest "},
      {"Return (x);", "0: Identifier(\"x\")\n1: Return(Some(0))\nroot 1\nrest "},
      // "(" is the follower of "if", so the if form fails before its condition.
      {"if(ok) { }", "0: Identifier(\"if\")\n1: Identifier(\"ok\")\n2: Call { callee: 0, args: [1] }\nroot 2\nrest { }"},
      {"var x: = 1;", "0: Identifier(\"var\")\nroot 0\nrest  x: = 1;"},
      {"Loop (i from 0 to n) { }",
       "0: Identifier(\"Loop\")\n1: Identifier(\"i\")\nroot 0\nrest  (i from 0 to n) { }"},
      {"differentiable async Function f() { }", "0: Identifier(\"differentiable\")\nroot 0\nrest  async Function f() { }"},
      {"State<Int> hp = 100;", "0: Identifier(\"State\")\n1: Identifier(\"Int\")\n"
                               "2: Binary { op: Lt, left: 0, right: 1 }\nroot 2\nrest > hp = 100;"},
      // The declaration appends its initialiser before failing at "}"; those
      // nodes stay, and "var" is then read as an identifier.
      {"var x = 1 + 2 }", "0: IntLiteral(1)\n1: IntLiteral(2)\n2: Binary { op: Add, left: 0, right: 1 }\n"
                          "3: Identifier(\"var\")\nroot 3\nrest  x = 1 + 2 }"},
      {"print(x)  ", "0: Identifier(\"print\")\n1: Identifier(\"x\")\n2: Call { callee: 0, args: [1] }\nroot 2\nrest "},
      {"x ; ", "0: Identifier(\"x\")\nroot 0\nrest "},
      {"  = 1;", "error expected expression at 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_rule(grammar::stmt, c.text), c.expected) << c.text;
}

// Forms that fail as a whole once part of them is wrong; the statement is
// then whatever the later alternatives make of the text.
TEST(Stmt, FormsThatFailAsAWhole) {
  const Case cases[] = {
      {"Function f(a, ) { }", "0: Identifier(\"Function\")\nroot 0\nrest  f(a, ) { }"},
      {"Actor A { On (tick) { } }", "0: Block([])\n1: Identifier(\"Actor\")\nroot 1\nrest  A { On (tick) { } }"},
      {"Actor A { On(tick) { }; }", "0: Identifier(\"Actor\")\nroot 0\nrest  A { On(tick) { }; }"},
      {"View{ }", "0: Identifier(\"View\")\nroot 0\nrest { }"},
      {"if (a) { } else{ }",
       "0: Identifier(\"a\")\n1: Block([])\n2: Identifier(\"if\")\n3: Identifier(\"a\")\n"
       "4: Call { callee: 2, args: [3] }\nroot 4\nrest { } else{ }"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_rule(grammar::stmt, c.text), c.expected) << c.text;
  // In a program the failure lands where the statement list had to stop.
  EXPECT_EQ(program("Program P { Function f(a, ) { } }"),
            "Parse error: zkparse error: literal word (at offset 22, near \"...ogram P { Function f(a, ) { } }...\")");
}

TEST(Stmt, ElseIfIsReadByTheLaterAlternatives) {
  // The if statement fails at "if" after "else"; the expression statement
  // then reads "if (ok)" as a call, followed by a block statement.
  ast::AstArena arena;
  grammar::ParseContext ctx(arena);
  error::Input in("if (ok) { } else if (done) { }");
  auto first = grammar::stmt(ctx, in);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(common::debug_text(arena.get(first.value)), "Call { callee: 2, args: [3] }");
  EXPECT_EQ(first.rest.rest(), "{ } else if (done) { }");
}

TEST(FailureMessage, WindowAroundTheOffset) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + i % 26);
  auto at = [&](std::size_t offset) {
    auto e = error::ParseErrorInfo::from_error_kind(error::Input(text, offset), error::ErrorKind::LiteralWord);
    return grammar::failure_message(text, e);
  };
  EXPECT_EQ(at(5), "Parse error: zkparse error: literal word (at offset 5, near \"..." + text.substr(0, 25) + "...\")");
  EXPECT_EQ(at(50), "Parse error: zkparse error: literal word (at offset 50, near \"..." + text.substr(30, 40) + "...\")");
  EXPECT_EQ(at(99), "Parse error: zkparse error: literal word (at offset 99, near \"..." + text.substr(79) + "...\")");
  EXPECT_EQ(at(100), "Parse error: zkparse error: literal word (at offset 100, near \"\")");
}

TEST(FailureMessage, WindowEndsKeepWholeCharacters) {
  // 18 ASCII bytes, then "é" (2 bytes) at bytes 18-19, "€" (3 bytes) at
  // 20-22: with the failure at byte 40, the window starts at byte 20 exactly;
  // at byte 39 it would start inside "é" and takes the whole character.
  std::string text = std::string(18, 'a') + "\xC3\xA9" + "\xE2\x82\xAC" + std::string(40, 'b');
  auto e = error::ParseErrorInfo::from_error_kind(error::Input(text, 39), error::ErrorKind::LiteralWord);
  std::string message = grammar::failure_message(text, e);
  EXPECT_EQ(message, "Parse error: zkparse error: literal word (at offset 39, near \"...\xC3\xA9\xE2\x82\xAC" +
                         std::string(36, 'b') + "...\")");
  // The end moves forward over the rest of a character it would split.
  std::string tail = std::string(30, 'a') + "\xE2\x82\xAC" + "z";
  auto e2 = error::ParseErrorInfo::from_error_kind(error::Input(tail, 12), error::ErrorKind::LiteralWord);
  EXPECT_EQ(grammar::failure_message(tail, e2),
            "Parse error: zkparse error: literal word (at offset 12, near \"..." + std::string(30, 'a') +
                "\xE2\x82\xAC...\")");
}

TEST(FailureMessage, SnippetIsEscaped) {
  std::string text = "Program P {\t\"q\" \\ \x01 }";
  auto r = grammar::parse_program(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Parse error: zkparse error: literal word (at offset 16, near \"...Program P {\\t\\\"q\\\" \\\\ \\u{1} }...\")");
}

}  // namespace
}  // namespace parser
