#include "hir/lower.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/debug_text.hpp"
#include "common/fatal.hpp"
#include "common/overloaded.hpp"
#include "platform/platform.hpp"

namespace hir::lower {

namespace {

namespace ast = parser::ast;

using common::Overloaded;

// ---------------------------------------------------------------------------
// Conversion of the syntax tree.
//
// The walk keeps its own stack of frames instead of recursing, so the
// nesting depth of the source is bounded by memory, never by the machine
// stack. A frame converts one parser node: its children one at a time, in the
// order the node kind prescribes, each leaving its lowering id on one shared
// stack of ids; once the last child is done, the node itself is appended and
// its id replaces the children's ids. Nothing is allocated per node beyond
// the node itself and its own lists.

// The syntax tree's operators are the HIR's, in the same order.
static_assert(static_cast<int>(ast::BinOp::Add) == static_cast<int>(HirBinOp::Add));
static_assert(static_cast<int>(ast::BinOp::Ge) == static_cast<int>(HirBinOp::Ge));
static_assert(static_cast<int>(ast::BinOp::Mod) == static_cast<int>(HirBinOp::Mod));
static_assert(static_cast<int>(ast::UnaryOp::Not) == static_cast<int>(HirUnaryOp::Not));

HirBinOp convert_op(ast::BinOp op) { return static_cast<HirBinOp>(op); }
HirUnaryOp convert_op(ast::UnaryOp op) { return static_cast<HirUnaryOp>(op); }

common::Error unexpected_parser_node(const ast::AstNode& node) {
  return common::Error{"unexpected parser node " + common::debug_text(node) + " in expression position"};
}

// The children of a parser node in the order its kind converts them: up to
// three single children, then a list, then (for a tensor literal's
// elements, after its dimensions) a second list.
struct Children {
  std::array<ast::NodeId, 3> fixed{};
  std::size_t fixed_count = 0;
  const ast::Ids* list = nullptr;
  const ast::Ids* more = nullptr;

  std::size_t list_size() const { return list ? list->size() : 0; }

  // Child `k`; false past the last one.
  bool at(std::size_t k, ast::NodeId& out) const {
    if (k < fixed_count) {
      out = fixed[k];
      return true;
    }
    k -= fixed_count;
    if (k < list_size()) {
      out = (*list)[k];
      return true;
    }
    k -= list_size();
    if (more && k < more->size()) {
      out = (*more)[k];
      return true;
    }
    return false;
  }
};

Children single(ast::NodeId a) { return Children{{a, 0, 0}, 1, nullptr, nullptr}; }
Children pair(ast::NodeId a, ast::NodeId b) { return Children{{a, b, 0}, 2, nullptr, nullptr}; }
Children list_of(const ast::Ids& ids) { return Children{{}, 0, &ids, nullptr}; }
Children maybe(const std::optional<ast::NodeId>& id) { return id ? single(*id) : Children{}; }

// Kinds without children, and those that fail, have none.
Children children_of(const ast::AstNode& node) {
  switch (node.index()) {
    case 3:
      return list_of(std::get<ast::Block>(node).stmts);
    case 4: {
      const auto& n = std::get<ast::If>(node);
      if (!n.else_block) return pair(n.cond, n.then_block);
      return Children{{n.cond, n.then_block, *n.else_block}, 3, nullptr, nullptr};
    }
    case 5: {
      const auto& n = std::get<ast::While>(node);
      return pair(n.cond, n.body);
    }
    case 6: {
      const auto& n = std::get<ast::Loop>(node);
      return Children{{n.from, n.to, n.body}, 3, nullptr, nullptr};
    }
    case 7: {
      // The iterable is converted once and serves as both bounds.
      const auto& n = std::get<ast::For>(node);
      return pair(n.iterable, n.body);
    }
    case 8:
      return maybe(std::get<ast::Return>(node).value);
    case 9:
      return maybe(std::get<ast::VarDecl>(node).init);
    case 10: {
      const auto& n = std::get<ast::Assign>(node);
      return pair(n.target, n.value);
    }
    case 11: {
      const auto& n = std::get<ast::Binary>(node);
      return pair(n.left, n.right);
    }
    case 12:
      return single(std::get<ast::Unary>(node).operand);
    case 13: {
      const auto& n = std::get<ast::Call>(node);
      return Children{{n.callee, 0, 0}, 1, &n.args, nullptr};
    }
    case 14: {
      const auto& n = std::get<ast::MethodCall>(node);
      return Children{{n.object, 0, 0}, 1, &n.args, nullptr};
    }
    case 15:
      return single(std::get<ast::FieldAccess>(node).object);
    case 16: {
      const auto& n = std::get<ast::Index>(node);
      return pair(n.object, n.index);
    }
    case 23:
      return list_of(std::get<ast::Array>(node).elements);
    case 24:
      return single(std::get<ast::Lambda>(node).body);
    case 25: {
      const auto& n = std::get<ast::TensorLiteral>(node);
      return Children{{}, 0, &n.dims, &n.elements};
    }
    case 26:
      return list_of(std::get<ast::EntityDef>(node).components);
    case 28:
      return single(std::get<ast::SystemDef>(node).body);
    case 29:
      return list_of(std::get<ast::ActorDef>(node).handlers);
    case 30:
      return single(std::get<ast::OnHandler>(node).body);
    case 31:
      return list_of(std::get<ast::View>(node).children);
    case 32:
      return maybe(std::get<ast::StateDecl>(node).init);
    default:
      return Children{};
  }
}

// Appends a node built in place from one of its variants and gives its id.
template <class T>
Id append(AstArena& arena, T&& node) {
  arena.nodes.emplace(std::forward<T>(node));
  return arena.nodes.size() - 1;
}

// Which definition each call of a name reaches. Type checking binds a
// function's name once its body has been checked, replacing any earlier
// binding of that name (a builtin's included) for everything that follows;
// a call therefore means the latest definition met before it. Every
// definition that could be confused with an earlier meaning of its name gets
// a name of its own, and the calls are given the name of the definition in
// force where they stand, so every backend reaches that one.
class DefinitionNames {
 public:
  DefinitionNames(const ast::AstArena& parsed, const ast::Program& program, const std::vector<ShortString>& predefined) {
    for (const ShortString& name : predefined) {
      taken_.insert(name);
      bound_.insert(name);
    }
    for (ast::NodeId id : program.body) {
      if (const auto* function = std::get_if<ast::Function>(&parsed.get(id))) taken_.insert(function->name);
    }
  }

  // The name a call of `written` reaches here.
  ShortString callee(const ShortString& written) const {
    auto found = in_force_.find(written);
    return found == in_force_.end() ? written : found->second;
  }

  // The name the definition of `written` met now goes by: the written one
  // unless a function of that name was bound before, else the first free
  // "{written}__{n}", n from 2.
  ShortString define(const ShortString& written) {
    if (bound_.insert(written).second) {
      in_force_.insert_or_assign(written, written);
      return written;
    }
    std::string name;
    for (std::size_t n = 2;; ++n) {
      name = fmt::format("{}__{}", written.view(), n);
      if (!taken_.contains(std::string_view(name))) break;
    }
    ShortString own(name);
    taken_.insert(own);
    in_force_.insert_or_assign(written, own);
    return own;
  }

 private:
  using Names = std::unordered_set<ShortString, common::FxHash, std::equal_to<>>;
  Names taken_;  // every name a definition has or may take
  Names bound_;  // names bound so far
  std::unordered_map<ShortString, ShortString, common::FxHash, std::equal_to<>> in_force_;
};

class Converter {
 public:
  Converter(const ast::AstArena& parsed, AstArena& arena, Memo& memo, const DefinitionNames* names = nullptr)
      : parsed_(parsed), arena_(arena), memo_(memo), names_(names) {
    if (memo_.ids.size() < parsed_.size()) memo_.ids.resize(parsed_.size(), Memo::absent);
  }

  // Converts one parser node and everything below it.
  common::Result<Id> convert(ast::NodeId root);

 private:
  struct Frame {
    const ast::AstNode* node;
    Children children;
    ast::NodeId id;
    // The next child to convert.
    std::uint32_t next;
    // Where this node's ids (auxiliary nodes, then converted children) start
    // on the id stack.
    std::size_t base;
    // A tensor literal whose dimensions failed: its elements are still
    // converted, then the dimensions' error (kept in `tensor_errors_`) is
    // the one reported.
    bool dims_failed;
  };

  bool enter(ast::NodeId id);
  bool unwind();
  Id finish(const ast::AstNode& node, std::size_t base);

  // The name a call of `written` reaches.
  ShortString callee(const ShortString& written) { return names_ ? names_->callee(written) : written; }

  const ast::AstArena& parsed_;
  AstArena& arena_;
  Memo& memo_;
  const DefinitionNames* names_;
  std::vector<Frame> frames_;
  std::vector<Id> ids_;
  std::optional<common::Error> error_;
  std::vector<common::Error> tensor_errors_;
};

// Pushes the frame of a node, after appending the auxiliary nodes that come
// before its children (type nodes, lambda parameters). Gives false, with the
// error set, for a node that cannot stand where it is.
bool Converter::enter(ast::NodeId id) {
  // Every level of a tree names a distinct node, so a chain longer than the
  // arena can only be a node that contains itself.
  if (frames_.size() > parsed_.size()) {
    common::fatal("internal error: syntax node " + std::to_string(id) + " contains itself");
  }
  const ast::AstNode& node = parsed_.get(id);
  const std::size_t base = ids_.size();
  switch (node.index()) {
    case 0:    // Program
    case 1:    // Function
    case 2: {  // Param
      error_ = unexpected_parser_node(node);
      return false;
    }
    case 9:
      ids_.push_back(convert_type_expr(std::get<ast::VarDecl>(node).type_expr, arena_));
      break;
    case 24:
      // A lambda is a block that declares each parameter as an immutable
      // variable initialised with null, followed by the body.
      for (const ast::Param& param : std::get<ast::Lambda>(node).params) {
        Id ty = convert_type_expr(param.type_expr, arena_);
        Id null = append(arena_, AstNode::Null{});
        ids_.push_back(append(arena_, AstNode::Let{param.name, ty, null, false}));
      }
      break;
    case 32:
      ids_.push_back(convert_type_expr(std::get<ast::StateDecl>(node).type_expr, arena_));
      break;
    default:
      break;
  }
  Children children = children_of(node);
  if (children.fixed_count == 0 && children.list_size() == 0 && (!children.more || children.more->empty())) {
    // Names, literals, type nodes and empty lists have nothing to wait for:
    // they are appended at once, as their frame would be at its first step.
    Id converted = finish(node, base);
    memo_.record(id, converted);
    ids_.resize(base);
    ids_.push_back(converted);
    return true;
  }
  frames_.push_back(Frame{&node, children, id, 0, base, false});
  return true;
}

// Passes the error in `error_` up through the frames, which fail in turn,
// until a tensor literal whose dimensions failed goes on with its elements.
// Gives false when the error reaches the root.
bool Converter::unwind() {
  while (!frames_.empty()) {
    Frame& frame = frames_.back();
    if (const auto* tensor = std::get_if<ast::TensorLiteral>(frame.node)) {
      if (frame.dims_failed) {
        // The dimensions' error is reported before the elements' one.
        error_ = std::move(tensor_errors_.back());
        tensor_errors_.pop_back();
      } else if (frame.next <= tensor->dims.size()) {
        frame.dims_failed = true;
        tensor_errors_.push_back(std::move(*error_));
        error_.reset();
        frame.next = static_cast<std::uint32_t>(tensor->dims.size());
        return true;
      }
    }
    frames_.pop_back();
  }
  return false;
}

// Appends a node whose children are all converted (their ids, after any
// auxiliary nodes', are on the id stack from `base`), and any auxiliary node
// that comes after them.
Id Converter::finish(const ast::AstNode& node, std::size_t base) {
  const Id* c = ids_.data() + base;
  const std::size_t count = ids_.size() - base;
  auto list = [this, c, count](std::size_t from) { return Ids(arena_.lists, c + from, c + count); };
  auto optional = [c, count](std::size_t at) { return at < count ? std::optional<Id>(c[at]) : std::nullopt; };
  switch (node.index()) {
    case 3:
      return append(arena_, AstNode::Block{list(0)});
    case 4: {
      // A missing else branch is an empty block, appended after the then block.
      if (count == 3) return append(arena_, AstNode::If{c[0], c[1], c[2]});
      Id empty = append(arena_, AstNode::Block{});
      return append(arena_, AstNode::If{c[0], c[1], empty});
    }
    case 5:
      return append(arena_, AstNode::While{c[0], c[1]});
    case 6:
      return append(arena_, AstNode::Loop{std::get<ast::Loop>(node).var, c[0], c[1], c[2]});
    case 7:
      return append(arena_, AstNode::Loop{std::get<ast::For>(node).var, c[0], c[0], c[1]});
    case 8:
      return append(arena_, AstNode::Return{optional(0)});
    case 9: {
      const auto& n = std::get<ast::VarDecl>(node);
      return append(arena_, AstNode::Let{n.name, c[0], optional(1), n.is_mutable});
    }
    case 10:
      return append(arena_, AstNode::Assign{c[0], c[1]});
    case 11:
      return append(arena_, AstNode::Binary{convert_op(std::get<ast::Binary>(node).op), c[0], c[1]});
    case 12:
      return append(arena_, AstNode::Unary{convert_op(std::get<ast::Unary>(node).op), c[0]});
    case 13: {
      // Only calls of a plain name keep it; the callee expression was
      // converted, for its errors, but its id is not kept.
      const auto& n = std::get<ast::Call>(node);
      const auto* name = std::get_if<ast::Identifier>(&parsed_.get(n.callee));
      return append(arena_, AstNode::Call{name ? callee(name->name) : ShortString("__unknown"), list(1)});
    }
    case 14:
      // A method call is a call of the named function with the object first.
      return append(arena_, AstNode::MethodCall{c[0], callee(std::get<ast::MethodCall>(node).method), list(1)});
    case 15:
      return append(arena_, AstNode::FieldAccess{c[0], std::get<ast::FieldAccess>(node).field});
    case 16:
      return append(arena_, AstNode::Index{c[0], c[1]});
    case 17:
      return append(arena_, AstNode::Identifier{std::get<ast::Identifier>(node).name});
    case 18:
      return append(arena_, AstNode::IntLiteral{std::get<ast::IntLiteral>(node).value});
    case 19:
      return append(arena_, AstNode::FloatLiteral{std::get<ast::FloatLiteral>(node).value});
    case 20:
      return append(arena_, AstNode::StringLiteral{std::get<ast::StringLiteral>(node).value});
    case 21:
      return append(arena_, AstNode::BoolLiteral{std::get<ast::BoolLiteral>(node).value});
    case 22:
      return append(arena_, AstNode::Null{});
    case 23:
      return append(arena_, AstNode::Array{list(0)});
    case 24:
      // The parameters' Let ids, then the body's.
      return append(arena_, AstNode::Block{list(0)});
    case 25: {
      const std::size_t dims = std::get<ast::TensorLiteral>(node).dims.size();
      return append(arena_, AstNode::TensorLiteral{Ids(arena_.lists, c, c + dims), list(dims)});
    }
    case 26:
      return append(arena_, AstNode::EntityDef{std::get<ast::EntityDef>(node).name, list(0)});
    case 27: {
      const auto& n = std::get<ast::ComponentDef>(node);
      std::vector<Id> fields;
      fields.reserve(n.fields.size());
      for (const ast::Param& field : n.fields) {
        Id ty = convert_type_expr(field.type_expr, arena_);
        fields.push_back(append(arena_, AstNode::Param{field.name, ty}));
      }
      return append(arena_, AstNode::Component{n.name, std::move(fields)});
    }
    case 28: {
      const auto& n = std::get<ast::SystemDef>(node);
      return append(arena_, AstNode::SystemDef{n.name, n.query, Ids{c[0]}});
    }
    case 29:
      // An actor is the block of its handlers; its name is dropped.
      return append(arena_, AstNode::Block{list(0)});
    case 30:
      return append(arena_, AstNode::OnHandler{std::get<ast::OnHandler>(node).event, Ids{c[0]}});
    case 31:
      return append(arena_, AstNode::View{list(0)});
    case 32:
      return append(arena_, AstNode::StateDecl{std::get<ast::StateDecl>(node).name, c[0], optional(1)});
    case 33: {
      const auto& segments = std::get<ast::TypePath>(node).segments;
      std::string path;
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) path += "::";
        path += segments[i].view();
      }
      return append(arena_, AstNode::TypeRef{HirType::named(ShortString(path))});
    }
    case 34: {
      const auto& n = std::get<ast::TypeTensor>(node);
      return append(arena_, AstNode::TypeRef{HirType::tensor(convert_type_expr_to_hir(n.element), 0)});
    }
    case 35: {
      const auto& n = std::get<ast::TypeFunction>(node);
      std::vector<HirType> params;
      params.reserve(n.params.size());
      for (const ast::TypeExpr& param : n.params) params.push_back(convert_type_expr_to_hir(param));
      return append(arena_, AstNode::TypeRef{HirType::function(std::move(params), convert_type_expr_to_hir(n.ret))});
    }
    case 36: {
      const auto& n = std::get<ast::TypeOptional>(node);
      return append(arena_, AstNode::TypeRef{HirType::optional(convert_type_expr_to_hir(n.inner))});
    }
    case 37:
      return append(arena_, AstNode::TypeRef{HirType(HirType::Infer{})});
  }
  common::fatal("internal error: unknown syntax node kind " + std::to_string(node.index()));
}

common::Result<Id> Converter::convert(ast::NodeId root) {
  if (std::optional<Id> found = memo_.find(root)) return *found;
  frames_.clear();
  ids_.clear();
  tensor_errors_.clear();
  if (!enter(root)) return std::move(*error_);
  while (!frames_.empty()) {
    Frame& frame = frames_.back();
    ast::NodeId child = 0;
    if (frame.children.at(frame.next, child)) {
      ++frame.next;
      // A node met before is not converted again.
      if (std::optional<Id> found = memo_.find(child)) {
        ids_.push_back(*found);
        continue;
      }
      if (!enter(child) && !unwind()) return std::move(*error_);
      continue;
    }
    if (frame.dims_failed) {
      if (!unwind()) return std::move(*error_);
      continue;
    }
    Id id = finish(*frame.node, frame.base);
    memo_.record(frame.id, id);
    ids_.resize(frame.base);
    frames_.pop_back();
    ids_.push_back(id);
  }
  return ids_.back();
}

// ---------------------------------------------------------------------------
// Lowering to HIR trees.
//
// Each node is built once, in the place where it ends up: a job names a
// lowering node and the slot its HIR node goes to (an owned child of its
// parent, or the end of a list). Placing a node pushes the jobs of its
// children, pointing into the placed node. Jobs are taken last in, first
// out, with children pushed in reverse, so nodes are visited in the order of
// the natural recursion and its first error is the one reported. Lists are
// reserved to their final length before any element is placed, so the
// addresses jobs point to never move.

class Lowerer {
 public:
  explicit Lowerer(const AstArena& arena) : arena_(arena) {}

  // Lowers each id in order to the end of `out`.
  common::Status lower_list(const Ids& ids, std::vector<HirNode>& out);
  // The statements of a Block node, lowered to the end of `out`.
  common::Status lower_block(Id id, std::vector<HirNode>& out);

 private:
  struct Job {
    enum class Kind : std::uint8_t { Box, Append, Block };
    Kind kind;
    Id id;
    std::size_t depth;
    std::unique_ptr<HirNode>* box;  // for Box
    std::vector<HirNode>* list;     // for Append and Block
  };

  common::Status run();
  common::Status place(const Job& job);

  void box(Id id, std::size_t depth, std::unique_ptr<HirNode>& slot) {
    jobs_.push_back(Job{Job::Kind::Box, id, depth, &slot, nullptr});
  }
  void maybe_box(const std::optional<Id>& id, std::size_t depth, std::unique_ptr<HirNode>& slot) {
    if (id) box(*id, depth, slot);
  }
  void block(Id id, std::size_t depth, std::vector<HirNode>& list) {
    jobs_.push_back(Job{Job::Kind::Block, id, depth, nullptr, &list});
  }
  // Reserves the list, then pushes its elements last to first.
  void append_all(const Ids& ids, std::size_t depth, std::vector<HirNode>& list) {
    list.reserve(list.size() + ids.size());
    for (std::size_t i = ids.size(); i-- > 0;) jobs_.push_back(Job{Job::Kind::Append, ids[i], depth, nullptr, &list});
  }

  template <class T>
  static T& emplace(const Job& job, T&& alternative) {
    HirNode& node = job.kind == Job::Kind::Box ? *(*job.box = std::make_unique<HirNode>(std::forward<T>(alternative)))
                                               : job.list->emplace_back(std::forward<T>(alternative));
    return std::get<std::remove_cvref_t<T>>(node.value);
  }

  const AstArena& arena_;
  std::vector<Job> jobs_;
};

common::Status Lowerer::lower_list(const Ids& ids, std::vector<HirNode>& out) {
  jobs_.clear();
  append_all(ids, 0, out);
  return run();
}

common::Status Lowerer::lower_block(Id id, std::vector<HirNode>& out) {
  jobs_.clear();
  block(id, 0, out);
  return run();
}

common::Status Lowerer::run() {
  while (!jobs_.empty()) {
    const Job job = jobs_.back();
    jobs_.pop_back();
    if (job.kind == Job::Kind::Block) {
      const AstNode& node = arena_.get(job.id);
      const auto* statements = std::get_if<AstNode::Block>(&node.value);
      if (!statements) return common::Error{"expected Block node, got " + common::debug_text(node)};
      append_all(statements->statements, job.depth, *job.list);
      continue;
    }
    if (common::Status placed = place(job); !placed) return placed;
  }
  return {};
}

// An entity keeps only its components, and a component only its fields;
// everything else in their bodies is dropped without a message.
HirNode::EntityDef lower_entity(const AstArena& arena, const AstNode::EntityDef& entity) {
  HirNode::EntityDef out{entity.name, {}};
  for (Id id : entity.components) {
    const auto* component = std::get_if<AstNode::Component>(&arena.get(id).value);
    if (!component) continue;
    ir::HirComponent lowered{component->name, {}};
    for (Id field_id : component->fields) {
      const auto* field = std::get_if<AstNode::Param>(&arena.get(field_id).value);
      if (!field) continue;
      lowered.fields.push_back(ir::HirParam{field->name, lower_type(arena, field->ty)});
    }
    out.components.push_back(std::move(lowered));
  }
  return out;
}

// Builds the node a job names in its slot, with empty children, and pushes
// the jobs that fill them in.
common::Status Lowerer::place(const Job& job) {
  using N = AstNode;
  using H = HirNode;
  const AstNode& node = arena_.get(job.id);
  // Every level of a tree names a distinct node, so a chain longer than the
  // arena can only be a node that contains itself.
  if (job.depth > arena_.size()) {
    common::fatal("internal error: lowering node " + std::to_string(job.id) + " contains itself");
  }
  const std::size_t depth = job.depth + 1;
  switch (node.value.index()) {
    case 0:
      return common::Error{"unexpected Module node in statement position"};
    case 1:
      return common::Error{"unexpected Function node in statement position"};
    case 2:
      return common::Error{"unexpected Param node in expression position"};
    case 3: {
      const auto& n = std::get<N::If>(node.value);
      auto& out = emplace(job, H::If{});
      block(n.else_body, depth, out.else_body);
      block(n.then_body, depth, out.then_body);
      box(n.cond, depth, out.cond);
      return {};
    }
    case 4: {
      const auto& n = std::get<N::While>(node.value);
      auto& out = emplace(job, H::While{});
      block(n.body, depth, out.body);
      box(n.cond, depth, out.cond);
      return {};
    }
    case 5: {
      const auto& n = std::get<N::Loop>(node.value);
      auto& out = emplace(job, H::Loop{n.var, nullptr, nullptr, {}});
      block(n.body, depth, out.body);
      box(n.to, depth, out.to);
      box(n.from, depth, out.from);
      return {};
    }
    case 6: {
      auto& out = emplace(job, H::Return{});
      maybe_box(std::get<N::Return>(node.value).value, depth, out.value);
      return {};
    }
    case 7: {
      const auto& n = std::get<N::Let>(node.value);
      auto& out = emplace(job, H::Let{n.name, lower_type(arena_, n.ty), nullptr, n.is_mutable});
      maybe_box(n.init, depth, out.init);
      return {};
    }
    case 8: {
      const auto& n = std::get<N::Assign>(node.value);
      auto& out = emplace(job, H::Assign{});
      box(n.value, depth, out.value);
      box(n.target, depth, out.target);
      return {};
    }
    case 9: {
      auto& out = emplace(job, H::Block{});
      append_all(std::get<N::Block>(node.value).statements, depth, out.statements);
      return {};
    }
    case 10: {
      const auto& n = std::get<N::Binary>(node.value);
      auto& out = emplace(job, H::Binary{n.op, nullptr, nullptr});
      box(n.right, depth, out.right);
      box(n.left, depth, out.left);
      return {};
    }
    case 11: {
      const auto& n = std::get<N::Unary>(node.value);
      auto& out = emplace(job, H::Unary{n.op, nullptr});
      box(n.operand, depth, out.operand);
      return {};
    }
    case 12: {
      const auto& n = std::get<N::Call>(node.value);
      auto& out = emplace(job, H::Call{n.callee, {}});
      append_all(n.args, depth, out.args);
      return {};
    }
    case 13: {
      const auto& n = std::get<N::MethodCall>(node.value);
      auto& out = emplace(job, H::MethodCall{nullptr, n.method, {}});
      append_all(n.args, depth, out.args);
      box(n.object, depth, out.object);
      return {};
    }
    case 14: {
      const auto& n = std::get<N::FieldAccess>(node.value);
      auto& out = emplace(job, H::FieldAccess{nullptr, n.field});
      box(n.object, depth, out.object);
      return {};
    }
    case 15: {
      const auto& n = std::get<N::Index>(node.value);
      auto& out = emplace(job, H::Index{});
      box(n.index, depth, out.index);
      box(n.object, depth, out.object);
      return {};
    }
    case 16:
      emplace(job, H::Identifier{std::get<N::Identifier>(node.value).name});
      return {};
    case 17:
      emplace(job, H::IntLiteral{std::get<N::IntLiteral>(node.value).value});
      return {};
    case 18:
      emplace(job, H::FloatLiteral{std::get<N::FloatLiteral>(node.value).value});
      return {};
    case 19:
      emplace(job, H::StringLiteral{std::get<N::StringLiteral>(node.value).value});
      return {};
    case 20:
      emplace(job, H::BoolLiteral{std::get<N::BoolLiteral>(node.value).value});
      return {};
    case 21:
      emplace(job, H::Null{});
      return {};
    case 22: {
      auto& out = emplace(job, H::Array{});
      append_all(std::get<N::Array>(node.value).elements, depth, out.elements);
      return {};
    }
    case 23: {
      // An error in the dimensions is met before any element is looked at.
      const auto& n = std::get<N::TensorLiteral>(node.value);
      auto& out = emplace(job, H::TensorLiteral{});
      append_all(n.elements, depth, out.elements);
      append_all(n.dims, depth, out.dims);
      return {};
    }
    case 24:
      emplace(job, lower_entity(arena_, std::get<N::EntityDef>(node.value)));
      return {};
    case 25: {
      const auto& n = std::get<N::SystemDef>(node.value);
      auto& out = emplace(job, H::SystemDef{n.name, n.query, {}});
      append_all(n.body, depth, out.body);
      return {};
    }
    case 26: {
      const auto& n = std::get<N::OnHandler>(node.value);
      auto& out = emplace(job, H::OnHandler{n.event, {}});
      append_all(n.body, depth, out.body);
      return {};
    }
    case 27: {
      auto& out = emplace(job, H::View{});
      append_all(std::get<N::View>(node.value).children, depth, out.children);
      return {};
    }
    case 28: {
      const auto& n = std::get<N::StateDecl>(node.value);
      auto& out = emplace(job, H::StateDecl{n.name, lower_type(arena_, n.ty), nullptr});
      maybe_box(n.init, depth, out.init);
      return {};
    }
    // A type met where a value is expected stands for the integer 0.
    case 29:
      emplace(job, H::IntLiteral{0});
      return {};
    case 30:
      return common::Error{"unexpected Component node in expression position"};
  }
  common::fatal("internal error: unknown lowering node kind " + std::to_string(node.value.index()));
}

}  // namespace

Id AstArena::alloc(AstNode node) {
  nodes.push_back(std::move(node));
  return nodes.size() - 1;
}

void AstArena::invalid_id(Id id) const {
  common::fatal("internal error: lowering node id " + std::to_string(id) + " was not issued by this arena (it holds " +
                std::to_string(nodes.size()) + " nodes)");
}

HirType convert_type_expr_to_hir(const ast::TypeExpr& type) {
  return std::visit(
      Overloaded{
          [](const ast::TypeExpr::Named& n) -> HirType {
            std::string_view name = n.name.view();
            if (name == "Int" || name == "Integer" || name == "i64" || name == "i32") return HirType::Int{};
            if (name == "Float" || name == "f64" || name == "f32" || name == "Double") return HirType::Float{};
            if (name == "Bool" || name == "Boolean") return HirType::Bool{};
            if (name == "String" || name == "Str") return HirType::String{};
            if (name == "Null" || name == "Void") return HirType::Null{};
            return HirType::named(n.name);
          },
          [](const ast::TypeExpr::Tensor& t) -> HirType {
            // The written dimensions are not kept.
            return HirType::tensor(t.element ? convert_type_expr_to_hir(*t.element) : HirType(HirType::Infer{}), 0);
          },
          [](const ast::TypeExpr::Function& f) -> HirType {
            std::vector<HirType> params;
            params.reserve(f.params.size());
            for (const ast::TypeExpr& param : f.params) params.push_back(convert_type_expr_to_hir(param));
            return HirType::function(std::move(params),
                                     f.ret ? convert_type_expr_to_hir(*f.ret) : HirType(HirType::Infer{}));
          },
          [](const ast::TypeExpr::Optional& o) -> HirType {
            return HirType::optional(o.inner ? convert_type_expr_to_hir(*o.inner) : HirType(HirType::Infer{}));
          },
          [](const ast::TypeExpr::Infer&) -> HirType { return HirType::Infer{}; },
      },
      type.kind);
}

Id convert_type_expr(const ast::OptionalBox<ast::TypeExpr>& type, AstArena& arena) {
  return append(arena, AstNode::TypeRef{type ? convert_type_expr_to_hir(*type) : HirType(HirType::Infer{})});
}

common::Result<Id> convert_node(const ast::AstArena& parsed, ast::NodeId id, AstArena& arena, Memo& memo) {
  return Converter(parsed, arena, memo).convert(id);
}

namespace {

// The conversion of the whole parse; with `predefined`, calls are tied to
// their definitions (see `DefinitionNames`), else names stay as written.
common::Result<Conversion> convert_program(const ast::AstArena& parsed, const std::vector<ShortString>* predefined) {
  Conversion out;
  const ast::Program* program = nullptr;
  for (const ast::AstNode& node : parsed.nodes) {
    program = std::get_if<ast::Program>(&node);
    if (program) break;
  }
  if (!program) return out;

  // The lowering arena holds about one node per syntax node, plus the type
  // nodes and blocks the conversion adds; reserving once saves moving every
  // node on each growth of the list.
  platform::reserve_large(out.arena.nodes, parsed.size() + parsed.size() / 4);
  Memo memo;
  std::optional<DefinitionNames> names;
  if (predefined != nullptr) names.emplace(parsed, *program, *predefined);
  Converter converter(parsed, out.arena, memo, names ? &*names : nullptr);
  Lowerer lowerer(out.arena);
  std::vector<Id> top_level;
  const auto& body = program->body;
  for (std::size_t k = 0; k < body.size(); ++k) {
    const ast::NodeId id = body[k];
    if (k + 1 < body.size()) parsed.prefetch(id + 1, body[k + 1]);
    const auto* function = std::get_if<ast::Function>(&parsed.get(id));
    if (!function) {
      common::Result<Id> converted = converter.convert(id);
      if (!converted) return std::move(converted).take_error();
      top_level.push_back(*converted);
      continue;
    }

    HirFunction hir{function->name, {}, HirType::Infer{}, {}, function->is_async, function->is_differentiable};
    hir.params.reserve(function->params.size());
    for (const ast::Param& param : function->params) {
      hir.params.push_back(ir::HirParam{
          param.name, param.type_expr ? convert_type_expr_to_hir(*param.type_expr) : HirType(HirType::Infer{})});
    }
    if (function->ret_type) hir.ret_type = convert_type_expr_to_hir(*function->ret_type);

    std::vector<Id> statements;
    statements.reserve(function->body.size());
    for (ast::NodeId statement : function->body) {
      common::Result<Id> converted = converter.convert(statement);
      if (!converted) return std::move(converted).take_error();
      statements.push_back(*converted);
    }
    // The name is taken after the body, as type checking binds it: a call
    // inside the body reaches an earlier definition of the name.
    if (names) hir.name = names->define(function->name);
    // The body is the one Block of the function's statements, lowered.
    Id block = out.arena.alloc(AstNode::Block{std::move(statements)});
    if (common::Status lowered = lowerer.lower_list(Ids{block}, hir.body); !lowered) {
      return std::move(lowered).take_error();
    }
    out.functions.push_back(std::move(hir));
  }
  out.top_level = std::move(top_level);
  return out;
}

}  // namespace

common::Result<Conversion> from_parser_ast(const ast::AstArena& parsed) { return convert_program(parsed, nullptr); }

common::Result<Conversion> from_parser_ast(const ast::AstArena& parsed, const std::vector<ShortString>& predefined) {
  return convert_program(parsed, &predefined);
}

common::Result<std::vector<HirNode>> lower(const AstArena& arena, const Ids& ids) {
  std::vector<HirNode> out;
  if (common::Status lowered = Lowerer(arena).lower_list(ids, out); !lowered) return std::move(lowered).take_error();
  return out;
}

common::Result<std::vector<HirNode>> lower_all(const AstArena& arena, const Ids& ids) { return lower(arena, ids); }

common::Result<std::vector<HirNode>> lower_block(const AstArena& arena, Id id) {
  std::vector<HirNode> out;
  if (common::Status lowered = Lowerer(arena).lower_block(id, out); !lowered) return std::move(lowered).take_error();
  return out;
}

HirType lower_type(const AstArena& arena, Id id) {
  const AstNode& node = arena.get(id);
  if (const auto* type = std::get_if<AstNode::TypeRef>(&node.value)) return type->type;
  return HirType::named(ShortString(common::debug_text(node)));
}

common::Result<HirNode> lower_node(const AstArena& arena, Id id) {
  common::Result<std::vector<HirNode>> lowered = lower(arena, Ids{id});
  if (!lowered) return std::move(lowered).take_error();
  return std::move(lowered->front());
}

void debug_write(std::string& out, const AstNode& node) {
  using N = AstNode;
  using common::Record;
  using common::Tuple;
  std::visit(
      Overloaded{
          [&](const N::Module& n) {
            Record(out, "Module")
                .field("functions", n.functions)
                .field("entities", n.entities)
                .field("actors", n.actors)
                .field("types", n.types)
                .finish();
          },
          [&](const N::Function& n) {
            Record(out, "Function")
                .field("name", n.name)
                .field("params", n.params)
                .field("ret_type", n.ret_type)
                .field("body", n.body)
                .field("is_async", n.is_async)
                .field("is_differentiable", n.is_differentiable)
                .finish();
          },
          [&](const N::Param& n) { Record(out, "Param").field("name", n.name).field("ty", n.ty).finish(); },
          [&](const N::If& n) {
            Record(out, "If")
                .field("cond", n.cond)
                .field("then_body", n.then_body)
                .field("else_body", n.else_body)
                .finish();
          },
          [&](const N::While& n) { Record(out, "While").field("cond", n.cond).field("body", n.body).finish(); },
          [&](const N::Loop& n) {
            Record(out, "Loop")
                .field("var", n.var)
                .field("from", n.from)
                .field("to", n.to)
                .field("body", n.body)
                .finish();
          },
          [&](const N::Return& n) { Tuple(out, "Return").field(n.value).finish(); },
          [&](const N::Let& n) {
            Record(out, "Let")
                .field("name", n.name)
                .field("ty", n.ty)
                .field("init", n.init)
                .field("mutable", n.is_mutable)
                .finish();
          },
          [&](const N::Assign& n) { Record(out, "Assign").field("target", n.target).field("value", n.value).finish(); },
          [&](const N::Block& n) { Tuple(out, "Block").field(n.statements).finish(); },
          [&](const N::Binary& n) {
            Record(out, "Binary").field("op", n.op).field("left", n.left).field("right", n.right).finish();
          },
          [&](const N::Unary& n) { Record(out, "Unary").field("op", n.op).field("operand", n.operand).finish(); },
          [&](const N::Call& n) { Record(out, "Call").field("callee", n.callee).field("args", n.args).finish(); },
          [&](const N::MethodCall& n) {
            Record(out, "MethodCall")
                .field("object", n.object)
                .field("method", n.method)
                .field("args", n.args)
                .finish();
          },
          [&](const N::FieldAccess& n) {
            Record(out, "FieldAccess").field("object", n.object).field("field", n.field).finish();
          },
          [&](const N::Index& n) { Record(out, "Index").field("object", n.object).field("index", n.index).finish(); },
          [&](const N::Identifier& n) { Tuple(out, "Identifier").field(n.name).finish(); },
          [&](const N::IntLiteral& n) { Tuple(out, "IntLiteral").field(n.value).finish(); },
          [&](const N::FloatLiteral& n) { Tuple(out, "FloatLiteral").field(n.value).finish(); },
          [&](const N::StringLiteral& n) { Tuple(out, "StringLiteral").field(n.value).finish(); },
          [&](const N::BoolLiteral& n) { Tuple(out, "BoolLiteral").field(n.value).finish(); },
          [&](const N::Null&) { out += "Null"; },
          [&](const N::Array& n) { Tuple(out, "Array").field(n.elements).finish(); },
          [&](const N::TensorLiteral& n) {
            Record(out, "TensorLiteral").field("dims", n.dims).field("elements", n.elements).finish();
          },
          [&](const N::EntityDef& n) {
            Record(out, "EntityDef").field("name", n.name).field("components", n.components).finish();
          },
          [&](const N::SystemDef& n) {
            Record(out, "SystemDef").field("name", n.name).field("query", n.query).field("body", n.body).finish();
          },
          [&](const N::OnHandler& n) {
            Record(out, "OnHandler").field("event", n.event).field("body", n.body).finish();
          },
          [&](const N::View& n) { Record(out, "View").field("children", n.children).finish(); },
          [&](const N::StateDecl& n) {
            Record(out, "StateDecl").field("name", n.name).field("ty", n.ty).field("init", n.init).finish();
          },
          [&](const N::TypeRef& n) { Tuple(out, "TypeRef").field(n.type).finish(); },
          [&](const N::Component& n) {
            Record(out, "Component").field("name", n.name).field("fields", n.fields).finish();
          },
      },
      node.value);
}

void debug_write(std::string& out, const AstArena& arena) {
  common::Record(out, "AstArena").field("nodes", arena.nodes).finish();
}

void debug_write(std::string& out, const Conversion& conversion) {
  common::Record(out, "Conversion")
      .field("arena", conversion.arena)
      .field("top_level", conversion.top_level)
      .field("functions", conversion.functions)
      .finish();
}

}  // namespace hir::lower
