#pragma once

// Compact lists and optionals for tree nodes that are built once and then
// only read. A `FixedList` is one pointer wide, a `std::vector` three; an
// `OptionalBox` is one pointer wide, a `std::optional` as wide as its value.
// Trees with millions of nodes hold many of both, and their size decides how
// much memory a node takes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace common {

// Memory for the lists of one tree arena: handed out in order from large
// blocks and released all at once when the storage goes away, so a parse
// that makes a million lists makes a few dozen allocations for them. Only
// lists of trivially destructible elements live here, since nothing destroys
// them one by one. A copy starts empty: a copied tree copies its lists into
// lists of their own.
class ListStorage {
 public:
  ListStorage() noexcept = default;
  ListStorage(const ListStorage&) noexcept {}
  ListStorage& operator=(const ListStorage&) noexcept { return *this; }
  ListStorage(ListStorage&& other) noexcept = default;
  ListStorage& operator=(ListStorage&& other) noexcept = default;
  ~ListStorage() = default;

  // `bytes` of memory aligned to `alignment` (at most that of max_align_t).
  void* allocate(std::size_t bytes, std::size_t alignment) {
    std::size_t skip = (alignment - reinterpret_cast<std::uintptr_t>(next_) % alignment) % alignment;
    if (bytes + skip > left_) {
      add_block(bytes + alignment);
      skip = (alignment - reinterpret_cast<std::uintptr_t>(next_) % alignment) % alignment;
    }
    std::byte* at = next_ + skip;
    next_ = at + bytes;
    left_ -= bytes + skip;
    return at;
  }

 private:
  void add_block(std::size_t least) {
    // Blocks grow with the tree, so a small tree stays small and a large
    // one needs few blocks.
    next_block_ = std::min<std::size_t>(next_block_ * 2, std::size_t{1} << 22);
    const std::size_t size = std::max(least, next_block_);
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    next_ = blocks_.back().get();
    left_ = size;
  }

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_ = std::size_t{1} << 12;
};

// A list whose length is fixed when it is made. Its elements sit in one
// allocation behind a count; the empty list allocates nothing. Copies are
// deep, like a vector's, and always own their elements. A list made in a
// `ListStorage` only refers to its elements there and frees nothing.
template <class T>
class FixedList {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;

  FixedList() noexcept = default;
  FixedList(std::initializer_list<T> items) : FixedList(items.begin(), items.end()) {}
  FixedList(const std::vector<T>& items) : FixedList(items.begin(), items.end()) {}  // NOLINT: a list is a list
  FixedList(std::vector<T>&& items)                                                   // NOLINT
      : FixedList(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())) {}
  template <std::input_iterator It, std::sized_sentinel_for<It> End>
  FixedList(It first, End last) {
    const auto n = static_cast<std::size_t>(last - first);
    if (n == 0) return;
    T* items = place(allocate(n), n);
    try {
      std::uninitialized_copy(first, last, items);
    } catch (...) {
      deallocate(items);
      throw;
    }
    items_ = reinterpret_cast<std::uintptr_t>(items);
  }
  // A list of the elements in [first, last) kept in `storage`, which must
  // outlive the list.
  template <std::input_iterator It, std::sized_sentinel_for<It> End>
    requires std::is_trivially_destructible_v<T>
  FixedList(ListStorage& storage, It first, End last) {
    const auto n = static_cast<std::size_t>(last - first);
    if (n == 0) return;
    T* items = place(storage.allocate(header + n * sizeof(T), alignment), n);
    std::uninitialized_copy(first, last, items);
    items_ = reinterpret_cast<std::uintptr_t>(items) | borrowed;
  }

  FixedList(const FixedList& other) : FixedList(other.begin(), other.end()) {}
  FixedList(FixedList&& other) noexcept : items_(std::exchange(other.items_, 0)) {}
  FixedList& operator=(const FixedList& other) {
    if (this != &other) FixedList(other).swap(*this);
    return *this;
  }
  FixedList& operator=(FixedList&& other) noexcept {
    FixedList(std::move(other)).swap(*this);
    return *this;
  }
  ~FixedList() { release(); }

  void swap(FixedList& other) noexcept { std::swap(items_, other.items_); }

  std::size_t size() const noexcept { return items_ ? count_of(items()) : 0; }
  bool empty() const noexcept { return items_ == 0; }
  // Whether destroying the list frees memory: it has elements of its own.
  bool owns_memory() const noexcept { return items_ != 0 && (items_ & borrowed) == 0; }

  T* data() noexcept { return items(); }
  const T* data() const noexcept { return items(); }
  T* begin() noexcept { return items(); }
  T* end() noexcept { return items() + size(); }
  const T* begin() const noexcept { return items(); }
  const T* end() const noexcept { return items() + size(); }

  T& operator[](std::size_t i) noexcept { return items()[i]; }
  const T& operator[](std::size_t i) const noexcept { return items()[i]; }
  T& front() noexcept { return items()[0]; }
  const T& front() const noexcept { return items()[0]; }
  T& back() noexcept { return items()[size() - 1]; }
  const T& back() const noexcept { return items()[size() - 1]; }

  friend bool operator==(const FixedList& a, const FixedList& b)
    requires requires(const T& x) { x == x; }
  {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // The count comes first, padded so that the elements after it keep their
  // alignment.
  static constexpr std::size_t alignment = std::max(alignof(std::size_t), alignof(T));
  static constexpr std::size_t header = (sizeof(std::size_t) + alignof(T) - 1) / alignof(T) * alignof(T);
  // Set in `items_` for a list whose elements live in a ListStorage. The
  // elements start a whole header into a block aligned to at least eight
  // bytes, so the low bit of their address is free.
  static constexpr std::uintptr_t borrowed = 1;

  T* items() const noexcept { return reinterpret_cast<T*>(items_ & ~borrowed); }
  static std::size_t count_of(T* items) noexcept {
    std::size_t n;
    std::memcpy(&n, reinterpret_cast<std::byte*>(items) - sizeof(std::size_t), sizeof n);
    return n;
  }
  // Writes the count at the start of `block` and gives where the elements go.
  static T* place(void* block, std::size_t n) noexcept {
    T* items = reinterpret_cast<T*>(static_cast<std::byte*>(block) + header);
    std::memcpy(reinterpret_cast<std::byte*>(items) - sizeof(std::size_t), &n, sizeof n);
    return items;
  }
  static void* allocate(std::size_t n) {
    if constexpr (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return ::operator new(header + n * sizeof(T), std::align_val_t{alignment});
    } else {
      return ::operator new(header + n * sizeof(T));
    }
  }
  static void deallocate(T* items) noexcept {
    void* block = reinterpret_cast<std::byte*>(items) - header;
    if constexpr (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(block, std::align_val_t{alignment});
    } else {
      ::operator delete(block);
    }
  }
  void release() noexcept {
    if (!owns_memory()) {
      items_ = 0;
      return;
    }
    std::destroy(begin(), end());
    deallocate(items());
    items_ = 0;
  }

  std::uintptr_t items_ = 0;
};

// An optional value kept out of line: absent costs one null pointer, present
// one allocation. It reads like `std::optional`, and copies are deep.
template <class T>
class OptionalBox {
 public:
  using value_type = T;

  OptionalBox() noexcept = default;
  OptionalBox(std::nullopt_t) noexcept {}  // NOLINT: as std::optional
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, OptionalBox> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> && std::is_constructible_v<T, U &&>)
  explicit(!std::is_convertible_v<U&&, T>) OptionalBox(U&& value)  // NOLINT
      : value_(new T(std::forward<U>(value))) {}
  OptionalBox(const std::optional<T>& value) : value_(value ? new T(*value) : nullptr) {}  // NOLINT
  OptionalBox(std::optional<T>&& value)                                                   // NOLINT
      : value_(value ? new T(std::move(*value)) : nullptr) {}

  OptionalBox(const OptionalBox& other) : value_(other.value_ ? new T(*other.value_) : nullptr) {}
  OptionalBox(OptionalBox&& other) noexcept = default;
  OptionalBox& operator=(const OptionalBox& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  OptionalBox& operator=(OptionalBox&& other) noexcept = default;
  OptionalBox& operator=(std::nullopt_t) noexcept {
    value_.reset();
    return *this;
  }
  ~OptionalBox() = default;

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return value_ != nullptr; }

  T& operator*() noexcept { return *value_; }
  const T& operator*() const noexcept { return *value_; }
  T* operator->() noexcept { return value_.get(); }
  const T* operator->() const noexcept { return value_.get(); }
  const T& value() const {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    value_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *value_;
  }
  void reset() noexcept { value_.reset(); }

  friend bool operator==(const OptionalBox& box, std::nullopt_t) noexcept { return !box.value_; }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace common
