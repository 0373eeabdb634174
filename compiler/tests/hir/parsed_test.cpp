// Programs parsed from text reach HIR functions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/debug_text.hpp"
#include "hir/lower.hpp"
#include "parser/grammar.hpp"

namespace hir::lower {
namespace {

using common::debug_text;

// Parses, then converts; on either failure it records the error as a test failure and returns a
// default Conversion, so the caller goes on and fails its own checks.
Conversion convert_source(std::string_view source) {
  auto parsed = parser::grammar::parse_program(source);
  if (!parsed.ok()) ADD_FAILURE() << parsed.error();
  if (!parsed.ok()) return {};
  auto converted = from_parser_ast(parsed->arena);
  if (!converted.ok()) ADD_FAILURE() << converted.error();
  if (!converted.ok()) return {};
  return std::move(*converted);
}

TEST(ParsedProgram, FunctionsBecomeHirFunctions) {
  Conversion c = convert_source(
      "Program Main {\n"
      "  Function add(a: Int, b) -> Integer {\n"
      "    Return a + b;\n"
      "  }\n"
      "  async Function tick() {\n"
      "    var n: f32 = 1.5;\n"
      "    Loop(i from 0 to 10) { print(i); }\n"
      "    if (n > 1.0) { print(n); }\n"
      "  }\n"
      "  print(add(1, 2));\n"
      "}\n");
  // Only Function declarations become HirFunctions; the top-level print statement is kept
  // separately.
  ASSERT_EQ(c.functions.size(), 2u);
  // Integer in the source maps to Int and an untyped parameter to Infer; the body comes out nested
  // in two Blocks.
  EXPECT_EQ(debug_text(c.functions[0]),
            "HirFunction { name: \"add\", params: [HirParam { name: \"a\", ty: Int }, HirParam { name: \"b\", ty: "
            "Infer }], ret_type: Int, body: [Block([Block([Return(Some(Binary { op: Add, left: Identifier(\"a\"), "
            "right: Identifier(\"b\") }))])])], is_async: false, is_differentiable: false }");
  // A missing return type gives Infer, f32 gives Float, var gives a mutable Let, and async sets
  // is_async.
  EXPECT_EQ(debug_text(c.functions[1]),
            "HirFunction { name: \"tick\", params: [], ret_type: Infer, body: [Block([Block(["
            "Let { name: \"n\", ty: Float, init: Some(FloatLiteral(1.5)), mutable: true }, "
            "Loop { var: \"i\", from: IntLiteral(0), to: IntLiteral(10), body: [Call { callee: \"print\", args: "
            "[Identifier(\"i\")] }] }, "
            "If { cond: Binary { op: Gt, left: Identifier(\"n\"), right: FloatLiteral(1.0) }, then_body: [Call { "
            "callee: \"print\", args: [Identifier(\"n\")] }], else_body: [] }"
            "])])], is_async: true, is_differentiable: false }");

  // The top-level statement is converted, not lowered; lowering it gives the call.
  ASSERT_EQ(c.top_level.size(), 1u);
  // Top-level ids refer into the conversion's arena, so they are lowered with that arena.
  auto main_body = lower(c.arena, c.top_level);
  ASSERT_TRUE(main_body.ok()) << main_body.error();
  EXPECT_EQ(debug_text(*main_body),
            "[Call { callee: \"print\", args: [Call { callee: \"add\", args: [IntLiteral(1), IntLiteral(2)] }] }]");
}

TEST(ParsedProgram, EntitiesActorsAndStateConvert) {
  Conversion c = convert_source(
      "Program Game {\n"
      "  Entity Player { var hp = 100; }\n"
      "  Actor Clock { On (tick) { print(1); }; }\n"
      "  State <Int> score = 0;\n"
      "}\n");
  // Neither Entity, Actor nor State yields a HirFunction.
  EXPECT_TRUE(c.functions.empty());
  auto lowered = lower(c.arena, c.top_level);
  ASSERT_TRUE(lowered.ok()) << lowered.error();
  // An entity keeps only components, which source text cannot write.
  EXPECT_EQ(
      debug_text(*lowered),
      "[EntityDef { name: \"Player\", components: [] }, "
      "Block([OnHandler { event: \"tick\", body: [Block([Call { callee: \"print\", args: [IntLiteral(1)] }])] }]), "
      "StateDecl { name: \"score\", ty: Int, init: Some(IntLiteral(0)) }]");
}

TEST(ParsedProgram, AFunctionInsideAFunctionFailsTheConversion) {
  auto parsed = parser::grammar::parse_program(
      "Program Main {\n"
      "  Function outer() {\n"
      "    Function inner() { }\n"
      "  }\n"
      "}\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  auto converted = from_parser_ast(parsed->arena);
  ASSERT_FALSE(converted.ok());
  // The error prints the inner parser node itself, including its body ids, and names the
  // expression position.
  EXPECT_EQ(converted.error(),
            "unexpected parser node Function { name: \"inner\", params: [], ret_type: None, body: [0], is_async: "
            "false, is_differentiable: false } in expression position");
}

}  // namespace
// The names calls and method calls give, in the order the conversion met
// them.
std::vector<std::string> callees(const AstArena& arena) {
  std::vector<std::string> names;
  // Walks the nodes in arena order and collects each Call's callee and each MethodCall's method
  // name.
  for (const AstNode& node : arena.nodes) {
    if (const auto* call = std::get_if<AstNode::Call>(&node.value)) names.emplace_back(call->callee.view());
    if (const auto* call = std::get_if<AstNode::MethodCall>(&node.value)) names.emplace_back(call->method.view());
  }
  return names;
}

// A name defined again, or a builtin's name defined by the program, gets a
// name of its own for the later definition, and every call the name the
// definition in force where it stands goes by; a body still sees the earlier
// definition of its own name. Without the builtins' names, names stay as
// written.
TEST(ParsedProgram, CallsReachTheDefinitionInForceWhereTheyStand) {
  // The source defines f twice, defines f__2 itself, calls f from early before the second f is
  // defined, and defines Abs, which the first case also passes as predefined.
  const std::string_view source =
      "Program P {\n"
      "  Function f() -> Int { Return 1; }\n"
      "  Function early() -> Int { Return f(); }\n"
      "  Function f__2() -> Int { Return 5; }\n"
      "  Function f() -> Int { Return f(); }\n"
      "  Function Abs(x: Int) -> Int { Return Abs(x); }\n"
      "  f(); Abs(1); var k = 3; k.f();\n"
      "}\n";
  auto parsed = parser::grammar::parse_program(source);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  struct Case {
    std::vector<common::ShortString> predefined;
    bool tied;
    std::vector<std::string> functions;
    std::vector<std::string> calls;
  };
  // First case traced: Abs is predefined and so defined again as Abs__2; the second f cannot take
  // f__2, which the program uses, and becomes f__3. early's call and the second f's self-call stay
  // f and Abs's self-call stays Abs, while the top-level f(), Abs(1) and k.f() go to f__3, Abs__2
  // and f__3.
  const Case cases[] = {
      {{"Abs", "PrintLine"},
       true,
       {"f", "early", "f__2", "f__3", "Abs__2"},
       {"f", "f", "Abs", "f__3", "Abs__2", "f__3"}},
      {{}, true, {"f", "early", "f__2", "f__3", "Abs"}, {"f", "f", "Abs", "f__3", "Abs", "f__3"}},
      {{}, false, {"f", "early", "f__2", "f", "Abs"}, {"f", "f", "Abs", "f", "Abs", "f"}},
  };
  for (const Case& c : cases) {
    // tied selects the form taking a predefined list; with an empty list the duplicate f is still
    // renamed, while the one-argument form leaves every name as written.
    auto converted = c.tied ? from_parser_ast(parsed->arena, c.predefined) : from_parser_ast(parsed->arena);
    ASSERT_TRUE(converted.ok()) << converted.error();
    std::vector<std::string> functions;
    for (const HirFunction& function : converted->functions) functions.emplace_back(function.name.view());
    EXPECT_EQ(functions, c.functions);
    EXPECT_EQ(callees(converted->arena), c.calls);
  }
}

}  // namespace hir::lower
