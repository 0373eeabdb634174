#pragma once

// A small stand-in for the game engine's runtime header, enough to compile
// and run generated game programs in tests. The engine runs one frame and
// says "shutdown" when it ends.

#include <cmath>
#include <cstdint>
#include <cstdio>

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

class Engine {
 public:
  void init(int, char**) {}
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

// The engine's console: writes one value without a line end, as the C
// runtime's print functions do, and gives 0.
inline std::int64_t _zk_print(std::int64_t value) {
  std::printf("%lld", static_cast<long long>(value));
  return 0;
}
// A float as the C runtime writes it: a NaN is "nan" whatever its sign bit,
// and the infinities are "inf" and "-inf".
inline std::int64_t _zk_print(double value) {
  if (std::isnan(value)) {
    std::printf("nan");
  } else if (std::isinf(value)) {
    std::printf(value < 0 ? "-inf" : "inf");
  } else {
    std::printf("%g", value);
  }
  return 0;
}
inline std::int64_t _zk_print(const char* text) {
  std::printf("%s", text);
  return 0;
}
