/*
 * Writes a fatal message to the error stream, then ends the process.
 */
#include "common/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace common {

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  // _Exit need not flush streams, hence the explicit flushes above.
  std::_Exit(fatal_exit_status);
}

}  // namespace common
