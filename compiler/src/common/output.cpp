/*
 * Flushes the standard output at the end of a program and turns a failed write to either stream
 * into exit status 1, naming a failed output on the error stream.
 */
#include "common/output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/core.h>

namespace common {

int status_after_output(int status, int output_error) {
  bool out_failed = std::fflush(stdout) != 0;
  // errno is read right after the failed flush, and only when the caller passed no earlier error
  // number.
  if (out_failed && output_error == 0) output_error = errno;
  out_failed = out_failed || std::ferror(stdout) != 0;
  if (out_failed) {
    std::string line = fmt::format("error: cannot write to the standard output: {}\n",
                                   output_error != 0 ? std::strerror(output_error) : "the write failed");
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  bool err_failed = std::ferror(stderr) != 0;
  return (out_failed || err_failed) && status == 0 ? 1 : status;
}

}  // namespace common
