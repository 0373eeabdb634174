// Memory that runs out: tavc says what it was working on and ends with
// status 1, never with an abort, and leaves nothing of its own behind.

#include <dirent.h>

#include <string>
#include <vector>

#include "tavc_e2e.hpp"

namespace {

using tavc_e2e::Outcome;
using tavc_e2e::program_ending_with;
using tavc_e2e::read_file;
using tavc_e2e::write_file;
namespace fs = std::filesystem;

// Room for tavc to build and run a small program (the C compiler, which
// inherits the limit, included), and far less than the large source below
// needs.
constexpr std::size_t limit_mib = 128;

// About 16 MB of easy syntax: its conversion alone needs more than the limit.
std::string large_easy_source() {
  std::string text;
  for (int i = 0; text.size() < (16u << 20); ++i) {
    std::string n = std::to_string(i);
    text += "var n" + n + " = " + n + "\nif n" + n + " > 5\n    println big number\nelse\n    println small\n";
  }
  return text;
}

class OutOfMemory : public tavc_e2e::TavcTest {
 protected:
  void SetUp() override {
    TavcTest::SetUp();
    if (!test_support::address_space_limits_work) GTEST_SKIP() << test_support::address_space_limits_skipped;
  }

  Outcome limited(std::vector<std::string> args) { return tavc(std::move(args), {{"LC_ALL", "C"}}, limit_mib); }

  // Whether a process started from the test's folder still runs.
  bool something_of_ours_runs() const {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(proc)) {
      std::string name = entry->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string line = read_file(fs::path("/proc") / name / "cmdline");
      if (line.find(dir_.string()) != std::string::npos) found = true;
    }
    closedir(proc);
    return found;
  }
};

TEST_F(OutOfMemory, ALargeSourceEndsEveryCommandWithAMessage) {
  write_file("small.zk", program_ending_with(3));
  Outcome small = limited({"run", "small.zk"});
  ASSERT_EQ(small.status, 3) << "the limit leaves room for a small program: " << small.err;
  fs::remove("output.exe");

  write_file("big.zke", large_easy_source());
  const std::string build_failed = "Build failed: out of memory while compiling 'big.zke'\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"build", "big.zke"}, "", build_failed},
      {{"run", "big.zke"}, "", build_failed},
      {{"build", "-o", "big", "big.zke"}, "", build_failed},
      {{"test", "big.zke"},
       "  \x1b[1;37mtest\x1b[0m big.zke ... \x1b[1;31mFAILED\x1b[0m\n",
       "   \x1b[1;34mRunning Zelk tests\x1b[0m\n\n"
       "  \x1b[2mout of memory while compiling 'big.zke'\x1b[0m\n\n"
       "  \x1b[1;31m0 passed, 1 failed, 1 total\x1b[0m\n"},
      {{"easy-debug", "big.zke"}, "", "error: out of memory while converting 'big.zke'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Outcome outcome = limited(c.args);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"big.zke", "small.zk"})) << "nothing is left behind";
  }
}

// What a test program writes is kept whole; one that never stops writing
// fails its test once the memory is used up, is stopped, and the run goes
// on with the next file.
TEST_F(OutOfMemory, ATestProgramThatWritesWithoutEndFailsAlone) {
  const std::string line(1000, 'x');
  write_file("tests/endless.zk", "Program P {\n    Function main() -> Int {\n        while (1 < 2) {\n"
                                 "            PrintLine(\"" + line + "\");\n        }\n        Return 0;\n    }\n}\n");
  write_file("tests/passing.zk", program_ending_with(0));
  Outcome outcome = limited({"test", "tests"});
  EXPECT_NE(outcome.out.find("  \x1b[1;37mtest\x1b[0m endless.zk ... \x1b[1;31mFAILED\x1b[0m\n"), std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("  \x1b[1;37mtest\x1b[0m passing.zk ... \x1b[1;32mok\x1b[0m\n"), std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.err.find("  \x1b[2mout of memory while testing 'tests/endless.zk'\x1b[0m\n"), std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("  \x1b[1;31m1 passed, 1 failed, 2 total\x1b[0m\n"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(something_of_ours_runs()) << "the endless program was stopped";
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"tests"})) << "its program is removed";
}

}  // namespace
