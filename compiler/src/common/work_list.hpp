#pragma once

// The work list of an iterative release of a tree: last in, first out, its
// first few values kept in place and only the rest on the heap. The usual
// deep tree is a chain, whose release never holds more than a few values at
// once, so it allocates nothing: a release may run because memory has run
// out.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace common {

template <class T, std::size_t InPlace>
class WorkList {
  static_assert(std::is_nothrow_move_constructible_v<T>, "values move in and out of place without failing");

 public:
  WorkList() noexcept = default;
  WorkList(const WorkList&) = delete;
  WorkList& operator=(const WorkList&) = delete;
  ~WorkList() {
    while (in_place_ > 0) place(--in_place_)->~T();
  }

  // Fails only past the places, when the heap has no room; the value then
  // stays where it was.
  void push_back(T&& value) {
    if (in_place_ < InPlace) {
      ::new (static_cast<void*>(storage_ + in_place_ * sizeof(T))) T(std::move(value));
      ++in_place_;
      return;
    }
    on_heap_.push_back(std::move(value));
  }

  bool empty() const noexcept { return in_place_ == 0 && on_heap_.empty(); }

  // The value pushed last, taken out.
  T pop() noexcept {
    if (!on_heap_.empty()) {
      T value = std::move(on_heap_.back());
      on_heap_.pop_back();
      return value;
    }
    T* last = place(--in_place_);
    T value = std::move(*last);
    last->~T();
    return value;
  }

 private:
  T* place(std::size_t i) noexcept { return std::launder(reinterpret_cast<T*>(storage_ + i * sizeof(T))); }

  alignas(T) std::byte storage_[InPlace * sizeof(T)];
  std::size_t in_place_ = 0;
  std::vector<T> on_heap_;
};

// Releases what `root` owns without recursing: `take_children(value, list)`
// moves the children of the value that own more onto the list and releases
// the others. A list longer than its places needs memory, and the release
// may run because memory has run out: what is not on the list then goes by
// recursion after all, as its owners are destroyed.
template <std::size_t InPlace, class T, class TakeChildren>
void release_iteratively(T& root, TakeChildren take_children) noexcept {
  try {
    WorkList<T, InPlace> pending;
    take_children(root, pending);
    while (!pending.empty()) {
      T last = pending.pop();
      take_children(last, pending);
    }
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace common
