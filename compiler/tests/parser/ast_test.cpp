/*
 * Tests the parser's AST storage and printing. AstArena hands out node ids in creation order and
 * keeps its nodes through truncation, copying and moving. debug_text prints every node and type
 * shape in a fixed nested syntax. deep_copy gives a copy whose owned type trees can be changed
 * without touching the original. Several tests rely on the sanitizer build to catch memory owned
 * twice or lost.
 */
#include "parser/ast.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/debug_text.hpp"
#include "parser/grammar.hpp"

namespace parser::ast {
namespace {

using common::debug_text;

TEST(AstArena, IdsFollowCreationOrder) {
  AstArena arena;
  EXPECT_EQ(arena.alloc(IntLiteral{1}), 0u);
  EXPECT_EQ(arena.alloc(IntLiteral{2}), 1u);
  // A Binary refers to its operands by id, so ids 0 and 1 must already have been issued.
  NodeId parent = arena.alloc(Binary{BinOp::Add, 0, 1});
  EXPECT_EQ(parent, 2u);
  EXPECT_EQ(debug_text(arena.get(parent)), "Binary { op: Add, left: 0, right: 1 }");
  EXPECT_EQ(debug_text(arena.get(0)), "IntLiteral(1)");
}

// Nodes with and without memory of their own, through growth, truncation,
// copies and moves: the sanitizer build reports any node freed twice or never.
TEST(AstArena, KeepsNodesThroughGrowthTruncationAndCopies) {
  // Thirty characters make a name noticeably longer than the short "x".
  const std::string long_name(30, 'q');
  AstArena arena;
  std::string expected;
  for (NodeId i = 0; i < 100; ++i) {
    NodeId id = 0;
    switch (i % 4) {
      case 0: id = arena.alloc(IntLiteral{i}); break;
      // Only every other Identifier gets the long name (i % 8 == 1), so both sizes of name are
      // stored.
      case 1: id = arena.alloc(Identifier{i % 8 == 1 ? ShortString(long_name) : ShortString("x")}); break;
      case 2: id = arena.alloc(Block{{i - 1, i - 2}}); break;
      default: id = arena.alloc(AstNode(Binary{BinOp::Add, i - 3, i - 1})); break;
    }
    ASSERT_EQ(id, i);
    // Only the first 50 nodes are recorded, because the arena is cut back to that many below.
    if (i < 50) expected += debug_text(arena.get(id)) + "\n";
  }
  auto texts = [](const AstArena& a) {
    std::string out;
    for (const AstNode& node : a.nodes) out += debug_text(node) + "\n";
    return out;
  };
  // Truncation destroys the last 50 nodes, including long names, which the sanitizer checks.
  arena.nodes.truncate(50);
  EXPECT_EQ(arena.size(), 50u);
  EXPECT_EQ(texts(arena), expected);

  AstArena copy = arena;
  EXPECT_EQ(texts(copy), expected);
  AstArena moved = std::move(arena);
  EXPECT_EQ(texts(moved), expected);
  // The moved-to arena keeps issuing ids after its current size.
  EXPECT_EQ(moved.alloc(Identifier{long_name}), 50u);
  // Copy assignment replaces copy's 50 nodes with all 51 of moved's.
  copy = moved;
  EXPECT_EQ(copy.size(), 51u);
  moved.nodes.clear();
  EXPECT_TRUE(moved.nodes.empty());
  // Clearing moved leaves copy's node 50 intact, so the two arenas share no storage.
  EXPECT_EQ(debug_text(copy.get(50)), "Identifier(\"" + long_name + "\")");
}

// A parsed arena keeps its lists in its list storage; a copy owns copies of
// them and must outlive the original (the sanitizer build checks the memory).
TEST(AstArena, ACopyOfAParsedArenaOwnsItsLists) {
  const std::string text =
      "Program P {\n  Function f(a: Int) -> Int { print(a, 1, 2); if (a > 1) { Return a; } }\n  View { x; }\n}\n";
  std::string expected;
  AstArena copy;
  {
    auto parsed = grammar::parse_program(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    for (const AstNode& node : parsed->arena.nodes) expected += debug_text(node) + "\n";
    // The copy is made inside the scope, so the parsed original is destroyed before the copy is
    // read.
    copy = parsed->arena;
  }
  std::string copied;
  for (const AstNode& node : copy.nodes) copied += debug_text(node) + "\n";
  EXPECT_EQ(copied, expected);
  // Guards that the parsed text really produced a Block, so list storage was exercised.
  EXPECT_NE(expected.find("Block("), std::string::npos);
}

TEST(AstArenaDeathTest, UnknownIdStops) {
  AstArena arena;
  arena.alloc(NullLiteral{});
  // Only id 0 was issued, so get(1) must end the process with code 101 and the given message.
  EXPECT_EXIT((void)arena.get(1), testing::ExitedWithCode(101), "not issued by this arena");
}

TEST(AstDebugText, EveryShape) {
  // The fields are name, params, ret_type, body, is_async and is_differentiable, in the order the
  // expected text prints them.
  Function f{"f", {Param{"a", std::nullopt}}, TypeExpr{TypeExpr::Named{"Int"}}, {2}, false, false};
  struct Case {
    AstNode node;
    std::string expected;
  };
  // Optional fields print as None or Some(...), strings are escaped and quoted, whole floats keep
  // a ".0", and a default TypeExpr{} prints as Infer.
  const Case cases[] = {
      {Program{"main", {}}, R"(Program { name: "main", body: [] })"},
      {f,
       R"(Function { name: "f", params: [Param { name: "a", type_expr: None }], ret_type: Some(Named("Int")), body: [2], is_async: false, is_differentiable: false })"},
      {Block{}, "Block([])"},
      {Block{{4, 7}}, "Block([4, 7])"},
      {If{1, 2, std::nullopt}, "If { cond: 1, then_block: 2, else_block: None }"},
      {If{1, 2, 3}, "If { cond: 1, then_block: 2, else_block: Some(3) }"},
      {While{3, 4}, "While { cond: 3, body: 4 }"},
      {Loop{"i", 0, 1, 2}, R"(Loop { var: "i", from: 0, to: 1, body: 2 })"},
      {For{"x", 0, 1}, R"(For { var: "x", iterable: 0, body: 1 })"},
      {Return{}, "Return(None)"},
      {Return{5}, "Return(Some(5))"},
      {VarDecl{"x", std::nullopt, 1, true}, R"(VarDecl { name: "x", type_expr: None, init: Some(1), mutable: true })"},
      {Assign{0, 1}, "Assign { target: 0, value: 1 }"},
      {Unary{UnaryOp::Not, 0}, "Unary { op: Not, operand: 0 }"},
      {Unary{UnaryOp::Neg, 0}, "Unary { op: Neg, operand: 0 }"},
      {Call{0, {1, 2}}, "Call { callee: 0, args: [1, 2] }"},
      {MethodCall{0, "m", {}}, R"(MethodCall { object: 0, method: "m", args: [] })"},
      {FieldAccess{0, "x"}, R"(FieldAccess { object: 0, field: "x" })"},
      {Index{0, 1}, "Index { object: 0, index: 1 }"},
      {Identifier{"a\"b\nc"}, R"(Identifier("a\"b\nc"))"},
      {IntLiteral{-3}, "IntLiteral(-3)"},
      {FloatLiteral{2.0}, "FloatLiteral(2.0)"},
      {FloatLiteral{1.5e-5}, "FloatLiteral(1.5e-5)"},
      {StringLiteral{"hi\t"}, R"(StringLiteral("hi\t"))"},
      {BoolLiteral{true}, "BoolLiteral(true)"},
      {BoolLiteral{false}, "BoolLiteral(false)"},
      {NullLiteral{}, "NullLiteral"},
      {Array{{1}}, "Array([1])"},
      {Lambda{{Param{"p", TypeExpr{TypeExpr::Infer{}}}}, 3},
       R"(Lambda { params: [Param { name: "p", type_expr: Some(Infer) }], body: 3 })"},
      {TensorLiteral{{1}, {2, 3}}, "TensorLiteral { dims: [1], elements: [2, 3] }"},
      {EntityDef{"E", {1}}, R"(EntityDef { name: "E", components: [1] })"},
      {ComponentDef{"C", {}}, R"(ComponentDef { name: "C", fields: [] })"},
      {SystemDef{"S", "q", 1}, R"(SystemDef { name: "S", query: "q", body: 1 })"},
      {ActorDef{"A", {}}, R"(ActorDef { name: "A", handlers: [] })"},
      {OnHandler{"tick", 2}, R"(OnHandler { event: "tick", body: 2 })"},
      {View{}, "View { children: [] }"},
      {StateDecl{"s", TypeExpr{TypeExpr::Named{"Int"}}, std::nullopt},
       R"(StateDecl { name: "s", type_expr: Some(Named("Int")), init: None })"},
      {TypePath{{"a", "b"}}, R"(TypePath(["a", "b"]))"},
      {TypeTensor{TypeExpr{TypeExpr::Named{"F"}}, {}}, R"(TypeTensor { element: Named("F"), dims: [] })"},
      {TypeFunction{{TypeExpr{}}, TypeExpr{TypeExpr::Named{"R"}}}, R"(TypeFunction { params: [Infer], ret: Named("R") })"},
      {TypeOptional{TypeExpr{}}, "TypeOptional(Infer)"},
      {TypeInfer{}, "TypeInfer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_text(c.node), c.expected);
  }
}

TEST(AstDebugText, NestedTypeExprs) {
  // The element is boxed, and the dims are added afterwards through the variant, so printing walks
  // an owned child plus a list.
  TypeExpr tensor{TypeExpr::Tensor{boxed(TypeExpr{TypeExpr::Named{"Float"}}), {}}};
  std::get<TypeExpr::Tensor>(tensor.kind).dims.push_back(TypeExpr{TypeExpr::Named{"N"}});
  EXPECT_EQ(debug_text(tensor), R"(Tensor { element: Named("Float"), dims: [Named("N")] })");
  TypeExpr fn{TypeExpr::Function{{}, boxed(TypeExpr{TypeExpr::Optional{boxed(TypeExpr{})}})}};
  EXPECT_EQ(debug_text(fn), "Function { params: [], ret: Optional(Infer) }");
}

TEST(AstDeepCopy, CopiesOwnedTypeTrees) {
  TypeExpr original{TypeExpr::Optional{boxed(TypeExpr{TypeExpr::Named{"Int"}})}};
  // deep_copy must duplicate the boxed child, not share it, as the change below checks.
  TypeExpr copy = deep_copy(original);
  // Changing the copy's child must leave the original alone.
  std::get<TypeExpr::Optional>(copy.kind).inner->kind = TypeExpr::Named{"Float"};
  EXPECT_EQ(debug_text(original), R"(Optional(Named("Int")))");
  EXPECT_EQ(debug_text(copy), R"(Optional(Named("Float")))");

  AstNode node = VarDecl{"v", original, 4, false};
  AstNode node_copy = deep_copy(node);
  // Replacing the copy's type_expr must leave the original VarDecl's Optional(Named("Int")) in
  // place.
  std::get<VarDecl>(node_copy).type_expr = TypeExpr{};
  EXPECT_EQ(debug_text(node), R"(VarDecl { name: "v", type_expr: Some(Optional(Named("Int"))), init: Some(4), mutable: false })");
  EXPECT_EQ(debug_text(node_copy), R"(VarDecl { name: "v", type_expr: Some(Infer), init: Some(4), mutable: false })");
}

}  // namespace
}  // namespace parser::ast
