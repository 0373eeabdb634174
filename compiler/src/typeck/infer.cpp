#include "typeck/infer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "common/debug_text.hpp"
#include "common/fatal.hpp"
#include "common/overloaded.hpp"

namespace typeck::infer {

namespace ast = parser::ast;

namespace {

using ast::AstArena;
using ast::NodeId;
using context::FunctionType;

using common::Overloaded;

TypeError type_error(std::string message) { return TypeError{std::nullopt, std::move(message)}; }

Type int_type() { return Type{Type::Int{}}; }
Type bool_type() { return Type{Type::Bool{}}; }
Type null_type() { return Type{Type::Null{}}; }

bool is_numeric(const Type& type) {
  return type.is<Type::Int>() || type.is<Type::Float>() || type.is<Type::TypeVar>();
}

// Float when either side is Float, else Int; type variables bind nothing here.
Type arithmetic_result(const Type& left, const Type& right) {
  if (left.is<Type::Float>() || right.is<Type::Float>()) return Type{Type::Float{}};
  return int_type();
}

// The type a function without a written result returns, from the types of
// the values its returns give, met as the generated code meets them:
// numbers and truth values as Float when one is a Float, else as Int, a
// text only with texts. Nothing when no return gives a value or the types
// are not decided (a type variable, a structure, a text met with a number,
// which the code generator refuses by itself).
std::optional<Type> returned_type(const std::vector<Type>& returned) {
  std::optional<Type> result;
  for (const Type& type : returned) {
    if (!(type.is<Type::Int>() || type.is<Type::Float>() || type.is<Type::Bool>() || type.is<Type::String>())) {
      return std::nullopt;
    }
    if (!result || result->kind.index() == type.kind.index()) {
      result = type;
      continue;
    }
    if (result->is<Type::String>() || type.is<Type::String>()) return std::nullopt;
    result = result->is<Type::Float>() || type.is<Type::Float>() ? Type{Type::Float{}} : int_type();
  }
  return result;
}

Type array_of(Type element) {
  std::vector<Type> params;
  params.push_back(std::move(element));
  return Type{Type::Generic{"Array", std::move(params)}};
}

// The tree is walked with an explicit stack rather than the machine's: the
// parser builds chains of "||", "&&" and calls as deep as the source is long.
// Each node whose rule waits for a child has a frame; its rule runs in
// steps, and between steps it waits for the type of one child. The types a
// rule keeps between steps and the children's types live on one shared stack
// of types, each frame's above its `base`; a finished child leaves its type
// on top. Leaves (names, literals, nodes not looked into) are inferred on the
// spot without a frame.
//
// With `Depth::Whole` the walk also looks into what the program's rules leave
// alone (method calls, field accesses, indexing, for-loops, tensor literals
// and the bodies of entities, systems, actors, handlers, views and states),
// checks annotated declarations against their initialisers, and accepts
// calls only of named functions; its errors carry the place of the nearest
// node whose place the parser recorded.
enum class Depth : std::uint8_t { Rules, Whole };

// How a program is typed beyond the rules of `infer_expr`. The generated
// code gives a function without a written result the type of what it
// returns, and an arithmetic operation over a value whose type is not
// decided yet the type that value turns out to have. With `Results::Inferred`
// the checker does the same, so that what it accepts and what the code
// computes agree: such a result counts as the type its returns give (see
// `returned_type`), and Int with an undecided operand stays undecided
// rather than being taken for Int.
enum class Results : std::uint8_t { AsRules, Inferred };

// A function with unannotated parameters runs, in the generated code, as a
// copy made for the types of each call's arguments. Looking at the whole
// program, each such call checks the function again with those types in
// place of the parameters' type variables, so that what written code may not
// do to a Bool or a String (add it, negate it, pass it to a builtin that
// takes a number) is refused through a parameter too. The copy is checked
// with the functions in force where the function's body stands, as the
// generated code calls them: a definition met later, of a name the body
// calls or of a name the body uses as a variable, does not reach it. This
// is what the checks of one look at the whole program share.
struct CopyChecks {
  // Each sequence of argument types is checked once per function; calls
  // nest at most this deep.
  static constexpr std::size_t max_depth = 256;

  // A function bound by the look at the program itself, not by a check.
  struct Bound {
    common::ShortString name;
    FunctionType signature;
  };
  context::NameMap<FunctionType> builtins;  // the function table before the program's functions
  std::vector<Bound> bound;                 // in the order they were bound
  // The definitions of each name, each with its position in `bound`.
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, NodeId>>> definitions;
  std::unordered_map<NodeId, std::size_t> body_start;  // how many were bound when each function's body began
  std::unordered_set<std::string> checked;  // function and argument types, checked or being checked
  // What each checked sequence's copy returns, where its result is not written.
  std::unordered_map<std::string, Type> results;
  // The sets of argument types each function is called with, as the copies
  // the generated code makes: a letter per unannotated parameter.
  std::unordered_map<NodeId, std::unordered_set<std::string>> copies;
  std::size_t depth = 0;
  // The refusal of one copy too many, which reaches the program's look as
  // it is, with the place of the call that asked for the copy.
  bool over_limit = false;
};

// The letter of the copy a parameter of this type gets in the generated code.
char copy_letter(const Type& type) {
  if (type.is<Type::Float>()) return 'f';
  if (type.is<Type::Bool>()) return 'b';
  if (type.is<Type::String>()) return 's';
  return 'i';
}

class Inferrer {
 public:
  Inferrer(const AstArena& arena, TypeEnv& env, Depth depth = Depth::Rules, CopyChecks* copies = nullptr,
           SelfCall self_call = SelfCall::Undefined, Results results = Results::AsRules)
      : arena_(arena),
        env_(env),
        whole_(depth == Depth::Whole),
        inferred_(results == Results::Inferred),
        copies_(copies),
        self_call_(self_call) {}

  // Infers the function `root` with `given[i]`, where set, as the type of
  // its unannotated parameter i; its body reaches the first `in_force`
  // functions the program's look bound.
  TypeResult<Type> infer_copy(NodeId root, const std::vector<std::optional<Type>>& given, std::size_t in_force) {
    copy_root_ = root;
    given_ = &given;
    in_force_ = in_force;
    return infer(root);
  }

  TypeResult<Type> infer(NodeId root);

 private:
  struct Frame {
    const ast::AstNode* node;
    NodeId id;
    std::uint32_t step;
    std::uint32_t next;  // the next child of a list to infer
    std::size_t base;    // where this frame's types start on the type stack
    std::size_t held;    // how many types before the children's (a call's signature)
  };

  enum class Outcome : std::uint8_t { Descend, Done, Failed };

  // Infers a node, or pushes its frame when its rule waits for children.
  // Gives false, with the error set, when the node's type is an error.
  bool start(NodeId id);
  Outcome step(Frame& frame);

  Outcome descend(NodeId child) {
    child_ = child;
    return Outcome::Descend;
  }
  // Ends the frame with `type`, dropping every type the frame kept.
  Outcome done(Frame& frame, Type type) {
    types_.resize(frame.base);
    types_.push_back(std::move(type));
    return Outcome::Done;
  }
  // Ends the frame with the type on top of the stack.
  Outcome done_with_top(Frame& frame) {
    if (types_.size() > frame.base + 1) {
      types_[frame.base] = std::move(types_.back());
      types_.resize(frame.base + 1);
    }
    return Outcome::Done;
  }
  Outcome fail(TypeError error) {
    error_ = std::move(error);
    return Outcome::Failed;
  }
  // Unifies for a check only: the unified type is dropped, an error kept.
  bool expect(const Type& left, const Type& right) {
    // Two equal primitives unify without binding anything: the common case
    // needs no unified type built and dropped.
    if (context::is_primitive(right) && left.kind.index() == right.kind.index()) return true;
    TypeResult<Type> unified = unify::unify(left, right, env_);
    if (unified) return true;
    error_ = std::move(unified).take_error();
    return false;
  }
  Outcome from_result(Frame& frame, TypeResult<Type> result) {
    if (!result) return fail(std::move(result).take_error());
    return done(frame, std::move(result).value());
  }
  Type pop() {
    Type type = std::move(types_.back());
    types_.pop_back();
    return type;
  }

  Outcome step_body(Frame& frame, const ast::Ids& body);
  Outcome step_function(Frame& frame, const ast::Function& function);
  Outcome step_if(Frame& frame, const ast::If& node);
  Outcome step_loop(Frame& frame, const ast::Loop& node);
  Outcome step_binary(Frame& frame, const ast::Binary& node);
  Outcome step_unary(Frame& frame, const ast::Unary& node);
  Outcome step_call(Frame& frame, const ast::Call& node);
  Outcome step_array(Frame& frame, const ast::Array& node);
  Outcome step_lambda(Frame& frame, const ast::Lambda& node);
  Outcome check_arguments(Frame& frame, std::string_view name);
  std::optional<TypeError> check_copy(std::string_view name, std::size_t args, std::size_t count,
                                      std::optional<Type>& result);
  Type arithmetic(const Type& left, const Type& right);
  Outcome step_method_call(Frame& frame, const ast::MethodCall& node);
  Outcome step_declaration(Frame& frame, const common::ShortString& name, const ast::TypeExpr* annotation,
                           std::optional<NodeId> init);
  Outcome step_children(Frame& frame, const ast::Ids& children, Type type);
  bool start_whole(const ast::AstNode& node, NodeId id);
  TypeError located(TypeError error, NodeId node) const;
  TypeError located_in_frames(TypeError error) const;
  std::optional<TypeError> self_call(std::string_view callee) const;
  std::optional<NodeId> definition_of(std::string_view name) const;

  const AstArena& arena_;
  TypeEnv& env_;
  const bool whole_;
  const bool inferred_;
  CopyChecks* copies_;
  const SelfCall self_call_;
  // For the checks of copies: how many of the functions the program's look
  // bound are in force here, and those bound by this check itself.
  std::size_t in_force_ = std::numeric_limits<std::size_t>::max();
  std::unordered_map<std::string, NodeId> bound_here_;
  NodeId copy_root_ = 0;
  const std::vector<std::optional<Type>>* given_ = nullptr;
  std::vector<Frame> frames_;
  std::vector<Type> types_;
  // With `inferred_`: the types of the values returned so far by each
  // function (or lambda) being inferred, innermost last.
  std::vector<std::vector<Type>> returned_;
  NodeId child_ = 0;
  std::optional<TypeError> error_;
};

bool Inferrer::start(NodeId id) {
  const ast::AstNode& node = arena_.get(id);
  switch (node.index()) {
    case 17: {
      // The function table is consulted before the variable table.
      const std::string_view name = std::get<ast::Identifier>(node).name.view();
      const std::uint64_t hash = common::fx_hash(name);
      if (const FunctionType* signature = env_.functions.find(name, hash)) {
        types_.push_back(context::function_type(signature->params, signature->ret));
        return true;
      }
      if (const Type* variable = env_.variables.find(name, hash)) {
        types_.emplace_back(*variable);
        return true;
      }
      error_ = type_error(fmt::format("Undefined variable: {}", name));
      return false;
    }
    case 18:
      types_.emplace_back(Type::Int{});
      return true;
    case 19:
      types_.emplace_back(Type::Float{});
      return true;
    case 20:
      types_.emplace_back(Type::String{});
      return true;
    case 21:
      types_.emplace_back(Type::Bool{});
      return true;
    case 22:
      types_.emplace_back(Type::Null{});
      return true;
    case 8:
      if (std::get<ast::Return>(node).value) break;
      types_.emplace_back(Type::Null{});
      return true;
    case 9: {
      // The written annotation is not consulted: the initialiser decides.
      const auto& declaration = std::get<ast::VarDecl>(node);
      if (declaration.init || whole_) break;
      types_.push_back(env_.fresh_type_var());
      env_.bind_var(declaration.name, types_.back());
      return true;
    }
    case 23:
      if (!std::get<ast::Array>(node).elements.empty()) break;
      types_.push_back(array_of(env_.fresh_type_var()));
      return true;
    case 0:   // Program
    case 1:   // Function
    case 3:   // Block
    case 4:   // If
    case 5:   // While
    case 6:   // Loop
    case 10:  // Assign
    case 11:  // Binary
    case 12:  // Unary
    case 13:  // Call
    case 24:  // Lambda
      break;
    default:
      // Param, For, method calls, field accesses, indexing and every kind
      // from tensor literals on are not looked into.
      if (whole_ && start_whole(node, id)) return true;
      types_.push_back(env_.fresh_type_var());
      return true;
  }
  frames_.push_back(Frame{&node, id, 0, 0, types_.size(), 0});
  return true;
}

// The kinds the rules leave alone that have something inside to check get a
// frame; the others (parameters, components, type nodes) are left as the
// rules leave them.
bool Inferrer::start_whole(const ast::AstNode& node, NodeId id) {
  switch (node.index()) {
    case 7:   // For
    case 14:  // MethodCall
    case 15:  // FieldAccess
    case 16:  // Index
    case 25:  // TensorLiteral
    case 26:  // EntityDef
    case 28:  // SystemDef
    case 29:  // ActorDef
    case 30:  // OnHandler
    case 31:  // View
    case 32:  // StateDecl
      frames_.push_back(Frame{&node, id, 0, 0, types_.size(), 0});
      return true;
    default:
      return false;
  }
}

// Statements in order; the body's type is the last one's, Null for none.
Inferrer::Outcome Inferrer::step_body(Frame& frame, const ast::Ids& body) {
  if (frame.next < body.size()) {
    // Only the latest statement's type is kept.
    if (types_.size() > frame.base) types_.pop_back();
    return descend(body[frame.next++]);
  }
  if (types_.size() == frame.base) types_.emplace_back(Type::Null{});
  return Outcome::Done;
}

// Parameters first, then the result (so the result's fresh variable comes
// after all the parameters' ones); the name is bound only after the body, so
// a body cannot call its own function. The stack holds the parameters' types,
// the result type, then the latest statement's type.
Inferrer::Outcome Inferrer::step_function(Frame& frame, const ast::Function& function) {
  const std::size_t count = function.params.size();
  if (frame.step == 0) {
    frame.step = 1;
    const bool copy = given_ != nullptr && frame.id == copy_root_;
    for (std::size_t i = 0; i < count; ++i) {
      const ast::Param& param = function.params[i];
      if (param.type_expr) {
        types_.push_back(type_expr_to_type(*param.type_expr, env_));
      } else if (copy && i < given_->size() && (*given_)[i]) {
        types_.push_back(*(*given_)[i]);
      } else {
        types_.push_back(env_.fresh_type_var());
      }
    }
    types_.push_back(function.ret_type ? type_expr_to_type(*function.ret_type, env_) : env_.fresh_type_var());
    for (std::size_t i = 0; i < count; ++i) env_.bind_var(function.params[i].name, types_[frame.base + i]);
    if (copies_ != nullptr && copies_->depth == 0) copies_->body_start.try_emplace(frame.id, copies_->bound.size());
    if (inferred_) returned_.emplace_back();
  }
  const std::size_t last = frame.base + count + 1;
  if (frame.next < function.body.size()) {
    if (types_.size() > last) types_.resize(last);
    return descend(function.body[frame.next++]);
  }
  if (types_.size() == last) types_.emplace_back(Type::Null{});

  const Type& ret = types_[last - 1];
  const Type& body = types_[last];
  if (!ret.is<Type::TypeVar>() && !body.is<Type::Null>() && !expect(ret, body)) return Outcome::Failed;
  if (inferred_) {
    if (!function.ret_type) {
      if (std::optional<Type> returned = returned_type(returned_.back())) types_[last - 1] = std::move(*returned);
    }
    returned_.pop_back();
  }
  const auto first = types_.begin() + static_cast<std::ptrdiff_t>(frame.base);
  std::vector<Type> params(first, first + static_cast<std::ptrdiff_t>(count));
  env_.bind_fn(function.name, FunctionType{params, ret, function.is_differentiable});
  if (copies_ != nullptr && copies_->depth == 0) {
    copies_->definitions[function.name.str()].emplace_back(copies_->bound.size(), frame.id);
    copies_->bound.push_back({function.name, FunctionType{params, ret, function.is_differentiable}});
  } else if (copies_ != nullptr) {
    bound_here_.insert_or_assign(function.name.str(), frame.id);
  }
  Type result = context::function_type(std::move(params), std::move(types_[last - 1]));
  return done(frame, std::move(result));
}

Inferrer::Outcome Inferrer::step_if(Frame& frame, const ast::If& node) {
  switch (frame.step++) {
    case 0:
      return descend(node.cond);
    case 1:
      if (!expect(types_.back(), bool_type())) return Outcome::Failed;
      types_.pop_back();
      return descend(node.then_block);
    case 2:
      if (!node.else_block) return done(frame, null_type());
      return descend(*node.else_block);
    default:
      return from_result(frame, unify::unify(types_[frame.base], types_[frame.base + 1], env_));
  }
}

// Both bounds are inferred before either is checked.
Inferrer::Outcome Inferrer::step_loop(Frame& frame, const ast::Loop& node) {
  switch (frame.step++) {
    case 0:
      return descend(node.from);
    case 1:
      return descend(node.to);
    case 2:
      if (!expect(types_[frame.base], int_type())) return Outcome::Failed;
      if (!expect(types_[frame.base + 1], int_type())) return Outcome::Failed;
      env_.bind_var(node.var, int_type());
      return descend(node.body);
    default:
      return done(frame, null_type());
  }
}

Inferrer::Outcome Inferrer::step_binary(Frame& frame, const ast::Binary& node) {
  switch (frame.step++) {
    case 0:
      return descend(node.left);
    case 1:
      return descend(node.right);
    default:
      break;
  }
  const Type& left = types_[frame.base];
  const Type& right = types_[frame.base + 1];
  switch (node.op) {
    case ast::BinOp::Add:
      if (left.is<Type::String>() || right.is<Type::String>()) {
        if (!expect(left, Type{Type::String{}})) return Outcome::Failed;
        if (!expect(right, Type{Type::String{}})) return Outcome::Failed;
        return done(frame, Type{Type::String{}});
      }
      if (!is_numeric(left)) {
        return fail(type_error(
            fmt::format("Left operand must be numeric or string, got {}", common::debug_text(left))));
      }
      if (!is_numeric(right)) {
        return fail(type_error(
            fmt::format("Right operand must be numeric or string, got {}", common::debug_text(right))));
      }
      return done(frame, arithmetic(left, right));
    case ast::BinOp::Sub:
    case ast::BinOp::Mul:
    case ast::BinOp::Div:
    case ast::BinOp::Mod:
      if (!is_numeric(left)) {
        return fail(type_error(fmt::format("Left operand must be numeric, got {}", common::debug_text(left))));
      }
      if (!is_numeric(right)) {
        return fail(type_error(fmt::format("Right operand must be numeric, got {}", common::debug_text(right))));
      }
      return done(frame, arithmetic(left, right));
    case ast::BinOp::Eq:
    case ast::BinOp::Neq:
    case ast::BinOp::Lt:
    case ast::BinOp::Gt:
    case ast::BinOp::Le:
    case ast::BinOp::Ge:
      if (!expect(left, right)) return Outcome::Failed;
      return done(frame, bool_type());
    case ast::BinOp::And:
    case ast::BinOp::Or:
      if (!expect(left, bool_type())) return Outcome::Failed;
      if (!expect(right, bool_type())) return Outcome::Failed;
      return done(frame, bool_type());
  }
  common::fatal("internal error: a binary node holds an operator outside the operator list");
}

// The type of an arithmetic operation over numeric operands. With
// `inferred_`, an operand whose type is not decided yet leaves the result
// undecided unless the other is a Float, since a copy of the function may
// give it a Float.
Type Inferrer::arithmetic(const Type& left, const Type& right) {
  Type result = arithmetic_result(left, right);
  if (inferred_ && result.is<Type::Int>() && (left.is<Type::TypeVar>() || right.is<Type::TypeVar>())) {
    return env_.fresh_type_var();
  }
  return result;
}

Inferrer::Outcome Inferrer::step_unary(Frame& frame, const ast::Unary& node) {
  if (frame.step++ == 0) return descend(node.operand);
  const Type& operand = types_.back();
  switch (node.op) {
    case ast::UnaryOp::Neg:
      if (!is_numeric(operand)) return fail(type_error(fmt::format("Cannot negate {}", common::debug_text(operand))));
      return done_with_top(frame);
    case ast::UnaryOp::Not:
      if (!expect(operand, bool_type())) return Outcome::Failed;
      return done(frame, bool_type());
  }
  common::fatal("internal error: a unary node holds an operator outside the operator list");
}

// A call of a name in the function table uses the signature as it stands
// before the arguments are inferred; any other callee must infer to a
// function type. The stack holds the parameters' types, the result type,
// then the arguments' types.
Inferrer::Outcome Inferrer::step_call(Frame& frame, const ast::Call& node) {
  enum : std::uint32_t { Start, Callee, NamedArguments, ValueArguments };
  if (frame.step == Start) {
    const auto* name = std::get_if<ast::Identifier>(&arena_.get(node.callee));
    const FunctionType* signature = name ? env_.lookup_fn(name->name.view()) : nullptr;
    if (signature == nullptr) {
      frame.step = Callee;
      return descend(node.callee);
    }
    types_.insert(types_.end(), signature->params.begin(), signature->params.end());
    types_.push_back(signature->ret);
    frame.held = signature->params.size() + 1;
    frame.step = NamedArguments;
  } else if (frame.step == Callee) {
    Type callee = pop();
    auto* function = std::get_if<Type::Function>(&callee.kind);
    if (!function) return fail(type_error(fmt::format("{} is not callable", common::debug_text(callee))));
    for (Type& param : function->params) types_.push_back(std::move(param));
    types_.push_back(std::move(*function->ret));
    frame.held = function->params.size() + 1;
    frame.step = ValueArguments;
  }
  if (frame.next < node.args.size()) return descend(node.args[frame.next++]);
  if (frame.step == ValueArguments) {
    const Outcome checked = check_arguments(frame, {});
    // The backends call functions by name only: a function value (a lambda
    // bound to a variable, an expression) has no code of its own to call.
    if (checked != Outcome::Done || !whole_) return checked;
    const auto* name = std::get_if<ast::Identifier>(&arena_.get(node.callee));
    if (name) return fail(type_error(fmt::format("Undefined function: {}", name->name.view())));
    return fail(type_error("Only a function name can be called"));
  }
  return check_arguments(frame, std::get<ast::Identifier>(arena_.get(node.callee)).name.view());
}

// The end of a call: the stack holds the parameters' types, the result type,
// then the arguments' types. `name` is the called function's, empty for a
// function value.
Inferrer::Outcome Inferrer::check_arguments(Frame& frame, std::string_view name) {
  const std::size_t param_count = frame.held - 1;
  const std::size_t arg_count = types_.size() - frame.base - frame.held;
  if (param_count != arg_count) {
    if (!name.empty()) {
      return fail(
          type_error(fmt::format("Function {} expects {} arguments, got {}", name, param_count, arg_count)));
    }
    return fail(type_error(fmt::format("Function expects {} arguments, got {}", param_count, arg_count)));
  }
  const std::size_t args = frame.base + frame.held;
  for (std::size_t i = 0; i < param_count; ++i) {
    if (!expect(types_[args + i], types_[frame.base + i])) return Outcome::Failed;
  }
  if (copies_ != nullptr && !name.empty()) {
    std::optional<Type> result;
    if (std::optional<TypeError> refused = check_copy(name, args, arg_count, result)) return fail(std::move(*refused));
    // The copy this call reaches returns what its own returns give.
    if (result) return done(frame, std::move(*result));
  }
  return done(frame, std::move(types_[frame.base + param_count]));
}

// Checks the function `name` again for a call whose `count` argument types
// stand on the type stack from `args`, when some unannotated parameter gets
// a type that is not a type variable. The refusal names the function, the
// parameters and the types they got, followed by the checker's own message;
// the caller gives it the call's place. A call that asks for one copy of the
// function too many is refused before anything is checked.
std::optional<TypeError> Inferrer::check_copy(std::string_view name, std::size_t args, std::size_t count,
                                              std::optional<Type>& result) {
  const std::optional<NodeId> found = definition_of(name);
  if (!found) return std::nullopt;
  const NodeId root = *found;
  const auto& function = std::get<ast::Function>(arena_.get(root));
  if (function.params.size() != count) return std::nullopt;
  std::vector<std::optional<Type>> given(count);
  std::string key = std::to_string(root);
  std::string letters;
  std::string types;
  std::string names;
  std::size_t settled = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (function.params[i].type_expr) continue;
    const Type& type = types_[args + i];
    letters += copy_letter(type);
    if (type.is<Type::TypeVar>()) continue;
    given[i] = type;
    const std::string text = common::debug_text(type);
    key += fmt::format("|{}:{}", i, text);
    types += (settled == 0 ? "" : ", ") + text;
    names += (settled == 0 ? "" : ", ") + function.params[i].name.str();
    ++settled;
  }
  if (!letters.empty()) {
    std::unordered_set<std::string>& made = copies_->copies[root];
    if (made.insert(letters).second && made.size() > max_copies_per_function) {
      copies_->over_limit = true;
      return type_error(too_many_copies(name));
    }
  }
  if (settled == 0 || copies_->depth >= CopyChecks::max_depth) return std::nullopt;
  // A sequence being checked further up is not checked again inside itself.
  if (!copies_->checked.insert(key).second) {
    if (auto known = copies_->results.find(key); known != copies_->results.end()) result = known->second;
    return std::nullopt;
  }

  // The copy is checked in an environment of its own, so that its
  // parameters and variables leave the program's tables as they were, with
  // the functions that were in force where its body stands in place of the
  // function table (which is therefore not copied).
  context::NameMap<FunctionType> functions = std::move(env_.functions);
  TypeEnv copy = env_;
  env_.functions = std::move(functions);
  copy.functions = copies_->builtins;
  const auto start = copies_->body_start.find(root);
  const std::size_t in_force = start == copies_->body_start.end() ? 0 : start->second;
  for (std::size_t b = 0; b < in_force; ++b) {
    copy.functions.insert_or_assign(copies_->bound[b].name, copies_->bound[b].signature);
  }
  ++copies_->depth;
  TypeResult<Type> checked = Inferrer(arena_, copy, Depth::Whole, copies_, SelfCall::Undefined,
                                      inferred_ ? Results::Inferred : Results::AsRules)
                                 .infer_copy(root, given, in_force);
  --copies_->depth;
  if (checked) {
    // A result that is written is the signature's; one that is not is what
    // this copy's returns give, when they decide it.
    const auto* type = checked.value().as<Type::Function>();
    if (!function.ret_type && type != nullptr && !type->ret->is<Type::TypeVar>()) {
      result = *type->ret;
      copies_->results.emplace(std::move(key), *result);
    }
    return std::nullopt;
  }
  if (copies_->over_limit) return std::move(checked).take_error();
  const std::string_view what = settled == 1 ? "parameter" : "parameters";
  return type_error(
      fmt::format("Function {} cannot take {} for {} {}: {}", name, types, what, names, checked.error().message));
}

// A method call is a call of the named function with the object as its first
// argument; a name that is neither a function of the program nor a builtin
// is refused before anything is inferred.
Inferrer::Outcome Inferrer::step_method_call(Frame& frame, const ast::MethodCall& node) {
  if (frame.step == 0) {
    frame.step = 1;
    const FunctionType* signature = env_.lookup_fn(node.method.view());
    if (signature == nullptr) {
      if (std::optional<TypeError> own = self_call(node.method.view())) return fail(std::move(*own));
      return fail(type_error(fmt::format("Undefined method: {}", node.method.view())));
    }
    types_.insert(types_.end(), signature->params.begin(), signature->params.end());
    types_.push_back(signature->ret);
    frame.held = signature->params.size() + 1;
    return descend(node.object);
  }
  if (frame.next < node.args.size()) return descend(node.args[frame.next++]);
  return check_arguments(frame, node.method.view());
}

// A declaration: the initialiser's type is the variable's. Looking at the
// whole program, an annotation naming a primitive type must also agree with
// the initialiser (an Int may initialise a Float, which C converts exactly),
// and the variable takes the annotation's type.
Inferrer::Outcome Inferrer::step_declaration(Frame& frame, const common::ShortString& name,
                                             const ast::TypeExpr* annotation, std::optional<NodeId> init) {
  if (frame.step++ == 0) {
    if (init) return descend(*init);
    types_.push_back(env_.fresh_type_var());
  }
  std::optional<Type> declared;
  if (whole_ && annotation != nullptr && std::holds_alternative<ast::TypeExpr::Named>(annotation->kind)) {
    declared = type_expr_to_type(*annotation, env_);
    if (!context::is_primitive(*declared)) declared.reset();
  }
  if (declared && init) {
    const bool widened = declared->is<Type::Float>() && types_.back().is<Type::Int>();
    if (!widened && !expect(*declared, types_.back())) return Outcome::Failed;
  }
  if (declared) types_.back() = std::move(*declared);
  env_.bind_var(name, types_.back());
  return done_with_top(frame);
}

// The children in order, for what they hold; the node's type is `type`.
Inferrer::Outcome Inferrer::step_children(Frame& frame, const ast::Ids& children, Type type) {
  if (types_.size() > frame.base) types_.pop_back();
  if (frame.next < children.size()) return descend(children[frame.next++]);
  return done(frame, std::move(type));
}

// The array's type is its first element's type as inferred; each further
// element is inferred and then unified with it.
Inferrer::Outcome Inferrer::step_array(Frame& frame, const ast::Array& node) {
  if (types_.size() > frame.base + 1) {
    if (!expect(types_[frame.base], types_.back())) return Outcome::Failed;
    types_.pop_back();
  }
  if (frame.next < node.elements.size()) return descend(node.elements[frame.next++]);
  return done(frame, array_of(std::move(types_[frame.base])));
}

// A lambda's result variable is taken before its parameters' ones; nothing
// goes into the function table. The stack holds the result variable, the
// parameters' types, then the body's type.
Inferrer::Outcome Inferrer::step_lambda(Frame& frame, const ast::Lambda& node) {
  if (frame.step++ == 0) {
    types_.push_back(env_.fresh_type_var());
    for (const ast::Param& param : node.params) {
      types_.push_back(param.type_expr ? type_expr_to_type(*param.type_expr, env_) : env_.fresh_type_var());
      env_.bind_var(param.name, types_.back());
    }
    // A return inside the lambda does not return from the enclosing function.
    if (inferred_) returned_.emplace_back();
    return descend(node.body);
  }
  if (inferred_) returned_.pop_back();
  if (!expect(types_[frame.base], types_.back())) return Outcome::Failed;
  Type body = pop();
  const auto first = types_.begin() + static_cast<std::ptrdiff_t>(frame.base) + 1;
  std::vector<Type> params(std::make_move_iterator(first), std::make_move_iterator(types_.end()));
  return done(frame, context::function_type(std::move(params), std::move(body)));
}

// Runs the next step of the frame's rule.
Inferrer::Outcome Inferrer::step(Frame& frame) {
  const ast::AstNode& node = *frame.node;
  switch (node.index()) {
    case 0: {
      // The statement after the one about to be checked is asked for ahead.
      const ast::Ids& body = std::get<ast::Program>(node).body;
      if (frame.next + 1 < body.size()) arena_.prefetch(body[frame.next] + 1, body[frame.next + 1]);
      return step_body(frame, body);
    }
    case 1:
      return step_function(frame, std::get<ast::Function>(node));
    case 3:
      return step_body(frame, std::get<ast::Block>(node).stmts);
    case 4:
      return step_if(frame, std::get<ast::If>(node));
    case 5: {
      const auto& n = std::get<ast::While>(node);
      switch (frame.step++) {
        case 0:
          return descend(n.cond);
        case 1:
          if (!expect(types_.back(), bool_type())) return Outcome::Failed;
          types_.pop_back();
          return descend(n.body);
        default:
          return done(frame, null_type());
      }
    }
    case 6:
      return step_loop(frame, std::get<ast::Loop>(node));
    case 8:
      if (frame.step++ == 0) return descend(*std::get<ast::Return>(node).value);
      if (inferred_ && !returned_.empty() && !types_.back().is<Type::Null>()) returned_.back().push_back(types_.back());
      return done_with_top(frame);
    case 9: {
      const auto& n = std::get<ast::VarDecl>(node);
      return step_declaration(frame, n.name, n.type_expr ? &*n.type_expr : nullptr, n.init);
    }
    case 10: {
      const auto& n = std::get<ast::Assign>(node);
      switch (frame.step++) {
        case 0:
          return descend(n.target);
        case 1:
          return descend(n.value);
        default:
          return from_result(frame, unify::unify(types_[frame.base], types_[frame.base + 1], env_));
      }
    }
    case 11:
      return step_binary(frame, std::get<ast::Binary>(node));
    case 12:
      return step_unary(frame, std::get<ast::Unary>(node));
    case 13:
      return step_call(frame, std::get<ast::Call>(node));
    case 23:
      return step_array(frame, std::get<ast::Array>(node));
    case 24:
      return step_lambda(frame, std::get<ast::Lambda>(node));
    // From here on, the kinds only a look at the whole program steps into.
    case 7: {
      // The for-loop counts like a loop whose bounds are both the iterable.
      const auto& n = std::get<ast::For>(node);
      switch (frame.step++) {
        case 0:
          return descend(n.iterable);
        case 1:
          env_.bind_var(n.var, int_type());
          return descend(n.body);
        default:
          return done(frame, null_type());
      }
    }
    case 14:
      return step_method_call(frame, std::get<ast::MethodCall>(node));
    case 15:
      if (frame.step++ == 0) return descend(std::get<ast::FieldAccess>(node).object);
      return done(frame, env_.fresh_type_var());
    case 16: {
      const auto& n = std::get<ast::Index>(node);
      switch (frame.step++) {
        case 0:
          return descend(n.object);
        case 1:
          return descend(n.index);
        default:
          return done(frame, env_.fresh_type_var());
      }
    }
    case 25: {
      const auto& n = std::get<ast::TensorLiteral>(node);
      if (frame.step == 0) {
        if (types_.size() > frame.base) types_.pop_back();
        if (frame.next < n.dims.size()) return descend(n.dims[frame.next++]);
        frame.step = 1;
        frame.next = 0;
      }
      return step_children(frame, n.elements, env_.fresh_type_var());
    }
    case 26:
      return step_children(frame, std::get<ast::EntityDef>(node).components, null_type());
    case 28:
      if (frame.step++ == 0) return descend(std::get<ast::SystemDef>(node).body);
      return done(frame, null_type());
    case 29:
      return step_children(frame, std::get<ast::ActorDef>(node).handlers, null_type());
    case 30:
      if (frame.step++ == 0) return descend(std::get<ast::OnHandler>(node).body);
      return done(frame, null_type());
    case 31:
      return step_children(frame, std::get<ast::View>(node).children, null_type());
    case 32: {
      const auto& n = std::get<ast::StateDecl>(node);
      return step_declaration(frame, n.name, n.type_expr ? &*n.type_expr : nullptr, n.init);
    }
  }
  common::fatal("internal error: an inference frame holds a node kind without steps");
}

// The error with the line and column of `node`, when the parser recorded
// them and the error has no place yet (a refusal from inside the check of a
// copy keeps the place of the call that made it).
TypeError Inferrer::located(TypeError error, NodeId node) const {
  if (error.span) return error;
  if (const AstArena::Place* place = arena_.place_of(node)) error.span.emplace(place->line, place->column);
  return error;
}

// The refusal of a call of `callee` that reaches no definition, when it is a
// call of the function whose body holds it and the target names recursion.
std::optional<TypeError> Inferrer::self_call(std::string_view callee) const {
  if (self_call_ != SelfCall::GpuRecursion) return std::nullopt;
  for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
    const auto* function = std::get_if<ast::Function>(frame->node);
    if (function != nullptr && function->name.view() == callee) {
      return type_error(fmt::format("recursion cannot run on the GPU: function {} calls itself", callee));
    }
  }
  return std::nullopt;
}

// The function a call of `name` reaches, for the checks of copies: one bound
// by this check itself, else the newest one the program's look had bound
// where the checked function's body stands.
std::optional<NodeId> Inferrer::definition_of(std::string_view name) const {
  const std::string key(name);
  if (auto here = bound_here_.find(key); here != bound_here_.end()) return here->second;
  auto found = copies_->definitions.find(key);
  if (found == copies_->definitions.end()) return std::nullopt;
  const auto& list = found->second;
  auto before_limit = [](const std::pair<std::size_t, NodeId>& d, std::size_t limit) { return d.first < limit; };
  auto after = std::lower_bound(list.begin(), list.end(), in_force_, before_limit);
  if (after == list.begin()) return std::nullopt;
  return std::prev(after)->second;
}

// The error at the nearest enclosing node with a recorded place.
TypeError Inferrer::located_in_frames(TypeError error) const {
  for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
    if (arena_.place_of(frame->id) != nullptr) return located(std::move(error), frame->id);
  }
  return error;
}

TypeResult<Type> Inferrer::infer(NodeId root) {
  if (!start(root)) return std::move(*error_);
  while (!frames_.empty()) {
    switch (step(frames_.back())) {
      case Outcome::Descend: {
        if (start(child_)) break;
        const auto* call = std::get_if<ast::Call>(frames_.back().node);
        if (call != nullptr && call->callee == child_) {
          const auto& callee = arena_.get(child_);
          if (const auto* name = std::get_if<ast::Identifier>(&callee)) {
            if (std::optional<TypeError> own = self_call(name->name.view())) error_ = std::move(own);
          }
        }
        if (whole_) return located_in_frames(std::move(*error_));
        // A call of a name that is not defined says where the call is.
        if (call != nullptr && call->callee == child_) return located(std::move(*error_), frames_.back().id);
        return std::move(*error_);
      }
      case Outcome::Done:
        frames_.pop_back();
        break;
      case Outcome::Failed:
        // The first error ends inference; bindings made so far stay.
        if (whole_) return located_in_frames(std::move(*error_));
        return std::move(*error_);
    }
  }
  return pop();
}

}  // namespace

std::string too_many_copies(std::string_view function) {
  return fmt::format(
      "Function {} is called with more than {} different sets of argument types; give its parameters type annotations",
      function, max_copies_per_function);
}

Type type_expr_to_type(const ast::TypeExpr& annotation, TypeEnv& env) {
  if (const auto* named = std::get_if<ast::TypeExpr::Named>(&annotation.kind)) {
    const std::string_view name = named->name.view();
    if (name == "Int" || name == "Integer" || name == "i64" || name == "i32") return int_type();
    if (name == "Float" || name == "f64" || name == "f32" || name == "Double") return Type{Type::Float{}};
    if (name == "Bool" || name == "Boolean") return bool_type();
    if (name == "String" || name == "Str") return Type{Type::String{}};
    if (name == "Null") return null_type();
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
  return Inferrer(arena, env).infer(node);
}

TypeResult<Type> infer_program(const AstArena& arena, NodeId root, TypeEnv& env, SelfCall self_call) {
  return Inferrer(arena, env, Depth::Rules, nullptr, self_call, Results::Inferred).infer(root);
}

namespace {

// The program's entry function is called without arguments, so it takes no
// parameters, and its declared result (if any) is one that `entry` allows.
std::optional<TypeError> check_entry(const AstArena& arena, NodeId root, TypeEnv& env, EntryResult entry) {
  const auto* program = std::get_if<ast::Program>(&arena.get(root));
  if (program == nullptr) return std::nullopt;
  for (NodeId id : program->body) {
    const auto* function = std::get_if<ast::Function>(&arena.get(id));
    if (function == nullptr || function->name.view() != "main") continue;
    auto at = [&arena, id](std::string message) {
      TypeError error = type_error(std::move(message));
      if (const AstArena::Place* place = arena.place_of(id)) error.span.emplace(place->line, place->column);
      return error;
    };
    if (!function->params.empty()) {
      return at(fmt::format("Function main parameter count mismatch: {} vs 0", function->params.size()));
    }
    if (!function->ret_type) return std::nullopt;
    const Type ret = type_expr_to_type(*function->ret_type, env);
    if (ret.is<Type::Int>() || ret.is<Type::Bool>() || ret.is<Type::Null>() || ret.is<Type::Void>() ||
        ret.is<Type::TypeVar>()) {
      return std::nullopt;
    }
    if (entry == EntryResult::KernelElement && ret.is<Type::Float>()) return std::nullopt;
    return at(fmt::format("Function main result mismatch: {} vs Int", common::debug_text(ret)));
  }
  return std::nullopt;
}

}  // namespace

TypeResult<Type> check_program(const AstArena& arena, NodeId root, TypeEnv& env, EntryResult entry,
                               SelfCall self_call) {
  if (std::optional<TypeError> refused = check_entry(arena, root, env, entry)) return std::move(*refused);
  CopyChecks copies;
  copies.builtins = env.functions;
  return Inferrer(arena, env, Depth::Whole, &copies, self_call, Results::Inferred).infer(root);
}

}  // namespace typeck::infer
