#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/display.hpp"
#include "common/result.hpp"

namespace driver::target {

// What a build produces. A one-byte value copied by value; the enumerator's
// number is its position in the table of default extensions. The backend
// dispatcher switches on `value`: Gpu goes to the SPIR-V writer, Game to the
// C++20 writer, every other target to the C backend.
struct Target {
  enum Value : std::uint8_t { Native, Wasm, Gpu, Game, Kernel, Server, Desktop, Mobile };

  Value value = Native;

  constexpr Target() = default;
  constexpr Target(Value v) : value(v) {}  // NOLINT: implicit, so `Target t = Target::Gpu;` reads naturally

  // Accepts exactly "native", "wasm", "gpu", "ai" (another spelling of gpu),
  // "game", "kernel", "server", "desktop" and "mobile", byte for byte: no case
  // folding, no trimming. Anything else fails with "unknown target '{}'".
  static common::Result<Target> from_str(std::string_view text);

  // "output" followed by the target's extension: "output.exe", "output.wasm",
  // "output.spv", "output.zkg", "output.o", then "output.exe" three times.
  static std::string default_output_name(Target target);

  friend constexpr bool operator==(Target a, Target b) { return a.value == b.value; }
};

static_assert(sizeof(Target) == 1);

// The display text: "native", "wasm", "gpu", "game", "kernel", "server",
// "desktop", "mobile". A target read from "ai" displays as "gpu". fmt and
// streams write the same text.
std::string_view to_string(Target target);
std::ostream& operator<<(std::ostream& out, Target target);

// The debug text: the variant name, "Native" to "Mobile".
void debug_write(std::string& out, Target target);

}  // namespace driver::target

template <>
struct fmt::formatter<driver::target::Target> : common::DisplayFormatter<&driver::target::to_string> {};
