// The conversion and the lowering against a plainly recursive rendering of
// the same rules, over many generated syntax trees: every node kind, shared
// subtrees, misplaced programs, functions and parameters, bodies that are not
// blocks. The walks under test keep their own stacks and build each node in
// place; the reference recurses and builds children first, so any difference
// in order, ids, auxiliary nodes or the first error shows up as a different
// text.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/debug_text.hpp"
#include "common/fatal.hpp"
#include "hir/lower.hpp"
#include "parser/ast.hpp"
#include "support/random_ast.hpp"

namespace hir::lower {
namespace {

namespace ast = parser::ast;
using common::debug_text;

namespace reference {

// RefStep<T> is T itself; it only marks the reference functions' results.
template <class T>
using RefStep = T;
using RefMemo = std::map<ast::NodeId, Id>;
using IdResult = common::Result<Id>;
using IdsResult = common::Result<Ids>;
using NodeResult = common::Result<HirNode>;
using NodesResult = common::Result<std::vector<HirNode>>;

// Moves a finished node onto the heap so a parent can own it.
std::unique_ptr<HirNode> boxed(HirNode node) { return std::make_unique<HirNode>(std::move(node)); }

// The cast keeps the numeric value, so each parser operator becomes the HIR operator with the same
// underlying value.
HirBinOp convert_op(ast::BinOp op) { return static_cast<HirBinOp>(op); }
HirUnaryOp convert_op(ast::UnaryOp op) { return static_cast<HirUnaryOp>(op); }

// Bundles what every conversion step needs: the parser arena it reads, the arena it appends to,
// and the memo.
struct Converter {
  const ast::AstArena& parsed;
  AstArena& arena;
  RefMemo& memo;
};

// Declared ahead because convert and build call each other once per tree level.
RefStep<IdResult> convert(Converter& cx, ast::NodeId id, std::size_t depth);

// Converts a list left to right, stopping at the first error.
RefStep<IdsResult> convert_list(Converter& cx, const ast::Ids& ids, std::size_t depth) {
  std::vector<Id> out;
  out.reserve(ids.size());
  for (ast::NodeId id : ids) {
    IdResult converted = convert(cx, id, depth);
    if (!converted) return std::move(converted).take_error();
    out.push_back(*converted);
  }
  return IdsResult(Ids(std::move(out)));
}

RefStep<common::Result<std::optional<Id>>> convert_optional(Converter& cx, const std::optional<ast::NodeId>& id,
                                                         std::size_t depth) {
  // An absent child is a success holding nothing, not an error.
  if (!id) return std::optional<Id>();
  IdResult converted = convert(cx, *id, depth);
  if (!converted) return std::move(converted).take_error();
  return std::optional<Id>(*converted);
}

common::Error unexpected_parser_node(const ast::AstNode& node) {
  // The message embeds the debug text of the whole offending node, children included.
  return common::Error{"unexpected parser node " + common::debug_text(node) + " in expression position"};
}

// Builds the lowering node for one parser node, converting its children
// first in the order the node kind prescribes. Auxiliary nodes (type nodes,
// Null initialisers, lambda parameters, the empty else block) are appended
// here and are not recorded in the memo.
RefStep<common::Result<AstNode>> build(Converter& cx, const ast::AstNode& node, std::size_t depth) {
  using R = common::Result<AstNode>;
  // Cases follow the order of ast::AstNode's alternatives, so each number is a parser node kind.
  // The comments name the first three. Those three are rejected here before any child is touched.
  switch (node.index()) {
    case 0:    // Program
    case 1:    // Function
    case 2: {  // Param
      return unexpected_parser_node(node);
    }
    case 3: {
      const auto& n = std::get<ast::Block>(node);
      IdsResult statements = convert_list(cx, n.stmts, depth);
      if (!statements) return std::move(statements).take_error();
      return R(AstNode::Block{std::move(*statements)});
    }
    // Children are converted cond, then, else. Each error stops the rest, so a failing cond leaves
    // the branches unconverted.
    case 4: {
      const auto& n = std::get<ast::If>(node);
      IdResult cond = convert(cx, n.cond, depth);
      if (!cond) return std::move(cond).take_error();
      IdResult then_body = convert(cx, n.then_block, depth);
      if (!then_body) return std::move(then_body).take_error();
      // A missing else branch is an empty block, appended after the then block.
      if (!n.else_block) return R(AstNode::If{*cond, *then_body, cx.arena.alloc(AstNode::Block{})});
      IdResult else_body = convert(cx, *n.else_block, depth);
      if (!else_body) return std::move(else_body).take_error();
      return R(AstNode::If{*cond, *then_body, *else_body});
    }
    case 5: {
      const auto& n = std::get<ast::While>(node);
      IdResult cond = convert(cx, n.cond, depth);
      if (!cond) return std::move(cond).take_error();
      IdResult body = convert(cx, n.body, depth);
      if (!body) return std::move(body).take_error();
      return R(AstNode::While{*cond, *body});
    }
    // Bounds come before the body, and an error in from skips to and body.
    case 6: {
      const auto& n = std::get<ast::Loop>(node);
      IdResult from = convert(cx, n.from, depth);
      if (!from) return std::move(from).take_error();
      IdResult to = convert(cx, n.to, depth);
      if (!to) return std::move(to).take_error();
      IdResult body = convert(cx, n.body, depth);
      if (!body) return std::move(body).take_error();
      return R(AstNode::Loop{n.var, *from, *to, *body});
    }
    case 7: {
      // A for-loop is a Loop whose bounds are both the iterable, converted once.
      const auto& n = std::get<ast::For>(node);
      IdResult iterable = convert(cx, n.iterable, depth);
      if (!iterable) return std::move(iterable).take_error();
      IdResult body = convert(cx, n.body, depth);
      if (!body) return std::move(body).take_error();
      // The single iterable id fills both bounds. It is converted only once, so only one node
      // exists for it.
      return R(AstNode::Loop{n.var, *iterable, *iterable, *body});
    }
    case 8: {
      const auto& n = std::get<ast::Return>(node);
      common::Result<std::optional<Id>> value = convert_optional(cx, n.value, depth);
      if (!value) return std::move(value).take_error();
      return R(AstNode::Return{*value});
    }
    case 9: {
      const auto& n = std::get<ast::VarDecl>(node);
      // The type node is appended before the initialiser is converted, so its id precedes all of
      // the initialiser's nodes. Type conversion takes no error path and cannot stop the step.
      Id ty = convert_type_expr(n.type_expr, cx.arena);
      common::Result<std::optional<Id>> init = convert_optional(cx, n.init, depth);
      if (!init) return std::move(init).take_error();
      return R(AstNode::Let{n.name, ty, *init, n.is_mutable});
    }
    case 10: {
      const auto& n = std::get<ast::Assign>(node);
      IdResult target = convert(cx, n.target, depth);
      if (!target) return std::move(target).take_error();
      IdResult value = convert(cx, n.value, depth);
      if (!value) return std::move(value).take_error();
      return R(AstNode::Assign{*target, *value});
    }
    case 11: {
      const auto& n = std::get<ast::Binary>(node);
      IdResult left = convert(cx, n.left, depth);
      if (!left) return std::move(left).take_error();
      IdResult right = convert(cx, n.right, depth);
      if (!right) return std::move(right).take_error();
      return R(AstNode::Binary{convert_op(n.op), *left, *right});
    }
    case 12: {
      const auto& n = std::get<ast::Unary>(node);
      IdResult operand = convert(cx, n.operand, depth);
      if (!operand) return std::move(operand).take_error();
      return R(AstNode::Unary{convert_op(n.op), *operand});
    }
    case 13: {
      // Only calls of a plain name keep it; the callee expression is still
      // converted, for its errors, but the result is not kept.
      const auto& n = std::get<ast::Call>(node);
      // The callee is converted for its errors. A failing callee keeps the arguments from being
      // converted at all.
      IdResult callee = convert(cx, n.callee, depth);
      if (!callee) return std::move(callee).take_error();
      IdsResult args = convert_list(cx, n.args, depth);
      if (!args) return std::move(args).take_error();
      const auto* name = std::get_if<ast::Identifier>(&cx.parsed.get(n.callee));
      // The name is read from the parser node, not from the converted callee. Any callee other
      // than a plain identifier becomes "__unknown".
      return R(AstNode::Call{name ? name->name : ShortString("__unknown"), std::move(*args)});
    }
    case 14: {
      const auto& n = std::get<ast::MethodCall>(node);
      IdResult object = convert(cx, n.object, depth);
      if (!object) return std::move(object).take_error();
      IdsResult args = convert_list(cx, n.args, depth);
      if (!args) return std::move(args).take_error();
      return R(AstNode::MethodCall{*object, n.method, std::move(*args)});
    }
    case 15: {
      const auto& n = std::get<ast::FieldAccess>(node);
      IdResult object = convert(cx, n.object, depth);
      if (!object) return std::move(object).take_error();
      return R(AstNode::FieldAccess{*object, n.field});
    }
    case 16: {
      const auto& n = std::get<ast::Index>(node);
      IdResult object = convert(cx, n.object, depth);
      if (!object) return std::move(object).take_error();
      IdResult index = convert(cx, n.index, depth);
      if (!index) return std::move(index).take_error();
      return R(AstNode::Index{*object, *index});
    }
    case 17:
      return R(AstNode::Identifier{std::get<ast::Identifier>(node).name});
    case 18:
      return R(AstNode::IntLiteral{std::get<ast::IntLiteral>(node).value});
    case 19:
      return R(AstNode::FloatLiteral{std::get<ast::FloatLiteral>(node).value});
    case 20:
      return R(AstNode::StringLiteral{std::get<ast::StringLiteral>(node).value});
    case 21:
      return R(AstNode::BoolLiteral{std::get<ast::BoolLiteral>(node).value});
    case 22:
      return R(AstNode::Null{});
    case 23: {
      const auto& n = std::get<ast::Array>(node);
      IdsResult elements = convert_list(cx, n.elements, depth);
      if (!elements) return std::move(elements).take_error();
      return R(AstNode::Array{std::move(*elements)});
    }
    case 24: {
      // A lambda is a block that declares each parameter as an immutable
      // variable initialised with null, followed by the body.
      const auto& n = std::get<ast::Lambda>(node);
      std::vector<Id> statements;
      // Each parameter appends a type node, a Null and a Let, in that order, before the body is
      // converted. Two parameters put six nodes ahead of the body's nodes.
      for (const ast::Param& param : n.params) {
        Id ty = convert_type_expr(param.type_expr, cx.arena);
        Id null = cx.arena.alloc(AstNode::Null{});
        statements.push_back(cx.arena.alloc(AstNode::Let{param.name, ty, null, false}));
      }
      IdResult body = convert(cx, n.body, depth);
      if (!body) return std::move(body).take_error();
      statements.push_back(*body);
      return R(AstNode::Block{std::move(statements)});
    }
    case 25: {
      // Both lists are converted even when the first fails; the dims error
      // is the one reported.
      const auto& n = std::get<ast::TensorLiteral>(node);
      // Both lists are converted before either result is checked. A dims failure still leaves the
      // elements' nodes in the arena.
      IdsResult dims = convert_list(cx, n.dims, depth);
      IdsResult elements = convert_list(cx, n.elements, depth);
      if (!dims) return std::move(dims).take_error();
      if (!elements) return std::move(elements).take_error();
      return R(AstNode::TensorLiteral{std::move(*dims), std::move(*elements)});
    }
    case 26: {
      const auto& n = std::get<ast::EntityDef>(node);
      IdsResult components = convert_list(cx, n.components, depth);
      if (!components) return std::move(components).take_error();
      return R(AstNode::EntityDef{n.name, std::move(*components)});
    }
    case 27: {
      // Fields are turned straight into Param nodes with their types. No child is converted, so
      // this kind never fails.
      const auto& n = std::get<ast::ComponentDef>(node);
      std::vector<Id> fields;
      for (const ast::Param& field : n.fields) {
        Id ty = convert_type_expr(field.type_expr, cx.arena);
        fields.push_back(cx.arena.alloc(AstNode::Param{field.name, ty}));
      }
      return R(AstNode::Component{n.name, std::move(fields)});
    }
    case 28: {
      const auto& n = std::get<ast::SystemDef>(node);
      IdResult body = convert(cx, n.body, depth);
      if (!body) return std::move(body).take_error();
      // The single body becomes a one-element list.
      return R(AstNode::SystemDef{n.name, n.query, Ids{*body}});
    }
    case 29: {
      // An actor is the block of its handlers; its name is dropped.
      const auto& n = std::get<ast::ActorDef>(node);
      IdsResult handlers = convert_list(cx, n.handlers, depth);
      if (!handlers) return std::move(handlers).take_error();
      return R(AstNode::Block{std::move(*handlers)});
    }
    case 30: {
      const auto& n = std::get<ast::OnHandler>(node);
      IdResult body = convert(cx, n.body, depth);
      if (!body) return std::move(body).take_error();
      return R(AstNode::OnHandler{n.event, Ids{*body}});
    }
    case 31: {
      const auto& n = std::get<ast::View>(node);
      IdsResult children = convert_list(cx, n.children, depth);
      if (!children) return std::move(children).take_error();
      return R(AstNode::View{std::move(*children)});
    }
    case 32: {
      const auto& n = std::get<ast::StateDecl>(node);
      Id ty = convert_type_expr(n.type_expr, cx.arena);
      common::Result<std::optional<Id>> init = convert_optional(cx, n.init, depth);
      if (!init) return std::move(init).take_error();
      return R(AstNode::StateDecl{n.name, ty, *init});
    }
    case 33: {
      // Segments are joined with "::", so {"a", "b"} names the type "a::b".
      const auto& segments = std::get<ast::TypePath>(node).segments;
      std::string path;
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) path += "::";
        path += segments[i].view();
      }
      return R(AstNode::TypeRef{HirType::named(ShortString(path))});
    }
    case 34: {
      const auto& n = std::get<ast::TypeTensor>(node);
      // The type is built in place and nothing is appended for the element.
      return R(AstNode::TypeRef{HirType::tensor(convert_type_expr_to_hir(n.element), 0)});
    }
    case 35: {
      const auto& n = std::get<ast::TypeFunction>(node);
      std::vector<HirType> params;
      for (const ast::TypeExpr& param : n.params) params.push_back(convert_type_expr_to_hir(param));
      return R(AstNode::TypeRef{HirType::function(std::move(params), convert_type_expr_to_hir(n.ret))});
    }
    case 36: {
      const auto& n = std::get<ast::TypeOptional>(node);
      return R(AstNode::TypeRef{HirType::optional(convert_type_expr_to_hir(n.inner))});
    }
    case 37:
      return R(AstNode::TypeRef{HirType(HirType::Infer{})});
  }
  // Reached only for a variant index past the last case above.
  common::fatal("internal error: unknown syntax node kind " + std::to_string(node.index()));
}

// Converts one parser node, once: the memo answers for nodes met before.
RefStep<IdResult> convert(Converter& cx, ast::NodeId id, std::size_t depth) {
  // A memo hit returns the earlier id without appending anything. Failures are never recorded, so
  // a node that failed is converted again when met again and reports the same error.
  if (auto found = cx.memo.find(id); found != cx.memo.end()) return found->second;
  // Every level of a tree names a distinct node, so a chain longer than the
  // arena can only be a node that contains itself.
  if (depth > cx.parsed.size()) {
    common::fatal("internal error: syntax node " + std::to_string(id) + " contains itself");
  }
  // The whole subtree is built before this node is allocated. Every child therefore gets a smaller
  // id than its parent.
  common::Result<AstNode> built = build(cx, cx.parsed.get(id), depth + 1);
  if (!built) return std::move(built).take_error();
  Id new_id = cx.arena.alloc(std::move(*built));
  // Recorded only after a successful build; the early return above skips this on error.
  cx.memo.emplace(id, new_id);
  return new_id;
}

// ---------------------------------------------------------------------------
// Lowering to HIR trees.

RefStep<NodeResult> lower_step(const AstArena& arena, Id id, std::size_t depth);

// Lowers left to right and stops at the first error, dropping the nodes already lowered.
RefStep<NodesResult> lower_list(const AstArena& arena, const Ids& ids, std::size_t depth) {
  std::vector<HirNode> out;
  out.reserve(ids.size());
  for (Id id : ids) {
    NodeResult lowered = lower_step(arena, id, depth);
    if (!lowered) return std::move(lowered).take_error();
    out.push_back(std::move(*lowered));
  }
  return NodesResult(std::move(out));
}

RefStep<NodesResult> lower_block_step(const AstArena& arena, Id id, std::size_t depth) {
  const AstNode& node = arena.get(id);
  const auto* block = std::get_if<AstNode::Block>(&node.value);
  // Any other node kind here is an error, not a wrapping.
  if (!block) return common::Error{"expected Block node, got " + common::debug_text(node)};
  return lower_list(arena, block->statements, depth);
}

RefStep<common::Result<std::unique_ptr<HirNode>>> lower_optional(const AstArena& arena, const std::optional<Id>& id,
                                                              std::size_t depth) {
  using R = common::Result<std::unique_ptr<HirNode>>;
  // An absent child stays an empty pointer.
  if (!id) return R(std::unique_ptr<HirNode>());
  NodeResult lowered = lower_step(arena, *id, depth);
  if (!lowered) return std::move(lowered).take_error();
  return R(boxed(std::move(*lowered)));
}

// An entity keeps only its components, and a component only its fields;
// everything else in their bodies is dropped without a message.
HirNode lower_entity(const AstArena& arena, const AstNode::EntityDef& entity) {
  // The name is kept and the components start empty.
  HirNode::EntityDef out{entity.name, {}};
  for (Id id : entity.components) {
    const auto* component = std::get_if<AstNode::Component>(&arena.get(id).value);
    // Only Component ids are kept; other ids are skipped silently.
    if (!component) continue;
    ir::HirComponent lowered{component->name, {}};
    for (Id field_id : component->fields) {
      const auto* field = std::get_if<AstNode::Param>(&arena.get(field_id).value);
      if (!field) continue;
      // Field types go through lower_type, which has no error path here.
      lowered.fields.push_back(ir::HirParam{field->name, lower_type(arena, field->ty)});
    }
    out.components.push_back(std::move(lowered));
  }
  return HirNode(std::move(out));
}

// Lowers one node: ids become owned subtrees.
RefStep<NodeResult> lower_step(const AstArena& arena, Id id, std::size_t depth) {
  using N = AstNode;
  using H = HirNode;
  const AstNode& node = arena.get(id);
  // Every level of a tree names a distinct node, so a chain longer than the
  // arena can only be a node that contains itself.
  if (depth > arena.size()) {
    common::fatal("internal error: lowering node " + std::to_string(id) + " contains itself");
  }
  ++depth;
  // These cases number the lowering node kinds, an order different from the parser's. Parser Block
  // is 3 in build, while lowering Block is 9 here.
  switch (node.value.index()) {
    case 0:
      return common::Error{"unexpected Module node in statement position"};
    case 1:
      return common::Error{"unexpected Function node in statement position"};
    case 2:
      return common::Error{"unexpected Param node in expression position"};
    // Both branches must be Block nodes; their statements are spliced directly into the If. The
    // cond is lowered first, then the then branch, then the else branch.
    case 3: {
      const auto& n = std::get<N::If>(node.value);
      NodeResult cond = lower_step(arena, n.cond, depth);
      if (!cond) return std::move(cond).take_error();
      NodesResult then_body = lower_block_step(arena, n.then_body, depth);
      if (!then_body) return std::move(then_body).take_error();
      NodesResult else_body = lower_block_step(arena, n.else_body, depth);
      if (!else_body) return std::move(else_body).take_error();
      return NodeResult(H::If{boxed(std::move(*cond)), std::move(*then_body), std::move(*else_body)});
    }
    case 4: {
      const auto& n = std::get<N::While>(node.value);
      NodeResult cond = lower_step(arena, n.cond, depth);
      if (!cond) return std::move(cond).take_error();
      // A body that is not a Block fails with "expected Block node".
      NodesResult body = lower_block_step(arena, n.body, depth);
      if (!body) return std::move(body).take_error();
      return NodeResult(H::While{boxed(std::move(*cond)), std::move(*body)});
    }
    case 5: {
      const auto& n = std::get<N::Loop>(node.value);
      NodeResult from = lower_step(arena, n.from, depth);
      if (!from) return std::move(from).take_error();
      NodeResult to = lower_step(arena, n.to, depth);
      if (!to) return std::move(to).take_error();
      NodesResult body = lower_block_step(arena, n.body, depth);
      if (!body) return std::move(body).take_error();
      // A for-loop converted with one iterable id reaches here with from equal to to. That node is
      // lowered twice into two separate subtrees.
      return NodeResult(H::Loop{n.var, boxed(std::move(*from)), boxed(std::move(*to)), std::move(*body)});
    }
    case 6: {
      const auto& n = std::get<N::Return>(node.value);
      auto value = lower_optional(arena, n.value, depth);
      if (!value) return std::move(value).take_error();
      return NodeResult(H::Return{std::move(*value)});
    }
    case 7: {
      const auto& n = std::get<N::Let>(node.value);
      HirType ty = lower_type(arena, n.ty);
      // The type is lowered before the initialiser and cannot fail.
      auto init = lower_optional(arena, n.init, depth);
      if (!init) return std::move(init).take_error();
      return NodeResult(H::Let{n.name, std::move(ty), std::move(*init), n.is_mutable});
    }
    case 8: {
      const auto& n = std::get<N::Assign>(node.value);
      NodeResult target = lower_step(arena, n.target, depth);
      if (!target) return std::move(target).take_error();
      NodeResult value = lower_step(arena, n.value, depth);
      if (!value) return std::move(value).take_error();
      return NodeResult(H::Assign{boxed(std::move(*target)), boxed(std::move(*value))});
    }
    case 9: {
      const auto& n = std::get<N::Block>(node.value);
      NodesResult statements = lower_list(arena, n.statements, depth);
      if (!statements) return std::move(statements).take_error();
      return NodeResult(H::Block{std::move(*statements)});
    }
    case 10: {
      const auto& n = std::get<N::Binary>(node.value);
      NodeResult left = lower_step(arena, n.left, depth);
      if (!left) return std::move(left).take_error();
      NodeResult right = lower_step(arena, n.right, depth);
      if (!right) return std::move(right).take_error();
      return NodeResult(H::Binary{n.op, boxed(std::move(*left)), boxed(std::move(*right))});
    }
    case 11: {
      const auto& n = std::get<N::Unary>(node.value);
      NodeResult operand = lower_step(arena, n.operand, depth);
      if (!operand) return std::move(operand).take_error();
      return NodeResult(H::Unary{n.op, boxed(std::move(*operand))});
    }
    case 12: {
      const auto& n = std::get<N::Call>(node.value);
      // Only the arguments are lowered; the callee is a name already.
      NodesResult args = lower_list(arena, n.args, depth);
      if (!args) return std::move(args).take_error();
      return NodeResult(H::Call{n.callee, std::move(*args)});
    }
    case 13: {
      const auto& n = std::get<N::MethodCall>(node.value);
      NodeResult object = lower_step(arena, n.object, depth);
      if (!object) return std::move(object).take_error();
      NodesResult args = lower_list(arena, n.args, depth);
      if (!args) return std::move(args).take_error();
      return NodeResult(H::MethodCall{boxed(std::move(*object)), n.method, std::move(*args)});
    }
    case 14: {
      const auto& n = std::get<N::FieldAccess>(node.value);
      NodeResult object = lower_step(arena, n.object, depth);
      if (!object) return std::move(object).take_error();
      return NodeResult(H::FieldAccess{boxed(std::move(*object)), n.field});
    }
    case 15: {
      const auto& n = std::get<N::Index>(node.value);
      NodeResult object = lower_step(arena, n.object, depth);
      if (!object) return std::move(object).take_error();
      NodeResult index = lower_step(arena, n.index, depth);
      if (!index) return std::move(index).take_error();
      return NodeResult(H::Index{boxed(std::move(*object)), boxed(std::move(*index))});
    }
    case 16:
      return NodeResult(H::Identifier{std::get<N::Identifier>(node.value).name});
    case 17:
      return NodeResult(H::IntLiteral{std::get<N::IntLiteral>(node.value).value});
    case 18:
      return NodeResult(H::FloatLiteral{std::get<N::FloatLiteral>(node.value).value});
    case 19:
      return NodeResult(H::StringLiteral{std::get<N::StringLiteral>(node.value).value});
    case 20:
      return NodeResult(H::BoolLiteral{std::get<N::BoolLiteral>(node.value).value});
    case 21:
      return NodeResult(H::Null{});
    case 22: {
      const auto& n = std::get<N::Array>(node.value);
      NodesResult elements = lower_list(arena, n.elements, depth);
      if (!elements) return std::move(elements).take_error();
      return NodeResult(H::Array{std::move(*elements)});
    }
    case 23: {
      const auto& n = std::get<N::TensorLiteral>(node.value);
      NodesResult dims = lower_list(arena, n.dims, depth);
      if (!dims) return std::move(dims).take_error();
      // As in lowering elsewhere, dims are checked before elements are lowered. Unlike the
      // conversion, an error in dims skips the elements here.
      NodesResult elements = lower_list(arena, n.elements, depth);
      if (!elements) return std::move(elements).take_error();
      return NodeResult(H::TensorLiteral{std::move(*dims), std::move(*elements)});
    }
    case 24:
      return NodeResult(lower_entity(arena, std::get<N::EntityDef>(node.value)));
    case 25: {
      const auto& n = std::get<N::SystemDef>(node.value);
      // The body list is lowered item by item, with no check that its single item is a Block.
      NodesResult body = lower_list(arena, n.body, depth);
      if (!body) return std::move(body).take_error();
      return NodeResult(H::SystemDef{n.name, n.query, std::move(*body)});
    }
    case 26: {
      const auto& n = std::get<N::OnHandler>(node.value);
      NodesResult body = lower_list(arena, n.body, depth);
      if (!body) return std::move(body).take_error();
      return NodeResult(H::OnHandler{n.event, std::move(*body)});
    }
    case 27: {
      const auto& n = std::get<N::View>(node.value);
      NodesResult children = lower_list(arena, n.children, depth);
      if (!children) return std::move(children).take_error();
      return NodeResult(H::View{std::move(*children)});
    }
    case 28: {
      const auto& n = std::get<N::StateDecl>(node.value);
      HirType ty = lower_type(arena, n.ty);
      auto init = lower_optional(arena, n.init, depth);
      if (!init) return std::move(init).take_error();
      return NodeResult(H::StateDecl{n.name, std::move(ty), std::move(*init)});
    }
    // A type met where a value is expected stands for the integer 0.
    case 29:
      // No node of the type is visited.
      return NodeResult(H::IntLiteral{0});
    case 30:
      // Components are reached only through entities; on their own they are an error.
      return common::Error{"unexpected Component node in expression position"};
  }
  common::fatal("internal error: unknown lowering node kind " + std::to_string(node.value.index()));
}


common::Result<Conversion> from_parser_ast(const ast::AstArena& parsed) {
  Conversion out;
  // The first Program in arena order is taken, even if it is nested inside another program's body.
  const ast::Program* program = nullptr;
  for (const ast::AstNode& node : parsed.nodes) {
    program = std::get_if<ast::Program>(&node);
    if (program) break;
  }
  // An arena with no Program converts to an empty result, not an error.
  if (!program) return out;
  RefMemo memo;
  Converter cx{parsed, out.arena, memo};
  std::vector<Id> top_level;
  // One memo and one arena serve every item, so nodes shared between functions and top-level items
  // are converted once.
  for (ast::NodeId id : program->body) {
    const auto* function = std::get_if<ast::Function>(&parsed.get(id));
    if (!function) {
      // A non-function item is converted but not lowered; only its id is kept.
      IdResult converted = convert(cx, id, 0);
      if (!converted) return std::move(converted).take_error();
      top_level.push_back(*converted);
      continue;
    }
    // The return type starts as Infer and is replaced only when one is written.
    HirFunction hir{function->name, {}, HirType::Infer{}, {}, function->is_async, function->is_differentiable};
    for (const ast::Param& param : function->params) {
      hir.params.push_back(ir::HirParam{
          param.name, param.type_expr ? convert_type_expr_to_hir(*param.type_expr) : HirType(HirType::Infer{})});
    }
    if (function->ret_type) hir.ret_type = convert_type_expr_to_hir(*function->ret_type);
    std::vector<Id> statements;
    for (ast::NodeId statement : function->body) {
      // Each statement starts at depth 0, since the function itself has no arena node.
      IdResult converted = convert(cx, statement, 0);
      if (!converted) return std::move(converted).take_error();
      statements.push_back(*converted);
    }
    // The block wrapping the statements is appended after all their nodes.
    Id block = out.arena.alloc(AstNode::Block{std::move(statements)});
    // Lowering a one-element list around the block gives a body of one Block node.
    NodesResult body = lower_list(out.arena, Ids{block}, 0);
    if (!body) return std::move(body).take_error();
    hir.body = std::move(*body);
    out.functions.push_back(std::move(hir));
  }
  // Set only after every function has succeeded; any error above discards the whole conversion.
  out.top_level = std::move(top_level);
  return out;
}

}  // namespace reference

// Random syntax trees. Children are always nodes made earlier, so the trees
// are acyclic; recent nodes are preferred so that trees grow deep, and older
// ones are picked too so that subtrees are shared.
class Generator {
 public:
  // The same seed rebuilds the same tree, so a failing seed can be replayed.
  explicit Generator(unsigned seed) : tree_(seed) {}

  ast::AstArena make(std::size_t count) {
    // Starts from an empty arena, so repeated make calls don't accumulate nodes.
    tree_.arena = ast::AstArena{};
    for (std::size_t i = 0; i < count; ++i) tree_.arena.alloc(node());
    // The program body mixes random earlier nodes with the functions added below.
    std::vector<ast::NodeId> body = tree_.some(6);
    // Three functions named f0, f1 and f2 follow the random nodes. Each may take one parameter p.
    for (int i = 0; i < 3; ++i) {
      std::vector<ast::Param> params;
      if (tree_.chance(2)) params.push_back(ast::Param{"p", maybe_type()});
      body.push_back(tree_.arena.alloc(ast::Function{"f" + std::to_string(i), std::move(params), maybe_type(),
                                                     tree_.some(4), tree_.chance(4), tree_.chance(4)}));
    }
    // Random kind-0 nodes are also Programs and come earlier in the arena. When one exists,
    // from_parser_ast converts that one instead of this.
    tree_.arena.alloc(ast::Program{"P", std::move(body)});
    // Hands the built arena to the caller.
    return std::move(tree_.arena);
  }

 private:
  ast::TypeExpr type() {
    static const char* const names[] = {"Int", "Float", "Bool", "Str", "Void", "Vec", "int"};
    return tree_.type(names, true);
  }
  std::optional<ast::TypeExpr> maybe_type() { return tree_.chance(2) ? std::nullopt : std::optional(type()); }
  std::vector<ast::Param> params() {
    std::vector<ast::Param> out;
    for (std::size_t n = tree_.below(3); n > 0; --n) {
      out.push_back(ast::Param{tree_.chance(2) ? "x" : "y", maybe_type()});
    }
    return out;
  }

  ast::AstNode node() {
    // The kinds that always fail the conversion are rare, so most trees
    // convert far enough to matter.
    std::size_t kind = tree_.below(38);
    // Kinds 0 to 2 survive only when chance(8) holds. Otherwise they become a leaf kind from 17
    // upward.
    if (kind <= 2 && !tree_.chance(8)) kind = 17 + tree_.below(6);
    // Case numbers match the parser variant indices used by build, so every kind that build
    // handles can be generated.
    switch (kind) {
      case 0:
        return ast::Program{"Q", tree_.some(2)};
      case 1:
        return ast::Function{"g", params(), maybe_type(), tree_.some(2), false, false};
      case 2:
        return ast::Param{"q", maybe_type()};
      case 3:
        return ast::Block{tree_.some(4)};
      case 4:
        // The else branch is optional, so the empty-block path of the conversion is exercised too.
        return ast::If{tree_.child(), tree_.child(), tree_.maybe_child()};
      case 5:
        return ast::While{tree_.child(), tree_.child()};
      case 6:
        return ast::Loop{"i", tree_.child(), tree_.child(), tree_.child()};
      case 7:
        // For nodes produce the repeated-iterable Loop that lowering then expands twice.
        return ast::For{"e", tree_.child(), tree_.child()};
      case 8:
        return ast::Return{tree_.maybe_child()};
      case 9:
        return ast::VarDecl{"v", maybe_type(), tree_.maybe_child(), tree_.chance(2)};
      case 10:
        return ast::Assign{tree_.child(), tree_.child()};
      case 11:
        return ast::Binary{static_cast<ast::BinOp>(tree_.below(13)), tree_.child(), tree_.child()};
      case 12:
        return ast::Unary{static_cast<ast::UnaryOp>(tree_.below(2)), tree_.child()};
      case 13:
        return ast::Call{tree_.child(), tree_.some(3)};
      case 14:
        return ast::MethodCall{tree_.child(), "m", tree_.some(3)};
      case 15:
        return ast::FieldAccess{tree_.child(), "x"};
      case 16:
        return ast::Index{tree_.child(), tree_.child()};
      case 17:
        return ast::Identifier{tree_.chance(2) ? "a" : "b"};
      case 18:
        return ast::IntLiteral{static_cast<std::int64_t>(tree_.below(100))};
      case 19:
        return ast::FloatLiteral{0.5};
      case 20:
        return ast::StringLiteral{"s"};
      case 21:
        return ast::BoolLiteral{tree_.chance(2)};
      case 22:
        return ast::NullLiteral{};
      case 23:
        return ast::Array{tree_.some(3)};
      case 24:
        return ast::Lambda{params(), tree_.child()};
      case 25:
        return ast::TensorLiteral{tree_.some(2), tree_.some(3)};
      case 26:
        return ast::EntityDef{"E", tree_.some(3)};
      case 27:
        return ast::ComponentDef{"C", params()};
      case 28:
        return ast::SystemDef{"S", "Q", tree_.child()};
      case 29:
        return ast::ActorDef{"A", tree_.some(3)};
      case 30:
        return ast::OnHandler{"tick", tree_.child()};
      case 31:
        return ast::View{tree_.some(3)};
      case 32:
        return ast::StateDecl{"st", maybe_type(), tree_.maybe_child()};
      case 33:
        return ast::TypePath{{"a", "b"}};
      case 34:
        return ast::TypeTensor{type(), {}};
      case 35:
        return ast::TypeFunction{{type()}, type()};
      case 36:
        return ast::TypeOptional{type()};
      default:
        // Every remaining draw, which is 37, is an inferred type.
        return ast::TypeInfer{};
    }
  }

  test_support::RandomAst tree_;
};

template <class T>
std::string outcome(const common::Result<T>& result) {
  // An error is prefixed so it can never render the same as a successful result.
  return result ? debug_text(*result) : "error: " + result.error();
}

constexpr unsigned trees = 1500;

// Sizes run from 10 to 69 nodes, varying with the seed.
TEST(Differential, WholeConversionsMatchTheRecursiveRules) {
  std::size_t converted = 0;
  for (unsigned seed = 0; seed < trees; ++seed) {
    ast::AstArena parsed = Generator(seed).make(10 + seed % 60);
    auto fast = from_parser_ast(parsed);
    auto slow = reference::from_parser_ast(parsed);
    // Equal text means the same nodes, ids and order, or the same first error.
    ASSERT_EQ(outcome(fast), outcome(slow)) << "seed " << seed;
    if (fast) ++converted;
  }
  // Both outcomes must be well represented for the comparison to mean much.
  EXPECT_GT(converted, trees / 10);
  // With 1500 trees, conversion must succeed more than 150 times and fail more than 150 times.
  EXPECT_LT(converted, trees - trees / 10);
}

// One arena and one memo per side persist across eight calls. Each later call therefore sees the
// memo and nodes left by earlier calls, including those appended before an error.
TEST(Differential, SingleNodeConversionsShareTheMemoAndKeepNodesAppendedBeforeAnError) {
  for (unsigned seed = 0; seed < trees; ++seed) {
    ast::AstArena parsed = Generator(seed).make(10 + seed % 40);
    AstArena fast_arena;
    AstArena slow_arena;
    Memo memo;
    reference::RefMemo slow_memo;
    reference::Converter cx{parsed, slow_arena, slow_memo};
    std::mt19937 pick(seed);
    for (int call = 0; call < 8; ++call) {
      // A random node, which may be a Program or a type and so may fail.
      auto id = static_cast<ast::NodeId>(pick() % parsed.size());
      auto fast = convert_node(parsed, id, fast_arena, memo);
      auto slow = reference::convert(cx, id, 0);
      ASSERT_EQ(outcome(fast), outcome(slow)) << "seed " << seed << ", node " << id;
      // The arenas are compared after every call, so any difference in auxiliary nodes or in nodes
      // left by a failure shows up.
      ASSERT_EQ(debug_text(fast_arena), debug_text(slow_arena)) << "seed " << seed << ", node " << id;
    }
  }
}

TEST(Differential, LoweringMatchesTheRecursiveRules) {
  std::size_t lowered = 0;
  for (unsigned seed = 0; seed < trees; ++seed) {
    ast::AstArena parsed = Generator(seed).make(10 + seed % 40);
    AstArena arena;
    Memo memo;
    // Every node is converted and failures are ignored. Successful subtrees stay in the arena, so
    // lowering sees every kind the conversion produces.
    for (ast::NodeId id = 0; id < parsed.size(); ++id) (void)convert_node(parsed, id, arena, memo);
    // Seeds where nothing converted have no ids to pick.
    if (arena.size() == 0) continue;
    std::mt19937 pick(seed);
    for (int call = 0; call < 8; ++call) {
      std::vector<Id> picked;
      // Ids may repeat and may be of any kind, so lowering meets non-Blocks, Params and Components
      // too.
      for (int n = 0; n < 3; ++n) picked.push_back(pick() % arena.size());
      const Ids ids(std::move(picked));
      auto fast = lower(arena, ids);
      auto slow = reference::lower_list(arena, ids, 0);
      ASSERT_EQ(outcome(fast), outcome(slow)) << "seed " << seed;
      if (fast) ++lowered;
      // The first id through the block entry checks the "expected Block node" path against the
      // reference.
      ASSERT_EQ(outcome(lower_block(arena, ids[0])), outcome(reference::lower_block_step(arena, ids[0], 0)))
          << "seed " << seed;
      ASSERT_EQ(outcome(lower_node(arena, ids[1])), outcome(reference::lower_step(arena, ids[1], 0)))
          << "seed " << seed;
    }
  }
  // At least 100 lowered lists across all seeds, so the success path is compared, not only errors.
  EXPECT_GT(lowered, 100u);
}

}  // namespace
}  // namespace hir::lower
