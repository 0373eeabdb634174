#pragma once

// Replaces the program's operator new and delete so that a test can make
// every allocation fail for a while, as when memory has run out. Include it
// in one file of a test program only: the replacement is the whole
// program's.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace test_support {

inline thread_local bool allocations_fail = false;

// While one lives, every allocation of its thread through operator new
// throws std::bad_alloc.
class NoMemory {
 public:
  NoMemory() { allocations_fail = true; }
  ~NoMemory() { allocations_fail = false; }
  NoMemory(const NoMemory&) = delete;
  NoMemory& operator=(const NoMemory&) = delete;
};

// How many more allocations of its thread succeed before every one fails;
// no limit when it is the largest count.
inline thread_local std::size_t allocations_left = static_cast<std::size_t>(-1);

// While one lives, its thread's allocations succeed `count` more times and
// then throw std::bad_alloc, as when memory runs out part way through some
// work.
class MemoryRunsOutAfter {
 public:
  explicit MemoryRunsOutAfter(std::size_t count) { allocations_left = count; }
  ~MemoryRunsOutAfter() { allocations_left = static_cast<std::size_t>(-1); }
  MemoryRunsOutAfter(const MemoryRunsOutAfter&) = delete;
  MemoryRunsOutAfter& operator=(const MemoryRunsOutAfter&) = delete;
};

inline void* allocate(std::size_t bytes, std::size_t alignment) {
  if (allocations_fail) throw std::bad_alloc();
  if (allocations_left != static_cast<std::size_t>(-1)) {
    if (allocations_left == 0) throw std::bad_alloc();
    --allocations_left;
  }
  const std::size_t size = bytes == 0 ? alignment : (bytes + alignment - 1) / alignment * alignment;
  void* block = alignment <= alignof(std::max_align_t) ? std::malloc(size) : std::aligned_alloc(alignment, size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace test_support

// gcc takes the frees below for ones of blocks made by new, as they would be
// anywhere but in the replacement of new and delete themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t bytes) { return test_support::allocate(bytes, alignof(std::max_align_t)); }
void* operator new[](std::size_t bytes) { return test_support::allocate(bytes, alignof(std::max_align_t)); }
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return test_support::allocate(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return test_support::allocate(bytes, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop
