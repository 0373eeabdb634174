#pragma once

// A hint that asks the processor to bring the memory at an address into its
// caches ahead of a read. It changes nothing a program computes; where the
// compiler offers no such hint it does nothing.
//
// Functions made only of such hints must be inlined where they are used: a
// compiler sees that a call of one computes nothing and may drop the call
// whole, hints and all.

#include <cstddef>

#if defined(_MSC_VER) && !defined(__clang__)
#include <xmmintrin.h>
#endif

namespace common {

// The unit in which memory moves into the caches on the machines this runs
// on.
inline constexpr std::size_t cache_line = 64;

[[gnu::always_inline]] inline void prefetch(const void* at) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(at);
#elif defined(_MSC_VER)
  _mm_prefetch(static_cast<const char*>(at), _MM_HINT_T0);
#else
  (void)at;
#endif
}

// The cache lines holding the first elements of a contiguous list (a
// vector, an arena's node list), up to `max_lines` of them.
template <class List>
[[gnu::always_inline]] inline void prefetch_elements(const List& list, std::size_t max_lines) noexcept {
  const auto* bytes = reinterpret_cast<const char*>(list.data());
  const std::size_t size = list.size() * sizeof(*list.data());
  for (std::size_t offset = 0, n = 0; offset < size && n < max_lines; offset += cache_line, ++n) {
    prefetch(bytes + offset);
  }
}

}  // namespace common
