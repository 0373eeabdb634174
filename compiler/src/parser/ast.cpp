/*
 * Implements the syntax tree's out-of-line parts: deep copies of type trees, the arena's node
 * allocation, checked access, source positions and truncation, and the debug text of every node. A
 * TypeExpr copy goes through copy_kind, which rebuilds the alternative and boxes each child again,
 * recursing through the copy constructor down the tree. Places recorded by the parser as byte
 * offsets get their line and column from one scan of the text, and are then found by binary search
 * on node id. The debug writers print each kind under its variant name, with fields in declaration
 * order.
 */
#include "parser/ast.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>

#include "common/debug_text.hpp"
#include "common/fatal.hpp"
#include "common/overloaded.hpp"

namespace parser::ast {

namespace {

using common::Overloaded;

// Returning the vector copies each element with TypeExpr's copy constructor, which recurses
// through copy_kind, so the list is copied to its leaves.
std::vector<TypeExpr> copy_list(const std::vector<TypeExpr>& list) { return list; }

// Each owning alternative gets fresh boxes: boxed takes its argument by value, so dereferencing a
// child copies it deeply before it is boxed again. This dereferences every child box, so it
// assumes each one is present.
TypeExpr::Kind copy_kind(const TypeExpr::Kind& kind) {
  return std::visit(
      Overloaded{
          [](const TypeExpr::Named& n) -> TypeExpr::Kind { return TypeExpr::Named{n.name}; },
          [](const TypeExpr::Tensor& t) -> TypeExpr::Kind {
            return TypeExpr::Tensor{boxed(*t.element), copy_list(t.dims)};
          },
          [](const TypeExpr::Function& f) -> TypeExpr::Kind {
            return TypeExpr::Function{copy_list(f.params), boxed(*f.ret)};
          },
          [](const TypeExpr::Optional& o) -> TypeExpr::Kind { return TypeExpr::Optional{boxed(*o.inner)}; },
          [](const TypeExpr::Infer&) -> TypeExpr::Kind { return TypeExpr::Infer{}; },
      },
      kind);
}

}  // namespace

TypeExpr::TypeExpr(const TypeExpr& other) : kind(copy_kind(other.kind)) {}

TypeExpr& TypeExpr::operator=(const TypeExpr& other) {
  // The new tree is fully built before the old one is replaced, so the guard only skips a needless
  // copy on self-assignment.
  if (this != &other) kind = copy_kind(other.kind);
  return *this;
}

TypeExpr::TypeExpr(TypeExpr&& other) noexcept = default;
TypeExpr& TypeExpr::operator=(TypeExpr&& other) noexcept = default;
TypeExpr::~TypeExpr() = default;

// Taking the value lets a caller move a temporary in, or pass an lvalue and have it copied deeply.
std::unique_ptr<TypeExpr> boxed(TypeExpr type) { return std::make_unique<TypeExpr>(std::move(type)); }

void AstArena::full() { common::fatal("internal error: the syntax arena is full (more than 4294967296 nodes)"); }

// The room check comes before the append, so the id returned, the new last position, always fits
// in NodeId; the first node of an empty arena gets id 0.
NodeId AstArena::alloc(AstNode node) {
  check_room();
  nodes.push_back(std::move(node));
  return static_cast<NodeId>(nodes.size() - 1);
}

void AstArena::locate_places(std::string_view source) {
  // With nothing to locate, the text is not scanned.
  if (places.empty()) return;
  // A call is appended after its arguments, so places are not in text
  // order: each is looked up among the line starts.
  std::vector<std::size_t> line_starts{0};
  for (std::size_t at = source.find('\n'); at != std::string_view::npos; at = source.find('\n', at + 1)) {
    line_starts.push_back(at + 1);
  }
  for (Place& place : places) {
    // An offset past the text is clamped to its length, so it lands at the end of the last line
    // instead of past the table.
    const std::size_t offset = std::min(place.offset, source.size());
    auto next = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
    place.line = static_cast<std::size_t>(next - line_starts.begin());
    place.column = offset - *(next - 1) + 1;
  }
}

// The binary search needs places ascending by node id, which holds because the parser marks nodes
// as it appends them. lower_bound gives the first place whose node is not below `node`; when
// several places name the same node, that first one is returned.
const AstArena::Place* AstArena::place_of(NodeId node) const {
  auto it = std::lower_bound(places.begin(), places.end(), node,
                             [](const Place& place, NodeId id) { return place.node < id; });
  // Null when no place names this node, or when it was recorded but locate_places has not yet run
  // (line still 0).
  if (it == places.end() || it->node != node || it->line == 0) return nullptr;
  return &*it;
}

// Because places ascend by node id, every place of a dropped node sits at the back, so popping
// from the end removes exactly those.
void AstArena::truncate(std::size_t count) {
  nodes.truncate(count);
  while (!places.empty() && places.back().node >= count) places.pop_back();
}

const AstNode& AstArena::get(NodeId id) const {
  // Ids from alloc are always below the node count, so any other id stops the program with both
  // numbers in the message.
  if (id >= nodes.size()) {
    common::fatal("internal error: syntax node id " + std::to_string(id) + " was not issued by this arena (it holds " +
                  std::to_string(nodes.size()) + " nodes)");
  }
  return nodes[id];
}

// Both deep copies just call the copy constructors, which already copy owned trees.
TypeExpr deep_copy(const TypeExpr& type) { return TypeExpr(type); }

AstNode deep_copy(const AstNode& node) { return AstNode(node); }

const char* bin_op_name(BinOp op) {
  // Every enumerator returns here; the fatal call below is reached only for a value outside the
  // enumeration.
  switch (op) {
    case BinOp::Add: return "Add";
    case BinOp::Sub: return "Sub";
    case BinOp::Mul: return "Mul";
    case BinOp::Div: return "Div";
    case BinOp::Eq: return "Eq";
    case BinOp::Neq: return "Neq";
    case BinOp::Lt: return "Lt";
    case BinOp::Gt: return "Gt";
    case BinOp::Le: return "Le";
    case BinOp::Ge: return "Ge";
    case BinOp::And: return "And";
    case BinOp::Or: return "Or";
    case BinOp::Mod: return "Mod";
  }
  common::fatal("internal error: binary operator out of range");
}

const char* unary_op_name(UnaryOp op) {
  switch (op) {
    case UnaryOp::Neg: return "Neg";
    case UnaryOp::Not: return "Not";
  }
  common::fatal("internal error: unary operator out of range");
}

void debug_write(std::string& out, BinOp op) { out += bin_op_name(op); }
void debug_write(std::string& out, UnaryOp op) { out += unary_op_name(op); }

// Named and Optional print as tuples with one unnamed field, Tensor and Function as records with
// named fields, and Infer as the bare word.
void debug_write(std::string& out, const TypeExpr& type) {
  using common::Record;
  using common::Tuple;
  std::visit(Overloaded{
                 [&](const TypeExpr::Named& n) { Tuple(out, "Named").field(n.name).finish(); },
                 [&](const TypeExpr::Tensor& t) {
                   Record(out, "Tensor").field("element", t.element).field("dims", t.dims).finish();
                 },
                 [&](const TypeExpr::Function& f) {
                   Record(out, "Function").field("params", f.params).field("ret", f.ret).finish();
                 },
                 [&](const TypeExpr::Optional& o) { Tuple(out, "Optional").field(o.inner).finish(); },
                 [&](const TypeExpr::Infer&) { out += "Infer"; },
             },
             type.kind);
}

void debug_write(std::string& out, const Param& param) {
  common::Record(out, "Param").field("name", param.name).field("type_expr", param.type_expr).finish();
}

// Each kind prints under its own name with its fields in declaration order. A Param node goes
// through the same writer as a parameter inside a list, so the two look the same.
void debug_write(std::string& out, const AstNode& node) {
  using common::Record;
  using common::Tuple;
  std::visit(
      Overloaded{
          [&](const Program& n) { Record(out, "Program").field("name", n.name).field("body", n.body).finish(); },
          [&](const Function& n) {
            Record(out, "Function")
                .field("name", n.name)
                .field("params", n.params)
                .field("ret_type", n.ret_type)
                .field("body", n.body)
                .field("is_async", n.is_async)
                .field("is_differentiable", n.is_differentiable)
                .finish();
          },
          [&](const Param& n) { debug_write(out, n); },
          [&](const Block& n) { Tuple(out, "Block").field(n.stmts).finish(); },
          [&](const If& n) {
            Record(out, "If")
                .field("cond", n.cond)
                .field("then_block", n.then_block)
                .field("else_block", n.else_block)
                .finish();
          },
          [&](const While& n) { Record(out, "While").field("cond", n.cond).field("body", n.body).finish(); },
          [&](const Loop& n) {
            Record(out, "Loop").field("var", n.var).field("from", n.from).field("to", n.to).field("body", n.body).finish();
          },
          [&](const For& n) {
            Record(out, "For").field("var", n.var).field("iterable", n.iterable).field("body", n.body).finish();
          },
          [&](const Return& n) { Tuple(out, "Return").field(n.value).finish(); },
          [&](const VarDecl& n) {
            Record(out, "VarDecl")
                .field("name", n.name)
                .field("type_expr", n.type_expr)
                .field("init", n.init)
                .field("mutable", n.is_mutable)
                .finish();
          },
          [&](const Assign& n) { Record(out, "Assign").field("target", n.target).field("value", n.value).finish(); },
          [&](const Binary& n) {
            Record(out, "Binary").field("op", n.op).field("left", n.left).field("right", n.right).finish();
          },
          [&](const Unary& n) { Record(out, "Unary").field("op", n.op).field("operand", n.operand).finish(); },
          [&](const Call& n) { Record(out, "Call").field("callee", n.callee).field("args", n.args).finish(); },
          [&](const MethodCall& n) {
            Record(out, "MethodCall").field("object", n.object).field("method", n.method).field("args", n.args).finish();
          },
          [&](const FieldAccess& n) {
            Record(out, "FieldAccess").field("object", n.object).field("field", n.field).finish();
          },
          [&](const Index& n) { Record(out, "Index").field("object", n.object).field("index", n.index).finish(); },
          [&](const Identifier& n) { Tuple(out, "Identifier").field(n.name).finish(); },
          [&](const IntLiteral& n) { Tuple(out, "IntLiteral").field(n.value).finish(); },
          [&](const FloatLiteral& n) { Tuple(out, "FloatLiteral").field(n.value).finish(); },
          [&](const StringLiteral& n) { Tuple(out, "StringLiteral").field(n.value).finish(); },
          [&](const BoolLiteral& n) { Tuple(out, "BoolLiteral").field(n.value).finish(); },
          [&](const NullLiteral&) { out += "NullLiteral"; },
          [&](const Array& n) { Tuple(out, "Array").field(n.elements).finish(); },
          [&](const Lambda& n) { Record(out, "Lambda").field("params", n.params).field("body", n.body).finish(); },
          [&](const TensorLiteral& n) {
            Record(out, "TensorLiteral").field("dims", n.dims).field("elements", n.elements).finish();
          },
          [&](const EntityDef& n) {
            Record(out, "EntityDef").field("name", n.name).field("components", n.components).finish();
          },
          [&](const ComponentDef& n) {
            Record(out, "ComponentDef").field("name", n.name).field("fields", n.fields).finish();
          },
          [&](const SystemDef& n) {
            Record(out, "SystemDef").field("name", n.name).field("query", n.query).field("body", n.body).finish();
          },
          [&](const ActorDef& n) {
            Record(out, "ActorDef").field("name", n.name).field("handlers", n.handlers).finish();
          },
          [&](const OnHandler& n) { Record(out, "OnHandler").field("event", n.event).field("body", n.body).finish(); },
          [&](const View& n) { Record(out, "View").field("children", n.children).finish(); },
          [&](const StateDecl& n) {
            Record(out, "StateDecl")
                .field("name", n.name)
                .field("type_expr", n.type_expr)
                .field("init", n.init)
                .finish();
          },
          [&](const TypePath& n) { Tuple(out, "TypePath").field(n.segments).finish(); },
          [&](const TypeTensor& n) {
            Record(out, "TypeTensor").field("element", n.element).field("dims", n.dims).finish();
          },
          [&](const TypeFunction& n) {
            Record(out, "TypeFunction").field("params", n.params).field("ret", n.ret).finish();
          },
          [&](const TypeOptional& n) { Tuple(out, "TypeOptional").field(n.inner).finish(); },
          [&](const TypeInfer&) { out += "TypeInfer"; },
      },
      node);
}

}  // namespace parser::ast
