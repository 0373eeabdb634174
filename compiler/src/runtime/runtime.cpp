#include "runtime/runtime.hpp"

#include <string_view>
#include <utility>

namespace runtime {

RuntimeConfig select_runtime(const RuntimeTarget& target) {
  const std::string_view os = target.os;
  RuntimeConfig config;
  // A fresh list replaces the default one rather than being assigned into
  // it, so each description holds exactly as much room as it has features.
  if (os == "wasm" || os == "bare-metal") {
    config.features = std::vector<RuntimeFeature>{RuntimeFeature::Allocator};
    config.heap_size = 4 * 1024 * 1024;
    config.stack_size = 64 * 1024;
    return config;
  }
  if (os == "linux" || os == "macos" || os == "windows") {
    config.features =
        std::vector<RuntimeFeature>{RuntimeFeature::Allocator, RuntimeFeature::Threads, RuntimeFeature::FileSystem};
  }
  return config;
}

}  // namespace runtime
