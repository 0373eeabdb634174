// Type inference against a plainly stepped rendering of the same rules (one
// frame per node, each with its own lists of types), over many generated
// syntax trees: the results, the first error and everything left in the
// environment (variables, signatures, substitutions, the variable counter)
// must be the same.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/debug_text.hpp"
#include "common/fatal.hpp"
#include "common/overloaded.hpp"
#include "driver/builtins.hpp"
#include "parser/ast.hpp"
#include "support/random_ast.hpp"
#include "typeck/context.hpp"
#include "typeck/infer.hpp"
#include "typeck/unify.hpp"

namespace typeck::infer {
namespace {

namespace ast = parser::ast;
using ast::AstArena;
using ast::NodeId;
using common::debug_text;
using context::FunctionType;

namespace reference {

using common::Overloaded;

using ast::AstArena;
using ast::NodeId;
using context::FunctionType;

using common::Overloaded;

// The tree is walked with an explicit stack rather than the machine's: the
// parser builds chains of "||", "&&" and calls as deep as the source is long.
// Each node being inferred has a frame; its rule runs in steps, and between
// steps it waits for the type of one child.
struct Frame {
  explicit Frame(NodeId id) : node(id) {}

  NodeId node;
  std::uint32_t step = 0;
  std::size_t next = 0;     // the next child of a list to infer
  std::vector<Type> held;   // types the rule keeps between steps
  std::vector<Type> args;   // argument types of a call
  Type last{Type::Null{}};  // the latest statement's type of a body
};

// What a step asks for: infer a child first, or the node's outcome.
struct Descend {
  NodeId child;
};
struct Done {
  Type type;
};
using Action = std::variant<Descend, Done, TypeError>;

TypeError type_error(std::string message) { return TypeError{std::nullopt, std::move(message)}; }

Type int_type() { return Type{Type::Int{}}; }
Type bool_type() { return Type{Type::Bool{}}; }
Type null_type() { return Type{Type::Null{}}; }

// The child's type a step was waiting for.
Type take(std::optional<Type>& incoming) {
  if (!incoming) common::fatal("internal error: an inference step expected a child's type");
  Type type = std::move(*incoming);
  incoming.reset();
  return type;
}

bool is_numeric(const Type& type) {
  return type.is<Type::Int>() || type.is<Type::Float>() || type.is<Type::TypeVar>();
}

// Float when either side is Float, else Int; type variables bind nothing here.
Type arithmetic_result(const Type& left, const Type& right) {
  if (left.is<Type::Float>() || right.is<Type::Float>()) return Type{Type::Float{}};
  return int_type();
}

// Unifies for a check only: the unified type is dropped, an error is kept.
std::optional<TypeError> expect(const Type& left, const Type& right, TypeEnv& env) {
  TypeResult<Type> unified = unify::unify(left, right, env);
  if (!unified) return std::move(unified).take_error();
  return std::nullopt;
}

Action from_result(TypeResult<Type> result) {
  if (!result) return std::move(result).take_error();
  return Done{std::move(result).value()};
}

// Statements in order; the body's type is the last one's, Null for none.
// Gives nothing once every statement has been inferred.
std::optional<Action> next_statement(Frame& frame, const ast::Ids& body, std::optional<Type>& incoming) {
  if (incoming) frame.last = take(incoming);
  if (frame.next < body.size()) return Descend{body[frame.next++]};
  return std::nullopt;
}

Action step_body(Frame& frame, const ast::Ids& body, std::optional<Type>& incoming) {
  if (auto action = next_statement(frame, body, incoming)) return *std::move(action);
  return Done{std::move(frame.last)};
}

// Parameters first, then the result (so the result's fresh variable comes
// after all the parameters' ones); the name is bound only after the body, so
// a body cannot call its own function.
Action step_function(Frame& frame, const ast::Function& function, std::optional<Type>& incoming, TypeEnv& env) {
  if (frame.step == 0) {
    frame.step = 1;
    for (const ast::Param& param : function.params) {
      frame.held.push_back(param.type_expr ? type_expr_to_type(*param.type_expr, env) : env.fresh_type_var());
    }
    frame.held.push_back(function.ret_type ? type_expr_to_type(*function.ret_type, env) : env.fresh_type_var());
    for (std::size_t i = 0; i < function.params.size(); ++i) env.bind_var(function.params[i].name, frame.held[i]);
  }
  if (auto action = next_statement(frame, function.body, incoming)) return *std::move(action);

  Type ret = std::move(frame.held.back());
  frame.held.pop_back();
  if (!ret.is<Type::TypeVar>() && !frame.last.is<Type::Null>()) {
    if (auto error = expect(ret, frame.last, env)) return *std::move(error);
  }
  env.bind_fn(function.name, FunctionType{frame.held, ret, function.is_differentiable});
  return Done{context::function_type(std::move(frame.held), std::move(ret))};
}

Action step_if(Frame& frame, const ast::If& node, std::optional<Type>& incoming, TypeEnv& env) {
  switch (frame.step++) {
    case 0:
      return Descend{node.cond};
    case 1:
      if (auto error = expect(take(incoming), bool_type(), env)) return *std::move(error);
      return Descend{node.then_block};
    case 2:
      if (!node.else_block) return Done{null_type()};
      frame.held.push_back(take(incoming));
      return Descend{*node.else_block};
    default:
      return from_result(unify::unify(frame.held[0], take(incoming), env));
  }
}

Action step_while(Frame& frame, const ast::While& node, std::optional<Type>& incoming, TypeEnv& env) {
  switch (frame.step++) {
    case 0:
      return Descend{node.cond};
    case 1:
      if (auto error = expect(take(incoming), bool_type(), env)) return *std::move(error);
      return Descend{node.body};
    default:
      return Done{null_type()};
  }
}

// Both bounds are inferred before either is checked.
Action step_loop(Frame& frame, const ast::Loop& node, std::optional<Type>& incoming, TypeEnv& env) {
  switch (frame.step++) {
    case 0:
      return Descend{node.from};
    case 1:
      frame.held.push_back(take(incoming));
      return Descend{node.to};
    case 2: {
      Type to = take(incoming);
      if (auto error = expect(frame.held[0], int_type(), env)) return *std::move(error);
      if (auto error = expect(to, int_type(), env)) return *std::move(error);
      env.bind_var(node.var, int_type());
      return Descend{node.body};
    }
    default:
      return Done{null_type()};
  }
}

// The written annotation is not consulted: the initialiser decides.
Action step_var_decl(Frame& frame, const ast::VarDecl& node, std::optional<Type>& incoming, TypeEnv& env) {
  if (!node.init) {
    Type fresh = env.fresh_type_var();
    env.bind_var(node.name, fresh);
    return Done{std::move(fresh)};
  }
  if (frame.step++ == 0) return Descend{*node.init};
  Type init = take(incoming);
  env.bind_var(node.name, init);
  return Done{std::move(init)};
}

Action step_assign(Frame& frame, const ast::Assign& node, std::optional<Type>& incoming, TypeEnv& env) {
  switch (frame.step++) {
    case 0:
      return Descend{node.target};
    case 1:
      frame.held.push_back(take(incoming));
      return Descend{node.value};
    default:
      return from_result(unify::unify(frame.held[0], take(incoming), env));
  }
}

Action check_binary(ast::BinOp op, const Type& left, const Type& right, TypeEnv& env) {
  switch (op) {
    case ast::BinOp::Add:
      if (left.is<Type::String>() || right.is<Type::String>()) {
        if (auto error = expect(left, Type{Type::String{}}, env)) return *std::move(error);
        if (auto error = expect(right, Type{Type::String{}}, env)) return *std::move(error);
        return Done{Type{Type::String{}}};
      }
      if (!is_numeric(left)) {
        return type_error(fmt::format("Left operand must be numeric or string, got {}", common::debug_text(left)));
      }
      if (!is_numeric(right)) {
        return type_error(fmt::format("Right operand must be numeric or string, got {}", common::debug_text(right)));
      }
      return Done{arithmetic_result(left, right)};
    case ast::BinOp::Sub:
    case ast::BinOp::Mul:
    case ast::BinOp::Div:
    case ast::BinOp::Mod:
      if (!is_numeric(left)) {
        return type_error(fmt::format("Left operand must be numeric, got {}", common::debug_text(left)));
      }
      if (!is_numeric(right)) {
        return type_error(fmt::format("Right operand must be numeric, got {}", common::debug_text(right)));
      }
      return Done{arithmetic_result(left, right)};
    case ast::BinOp::Eq:
    case ast::BinOp::Neq:
    case ast::BinOp::Lt:
    case ast::BinOp::Gt:
    case ast::BinOp::Le:
    case ast::BinOp::Ge:
      if (auto error = expect(left, right, env)) return *std::move(error);
      return Done{bool_type()};
    case ast::BinOp::And:
    case ast::BinOp::Or:
      if (auto error = expect(left, bool_type(), env)) return *std::move(error);
      if (auto error = expect(right, bool_type(), env)) return *std::move(error);
      return Done{bool_type()};
  }
  common::fatal("internal error: a binary node holds an operator outside the operator list");
}

Action step_binary(Frame& frame, const ast::Binary& node, std::optional<Type>& incoming, TypeEnv& env) {
  switch (frame.step++) {
    case 0:
      return Descend{node.left};
    case 1:
      frame.held.push_back(take(incoming));
      return Descend{node.right};
    default:
      return check_binary(node.op, frame.held[0], take(incoming), env);
  }
}

Action step_unary(Frame& frame, const ast::Unary& node, std::optional<Type>& incoming, TypeEnv& env) {
  if (frame.step++ == 0) return Descend{node.operand};
  Type operand = take(incoming);
  switch (node.op) {
    case ast::UnaryOp::Neg:
      if (!is_numeric(operand)) return type_error(fmt::format("Cannot negate {}", common::debug_text(operand)));
      return Done{std::move(operand)};
    case ast::UnaryOp::Not:
      if (auto error = expect(operand, bool_type(), env)) return *std::move(error);
      return Done{bool_type()};
  }
  common::fatal("internal error: a unary node holds an operator outside the operator list");
}

// A call of a name in the function table uses the signature as it stands
// before the arguments are inferred; any other callee must infer to a
// function type. `held` keeps the parameters followed by the result.
Action step_call(Frame& frame, const ast::Call& node, std::optional<Type>& incoming, TypeEnv& env,
                 const AstArena& arena) {
  enum : std::uint32_t { Start, Callee, NamedArguments, ValueArguments };
  if (frame.step == Start) {
    const auto* name = std::get_if<ast::Identifier>(&arena.get(node.callee));
    const FunctionType* signature = name ? env.lookup_fn(name->name.view()) : nullptr;
    if (signature == nullptr) {
      frame.step = Callee;
      return Descend{node.callee};
    }
    frame.held = signature->params;
    frame.held.push_back(signature->ret);
    frame.step = NamedArguments;
  } else if (frame.step == Callee) {
    Type callee = take(incoming);
    auto* function = std::get_if<Type::Function>(&callee.kind);
    if (!function) return type_error(fmt::format("{} is not callable", common::debug_text(callee)));
    frame.held = std::move(function->params);
    frame.held.push_back(std::move(*function->ret));
    frame.step = ValueArguments;
  }
  if (incoming) frame.args.push_back(take(incoming));
  if (frame.next < node.args.size()) return Descend{node.args[frame.next++]};

  const std::size_t param_count = frame.held.size() - 1;
  if (param_count != frame.args.size()) {
    if (frame.step == NamedArguments) {
      const auto& name = std::get<ast::Identifier>(arena.get(node.callee)).name;
      return type_error(fmt::format("Function {} expects {} arguments, got {}", name.view(), param_count,
                                    frame.args.size()));
    }
    return type_error(fmt::format("Function expects {} arguments, got {}", param_count, frame.args.size()));
  }
  for (std::size_t i = 0; i < param_count; ++i) {
    if (auto error = expect(frame.args[i], frame.held[i], env)) return *std::move(error);
  }
  return Done{std::move(frame.held.back())};
}

// The function table is consulted before the variable table.
Action infer_identifier(const ast::Identifier& node, TypeEnv& env) {
  if (const FunctionType* signature = env.lookup_fn(node.name.view())) {
    return Done{context::function_type(signature->params, signature->ret)};
  }
  if (const Type* variable = env.lookup_var(node.name.view())) return Done{*variable};
  return type_error(fmt::format("Undefined variable: {}", node.name.view()));
}

Type array_of(Type element) {
  std::vector<Type> params;
  params.push_back(std::move(element));
  return Type{Type::Generic{"Array", std::move(params)}};
}

// The array's type is its first element's type as inferred; each further
// element is inferred and then unified with it.
Action step_array(Frame& frame, const ast::Array& node, std::optional<Type>& incoming, TypeEnv& env) {
  if (node.elements.empty()) return Done{array_of(env.fresh_type_var())};
  if (incoming) {
    Type element = take(incoming);
    if (frame.held.empty()) {
      frame.held.push_back(std::move(element));
    } else if (auto error = expect(frame.held[0], element, env)) {
      return *std::move(error);
    }
  }
  if (frame.next < node.elements.size()) return Descend{node.elements[frame.next++]};
  return Done{array_of(std::move(frame.held[0]))};
}

// A lambda's result variable is taken before its parameters' ones; nothing
// goes into the function table. `held` keeps the result variable followed by
// the parameters.
Action step_lambda(Frame& frame, const ast::Lambda& node, std::optional<Type>& incoming, TypeEnv& env) {
  if (frame.step++ == 0) {
    frame.held.push_back(env.fresh_type_var());
    for (const ast::Param& param : node.params) {
      frame.held.push_back(param.type_expr ? type_expr_to_type(*param.type_expr, env) : env.fresh_type_var());
      env.bind_var(param.name, frame.held.back());
    }
    return Descend{node.body};
  }
  Type body = take(incoming);
  if (auto error = expect(frame.held[0], body, env)) return *std::move(error);
  std::vector<Type> params(std::make_move_iterator(frame.held.begin() + 1), std::make_move_iterator(frame.held.end()));
  return Done{context::function_type(std::move(params), std::move(body))};
}

// Runs the next step of the frame's rule.
Action step(const AstArena& arena, Frame& frame, std::optional<Type>& incoming, TypeEnv& env) {
  return std::visit(
      Overloaded{
          [&](const ast::Program& n) -> Action { return step_body(frame, n.body, incoming); },
          [&](const ast::Function& n) -> Action { return step_function(frame, n, incoming, env); },
          [&](const ast::Block& n) -> Action { return step_body(frame, n.stmts, incoming); },
          [&](const ast::If& n) -> Action { return step_if(frame, n, incoming, env); },
          [&](const ast::While& n) -> Action { return step_while(frame, n, incoming, env); },
          [&](const ast::Loop& n) -> Action { return step_loop(frame, n, incoming, env); },
          [&](const ast::Return& n) -> Action {
            if (!n.value) return Done{null_type()};
            if (frame.step++ == 0) return Descend{*n.value};
            return Done{take(incoming)};
          },
          [&](const ast::VarDecl& n) -> Action { return step_var_decl(frame, n, incoming, env); },
          [&](const ast::Assign& n) -> Action { return step_assign(frame, n, incoming, env); },
          [&](const ast::Binary& n) -> Action { return step_binary(frame, n, incoming, env); },
          [&](const ast::Unary& n) -> Action { return step_unary(frame, n, incoming, env); },
          [&](const ast::Call& n) -> Action { return step_call(frame, n, incoming, env, arena); },
          [&](const ast::Identifier& n) -> Action { return infer_identifier(n, env); },
          [&](const ast::IntLiteral&) -> Action { return Done{int_type()}; },
          [&](const ast::FloatLiteral&) -> Action { return Done{Type{Type::Float{}}}; },
          [&](const ast::StringLiteral&) -> Action { return Done{Type{Type::String{}}}; },
          [&](const ast::BoolLiteral&) -> Action { return Done{bool_type()}; },
          [&](const ast::NullLiteral&) -> Action { return Done{null_type()}; },
          [&](const ast::Array& n) -> Action { return step_array(frame, n, incoming, env); },
          [&](const ast::Lambda& n) -> Action { return step_lambda(frame, n, incoming, env); },
          // Param, For, method calls, field accesses, indexing and every kind
          // from tensor literals on are not looked into.
          [&](const auto&) -> Action { return Done{env.fresh_type_var()}; },
      },
      arena.get(frame.node));
}

TypeResult<Type> infer_expr(const AstArena& arena, NodeId node, TypeEnv& env) {
  std::vector<Frame> stack;
  stack.emplace_back(node);
  std::optional<Type> incoming;
  for (;;) {
    Action action = step(arena, stack.back(), incoming, env);
    if (auto* descend = std::get_if<Descend>(&action)) {
      stack.emplace_back(descend->child);
      continue;
    }
    // The first error ends inference; bindings made so far stay.
    if (auto* error = std::get_if<TypeError>(&action)) return std::move(*error);
    stack.pop_back();
    Type type = std::move(std::get<Done>(action).type);
    if (stack.empty()) return type;
    incoming = std::move(type);
  }
}


}  // namespace reference

// Random syntax trees over a few names, so that lookups, rebindings,
// function calls and mismatches all happen. Children are nodes made earlier.
class Generator {
 public:
  explicit Generator(unsigned seed) : tree_(seed) {}

  ast::AstArena make(std::size_t count) {
    tree_.arena = ast::AstArena{};
    std::vector<ast::NodeId> body;
    for (std::size_t i = 0; i < count; ++i) {
      ast::NodeId id = tree_.arena.alloc(node());
      if (tree_.chance(4)) body.push_back(id);
    }
    tree_.arena.alloc(ast::Program{"P", std::move(body)});
    return std::move(tree_.arena);
  }

 private:
  common::ShortString name() {
    static const char* const names[] = {"a", "b", "f", "g", "Print", "Sqrt"};
    return names[tree_.below(std::size(names))];
  }

  ast::TypeExpr type() {
    static const char* const names[] = {"Int", "Float", "Bool", "String", "Void", "Null", "Vec"};
    return tree_.type(names, false);
  }
  std::optional<ast::TypeExpr> maybe_type() { return tree_.chance(2) ? std::nullopt : std::optional(type()); }
  std::vector<ast::Param> params() {
    std::vector<ast::Param> out;
    for (std::size_t n = tree_.below(3); n > 0; --n) out.push_back(ast::Param{name(), maybe_type()});
    return out;
  }

  ast::AstNode node() {
    switch (tree_.below(26)) {
      case 0:
        return ast::Function{name(), params(), maybe_type(), tree_.some(3), false, tree_.chance(2)};
      case 1:
        return ast::Block{tree_.some(3)};
      case 2:
        return ast::If{tree_.child(), tree_.child(), tree_.maybe_child()};
      case 3:
        return ast::While{tree_.child(), tree_.child()};
      case 4:
        return ast::Loop{name(), tree_.child(), tree_.child(), tree_.child()};
      case 5:
        return ast::Return{tree_.maybe_child()};
      case 6:
        return ast::VarDecl{name(), maybe_type(), tree_.maybe_child(), tree_.chance(2)};
      case 7:
        return ast::Assign{tree_.child(), tree_.child()};
      case 8:
      case 9:
        return ast::Binary{static_cast<ast::BinOp>(tree_.below(13)), tree_.child(), tree_.child()};
      case 10:
        return ast::Unary{static_cast<ast::UnaryOp>(tree_.below(2)), tree_.child()};
      case 11:
      case 12:
        return ast::Call{tree_.child(), tree_.some(2)};
      case 13:
      case 14:
        return ast::Identifier{name()};
      case 15:
        return ast::IntLiteral{1};
      case 16:
        return ast::FloatLiteral{1.5};
      case 17:
        return ast::StringLiteral{"s"};
      case 18:
        return ast::BoolLiteral{true};
      case 19:
        return ast::NullLiteral{};
      case 20:
        return ast::Array{tree_.some(3)};
      case 21:
        return ast::Lambda{params(), tree_.child()};
      case 22:
        return ast::For{name(), tree_.child(), tree_.child()};
      case 23:
        return ast::FieldAccess{tree_.child(), "x"};
      case 24:
        return ast::Program{"Q", tree_.some(2)};
      default:
        return ast::TensorLiteral{tree_.some(2), tree_.some(2)};
    }
  }

  test_support::RandomAst tree_;
};

// Everything inference leaves behind, as text.
std::string state(const TypeResult<Type>& result, const TypeEnv& env) {
  std::string out = result ? debug_text(result.value()) : "error: " + result.error().message;
  out += fmt::format("\nnext variable {}\n", env.next_type_var);
  for (const auto& entry : env.variables) {
    out += fmt::format("var {}: {}\n", entry.name.view(), debug_text(entry.value));
  }
  for (const auto& entry : env.functions) {
    out += fmt::format("fn {}: {}\n", entry.name.view(), debug_text(entry.value));
  }
  std::vector<std::uint32_t> bound;
  for (const auto& [var, type] : env.substitutions) bound.push_back(var);
  std::sort(bound.begin(), bound.end());
  for (std::uint32_t var : bound) out += fmt::format("sub {}: {}\n", var, debug_text(env.substitutions.at(var)));
  return out;
}

TEST(Differential, InferenceMatchesTheSteppedRules) {
  constexpr unsigned trees = 3000;
  std::size_t typed = 0;
  for (unsigned seed = 0; seed < trees; ++seed) {
    ast::AstArena arena = Generator(seed).make(5 + seed % 50);
    const auto root = static_cast<NodeId>(arena.size() - 1);
    TypeEnv fast_env;
    TypeEnv slow_env;
    driver::session::register_builtins(fast_env);
    driver::session::register_builtins(slow_env);
    auto fast = infer_expr(arena, root, fast_env);
    auto slow = reference::infer_expr(arena, root, slow_env);
    ASSERT_EQ(state(fast, fast_env), state(slow, slow_env)) << "seed " << seed;
    if (fast) ++typed;
  }
  // Both outcomes must be well represented for the comparison to mean much.
  EXPECT_GT(typed, trees / 10);
  EXPECT_LT(typed, trees - trees / 10);
}

}  // namespace
}  // namespace typeck::infer
