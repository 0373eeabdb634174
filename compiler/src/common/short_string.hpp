#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace common {

// The immutable string every IR uses for names. Up to 23 bytes live inline;
// longer text lives in one heap block shared by a reference count, so copies
// are cheap either way. The count is not atomic: nothing in the toolchain
// shares names across threads.
class ShortString {
 public:
  static constexpr std::size_t inline_capacity = 23;

  // Every byte starts defined, so no layout is read half-written.
  ShortString() noexcept : inline_{} {}
  // Short names, the common case, are copied inline without a call.
  ShortString(std::string_view text) {  // NOLINT: implicit, like std::string
    if (text.size() > inline_capacity) {
      init_heap(text);
      return;
    }
    copy_short(inline_.bytes, text.data(), text.size());
    inline_.size = static_cast<std::uint8_t>(text.size());
  }
  ShortString(const char* text) : ShortString(std::string_view(text)) {}
  ShortString(const std::string& text) : ShortString(std::string_view(text)) {}
  // Copies and moves are a 24-byte copy, plus a count for a shared heap
  // block; they are inline because trees move names constantly.
  ShortString(const ShortString& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(ShortString));
    if (is_heap()) ++heap_.block->refs;
  }
  ShortString(ShortString&& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(ShortString));
    other.inline_.size = 0;
  }
  ShortString& operator=(const ShortString& other) noexcept;
  ShortString& operator=(ShortString&& other) noexcept;
  ~ShortString() {
    if (is_heap()) release();
  }

  std::string_view view() const noexcept {
    return is_heap() ? std::string_view(heap_.block->data, heap_.size)
                     : std::string_view(inline_.bytes, inline_.size);
  }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  bool is_inline() const noexcept { return !is_heap(); }

  friend bool operator==(const ShortString& a, const ShortString& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const ShortString& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const ShortString& a, const char* b) noexcept { return a.view() == b; }
  friend auto operator<=>(const ShortString& a, const ShortString& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  struct HeapBlock {
    std::size_t refs;
    char data[1];
  };
  static constexpr std::uint8_t heap_tag = 0xFF;

  bool is_heap() const noexcept { return inline_.size == heap_tag; }
  void init_heap(std::string_view text);
  void release() noexcept;

  // Copies `n` bytes (at most inline_capacity) with two fixed-size copies
  // that overlap in the middle, instead of a copy of variable length.
  static void copy_short(char* to, const char* from, std::size_t n) noexcept {
    if (n >= 16) {
      std::memcpy(to, from, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }

  // Both layouts end in the same tag byte: an inline length, or heap_tag.
  struct Inline {
    char bytes[inline_capacity];
    std::uint8_t size;
  };
  struct Heap {
    HeapBlock* block;
    std::size_t size;
    char pad[inline_capacity - sizeof(HeapBlock*) - sizeof(std::size_t)];
    std::uint8_t tag;
  };
  union {
    Inline inline_;
    Heap heap_;
  };
};

static_assert(sizeof(ShortString) == 24);

// A fast, unseeded hash over bytes (the multiply-rotate scheme of small
// compiler hashers); maps keyed by names use it so iteration order and
// speed never depend on a random seed. The bytes are taken eight at a time
// as little-endian words, the last few padded with zeros.
inline std::size_t fx_hash(std::string_view bytes) noexcept {
  constexpr std::uint64_t seed = 0x51'7c'c1'b7'27'22'0a'95ULL;
  auto mix = [](std::uint64_t hash, std::uint64_t word) { return (((hash << 5) | (hash >> 59)) ^ word) * seed; };
  auto byte = [](const char* at) { return std::uint64_t{static_cast<unsigned char>(*at)}; };
  auto word32 = [&](const char* at) { return byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24; };
  std::uint64_t hash = 0;
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) hash = mix(hash, word32(p) | word32(p + 4) << 32);
  // The last one to seven bytes are read as two pieces that may overlap in
  // the middle, where they agree, and put together in registers: gathered
  // in memory a byte at a time, they could only be read back as one word
  // after the processor had finished every byte's store.
  if (n >= 4) {
    hash = mix(hash, word32(p) | word32(p + n - 4) << (8 * (n - 4)));
  } else if (n > 0) {
    hash = mix(hash, byte(p) | byte(p + n / 2) << (8 * (n / 2)) | byte(p + n - 1) << (8 * (n - 1)));
  }
  return static_cast<std::size_t>(mix(hash, bytes.size()));
}

struct FxHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return fx_hash(s); }
  std::size_t operator()(const ShortString& s) const noexcept { return fx_hash(s.view()); }
  std::size_t operator()(const std::string& s) const noexcept { return fx_hash(s); }
};

}  // namespace common

template <>
struct std::hash<common::ShortString> {
  std::size_t operator()(const common::ShortString& s) const noexcept { return common::fx_hash(s.view()); }
};
