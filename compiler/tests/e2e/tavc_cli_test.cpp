// The command line of tavc, run as a process: help, version and usage errors,
// their streams and exit statuses, and the arguments reaching the commands.

#include "e2e/tavc_e2e.hpp"

namespace {

namespace fs = std::filesystem;
using tavc_e2e::TavcTest;

constexpr std::string_view about =
    "Tavrin Compiler for the Zelk Programming Language \u2014 Ultra-Optimized for Games & Simulations";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

TEST_F(TavcTest, HelpGoesToTheOutputStreamWhenAskedForAndToTheErrorStreamWithoutArguments) {
  auto asked = tavc({"--help"});
  EXPECT_EQ(asked.status, 0);
  EXPECT_EQ(asked.err, "");
  EXPECT_TRUE(contains(asked.out, about)) << asked.out;
  for (std::string_view command : {"build", "run", "pack", "test", "new", "easy-debug"}) {
    EXPECT_TRUE(contains(asked.out, command)) << command;
  }
  EXPECT_EQ(tavc({"-h"}).out, asked.out);
  EXPECT_EQ(tavc({"help"}).out, asked.out);

  auto bare = tavc({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, asked.out);
}

TEST_F(TavcTest, CommandHelpListsTheOptionsWithValueNamesAndDefaults) {
  auto build = tavc({"build", "--help"});
  EXPECT_EQ(build.status, 0);
  EXPECT_EQ(build.err, "");
  for (std::string_view part : {"-t,--target TARGET=native", "-o,--output OUTPUT", "-L,--log-level LOG_LEVEL=warn",
                                "-e,--easy", "-l,--link LINK", "-O,--opt OPT=2", "--cpp", "<FILE>"}) {
    EXPECT_TRUE(contains(build.out, part)) << part << "\n" << build.out;
  }
  EXPECT_EQ(tavc({"help", "build"}).out, build.out);

  auto run = tavc({"run", "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(contains(run.out, "--output")) << run.out;
  EXPECT_FALSE(contains(run.out, "--log-level")) << run.out;

  auto add = tavc({"pack", "help", "add"});
  EXPECT_EQ(add.status, 0);
  EXPECT_TRUE(contains(add.out, "<PACKAGE>")) << add.out;
  EXPECT_EQ(add.out, tavc({"pack", "add", "-h"}).out);
  EXPECT_EQ(add.out, tavc({"help", "pack", "add"}).out);
}

TEST_F(TavcTest, VersionIsATopLevelFlagOnly) {
  for (std::string_view flag : {"--version", "-V"}) {
    auto version = tavc({std::string(flag)});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tavc 0.1.0\n");
    EXPECT_EQ(version.err, "");
  }
  auto misplaced = tavc({"build", "--version", "main.zk"});
  EXPECT_EQ(misplaced.status, 2);
  EXPECT_EQ(misplaced.out, "");
  EXPECT_TRUE(contains(misplaced.err, "--version")) << misplaced.err;
}

TEST_F(TavcTest, PackWithoutASubcommandShowsItsHelpOnTheErrorStream) {
  auto pack = tavc({"pack"});
  EXPECT_EQ(pack.status, 2);
  EXPECT_EQ(pack.out, "");
  EXPECT_EQ(pack.err, tavc({"pack", "--help"}).out);
  EXPECT_EQ(pack.err, tavc({"pack", "help"}).out);
  for (std::string_view command : {"add", "remove", "publish"}) EXPECT_TRUE(contains(pack.err, command)) << command;
}

// Every usage error ends with status 2 before any command runs: nothing is
// read, nothing is created.
TEST_F(TavcTest, UsageErrorsEndWithStatusTwoAndTouchNothing) {
  tavc_e2e::write_file("main.zk", tavc_e2e::program_ending_with(0));
  struct Case {
    std::vector<std::string> args;
    std::string_view names;  // what the message must mention
  };
  const Case cases[] = {
      {{"frobnicate"}, "frobnicate"},
      {{"build"}, "FILE"},                                   // the file is required
      {{"build", "main.zk", "-t"}, "target"},                // an option without its value
      {{"build", "main.zk", "other.zk"}, "other.zk"},        // an extra value
      {{"run", "-o", "prog", "main.zk"}, "-o"},              // run has no output option
      {{"build", "--frobnicate", "main.zk"}, "--frobnicate"},
      {{"pack", "publish", "now"}, "now"},
      {{"pack", "add"}, "PACKAGE"},
      {{"new"}, "NAME"},
      {{"help", "nothing"}, "nothing"},
  };
  for (const Case& c : cases) {
    auto outcome = tavc(c.args);
    std::string shown = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(outcome.status, 2) << shown;
    EXPECT_EQ(outcome.out, "") << shown;
    EXPECT_TRUE(contains(outcome.err, c.names)) << shown << ": " << outcome.err;
    EXPECT_TRUE(contains(outcome.err, "Usage:")) << shown << ": " << outcome.err;
  }
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"main.zk"});
}

TEST_F(TavcTest, AMisspeltCommandOrOptionNamesTheNearestValidOne) {
  struct Case {
    std::vector<std::string> args;
    std::string_view suggestion;
  };
  const Case cases[] = {
      {{"biuld", "main.zk"}, "'build'"},
      {{"easydebug", "x.zke"}, "'easy-debug'"},
      {{"pack", "remvoe", "foo"}, "'remove'"},
      {{"build", "--tagret", "gpu", "main.zk"}, "'--target'"},
      {{"run", "--eazy", "main.zk"}, "'--easy'"},
  };
  for (const Case& c : cases) {
    auto outcome = tavc(c.args);
    EXPECT_EQ(outcome.status, 2) << c.args.front();
    EXPECT_TRUE(contains(outcome.err, c.suggestion)) << outcome.err;
  }
  // Nothing is suggested for a name that is no slip of any valid one.
  auto far = tavc({"xyz"});
  EXPECT_EQ(far.status, 2);
  EXPECT_FALSE(contains(far.err, "similar")) << far.err;
}

TEST_F(TavcTest, OptionValuesMayFollowOrBeJoinedAndComeAfterTheFile) {
  tavc_e2e::write_file("main.zk", tavc_e2e::program_ending_with(0));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"build", "main.zk", "-o", "first"},
                                               std::vector<std::string>{"build", "-osecond", "main.zk"},
                                               std::vector<std::string>{"build", "--output=third", "main.zk"}}) {
    auto outcome = tavc(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
  }
  for (std::string_view name : {"first.exe", "second.exe", "third.exe"}) EXPECT_TRUE(fs::exists(name)) << name;
}

// Levels are taken as given: a log level that does not read falls back to
// "warn" in the session, and the build goes on.
TEST_F(TavcTest, TheParserTakesAnyLogLevel) {
  tavc_e2e::write_file("main.zk", tavc_e2e::program_ending_with(0));
  for (std::string_view level : {"info", "driver=trace", "loud"}) {
    auto outcome = tavc({"build", "-L", std::string(level), "main.zk"});
    EXPECT_EQ(outcome.status, 0) << level << ": " << outcome.err;
    EXPECT_EQ(outcome.err, "Build succeeded: output.exe\n") << level;
  }
}

TEST_F(TavcTest, TheParserTakesAnyTargetNameAndTheBuildRejectsAnUnknownOne) {
  tavc_e2e::write_file("main.zk", tavc_e2e::program_ending_with(0));
  auto outcome = tavc({"build", "-t", "toaster", "main.zk"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.err.rfind("Build failed: invalid target 'toaster': ", 0) == 0) << outcome.err;
}

// The link names reach the external compiler: an unknown library makes the
// link fail, where the same build with a known one succeeds.
TEST_F(TavcTest, LinkNamesReachTheCompiler) {
  tavc_e2e::write_file("main.zk", tavc_e2e::program_ending_with(0));
  auto with_math = tavc({"build", "-l", "m", "--link", "m", "main.zk"});
  EXPECT_EQ(with_math.status, 0) << with_math.err;
  auto unknown = tavc({"build", "-l", "m", "-l", "zk_no_such_library", "main.zk"});
  EXPECT_EQ(unknown.status, 1);
  // The compiler's own complaint comes first, on the inherited error stream.
  EXPECT_TRUE(contains(unknown.err, "zk_no_such_library")) << unknown.err;
  EXPECT_TRUE(contains(unknown.err, "\nBuild failed: codegen failed: ")) << unknown.err;
}

}  // namespace
