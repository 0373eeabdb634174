#pragma once

// Owned lists and optionals for tree nodes that are built once and then only
// read. A `FixedList` is one pointer wide, a `std::vector` three; an
// `OptionalBox` is one pointer wide, a `std::optional` as wide as its value.
// Trees with millions of nodes hold many of both, and their size decides how
// much memory a node takes.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace common {

// A list whose length is fixed when it is made. Its elements sit in one
// allocation behind a count; the empty list allocates nothing. Copies are
// deep, like a vector's.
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
    T* items = allocate(n);
    try {
      std::uninitialized_copy(first, last, items);
    } catch (...) {
      deallocate(items);
      throw;
    }
    items_ = items;
  }

  FixedList(const FixedList& other) : FixedList(other.begin(), other.end()) {}
  FixedList(FixedList&& other) noexcept : items_(std::exchange(other.items_, nullptr)) {}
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

  std::size_t size() const noexcept { return items_ ? count_of(items_) : 0; }
  bool empty() const noexcept { return items_ == nullptr; }

  T* data() noexcept { return items_; }
  const T* data() const noexcept { return items_; }
  T* begin() noexcept { return items_; }
  T* end() noexcept { return items_ + size(); }
  const T* begin() const noexcept { return items_; }
  const T* end() const noexcept { return items_ + size(); }

  T& operator[](std::size_t i) noexcept { return items_[i]; }
  const T& operator[](std::size_t i) const noexcept { return items_[i]; }
  T& front() noexcept { return items_[0]; }
  const T& front() const noexcept { return items_[0]; }
  T& back() noexcept { return items_[size() - 1]; }
  const T& back() const noexcept { return items_[size() - 1]; }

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

  static std::size_t& count_of(T* items) noexcept {
    return *reinterpret_cast<std::size_t*>(reinterpret_cast<std::byte*>(items) - sizeof(std::size_t));
  }
  static T* allocate(std::size_t n) {
    void* block;
    if constexpr (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      block = ::operator new(header + n * sizeof(T), std::align_val_t{alignment});
    } else {
      block = ::operator new(header + n * sizeof(T));
    }
    T* items = reinterpret_cast<T*>(static_cast<std::byte*>(block) + header);
    ::new (reinterpret_cast<std::byte*>(items) - sizeof(std::size_t)) std::size_t(n);
    return items;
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
    if (!items_) return;
    std::destroy(begin(), end());
    deallocate(items_);
    items_ = nullptr;
  }

  T* items_ = nullptr;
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
