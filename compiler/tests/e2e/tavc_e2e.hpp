#pragma once

// Support for the end-to-end tests of the tavc program: each test runs the real
// binary as a process inside a fresh temporary folder, with the package home
// inside that folder and the registry on a loopback port nobody listens on.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "support/address_space.hpp"
#include "support/files.hpp"

namespace tavc_e2e {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

using test_support::read_file;
using test_support::write_file;

// A Zelk program whose entry function prints `line` and ends with `status`.
inline std::string program_ending_with(int status, std::string_view line = "hello") {
  return "Program P {\n    Function main() -> Int {\n        PrintLine(\"" + std::string(line) +
         "\");\n        Return " + std::to_string(status) + ";\n    }\n}\n";
}

// A program that does not parse.
inline constexpr std::string_view broken_program = "Program P {\n    Function main() {\n        var x = ;\n    }\n}\n";

class TavcTest : public testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("zk_tavc_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The programs tavc builds land in the current folder.
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // Runs tavc with `args` in the test's folder and captures both streams,
  // within an address space of that many MiB when one is given.
  Outcome tavc(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
               std::optional<std::size_t> address_space_mib = std::nullopt) {
    env.emplace_back("ZK_HOME", (dir_ / "home").string());
    bool registry_given =
        std::any_of(env.begin(), env.end(), [](const auto& e) { return e.first == "ZK_REGISTRY_URL"; });
    if (!registry_given) env.emplace_back("ZK_REGISTRY_URL", "http://127.0.0.1:1");
    env.emplace_back("NO_COLOR", "1");
    platform::ProcessSpec child{ZK_TAVC_PATH, std::move(args), std::move(env), platform::Stream::Capture,
                               platform::Stream::Capture};
    if (address_space_mib) child = test_support::within_address_space(std::move(child), *address_space_mib);
    // A tavc that waits for ever (on a FIFO, say) fails its test instead of
    // holding up the suite.
    child.time_limit = std::chrono::seconds(120);
    auto result = platform::run_process(child);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    if (!result.ok()) return {};
    EXPECT_FALSE(result->timed_out) << "tavc did not finish";
    return Outcome{result->exit_code, std::move(result->out), std::move(result->err)};
  }

  // The names of the folder's entries.
  std::vector<std::string> entries(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  fs::path old_cwd_;
};

}  // namespace tavc_e2e
