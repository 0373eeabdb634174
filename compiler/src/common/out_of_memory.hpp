#pragma once

// Memory that runs out ends the work at hand, never the process with an
// abort: each program catches it where it knows what it was working on, says
// so, and ends with status 1.

#include <new>
#include <string>
#include <string_view>

namespace common {

// "out of memory while {doing} '{subject}'", the subject shown escaped.
std::string out_of_memory_message(std::string_view doing, std::string_view subject);

// Writes the text to the error stream as it is, after anything still waiting
// on the output stream; it allocates nothing, so it works when memory has
// run out.
void write_error_text(std::string_view text) noexcept;

// Runs `work` for an exit status. When memory runs out inside it, `line`,
// made beforehand so that nothing has to be allocated then, goes to the
// error stream and the status is 1.
template <class Work>
int status_unless_out_of_memory(std::string_view line, Work&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    write_error_text(line);
    return 1;
  }
}

}  // namespace common
