#pragma once

// From the syntax tree to the high-level IR, in two steps.
//
// The conversion (`from_parser_ast`, `convert_node`) turns the parser's arena
// into a second arena, the lowering arena, whose nodes already speak the
// HIR's vocabulary: HirType for types, HirBinOp and HirUnaryOp for operators,
// Let for declarations, Loop for counted loops. For-loops, lambdas, actors,
// components, missing else branches and annotations are desugared there. It
// also builds the HirFunction of every top-level function.
//
// The lowering (`lower`, `lower_node`, ...) turns lowering-arena nodes into
// owned HirNode trees: ids become subtrees, type nodes fold into HirType
// values, entity definitions keep only their components.
//
// Both steps handle trees of any depth: they keep their own stacks instead
// of recursing, so deeply nested source cannot exhaust the machine stack.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/fixed_list.hpp"
#include "common/node_list.hpp"
#include "common/result.hpp"
#include "common/short_string.hpp"
#include "hir/ir.hpp"
#include "parser/ast.hpp"

namespace hir::lower {

using common::ShortString;
using ir::HirBinOp;
using ir::HirFunction;
using ir::HirNode;
using ir::HirType;
using ir::HirUnaryOp;

// The id of a node in the lowering arena: its position there.
using Id = std::size_t;
// A list of ids, one pointer wide: nodes hold many of them.
using Ids = common::FixedList<Id>;

// A node of the lowering arena. Type annotations are never inline: they are
// TypeRef nodes of their own that the declaring node refers to by id.
struct AstNode {
  struct Module {
    Ids functions;
    Ids entities;
    Ids actors;
    Ids types;
  };
  struct Function {
    ShortString name;
    Ids params;
    Id ret_type = 0;
    Id body = 0;
    bool is_async = false;
    bool is_differentiable = false;
  };
  // A component field; `ty` names a TypeRef.
  struct Param {
    ShortString name;
    Id ty = 0;
  };
  struct If {
    Id cond = 0;
    Id then_body = 0;
    Id else_body = 0;
  };
  struct While {
    Id cond = 0;
    Id body = 0;
  };
  struct Loop {
    ShortString var;
    Id from = 0;
    Id to = 0;
    Id body = 0;
  };
  struct Return {
    std::optional<Id> value;
  };
  // `ty` names a TypeRef.
  struct Let {
    ShortString name;
    Id ty = 0;
    std::optional<Id> init;
    bool is_mutable = false;  // printed as "mutable"
  };
  struct Assign {
    Id target = 0;
    Id value = 0;
  };
  struct Block {
    Ids statements;
  };
  struct Binary {
    HirBinOp op = HirBinOp::Add;
    Id left = 0;
    Id right = 0;
  };
  struct Unary {
    HirUnaryOp op = HirUnaryOp::Neg;
    Id operand = 0;
  };
  struct Call {
    ShortString callee;
    Ids args;
  };
  struct MethodCall {
    Id object = 0;
    ShortString method;
    Ids args;
  };
  struct FieldAccess {
    Id object = 0;
    ShortString field;
  };
  struct Index {
    Id object = 0;
    Id index = 0;
  };
  struct Identifier {
    ShortString name;
  };
  struct IntLiteral {
    std::int64_t value = 0;
  };
  struct FloatLiteral {
    double value = 0.0;
  };
  struct StringLiteral {
    ShortString value;
  };
  struct BoolLiteral {
    bool value = false;
  };
  struct Null {};
  struct Array {
    Ids elements;
  };
  struct TensorLiteral {
    Ids dims;
    Ids elements;
  };
  struct EntityDef {
    ShortString name;
    Ids components;
  };
  struct SystemDef {
    ShortString name;
    ShortString query;
    Ids body;
  };
  struct OnHandler {
    ShortString event;
    Ids body;
  };
  struct View {
    Ids children;
  };
  // `ty` names a TypeRef.
  struct StateDecl {
    ShortString name;
    Id ty = 0;
    std::optional<Id> init;
  };
  // A type annotation or a type node.
  struct TypeRef {
    HirType type;
  };
  // `fields` name Param nodes.
  struct Component {
    ShortString name;
    Ids fields;
  };

  using Variant =
      std::variant<Module, Function, Param, If, While, Loop, Return, Let, Assign, Block, Binary, Unary, Call,
                   MethodCall, FieldAccess, Index, Identifier, IntLiteral, FloatLiteral, StringLiteral, BoolLiteral,
                   Null, Array, TensorLiteral, EntityDef, SystemDef, OnHandler, View, StateDecl, TypeRef, Component>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, AstNode>)
  AstNode(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, a variant converts to its union
};

// Whether a node holds memory of its own; see common::NodeList. Lists kept
// in the arena's list storage and short names do not. A kind named here has
// every field that can hold memory checked; any other kind that can is
// assumed to.
using common::holds_memory;
template <class Kind>
bool node_owns_memory(const Kind& kind) noexcept {
  using N = AstNode;
  if constexpr (std::is_trivially_destructible_v<Kind>) return false;
  else if constexpr (std::is_same_v<Kind, N::Identifier>) return holds_memory(kind.name);
  else if constexpr (std::is_same_v<Kind, N::StringLiteral>) return holds_memory(kind.value);
  else if constexpr (std::is_same_v<Kind, N::FieldAccess>) return holds_memory(kind.field);
  else if constexpr (std::is_same_v<Kind, N::Loop>) return holds_memory(kind.var);
  else if constexpr (std::is_same_v<Kind, N::Let> || std::is_same_v<Kind, N::StateDecl>) return holds_memory(kind.name);
  else if constexpr (std::is_same_v<Kind, N::Param>) return holds_memory(kind.name);
  else if constexpr (std::is_same_v<Kind, N::Block>) return holds_memory(kind.statements);
  else if constexpr (std::is_same_v<Kind, N::Call>) return holds_memory(kind.callee) || holds_memory(kind.args);
  else if constexpr (std::is_same_v<Kind, N::MethodCall>) return holds_memory(kind.method) || holds_memory(kind.args);
  else if constexpr (std::is_same_v<Kind, N::Array>) return holds_memory(kind.elements);
  else if constexpr (std::is_same_v<Kind, N::View>) return holds_memory(kind.children);
  else if constexpr (std::is_same_v<Kind, N::TensorLiteral>) return holds_memory(kind.dims) || holds_memory(kind.elements);
  else if constexpr (std::is_same_v<Kind, N::EntityDef>) return holds_memory(kind.name) || holds_memory(kind.components);
  else if constexpr (std::is_same_v<Kind, N::OnHandler>) return holds_memory(kind.event) || holds_memory(kind.body);
  else return true;  // modules, functions, components, systems, type nodes
}
inline bool node_owns_memory(const AstNode& node) noexcept {
  return std::visit([](const auto& kind) { return node_owns_memory(kind); }, node.value);
}

// The lowering arena: nodes in the order they were appended. Ids only grow;
// a node never changes once appended (ids appear in messages).
struct AstArena {
  // Where the conversion keeps the id lists of the nodes it appends. It comes
  // first so that it goes last: the nodes refer into it.
  common::ListStorage lists;
  common::NodeList<AstNode> nodes;

  // Appends `node` and returns its id, its position.
  Id alloc(AstNode node);

  // The node an id names; an id this arena did not issue stops the program.
  const AstNode& get(Id id) const {
    if (id >= nodes.size()) [[unlikely]] invalid_id(id);
    return nodes[id];
  }

  std::size_t size() const { return nodes.size(); }

 private:
  [[noreturn]] void invalid_id(Id id) const;
};

// The memo of one conversion: every parser node converted so far and the
// lowering id it became. A conversion meets nearly every node of the parse,
// so the memo is a list indexed by parser id rather than a hash map.
struct Memo {
  static constexpr Id absent = static_cast<Id>(-1);
  std::vector<Id> ids;  // by parser id; `absent` for a node not converted

  std::optional<Id> find(parser::ast::NodeId id) const {
    if (id >= ids.size() || ids[id] == absent) return std::nullopt;
    return ids[id];
  }
  void record(parser::ast::NodeId id, Id lowered) {
    if (id >= ids.size()) ids.resize(std::size_t{id} + 1, absent);
    ids[id] = lowered;
  }
};

// What the conversion of a whole parse hands to the session: the lowering
// arena, the converted top-level statements (not yet lowered) and the
// functions.
struct Conversion {
  AstArena arena;
  Ids top_level;
  std::vector<HirFunction> functions;
};

// Converts the first Program node of `parsed`, in arena order, keeping
// every name as written: top-level
// functions become HirFunctions (their bodies lowered), other top-level
// statements are converted. No Program node gives three empty results. The
// first error ends the conversion; no partial result is returned.
common::Result<Conversion> from_parser_ast(const parser::ast::AstArena& parsed);

// The same, with every call tied to the definition type checking checks it
// against; `predefined` holds the names bound before the program's own
// functions (the builtins). A call reaches the latest definition of its name
// met before it, as type checking sees it: a function whose name was defined
// before (a predefined one included) takes the first name
// "{name}__{n}" (n from 2) that no function of the program is written with,
// and the calls and method calls after it are given that name.
common::Result<Conversion> from_parser_ast(const parser::ast::AstArena& parsed,
                                           const std::vector<ShortString>& predefined);

// Converts one parser node and everything below it, appending the new nodes
// to `arena`. A node already in `memo` is not converted again.
common::Result<Id> convert_node(const parser::ast::AstArena& parsed, parser::ast::NodeId id, AstArena& arena,
                                Memo& memo);

// Appends a TypeRef holding the translated annotation (HirType::Infer when
// there is none) and returns its id.
Id convert_type_expr(const parser::ast::OptionalBox<parser::ast::TypeExpr>& type, AstArena& arena);

// The type translation: primitive names (matched exactly) become the
// primitive types, other names HirType::Named; written tensor dimensions are
// dropped.
HirType convert_type_expr_to_hir(const parser::ast::TypeExpr& type);

// Lowers each id in order; the first error is returned and the nodes lowered
// before it are dropped.
common::Result<std::vector<HirNode>> lower(const AstArena& arena, const Ids& ids);

// The same as `lower`, for the lists inside nodes.
common::Result<std::vector<HirNode>> lower_all(const AstArena& arena, const Ids& ids);

// The statements of a Block node, lowered; any other node is an error.
common::Result<std::vector<HirNode>> lower_block(const AstArena& arena, Id id);

// The type a TypeRef node holds; any other node gives HirType::Named holding
// that node's debug text. Never fails.
HirType lower_type(const AstArena& arena, Id id);

// Lowers one node and everything below it.
common::Result<HirNode> lower_node(const AstArena& arena, Id id);

// Debug texts by the toolchain's one scheme (common/debug_text.hpp).
void debug_write(std::string& out, const AstNode& node);
void debug_write(std::string& out, const AstArena& arena);
void debug_write(std::string& out, const Conversion& conversion);

}  // namespace hir::lower
