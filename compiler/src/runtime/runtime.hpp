#pragma once

// Runtime selection: a description of the runtime a compiled program would
// need on a platform (its features and how much heap, stack and memory in
// all it may use), chosen from the name of an operating system. Neither
// program asks for one; other programs linking the compiler library do.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace runtime {

// What a runtime offers beyond running code. The codes are fixed: 0, 1 and
// 3 are the ones selection hands out; 2 is kept for GPU offload, which no
// platform description offers yet.
enum class RuntimeFeature : std::uint8_t {
  Allocator = 0,   // a heap
  Threads = 1,     // threads of the host
  Gpu = 2,         // offload to a graphics device
  FileSystem = 3,  // files, folders and processes of a full operating system
};

// The default suits a hosted system that is not known by name.
struct RuntimeConfig {
  std::vector<RuntimeFeature> features{RuntimeFeature::Allocator, RuntimeFeature::Threads};
  std::size_t heap_size = 16 * 1024 * 1024;
  std::size_t stack_size = 2 * 1024 * 1024;
  std::size_t memory_limit = 64 * 1024 * 1024;

  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

// The platform a runtime is chosen for. Only `os` decides the choice; `arch`
// (such as "x86_64") describes the platform further for the caller's own use.
struct RuntimeTarget {
  std::string os;
  std::string arch;
};

// The description for `target.os`, compared whole and case-sensitively:
// "wasm" and "bare-metal" get a small heap and stack and only the allocator;
// "linux", "macos" and "windows" get the default sizes with threads and the
// file system; any other name gets the default description.
RuntimeConfig select_runtime(const RuntimeTarget& target);

}  // namespace runtime
