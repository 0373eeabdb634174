// The build, run, pack, new and easy-debug commands of tavc, run as a process:
// what each prints on which stream, what it leaves on disk, and its status.

#include "e2e/tavc_e2e.hpp"

namespace {

using tavc_e2e::read_file;
namespace fs = std::filesystem;
using tavc_e2e::TavcTest;
using tavc_e2e::write_file;

// rfind from position 0 can only match at index 0, so this is true exactly when head is a prefix
// of text. An empty head always matches.
bool starts_with(std::string_view text, std::string_view head) { return text.rfind(head, 0) == 0; }

TEST_F(TavcTest, BuildReportsTheProducedFile) {
  // program_ending_with(0) prints "hello" and returns 0. With no -o, the product is output.exe in
  // the current folder, which SetUp made the test's own temporary folder.
  write_file("main.zk", tavc_e2e::program_ending_with(0));
  auto plain = tavc({"build", "main.zk"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "Build succeeded: output.exe\n");
  EXPECT_TRUE(fs::exists("output.exe"));

  // With -o prog, tavc appends ".exe" and reports prog.exe. The "-O 0" pair is taken before the
  // source name.
  auto named = tavc({"build", "-o", "prog", "-O", "0", "main.zk"});
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.err, "Build succeeded: prog.exe\n");
  EXPECT_TRUE(fs::exists("prog.exe"));
}

// The failure line comes first, then the diagnostics report; run prints the
// same for the same source.
TEST_F(TavcTest, AFailedBuildPrintsItsLineThenTheDiagnosticsUnderBuildAndRun) {
  write_file("bad.zk", tavc_e2e::broken_program);
  auto build = tavc({"build", "bad.zk"});
  EXPECT_EQ(build.status, 1);
  EXPECT_EQ(build.out, "");
  ASSERT_TRUE(starts_with(build.err, "Build failed: parsing failed: ")) << build.err;
  // Drops the failure line: the report is everything after the first newline. It opens with the
  // coloured error label even though the tavc helper sets NO_COLOR.
  std::string_view report = std::string_view(build.err).substr(build.err.find('\n') + 1);
  EXPECT_TRUE(starts_with(report, "\x1b[1;31merror\x1b[0m")) << build.err;

  auto run = tavc({"run", "bad.zk"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // run builds before it starts anything, so the same broken source gives the same stderr as
  // build. The entries check shows that neither command left a file beside the source.
  EXPECT_EQ(run.err, build.err);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"bad.zk"});
}

TEST_F(TavcTest, AMissingSourceFailsWithTheReadError) {
  auto build = tavc({"build", "missing.zk"});
  EXPECT_EQ(build.status, 1);
  // The text after the last colon is the system's description of the failed read.
  EXPECT_EQ(build.err, "Build failed: cannot read source 'missing.zk': No such file or directory\n");
}

TEST_F(TavcTest, RunPassesTheProgramsStreamsAndExitStatusThrough) {
  write_file("three.zk", tavc_e2e::program_ending_with(3, "three"));
  auto run = tavc({"run", "three.zk"});
  // run's status is the program's own Return value, 3 here. Its stdout is the program's PrintLine
  // output, and tavc adds nothing to stderr.
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "three\n");
  EXPECT_EQ(run.err, "");

  write_file("zero.zk", tavc_e2e::program_ending_with(0, "zero"));
  auto zero = tavc({"run", "-O", "0", "zero.zk"});
  EXPECT_EQ(zero.status, 0);
  EXPECT_EQ(zero.out, "zero\n");
}

TEST_F(TavcTest, RunConvertsEasySyntaxByExtensionOrFlag) {
  // In easy syntax, indentation marks the if's body and println takes bare words. "big" is printed
  // because x is 2, which is greater than 1.
  std::string easy = "var x = 2\nif x > 1\n    println big\nprintln done\n";
  write_file("prog.zke", easy);
  write_file("prog.txt", easy);
  // Conversion happens either for the .zke extension or for any name given with -e.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"run", "prog.zke"},
                                               std::vector<std::string>{"run", "-e", "prog.txt"}}) {
    auto run = tavc(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "big\ndone\n");
  }
  // Without -e, prog.txt is parsed as plain syntax, and the build fails with status 1.
  EXPECT_EQ(tavc({"run", "prog.txt"}).status, 1);
}

// A GPU module is no program: the build succeeds and starting it stops tavc.
TEST_F(TavcTest, RunOfAProductThatIsNoProgramStopsWith101) {
  write_file("main.zk", "Program P {\n    Function main() -> Int {\n        Return 0;\n    }\n}\n");
  auto run = tavc({"run", "-t", "gpu", "main.zk"});
  // tavc names a missing backend in its message, so the test is skipped rather than failed on such
  // builds.
  if (run.err.find("not available in this build") != std::string::npos) {
    GTEST_SKIP() << "this build has no GPU backend: " << run.err;
  }
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "");
  // The path in the message is absolute, under dir_. output.spv stays on disk even though it could
  // not be started.
  EXPECT_TRUE(starts_with(run.err, "failed to run compiled binary '" + (dir_ / "output.spv").string() + "': "))
      << run.err;
  EXPECT_TRUE(fs::exists("output.spv"));
}

TEST_F(TavcTest, NewWritesTheProjectTemplateAndKeepsItTheSecondTime) {
  auto first = tavc({"new", "demo.zk"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "");
  // The project keeps the name exactly as given, ".zk" included, and the hint names the folder to
  // enter.
  EXPECT_EQ(first.err, "Created new Zelk project 'demo.zk'\n  cd demo.zk && tavc build main.zk\n");
  const std::string main_text = "Program demo {\n    Print(\"Hello from Zelk!\");\n}\n";
  const std::string project_text = "[project]\nname = \"demo.zk\"\nversion = \"0.1.0\"\ntarget = \"native\"\n";
  EXPECT_EQ(read_file("demo.zk/main.zk"), main_text);
  EXPECT_EQ(read_file("demo.zk/tav.toml"), project_text);

  write_file("demo.zk/main.zk", "changed");
  write_file("demo.zk/other.txt", "kept");
  // main.zk now exists, so the second new refuses with status 1. The checks after it show that no
  // file was rewritten or removed, the unrelated other.txt included.
  auto second = tavc({"new", "demo.zk"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: demo.zk/main.zk already exists\n");
  EXPECT_EQ(read_file("demo.zk/main.zk"), "changed");
  EXPECT_EQ(read_file("demo.zk/tav.toml"), project_text);
  EXPECT_EQ(read_file("demo.zk/other.txt"), "kept");
  // Restores the template text so the run below exercises the template as written.
  write_file("demo.zk/main.zk", main_text);

  // The template builds and runs as it is.
  fs::current_path("demo.zk");
  // The current folder is now the project; TearDown returns to old_cwd_ before removing dir_.
  // Print adds no newline, so the expected output has none.
  auto run = tavc({"run", "main.zk"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Hello from Zelk!");
}

TEST_F(TavcTest, NewTakesTheStemOnlyFromANameEndingInZk) {
  struct Case {
    std::string name;
    std::string first_line;
  };
  // The folder and the tav.toml name are always the whole argument. The stem in the Program line
  // is shown to drop only a lowercase ".zk": ".zk" leaves an empty stem, hence two spaces.
  // "shout.ZK", a bare "zk" and a path with slashes are each used whole.
  const Case cases[] = {
      {".zk", "Program  {"},  // a stem of zero length
      {"nested/deep/game", "Program nested/deep/game {"},
      {"shout.ZK", "Program shout.ZK {"},
      {"zk", "Program zk {"},
  };
  for (const Case& c : cases) {
    auto outcome = tavc({"new", c.name});
    EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
    std::string text = read_file(fs::path(c.name) / "main.zk");
    // Only the first line is compared: substr up to the first newline.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
    EXPECT_NE(read_file(fs::path(c.name) / "tav.toml").find("name = \"" + c.name + "\"\n"), std::string::npos);
  }
}

// Whatever the name holds, the project file is TOML that reads back to it.
TEST_F(TavcTest, NewWritesAProjectFileThatReadsBackToTheName) {
  // Each name holds a character that TOML must escape inside a basic string (quote, backslash,
  // tab) or that must pass through unchanged (apostrophe, UTF-8 é).
  const std::vector<std::string> names = {"q\"x", "back\\slash", "it's", "tab\there", "caf\xc3\xa9 \"\\\"'"};
  // One reader for all the files: each project read back as one line of
  // "name|version|target", with the name's own characters escaped by JSON.
  std::vector<std::string> reader{
      "-c",
      "import json, sys, tomllib\n"
      "for path in sys.argv[1:]:\n"
      "    p = tomllib.load(open(path, 'rb'))['project']\n"
      "    print(json.dumps(p['name']) + '|' + p['version'] + '|' + p['target'])\n"};
  // Every project is created before the reader runs, so one python3 process checks all the files
  // in order. The ASSERT stops at the first name that new refuses.
  for (const std::string& name : names) {
    auto outcome = tavc({"new", name});
    ASSERT_EQ(outcome.status, 0) << name << ": " << outcome.err;
    reader.push_back((fs::path(name) / "tav.toml").string());
  }
  auto read_back = platform::run_process({"python3", reader, {}, platform::Stream::Capture, platform::Stream::Capture});
  ASSERT_TRUE(read_back.ok()) << read_back.error();
  EXPECT_EQ(read_back->err, "");
  EXPECT_EQ(read_back->out,
            "\"q\\\"x\"|0.1.0|native\n"
            "\"back\\\\slash\"|0.1.0|native\n"
            "\"it's\"|0.1.0|native\n"
            "\"tab\\there\"|0.1.0|native\n"
            "\"caf\\u00e9 \\\"\\\\\\\"'\"|0.1.0|native\n");
}

TEST_F(TavcTest, NewStopsWith101WhenTheFolderCannotBeMade) {
  // A regular file already at the path keeps the folder from being made. tavc stops with 101, and
  // the file's contents are left as they were.
  write_file("taken", "a file, not a folder");
  auto outcome = tavc({"new", "taken"});
  EXPECT_EQ(outcome.status, 101);
  EXPECT_TRUE(starts_with(outcome.err, "failed to create project dir 'taken': ")) << outcome.err;
  EXPECT_EQ(read_file("taken"), "a file, not a folder");
}

TEST_F(TavcTest, EasyDebugPrintsTheConversionAndItRunsLikeTheOriginal) {
  write_file("prog.zke", "var x = 2\nif x > 1\n    println big\nprintln done\n");
  auto shown = tavc({"easy-debug", "prog.zke"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "");
  // The conversion adds the Program Main wrapper, semicolons, a parenthesised condition with
  // braces, and PrintLine calls with quoted text, and ends with one blank line.
  EXPECT_EQ(shown.out,
            "Program Main {\n"
            "    var x = 2;\n"
            "    if (x > 1) {\n"
            "        PrintLine(\"big\");\n"
            "    }\n"
            "    PrintLine(\"done\");\n"
            "}\n"
            "\n");
  write_file("plain.zk", shown.out);
  // Running the printed text as plain source gives the same output as running the easy source, so
  // the shown conversion is the one run uses.
  EXPECT_EQ(tavc({"run", "plain.zk"}).out, tavc({"run", "prog.zke"}).out);
}

TEST_F(TavcTest, EasyDebugOfAnUnreadableFileFailsWithStatusOne) {
  auto missing = tavc({"easy-debug", "missing.zke"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "error: cannot read 'missing.zke': No such file or directory\n");

  // A lone "\xe9" byte is not valid UTF-8, so the file is refused as unreadable. Only the message
  // prefix is checked.
  write_file("latin1.zke", "print caf\xe9\n");
  auto invalid = tavc({"easy-debug", "latin1.zke"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.out, "");
  EXPECT_TRUE(starts_with(invalid.err, "error: cannot read 'latin1.zke': ")) << invalid.err;
}

TEST_F(TavcTest, PackPublishAlwaysFails) {
  struct Case {
    std::string registry;
    std::string err;
  };
  const Case cases[] = {
      {"https://mirror.example/zk/",
       "error: Publishing is not yet implemented. Use the web UI at https://mirror.example/zk\n"},
      // An empty registry variable is refused rather than taken for unset.
      {"", "error: Invalid registry address '': ZK_REGISTRY_URL is set but empty\n"},
  };
  for (const Case& c : cases) {
    // Passing ZK_REGISTRY_URL here keeps the tavc helper from adding its default loopback
    // registry.
    auto publish = tavc({"pack", "publish"}, {{"ZK_REGISTRY_URL", c.registry}});
    EXPECT_EQ(publish.status, 1);
    EXPECT_EQ(publish.out, "");
    EXPECT_EQ(publish.err, c.err);
    // ZK_HOME points at dir_/home; a failed publish must not create the package home.
    EXPECT_FALSE(fs::exists(dir_ / "home"));
  }
}

TEST_F(TavcTest, PackRemoveDeletesAnInstalledPackage) {
  // The manifest maps package names to folders under packages. Removal must drop both physics's
  // entry and its folder, and leave keep's untouched.
  write_file(dir_ / "home" / "manifest.toml", "keep = \"packages/keep\"\nphysics = \"packages/physics\"\n");
  write_file(dir_ / "home" / "packages" / "physics" / "lib.zk", "Program Physics { }\n");
  write_file(dir_ / "home" / "packages" / "keep" / "lib.zk", "Program Keep { }\n");
  auto removed = tavc({"pack", "remove", "physics"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(removed.err, "Removed package 'physics'\n");
  EXPECT_FALSE(fs::exists(dir_ / "home" / "packages" / "physics"));
  EXPECT_TRUE(fs::exists(dir_ / "home" / "packages" / "keep" / "lib.zk"));
  std::string manifest = read_file(dir_ / "home" / "manifest.toml");
  EXPECT_EQ(manifest.find("physics"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("keep"), std::string::npos) << manifest;
}

// Store failures print "error: " and the store's message last, with status 1.
TEST_F(TavcTest, PackFailuresEndWithTheStoresErrorAndStatusOne) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"pack", "remove", "absent"},
                                               std::vector<std::string>{"pack", "add", "unreachable"}}) {
    auto outcome = tavc(args);
    EXPECT_EQ(outcome.status, 1) << args[1];
    EXPECT_EQ(outcome.out, "");
    std::string_view err = outcome.err;
    ASSERT_FALSE(err.empty()) << args[1];
    // Dropping the final newline lets rfind find the start of the last line. If stderr holds only
    // one line, rfind returns npos, and npos + 1 wraps to 0. The ASSERT above keeps remove_suffix
    // off an empty view.
    err.remove_suffix(1);
    std::string_view last = err.substr(err.rfind('\n') + 1);
    EXPECT_TRUE(starts_with(last, "error: ")) << outcome.err;
  }
}

}  // namespace
