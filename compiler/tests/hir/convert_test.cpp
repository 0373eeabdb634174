// The conversion of the syntax tree into the lowering arena, on syntax arenas
// built by hand (the parser builds only some of the node kinds).

#include <gtest/gtest.h>

#include "common/debug_text.hpp"
#include "hir/lower.hpp"
#include "parser/ast.hpp"

namespace hir::lower {
namespace {

namespace ast = parser::ast;
using common::debug_text;

// The debug texts of the lowering arena's nodes, one per line, each with its id.
std::string dump(const AstArena& arena) {
  // Node ids are indexes into arena.nodes, so printing each node with its index lets the expected
  // texts show which ids a node refers to, as in "left: 0".
  std::string out;
  for (std::size_t i = 0; i < arena.nodes.size(); ++i) {
    out += std::to_string(i) + ": " + debug_text(arena.nodes[i]) + "\n";
  }
  return out;
}

// Wraps a name in a Named type expression; convert_type_expr_to_hir turns certain exact names into
// primitive types and keeps the rest as Named.
ast::TypeExpr named(const char* name) { return ast::TypeExpr{ast::TypeExpr::Named{name}}; }

// Converts one parser node into a fresh arena.
struct Converted {
  AstArena arena;
  // Starts as an error, so a Converted that convert_one never filled reads as a failure.
  common::Result<Id> id = common::Error{"not converted"};
};

// Each call gets a fresh arena and memo, so ids start at 0 and nothing converted by an earlier
// call is reused.
Converted convert_one(const ast::AstArena& parsed, ast::NodeId id) {
  Converted out;
  Memo memo;
  out.id = convert_node(parsed, id, out.arena, memo);
  return out;
}

TEST(FromParserAst, WithoutAProgramNodeGivesEmptyResults) {
  ast::AstArena parsed;
  parsed.alloc(ast::Identifier{"x"});
  // The block refers to node 0, yet with no Program node nothing is converted. The result is still
  // ok with every list empty, and an arena with no nodes behaves the same.
  parsed.alloc(ast::Block{{0}});
  auto result = from_parser_ast(parsed);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->arena.nodes.empty());
  EXPECT_TRUE(result->top_level.empty());
  EXPECT_TRUE(result->functions.empty());

  auto empty = from_parser_ast(ast::AstArena{});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->arena.nodes.empty());
}

TEST(FromParserAst, BuildsFunctionsAndConvertsTopLevelStatements) {
  ast::AstArena parsed;
  ast::NodeId a = parsed.alloc(ast::Identifier{"a"});
  ast::NodeId one = parsed.alloc(ast::IntLiteral{1});
  ast::NodeId sum = parsed.alloc(ast::Binary{ast::BinOp::Add, a, one});
  ast::NodeId ret = parsed.alloc(ast::Return{sum});
  // Parameter types map by name: i32 and Integer become Int, and a missing type becomes Infer. The
  // two flags land in is_async and is_differentiable, in that order.
  ast::Function f{"inc", {ast::Param{"a", named("i32")}, ast::Param{"b", std::nullopt}}, named("Integer"), {ret},
                  true, false};
  ast::NodeId function = parsed.alloc(std::move(f));
  ast::NodeId call_callee = parsed.alloc(ast::Identifier{"print"});
  ast::NodeId arg = parsed.alloc(ast::StringLiteral{"hi"});
  ast::NodeId call = parsed.alloc(ast::Call{call_callee, {arg}});
  ast::NodeId g = parsed.alloc(ast::Function{"g", {}, std::nullopt, {}, false, true});
  // A node before the program that is not one is passed over.
  parsed.alloc(ast::Program{"Main", {function, call, g}});

  auto result = from_parser_ast(parsed);
  ASSERT_TRUE(result.ok()) << result.error();
  // Children are appended before their parent: a, 1, the sum, the return and the Block wrapping
  // the body take ids 0 to 4. The callee identifier is converted (5) even though the Call keeps
  // only its name. g's empty body still becomes a Block (8). Function nodes get no id of their
  // own.
  EXPECT_EQ(dump(result->arena),
            "0: Identifier(\"a\")\n"
            "1: IntLiteral(1)\n"
            "2: Binary { op: Add, left: 0, right: 1 }\n"
            "3: Return(Some(2))\n"
            "4: Block([3])\n"
            "5: Identifier(\"print\")\n"
            "6: StringLiteral(\"hi\")\n"
            "7: Call { callee: \"print\", args: [6] }\n"
            "8: Block([])\n");
  // Only the call is a top-level statement; the two functions appear in functions, not in
  // top_level.
  EXPECT_EQ(result->top_level, (Ids{7}));
  ASSERT_EQ(result->functions.size(), 2u);
  // The body is shown lowered, with ids resolved into nested nodes, and both i32 and the return
  // type Integer become Int.
  EXPECT_EQ(debug_text(result->functions[0]),
            "HirFunction { name: \"inc\", params: [HirParam { name: \"a\", ty: Int }, HirParam { name: \"b\", ty: "
            "Infer }], ret_type: Int, body: [Block([Return(Some(Binary { op: Add, left: Identifier(\"a\"), right: "
            "IntLiteral(1) }))])], is_async: true, is_differentiable: false }");
  EXPECT_EQ(debug_text(result->functions[1]),
            "HirFunction { name: \"g\", params: [], ret_type: Infer, body: [Block([])], is_async: false, "
            "is_differentiable: true }");
}

TEST(FromParserAst, UsesTheFirstProgramInArenaOrder) {
  ast::AstArena parsed;
  ast::NodeId x = parsed.alloc(ast::Identifier{"x"});
  parsed.alloc(ast::Program{"First", {x}});
  ast::NodeId y = parsed.alloc(ast::Identifier{"y"});
  parsed.alloc(ast::Program{"Second", {y}});
  auto result = from_parser_ast(parsed);
  ASSERT_TRUE(result.ok());
  // Only the first Program's statements are converted; the y of the second is never appended.
  EXPECT_EQ(dump(result->arena), "0: Identifier(\"x\")\n");
}

TEST(FromParserAst, AFunctionInsideABlockFailsTheWholeConversion) {
  ast::AstArena parsed;
  parsed.alloc(ast::Identifier{"a"});
  parsed.alloc(ast::IntLiteral{2});
  ast::NodeId ret = parsed.alloc(ast::Return{1});
  ast::Function inner{"f", {ast::Param{"a", std::nullopt}}, named("Int"), {ret}, false, false};
  ast::NodeId function = parsed.alloc(std::move(inner));
  ast::NodeId block = parsed.alloc(ast::Block{{function}});
  ast::NodeId outer = parsed.alloc(ast::Function{"outer", {}, std::nullopt, {block}, false, false});
  parsed.alloc(ast::Program{"Main", {outer}});

  auto result = from_parser_ast(parsed);
  ASSERT_FALSE(result.ok());
  // A Function inside a Block is rejected as an expression, and that error, raised deep inside the
  // outer function, fails from_parser_ast as a whole. The message holds the parser node's debug
  // text, with its body as raw parser ids.
  EXPECT_EQ(result.error(),
            "unexpected parser node Function { name: \"f\", params: [Param { name: \"a\", type_expr: None }], "
            "ret_type: Some(Named(\"Int\")), body: [2], is_async: false, is_differentiable: false } in expression "
            "position");
}

TEST(FromParserAst, AnErrorInATopLevelStatementEndsTheConversion) {
  ast::AstArena parsed;
  ast::NodeId x = parsed.alloc(ast::Identifier{"x"});
  ast::NodeId param = parsed.alloc(ast::Param{"p", named("Int")});
  ast::NodeId bad = parsed.alloc(ast::Return{param});
  ast::NodeId later = parsed.alloc(ast::Function{"later", {}, std::nullopt, {}, false, false});
  parsed.alloc(ast::Program{"Main", {x, bad, later}});
  auto result = from_parser_ast(parsed);
  ASSERT_FALSE(result.ok());
  // The Param under the Return fails, and that error is returned even though a function follows in
  // the program body.
  EXPECT_EQ(result.error(),
            "unexpected parser node Param { name: \"p\", type_expr: Some(Named(\"Int\")) } in expression position");
}

TEST(ConvertNode, IfWithoutElseGetsAFreshEmptyBlockAfterTheThenBlock) {
  ast::AstArena parsed;
  ast::NodeId cond = parsed.alloc(ast::BoolLiteral{true});
  ast::NodeId call = parsed.alloc(ast::Identifier{"go"});
  ast::NodeId then_block = parsed.alloc(ast::Block{{call}});
  ast::NodeId branch = parsed.alloc(ast::If{cond, then_block, std::nullopt});
  Converted c = convert_one(parsed, branch);
  ASSERT_TRUE(c.id.ok()) << c.id.error();
  // The then block is converted first (ids 0 to 2), then a new empty Block is appended for the
  // missing else (3), and the If comes last at 4.
  EXPECT_EQ(*c.id, 4u);
  EXPECT_EQ(dump(c.arena),
            "0: BoolLiteral(true)\n"
            "1: Identifier(\"go\")\n"
            "2: Block([1])\n"
            "3: Block([])\n"
            "4: If { cond: 0, then_body: 2, else_body: 3 }\n");

  // lower_node resolves the ids into a nested tree; both blocks are unwrapped into statement
  // lists, and the empty else becomes [].
  auto lowered = lower_node(c.arena, *c.id);
  ASSERT_TRUE(lowered.ok()) << lowered.error();
  EXPECT_EQ(debug_text(*lowered), "If { cond: BoolLiteral(true), then_body: [Identifier(\"go\")], else_body: [] }");
}

TEST(ConvertNode, ForLoopConvertsItsIterableOnce) {
  ast::AstArena parsed;
  ast::NodeId items = parsed.alloc(ast::Identifier{"items"});
  ast::NodeId len = parsed.alloc(ast::MethodCall{items, "len", {}});
  ast::NodeId body = parsed.alloc(ast::Block{{}});
  ast::NodeId loop = parsed.alloc(ast::For{"i", len, body});
  Converted c = convert_one(parsed, loop);
  ASSERT_TRUE(c.id.ok()) << c.id.error();
  // The For becomes a Loop whose from and to are both id 1: the iterable is converted once and
  // shared by the two fields.
  EXPECT_EQ(dump(c.arena),
            "0: Identifier(\"items\")\n"
            "1: MethodCall { object: 0, method: \"len\", args: [] }\n"
            "2: Block([])\n"
            "3: Loop { var: \"i\", from: 1, to: 1, body: 2 }\n");
}

TEST(ConvertNode, CallsOfAnythingButANameBecomeUnknown) {
  ast::AstArena parsed;
  ast::NodeId object = parsed.alloc(ast::Identifier{"obj"});
  ast::NodeId field = parsed.alloc(ast::FieldAccess{object, "f"});
  ast::NodeId arg = parsed.alloc(ast::FloatLiteral{0.5});
  ast::NodeId call = parsed.alloc(ast::Call{field, {arg}});
  Converted c = convert_one(parsed, call);
  ASSERT_TRUE(c.id.ok()) << c.id.error();
  // A callee that is not a plain identifier gets the name "__unknown". The field access is still
  // converted first (0 and 1), ahead of the argument (2).
  EXPECT_EQ(dump(c.arena),
            "0: Identifier(\"obj\")\n"
            "1: FieldAccess { object: 0, field: \"f\" }\n"
            "2: FloatLiteral(0.5)\n"
            "3: Call { callee: \"__unknown\", args: [2] }\n");

  // The callee is still converted, so its errors are reported.
  ast::NodeId program = parsed.alloc(ast::Program{"P", {}});
  // A Program used as callee has no expression form, so the callee's error fails the whole call.
  ast::NodeId bad_call = parsed.alloc(ast::Call{program, {arg}});
  Converted bad = convert_one(parsed, bad_call);
  ASSERT_FALSE(bad.id.ok());
  EXPECT_EQ(bad.id.error(), "unexpected parser node Program { name: \"P\", body: [] } in expression position");
}

TEST(ConvertNode, LambdaBecomesABlockOfImmutableLetsAndItsBody) {
  ast::AstArena parsed;
  ast::NodeId a = parsed.alloc(ast::Identifier{"a"});
  ast::NodeId b = parsed.alloc(ast::Identifier{"b"});
  ast::NodeId body = parsed.alloc(ast::Binary{ast::BinOp::Mul, a, b});
  ast::NodeId lambda =
      parsed.alloc(ast::Lambda{{ast::Param{"a", named("Float")}, ast::Param{"b", std::nullopt}}, body});
  Converted c = convert_one(parsed, lambda);
  ASSERT_TRUE(c.id.ok()) << c.id.error();
  // Each parameter gives a TypeRef, a Null initialiser and an immutable Let, in that order, with
  // Infer for a missing type. The body follows, and one Block collects the lets and the body.
  EXPECT_EQ(dump(c.arena),
            "0: TypeRef(Float)\n"
            "1: Null\n"
            "2: Let { name: \"a\", ty: 0, init: Some(1), mutable: false }\n"
            "3: TypeRef(Infer)\n"
            "4: Null\n"
            "5: Let { name: \"b\", ty: 3, init: Some(4), mutable: false }\n"
            "6: Identifier(\"a\")\n"
            "7: Identifier(\"b\")\n"
            "8: Binary { op: Mul, left: 6, right: 7 }\n"
            "9: Block([2, 5, 8])\n");

  auto lowered = lower_node(c.arena, *c.id);
  ASSERT_TRUE(lowered.ok()) << lowered.error();
  EXPECT_EQ(debug_text(*lowered),
            "Block([Let { name: \"a\", ty: Float, init: Some(Null), mutable: false }, Let { name: \"b\", ty: Infer, "
            "init: Some(Null), mutable: false }, Binary { op: Mul, left: Identifier(\"a\"), right: "
            "Identifier(\"b\") }])");
}

TEST(ConvertNode, ANodeMetTwiceIsConvertedOnce) {
  ast::AstArena parsed;
  ast::NodeId x = parsed.alloc(ast::Identifier{"x"});
  ast::NodeId sum = parsed.alloc(ast::Binary{ast::BinOp::Add, x, x});
  ast::NodeId product = parsed.alloc(ast::Binary{ast::BinOp::Mul, sum, x});
  Converted c = convert_one(parsed, product);
  ASSERT_TRUE(c.id.ok());
  // The memo maps parser ids to converted ids, so x is appended once and all three uses of it
  // point at id 0.
  EXPECT_EQ(dump(c.arena),
            "0: Identifier(\"x\")\n"
            "1: Binary { op: Add, left: 0, right: 0 }\n"
            "2: Binary { op: Mul, left: 1, right: 0 }\n");

  // The memo serves later calls too: converting again appends nothing.
  Memo memo;
  AstArena arena;
  ASSERT_TRUE(convert_node(parsed, product, arena, memo).ok());
  // With one memo and arena shared across calls, asking for sum again returns its earlier id 1 and
  // appends nothing, leaving three nodes.
  auto again = convert_node(parsed, sum, arena, memo);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(arena.nodes.size(), 3u);
}

TEST(ConvertNode, DeclarationsPutTheirTypeNodeBeforeTheInitialiser) {
  ast::AstArena parsed;
  ast::NodeId init = parsed.alloc(ast::IntLiteral{100});
  ast::NodeId var = parsed.alloc(ast::VarDecl{"hp", named("Int"), init, true});
  ast::NodeId bare = parsed.alloc(ast::VarDecl{"x", std::nullopt, std::nullopt, false});
  ast::NodeId state = parsed.alloc(ast::StateDecl{"score", named("Score"), init});
  ast::NodeId block = parsed.alloc(ast::Block{{var, bare, state}});
  Converted c = convert_one(parsed, block);
  ASSERT_TRUE(c.id.ok()) << c.id.error();
  // Each declaration appends its TypeRef before converting its initialiser. A missing type gives
  // Infer and a missing initialiser gives None. The StateDecl reaches the same IntLiteral through
  // the memo, so its init is Some(1) and no second literal is appended.
  EXPECT_EQ(dump(c.arena),
            "0: TypeRef(Int)\n"
            "1: IntLiteral(100)\n"
            "2: Let { name: \"hp\", ty: 0, init: Some(1), mutable: true }\n"
            "3: TypeRef(Infer)\n"
            "4: Let { name: \"x\", ty: 3, init: None, mutable: false }\n"
            "5: TypeRef(Named(\"Score\"))\n"
            "6: StateDecl { name: \"score\", ty: 5, init: Some(1) }\n"
            "7: Block([2, 4, 6])\n");
}

TEST(ConvertNode, ActorsSystemsHandlersViewsAndComponents) {
  ast::AstArena parsed;
  ast::NodeId tick_body = parsed.alloc(ast::Block{{}});
  ast::NodeId handler = parsed.alloc(ast::OnHandler{"tick", tick_body});
  ast::NodeId actor = parsed.alloc(ast::ActorDef{"Clock", {handler}});
  ast::NodeId system_body = parsed.alloc(ast::Block{{}});
  ast::NodeId system = parsed.alloc(ast::SystemDef{"Move", "Position", system_body});
  ast::NodeId label = parsed.alloc(ast::StringLiteral{"hi"});
  ast::NodeId view = parsed.alloc(ast::View{{label}});
  ast::NodeId component =
      parsed.alloc(ast::ComponentDef{"Health", {ast::Param{"hp", named("Int")}, ast::Param{"max", std::nullopt}}});
  ast::NodeId entity = parsed.alloc(ast::EntityDef{"Player", {component}});
  ast::NodeId null = parsed.alloc(ast::NullLiteral{});
  ast::NodeId array = parsed.alloc(ast::Array{{null, label}});
  ast::NodeId target = parsed.alloc(ast::Identifier{"t"});
  ast::NodeId index = parsed.alloc(ast::Index{array, target});
  ast::NodeId assign = parsed.alloc(ast::Assign{target, index});
  ast::NodeId negated = parsed.alloc(ast::Unary{ast::UnaryOp::Not, target});
  ast::NodeId loop = parsed.alloc(ast::Loop{"i", null, negated, system_body});
  ast::NodeId block = parsed.alloc(ast::Block{{actor, system, view, entity, assign, loop}});
  Converted c = convert_one(parsed, block);
  ASSERT_TRUE(c.id.ok()) << c.id.error();
  // The actor becomes just a Block of its handlers (2) and its name is not shown. system_body is
  // converted once (3) and serves both the system and the loop. Each component field becomes a
  // TypeRef followed by a Param. t (13) and the label literal (5) are each converted once and
  // shared by every node using them.
  EXPECT_EQ(dump(c.arena),
            "0: Block([])\n"
            "1: OnHandler { event: \"tick\", body: [0] }\n"
            "2: Block([1])\n"
            "3: Block([])\n"
            "4: SystemDef { name: \"Move\", query: \"Position\", body: [3] }\n"
            "5: StringLiteral(\"hi\")\n"
            "6: View { children: [5] }\n"
            "7: TypeRef(Int)\n"
            "8: Param { name: \"hp\", ty: 7 }\n"
            "9: TypeRef(Infer)\n"
            "10: Param { name: \"max\", ty: 9 }\n"
            "11: Component { name: \"Health\", fields: [8, 10] }\n"
            "12: EntityDef { name: \"Player\", components: [11] }\n"
            "13: Identifier(\"t\")\n"
            "14: Null\n"
            "15: Array([14, 5])\n"
            "16: Index { object: 15, index: 13 }\n"
            "17: Assign { target: 13, value: 16 }\n"
            "18: Unary { op: Not, operand: 13 }\n"
            "19: Loop { var: \"i\", from: 14, to: 18, body: 3 }\n"
            "20: Block([2, 4, 6, 12, 17, 19])\n");

  auto lowered = lower_node(c.arena, *c.id);
  ASSERT_TRUE(lowered.ok()) << lowered.error();
  // After lowering, SystemDef keeps its body block as one element, while the Loop's body block is
  // unwrapped into an empty list.
  EXPECT_EQ(debug_text(*lowered),
            "Block([Block([OnHandler { event: \"tick\", body: [Block([])] }]), SystemDef { name: \"Move\", query: "
            "\"Position\", body: [Block([])] }, View { children: [StringLiteral(\"hi\")] }, EntityDef { name: "
            "\"Player\", components: [HirComponent { name: \"Health\", fields: [HirParam { name: \"hp\", ty: Int }, "
            "HirParam { name: \"max\", ty: Infer }] }] }, Assign { target: Identifier(\"t\"), value: Index { object: "
            "Array([Null, StringLiteral(\"hi\")]), index: Identifier(\"t\") } }, Loop { var: \"i\", from: Null, to: "
            "Unary { op: Not, operand: Identifier(\"t\") }, body: [] }])");
}

TEST(ConvertNode, TypeNodesBecomeTypeRefs) {
  ast::AstArena parsed;
  struct Case {
    ast::AstNode node;
    const char* expected;
  };
  std::vector<Case> cases;
  // Path segments are joined with "::". Tensor dimensions are dropped and f32 becomes Float. In
  // the function type, Str becomes String and Void becomes Null.
  cases.push_back({ast::TypePath{{"math", "Vec3"}}, "TypeRef(Named(\"math::Vec3\"))"});
  cases.push_back({ast::TypePath{{"Int"}}, "TypeRef(Named(\"Int\"))"});
  cases.push_back(
      {ast::TypeTensor{named("f32"), {named("N"), named("M")}}, "TypeRef(Tensor { element: Float, dims: 0 })"});
  cases.push_back({ast::TypeFunction{{named("Int"), named("Str")}, named("Void")},
                   "TypeRef(Function { params: [Int, String], ret: Null })"});
  cases.push_back({ast::TypeOptional{named("Boolean")}, "TypeRef(Optional(Bool))"});
  cases.push_back({ast::TypeInfer{}, "TypeRef(Infer)"});
  for (Case& c : cases) {
    // The parsed arena grows across cases, but each convert_one uses a fresh arena, so the
    // converted type is always its only node, at index 0.
    ast::NodeId id = parsed.alloc(std::move(c.node));
    Converted converted = convert_one(parsed, id);
    ASSERT_TRUE(converted.id.ok());
    ASSERT_EQ(converted.arena.nodes.size(), 1u);
    EXPECT_EQ(debug_text(converted.arena.nodes[0]), c.expected);
  }
}

TEST(ConvertTypeExprToHir, TranslatesPrimitiveNamesExactly) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // Matching is exact and case-sensitive: "int" and "INT" stay Named, and so does "i16", which is
  // not among the listed names.
  const Case cases[] = {
      {"Int", "Int"},
      {"Integer", "Int"},
      {"i64", "Int"},
      {"i32", "Int"},
      {"Float", "Float"},
      {"f64", "Float"},
      {"f32", "Float"},
      {"Double", "Float"},
      {"Bool", "Bool"},
      {"Boolean", "Bool"},
      {"String", "String"},
      {"Str", "String"},
      {"Null", "Null"},
      {"Void", "Null"},
      {"int", "Named(\"int\")"},
      {"Vec", "Named(\"Vec\")"},
      {"INT", "Named(\"INT\")"},
      {"i16", "Named(\"i16\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_text(convert_type_expr_to_hir(named(c.name))), c.expected) << c.name;
  }
}

TEST(ConvertTypeExprToHir, TranslatesCompositeTypesAndDropsTensorDims) {
  // The dims list is dropped entirely, shown as dims: 0, and Double maps to Float.
  ast::TypeExpr tensor{ast::TypeExpr::Tensor{ast::boxed(named("Double")), {named("3")}}};
  EXPECT_EQ(debug_text(convert_type_expr_to_hir(tensor)), "Tensor { element: Float, dims: 0 }");

  ast::TypeExpr optional{ast::TypeExpr::Optional{ast::boxed(named("Vec"))}};
  // A default TypeExpr, used here as the return type, becomes Infer.
  ast::TypeExpr function{ast::TypeExpr::Function{{named("i64"), std::move(optional)}, ast::boxed(ast::TypeExpr{})}};
  EXPECT_EQ(debug_text(convert_type_expr_to_hir(function)),
            "Function { params: [Int, Optional(Named(\"Vec\"))], ret: Infer }");
  EXPECT_EQ(debug_text(convert_type_expr_to_hir(ast::TypeExpr{})), "Infer");

  AstArena arena;
  // convert_type_expr appends one TypeRef and returns its id: no type expression gives Infer at 0,
  // and Str gives String at 1.
  EXPECT_EQ(convert_type_expr(std::nullopt, arena), 0u);
  EXPECT_EQ(convert_type_expr(named("Str"), arena), 1u);
  EXPECT_EQ(dump(arena), "0: TypeRef(Infer)\n1: TypeRef(String)\n");
}

TEST(ConvertNode, TensorLiteralTriesBothListsAndReportsTheDimsError) {
  ast::AstArena parsed;
  ast::NodeId bad_dim = parsed.alloc(ast::Param{"d", std::nullopt});
  ast::NodeId element = parsed.alloc(ast::IntLiteral{7});
  ast::NodeId bad_element = parsed.alloc(ast::Program{"E", {}});
  ast::NodeId tensor = parsed.alloc(ast::TensorLiteral{{bad_dim}, {element, bad_element}});
  Converted c = convert_one(parsed, tensor);
  // The dims are tried first and fail without appending anything. The elements are still tried,
  // the 7 is appended, and the error reported is the one from the dims.
  ASSERT_FALSE(c.id.ok());
  EXPECT_EQ(c.id.error(), "unexpected parser node Param { name: \"d\", type_expr: None } in expression position");
  // The elements were converted all the same, up to their own first error.
  EXPECT_EQ(dump(c.arena), "0: IntLiteral(7)\n");

  ast::NodeId good_dim = parsed.alloc(ast::IntLiteral{2});
  ast::NodeId elements_fail = parsed.alloc(ast::TensorLiteral{{good_dim}, {bad_element}});
  Converted d = convert_one(parsed, elements_fail);
  ASSERT_FALSE(d.id.ok());
  // With good dims, the elements' own error is the one reported.
  EXPECT_EQ(d.id.error(), "unexpected parser node Program { name: \"E\", body: [] } in expression position");

  ast::NodeId fine = parsed.alloc(ast::TensorLiteral{{good_dim}, {element}});
  Converted e = convert_one(parsed, fine);
  ASSERT_TRUE(e.id.ok());
  // Dims come before elements: the 2 is id 0, the 7 is id 1, then the TensorLiteral follows.
  EXPECT_EQ(dump(e.arena), "0: IntLiteral(2)\n1: IntLiteral(7)\n2: TensorLiteral { dims: [0], elements: [1] }\n");
}

TEST(ConvertNode, AFailedStatementLeavesItsConvertedChildrenInTheArena) {
  ast::AstArena parsed;
  ast::NodeId program = parsed.alloc(ast::Program{"P", {}});
  ast::NodeId ok = parsed.alloc(ast::Identifier{"ok"});
  ast::NodeId decl = parsed.alloc(ast::VarDecl{"x", named("Int"), program, true});
  ast::NodeId block = parsed.alloc(ast::Block{{ok, decl, ok}});
  Converted c = convert_one(parsed, block);
  ASSERT_FALSE(c.id.ok());
  EXPECT_EQ(c.id.error(), "unexpected parser node Program { name: \"P\", body: [] } in expression position");
  // ok converts to 0, then the declaration appends its TypeRef (1) before its initialiser fails.
  // Nodes appended before the failure stay in the arena, but neither the Let nor the Block is
  // appended.
  EXPECT_EQ(dump(c.arena), "0: Identifier(\"ok\")\n1: TypeRef(Int)\n");
}

TEST(ConvertNode, LiteralsKeepTheirValues) {
  ast::AstArena parsed;
  // -9223372036854775807 - 1 spells the lowest 64-bit value, because 9223372036854775808 alone
  // does not fit the signed type. The lowered text prints it as -9223372036854775808, with 1e16 in
  // exponent form and the string's quote and line feed escaped.
  ast::NodeId ids[] = {
      parsed.alloc(ast::IntLiteral{-9223372036854775807 - 1}),
      parsed.alloc(ast::FloatLiteral{1e16}),
      parsed.alloc(ast::StringLiteral{"a\"b\n"}),
      parsed.alloc(ast::BoolLiteral{false}),
      parsed.alloc(ast::NullLiteral{}),
  };
  ast::NodeId array = parsed.alloc(ast::Array{{ids[0], ids[1], ids[2], ids[3], ids[4]}});
  Converted c = convert_one(parsed, array);
  ASSERT_TRUE(c.id.ok());
  auto lowered = lower_node(c.arena, *c.id);
  ASSERT_TRUE(lowered.ok());
  EXPECT_EQ(debug_text(*lowered),
            "Array([IntLiteral(-9223372036854775808), FloatLiteral(1e16), StringLiteral(\"a\\\"b\\n\"), "
            "BoolLiteral(false), Null])");
}

TEST(ConvertNodeDeathTest, ANodeThatContainsItselfStopsTheProgram) {
  ast::AstArena parsed;
  // Node 0 is a Block holding id 1, and node 1 is a Unary over id 0, so each contains the other.
  parsed.alloc(ast::Block{{1}});
  parsed.alloc(ast::Unary{ast::UnaryOp::Neg, 0});
  AstArena arena;
  Memo memo;
  // Converting the cycle ends the process with exit code 101 and a message containing "contains
  // itself".
  EXPECT_EXIT((void)convert_node(parsed, 0, arena, memo), testing::ExitedWithCode(101), "contains itself");
}

}  // namespace
}  // namespace hir::lower
