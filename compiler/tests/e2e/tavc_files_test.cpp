// What tavc reads and writes on disk: inputs that are no regular file are
// refused without waiting, outputs replace what is at their path instead of
// writing through it, an interrupted compile leaves nothing behind, and
// `new` never replaces the user's files.

#include <sys/stat.h>

#include <csignal>

#include "common/unicode.hpp"
#include "e2e/tavc_e2e.hpp"
#include "platform/trees.hpp"

namespace tavc_e2e {
namespace {

bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

bool something_at(const fs::path& path) {
  std::error_code ec;
  fs::file_type type = fs::symlink_status(path, ec).type();
  return type != fs::file_type::not_found && type != fs::file_type::none;
}

void make_fifo(const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path; }

TEST_F(TavcTest, InputsThatAreNoRegularFileAreRefusedWithoutWaiting) {
  make_fifo("pipe.zk");
  fs::create_directories("folder.zk");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"build", "pipe.zk"}, "Build failed: cannot read source 'pipe.zk': not a regular file\n"},
      {{"run", "pipe.zk"}, "Build failed: cannot read source 'pipe.zk': not a regular file\n"},
      {{"build", "folder.zk"}, "Build failed: cannot read source 'folder.zk': not a regular file\n"},
      {{"easy-debug", "pipe.zk"}, "error: cannot read 'pipe.zk': not a regular file\n"},
  };
  for (const Case& c : cases) {
    Outcome outcome = tavc(c.args);
    EXPECT_EQ(outcome.status, 1) << c.args[0];
    EXPECT_EQ(outcome.err, c.err) << c.args[0];
  }

  // A FIFO among the tests of a folder fails as one test; the others run.
  fs::create_directories("tests");
  make_fifo("tests/stuck.zk");
  write_file("tests/fine.zk", program_ending_with(0));
  Outcome test = tavc({"test", "tests"});
  EXPECT_EQ(test.status, 1);
  EXPECT_NE(test.out.find("stuck.zk ... \x1b[1;31mFAILED"), std::string::npos) << test.out;
  EXPECT_NE(test.out.find("fine.zk ... \x1b[1;32mok"), std::string::npos) << test.out;
  EXPECT_NE(test.err.find("cannot read source 'tests/stuck.zk': not a regular file"), std::string::npos) << test.err;
  EXPECT_NE(test.err.find("1 passed, 1 failed, 2 total"), std::string::npos) << test.err;
}

// Deep in a tree, where the whole path of the current folder is longer than
// the system takes, the programs tavc builds still run, and a test's
// program is still removed: they are named by the path as given.
TEST_F(TavcTest, ProgramsRunInAFolderDeeperThanTheLongestPath) {
  const std::string step(200, 'd');
  std::size_t depth = 0;
  for (; depth * (step.size() + 1) <= platform::max_path_bytes + 200; ++depth) {
    fs::create_directory(step);
    fs::current_path(step);
  }
  write_file("t.zk", program_ending_with(0, "deep test"));
  write_file("r.zk", program_ending_with(5, "deep run"));
  Outcome test = tavc({"test", "t.zk"});
  EXPECT_EQ(test.out, "  \x1b[1;37mtest\x1b[0m t.zk ... \x1b[1;32mok\x1b[0m\n") << test.err;
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_EQ(entries("."), (std::vector<std::string>{"r.zk", "t.zk"})) << "the test's program is removed";
  Outcome run = tavc({"run", "r.zk"});
  EXPECT_EQ(run.out, "deep run\n") << run.err;
  EXPECT_EQ(run.status, 5) << run.err;
  fs::current_path(dir_);
  common::Status removed = platform::remove_tree(dir_ / step);
  EXPECT_TRUE(removed.ok()) << (removed.ok() ? "" : removed.error());
}

// Each output is created anew and then takes its path's place: a link
// there is replaced, and the file it pointed to is untouched.
TEST_F(TavcTest, OutputsReplaceALinkInsteadOfWritingThroughIt) {
  write_file("main.zk", program_ending_with(4, "linked"));
  write_file("kernel.zk", "Program K {\n    Function main() {\n        var x = 1 + 2;\n    }\n}\n");
  write_file("victim", "the user's file");
  struct Case {
    std::vector<std::string> args;
    std::string link;  // a link at this path points to the victim
    std::string product;
  };
  const Case cases[] = {
      {{"build", "main.zk", "-o", "prog"}, "prog.exe.c", "prog.exe"},
      {{"build", "main.zk", "-o", "prog"}, "prog.exe", "prog.exe"},
      {{"build", "kernel.zk", "--target", "gpu", "-o", "kernel"}, "kernel.spv", "kernel.spv"},
      {{"build", "main.zk", "--target", "game", "-o", "game"}, "game.cpp", "game.cpp"},
  };
  for (const Case& c : cases) {
    fs::remove(c.product);
    fs::create_symlink("victim", c.link);
    Outcome built = tavc(c.args);
    EXPECT_EQ(built.status, 0) << c.link << ": " << built.err;
    EXPECT_EQ(read_file("victim"), "the user's file") << c.link;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.product))) << c.product;
    if (c.link != c.product) {
      EXPECT_FALSE(something_at(c.link)) << "the C file is removed after the compile";
    }
  }
  Outcome run = tavc({"run", "main.zk"});
  EXPECT_EQ(run.out, "linked\n");
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(entries("."),
            (std::vector<std::string>{"game.cpp", "kernel.spv", "kernel.zk", "main.zk", "output.exe", "prog.exe", "victim"}))
      << "no temporary file stays";
}

TEST_F(TavcTest, AnOutputThatNamesAFolderIsRefused) {
  write_file("main.zk", program_ending_with(0));
  fs::create_directories("dir");
  struct Case {
    std::string output;
    std::string err;
  };
  const Case cases[] = {
      {"dir/", "Build failed: output path 'dir/' names a folder, not a file\n"},
      {"dir", "Build failed: output path 'dir' names a folder, not a file\n"},
      {"dir/.", "Build failed: output path 'dir/.' names a folder, not a file\n"},
      {"missing/", "Build failed: output path 'missing/' names a folder, not a file\n"},
      {"", "Build failed: the output path is empty\n"},
  };
  for (const Case& c : cases) {
    Outcome outcome = tavc({"build", "main.zk", "-o", c.output});
    EXPECT_EQ(outcome.status, 1) << c.output;
    EXPECT_EQ(outcome.err, c.err) << c.output;
  }
  EXPECT_TRUE(fs::is_empty("dir"));
  EXPECT_EQ(entries("."), (std::vector<std::string>{"dir", "main.zk"}));
}

// An output path that holds something other than a file (a FIFO, or a link
// to a device) is refused before anything is written, and the node stays
// as it was, for the program, its C text, the game's C++ text and SPIR-V.
TEST_F(TavcTest, AnOutputThatIsNoRegularFileIsRefusedAndLeftAlone) {
  write_file("main.zk", program_ending_with(0));
  write_file("kernel.zk", "Program K {\n    Function main() {\n        var x = 1 + 2;\n    }\n}\n");
  struct Case {
    std::vector<std::string> args;
    std::string node;
    bool fifo;  // else a link to the null device
    std::string err;
  };
  const Case cases[] = {
      {{"build", "main.zk", "-o", "fifo.exe"}, "fifo.exe", true,
       "Build failed: codegen failed: cannot write the executable 'fifo.exe': it exists and is not a regular file\n"},
      {{"build", "main.zk", "-o", "full.exe"}, "full.exe", false,
       "Build failed: codegen failed: cannot write the executable 'full.exe': it exists and is not a regular file\n"},
      {{"build", "main.zk", "-o", "prog"}, "prog.exe.c", true,
       "Build failed: codegen failed: failed to write C 'prog.exe.c': it exists and is not a regular file\n"},
      {{"build", "kernel.zk", "--target", "gpu", "-o", "kernel"}, "kernel.spv", true,
       "Build failed: codegen failed: failed to write SPIR-V 'kernel.spv': it exists and is not a regular file\n"},
      {{"build", "main.zk", "--target", "game", "-o", "game"}, "game.cpp", false,
       "Build failed: codegen failed: failed to write game C++ 'game.cpp': it exists and is not a regular file\n"},
  };
  for (const Case& c : cases) {
    if (c.fifo) {
      ASSERT_EQ(mkfifo(c.node.c_str(), 0600), 0) << c.node;
    } else {
      fs::create_symlink("/dev/null", c.node);
    }
    Outcome built = tavc(c.args);
    EXPECT_EQ(built.status, 1) << c.node;
    EXPECT_EQ(built.err, c.err) << c.node;
    fs::file_status left = fs::symlink_status(c.node);
    if (c.fifo) {
      EXPECT_TRUE(fs::is_fifo(left)) << c.node;
    } else {
      EXPECT_TRUE(fs::is_symlink(left) && fs::read_symlink(c.node) == "/dev/null") << c.node;
    }
    std::vector<std::string> expected{"kernel.zk", "main.zk", c.node};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries("."), expected) << c.node;
    fs::remove(c.node);
  }
}

// A stand-in for the C compiler that writes part of its output and then has
// tavc sent a signal, as a user pressing Ctrl-C or a service manager
// stopping it would, and waits to be stopped itself.
void write_interrupting_compiler(const fs::path& folder, int signal) {
  fs::create_directories(folder);
  write_file(folder / "gcc",
             "#!/bin/sh\n"
             "if [ \"$1\" = --version ]; then echo stand-in; exit 0; fi\n"
             "out=\n"
             "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=$2; fi; shift; done\n"
             "printf partial > \"$out\"\n"
             "kill -" +
                 std::to_string(signal) +
                 " $PPID\n"
                 "exec sleep 30\n");
  fs::permissions(folder / "gcc", fs::perms::owner_all);
}

TEST_F(TavcTest, AnInterruptDuringTheCompileRemovesItsFiles) {
  write_file("main.zk", program_ending_with(0));
  for (int signal : {SIGINT, SIGTERM}) {
    fs::path tools = dir_ / "tools";
    write_interrupting_compiler(tools, signal);
    std::string path = tools.string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin");
    Outcome outcome = tavc({"build", "main.zk", "-o", "prog"}, {{"PATH", path}});
    EXPECT_EQ(outcome.status, 128 + signal) << "ended by the signal itself: " << outcome.err;
    EXPECT_EQ(entries("."), (std::vector<std::string>{"main.zk", "tools"}))
        << "neither the C file nor the compiler's output stays";
  }
}

TEST_F(TavcTest, ACompileThatFailsLeavesOnlyTheCFile) {
  write_file("main.zk", program_ending_with(0));
  fs::create_directories("tools");
  write_file("tools/gcc",
             "#!/bin/sh\n"
             "if [ \"$1\" = --version ]; then exit 0; fi\n"
             "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then printf partial > \"$2\"; fi; shift; done\n"
             "exit 1\n");
  fs::permissions("tools/gcc", fs::perms::owner_all);
  std::string path = (dir_ / "tools").string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin");
  Outcome outcome = tavc({"build", "main.zk", "-o", "prog"}, {{"PATH", path}});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), "Build failed: codegen failed: gcc not found or compilation failed");
  EXPECT_EQ(entries("."), (std::vector<std::string>{"main.zk", "prog.exe.c", "tools"}));
}

// Whatever name the system allows for the program, the build's own files
// fit too: the C file and the compiler's unfinished output take names cut
// short where the whole would be too long, never in the middle of a
// character, and still ending as the compiler needs.
TEST_F(TavcTest, TemporariesFitWhereverTheOutputFits) {
  write_file("main.zk", program_ending_with(0));
  const std::string e_acute = "\xc3\xa9";
  std::string accented;
  while (accented.size() < 250) accented += e_acute;
  for (const std::string& base : {std::string(237, 'a'), std::string(249, 'b'), std::string(250, 'c'),
                                  std::string(251, 'd'), accented + "x"}) {
    std::string program = base + ".exe";
    Outcome built = tavc({"build", "main.zk", "-o", base});
    EXPECT_EQ(built.status, 0) << program.size() << ": " << built.err;
    std::vector<std::string> expected{"main.zk", program};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries("."), expected) << program.size();
    fs::remove(program);
  }

  // A failing compile keeps the C file; for the longest names it is a file
  // of its own, named after the program and ending in ".c".
  fs::create_directories("tools");
  write_file("tools/gcc",
             "#!/bin/sh\n"
             "if [ \"$1\" = --version ]; then exit 0; fi\n"
             "for a; do case \"$a\" in *.c) printf %s \"$a\" > '" + (dir_ / "c-file").string() + "';; esac; done\n"
             "exit 1\n");
  fs::permissions("tools/gcc", fs::perms::owner_all);
  std::string path = (dir_ / "tools").string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin");
  Outcome failed = tavc({"build", "main.zk", "-o", accented + "x"}, {{"PATH", path}});
  EXPECT_EQ(failed.status, 1);
  std::vector<std::string> left = entries(".");
  std::erase_if(left, [](const std::string& name) { return name == "c-file" || name == "main.zk" || name == "tools"; });
  ASSERT_EQ(left.size(), 1u) << failed.err;
  const std::string& c_file = left[0];
  EXPECT_EQ(read_file("c-file"), c_file) << "the compiler got the file's name";
  EXPECT_LE(c_file.size(), 255u);
  EXPECT_EQ(c_file.substr(c_file.size() - 2), ".c");
  EXPECT_EQ(c_file.substr(0, 200), accented.substr(0, 200));
  EXPECT_TRUE(common::is_valid_utf8(c_file)) << "no character is cut in two";
}

// Either file of the template already there is the user's work: nothing is
// written, whatever the name, and the message names the file.
TEST_F(TavcTest, NewKeepsAnExistingProject) {
  struct Case {
    std::string folder;  // where tavc runs, below the test's folder
    std::string name;
    std::string existing;  // below the test's folder
    std::string err;
  };
  const Case cases[] = {
      {".", "game", "game/main.zk", "error: game/main.zk already exists\n"},
      {".", "game", "game/tav.toml", "error: game/tav.toml already exists\n"},
      {"game", ".", "game/main.zk", "error: ./main.zk already exists\n"},
      {"game", ".", "game/tav.toml", "error: ./tav.toml already exists\n"},
      {"game/sub", "..", "game/tav.toml", "error: ../tav.toml already exists\n"},
      {".", "tab\tname", "tab\tname/main.zk", "error: tab\\tname/main.zk already exists\n"},
  };
  for (const Case& c : cases) {
    fs::remove_all("game");
    fs::remove_all("tab\tname");
    fs::create_directories(dir_ / c.folder);
    fs::create_directories(fs::path(c.existing).parent_path());
    write_file(c.existing, "the user's work");
    fs::current_path(dir_ / c.folder);
    Outcome outcome = tavc({"new", c.name});
    fs::current_path(dir_);
    EXPECT_EQ(outcome.status, 1) << c.name;
    EXPECT_EQ(outcome.err, c.err) << c.name;
    EXPECT_EQ(read_file(c.existing), "the user's work") << c.name;
    fs::path project = fs::path(c.existing).parent_path();
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(project)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u) << c.name << ": nothing else is written";
  }

  // A link counts as a file, even one that leads nowhere, and is not
  // written through.
  fs::create_directories("linked");
  fs::create_symlink("../elsewhere.toml", "linked/tav.toml");
  Outcome linked = tavc({"new", "linked"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.err, "error: linked/tav.toml already exists\n");
  EXPECT_FALSE(something_at("elsewhere.toml"));
  EXPECT_FALSE(something_at("linked/main.zk"));
}

TEST_F(TavcTest, NamesInMessagesAndTestLinesAreShownEscaped) {
  const std::string name = "\xe2\x80\xaegnp.zk";  // U+202E, then the name reversed
  write_file(name, program_ending_with(0));
  Outcome test = tavc({"test", name});
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_EQ(test.out, "  \x1b[1;37mtest\x1b[0m \\u{202e}gnp.zk ... \x1b[1;32mok\x1b[0m\n");

  Outcome missing = tavc({"build", "line\nbreak.zk"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(starts_with(missing.err, "Build failed: cannot read source 'line\\nbreak.zk': No such file or directory\n"))
      << missing.err;

  Outcome created = tavc({"new", "bell\a"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.err, "Created new Zelk project 'bell\\u{7}'\n  cd bell\\u{7} && tavc build main.zk\n");
}

}  // namespace
}  // namespace tavc_e2e
