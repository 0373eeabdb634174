#pragma once

// The commands of tavc: build, run, pack, test, new and easy-debug, each
// running to an exit status. Results, progress and errors go to the error
// stream; the test runner's per-file lines and the text of easy-debug go to
// the output stream.

#include <filesystem>
#include <vector>

#include "common/result.hpp"
#include "main/cli.hpp"
#include "platform/platform.hpp"

namespace tavc {

// The path joined to the current folder and normalised lexically, without
// touching the file system; the path as given when that cannot be formed,
// or would be too long for the system to take.
std::filesystem::path absolute_or_given(const std::filesystem::path& path);

// The exit code of a program that was started and waited for. A program that
// could not be started stops tavc with status 101, naming the program.
int run_built_program(const common::Result<platform::ProcessOutcome>& started, const std::filesystem::path& program);

// The entries of a directory listing whose extension is exactly "zk" or
// "zke", in listing order. Entries that cannot be read end the listing;
// subdirectories are listed like files and never entered.
std::vector<std::filesystem::path> collect_test_files(std::filesystem::directory_iterator listing);

// Runs one command and gives the process's exit status. Some failures stop
// the process on the spot with status 101 instead.
int run_command(const Commands& commands);

// The program: reads the command line and runs its command.
int main(int argc, char** argv);

}  // namespace tavc
