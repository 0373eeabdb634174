/*
 * Holds the out-of-line parts of ShortString: making a heap block, and the assignments.
 * Assignments share a block by raising its count and free the block when its last holder lets go.
 */
#include "common/short_string.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace common {

void ShortString::init_heap(std::string_view text) {
  auto* block = static_cast<HeapBlock*>(std::malloc(sizeof(HeapBlock) + text.size()));
  if (block == nullptr) throw std::bad_alloc();
  block->refs = 1;
  std::memcpy(block->data, text.data(), text.size());
  heap_.block = block;
  heap_.size = text.size();
  heap_.tag = heap_tag;
}

ShortString& ShortString::operator=(const ShortString& other) noexcept {
  if (this == &other) return *this;
  // The count rises before release, so assigning a string that shares this one's block never frees
  // that block in between.
  if (other.is_heap()) ++other.heap_.block->refs;
  release();
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(ShortString));
  return *this;
}

ShortString& ShortString::operator=(ShortString&& other) noexcept {
  if (this == &other) return *this;
  release();
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(ShortString));
  // A size of 0 leaves the source empty and inline, so its destructor leaves the block's count
  // alone.
  other.inline_.size = 0;
  return *this;
}

void ShortString::release() noexcept {
  if (!is_heap()) return;
  if (--heap_.block->refs == 0) std::free(heap_.block);
  inline_.size = 0;
}

}  // namespace common
