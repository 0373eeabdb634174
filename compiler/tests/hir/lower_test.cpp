// The lowering of lowering-arena nodes into owned HIR trees, on arenas built
// by hand with AstArena::alloc.

#include "hir/lower.hpp"

#include <gtest/gtest.h>

#include "common/debug_text.hpp"

namespace hir::lower {
namespace {

using common::debug_text;
using N = AstNode;

// Renders a whole node list in the bracketed, comma-separated form that debug_text gives vectors.
std::string texts(const std::vector<HirNode>& nodes) { return debug_text(nodes); }

TEST(Lower, AnEmptyListLowersToAnEmptyList) {
  AstArena arena;
  // An empty id list lowers successfully to an empty vector, not to an error.
  auto lowered = lower(arena, {});
  ASSERT_TRUE(lowered.ok());
  EXPECT_TRUE(lowered->empty());
}

TEST(Lower, KeepsTheOrderOfTheIds) {
  AstArena arena;
  Id a = arena.alloc(N::Identifier{"a"});
  Id b = arena.alloc(N::IntLiteral{2});
  // Ids may repeat: b listed twice gives two separate IntLiteral nodes, in list order.
  auto lowered = lower(arena, {b, a, b});
  ASSERT_TRUE(lowered.ok());
  EXPECT_EQ(texts(*lowered), "[IntLiteral(2), Identifier(\"a\"), IntLiteral(2)]");
  // lower_all gives the same list as lower for these ids.
  auto all = lower_all(arena, {a, b});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(texts(*all), "[Identifier(\"a\"), IntLiteral(2)]");
}

TEST(LowerNode, LetWithAnInferredTypeAndNoInitialiser) {
  AstArena arena;
  // The Let's type is its own arena node, referenced by id.
  Id ty = arena.alloc(N::TypeRef{HirType::Infer{}});
  // std::nullopt for the initialiser lowers to a null init pointer, printed as None.
  Id let = arena.alloc(N::Let{"x", ty, std::nullopt, true});
  auto lowered = lower_node(arena, let);
  ASSERT_TRUE(lowered.ok());
  const auto& node = std::get<HirNode::Let>(lowered->value);
  EXPECT_EQ(node.ty, HirType(HirType::Infer{}));
  EXPECT_EQ(node.init, nullptr);
  EXPECT_EQ(debug_text(*lowered), "Let { name: \"x\", ty: Infer, init: None, mutable: true }");
}

// Ids are allocated before the nodes that reference them. cond is shared by If and While, and body
// by If and Loop, so each shared id lowers to a separate copy at every use.
TEST(LowerNode, EveryStatementAndExpressionKind) {
  AstArena arena;
  Id cond = arena.alloc(N::BoolLiteral{true});
  Id x = arena.alloc(N::Identifier{"x"});
  Id one = arena.alloc(N::IntLiteral{1});
  Id sum = arena.alloc(N::Binary{HirBinOp::Mod, x, one});
  Id assign = arena.alloc(N::Assign{x, sum});
  Id body = arena.alloc(N::Block{{assign}});
  Id empty = arena.alloc(N::Block{});
  // The else id names an empty Block, which lowers to else_body: [].
  Id branch = arena.alloc(N::If{cond, body, empty});
  Id loop = arena.alloc(N::While{cond, empty});
  // Loop takes the variable name, then the from, to and body ids.
  Id counted = arena.alloc(N::Loop{"i", one, x, body});
  Id ret = arena.alloc(N::Return{std::nullopt});
  Id neg = arena.alloc(N::Unary{HirUnaryOp::Neg, x});
  Id ret_value = arena.alloc(N::Return{neg});
  Id call = arena.alloc(N::Call{"print", {x, one}});
  Id method = arena.alloc(N::MethodCall{x, "len", {}});
  Id field = arena.alloc(N::FieldAccess{method, "y"});
  Id index = arena.alloc(N::Index{field, one});
  Id text = arena.alloc(N::StringLiteral{"s"});
  Id real = arena.alloc(N::FloatLiteral{2.0});
  Id null = arena.alloc(N::Null{});
  // TensorLiteral takes the dims ids first, then the element ids.
  Id tensor = arena.alloc(N::TensorLiteral{{one}, {real, real}});
  // A TypeRef referenced from StateDecl becomes the declaration's ty rather than a node of its
  // own.
  Id ty = arena.alloc(N::TypeRef{HirType::optional(HirType::Int{})});
  Id state = arena.alloc(N::StateDecl{"hp", ty, one});
  // SystemDef and OnHandler take their bodies as id lists, not block ids; each listed id becomes
  // one body statement.
  Id system = arena.alloc(N::SystemDef{"S", "Q", {call}});
  Id handler = arena.alloc(N::OnHandler{"tick", {ret}});
  Id view = arena.alloc(N::View{{text, null}});
  // The outer Block's statements come out inside Block([...]) in the same order.
  Id all = arena.alloc(N::Block{{branch, loop, counted, ret_value, index, tensor, state, system, handler, view}});
  auto lowered = lower_node(arena, all);
  // Printing lowered.error() on failure shows why the lowering stopped.
  ASSERT_TRUE(lowered.ok()) << lowered.error();
  EXPECT_EQ(debug_text(*lowered),
            "Block(["
            "If { cond: BoolLiteral(true), then_body: [Assign { target: Identifier(\"x\"), value: Binary { op: Mod, "
            "left: Identifier(\"x\"), right: IntLiteral(1) } }], else_body: [] }, "
            "While { cond: BoolLiteral(true), body: [] }, "
            "Loop { var: \"i\", from: IntLiteral(1), to: Identifier(\"x\"), body: [Assign { target: "
            "Identifier(\"x\"), value: Binary { op: Mod, left: Identifier(\"x\"), right: IntLiteral(1) } }] }, "
            "Return(Some(Unary { op: Neg, operand: Identifier(\"x\") })), "
            "Index { object: FieldAccess { object: MethodCall { object: Identifier(\"x\"), method: \"len\", args: [] "
            "}, field: \"y\" }, index: IntLiteral(1) }, "
            "TensorLiteral { dims: [IntLiteral(1)], elements: [FloatLiteral(2.0), FloatLiteral(2.0)] }, "
            "StateDecl { name: \"hp\", ty: Optional(Int), init: Some(IntLiteral(1)) }, "
            "SystemDef { name: \"S\", query: \"Q\", body: [Call { callee: \"print\", args: [Identifier(\"x\"), "
            "IntLiteral(1)] }] }, "
            "OnHandler { event: \"tick\", body: [Return(None)] }, "
            "View { children: [StringLiteral(\"s\"), Null] }"
            "])");
}

TEST(LowerType, ATypeNodeGivesACopyAndAnyOtherNodeItsDebugText) {
  AstArena arena;
  Id ty = arena.alloc(N::TypeRef{HirType::function({HirType::Int{}}, HirType::named("Vec"))});
  Id block = arena.alloc(N::Block{{ty}});
  Id ident = arena.alloc(N::Identifier{"T"});
  // lower_type returns a HirType directly, with no success or failure wrapper; for a TypeRef the
  // result equals the stored type.
  HirType copy = lower_type(arena, ty);
  EXPECT_EQ(copy, std::get<N::TypeRef>(arena.nodes[ty].value).type);
  // Different return boxes show the copy shares no storage with the arena's type.
  EXPECT_NE(std::get<HirType::Function>(copy.value).ret.get(),
            std::get<HirType::Function>(std::get<N::TypeRef>(arena.nodes[ty].value).type.value).ret.get());
  // A non-type node becomes a Named type whose name is the node's debug text; the Block prints its
  // child id, here [0].
  EXPECT_EQ(lower_type(arena, block), HirType::named("Block([0])"));
  // The quotes in that name are escaped again when the Named type is printed.
  EXPECT_EQ(debug_text(lower_type(arena, ident)), "Named(\"Identifier(\\\"T\\\")\")");
}

TEST(LowerBlock, ABlockGivesItsStatementsAnythingElseFails) {
  AstArena arena;
  Id x = arena.alloc(N::Identifier{"x"});
  // The same id twice gives two statements.
  Id block = arena.alloc(N::Block{{x, x}});
  auto statements = lower_block(arena, block);
  ASSERT_TRUE(statements.ok());
  EXPECT_EQ(texts(*statements), "[Identifier(\"x\"), Identifier(\"x\")]");

  // The message is a fixed prefix followed by the offending node's debug text.
  auto failed = lower_block(arena, x);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "expected Block node, got Identifier(\"x\")");

  // A while loop whose body is no block fails the same way.
  Id loop = arena.alloc(N::While{x, x});
  auto in_loop = lower_node(arena, loop);
  ASSERT_FALSE(in_loop.ok());
  EXPECT_EQ(in_loop.error(), "expected Block node, got Identifier(\"x\")");
}

TEST(LowerNode, TheNodesThatCannotStandInAStatementOrExpressionFail) {
  AstArena arena;
  // One TypeRef is shared by the Function and Param cases, which need type ids.
  Id ty = arena.alloc(N::TypeRef{HirType::Int{}});
  struct Case {
    AstNode node;
    const char* expected;
  };
  std::vector<Case> cases;
  // Module and Function report statement position, while Param and Component report expression
  // position.
  cases.push_back({N::Module{}, "unexpected Module node in statement position"});
  cases.push_back({N::Function{"f", {}, ty, ty, false, false}, "unexpected Function node in statement position"});
  cases.push_back({N::Param{"p", ty}, "unexpected Param node in expression position"});
  cases.push_back({N::Component{"C", {}}, "unexpected Component node in expression position"});
  for (Case& c : cases) {
    Id id = arena.alloc(std::move(c.node));
    auto lowered = lower_node(arena, id);
    ASSERT_FALSE(lowered.ok());
    EXPECT_EQ(lowered.error(), c.expected);
    // Inside a list, the first error ends the lowering of the whole list.
    Id good = arena.alloc(N::IntLiteral{1});
    // The bad node sits in the middle of a call's arguments, and the call is the second list
    // entry; the error comes through unchanged.
    Id call = arena.alloc(N::Call{"f", {good, id, good}});
    auto in_list = lower(arena, {good, call});
    ASSERT_FALSE(in_list.ok());
    EXPECT_EQ(in_list.error(), c.expected);
  }
}

TEST(LowerNode, TheFirstErrorInChildOrderIsReported) {
  AstArena arena;
  Id module = arena.alloc(N::Module{});
  // Its type id 0 names the Module node allocated just above.
  Id param = arena.alloc(N::Param{"p", 0});
  Id not_block = arena.alloc(N::Identifier{"b"});
  // Both the condition and the then body are bad; the condition's error is the one reported.
  Id cond_fails = arena.alloc(N::If{module, not_block, not_block});
  auto first = lower_node(arena, cond_fails);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "unexpected Module node in statement position");

  Id ok = arena.alloc(N::Identifier{"ok"});
  // The condition is fine, the then body is not a block and the else is a Module: the then-body
  // error wins.
  Id then_fails = arena.alloc(N::If{ok, not_block, module});
  auto second = lower_node(arena, then_fails);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "expected Block node, got Identifier(\"b\")");

  // An error in the dims of a tensor is reported before any in its elements.
  Id tensor = arena.alloc(N::TensorLiteral{{param}, {module}});
  auto third = lower_node(arena, tensor);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), "unexpected Param node in expression position");
}

TEST(LowerNode, AnEntityKeepsOnlyComponentsAndTheirParams) {
  AstArena arena;
  Id int_ty = arena.alloc(N::TypeRef{HirType::Int{}});
  Id hp = arena.alloc(N::Param{"hp", int_ty});
  Id stray = arena.alloc(N::Identifier{"stray"});
  // A Null node used as a param's type ends up as Named("Null"), by the same debug-text fallback
  // as lower_type.
  Id odd_ty = arena.alloc(N::Null{});
  Id odd = arena.alloc(N::Param{"odd", odd_ty});
  // Members of a component that are not Params, like stray, are dropped without error.
  Id health = arena.alloc(N::Component{"Health", {hp, stray, odd}});
  Id let_ty = arena.alloc(N::TypeRef{HirType::Infer{}});
  Id let = arena.alloc(N::Let{"x", let_ty, std::nullopt, false});
  // The Let in the entity's list is dropped; only the Component is kept.
  Id entity = arena.alloc(N::EntityDef{"Player", {let, health}});
  auto lowered = lower_node(arena, entity);
  ASSERT_TRUE(lowered.ok()) << lowered.error();
  EXPECT_EQ(debug_text(*lowered),
            "EntityDef { name: \"Player\", components: [HirComponent { name: \"Health\", fields: [HirParam { name: "
            "\"hp\", ty: Int }, HirParam { name: \"odd\", ty: Named(\"Null\") }] }] }");

  // Nothing but other statements: an entity without components, no error.
  Id bare = arena.alloc(N::EntityDef{"Empty", {let, stray}});
  auto none = lower_node(arena, bare);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(debug_text(*none), "EntityDef { name: \"Empty\", components: [] }");
}

// A TypeRef id used as a call argument lowers to IntLiteral(0) instead of failing.
TEST(LowerNode, ATypeNodeMetAsAnExpressionIsTheIntegerZero) {
  AstArena arena;
  Id ty = arena.alloc(N::TypeRef{HirType::named("Vec")});
  Id call = arena.alloc(N::Call{"size_of", {ty}});
  auto lowered = lower_node(arena, call);
  ASSERT_TRUE(lowered.ok());
  EXPECT_EQ(debug_text(*lowered), "Call { callee: \"size_of\", args: [IntLiteral(0)] }");
}

// This prints the arena's raw nodes: child references show as bare ids, optional ids as None or
// Some(id), and the float keeps the exponent form 1.5e-5.
TEST(AstArenaDebugText, PrintsEveryKindByTheScheme) {
  AstArena arena;
  // Module's four id lists print as functions, entities, actors and types, in that order; printing
  // does not need the ids to exist.
  arena.alloc(N::Module{{1}, {}, {2, 3}, {}});
  arena.alloc(N::Function{"f", {4}, 5, 6, true, false});
  arena.alloc(N::Return{std::nullopt});
  arena.alloc(N::Return{5});
  arena.alloc(N::TypeRef{HirType::tensor(HirType::Float{})});
  arena.alloc(N::FloatLiteral{1.5e-5});
  EXPECT_EQ(debug_text(arena),
            "AstArena { nodes: [Module { functions: [1], entities: [], actors: [2, 3], types: [] }, Function { name: "
            "\"f\", params: [4], ret_type: 5, body: 6, is_async: true, is_differentiable: false }, Return(None), "
            "Return(Some(5)), TypeRef(Tensor { element: Float, dims: 0 }), FloatLiteral(1.5e-5)] }");
}

// The Block references id 7 in a one-node arena; the test expects an exit with code 101 and a
// message naming the id.
TEST(LowerDeathTest, AnIdTheArenaDidNotIssueStopsTheProgram) {
  AstArena arena;
  arena.alloc(N::Block{{7}});
  // EXPECT_EXIT runs the statement in a child process; the void cast discards the unused result.
  EXPECT_EXIT((void)lower_node(arena, 0), testing::ExitedWithCode(101), "lowering node id 7");
}

TEST(LowerDeathTest, ANodeThatContainsItselfStopsTheProgram) {
  AstArena arena;
  // Node 0 is a Not over node 1 and node 1 an Array holding node 0, a two-node cycle; the test
  // expects an exit with code 101 and "contains itself" in the message.
  arena.alloc(N::Unary{HirUnaryOp::Not, 1});
  arena.alloc(N::Array{{0}});
  EXPECT_EXIT((void)lower_node(arena, 0), testing::ExitedWithCode(101), "contains itself");
}

}  // namespace
}  // namespace hir::lower
