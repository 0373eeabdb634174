// Runtime selection: the description chosen for each operating-system name,
// and the default that every other name gets.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runtime {
namespace {

using Features = std::vector<RuntimeFeature>;

// One mebibyte, 1048576 bytes, so 16 * MiB is the 16777216 and 64 * MiB the 67108864 that the
// default is checked against.
constexpr std::size_t MiB = 1024 * 1024;

// A default-built config is pinned to exact byte counts: a 16 MiB heap, a 2 MiB stack and a 64 MiB
// memory limit.
TEST(RuntimeConfig, TheDefaultIsAHostedSystemWithoutAName) {
  const RuntimeConfig config;
  EXPECT_EQ(config.features, (Features{RuntimeFeature::Allocator, RuntimeFeature::Threads}));
  EXPECT_EQ(config.heap_size, 16777216u);
  EXPECT_EQ(config.stack_size, 2097152u);
  EXPECT_EQ(config.memory_limit, 67108864u);
  // The codes are part of the interface.
  EXPECT_EQ(static_cast<int>(RuntimeFeature::Allocator), 0);
  EXPECT_EQ(static_cast<int>(RuntimeFeature::Threads), 1);
  EXPECT_EQ(static_cast<int>(RuntimeFeature::FileSystem), 3);
}

TEST(SelectRuntime, ComparesTheWholeNameCaseSensitively) {
  struct Case {
    std::string os;
    Features features;
    std::size_t heap_size;
    std::size_t stack_size;
  };
  const Features small = {RuntimeFeature::Allocator};
  const Features hosted = {RuntimeFeature::Allocator, RuntimeFeature::Threads, RuntimeFeature::FileSystem};
  // The unknown names expect whatever the default holds, so this table follows any change to the
  // default features.
  const Features fallback = RuntimeConfig{}.features;
  const std::vector<Case> cases = {
      {"wasm", small, 4 * MiB, 64 * 1024},
      {"bare-metal", small, 4 * MiB, 64 * 1024},
      {"linux", hosted, 16 * MiB, 2 * MiB},
      {"macos", hosted, 16 * MiB, 2 * MiB},
      {"windows", hosted, 16 * MiB, 2 * MiB},
      // Look-alikes of the listed names are unknown.
      {"Windows", fallback, 16 * MiB, 2 * MiB},
      {"Linux", fallback, 16 * MiB, 2 * MiB},
      {"WASM", fallback, 16 * MiB, 2 * MiB},
      {"wasm32", fallback, 16 * MiB, 2 * MiB},
      {"bare_metal", fallback, 16 * MiB, 2 * MiB},
      {"linux ", fallback, 16 * MiB, 2 * MiB},
      {"mac", fallback, 16 * MiB, 2 * MiB},
      {std::string("linux\0", 6), fallback, 16 * MiB, 2 * MiB},
      {"", fallback, 16 * MiB, 2 * MiB},
      {"freebsd", fallback, 16 * MiB, 2 * MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("os \"" + c.os + "\"");
    // The further field never changes the choice.
    for (const char* arch : {"", "x86_64", "wasm"}) {
      const RuntimeConfig config = select_runtime(RuntimeTarget{c.os, arch});
      EXPECT_EQ(config.features, c.features);
      // Capacity must equal size, so the chosen list carries no spare room; for small that is
      // exactly 1.
      EXPECT_EQ(config.features.capacity(), c.features.size());
      EXPECT_EQ(config.heap_size, c.heap_size);
      EXPECT_EQ(config.stack_size, c.stack_size);
      // Every name, known or not, gets the same 64 MiB memory limit.
      EXPECT_EQ(config.memory_limit, 64 * MiB);
    }
  }
  // Whole-config equality: an unlisted name yields exactly the default, field for field.
  EXPECT_EQ(select_runtime(RuntimeTarget{"plan9", ""}), RuntimeConfig{});
  EXPECT_EQ(select_runtime(RuntimeTarget{"wasm", ""}), select_runtime(RuntimeTarget{"bare-metal", ""}));
}

}  // namespace
}  // namespace runtime
