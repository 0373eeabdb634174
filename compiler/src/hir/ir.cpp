/*
 * Carries the runtime side of the high-level IR: where boxed nodes get their memory, how a node
 * tree is released, and how types are copied, compared and printed. Boxed nodes come from a locked
 * pool of fixed-size slots that hands memory back whenever its count of live nodes drops to zero.
 * A node's destructor recurses into its children down to a fixed depth, then hands the rest of the
 * subtree to an iterative release that take_children feeds. Operator names are read from tables in
 * enum order, and every debug_write prints through the common Record and Tuple builders.
 */
#include "hir/ir.hpp"

#include <array>
#include <cstddef>
#include <mutex>
#include <new>
#include <type_traits>
#include <variant>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer, slots the pool holds but has not handed out are poisoned, so a read or
// write through a freed or never-used slot is reported.
#define ZK_POISON(data, size) ASAN_POISON_MEMORY_REGION(data, size)
#define ZK_UNPOISON(data, size) ASAN_UNPOISON_MEMORY_REGION(data, size)
#else
// Without the sanitizer the macros only evaluate their arguments, so the call sites compile the
// same either way.
#define ZK_POISON(data, size) ((void)(data), (void)(size))
#define ZK_UNPOISON(data, size) ((void)(data), (void)(size))
#endif

#include "common/debug_text.hpp"
#include "common/overloaded.hpp"
#include "common/work_list.hpp"

namespace hir::ir {

namespace {

using common::Overloaded;

// Indexed by the enum's value, so the order must stay that of HirBinOp (Add = 0 through Mod = 12).
constexpr std::array<std::string_view, 13> bin_op_names = {
    "Add", "Sub", "Mul", "Div", "Eq", "Neq", "Lt", "Gt", "Le", "Ge", "And", "Or", "Mod",
};
// Indexed by HirUnaryOp's value: Neg = 0, Not = 1.
constexpr std::array<std::string_view, 2> unary_op_names = {"Neg", "Not"};

// HirType has no operator new of its own, so this box comes from the global allocator, not the
// node pool.
std::unique_ptr<HirType> boxed(HirType type) { return std::make_unique<HirType>(std::move(type)); }

// An owned type that a moved-from or hand-built value may lack compares and
// copies as if absent; a well-formed tree always has it.
std::unique_ptr<HirType> clone_box(const std::unique_ptr<HirType>& type) {
  return type ? boxed(clone(*type)) : nullptr;
}

bool same_box(const std::unique_ptr<HirType>& a, const std::unique_ptr<HirType>& b) {
  // Two missing boxes are equal, and one missing box never equals a present one, whatever the
  // other holds.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// An optional node prints as None or Some(node).
struct OptionalNode {
  // Holds only a reference, so it is built as a temporary inside the printing call and must not
  // outlive the pointer it refers to.
  const std::unique_ptr<HirNode>& node;
};

void debug_write(std::string& out, const OptionalNode& value) {
  if (!value.node) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_write(out, *value.node);
  out += ')';
}

// An owned child prints as the child itself; a missing one (only in a
// hand-built tree) prints as None rather than failing.
struct OwnedNode {
  const std::unique_ptr<HirNode>& node;
};

void debug_write(std::string& out, const OwnedNode& value) {
  if (!value.node) {
    out += "None";
    return;
  }
  debug_write(out, *value.node);
}

struct OwnedType {
  const std::unique_ptr<HirType>& type;
};

void debug_write(std::string& out, const OwnedType& value) {
  if (!value.type) {
    out += "None";
    return;
  }
  debug_write(out, *value.type);
}

// Names, literals and entities own no nodes.
static_assert(std::is_same_v<std::variant_alternative_t<13, HirNode::Variant>, HirNode::Identifier>);
// These asserts pin the variant indices that owns_no_nodes tests, so reordering HirNode::Variant
// fails to compile instead of silently misclassifying a node.
static_assert(std::is_same_v<std::variant_alternative_t<18, HirNode::Variant>, HirNode::Null>);
static_assert(std::is_same_v<std::variant_alternative_t<21, HirNode::Variant>, HirNode::EntityDef>);
bool owns_no_nodes(const HirNode& node) {
  // Indices 13 to 18 are Identifier through Null, and 21 is EntityDef, whose components hold only
  // names and types; every other kind may own nodes.
  const std::size_t kind = node.value.index();
  return (kind >= 13 && kind <= 18) || kind == 21;
}

// The in-place capacity handed to both the pending list type and release_iteratively, so the two
// agree.
constexpr std::size_t pending_in_place = 16;
using PendingNodes = common::WorkList<HirNode, pending_in_place>;

// Moves the children of `node` that own nodes themselves to the end of
// `out` and releases the others (which ends without recursing), leaving
// `node` a leaf.
void take_children(HirNode& node, PendingNodes& out) {
  // Moving the value out leaves an emptied node in the box, and resetting the box then frees only
  // that shell; a leaf child is freed directly, since its destructor returns at once.
  auto take = [&](std::unique_ptr<HirNode>& child) {
    if (!child) return;
    if (!owns_no_nodes(*child)) out.push_back(std::move(*child));
    child.reset();
  };
  // clear() destroys every element: leaves, and the emptied shells of the children just moved to
  // the list.
  auto take_all = [&](std::vector<HirNode>& children) {
    for (HirNode& child : children) {
      if (!owns_no_nodes(child)) out.push_back(std::move(child));
    }
    children.clear();
  };
  using N = HirNode;
  // Let and StateDecl give up only their initialiser, since their HirType owns no nodes. Any
  // alternative not listed here falls to the final lambda, and its children are not moved to the
  // list.
  std::visit(Overloaded{
                 [&](N::If& n) {
                   take(n.cond);
                   take_all(n.then_body);
                   take_all(n.else_body);
                 },
                 [&](N::While& n) {
                   take(n.cond);
                   take_all(n.body);
                 },
                 [&](N::Loop& n) {
                   take(n.from);
                   take(n.to);
                   take_all(n.body);
                 },
                 [&](N::Return& n) { take(n.value); },
                 [&](N::Let& n) { take(n.init); },
                 [&](N::Assign& n) {
                   take(n.target);
                   take(n.value);
                 },
                 [&](N::Block& n) { take_all(n.statements); },
                 [&](N::Binary& n) {
                   take(n.left);
                   take(n.right);
                 },
                 [&](N::Unary& n) { take(n.operand); },
                 [&](N::Call& n) { take_all(n.args); },
                 [&](N::MethodCall& n) {
                   take(n.object);
                   take_all(n.args);
                 },
                 [&](N::FieldAccess& n) { take(n.object); },
                 [&](N::Index& n) {
                   take(n.object);
                   take(n.index);
                 },
                 [&](N::Array& n) { take_all(n.elements); },
                 [&](N::TensorLiteral& n) {
                   take_all(n.dims);
                   take_all(n.elements);
                 },
                 [&](N::SystemDef& n) { take_all(n.body); },
                 [&](N::OnHandler& n) { take_all(n.body); },
                 [&](N::View& n) { take_all(n.children); },
                 [&](N::StateDecl& n) { take(n.init); },
                 [](auto&) {},
             },
             node.value);
}

}  // namespace

namespace {

// How many node destructors are running on this thread, one inside another.
thread_local std::size_t release_depth = 0;

// Memory for boxed nodes, handed out from large chunks and taken back onto a
// list of free slots. Nodes may be made and freed on any thread, so one lock
// guards the pool; a build makes and frees its nodes on one thread, so the
// lock is never contended there. When the last boxed node goes, every chunk
// but the first is given back, so a finished build holds no memory of it.
class NodePool {
 public:
  // Reuses the most recently freed slot first and only then bumps through the current chunk. A
  // slot is unpoisoned before its link is read.
  void* take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = free_;
    if (slot != nullptr) {
      ZK_UNPOISON(slot, sizeof(Slot));
      free_ = slot->next;
    } else {
      if (next_ == end_) add_chunk();  // may throw; nothing is counted yet
      slot = next_++;
      ZK_UNPOISON(slot, sizeof(Slot));
    }
    // live_ counts slots handed out and not yet given back. It is raised only after a slot is
    // secured, so a throwing add_chunk leaves it unchanged.
    ++live_;
    return slot;
  }

  void give_back(void* node) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    auto* slot = static_cast<Slot*>(node);
    // The link is written before the slot is poisoned; the sanitizer would report the write if the
    // order were swapped.
    slot->next = free_;
    free_ = slot;
    ZK_POISON(slot, sizeof(Slot));
    // When the last node is returned, the pool shrinks. For example, with three chunks made and
    // every node freed, the two newer chunks are deleted and only the first is kept.
    if (--live_ == 0) keep_first_chunk();
  }

 private:
  // A free slot stores the free-list link in its first bytes, and a taken slot stores the node, so
  // each slot is as large as the bigger of the two and aligned for HirNode.
  union Slot {
    Slot* next;
    alignas(HirNode) std::byte node[sizeof(HirNode)];
  };
  // A chunk starts with the link to the chunk made before it.
  struct Chunk {
    Chunk* previous;
    // Each chunk supplies 1024 node slots before another is needed.
    Slot slots[1024];
  };

  // Called only when the current chunk's slots are all handed out. The new chunk becomes the head
  // of the chunk list, and all its slots start poisoned until take hands them out.
  void add_chunk() {
    auto* chunk = static_cast<Chunk*>(::operator new(sizeof(Chunk)));
    chunk->previous = chunks_;
    chunks_ = chunk;
    next_ = chunk->slots;
    end_ = chunk->slots + std::size(chunk->slots);
    ZK_POISON(chunk->slots, sizeof(chunk->slots));
  }

  // Walks from the newest chunk and deletes each one that has a predecessor, so only the oldest
  // remains. Each chunk's slots are unpoisoned before its memory goes back to the allocator.
  void keep_first_chunk() noexcept {
    while (chunks_ != nullptr && chunks_->previous != nullptr) {
      Chunk* previous = chunks_->previous;
      ZK_UNPOISON(chunks_->slots, sizeof(chunks_->slots));
      ::operator delete(chunks_, sizeof(Chunk));
      chunks_ = previous;
    }
    // With no node live, every slot of the kept chunk is unused. The bump pointer restarts at its
    // first slot and the free list, whose entries lay in deleted or reset memory, is dropped.
    free_ = nullptr;
    next_ = chunks_ != nullptr ? chunks_->slots : nullptr;
    end_ = chunks_ != nullptr ? chunks_->slots + std::size(chunks_->slots) : nullptr;
    if (chunks_ != nullptr) ZK_POISON(chunks_->slots, sizeof(chunks_->slots));
  }

  std::mutex mutex_;
  Chunk* chunks_ = nullptr;
  Slot* free_ = nullptr;
  Slot* next_ = nullptr;
  Slot* end_ = nullptr;
  std::size_t live_ = 0;
};

// Never destroyed: a node may still be freed while the program exits.
NodePool& node_pool() {
  // Allocated once on first call (initialisation of a local static is thread-safe) and never
  // deleted, so the pool outlives the destructors of other statics.
  static NodePool* pool = new NodePool;
  return *pool;
}

}  // namespace

// Only a request for exactly one HirNode comes from the pool; any other size goes to the global
// allocator.
void* HirNode::operator new(std::size_t size) {
  if (size != sizeof(HirNode)) return ::operator new(size);
  return node_pool().take();
}

void HirNode::operator delete(void* node, std::size_t size) noexcept {
  if (node == nullptr) return;
  // The same size test routes each block back to the allocator that made it. A null pointer is
  // ignored, as the global delete ignores it.
  if (size != sizeof(HirNode)) return ::operator delete(node, size);
  node_pool().give_back(node);
}

HirNode::~HirNode() {
  // A leaf returns at once; its members are then destroyed normally.
  if (owns_no_nodes(*this)) return;
  // Ordinary trees are shallow: their children go by recursion, which needs
  // no memory. Past a depth no real program reaches, the rest of the tree is
  // released through a list instead, so no tree can exhaust the stack.
  constexpr std::size_t recursion_limit = 128;
  // Replacing the value with Null destroys the old alternative here, and with it the children,
  // whose destructors see the depth one higher. In a chain of nested nodes, levels 1 to 128
  // release by recursion and the node at level 129 sees depth 128 and goes the iterative way.
  if (release_depth < recursion_limit) {
    ++release_depth;
    value.emplace<Null>();
    --release_depth;
    return;
  }
  // From here take_children empties each node handed to release_iteratively into the pending list,
  // so the remaining depth costs list entries instead of stack frames.
  common::release_iteratively<pending_in_place>(*this, take_children);
}

std::string_view name(HirBinOp op) noexcept {
  auto index = static_cast<std::size_t>(op);
  // A value outside the enum, for example one cast from a raw byte, prints "?" rather than
  // indexing past the table.
  return index < bin_op_names.size() ? bin_op_names[index] : std::string_view("?");
}

std::string_view name(HirUnaryOp op) noexcept {
  auto index = static_cast<std::size_t>(op);
  return index < unary_op_names.size() ? unary_op_names[index] : std::string_view("?");
}

// Copying is defined by clone: the deep copy is built first and then moved in.
HirType::HirType(const HirType& other) : HirType(clone(other)) {}

HirType::HirType(HirType&&) noexcept = default;
HirType& HirType::operator=(HirType&&) noexcept = default;
HirType::~HirType() = default;

// The clone is built in full before the move replaces the old value, so a clone that throws leaves
// *this unchanged. Self-assignment skips the work.
HirType& HirType::operator=(const HirType& other) {
  if (this != &other) *this = clone(other);
  return *this;
}

// dims defaults to 0, the value the conversion always uses.
HirType HirType::tensor(HirType element, std::size_t dims) { return Tensor{boxed(std::move(element)), dims}; }

HirType HirType::function(std::vector<HirType> params, HirType ret) {
  return Function{std::move(params), boxed(std::move(ret))};
}

HirType HirType::optional(HirType inner) { return Optional{boxed(std::move(inner))}; }

HirType HirType::named(ShortString name) { return Named{std::move(name)}; }

// Tensor element, Function return and Optional inner boxes get fresh allocations, and each
// parameter is cloned by recursion. A missing box stays missing (clone_box). The remaining
// alternatives are empty structs and are copied as they are.
HirType clone(const HirType& type) {
  return std::visit(Overloaded{
                        [](const HirType::Tensor& t) -> HirType {
                          return HirType::Tensor{clone_box(t.element), t.dims};
                        },
                        [](const HirType::Function& f) -> HirType {
                          std::vector<HirType> params;
                          params.reserve(f.params.size());
                          for (const HirType& p : f.params) params.push_back(clone(p));
                          return HirType::Function{std::move(params), clone_box(f.ret)};
                        },
                        [](const HirType::Optional& o) -> HirType { return HirType::Optional{clone_box(o.inner)}; },
                        [](const HirType::Named& n) -> HirType { return HirType::Named{n.name}; },
                        [](const auto& plain) -> HirType { return plain; },
                    },
                    type.value);
}

// Comparing indices first makes each std::get on b below match a's alternative, so it cannot
// throw. For example, Optional(Int) and Optional(Float) share index 7 and then differ at the inner
// Int and Float.
bool operator==(const HirType& a, const HirType& b) {
  if (a.value.index() != b.value.index()) return false;
  return std::visit(
      Overloaded{
          [&](const HirType::Tensor& t) {
            const auto& u = std::get<HirType::Tensor>(b.value);
            return t.dims == u.dims && same_box(t.element, u.element);
          },
          [&](const HirType::Function& f) {
            const auto& g = std::get<HirType::Function>(b.value);
            // The vector comparison calls this operator on each pair of parameters, so the check
            // recurses structurally.
            return f.params == g.params && same_box(f.ret, g.ret);
          },
          [&](const HirType::Optional& o) { return same_box(o.inner, std::get<HirType::Optional>(b.value).inner); },
          [&](const HirType::Named& n) { return n.name == std::get<HirType::Named>(b.value).name; },
          [](const auto&) { return true; },
      },
      a.value);
}

void debug_write(std::string& out, HirBinOp op) { out += name(op); }

void debug_write(std::string& out, HirUnaryOp op) { out += name(op); }

// Boxed parts go through OwnedType, so a type with a missing box prints None at that spot instead
// of failing.
void debug_write(std::string& out, const HirType& type) {
  std::visit(Overloaded{
                 [&](const HirType::Int&) { out += "Int"; },
                 [&](const HirType::Float&) { out += "Float"; },
                 [&](const HirType::Bool&) { out += "Bool"; },
                 [&](const HirType::String&) { out += "String"; },
                 [&](const HirType::Null&) { out += "Null"; },
                 [&](const HirType::Tensor& t) {
                   common::Record(out, "Tensor").field("element", OwnedType{t.element}).field("dims", t.dims).finish();
                 },
                 [&](const HirType::Function& f) {
                   common::Record(out, "Function").field("params", f.params).field("ret", OwnedType{f.ret}).finish();
                 },
                 [&](const HirType::Optional& o) { common::Tuple(out, "Optional").field(OwnedType{o.inner}).finish(); },
                 [&](const HirType::Named& n) { common::Tuple(out, "Named").field(n.name).finish(); },
                 [&](const HirType::Infer&) { out += "Infer"; },
             },
             type.value);
}

// Every alternative has its own lambda and there is no generic fallback, so a new node kind fails
// to compile here until it is printed. Children that are always present print through OwnedNode;
// optional ones (a return value, an initialiser) print as None or Some(...).
void debug_write(std::string& out, const HirNode& node) {
  using N = HirNode;
  std::visit(
      Overloaded{
          [&](const N::If& n) {
            common::Record(out, "If")
                .field("cond", OwnedNode{n.cond})
                .field("then_body", n.then_body)
                .field("else_body", n.else_body)
                .finish();
          },
          [&](const N::While& n) {
            common::Record(out, "While").field("cond", OwnedNode{n.cond}).field("body", n.body).finish();
          },
          [&](const N::Loop& n) {
            common::Record(out, "Loop")
                .field("var", n.var)
                .field("from", OwnedNode{n.from})
                .field("to", OwnedNode{n.to})
                .field("body", n.body)
                .finish();
          },
          [&](const N::Return& n) { common::Tuple(out, "Return").field(OptionalNode{n.value}).finish(); },
          [&](const N::Let& n) {
            common::Record(out, "Let")
                .field("name", n.name)
                .field("ty", n.ty)
                .field("init", OptionalNode{n.init})
                .field("mutable", n.is_mutable)
                .finish();
          },
          [&](const N::Assign& n) {
            common::Record(out, "Assign")
                .field("target", OwnedNode{n.target})
                .field("value", OwnedNode{n.value})
                .finish();
          },
          [&](const N::Block& n) { common::Tuple(out, "Block").field(n.statements).finish(); },
          [&](const N::Binary& n) {
            common::Record(out, "Binary")
                .field("op", n.op)
                .field("left", OwnedNode{n.left})
                .field("right", OwnedNode{n.right})
                .finish();
          },
          [&](const N::Unary& n) {
            common::Record(out, "Unary").field("op", n.op).field("operand", OwnedNode{n.operand}).finish();
          },
          [&](const N::Call& n) {
            common::Record(out, "Call").field("callee", n.callee).field("args", n.args).finish();
          },
          [&](const N::MethodCall& n) {
            common::Record(out, "MethodCall")
                .field("object", OwnedNode{n.object})
                .field("method", n.method)
                .field("args", n.args)
                .finish();
          },
          [&](const N::FieldAccess& n) {
            common::Record(out, "FieldAccess").field("object", OwnedNode{n.object}).field("field", n.field).finish();
          },
          [&](const N::Index& n) {
            common::Record(out, "Index")
                .field("object", OwnedNode{n.object})
                .field("index", OwnedNode{n.index})
                .finish();
          },
          [&](const N::Identifier& n) { common::Tuple(out, "Identifier").field(n.name).finish(); },
          [&](const N::IntLiteral& n) { common::Tuple(out, "IntLiteral").field(n.value).finish(); },
          [&](const N::FloatLiteral& n) { common::Tuple(out, "FloatLiteral").field(n.value).finish(); },
          [&](const N::StringLiteral& n) { common::Tuple(out, "StringLiteral").field(n.value).finish(); },
          [&](const N::BoolLiteral& n) { common::Tuple(out, "BoolLiteral").field(n.value).finish(); },
          [&](const N::Null&) { out += "Null"; },
          [&](const N::Array& n) { common::Tuple(out, "Array").field(n.elements).finish(); },
          [&](const N::TensorLiteral& n) {
            common::Record(out, "TensorLiteral").field("dims", n.dims).field("elements", n.elements).finish();
          },
          [&](const N::EntityDef& n) {
            common::Record(out, "EntityDef").field("name", n.name).field("components", n.components).finish();
          },
          [&](const N::SystemDef& n) {
            common::Record(out, "SystemDef")
                .field("name", n.name)
                .field("query", n.query)
                .field("body", n.body)
                .finish();
          },
          [&](const N::OnHandler& n) {
            common::Record(out, "OnHandler").field("event", n.event).field("body", n.body).finish();
          },
          [&](const N::View& n) { common::Record(out, "View").field("children", n.children).finish(); },
          [&](const N::StateDecl& n) {
            common::Record(out, "StateDecl")
                .field("name", n.name)
                .field("ty", n.ty)
                .field("init", OptionalNode{n.init})
                .finish();
          },
      },
      node.value);
}

void debug_write(std::string& out, const HirParam& param) {
  common::Record(out, "HirParam").field("name", param.name).field("ty", param.ty).finish();
}

void debug_write(std::string& out, const HirComponent& component) {
  common::Record(out, "HirComponent").field("name", component.name).field("fields", component.fields).finish();
}

// Fields print in declaration order; the body prints as the list it is, so a declared function
// shows its single Block.
void debug_write(std::string& out, const HirFunction& function) {
  common::Record(out, "HirFunction")
      .field("name", function.name)
      .field("params", function.params)
      .field("ret_type", function.ret_type)
      .field("body", function.body)
      .field("is_async", function.is_async)
      .field("is_differentiable", function.is_differentiable)
      .finish();
}

}  // namespace hir::ir
