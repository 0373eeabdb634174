#pragma once

#include <string_view>

namespace common {

// The exit status of a fatal stop.
inline constexpr int fatal_exit_status = 101;

// Writes `message` and a line feed to the error stream and ends the process
// at once with status 101. Files already written stay. Used for broken
// internal invariants and for the few stops the programs make on purpose.
[[noreturn]] void fatal(std::string_view message);

}  // namespace common
