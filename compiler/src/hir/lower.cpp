#include "hir/lower.hpp"

#include <cassert>
#include <coroutine>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "common/debug_text.hpp"
#include "common/fatal.hpp"
#include "common/overloaded.hpp"

namespace hir::lower {

namespace {

namespace ast = parser::ast;

// ---------------------------------------------------------------------------
// Steps: recursion without the machine stack.
//
// Both the conversion and the lowering are written as the natural recursion
// over the tree, but each level is a coroutine (`Step`) whose frame lives on
// the heap. Where the recursion would call itself, a step awaits the child
// step instead; `run` drives them with an explicit stack, so the nesting depth
// of the source is bounded by memory, never by the call stack.

// Step frames come and go in stack order, one or two per tree node, so
// freed frames are kept per size and handed out again instead of going back
// to the general allocator each time. Only a bounded number is kept, so a
// very deep tree gives its memory back once it is done.
class FramePool {
 public:
  static constexpr std::size_t granule = 64;
  static constexpr std::size_t classes = 64;  // frames up to 4 KiB are recycled
  static constexpr std::size_t kept_per_class = 1024;

  FramePool() = default;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool() {
    for (FreeBlock*& head : free_) {
      while (head) ::operator delete(std::exchange(head, head->next));
    }
  }

  void* allocate(std::size_t size) {
    std::size_t cls = size_class(size);
    if (cls >= classes) return ::operator new(size);
    if (FreeBlock* block = free_[cls]) {
      free_[cls] = block->next;
      --kept_[cls];
      return block;
    }
    return ::operator new((cls + 1) * granule);
  }

  void release(void* frame, std::size_t size) noexcept {
    std::size_t cls = size_class(size);
    if (cls >= classes || kept_[cls] >= kept_per_class) {
      ::operator delete(frame);
      return;
    }
    free_[cls] = new (frame) FreeBlock{free_[cls]};
    ++kept_[cls];
  }

  static FramePool& local() {
    thread_local FramePool pool;
    return pool;
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static std::size_t size_class(std::size_t size) { return size == 0 ? 0 : (size - 1) / granule; }
  FreeBlock* free_[classes] = {};
  std::size_t kept_[classes] = {};
};

struct StepPromiseBase {
  // The child this step waits for, set when it suspends on one.
  std::coroutine_handle<> child;
  StepPromiseBase* child_promise = nullptr;

  static void* operator new(std::size_t size) { return FramePool::local().allocate(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { FramePool::local().release(frame, size); }
};

template <class T>
class [[nodiscard]] Step {
 public:
  struct promise_type : StepPromiseBase {
    std::optional<T> result;

    Step get_return_object() { return Step(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& value) {
      result.emplace(std::forward<U>(value));
    }
    // Only running out of memory throws; it ends the program as anywhere else.
    void unhandled_exception() { std::terminate(); }
  };

  Step(Step&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  Step& operator=(Step&&) = delete;
  ~Step() {
    if (handle_) handle_.destroy();
  }

  // Awaiting a step hands it to the driver, which runs it to its end before
  // resuming the awaiting step with the child's result.
  struct Awaiter {
    Step step;
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> parent) noexcept {
      parent.promise().child = step.handle_;
      parent.promise().child_promise = &step.handle_.promise();
    }
    T await_resume() { return std::move(*step.handle_.promise().result); }
  };
  friend Awaiter operator co_await(Step&& step) { return Awaiter{std::move(step)}; }

  // Runs this step and every step it waits for, with an explicit stack.
  T run() && {
    struct Frame {
      std::coroutine_handle<> handle;
      StepPromiseBase* promise;
    };
    std::vector<Frame> stack;
    stack.push_back({handle_, &handle_.promise()});
    while (!stack.empty()) {
      Frame top = stack.back();
      top.handle.resume();
      if (top.handle.done()) {
        stack.pop_back();
        continue;
      }
      assert(top.promise->child && "a step suspends only to wait for a child step");
      stack.push_back({std::exchange(top.promise->child, {}), top.promise->child_promise});
    }
    return std::move(*handle_.promise().result);
  }

 private:
  explicit Step(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

using common::Overloaded;

using IdResult = common::Result<Id>;
using IdsResult = common::Result<Ids>;
using NodeResult = common::Result<HirNode>;
using NodesResult = common::Result<std::vector<HirNode>>;

std::unique_ptr<HirNode> boxed(HirNode node) { return std::make_unique<HirNode>(std::move(node)); }

// ---------------------------------------------------------------------------
// Conversion of the syntax tree.

// The syntax tree's operators are the HIR's, in the same order.
static_assert(static_cast<int>(ast::BinOp::Add) == static_cast<int>(HirBinOp::Add));
static_assert(static_cast<int>(ast::BinOp::Ge) == static_cast<int>(HirBinOp::Ge));
static_assert(static_cast<int>(ast::BinOp::Mod) == static_cast<int>(HirBinOp::Mod));
static_assert(static_cast<int>(ast::UnaryOp::Not) == static_cast<int>(HirUnaryOp::Not));

HirBinOp convert_op(ast::BinOp op) { return static_cast<HirBinOp>(op); }
HirUnaryOp convert_op(ast::UnaryOp op) { return static_cast<HirUnaryOp>(op); }

struct Converter {
  const ast::AstArena& parsed;
  AstArena& arena;
  Memo& memo;
};

Step<IdResult> convert(Converter& cx, ast::NodeId id, std::size_t depth);

// Converts a list left to right, stopping at the first error.
Step<IdsResult> convert_list(Converter& cx, const ast::Ids& ids, std::size_t depth) {
  Ids out;
  out.reserve(ids.size());
  for (ast::NodeId id : ids) {
    IdResult converted = co_await convert(cx, id, depth);
    if (!converted) co_return std::move(converted).take_error();
    out.push_back(*converted);
  }
  co_return IdsResult(std::move(out));
}

Step<common::Result<std::optional<Id>>> convert_optional(Converter& cx, const std::optional<ast::NodeId>& id,
                                                         std::size_t depth) {
  if (!id) co_return std::optional<Id>();
  IdResult converted = co_await convert(cx, *id, depth);
  if (!converted) co_return std::move(converted).take_error();
  co_return std::optional<Id>(*converted);
}

common::Error unexpected_parser_node(const ast::AstNode& node) {
  return common::Error{"unexpected parser node " + common::debug_text(node) + " in expression position"};
}

// Builds the lowering node for one parser node, converting its children
// first in the order the node kind prescribes. Auxiliary nodes (type nodes,
// Null initialisers, lambda parameters, the empty else block) are appended
// here and are not recorded in the memo.
Step<common::Result<AstNode>> build(Converter& cx, const ast::AstNode& node, std::size_t depth) {
  using R = common::Result<AstNode>;
  switch (node.index()) {
    case 0:    // Program
    case 1:    // Function
    case 2: {  // Param
      co_return unexpected_parser_node(node);
    }
    case 3: {
      const auto& n = std::get<ast::Block>(node);
      IdsResult statements = co_await convert_list(cx, n.stmts, depth);
      if (!statements) co_return std::move(statements).take_error();
      co_return R(AstNode::Block{std::move(*statements)});
    }
    case 4: {
      const auto& n = std::get<ast::If>(node);
      IdResult cond = co_await convert(cx, n.cond, depth);
      if (!cond) co_return std::move(cond).take_error();
      IdResult then_body = co_await convert(cx, n.then_block, depth);
      if (!then_body) co_return std::move(then_body).take_error();
      // A missing else branch is an empty block, appended after the then block.
      if (!n.else_block) co_return R(AstNode::If{*cond, *then_body, cx.arena.alloc(AstNode::Block{})});
      IdResult else_body = co_await convert(cx, *n.else_block, depth);
      if (!else_body) co_return std::move(else_body).take_error();
      co_return R(AstNode::If{*cond, *then_body, *else_body});
    }
    case 5: {
      const auto& n = std::get<ast::While>(node);
      IdResult cond = co_await convert(cx, n.cond, depth);
      if (!cond) co_return std::move(cond).take_error();
      IdResult body = co_await convert(cx, n.body, depth);
      if (!body) co_return std::move(body).take_error();
      co_return R(AstNode::While{*cond, *body});
    }
    case 6: {
      const auto& n = std::get<ast::Loop>(node);
      IdResult from = co_await convert(cx, n.from, depth);
      if (!from) co_return std::move(from).take_error();
      IdResult to = co_await convert(cx, n.to, depth);
      if (!to) co_return std::move(to).take_error();
      IdResult body = co_await convert(cx, n.body, depth);
      if (!body) co_return std::move(body).take_error();
      co_return R(AstNode::Loop{n.var, *from, *to, *body});
    }
    case 7: {
      // A for-loop is a Loop whose bounds are both the iterable, converted once.
      const auto& n = std::get<ast::For>(node);
      IdResult iterable = co_await convert(cx, n.iterable, depth);
      if (!iterable) co_return std::move(iterable).take_error();
      IdResult body = co_await convert(cx, n.body, depth);
      if (!body) co_return std::move(body).take_error();
      co_return R(AstNode::Loop{n.var, *iterable, *iterable, *body});
    }
    case 8: {
      const auto& n = std::get<ast::Return>(node);
      common::Result<std::optional<Id>> value = co_await convert_optional(cx, n.value, depth);
      if (!value) co_return std::move(value).take_error();
      co_return R(AstNode::Return{*value});
    }
    case 9: {
      const auto& n = std::get<ast::VarDecl>(node);
      Id ty = convert_type_expr(n.type_expr, cx.arena);
      common::Result<std::optional<Id>> init = co_await convert_optional(cx, n.init, depth);
      if (!init) co_return std::move(init).take_error();
      co_return R(AstNode::Let{n.name, ty, *init, n.is_mutable});
    }
    case 10: {
      const auto& n = std::get<ast::Assign>(node);
      IdResult target = co_await convert(cx, n.target, depth);
      if (!target) co_return std::move(target).take_error();
      IdResult value = co_await convert(cx, n.value, depth);
      if (!value) co_return std::move(value).take_error();
      co_return R(AstNode::Assign{*target, *value});
    }
    case 11: {
      const auto& n = std::get<ast::Binary>(node);
      IdResult left = co_await convert(cx, n.left, depth);
      if (!left) co_return std::move(left).take_error();
      IdResult right = co_await convert(cx, n.right, depth);
      if (!right) co_return std::move(right).take_error();
      co_return R(AstNode::Binary{convert_op(n.op), *left, *right});
    }
    case 12: {
      const auto& n = std::get<ast::Unary>(node);
      IdResult operand = co_await convert(cx, n.operand, depth);
      if (!operand) co_return std::move(operand).take_error();
      co_return R(AstNode::Unary{convert_op(n.op), *operand});
    }
    case 13: {
      // Only calls of a plain name keep it; the callee expression is still
      // converted, for its errors, but the result is not kept.
      const auto& n = std::get<ast::Call>(node);
      IdResult callee = co_await convert(cx, n.callee, depth);
      if (!callee) co_return std::move(callee).take_error();
      IdsResult args = co_await convert_list(cx, n.args, depth);
      if (!args) co_return std::move(args).take_error();
      const auto* name = std::get_if<ast::Identifier>(&cx.parsed.get(n.callee));
      co_return R(AstNode::Call{name ? name->name : ShortString("__unknown"), std::move(*args)});
    }
    case 14: {
      const auto& n = std::get<ast::MethodCall>(node);
      IdResult object = co_await convert(cx, n.object, depth);
      if (!object) co_return std::move(object).take_error();
      IdsResult args = co_await convert_list(cx, n.args, depth);
      if (!args) co_return std::move(args).take_error();
      co_return R(AstNode::MethodCall{*object, n.method, std::move(*args)});
    }
    case 15: {
      const auto& n = std::get<ast::FieldAccess>(node);
      IdResult object = co_await convert(cx, n.object, depth);
      if (!object) co_return std::move(object).take_error();
      co_return R(AstNode::FieldAccess{*object, n.field});
    }
    case 16: {
      const auto& n = std::get<ast::Index>(node);
      IdResult object = co_await convert(cx, n.object, depth);
      if (!object) co_return std::move(object).take_error();
      IdResult index = co_await convert(cx, n.index, depth);
      if (!index) co_return std::move(index).take_error();
      co_return R(AstNode::Index{*object, *index});
    }
    case 17:
      co_return R(AstNode::Identifier{std::get<ast::Identifier>(node).name});
    case 18:
      co_return R(AstNode::IntLiteral{std::get<ast::IntLiteral>(node).value});
    case 19:
      co_return R(AstNode::FloatLiteral{std::get<ast::FloatLiteral>(node).value});
    case 20:
      co_return R(AstNode::StringLiteral{std::get<ast::StringLiteral>(node).value});
    case 21:
      co_return R(AstNode::BoolLiteral{std::get<ast::BoolLiteral>(node).value});
    case 22:
      co_return R(AstNode::Null{});
    case 23: {
      const auto& n = std::get<ast::Array>(node);
      IdsResult elements = co_await convert_list(cx, n.elements, depth);
      if (!elements) co_return std::move(elements).take_error();
      co_return R(AstNode::Array{std::move(*elements)});
    }
    case 24: {
      // A lambda is a block that declares each parameter as an immutable
      // variable initialised with null, followed by the body.
      const auto& n = std::get<ast::Lambda>(node);
      Ids statements;
      for (const ast::Param& param : n.params) {
        Id ty = convert_type_expr(param.type_expr, cx.arena);
        Id null = cx.arena.alloc(AstNode::Null{});
        statements.push_back(cx.arena.alloc(AstNode::Let{param.name, ty, null, false}));
      }
      IdResult body = co_await convert(cx, n.body, depth);
      if (!body) co_return std::move(body).take_error();
      statements.push_back(*body);
      co_return R(AstNode::Block{std::move(statements)});
    }
    case 25: {
      // Both lists are converted even when the first fails; the dims error
      // is the one reported.
      const auto& n = std::get<ast::TensorLiteral>(node);
      IdsResult dims = co_await convert_list(cx, n.dims, depth);
      IdsResult elements = co_await convert_list(cx, n.elements, depth);
      if (!dims) co_return std::move(dims).take_error();
      if (!elements) co_return std::move(elements).take_error();
      co_return R(AstNode::TensorLiteral{std::move(*dims), std::move(*elements)});
    }
    case 26: {
      const auto& n = std::get<ast::EntityDef>(node);
      IdsResult components = co_await convert_list(cx, n.components, depth);
      if (!components) co_return std::move(components).take_error();
      co_return R(AstNode::EntityDef{n.name, std::move(*components)});
    }
    case 27: {
      const auto& n = std::get<ast::ComponentDef>(node);
      Ids fields;
      for (const ast::Param& field : n.fields) {
        Id ty = convert_type_expr(field.type_expr, cx.arena);
        fields.push_back(cx.arena.alloc(AstNode::Param{field.name, ty}));
      }
      co_return R(AstNode::Component{n.name, std::move(fields)});
    }
    case 28: {
      const auto& n = std::get<ast::SystemDef>(node);
      IdResult body = co_await convert(cx, n.body, depth);
      if (!body) co_return std::move(body).take_error();
      co_return R(AstNode::SystemDef{n.name, n.query, Ids{*body}});
    }
    case 29: {
      // An actor is the block of its handlers; its name is dropped.
      const auto& n = std::get<ast::ActorDef>(node);
      IdsResult handlers = co_await convert_list(cx, n.handlers, depth);
      if (!handlers) co_return std::move(handlers).take_error();
      co_return R(AstNode::Block{std::move(*handlers)});
    }
    case 30: {
      const auto& n = std::get<ast::OnHandler>(node);
      IdResult body = co_await convert(cx, n.body, depth);
      if (!body) co_return std::move(body).take_error();
      co_return R(AstNode::OnHandler{n.event, Ids{*body}});
    }
    case 31: {
      const auto& n = std::get<ast::View>(node);
      IdsResult children = co_await convert_list(cx, n.children, depth);
      if (!children) co_return std::move(children).take_error();
      co_return R(AstNode::View{std::move(*children)});
    }
    case 32: {
      const auto& n = std::get<ast::StateDecl>(node);
      Id ty = convert_type_expr(n.type_expr, cx.arena);
      common::Result<std::optional<Id>> init = co_await convert_optional(cx, n.init, depth);
      if (!init) co_return std::move(init).take_error();
      co_return R(AstNode::StateDecl{n.name, ty, *init});
    }
    case 33: {
      const auto& segments = std::get<ast::TypePath>(node).segments;
      std::string path;
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) path += "::";
        path += segments[i].view();
      }
      co_return R(AstNode::TypeRef{HirType::named(ShortString(path))});
    }
    case 34: {
      const auto& n = std::get<ast::TypeTensor>(node);
      co_return R(AstNode::TypeRef{HirType::tensor(convert_type_expr_to_hir(n.element), 0)});
    }
    case 35: {
      const auto& n = std::get<ast::TypeFunction>(node);
      std::vector<HirType> params;
      for (const ast::TypeExpr& param : n.params) params.push_back(convert_type_expr_to_hir(param));
      co_return R(AstNode::TypeRef{HirType::function(std::move(params), convert_type_expr_to_hir(n.ret))});
    }
    case 36: {
      const auto& n = std::get<ast::TypeOptional>(node);
      co_return R(AstNode::TypeRef{HirType::optional(convert_type_expr_to_hir(n.inner))});
    }
    case 37:
      co_return R(AstNode::TypeRef{HirType(HirType::Infer{})});
  }
  common::fatal("internal error: unknown syntax node kind " + std::to_string(node.index()));
}

// Converts one parser node, once: the memo answers for nodes met before.
Step<IdResult> convert(Converter& cx, ast::NodeId id, std::size_t depth) {
  if (auto found = cx.memo.find(id); found != cx.memo.end()) co_return found->second;
  // Every level of a tree names a distinct node, so a chain longer than the
  // arena can only be a node that contains itself.
  if (depth > cx.parsed.size()) {
    common::fatal("internal error: syntax node " + std::to_string(id) + " contains itself");
  }
  common::Result<AstNode> built = co_await build(cx, cx.parsed.get(id), depth + 1);
  if (!built) co_return std::move(built).take_error();
  Id new_id = cx.arena.alloc(std::move(*built));
  cx.memo.emplace(id, new_id);
  co_return new_id;
}

// ---------------------------------------------------------------------------
// Lowering to HIR trees.

Step<NodeResult> lower_step(const AstArena& arena, Id id, std::size_t depth);

Step<NodesResult> lower_list(const AstArena& arena, const Ids& ids, std::size_t depth) {
  std::vector<HirNode> out;
  out.reserve(ids.size());
  for (Id id : ids) {
    NodeResult lowered = co_await lower_step(arena, id, depth);
    if (!lowered) co_return std::move(lowered).take_error();
    out.push_back(std::move(*lowered));
  }
  co_return NodesResult(std::move(out));
}

Step<NodesResult> lower_block_step(const AstArena& arena, Id id, std::size_t depth) {
  const AstNode& node = arena.get(id);
  const auto* block = std::get_if<AstNode::Block>(&node.value);
  if (!block) co_return common::Error{"expected Block node, got " + common::debug_text(node)};
  co_return co_await lower_list(arena, block->statements, depth);
}

Step<common::Result<std::unique_ptr<HirNode>>> lower_optional(const AstArena& arena, const std::optional<Id>& id,
                                                              std::size_t depth) {
  using R = common::Result<std::unique_ptr<HirNode>>;
  if (!id) co_return R(std::unique_ptr<HirNode>());
  NodeResult lowered = co_await lower_step(arena, *id, depth);
  if (!lowered) co_return std::move(lowered).take_error();
  co_return R(boxed(std::move(*lowered)));
}

// An entity keeps only its components, and a component only its fields;
// everything else in their bodies is dropped without a message.
HirNode lower_entity(const AstArena& arena, const AstNode::EntityDef& entity) {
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
  return HirNode(std::move(out));
}

// Lowers one node: ids become owned subtrees.
Step<NodeResult> lower_step(const AstArena& arena, Id id, std::size_t depth) {
  using N = AstNode;
  using H = HirNode;
  const AstNode& node = arena.get(id);
  // Every level of a tree names a distinct node, so a chain longer than the
  // arena can only be a node that contains itself.
  if (depth > arena.size()) {
    common::fatal("internal error: lowering node " + std::to_string(id) + " contains itself");
  }
  ++depth;
  switch (node.value.index()) {
    case 0:
      co_return common::Error{"unexpected Module node in statement position"};
    case 1:
      co_return common::Error{"unexpected Function node in statement position"};
    case 2:
      co_return common::Error{"unexpected Param node in expression position"};
    case 3: {
      const auto& n = std::get<N::If>(node.value);
      NodeResult cond = co_await lower_step(arena, n.cond, depth);
      if (!cond) co_return std::move(cond).take_error();
      NodesResult then_body = co_await lower_block_step(arena, n.then_body, depth);
      if (!then_body) co_return std::move(then_body).take_error();
      NodesResult else_body = co_await lower_block_step(arena, n.else_body, depth);
      if (!else_body) co_return std::move(else_body).take_error();
      co_return NodeResult(H::If{boxed(std::move(*cond)), std::move(*then_body), std::move(*else_body)});
    }
    case 4: {
      const auto& n = std::get<N::While>(node.value);
      NodeResult cond = co_await lower_step(arena, n.cond, depth);
      if (!cond) co_return std::move(cond).take_error();
      NodesResult body = co_await lower_block_step(arena, n.body, depth);
      if (!body) co_return std::move(body).take_error();
      co_return NodeResult(H::While{boxed(std::move(*cond)), std::move(*body)});
    }
    case 5: {
      const auto& n = std::get<N::Loop>(node.value);
      NodeResult from = co_await lower_step(arena, n.from, depth);
      if (!from) co_return std::move(from).take_error();
      NodeResult to = co_await lower_step(arena, n.to, depth);
      if (!to) co_return std::move(to).take_error();
      NodesResult body = co_await lower_block_step(arena, n.body, depth);
      if (!body) co_return std::move(body).take_error();
      co_return NodeResult(H::Loop{n.var, boxed(std::move(*from)), boxed(std::move(*to)), std::move(*body)});
    }
    case 6: {
      const auto& n = std::get<N::Return>(node.value);
      auto value = co_await lower_optional(arena, n.value, depth);
      if (!value) co_return std::move(value).take_error();
      co_return NodeResult(H::Return{std::move(*value)});
    }
    case 7: {
      const auto& n = std::get<N::Let>(node.value);
      HirType ty = lower_type(arena, n.ty);
      auto init = co_await lower_optional(arena, n.init, depth);
      if (!init) co_return std::move(init).take_error();
      co_return NodeResult(H::Let{n.name, std::move(ty), std::move(*init), n.is_mutable});
    }
    case 8: {
      const auto& n = std::get<N::Assign>(node.value);
      NodeResult target = co_await lower_step(arena, n.target, depth);
      if (!target) co_return std::move(target).take_error();
      NodeResult value = co_await lower_step(arena, n.value, depth);
      if (!value) co_return std::move(value).take_error();
      co_return NodeResult(H::Assign{boxed(std::move(*target)), boxed(std::move(*value))});
    }
    case 9: {
      const auto& n = std::get<N::Block>(node.value);
      NodesResult statements = co_await lower_list(arena, n.statements, depth);
      if (!statements) co_return std::move(statements).take_error();
      co_return NodeResult(H::Block{std::move(*statements)});
    }
    case 10: {
      const auto& n = std::get<N::Binary>(node.value);
      NodeResult left = co_await lower_step(arena, n.left, depth);
      if (!left) co_return std::move(left).take_error();
      NodeResult right = co_await lower_step(arena, n.right, depth);
      if (!right) co_return std::move(right).take_error();
      co_return NodeResult(H::Binary{n.op, boxed(std::move(*left)), boxed(std::move(*right))});
    }
    case 11: {
      const auto& n = std::get<N::Unary>(node.value);
      NodeResult operand = co_await lower_step(arena, n.operand, depth);
      if (!operand) co_return std::move(operand).take_error();
      co_return NodeResult(H::Unary{n.op, boxed(std::move(*operand))});
    }
    case 12: {
      const auto& n = std::get<N::Call>(node.value);
      NodesResult args = co_await lower_list(arena, n.args, depth);
      if (!args) co_return std::move(args).take_error();
      co_return NodeResult(H::Call{n.callee, std::move(*args)});
    }
    case 13: {
      const auto& n = std::get<N::MethodCall>(node.value);
      NodeResult object = co_await lower_step(arena, n.object, depth);
      if (!object) co_return std::move(object).take_error();
      NodesResult args = co_await lower_list(arena, n.args, depth);
      if (!args) co_return std::move(args).take_error();
      co_return NodeResult(H::MethodCall{boxed(std::move(*object)), n.method, std::move(*args)});
    }
    case 14: {
      const auto& n = std::get<N::FieldAccess>(node.value);
      NodeResult object = co_await lower_step(arena, n.object, depth);
      if (!object) co_return std::move(object).take_error();
      co_return NodeResult(H::FieldAccess{boxed(std::move(*object)), n.field});
    }
    case 15: {
      const auto& n = std::get<N::Index>(node.value);
      NodeResult object = co_await lower_step(arena, n.object, depth);
      if (!object) co_return std::move(object).take_error();
      NodeResult index = co_await lower_step(arena, n.index, depth);
      if (!index) co_return std::move(index).take_error();
      co_return NodeResult(H::Index{boxed(std::move(*object)), boxed(std::move(*index))});
    }
    case 16:
      co_return NodeResult(H::Identifier{std::get<N::Identifier>(node.value).name});
    case 17:
      co_return NodeResult(H::IntLiteral{std::get<N::IntLiteral>(node.value).value});
    case 18:
      co_return NodeResult(H::FloatLiteral{std::get<N::FloatLiteral>(node.value).value});
    case 19:
      co_return NodeResult(H::StringLiteral{std::get<N::StringLiteral>(node.value).value});
    case 20:
      co_return NodeResult(H::BoolLiteral{std::get<N::BoolLiteral>(node.value).value});
    case 21:
      co_return NodeResult(H::Null{});
    case 22: {
      const auto& n = std::get<N::Array>(node.value);
      NodesResult elements = co_await lower_list(arena, n.elements, depth);
      if (!elements) co_return std::move(elements).take_error();
      co_return NodeResult(H::Array{std::move(*elements)});
    }
    case 23: {
      const auto& n = std::get<N::TensorLiteral>(node.value);
      NodesResult dims = co_await lower_list(arena, n.dims, depth);
      if (!dims) co_return std::move(dims).take_error();
      NodesResult elements = co_await lower_list(arena, n.elements, depth);
      if (!elements) co_return std::move(elements).take_error();
      co_return NodeResult(H::TensorLiteral{std::move(*dims), std::move(*elements)});
    }
    case 24:
      co_return NodeResult(lower_entity(arena, std::get<N::EntityDef>(node.value)));
    case 25: {
      const auto& n = std::get<N::SystemDef>(node.value);
      NodesResult body = co_await lower_list(arena, n.body, depth);
      if (!body) co_return std::move(body).take_error();
      co_return NodeResult(H::SystemDef{n.name, n.query, std::move(*body)});
    }
    case 26: {
      const auto& n = std::get<N::OnHandler>(node.value);
      NodesResult body = co_await lower_list(arena, n.body, depth);
      if (!body) co_return std::move(body).take_error();
      co_return NodeResult(H::OnHandler{n.event, std::move(*body)});
    }
    case 27: {
      const auto& n = std::get<N::View>(node.value);
      NodesResult children = co_await lower_list(arena, n.children, depth);
      if (!children) co_return std::move(children).take_error();
      co_return NodeResult(H::View{std::move(*children)});
    }
    case 28: {
      const auto& n = std::get<N::StateDecl>(node.value);
      HirType ty = lower_type(arena, n.ty);
      auto init = co_await lower_optional(arena, n.init, depth);
      if (!init) co_return std::move(init).take_error();
      co_return NodeResult(H::StateDecl{n.name, std::move(ty), std::move(*init)});
    }
    // A type met where a value is expected stands for the integer 0.
    case 29:
      co_return NodeResult(H::IntLiteral{0});
    case 30:
      co_return common::Error{"unexpected Component node in expression position"};
  }
  common::fatal("internal error: unknown lowering node kind " + std::to_string(node.value.index()));
}

}  // namespace

Id AstArena::alloc(AstNode node) {
  nodes.push_back(std::move(node));
  return nodes.size() - 1;
}

const AstNode& AstArena::get(Id id) const {
  if (id >= nodes.size()) {
    common::fatal("internal error: lowering node id " + std::to_string(id) +
                  " was not issued by this arena (it holds " + std::to_string(nodes.size()) + " nodes)");
  }
  return nodes[id];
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

Id convert_type_expr(const std::optional<ast::TypeExpr>& type, AstArena& arena) {
  return arena.alloc(AstNode::TypeRef{type ? convert_type_expr_to_hir(*type) : HirType(HirType::Infer{})});
}

common::Result<Id> convert_node(const ast::AstArena& parsed, ast::NodeId id, AstArena& arena, Memo& memo) {
  Converter cx{parsed, arena, memo};
  return convert(cx, id, 0).run();
}

common::Result<Conversion> from_parser_ast(const ast::AstArena& parsed) {
  Conversion out;
  const ast::Program* program = nullptr;
  for (const ast::AstNode& node : parsed.nodes) {
    program = std::get_if<ast::Program>(&node);
    if (program) break;
  }
  if (!program) return out;

  Memo memo;
  for (ast::NodeId id : program->body) {
    const auto* function = std::get_if<ast::Function>(&parsed.get(id));
    if (!function) {
      common::Result<Id> converted = convert_node(parsed, id, out.arena, memo);
      if (!converted) return std::move(converted).take_error();
      out.top_level.push_back(*converted);
      continue;
    }

    HirFunction hir{function->name, {}, HirType::Infer{}, {}, function->is_async, function->is_differentiable};
    for (const ast::Param& param : function->params) {
      hir.params.push_back(ir::HirParam{
          param.name, param.type_expr ? convert_type_expr_to_hir(*param.type_expr) : HirType(HirType::Infer{})});
    }
    if (function->ret_type) hir.ret_type = convert_type_expr_to_hir(*function->ret_type);

    Ids statements;
    for (ast::NodeId statement : function->body) {
      common::Result<Id> converted = convert_node(parsed, statement, out.arena, memo);
      if (!converted) return std::move(converted).take_error();
      statements.push_back(*converted);
    }
    Id block = out.arena.alloc(AstNode::Block{std::move(statements)});
    common::Result<std::vector<HirNode>> body = lower(out.arena, Ids{block});
    if (!body) return std::move(body).take_error();
    hir.body = std::move(*body);
    out.functions.push_back(std::move(hir));
  }
  return out;
}

common::Result<std::vector<HirNode>> lower(const AstArena& arena, const Ids& ids) {
  return lower_list(arena, ids, 0).run();
}

common::Result<std::vector<HirNode>> lower_all(const AstArena& arena, const Ids& ids) { return lower(arena, ids); }

common::Result<std::vector<HirNode>> lower_block(const AstArena& arena, Id id) {
  return lower_block_step(arena, id, 0).run();
}

HirType lower_type(const AstArena& arena, Id id) {
  const AstNode& node = arena.get(id);
  if (const auto* type = std::get_if<AstNode::TypeRef>(&node.value)) return type->type;
  return HirType::named(ShortString(common::debug_text(node)));
}

common::Result<HirNode> lower_node(const AstArena& arena, Id id) { return lower_step(arena, id, 0).run(); }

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
