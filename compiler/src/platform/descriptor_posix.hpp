// The POSIX side of the platform layer: a file descriptor that is closed on
// every way out of a scope. Included by the layer's own POSIX sources only.
#pragma once

#ifndef _WIN32

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/result.hpp"

namespace platform::posix {

inline common::Error system_error(int code) { return common::Error{std::strerror(code)}; }

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  // Closes now, reporting what close says: a delayed write error shows here.
  int close_checked() {
    int result = close(std::exchange(fd, -1));
    return result == 0 ? 0 : errno;
  }
  // Takes the other descriptor's place; the one held so far is closed.
  void replace_with(int value) {
    if (fd >= 0) close(fd);
    fd = value;
  }
};

}  // namespace platform::posix

#endif
