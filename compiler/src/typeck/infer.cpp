#include "typeck/infer.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/debug_text.hpp"
#include "common/fatal.hpp"

namespace typeck::infer {

namespace ast = parser::ast;

namespace {

using ast::AstArena;
using ast::NodeId;
using context::FunctionType;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

TypeError type_error(std::string message) { return TypeError{std::nullopt, std::move(message)}; }

Type bool_type() { return Type{Type::Bool{}}; }
Type null_type() { return Type{Type::Null{}}; }

bool is_numeric(const Type& type) {
  return type.is<Type::Int>() || type.is<Type::Float>() || type.is<Type::TypeVar>();
}

// Float when either side is Float, else Int; type variables bind nothing here.
Type arithmetic_result(const Type& left, const Type& right) {
  if (left.is<Type::Float>() || right.is<Type::Float>()) return Type{Type::Float{}};
  return Type{Type::Int{}};
}

// Unifies for a check only: the unified type is dropped, an error is kept.
std::optional<TypeError> expect(const Type& left, const Type& right, TypeEnv& env) {
  TypeResult<Type> unified = unify::unify(left, right, env);
  if (!unified) return std::move(unified).take_error();
  return std::nullopt;
}

// Infers statements in order; the last one's type, Null for none.
TypeResult<Type> infer_body(const AstArena& arena, const ast::Ids& body, TypeEnv& env) {
  Type last = null_type();
  for (NodeId statement : body) {
    TypeResult<Type> type = infer_expr(arena, statement, env);
    if (!type) return type;
    last = std::move(type).value();
  }
  return last;
}

// Infers the arguments in order, then matches each against its parameter.
// `callee` names the function in the count message, when it has a name.
TypeResult<Type> check_call(const AstArena& arena, std::optional<std::string_view> callee,
                            const std::vector<Type>& params, const Type& ret, const ast::Ids& args,
                            TypeEnv& env) {
  std::vector<Type> arg_types;
  arg_types.reserve(args.size());
  for (NodeId arg : args) {
    TypeResult<Type> type = infer_expr(arena, arg, env);
    if (!type) return type;
    arg_types.push_back(std::move(type).value());
  }
  if (params.size() != arg_types.size()) {
    if (callee) {
      return type_error(
          fmt::format("Function {} expects {} arguments, got {}", *callee, params.size(), arg_types.size()));
    }
    return type_error(fmt::format("Function expects {} arguments, got {}", params.size(), arg_types.size()));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto error = expect(arg_types[i], params[i], env)) return *std::move(error);
  }
  return ret;
}

// A call of a name in the function table uses the signature as it stands
// before the arguments are inferred; any other callee must infer to a
// function type.
TypeResult<Type> infer_call(const AstArena& arena, const ast::Call& call, TypeEnv& env) {
  if (const auto* name = std::get_if<ast::Identifier>(&arena.get(call.callee))) {
    if (const FunctionType* found = env.lookup_fn(name->name.view())) {
      FunctionType signature = *found;
      return check_call(arena, name->name.view(), signature.params, signature.ret, call.args, env);
    }
  }
  TypeResult<Type> callee = infer_expr(arena, call.callee, env);
  if (!callee) return callee;
  const auto* function = callee.value().as<Type::Function>();
  if (!function) return type_error(fmt::format("{} is not callable", common::debug_text(callee.value())));
  return check_call(arena, std::nullopt, function->params, *function->ret, call.args, env);
}

// Parameters first, then the result (so the result's fresh variable comes
// after all the parameters' ones); the name is bound only after the body, so
// a body cannot call its own function.
TypeResult<Type> infer_function(const AstArena& arena, const ast::Function& function, TypeEnv& env) {
  std::vector<Type> params;
  params.reserve(function.params.size());
  for (const ast::Param& param : function.params) {
    params.push_back(param.type_expr ? type_expr_to_type(*param.type_expr, env) : env.fresh_type_var());
  }
  Type ret = function.ret_type ? type_expr_to_type(*function.ret_type, env) : env.fresh_type_var();
  for (std::size_t i = 0; i < params.size(); ++i) env.bind_var(function.params[i].name, params[i]);

  TypeResult<Type> body = infer_body(arena, function.body, env);
  if (!body) return body;
  if (!ret.is<Type::TypeVar>() && !body.value().is<Type::Null>()) {
    if (auto error = expect(ret, body.value(), env)) return *std::move(error);
  }
  env.bind_fn(function.name, FunctionType{params, ret, function.is_differentiable});
  return context::function_type(std::move(params), std::move(ret));
}

TypeResult<Type> infer_if(const AstArena& arena, const ast::If& node, TypeEnv& env) {
  TypeResult<Type> cond = infer_expr(arena, node.cond, env);
  if (!cond) return cond;
  if (auto error = expect(cond.value(), bool_type(), env)) return *std::move(error);
  TypeResult<Type> then_type = infer_expr(arena, node.then_block, env);
  if (!then_type) return then_type;
  if (!node.else_block) return null_type();
  TypeResult<Type> else_type = infer_expr(arena, *node.else_block, env);
  if (!else_type) return else_type;
  return unify::unify(then_type.value(), else_type.value(), env);
}

TypeResult<Type> infer_while(const AstArena& arena, const ast::While& node, TypeEnv& env) {
  TypeResult<Type> cond = infer_expr(arena, node.cond, env);
  if (!cond) return cond;
  if (auto error = expect(cond.value(), bool_type(), env)) return *std::move(error);
  TypeResult<Type> body = infer_expr(arena, node.body, env);
  if (!body) return body;
  return null_type();
}

TypeResult<Type> infer_loop(const AstArena& arena, const ast::Loop& node, TypeEnv& env) {
  TypeResult<Type> from = infer_expr(arena, node.from, env);
  if (!from) return from;
  TypeResult<Type> to = infer_expr(arena, node.to, env);
  if (!to) return to;
  if (auto error = expect(from.value(), Type{Type::Int{}}, env)) return *std::move(error);
  if (auto error = expect(to.value(), Type{Type::Int{}}, env)) return *std::move(error);
  env.bind_var(node.var, Type{Type::Int{}});
  TypeResult<Type> body = infer_expr(arena, node.body, env);
  if (!body) return body;
  return null_type();
}

// The written annotation is not consulted: the initialiser decides.
TypeResult<Type> infer_var_decl(const AstArena& arena, const ast::VarDecl& node, TypeEnv& env) {
  if (!node.init) {
    Type fresh = env.fresh_type_var();
    env.bind_var(node.name, fresh);
    return fresh;
  }
  TypeResult<Type> init = infer_expr(arena, *node.init, env);
  if (!init) return init;
  env.bind_var(node.name, init.value());
  return init;
}

TypeResult<Type> infer_binary(const AstArena& arena, const ast::Binary& node, TypeEnv& env) {
  TypeResult<Type> left_result = infer_expr(arena, node.left, env);
  if (!left_result) return left_result;
  TypeResult<Type> right_result = infer_expr(arena, node.right, env);
  if (!right_result) return right_result;
  const Type& left = left_result.value();
  const Type& right = right_result.value();

  switch (node.op) {
    case ast::BinOp::Add:
      if (left.is<Type::String>() || right.is<Type::String>()) {
        if (auto error = expect(left, Type{Type::String{}}, env)) return *std::move(error);
        if (auto error = expect(right, Type{Type::String{}}, env)) return *std::move(error);
        return Type{Type::String{}};
      }
      if (!is_numeric(left)) {
        return type_error(
            fmt::format("Left operand must be numeric or string, got {}", common::debug_text(left)));
      }
      if (!is_numeric(right)) {
        return type_error(
            fmt::format("Right operand must be numeric or string, got {}", common::debug_text(right)));
      }
      return arithmetic_result(left, right);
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
      return arithmetic_result(left, right);
    case ast::BinOp::Eq:
    case ast::BinOp::Neq:
    case ast::BinOp::Lt:
    case ast::BinOp::Gt:
    case ast::BinOp::Le:
    case ast::BinOp::Ge:
      if (auto error = expect(left, right, env)) return *std::move(error);
      return bool_type();
    case ast::BinOp::And:
    case ast::BinOp::Or:
      if (auto error = expect(left, bool_type(), env)) return *std::move(error);
      if (auto error = expect(right, bool_type(), env)) return *std::move(error);
      return bool_type();
  }
  common::fatal("internal error: a binary node holds an operator outside the operator list");
}

TypeResult<Type> infer_unary(const AstArena& arena, const ast::Unary& node, TypeEnv& env) {
  TypeResult<Type> operand = infer_expr(arena, node.operand, env);
  if (!operand) return operand;
  switch (node.op) {
    case ast::UnaryOp::Neg:
      if (!is_numeric(operand.value())) {
        return type_error(fmt::format("Cannot negate {}", common::debug_text(operand.value())));
      }
      return operand;
    case ast::UnaryOp::Not:
      if (auto error = expect(operand.value(), bool_type(), env)) return *std::move(error);
      return bool_type();
  }
  common::fatal("internal error: a unary node holds an operator outside the operator list");
}

// The function table is consulted before the variable table.
TypeResult<Type> infer_identifier(const ast::Identifier& node, TypeEnv& env) {
  if (const FunctionType* signature = env.lookup_fn(node.name.view())) {
    return context::function_type(signature->params, signature->ret);
  }
  if (const Type* variable = env.lookup_var(node.name.view())) return *variable;
  return type_error(fmt::format("Undefined variable: {}", node.name.view()));
}

// The array's type is its first element's type as inferred; every further
// element must unify with it.
TypeResult<Type> infer_array(const AstArena& arena, const ast::Array& node, TypeEnv& env) {
  auto array_of = [](Type element) {
    std::vector<Type> params;
    params.push_back(std::move(element));
    return Type{Type::Generic{"Array", std::move(params)}};
  };
  if (node.elements.empty()) return array_of(env.fresh_type_var());
  TypeResult<Type> first = infer_expr(arena, node.elements.front(), env);
  if (!first) return first;
  for (std::size_t i = 1; i < node.elements.size(); ++i) {
    TypeResult<Type> element = infer_expr(arena, node.elements[i], env);
    if (!element) return element;
    if (auto error = expect(first.value(), element.value(), env)) return *std::move(error);
  }
  return array_of(std::move(first).value());
}

// A lambda's result variable is taken before its parameters' ones; nothing
// goes into the function table.
TypeResult<Type> infer_lambda(const AstArena& arena, const ast::Lambda& node, TypeEnv& env) {
  Type ret = env.fresh_type_var();
  std::vector<Type> params;
  params.reserve(node.params.size());
  for (const ast::Param& param : node.params) {
    params.push_back(param.type_expr ? type_expr_to_type(*param.type_expr, env) : env.fresh_type_var());
    env.bind_var(param.name, params.back());
  }
  TypeResult<Type> body = infer_expr(arena, node.body, env);
  if (!body) return body;
  if (auto error = expect(ret, body.value(), env)) return *std::move(error);
  return context::function_type(std::move(params), std::move(body).value());
}

}  // namespace

Type type_expr_to_type(const ast::TypeExpr& annotation, TypeEnv& env) {
  if (const auto* named = std::get_if<ast::TypeExpr::Named>(&annotation.kind)) {
    const std::string_view name = named->name.view();
    if (name == "Int" || name == "Integer" || name == "i64" || name == "i32") return Type{Type::Int{}};
    if (name == "Float" || name == "f64" || name == "f32" || name == "Double") return Type{Type::Float{}};
    if (name == "Bool" || name == "Boolean") return Type{Type::Bool{}};
    if (name == "String" || name == "Str") return Type{Type::String{}};
    if (name == "Null") return Type{Type::Null{}};
    if (name == "Void") return Type{Type::Void{}};
    return Type{Type::Custom{named->name, {}}};
  }
  // The dimension list of a tensor annotation is not read.
  if (const auto* tensor = std::get_if<ast::TypeExpr::Tensor>(&annotation.kind)) {
    return context::tensor_type(type_expr_to_type(*tensor->element, env), 0);
  }
  if (const auto* function = std::get_if<ast::TypeExpr::Function>(&annotation.kind)) {
    std::vector<Type> params;
    params.reserve(function->params.size());
    for (const ast::TypeExpr& param : function->params) params.push_back(type_expr_to_type(param, env));
    Type ret = type_expr_to_type(*function->ret, env);
    return context::function_type(std::move(params), std::move(ret));
  }
  if (const auto* optional = std::get_if<ast::TypeExpr::Optional>(&annotation.kind)) {
    return context::optional_type(type_expr_to_type(*optional->inner, env));
  }
  return env.fresh_type_var();
}

TypeResult<Type> infer_expr(const AstArena& arena, NodeId node, TypeEnv& env) {
  using R = TypeResult<Type>;
  return std::visit(
      Overloaded{
          [&](const ast::Program& n) -> R { return infer_body(arena, n.body, env); },
          [&](const ast::Function& n) -> R { return infer_function(arena, n, env); },
          [&](const ast::Block& n) -> R { return infer_body(arena, n.stmts, env); },
          [&](const ast::If& n) -> R { return infer_if(arena, n, env); },
          [&](const ast::While& n) -> R { return infer_while(arena, n, env); },
          [&](const ast::Loop& n) -> R { return infer_loop(arena, n, env); },
          [&](const ast::Return& n) -> R { return n.value ? infer_expr(arena, *n.value, env) : null_type(); },
          [&](const ast::VarDecl& n) -> R { return infer_var_decl(arena, n, env); },
          [&](const ast::Assign& n) -> R {
            TypeResult<Type> target = infer_expr(arena, n.target, env);
            if (!target) return target;
            TypeResult<Type> value = infer_expr(arena, n.value, env);
            if (!value) return value;
            return unify::unify(target.value(), value.value(), env);
          },
          [&](const ast::Binary& n) -> R { return infer_binary(arena, n, env); },
          [&](const ast::Unary& n) -> R { return infer_unary(arena, n, env); },
          [&](const ast::Call& n) -> R { return infer_call(arena, n, env); },
          [&](const ast::Identifier& n) -> R { return infer_identifier(n, env); },
          [&](const ast::IntLiteral&) -> R { return Type{Type::Int{}}; },
          [&](const ast::FloatLiteral&) -> R { return Type{Type::Float{}}; },
          [&](const ast::StringLiteral&) -> R { return Type{Type::String{}}; },
          [&](const ast::BoolLiteral&) -> R { return bool_type(); },
          [&](const ast::NullLiteral&) -> R { return null_type(); },
          [&](const ast::Array& n) -> R { return infer_array(arena, n, env); },
          [&](const ast::Lambda& n) -> R { return infer_lambda(arena, n, env); },
          // Param, For, method calls, field accesses, indexing and every kind
          // from tensor literals on are not looked into.
          [&](const auto&) -> R { return env.fresh_type_var(); },
      },
      arena.get(node));
}

}  // namespace typeck::infer
