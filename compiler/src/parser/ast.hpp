#pragma once

// The syntax tree: what the parser builds from Zelk source text and what type
// inference and the conversion to the HIR read. All nodes of one parse live in
// one `AstArena` and refer to each other by `NodeId`, never by pointer.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/fixed_list.hpp"
#include "common/node_list.hpp"
#include "common/prefetch.hpp"
#include "common/short_string.hpp"

namespace parser::ast {

using common::FixedList;
using common::OptionalBox;
using common::ShortString;

// The index of a node in its arena; a node's id is its position in creation
// order.
using NodeId = std::uint32_t;

// A type as written in the source. It owns its children: copying a TypeExpr
// copies the whole tree (names are shared, which is cheap).
struct TypeExpr {
  // 0: the type name as written, e.g. Int.
  struct Named {
    ShortString name;
  };
  // 1
  struct Tensor {
    std::unique_ptr<TypeExpr> element;
    std::vector<TypeExpr> dims;
  };
  // 2
  struct Function {
    std::vector<TypeExpr> params;
    std::unique_ptr<TypeExpr> ret;
  };
  // 3
  struct Optional {
    std::unique_ptr<TypeExpr> inner;
  };
  // 4: written "_".
  struct Infer {};

  using Kind = std::variant<Named, Tensor, Function, Optional, Infer>;
  Kind kind;

  TypeExpr() : kind(Infer{}) {}
  TypeExpr(Kind k) : kind(std::move(k)) {}  // NOLINT: implicit so that `TypeExpr{TypeExpr::Named{"Int"}}` reads well
  // Builds the alternative in place (no variant is moved).
  template <class Alt>
    requires(!std::is_same_v<std::decay_t<Alt>, TypeExpr> && !std::is_same_v<std::decay_t<Alt>, Kind> &&
             std::is_constructible_v<Kind, Alt &&>)
  TypeExpr(Alt&& alt) : kind(std::in_place_type<std::decay_t<Alt>>, std::forward<Alt>(alt)) {}  // NOLINT
  TypeExpr(const TypeExpr& other);
  // Moves and the destructor are defined out of line: inlined into callers,
  // the variant's moved-from alternatives trip GCC's uninitialised-use
  // warning in optimised sanitizer builds.
  TypeExpr(TypeExpr&& other) noexcept;
  TypeExpr& operator=(const TypeExpr& other);
  TypeExpr& operator=(TypeExpr&& other) noexcept;
  ~TypeExpr();
};

// Builds an owned child from a value.
std::unique_ptr<TypeExpr> boxed(TypeExpr type);

// A parameter as written in the source; `type_expr` is absent when the source
// gives no annotation. It is also the `AstNode` variant 2, which has exactly
// these fields.
struct Param {
  ShortString name;
  OptionalBox<TypeExpr> type_expr;
};

// The binary operator of `Binary`; one byte, numbered in this order.
enum class BinOp : std::uint8_t { Add, Sub, Mul, Div, Eq, Neq, Lt, Gt, Le, Ge, And, Or, Mod };

// The operator of `Unary`: prefix "-" and prefix "!".
enum class UnaryOp : std::uint8_t { Neg, Not };

using Ids = FixedList<NodeId>;

// The 38 node kinds, one struct each, in the order of `AstNode` so that
// `AstNode::index()` is the kind's number. Lists and optional annotations are
// one pointer wide, which keeps every node within one cache line: a parse
// makes millions of them.
struct Program {  // 0
  ShortString name;
  Ids body;
};
struct Function {  // 1
  ShortString name;
  FixedList<Param> params;
  OptionalBox<TypeExpr> ret_type;
  Ids body;
  bool is_async = false;
  bool is_differentiable = false;
};
// 2 is `Param` above.
struct Block {  // 3
  Ids stmts;
};
struct If {  // 4
  NodeId cond = 0;
  NodeId then_block = 0;
  std::optional<NodeId> else_block;
};
struct While {  // 5
  NodeId cond = 0;
  NodeId body = 0;
};
struct Loop {  // 6
  ShortString var;
  NodeId from = 0;
  NodeId to = 0;
  NodeId body = 0;
};
struct For {  // 7
  ShortString var;
  NodeId iterable = 0;
  NodeId body = 0;
};
struct Return {  // 8
  std::optional<NodeId> value;
};
struct VarDecl {  // 9
  ShortString name;
  OptionalBox<TypeExpr> type_expr;
  std::optional<NodeId> init;
  bool is_mutable = false;  // printed as "mutable"
};
struct Assign {  // 10
  NodeId target = 0;
  NodeId value = 0;
};
struct Binary {  // 11
  BinOp op = BinOp::Add;
  NodeId left = 0;
  NodeId right = 0;
};
struct Unary {  // 12
  UnaryOp op = UnaryOp::Neg;
  NodeId operand = 0;
};
struct Call {  // 13
  NodeId callee = 0;
  Ids args;
};
struct MethodCall {  // 14
  NodeId object = 0;
  ShortString method;
  Ids args;
};
struct FieldAccess {  // 15
  NodeId object = 0;
  ShortString field;
};
struct Index {  // 16
  NodeId object = 0;
  NodeId index = 0;
};
struct Identifier {  // 17
  ShortString name;
};
struct IntLiteral {  // 18
  std::int64_t value = 0;
};
struct FloatLiteral {  // 19
  double value = 0.0;
};
struct StringLiteral {  // 20
  ShortString value;
};
struct BoolLiteral {  // 21
  bool value = false;
};
struct NullLiteral {};  // 22
struct Array {          // 23
  Ids elements;
};
struct Lambda {  // 24
  FixedList<Param> params;
  NodeId body = 0;
};
struct TensorLiteral {  // 25
  Ids dims;
  Ids elements;
};
struct EntityDef {  // 26
  ShortString name;
  Ids components;
};
struct ComponentDef {  // 27
  ShortString name;
  FixedList<Param> fields;
};
struct SystemDef {  // 28
  ShortString name;
  ShortString query;
  NodeId body = 0;
};
struct ActorDef {  // 29
  ShortString name;
  Ids handlers;
};
struct OnHandler {  // 30
  ShortString event;
  NodeId body = 0;
};
struct View {  // 31
  Ids children;
};
struct StateDecl {  // 32
  ShortString name;
  OptionalBox<TypeExpr> type_expr;
  std::optional<NodeId> init;
};
struct TypePath {  // 33
  FixedList<ShortString> segments;
};
struct TypeTensor {  // 34
  TypeExpr element;
  FixedList<TypeExpr> dims;
};
struct TypeFunction {  // 35
  FixedList<TypeExpr> params;
  TypeExpr ret;
};
struct TypeOptional {  // 36
  TypeExpr inner;
};
struct TypeInfer {};  // 37

using AstNode =
    std::variant<Program, Function, Param, Block, If, While, Loop, For, Return, VarDecl, Assign, Binary, Unary, Call,
                 MethodCall, FieldAccess, Index, Identifier, IntLiteral, FloatLiteral, StringLiteral, BoolLiteral,
                 NullLiteral, Array, Lambda, TensorLiteral, EntityDef, ComponentDef, SystemDef, ActorDef, OnHandler,
                 View, StateDecl, TypePath, TypeTensor, TypeFunction, TypeOptional, TypeInfer>;

static_assert(std::variant_size_v<AstNode> == 38);
static_assert(sizeof(AstNode) <= 64, "a node should fit in one cache line");

// Whether a node holds memory of its own: a list or a long name of its own,
// an annotation. The others -- operators, literals, short names, lists kept
// in the arena's list storage -- end their lifetime without any work, and
// most nodes are among them. A kind named here has every field that can hold
// memory checked; any other kind that can is assumed to.
using common::holds_memory;
template <class Kind>
bool node_owns_memory(const Kind& node) noexcept {
  if constexpr (std::is_trivially_destructible_v<Kind>) return false;
  else if constexpr (std::is_same_v<Kind, Identifier>) return holds_memory(node.name);
  else if constexpr (std::is_same_v<Kind, StringLiteral>) return holds_memory(node.value);
  else if constexpr (std::is_same_v<Kind, FieldAccess>) return holds_memory(node.field);
  else if constexpr (std::is_same_v<Kind, Loop> || std::is_same_v<Kind, For>) return holds_memory(node.var);
  else if constexpr (std::is_same_v<Kind, OnHandler>) return holds_memory(node.event);
  else if constexpr (std::is_same_v<Kind, Block>) return holds_memory(node.stmts);
  else if constexpr (std::is_same_v<Kind, Call>) return holds_memory(node.args);
  else if constexpr (std::is_same_v<Kind, View>) return holds_memory(node.children);
  else if constexpr (std::is_same_v<Kind, MethodCall>) return holds_memory(node.method) || holds_memory(node.args);
  else if constexpr (std::is_same_v<Kind, Program>) return holds_memory(node.name) || holds_memory(node.body);
  else if constexpr (std::is_same_v<Kind, EntityDef>) return holds_memory(node.name) || holds_memory(node.components);
  else if constexpr (std::is_same_v<Kind, ActorDef>) return holds_memory(node.name) || holds_memory(node.handlers);
  else return true;  // annotations, parameters, type trees
}
inline bool node_owns_memory(const AstNode& node) noexcept {
  return std::visit([](const auto& kind) { return node_owns_memory(kind); }, node);
}

// The owner of all nodes of one parse, in creation order. Nodes are only ever
// appended, never removed or changed.
struct AstArena {
  // Where the parser keeps the id lists of the nodes it appends. It comes
  // first so that it goes last: the nodes refer into it.
  common::ListStorage lists;
  common::NodeList<AstNode> nodes;

  // Appends `node` and returns its id. Stops the program rather than hand
  // out an id twice once the 32-bit id range is used up.
  NodeId alloc(AstNode node);

  // The same for a node given as one of its kinds (`alloc(Binary{...})`):
  // the node is built in place at the end of `nodes`, not first as a whole
  // `AstNode` that is then moved there.
  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, AstNode> &&
             std::is_constructible_v<AstNode, std::in_place_type_t<std::remove_cvref_t<Kind>>, Kind &&>)
  NodeId alloc(Kind&& node) {
    check_room();
    nodes.emplace(std::forward<Kind>(node));
    return static_cast<NodeId>(nodes.size() - 1);
  }

  // Read access to a node this arena issued; any other id stops the program.
  const AstNode& get(NodeId id) const;

  // A hint that the nodes `first` to `last` will be read soon. The parser
  // finishes a node after its children, so one top-level statement's nodes
  // lie together, ending with its own: a stage walking the program asks for
  // the next statement's nodes while it works on one, since its own order,
  // parents first, is one the processor cannot guess. Ids past the arena
  // are ignored.
  [[gnu::always_inline]] void prefetch(NodeId first, NodeId last) const noexcept {
    constexpr NodeId most = 128;  // nodes; a larger statement is partly asked for
    if (last >= nodes.size() || first > last) return;
    if (last - first > most) first = last - most;
    for (NodeId id = first; id <= last; ++id) common::prefetch(&nodes[id]);
  }

  std::size_t size() const { return nodes.size(); }

  // Where a node that type checking can report on begins in the source:
  // calls and method calls at their name, declarations and functions at the
  // declared name. The parser records byte offsets as it appends those nodes
  // (ids ascending); `locate_places` turns them into lines and columns once
  // the whole text is read.
  struct Place {
    NodeId node = 0;
    std::size_t offset = 0;
    std::size_t line = 0;    // from 1; 0 until located
    std::size_t column = 0;  // from 1, in bytes
  };
  std::vector<Place> places;

  void mark(NodeId node, std::size_t offset) { places.push_back(Place{node, offset, 0, 0}); }
  // Fills in the line and column of every place from the text it was read from.
  void locate_places(std::string_view source);
  // The located place of `node`, or null when none was recorded.
  const Place* place_of(NodeId node) const;
  // Drops the nodes from `count` on, with their places, so that their ids
  // can be issued again.
  void truncate(std::size_t count);

 private:
  // Stops the program when one more node would need an id past the 32-bit
  // range, so that no id is issued twice.
  void check_room() const {
    if (nodes.size() > std::numeric_limits<NodeId>::max()) [[unlikely]] full();
  }
  [[noreturn]] static void full();
};

// Deep copies: owned type trees and lists are copied, names are shared.
// (The copy constructors do the same; these name the intent at call sites.)
TypeExpr deep_copy(const TypeExpr& type);
AstNode deep_copy(const AstNode& node);

// Debug texts, found by argument-dependent lookup from common::debug_text.
void debug_write(std::string& out, const TypeExpr& type);
void debug_write(std::string& out, const Param& param);
void debug_write(std::string& out, BinOp op);
void debug_write(std::string& out, UnaryOp op);
void debug_write(std::string& out, const AstNode& node);

// The variant name of an operator ("Add", "Neg").
const char* bin_op_name(BinOp op);
const char* unary_op_name(UnaryOp op);

}  // namespace parser::ast
