#pragma once

// A small stand-in for the game engine's runtime header, enough to compile
// and run generated game programs in tests. The engine runs one frame; its
// init calls `tav::test_hook`, which each test program defines to call the
// program's own functions.

#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace tav {

struct float4 {
  float x = 0, y = 0, z = 0, w = 0;
  static float4 add(float4 a, float4 b) { return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }
};
struct float4x4 {
  float4 rows[4];
};
struct Quat {
  float x = 0, y = 0, z = 0, w = 1;
};

void test_hook();

class Engine {
 public:
  void init(int, char**) { test_hook(); }
  bool running() { return frames_left_-- > 0; }
  double delta_time() { return 1.0 / 60.0; }
  void update_ecs(float) {}
  void physics_step(float) {}
  void render() {}
  void shutdown() { std::puts("shutdown"); }

 private:
  int frames_left_ = 1;
};

}  // namespace tav

// Prints one value on a line of its own and gives 0.
template <class T>
std::int64_t _zk_print(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    std::puts(value ? "true" : "false");
  } else if constexpr (std::is_floating_point_v<T>) {
    std::printf("%g\n", static_cast<double>(value));
  } else if constexpr (std::is_integral_v<T>) {
    std::printf("%lld\n", static_cast<long long>(value));
  } else {
    std::printf("%s\n", static_cast<const char*>(value));
  }
  return 0;
}
