// The test runner of tavc ("tavc test"), run as a process: which files it
// takes, its coloured lines on each stream, the summary and the exit status.

#include "e2e/tavc_e2e.hpp"

namespace {

namespace fs = std::filesystem;
using tavc_e2e::TavcTest;
using tavc_e2e::write_file;

constexpr std::string_view heading = "   \x1b[1;34mRunning Zelk tests\x1b[0m\n\n";
constexpr std::string_view ok = "\x1b[1;32mok\x1b[0m\n";
constexpr std::string_view failed = "\x1b[1;31mFAILED\x1b[0m\n";

std::string test_line(std::string_view name, std::string_view verdict) {
  return "  \x1b[1;37mtest\x1b[0m " + std::string(name) + " ... " + std::string(verdict);
}

std::string summary(int passed, int failed_count, int total) {
  std::string_view colour = failed_count == 0 ? "1;32" : "1;31";
  return "\n  \x1b[" + std::string(colour) + "m" + std::to_string(passed) + " passed, " + std::to_string(failed_count) +
         " failed, " + std::to_string(total) + " total\x1b[0m\n";
}

// A program that writes three lines to its error stream, the middle one
// empty, and fails.
const std::string failing_program =
    "Program Fail {\n    Function main() -> Int {\n"
    "        Exec(\"echo first >&2; echo >&2; echo third >&2\");\n"
    "        Return 1;\n    }\n}\n";

// Files the runner must not take: other extensions, a name that is only an
// extension, the extension in capitals, and a file inside a subfolder.
void write_distractors(const fs::path& folder) {
  write_file(folder / "notes.txt", "not a test");
  write_file(folder / ".zk", tavc_e2e::program_ending_with(1));
  write_file(folder / "upper.ZK", tavc_e2e::program_ending_with(1));
  write_file(folder / "sub" / "nested.zk", tavc_e2e::program_ending_with(1));
}

// The test files' names in the order the system lists the folder.
std::vector<std::string> listing_order(const fs::path& folder, const std::vector<std::string>& tests) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (std::find(tests.begin(), tests.end(), name) != tests.end()) names.push_back(name);
  }
  return names;
}

TEST_F(TavcTest, ARunWithPassingFailingAndBrokenFilesReportsEachAndFails) {
  write_file("suite/pass.zk", tavc_e2e::program_ending_with(0, "this output is discarded"));
  write_file("suite/fail.zk", failing_program);
  write_file("suite/broken.zk", tavc_e2e::broken_program);
  write_distractors("suite");

  auto run = tavc({"test", "suite"});
  EXPECT_EQ(run.status, 1);

  std::string expected_out;
  std::vector<std::string> order = listing_order("suite", {"pass.zk", "fail.zk", "broken.zk"});
  for (const std::string& name : order) expected_out += test_line(name, name == "pass.zk" ? ok : failed);
  EXPECT_EQ(run.out, expected_out);

  // The error stream: the heading, each failure's detail in file order, the
  // red summary.
  const std::string run_detail = "    first\n    \n    third\n";
  const std::string build_detail = "  \x1b[2mparsing failed: ";
  ASSERT_TRUE(run.err.rfind(heading, 0) == 0) << run.err;
  std::string tail = summary(1, 2, 3);
  ASSERT_GE(run.err.size(), heading.size() + tail.size());
  EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail);
  std::size_t run_at = run.err.find(run_detail);
  std::size_t build_at = run.err.find(build_detail);
  ASSERT_NE(run_at, std::string::npos) << run.err;
  ASSERT_NE(build_at, std::string::npos) << run.err;
  bool fail_listed_first = std::find(order.begin(), order.end(), "fail.zk") <
                           std::find(order.begin(), order.end(), "broken.zk");
  EXPECT_EQ(run_at < build_at, fail_listed_first) << run.err;
  // The diagnostics report comes before the build failure's own line.
  EXPECT_NE(run.err.find("\x1b[1;31merror\x1b[0m"), std::string::npos) << run.err;
  EXPECT_LT(run.err.find("\x1b[1;31merror\x1b[0m"), build_at) << run.err;

  // The program of the last run is removed; nothing else is left behind.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"suite"});
}

TEST_F(TavcTest, PassingTestsOfBothSyntaxesGiveTheGreenSummary) {
  write_file("suite/plain.zk", tavc_e2e::program_ending_with(0));
  // Built in easy syntax because of its extension alone.
  write_file("suite/easy.zke", "var x = 1\nif x > 0\n    println positive\n");
  auto run = tavc({"test", "suite"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string expected_out;
  for (const std::string& name : listing_order("suite", {"plain.zk", "easy.zke"})) {
    expected_out += test_line(name, ok);
  }
  EXPECT_EQ(run.out, expected_out);
  EXPECT_EQ(run.err, std::string(heading) + summary(2, 0, 2));
  EXPECT_FALSE(fs::exists("output.exe"));
}

TEST_F(TavcTest, ASingleFileIsTheOneTest) {
  write_file("one.zk", tavc_e2e::program_ending_with(0));
  auto run = tavc({"test", "one.zk"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, test_line("one.zk", ok));
  EXPECT_EQ(run.err, std::string(heading) + summary(1, 0, 1));
}

TEST_F(TavcTest, AFolderWithoutTestFilesOnlyWarns) {
  write_distractors("suite");
  auto run = tavc({"test", "suite"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "\x1b[1;33mwarning\x1b[0m: no test files found\n");
}

TEST_F(TavcTest, AMissingPathIsOneTestThatFailsToBuild) {
  auto run = tavc({"test", "missing.zk"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, test_line("missing.zk", failed));
  EXPECT_EQ(run.err, std::string(heading) +
                         "  \x1b[2mcannot read source 'missing.zk': No such file or directory\x1b[0m\n" +
                         summary(0, 1, 1));
}

// A subfolder whose name has a test extension is taken like a file, and its
// build fails at reading.
TEST_F(TavcTest, ASubfolderNamedLikeATestIsTakenAsOne) {
  fs::create_directories("suite/folder.zk");
  auto run = tavc({"test", "suite"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, test_line("folder.zk", failed));
  EXPECT_NE(run.err.find("  \x1b[2mcannot read source 'suite/folder.zk': "), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with(summary(0, 1, 1))) << run.err;
}

TEST_F(TavcTest, AFailureWithOnlyWhiteSpaceOnItsErrorStreamShowsNoDetail) {
  write_file("quiet.zk",
             "Program Quiet {\n    Function main() -> Int {\n"
             "        Exec(\"echo >&2\");\n        Return 2;\n    }\n}\n");
  auto run = tavc({"test", "quiet.zk"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, test_line("quiet.zk", failed));
  EXPECT_EQ(run.err, std::string(heading) + summary(0, 1, 1));
  EXPECT_FALSE(fs::exists("output.exe"));
}

TEST_F(TavcTest, APathWithoutAFileNameStopsWith101) {
  auto run = tavc({"test", ""});
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.rfind(heading, 0) == 0) << run.err;
}

}  // namespace

namespace tavc_e2e {
namespace {

// A test program gets no standard input: one that reads a line sees the end
// of input, even when tavc itself was given lines to read.
TEST_F(TavcTest, TestProgramsReadNoInput) {
  write_file(dir_ / "reads.zk",
             "Program P {\n    Function main() -> Int {\n        var line = ReadLine();\n"
             "        if (line == \"given\") { Return 1; }\n        Return 0;\n    }\n}\n");
  platform::ProcessSpec child{"sh", {"-c", "printf 'given\\n' | \"$0\" test reads.zk", ZK_TAVC_PATH},
                             {{"ZK_HOME", (dir_ / "home").string()}, {"NO_COLOR", "1"}},
                             platform::Stream::Capture, platform::Stream::Capture};
  auto outcome = platform::run_process(child);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 0) << outcome->out << outcome->err;
}

}  // namespace
}  // namespace tavc_e2e
