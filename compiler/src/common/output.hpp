#pragma once

// The end of a program whose output may not all have arrived: a reader of a
// pipe that stopped reading, a full disk. Such a program goes on with its
// work and its cleaning up, and ends as failed instead of as done.

namespace common {

// The exit status of a program that would end with `status`, once what it
// wrote is flushed: when a write to the standard output or error stream
// failed, a success becomes status 1, and a failed standard output is
// named on the error stream, with the system's text for `output_error`
// (the error number of the first failed write to it, 0 when unknown).
int status_after_output(int status, int output_error = 0);

}  // namespace common
