/*
 * Tests for infer_expr and type_expr_to_type, run on syntax trees built by hand in an arena rather
 * than parsed from source. Tree allocates nodes children-first. check runs inference on one root
 * and turns the outcome into comparable text, either the type's debug text or "error: " plus the
 * message. check_program wraps a list of statements in a Program and checks it in an environment
 * loaded by register_builtins, and run_cases drives tables of such programs. In that environment
 * the type-variable counter is already at 2 on entry, which fixes the TypeVar numbers in the
 * expected strings; tests that start from a bare TypeEnv count from 0 or from a value they set.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/debug_text.hpp"
#include "driver/builtins.hpp"
#include "parser/ast.hpp"
#include "typeck/context.hpp"
#include "typeck/infer.hpp"

namespace {

namespace ast = parser::ast;
using ast::AstArena;
using ast::BinOp;
using ast::NodeId;
using ast::TypeExpr;
using common::debug_text;
using typeck::context::Type;
using typeck::context::TypeEnv;
using typeck::infer::infer_expr;
using typeck::infer::type_expr_to_type;

// Builds syntax trees by hand, children before parents as the parser does.
struct Tree {
  // Owns every node; a NodeId is only meaningful against this arena.
  AstArena arena;

  // Every helper goes through here, so each node is allocated after the nodes it refers to.
  NodeId add(ast::AstNode node) { return arena.alloc(std::move(node)); }
  NodeId num(std::int64_t v) { return add(ast::IntLiteral{v}); }
  NodeId real(double v) { return add(ast::FloatLiteral{v}); }
  NodeId str(const char* v) { return add(ast::StringLiteral{v}); }
  NodeId boolean(bool v) { return add(ast::BoolLiteral{v}); }
  NodeId name(const char* n) { return add(ast::Identifier{n}); }
  NodeId bin(BinOp op, NodeId l, NodeId r) { return add(ast::Binary{op, l, r}); }
  NodeId neg(NodeId operand) { return add(ast::Unary{ast::UnaryOp::Neg, operand}); }
  NodeId not_(NodeId operand) { return add(ast::Unary{ast::UnaryOp::Not, operand}); }
  NodeId call(NodeId callee, ast::Ids args) { return add(ast::Call{callee, std::move(args)}); }
  // The callee name becomes its own Identifier node, allocated before the Call that points at it.
  NodeId call(const char* callee, ast::Ids args) { return call(name(callee), std::move(args)); }
  // Without an annotation argument the declaration carries none, which is what most cases want.
  NodeId var(const char* n, std::optional<NodeId> init, std::optional<TypeExpr> annotation = std::nullopt) {
    return add(ast::VarDecl{n, std::move(annotation), init, true});
  }
  NodeId block(ast::Ids stmts) { return add(ast::Block{std::move(stmts)}); }
  NodeId ret(std::optional<NodeId> value) { return add(ast::Return{value}); }
  // The body block is allocated before the Function node. Both trailing flags are false here; the
  // test that sets the last one to true sees it come back as is_differentiable in the stored
  // signature.
  NodeId function(const char* n, std::vector<ast::Param> params, std::optional<TypeExpr> ret_type, ast::Ids body) {
    NodeId body_block = block(std::move(body));
    return add(ast::Function{n, std::move(params), std::move(ret_type), {body_block}, false, false});
  }
  // Every program built here is named "Main"; its statements are inferred in order and the last
  // one gives the program's type.
  NodeId program(ast::Ids body) { return add(ast::Program{"Main", std::move(body)}); }
};

TypeExpr named(const char* n) { return TypeExpr{TypeExpr::Named{n}}; }
// A parameter with no annotation gets a fresh type variable when its function is inferred.
ast::Param param(const char* n) { return ast::Param{n, std::nullopt}; }
ast::Param param(const char* n, const char* type) { return ast::Param{n, named(type)}; }

// The node's type as debug text, or "error: " and the message.
std::string check(const Tree& tree, NodeId root, TypeEnv& env) {
  // Every error these tests expect comes back without a span, so the check also asserts that the
  // span is absent on each failure.
  auto result = infer_expr(tree.arena, root, env);
  if (!result) {
    EXPECT_FALSE(result.error().span.has_value());
    return "error: " + result.error().message;
  }
  return debug_text(result.value());
}

// Checks a program whose statements `build` makes, in an environment holding
// the builtins, as a build does.
std::string check_program(const std::function<ast::Ids(Tree&)>& build) {
  Tree tree;
  // build allocates the statements into the tree first, so the Program node is created last, after
  // all of its children.
  ast::Ids body = build(tree);
  NodeId root = tree.program(std::move(body));
  TypeEnv env;
  // The builtins come first, as in a real build; they move the type-variable counter to 2 before
  // the program is inferred.
  driver::session::register_builtins(env);
  return check(tree, root, env);
}

struct Case {
  const char* what;
  std::function<ast::Ids(Tree&)> build;
  // Either the debug text of the program's type or "error: " followed by the message.
  const char* expected;
};

void run_cases(const std::vector<Case>& cases) {
  // The label is streamed on failure so a mismatch names its case.
  for (const Case& c : cases) EXPECT_EQ(check_program(c.build), c.expected) << c.what;
}

TEST(Infer, LiteralsAndOperators) {
  // An empty program is Null. Mixing Int and Float in arithmetic, % included, gives Float, and +
  // also joins two Strings. Comparisons give Bool, but both sides must agree, so 1 != "a" fails.
  // Operands of || and ! must be Bool. The numeric-or-string rule for + names which side broke it.
  run_cases({
      {"empty program", [](Tree&) { return ast::Ids{}; }, "Null"},
      {"1 + 2", [](Tree& t) { return ast::Ids{t.bin(BinOp::Add, t.num(1), t.num(2))}; }, "Int"},
      {"1 + 2.0", [](Tree& t) { return ast::Ids{t.bin(BinOp::Add, t.num(1), t.real(2.0))}; }, "Float"},
      {"2.0 % 1", [](Tree& t) { return ast::Ids{t.bin(BinOp::Mod, t.real(2.0), t.num(1))}; }, "Float"},
      {"\"a\" + \"b\"", [](Tree& t) { return ast::Ids{t.bin(BinOp::Add, t.str("a"), t.str("b"))}; }, "String"},
      {"last statement decides",
       [](Tree& t) { return ast::Ids{t.num(1), t.str("s"), t.boolean(true)}; }, "Bool"},
      {"null literal", [](Tree& t) { return ast::Ids{t.add(ast::NullLiteral{})}; }, "Null"},
      {"s = \"a\"; 1 + s",
       [](Tree& t) { return ast::Ids{t.var("s", t.str("a")), t.bin(BinOp::Add, t.num(1), t.name("s"))}; },
       "error: Type mismatch: Int vs String"},
      {"\"a\" + true", [](Tree& t) { return ast::Ids{t.bin(BinOp::Add, t.str("a"), t.boolean(true))}; },
       "error: Type mismatch: Bool vs String"},
      {"b = true; b * 2",
       [](Tree& t) { return ast::Ids{t.var("b", t.boolean(true)), t.bin(BinOp::Mul, t.name("b"), t.num(2))}; },
       "error: Left operand must be numeric, got Bool"},
      {"2 / \"x\"", [](Tree& t) { return ast::Ids{t.bin(BinOp::Div, t.num(2), t.str("x"))}; },
       "error: Right operand must be numeric, got String"},
      {"true + 1", [](Tree& t) { return ast::Ids{t.bin(BinOp::Add, t.boolean(true), t.num(1))}; },
       "error: Left operand must be numeric or string, got Bool"},
      {"1 + null", [](Tree& t) { return ast::Ids{t.bin(BinOp::Add, t.num(1), t.add(ast::NullLiteral{}))}; },
       "error: Right operand must be numeric or string, got Null"},
      {"1 < 2", [](Tree& t) { return ast::Ids{t.bin(BinOp::Lt, t.num(1), t.num(2))}; }, "Bool"},
      {"1 != \"a\"", [](Tree& t) { return ast::Ids{t.bin(BinOp::Neq, t.num(1), t.str("a"))}; },
       "error: Type mismatch: Int vs String"},
      {"true || 1", [](Tree& t) { return ast::Ids{t.bin(BinOp::Or, t.boolean(true), t.num(1))}; },
       "error: Type mismatch: Int vs Bool"},
      {"-2.5", [](Tree& t) { return ast::Ids{t.neg(t.real(2.5))}; }, "Float"},
      {"-\"a\"", [](Tree& t) { return ast::Ids{t.neg(t.str("a"))}; }, "error: Cannot negate String"},
      {"!true", [](Tree& t) { return ast::Ids{t.not_(t.boolean(true))}; }, "Bool"},
      {"!1", [](Tree& t) { return ast::Ids{t.not_(t.num(1))}; }, "error: Type mismatch: Int vs Bool"},
  });
}

// Type variables count as numeric and bind nothing there.
TEST(Infer, ArithmeticOnTypeVariablesBindsNothing) {
  // All the expressions are built in one tree and checked separately against the same environment.
  Tree t;
  NodeId sum = t.bin(BinOp::Add, t.name("a"), t.name("b"));
  NodeId with_float = t.bin(BinOp::Sub, t.name("a"), t.real(1.0));
  NodeId negated = t.neg(t.name("a"));
  TypeEnv env;
  // a is TypeVar(0) and b is TypeVar(1).
  env.bind_var("a", env.fresh_type_var());
  env.bind_var("b", env.fresh_type_var());
  // Two variables add to Int, a variable with a Float gives Float, and negation hands back the
  // variable itself; none of this records a substitution.
  EXPECT_EQ(check(t, sum, env), "Int");
  EXPECT_EQ(check(t, with_float, env), "Float");
  EXPECT_EQ(check(t, negated, env), "TypeVar(0)");
  EXPECT_TRUE(env.substitutions.empty());
}

TEST(Infer, CallsAndNames) {
  // Names are looked up when the call is reached, and builtins' argument counts are checked only
  // after every argument has been inferred.
  run_cases({
      {"undefined f", [](Tree& t) { return ast::Ids{t.call("f", {})}; }, "error: Undefined variable: f"},
      {"undefined variable", [](Tree& t) { return ast::Ids{t.bin(BinOp::Add, t.num(1), t.name("y"))}; },
       "error: Undefined variable: y"},
      {"call of a function declared further down",
       [](Tree& t) {
         // g is only bound once its declaration has been inferred, and here the call comes first.
         return ast::Ids{t.call("g", {}), t.function("g", {}, std::nullopt, {})};
       },
       "error: Undefined variable: g"},
      {"recursive call",
       [](Tree& t) {
         // f's own name is not bound while its body is inferred, so a recursive call fails.
         return ast::Ids{t.function("f", {param("n", "Int")}, named("Int"), {t.call("f", {t.name("n")})})};
       },
       "error: Undefined variable: f"},
      {"Print()", [](Tree& t) { return ast::Ids{t.call("Print", {})}; },
       "error: Function Print expects 1 arguments, got 0"},
      {"PrintLine(1, 2)", [](Tree& t) { return ast::Ids{t.call("PrintLine", {t.num(1), t.num(2)})}; },
       "error: Function PrintLine expects 1 arguments, got 2"},
      {"Print(1); Print(\"a\")",
       [](Tree& t) { return ast::Ids{t.call("Print", {t.num(1)}), t.call("Print", {t.str("a")})}; }, "Void"},
      {"Sqrt(1)", [](Tree& t) { return ast::Ids{t.call("Sqrt", {t.num(1)})}; },
       "error: Type mismatch: Int vs Float"},
      {"Floor(2.5)", [](Tree& t) { return ast::Ids{t.call("Floor", {t.real(2.5)})}; }, "Int"},
      {"ToString(1)", [](Tree& t) { return ast::Ids{t.call("ToString", {t.num(1)})}; },
       "error: Type mismatch: Int vs String"},
      {"TypeOf(\"a\")", [](Tree& t) { return ast::Ids{t.call("TypeOf", {t.str("a")})}; },
       "error: Type mismatch: String vs Int"},
      {"arguments are inferred before the count is checked",
       [](Tree& t) { return ast::Ids{t.call("Print", {t.name("nope"), t.num(2)})}; },
       "error: Undefined variable: nope"},
      {"x = 1; x()", [](Tree& t) { return ast::Ids{t.var("x", t.num(1)), t.call("x", {})}; },
       "error: Int is not callable"},
      {"a builtin named as a value is its function type",
       [](Tree& t) { return ast::Ids{t.name("StringAt")}; }, "Function { params: [String, Int], ret: String }"},
      {"a function value called with the wrong count",
       [](Tree& t) {
         // h holds Abs's function type, so calling it checks the count without a function name in
         // the message.
         return ast::Ids{t.var("h", t.name("Abs")), t.call("h", {t.num(1), t.num(2)})};
       },
       "error: Function expects 1 arguments, got 2"},
      {"a function value called", [](Tree& t) {
         return ast::Ids{t.var("h", t.name("Abs")), t.call("h", {t.num(1)})};
       }, "Int"},
      {"a called call", [](Tree& t) { return ast::Ids{t.call(t.call("ReadInt", {}), {})}; },
       "error: Int is not callable"},
      {"the function table is consulted before the variables",
       [](Tree& t) { return ast::Ids{t.var("Abs", t.str("s")), t.name("Abs")}; },
       "Function { params: [Int], ret: Int }"},
      {"a program function replaces a builtin's signature",
       [](Tree& t) {
         // Min's user-written signature takes a String, so the call is checked against it rather
         // than against the builtin's.
         return ast::Ids{t.function("Min", {param("a", "String")}, named("String"), {t.name("a")}),
                         t.call("Min", {t.str("x")})};
       },
       "String"},
  });
}

TEST(Infer, Functions) {
  // A declared result type is unified with the type of the body's last statement. Unannotated
  // parameters take fresh variables left to right, and the result takes the next one.
  run_cases({
      {"sum of Int parameters",
       [](Tree& t) {
         return ast::Ids{t.function("add", {param("a", "Int"), param("b", "Int")}, named("Int"),
                                    {t.bin(BinOp::Add, t.name("a"), t.name("b"))})};
       },
       "Function { params: [Int, Int], ret: Int }"},
      {"declared Float, body Int",
       [](Tree& t) {
         return ast::Ids{t.function("add", {param("a", "Int"), param("b", "Int")}, named("Float"),
                                    {t.bin(BinOp::Add, t.name("a"), t.name("b"))})};
       },
       "error: Type mismatch: Float vs Int"},
      {"annotations map to types",
       [](Tree& t) {
         // Several spellings map onto the base types (i32, Double, Boolean, Str), while any
         // unknown name becomes a Custom type with no parameters; matching is exact, so "int" is
         // Custom.
         return ast::Ids{t.function("f", {param("a", "i32"), param("b", "Double"), param("c", "Boolean"),
                                          param("d", "Str"), param("e", "Vec3"), param("g", "int")},
                                    named("Void"), {})};
       },
       "Function { params: [Int, Float, Bool, String, Custom(\"Vec3\", []), Custom(\"int\", [])], ret: Void }"},
      {"one unannotated parameter: counter 2 on entry",
       [](Tree& t) { return ast::Ids{t.function("f", {param("x")}, std::nullopt, {})}; },
       "Function { params: [TypeVar(2)], ret: TypeVar(3) }"},
      {"parameter variables first, then the result's",
       [](Tree& t) {
         // x takes 2, y is Int and takes none, z takes 3, and the result takes 4.
         return ast::Ids{t.function("f", {param("x"), param("y", "Int"), param("z")}, std::nullopt, {})};
       },
       "Function { params: [TypeVar(2), Int, TypeVar(3)], ret: TypeVar(4) }"},
      {"calls of a function without result type have its unbound variable",
       [](Tree& t) {
         // With no result type the body's Int is never unified with f's result, so the call yields
         // the unbound TypeVar(2).
         return ast::Ids{t.function("f", {}, std::nullopt, {t.num(1)}), t.call("f", {})};
       },
       "TypeVar(2)"},
      {"a result written _ skips the check",
       [](Tree& t) {
         // _ is also treated as no declared result, so f again returns its unbound variable.
         return ast::Ids{t.function("f", {}, TypeExpr{TypeExpr::Infer{}}, {t.num(1)}), t.call("f", {})};
       },
       "TypeVar(2)"},
      {"a body ending with an empty return skips the check",
       [](Tree& t) { return ast::Ids{t.function("f", {}, named("Int"), {t.str("s"), t.ret(std::nullopt)})}; },
       "Function { params: [], ret: Int }"},
      {"a body ending with a loop skips the check",
       [](Tree& t) {
         NodeId loop = t.add(ast::Loop{"i", t.num(0), t.num(3), t.block({})});
         return ast::Ids{t.function("f", {}, named("String"), {loop})};
       },
       "Function { params: [], ret: String }"},
      {"a returned value is the body's type",
       [](Tree& t) { return ast::Ids{t.function("f", {}, named("Int"), {t.ret(t.str("s"))})}; },
       "error: Type mismatch: Int vs String"},
      {"arguments against parameters",
       [](Tree& t) {
         return ast::Ids{t.function("f", {param("a", "Int")}, named("Int"), {t.name("a")}),
                         t.call("f", {t.real(1.5)})};
       },
       "error: Type mismatch: Float vs Int"},
      {"parameters stay visible after the function",
       [](Tree& t) {
         // The parameter binding outlives the function, so a is still Float afterwards.
         return ast::Ids{t.function("f", {param("a", "Float")}, std::nullopt, {}), t.name("a")};
       },
       "Float"},
  });
}

TEST(Infer, DeclarationsAndControlFlow) {
  // Declarations are bound from their initialiser; a branch's type comes from the block's last
  // statement, and a loop's from its bounds and counter.
  run_cases({
      {"annotation not consulted",
       [](Tree& t) { return ast::Ids{t.var("x", t.str("s"), named("Int")), t.name("x")}; }, "String"},
      {"no initialiser: a fresh variable",
       [](Tree& t) { return ast::Ids{t.var("x", std::nullopt), t.var("y", std::nullopt), t.name("x")}; },
       "TypeVar(2)"},
      {"a later declaration replaces the earlier",
       [](Tree& t) { return ast::Ids{t.var("x", t.num(1)), t.var("x", t.real(1.0)), t.name("x")}; }, "Float"},
      {"if with Int condition",
       [](Tree& t) { return ast::Ids{t.add(ast::If{t.num(1), t.block({}), std::nullopt})}; },
       "error: Type mismatch: Int vs Bool"},
      {"while with Int condition",
       [](Tree& t) { return ast::Ids{t.add(ast::While{t.num(1), t.block({})})}; },
       "error: Type mismatch: Int vs Bool"},
      {"if without else is Null",
       [](Tree& t) { return ast::Ids{t.add(ast::If{t.boolean(true), t.block({t.num(1)}), std::nullopt})}; },
       "Null"},
      {"if with else unifies the branches",
       [](Tree& t) {
         return ast::Ids{t.add(ast::If{t.boolean(true), t.block({t.num(1)}), t.block({t.num(2)})})};
       },
       "Int"},
      {"branches that disagree",
       [](Tree& t) {
         return ast::Ids{t.add(ast::If{t.boolean(true), t.block({t.num(1)}), t.block({t.str("s")})})};
       },
       "error: Type mismatch: Int vs String"},
      {"loop variable is Int and stays bound",
       [](Tree& t) {
         NodeId loop = t.add(ast::Loop{"i", t.num(0), t.num(3), t.block({t.bin(BinOp::Add, t.name("i"), t.num(1))})});
         // The loop binds i to Int over the earlier String binding, and that binding remains after
         // the loop.
         return ast::Ids{t.var("i", t.str("s")), loop, t.name("i")};
       },
       "Int"},
      {"loop bounds must be Int",
       [](Tree& t) { return ast::Ids{t.add(ast::Loop{"i", t.num(0), t.real(3.0), t.block({})})}; },
       "error: Type mismatch: Float vs Int"},
      {"loop bounds are inferred before either is checked",
       [](Tree& t) { return ast::Ids{t.add(ast::Loop{"i", t.str("a"), t.name("nope"), t.block({})})}; },
       "error: Undefined variable: nope"},
      {"assignment unifies target and value",
       [](Tree& t) {
         return ast::Ids{t.var("x", t.num(1)), t.add(ast::Assign{t.name("x"), t.str("s")})};
       },
       "error: Type mismatch: Int vs String"},
      {"the first error ends inference",
       [](Tree& t) { return ast::Ids{t.name("nope"), t.name("later")}; }, "error: Undefined variable: nope"},
  });
}

TEST(Infer, ArraysAndLambdas) {
  // Array elements are unified with one another, and an empty array gets a fresh element type.
  run_cases({
      {"[1, 2.0]",
       [](Tree& t) { return ast::Ids{t.add(ast::Array{{t.num(1), t.real(2.0)}})}; },
       "error: Type mismatch: Int vs Float"},
      {"[1, 2]", [](Tree& t) { return ast::Ids{t.add(ast::Array{{t.num(1), t.num(2)}})}; },
       "Generic { name: \"Array\", params: [Int] }"},
      {"[]", [](Tree& t) { return ast::Ids{t.add(ast::Array{})}; },
       "Generic { name: \"Array\", params: [TypeVar(2)] }"},
      {"lambda: result variable first, then the parameters",
       [](Tree& t) {
         // The lambda takes its result variable (2) before x gets 3. The body x then binds 2 to 3,
         // so the result prints as TypeVar(3).
         return ast::Ids{t.add(ast::Lambda{{param("x"), param("y", "Int")}, t.name("x")})};
       },
       "Function { params: [TypeVar(3), Int], ret: TypeVar(3) }"},
      {"lambda called through a variable",
       [](Tree& t) {
         NodeId lambda = t.add(ast::Lambda{{param("x", "Int")}, t.bin(BinOp::Lt, t.name("x"), t.num(1))});
         return ast::Ids{t.var("f", lambda), t.call("f", {t.num(1)})};
       },
       "Bool"},
      {"a lambda is not put in the function table",
       [](Tree& t) {
         // Evaluating a lambda binds no name, so f stays undefined.
         NodeId lambda = t.add(ast::Lambda{{}, t.num(1)});
         return ast::Ids{lambda, t.call("f", {})};
       },
       "error: Undefined variable: f"},
  });
}

TEST(Infer, AFunctionIsBoundWithItsDeclarationsFlag) {
  // A bare environment without builtins, so no names are predefined.
  Tree t;
  NodeId body = t.block({});
  // The last flag is true, and it reaches the stored signature as is_differentiable.
  NodeId f = t.add(ast::Function{"f", {param("x", "Float")}, named("Bool"), {body}, false, true});
  TypeEnv env;
  EXPECT_EQ(check(t, f, env), "Function { params: [Float], ret: Bool }");
  const auto* signature = env.lookup_fn("f");
  ASSERT_NE(signature, nullptr);
  EXPECT_EQ(debug_text(*signature), "FunctionType { params: [Float], ret: Bool, is_differentiable: true }");
  // The parameter stays bound as a variable after the function is inferred.
  EXPECT_EQ(debug_text(*env.lookup_var("x")), "Float");
}

TEST(Infer, LambdaBindsItsResultVariable) {
  Tree t;
  // In a bare environment the result takes variable 0 and x takes 1.
  NodeId lambda = t.add(ast::Lambda{{param("x")}, t.name("x")});
  TypeEnv env;
  EXPECT_EQ(check(t, lambda, env), "Function { params: [TypeVar(1)], ret: TypeVar(1) }");
  // The body x unifies the result variable with x, recorded as 0 bound to TypeVar(1); the printed
  // type shows the resolved variable.
  EXPECT_EQ(debug_text(env.substitutions.at(0)), "TypeVar(1)");
}

// These kinds are not looked into: their children are never inferred, so an
// undefined name inside them is not reported here.
TEST(Infer, UncheckedKindsGiveAFreshVariable) {
  using Make = std::function<NodeId(Tree&, NodeId)>;
  // Each maker receives the same undefined identifier, placed wherever that kind holds children,
  // so inferring any of them would raise an error.
  const Make makers[] = {
      [](Tree& t, NodeId) { return t.add(ast::Param{"p", std::nullopt}); },
      [](Tree& t, NodeId bad) { return t.add(ast::For{"i", bad, t.block({bad})}); },
      [](Tree& t, NodeId bad) { return t.add(ast::MethodCall{bad, "m", {bad}}); },
      [](Tree& t, NodeId bad) { return t.add(ast::FieldAccess{bad, "f"}); },
      [](Tree& t, NodeId bad) { return t.add(ast::Index{bad, bad}); },
      [](Tree& t, NodeId bad) { return t.add(ast::TensorLiteral{{bad}, {bad}}); },
      [](Tree& t, NodeId bad) { return t.add(ast::EntityDef{"E", {bad}}); },
      [](Tree& t, NodeId) { return t.add(ast::ComponentDef{"C", {param("x", "Int")}}); },
      [](Tree& t, NodeId bad) { return t.add(ast::SystemDef{"S", "q", t.block({bad})}); },
      [](Tree& t, NodeId bad) { return t.add(ast::ActorDef{"A", {t.add(ast::OnHandler{"tick", t.block({bad})})}}); },
      [](Tree& t, NodeId bad) { return t.add(ast::OnHandler{"tick", t.block({bad})}); },
      [](Tree& t, NodeId bad) { return t.add(ast::View{{bad}}); },
      [](Tree& t, NodeId bad) { return t.add(ast::StateDecl{"hp", named("Int"), bad}); },
      [](Tree& t, NodeId) { return t.add(ast::TypePath{{"a", "b"}}); },
      [](Tree& t, NodeId) { return t.add(ast::TypeTensor{named("Float"), {}}); },
      [](Tree& t, NodeId) { return t.add(ast::TypeFunction{{}, named("Int")}); },
      [](Tree& t, NodeId) { return t.add(ast::TypeOptional{named("Int")}); },
      [](Tree& t, NodeId) { return t.add(ast::TypeInfer{}); },
  };
  // A new tree and environment for each kind, so every one starts from the same state.
  for (const Make& make : makers) {
    Tree t;
    NodeId node = make(t, t.name("undefined_name"));
    TypeEnv env;
    // Starting the counter at 7 shows the kind takes exactly one new variable: it yields
    // TypeVar(7) and leaves the counter at 8.
    env.next_type_var = 7;
    // The node's debug text names the failing kind.
    EXPECT_EQ(check(t, node, env), "TypeVar(7)") << debug_text(t.arena.get(node));
    EXPECT_EQ(env.next_type_var, 8u);
  }
}

TEST(Infer, AnnotationsBecomeTypes) {
  TypeEnv env;
  // Starting the counter at 5 makes the Infer placeholders show up as TypeVar(5) and then
  // TypeVar(6).
  env.next_type_var = 5;
  std::vector<TypeExpr> params;
  params.push_back(named("f32"));
  params.push_back(TypeExpr{TypeExpr::Infer{}});
  std::vector<TypeExpr> dims;
  dims.push_back(named("Int"));
  TypeExpr tensor{TypeExpr::Tensor{ast::boxed(named("Float")), std::move(dims)}};
  TypeExpr function{TypeExpr::Function{std::move(params), ast::boxed(TypeExpr{TypeExpr::Optional{ast::boxed(tensor)}})}};

  // f32 becomes Float and the first _ takes variable 5, while the result wraps a tensor in
  // Optional.
  EXPECT_EQ(debug_text(type_expr_to_type(function, env)),
            "Function { params: [Float, TypeVar(5)], ret: Optional(Tensor { element: Float, dims: 0 }) }");
  EXPECT_EQ(debug_text(type_expr_to_type(named("Null"), env)), "Null");
  // Integer is another spelling of Int.
  EXPECT_EQ(debug_text(type_expr_to_type(named("Integer"), env)), "Int");
  EXPECT_EQ(debug_text(type_expr_to_type(TypeExpr{TypeExpr::Infer{}}, env)), "TypeVar(6)");
}

// Comparing two unannotated parameters in both orders, then a third with one
// of them, used to leave a variable bound to itself and hang the check.
TEST(Infer, ParametersComparedInBothOrdersStillCheck) {
  // With the builtins, a, b and c take 2, 3 and 4 and the result takes 5; the check succeeds with
  // that signature.
  EXPECT_EQ(check_program([](Tree& t) {
              return ast::Ids{t.function("f", {param("a"), param("b"), param("c")}, std::nullopt,
                                         {t.bin(BinOp::Eq, t.name("a"), t.name("b")),
                                          t.bin(BinOp::Eq, t.name("b"), t.name("a")),
                                          t.bin(BinOp::Eq, t.name("c"), t.name("a")),
                                          t.bin(BinOp::Eq, t.name("c"), t.num(1)),
                                          t.bin(BinOp::Eq, t.name("a"), t.num(1))})};
            }),
            "Function { params: [TypeVar(2), TypeVar(3), TypeVar(4)], ret: TypeVar(5) }");
}

TEST(Infer, LongProgramsCheck) {
  Tree t;
  std::vector<NodeId> body;
  // Each step redeclares x and passes it to Print, making 200000 top-level statements.
  for (int i = 0; i < 100000; ++i) {
    body.push_back(t.var("x", t.bin(BinOp::Add, t.num(i), t.num(1))));
    body.push_back(t.call("Print", {t.name("x")}));
  }
  // The last statement decides, and x's final binding is Int.
  body.push_back(t.name("x"));
  NodeId root = t.program(std::move(body));
  TypeEnv env;
  driver::session::register_builtins(env);
  EXPECT_EQ(check(t, root, env), "Int");
}

// The parser builds chains of "||", "&&" and calls as deep as the source is
// long; inference must not run out of stack on them.
TEST(Infer, DeepTreesCheck) {
  // Each chain is built from the bottom up with its outermost node allocated last, and each is
  // 200000 levels deep.
  const int depth = 200000;
  Tree t;
  NodeId chain = t.boolean(true);
  // Each level is false || chain, so the whole chain is Bool.
  for (int i = 0; i < depth; ++i) chain = t.bin(BinOp::Or, t.boolean(false), chain);
  NodeId negations = t.num(1);
  // Negating an Int at every level keeps it Int.
  for (int i = 0; i < depth; ++i) negations = t.neg(negations);
  NodeId blocks = t.str("s");
  // Each block's type is its single statement's, so the innermost String rises to the top.
  for (int i = 0; i < depth; ++i) blocks = t.block({blocks});
  NodeId calls = t.name("nope");
  // Each level calls the one below with no arguments; the innermost name is undefined, and that
  // error is the one reported rather than a "not callable" error.
  for (int i = 0; i < depth; ++i) calls = t.call(calls, {});

  TypeEnv env;
  EXPECT_EQ(check(t, chain, env), "Bool");
  EXPECT_EQ(check(t, negations, env), "Int");
  EXPECT_EQ(check(t, blocks, env), "String");
  EXPECT_EQ(check(t, calls, env), "error: Undefined variable: nope");
}

}  // namespace
