#pragma once

// Building and running game programs in tests: the generated C++ is compiled
// with g++ against the stand-in engine header and run for the engine's one
// frame.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/files.hpp"

namespace game_run {

namespace fs = std::filesystem;

// Runs `program` with both output streams captured and no input.
inline platform::ProcessOutcome run(const std::string& program, std::vector<std::string> args = {}) {
  auto outcome = platform::run_process(
      {program, std::move(args), {}, platform::Stream::Capture, platform::Stream::Capture, true});
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
  if (outcome.ok()) return *outcome;
  platform::ProcessOutcome not_started;
  not_started.exit_code = -1;
  return not_started;
}

// Compiles the game C++ file `cpp` with g++ against the stand-in engine
// header, without a single warning, and gives the executable's path; empty
// when it did not compile.
inline std::string compile_game(const fs::path& cpp, const fs::path& dir) {
  auto exe = (dir / "game_prog").string();
  auto compiled =
      run("g++", {"-std=c++20", "-Wall", "-Werror", "-I", ZK_TEST_DATA "/game_runtime", "-o", exe, cpp.string()});
  EXPECT_EQ(compiled.exit_code, 0) << compiled.out << compiled.err << test_support::read_file(cpp);
  if (compiled.exit_code != 0) return {};
  return exe;
}

// Compiles the game C++ file `cpp` as `compile_game` does, runs it and gives
// what it printed.
inline std::string run_game(const fs::path& cpp, const fs::path& dir) {
  std::string exe = compile_game(cpp, dir);
  if (exe.empty()) return {};
  auto game_run = run(exe);
  EXPECT_EQ(game_run.exit_code, 0) << game_run.err;
  return game_run.out;
}

// A fresh folder for the running test, named after `prefix` and the test.
inline fs::path scratch_dir(const std::string& prefix) {
  std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(test.begin(), test.end(), '/', '_');  // a parameterised test's name holds one
  auto dir = fs::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()) + "_" + test);
  fs::create_directories(dir);
  return dir;
}

}  // namespace game_run
