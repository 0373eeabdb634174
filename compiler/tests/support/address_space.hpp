#pragma once

// Running a program under a limit on its address space, as `ulimit -v`
// does, so that its memory runs out at a size a test can reach.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace test_support {

// A program built with AddressSanitizer reserves far more address space
// than any such limit leaves, and stops when an allocation fails: the
// limit can only be tried on a plain build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_space_limits_work = false;
#else
inline constexpr bool address_space_limits_work = true;
#endif
inline constexpr const char* address_space_limits_skipped =
    "AddressSanitizer reserves more address space than the limit leaves, and stops where memory runs out";

// The child, started by the shell once it has set the limit (in MiB).
inline platform::ProcessSpec within_address_space(platform::ProcessSpec child, std::size_t mebibytes) {
  std::vector<std::string> args{"-c", "ulimit -v \"$0\" && exec \"$@\"", std::to_string(mebibytes * 1024),
                                std::move(child.program)};
  args.insert(args.end(), std::make_move_iterator(child.args.begin()), std::make_move_iterator(child.args.end()));
  child.program = "/bin/sh";
  child.args = std::move(args);
  return child;
}

}  // namespace test_support
