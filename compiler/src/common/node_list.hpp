#pragma once

// The storage of a tree arena: nodes appended in order, read like a vector.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/fixed_list.hpp"
#include "common/prefetch.hpp"
#include "common/short_string.hpp"

namespace common {

// A list of arena nodes that keeps the positions of the nodes owning memory
// (a list, a boxed value, a long name); when it shrinks or goes away only
// those are destroyed. The others -- operators, literals, short names -- end
// their lifetime without any work, and most nodes are among them, so freeing
// a large tree visits a small part of it instead of jumping on every node's
// kind.
//
// Which nodes own memory, `node_owns_memory(x)` tells, found next to the node
// type and to each kind appended with `emplace`. A value moved in takes its
// memory with it, so it is asked before the move; a copied node is asked
// itself, since a copy may own what its source only referred to (a copied
// list always owns its elements). Nodes must not change once appended.
template <class Node>
class NodeList {
  static_assert(std::is_nothrow_move_constructible_v<Node>, "growing the list moves nodes with no way back");

 public:
  NodeList() noexcept = default;
  NodeList(const NodeList& other) {
    try {
      reserve(other.size_);
      for (const Node& node : other) push_back(node);
    } catch (...) {
      release();  // a constructor that throws gets no destructor call
      throw;
    }
  }
  NodeList(NodeList&& other) noexcept
      : items_(std::exchange(other.items_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        owners_(std::exchange(other.owners_, {})) {}
  NodeList& operator=(const NodeList& other) {
    if (this != &other) *this = NodeList(other);
    return *this;
  }
  NodeList& operator=(NodeList&& other) noexcept {
    if (this == &other) return *this;
    release();
    items_ = std::exchange(other.items_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    owners_ = std::exchange(other.owners_, {});
    return *this;
  }
  ~NodeList() { release(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  const Node* data() const noexcept { return items_; }
  // The storage itself, for hints about its memory; nodes are never changed
  // through it.
  Node* data() noexcept { return items_; }
  const Node* begin() const noexcept { return items_; }
  const Node* end() const noexcept { return items_ + size_; }
  const Node& operator[](std::size_t i) const noexcept { return items_[i]; }
  const Node& back() const noexcept { return items_[size_ - 1]; }

  void reserve(std::size_t count) {
    if (count <= capacity_) return;
    auto* items = static_cast<Node*>(::operator new(count * sizeof(Node), alignment));
    // Moving leaves every source node owning nothing; the owners among them
    // are still destroyed, to end their lifetimes properly.
    for (std::size_t i = 0; i < size_; ++i) ::new (static_cast<void*>(items + i)) Node(std::move(items_[i]));
    for (std::size_t at : owners_) items_[at].~Node();
    free_items();
    items_ = items;
    capacity_ = count;
  }

  // Appends a node made from one of its kinds (or from a whole node).
  template <class Kind>
  Node& emplace(Kind&& kind) {
    constexpr bool moved_in = !std::is_lvalue_reference_v<Kind>;
    bool owns = false;
    if constexpr (moved_in) owns = node_owns_memory(std::as_const(kind));
    if (size_ == capacity_) reserve(capacity_ == 0 ? 16 : capacity_ * 2);
    Node* node = ::new (static_cast<void*>(items_ + size_)) Node(std::forward<Kind>(kind));
    if constexpr (!moved_in) owns = node_owns_memory(std::as_const(*node));
    if (owns) {
      try {
        owners_.push_back(size_);
      } catch (...) {
        node->~Node();
        throw;
      }
    }
    ++size_;
    return *node;
  }
  void push_back(const Node& node) { emplace(node); }
  void push_back(Node&& node) { emplace(std::move(node)); }

  // Drops the nodes from position `count` on.
  void truncate(std::size_t count) noexcept {
    while (!owners_.empty() && owners_.back() >= count) {
      items_[owners_.back()].~Node();
      owners_.pop_back();
    }
    if (count < size_) size_ = count;
  }
  void clear() noexcept { truncate(0); }

 private:
  // Nodes are made to fill a cache line; stored from a line's start, each is
  // read with one miss instead of two, which a walk over a tree far larger
  // than the caches pays for every node.
  static constexpr std::align_val_t alignment{alignof(Node) > cache_line ? alignof(Node) : cache_line};

  void free_items() noexcept { ::operator delete(items_, alignment); }
  void release() noexcept {
    truncate(0);
    free_items();
    items_ = nullptr;
    capacity_ = 0;
  }

  Node* items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  // Ascending positions of the nodes that own memory.
  std::vector<std::size_t> owners_;
};

// Whether a field of a node holds memory of its own, for the node kinds'
// `node_owns_memory`: a long name, or a list not kept in a ListStorage.
inline bool holds_memory(const ShortString& text) noexcept { return !text.is_inline(); }
template <class T>
bool holds_memory(const FixedList<T>& list) noexcept {
  return list.owns_memory();
}

}  // namespace common
