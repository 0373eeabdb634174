/*
 * Formats out-of-memory messages and writes error text with plain stdio calls.
 */
#include "common/out_of_memory.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "common/debug_text.hpp"

namespace common {

std::string out_of_memory_message(std::string_view doing, std::string_view subject) {
  return fmt::format("out of memory while {} '{}'", doing, shown_text(subject));
}

void write_error_text(std::string_view text) noexcept {
  // Output still buffered goes out first, so the error text follows it.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace common
