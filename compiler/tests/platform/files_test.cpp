#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/name_beside.hpp"
#include "platform/platform.hpp"
#include "platform/trees.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class Files : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("zk_files_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

// Runs `body` in a forked child that an alarm ends after a few seconds, so
// a call that blocks fails the test instead of hanging the suite. The
// child's exit status, or 128 plus the signal that ended it.
template <class Body>
int in_child(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(5);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// What the work inside an interrupted region saw, as one comparable text.
std::string unwinding_report(bool stopped, bool not_started, int signal) {
  return std::string(stopped ? "stopped" : "not stopped") + (not_started ? ", none started" : ", one started") +
         ", signal " + std::to_string(signal);
}

TEST_F(Files, ReadsARegularFileWhole) {
  std::string large(200000, 'x');
  large[123456] = '\0';
  write_file(dir_ / "large", large);
  auto text = platform::read_regular_file(dir_ / "large");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, large);

  write_file(dir_ / "empty", "");
  EXPECT_EQ(*platform::read_regular_file(dir_ / "empty"), "");
  EXPECT_EQ(platform::read_regular_file(dir_ / "missing").error(), "No such file or directory");
}

TEST_F(Files, RefusesWhatIsNoRegularFileWithoutWaiting) {
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  fs::create_directories(dir_ / "folder");
  fs::create_symlink("fifo", dir_ / "link-to-fifo");
  for (const fs::path& path : {dir_ / "fifo", dir_ / "link-to-fifo", dir_ / "folder", fs::path("/dev/null")}) {
    int status = in_child([&] {
      auto text = platform::read_regular_file(path);
      return !text.ok() && text.error() == "not a regular file" ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << path << (status == 128 + SIGALRM ? ": the read waited" : ": not refused");
  }
}

TEST_F(Files, ANewFileReplacesALinkAndLeavesItsTargetAlone) {
  write_file(dir_ / "victim", "kept");
  fs::create_symlink("victim", dir_ / "out");
  ASSERT_TRUE(platform::write_new_file(dir_ / "out", "new text").ok());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "out")));
  EXPECT_EQ(read_file(dir_ / "out"), "new text");
  EXPECT_EQ(read_file(dir_ / "victim"), "kept");

  // A dangling link is replaced too, and its target is never created.
  fs::create_symlink("nowhere", dir_ / "dangling");
  ASSERT_TRUE(platform::write_new_file(dir_ / "dangling", "x").ok());
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"dangling", "out", "victim"}));
}

// An empty mark is made in one step under its own name, with no temporary
// that a process killed half-way could leave instead, and nothing already
// there is opened or followed.
TEST_F(Files, AnEmptyFileIsMadeInOneStepOrNotAtAll) {
  ASSERT_TRUE(platform::create_empty_file(dir_ / "mark").ok());
  EXPECT_EQ(read_file(dir_ / "mark"), "");
  write_file(dir_ / "mine", "kept");
  fs::create_symlink("nowhere", dir_ / "dangling");
  for (const char* taken : {"mark", "mine", "dangling"}) {
    common::Status again = platform::create_empty_file(dir_ / taken);
    ASSERT_FALSE(again.ok()) << taken;
    EXPECT_EQ(again.error(), "File exists");
  }
  EXPECT_EQ(read_file(dir_ / "mine"), "kept");
  EXPECT_EQ(entries(), (std::vector<std::string>{"dangling", "mark", "mine"})) << "no target made, no temporary left";
}

TEST_F(Files, AFailedWriteLeavesThePathAsItWasAndNoTemporary) {
  write_file(dir_ / "existing", "mine");
  fs::create_symlink("nowhere", dir_ / "dangling");
  fs::create_directories(dir_ / "folder");
  struct Case {
    fs::path path;
    platform::Existing existing;
    std::string error;
  };
  const Case cases[] = {
      {dir_ / "existing", platform::Existing::Keep, "File exists"},
      {dir_ / "dangling", platform::Existing::Keep, "File exists"},
      {dir_ / "folder", platform::Existing::Replace, "Is a directory"},
      {dir_ / "missing" / "file", platform::Existing::Replace, "No such file or directory"},
  };
  for (const Case& c : cases) {
    common::Status written = platform::write_new_file(c.path, "new", c.existing);
    ASSERT_FALSE(written.ok()) << c.path;
    EXPECT_EQ(written.error(), c.error) << c.path;
  }
  EXPECT_EQ(read_file(dir_ / "existing"), "mine");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"dangling", "existing", "folder"}));

  ASSERT_TRUE(platform::write_new_file(dir_ / "fresh", "made", platform::Existing::Keep).ok());
  EXPECT_EQ(read_file(dir_ / "fresh"), "made");
}

// A replaced file passes on its permission bits, never its set-id or
// sticky bits; a link in its place is replaced, and the file it led to
// passes on its bits the same way, so a private file reached through a link
// stays private. A link that leads nowhere, or to no regular file, and a
// path new to the folder give a new file's mode.
TEST_F(Files, AReplacedFileKeepsItsPermissionBits) {
  const mode_t saved_mask = umask(022);
  struct Case {
    const char* name;
    mode_t before, after;
  };
  const Case cases[] = {
      {"private", 0600, 0600},    {"group", 0640, 0640},  {"read-only", 0444, 0444}, {"program", 0750, 0750},
      {"open", 0666, 0666},       {"none", 0000, 0000},   {"set-id", 06755, 0755},   {"sticky", 01640, 0640},
  };
  auto mode_of = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  for (const Case& c : cases) {
    fs::path path = dir_ / c.name;
    write_file(path, "old");
    ASSERT_EQ(chmod(path.c_str(), c.before), 0);
    ASSERT_TRUE(platform::write_new_file(path, "new text").ok()) << c.name;
    EXPECT_EQ(mode_of(path), c.after) << c.name;
    EXPECT_EQ(fs::file_size(path), 8u) << c.name;
  }
  write_file(dir_ / "target", "kept");
  ASSERT_EQ(chmod((dir_ / "target").c_str(), 06640), 0);
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(chmod((dir_ / "folder").c_str(), 0700), 0);
  const Case links[] = {{"target", 06640, 0640}, {"nowhere", 0, 0644}, {"folder", 0700, 0644}};
  for (const Case& c : links) {
    fs::path link = dir_ / (std::string("link-to-") + c.name);
    fs::create_symlink(c.name, link);
    ASSERT_TRUE(platform::write_new_file(link, "new").ok()) << c.name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link))) << c.name;
    EXPECT_EQ(mode_of(link), c.after) << c.name;
  }
  EXPECT_EQ(mode_of(dir_ / "target"), 06640u);
  EXPECT_EQ(read_file(dir_ / "target"), "kept");
  ASSERT_TRUE(platform::write_new_file(dir_ / "fresh", "new", platform::Existing::Keep).ok());
  EXPECT_EQ(mode_of(dir_ / "fresh"), 0644u);
  umask(saved_mask);
}

TEST_F(Files, NewFilesBesideAPathAreDistinctAndEmpty) {
  auto first = platform::new_file_beside(dir_ / "prog.exe");
  auto second = platform::new_file_beside(dir_ / "prog.exe");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  for (const fs::path& path : {*first, *second}) {
    EXPECT_EQ(path.parent_path(), dir_);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(fs::file_size(path), 0u);
  }
  EXPECT_FALSE(fs::exists(dir_ / "prog.exe"));
}

TEST_F(Files, AnInterruptRemovesTheFilesAndEndsTheProcessByTheSignal) {
  for (int signal : {SIGINT, SIGTERM}) {
    write_file(dir_ / "a.c", "text");
    write_file(dir_ / "a.tmp", "text");
    int status = in_child([&] {
      auto removal = platform::remove_on_interrupt({dir_ / "a.c", dir_ / "a.tmp"});
      raise(signal);
      return 0;
    });
    EXPECT_EQ(status, 128 + signal);
    EXPECT_TRUE(entries().empty()) << signal;
  }

  // Once the value is gone, or where the signal is ignored, nothing is
  // removed.
  write_file(dir_ / "a.c", "text");
  int ignored = in_child([&] {
    std::signal(SIGINT, SIG_IGN);
    auto removal = platform::remove_on_interrupt({dir_ / "a.c"});
    raise(SIGINT);
    return 7;
  });
  EXPECT_EQ(ignored, 7);
  int after = in_child([&] {
    { auto removal = platform::remove_on_interrupt({dir_ / "a.c"}); }
    raise(SIGTERM);
    return 0;
  });
  EXPECT_EQ(after, 128 + SIGTERM);
  EXPECT_EQ(read_file(dir_ / "a.c"), "text");
}

// Inside a region a signal does not end the process on the spot: the child
// running then is asked to end by it and waited for, no other child is
// started, the work unwinds, and the region's end removes its files and
// ends the process by the signal.
TEST_F(Files, InsideARegionASignalStopsTheChildAndEndsTheProcessAtTheRegionsEnd) {
  int status = in_child([&] {
    auto removal = platform::remove_on_interrupt({dir_ / "a.c"});
    write_file(dir_ / "a.c", "text");
    auto outcome = platform::run_process(
        {"sh", {"-c", "kill -s TERM $PPID; exec sleep 30"}, {}, platform::Stream::Discard, platform::Stream::Discard});
    bool stopped = outcome.ok() && outcome->signalled && outcome->exit_code == 128 + SIGTERM;
    auto refused = platform::run_process({"true", {}, {}, platform::Stream::Discard, platform::Stream::Discard});
    bool not_started = !refused.ok() && refused.error() == "interrupted";
    write_file(dir_ / "after", unwinding_report(stopped, not_started, platform::interrupted()));
    return 0;
  });
  EXPECT_EQ(status, 128 + SIGTERM);
  EXPECT_EQ(read_file(dir_ / "after"), unwinding_report(true, true, SIGTERM));
  EXPECT_EQ(entries(), std::vector<std::string>{"after"});

  // Outside every region the process ends once the child is gone.
  int alone = in_child([&] {
    auto outcome = platform::run_process(
        {"sh", {"-c", "kill -s INT $PPID; exec sleep 30"}, {}, platform::Stream::Discard, platform::Stream::Discard});
    write_file(dir_ / "returned", outcome.ok() ? "outcome" : outcome.error());
    return 0;
  });
  EXPECT_EQ(alone, 128 + SIGINT);
  EXPECT_EQ(entries(), std::vector<std::string>{"after"});
}

// Threads may each wait on a child of their own, and an ending signal that
// another thread receives still reaches the child that one thread waits on.
TEST_F(Files, ChildrenOfSeveralThreadsAreEachWaitedForAndStopped) {
  auto run = [](int code) {
    platform::ProcessSpec child{"sh", {"-c", "sleep 0.2; exit " + std::to_string(code)}, {}, platform::Stream::Capture,
                                platform::Stream::Discard};
    child.time_limit = std::chrono::seconds(60);
    return platform::run_process(child);
  };
  std::optional<common::Result<platform::ProcessOutcome>> other;
  std::thread thread([&] { other.emplace(run(4)); });
  auto mine = run(5);
  thread.join();
  ASSERT_TRUE(mine.ok() && other->ok());
  EXPECT_EQ(mine->exit_code, 5);
  EXPECT_EQ((*other)->exit_code, 4);
  EXPECT_FALSE(mine->timed_out || (*other)->timed_out);

  fs::path pid_file = dir_ / "sleep.pid";
  int status = in_child([&] {
    std::thread waiting([&] {
      (void)platform::run_process({"sh",
                                   {"-c", "echo $$ > \"$0\"; exec sleep 30", pid_file.string()},
                                   {},
                                   platform::Stream::Discard,
                                   platform::Stream::Discard});
    });
    while (read_file(pid_file).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(getpid(), SIGTERM);
    waiting.join();
    return 0;
  });
  EXPECT_EQ(status, 128 + SIGTERM);
  pid_t sleeper = std::stoi(read_file(pid_file));
  bool runs = kill(sleeper, 0) == 0 && read_file("/proc/" + std::to_string(sleeper) + "/stat").find(") Z ") == std::string::npos;
  EXPECT_FALSE(runs) << "the child still runs";
}

// The temporary for a path, and the C file for one, are cut short where the
// whole name would not fit, and never inside a character.
TEST_F(Files, NamesBesideAPathFitWhereThePathFits) {
  const std::string e_acute = "\xc3\xa9";
  std::string accented = "z";
  while (accented.size() < 251) accented += e_acute;
  struct Case {
    std::string path;
    std::string ending;
    std::string expected;
  };
  const Case cases[] = {
      {"prog.exe", ".tmp", "prog.exe.0000abcd.tmp"},
      {"dir/prog.exe", ".tmp", "dir/prog.exe.0000abcd.tmp"},
      {"dir/" + std::string(242, 'a'), ".tmp", "dir/" + std::string(242, 'a') + ".0000abcd.tmp"},
      {std::string(250, 'a'), ".tmp", std::string(242, 'a') + ".0000abcd.tmp"},
      {std::string(255, 'b'), ".c", std::string(244, 'b') + ".0000abcd.c"},
      // Byte 242 is the second of an "é": the cut falls before that "é".
      {accented, ".tmp", accented.substr(0, 241) + ".0000abcd.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::name_beside(fs::path(c.path), 0xabcd, c.ending, 255).string(), c.expected) << c.path.size();
  }

  // Files of the longest name the folder allows are written, and so are the
  // products beside them.
  for (std::size_t length : {std::size_t{243}, std::size_t{255}}) {
    fs::path longest = dir_ / std::string(length, 'x');
    ASSERT_TRUE(platform::write_new_file(longest, "text").ok()) << length;
    EXPECT_EQ(read_file(longest), "text");
    auto product = platform::new_file_beside(longest, ".c");
    ASSERT_TRUE(product.ok()) << product.error();
    EXPECT_EQ(product->extension(), ".c");
    EXPECT_LE(product->filename().string().size(), 255u);
    fs::remove(longest);
    fs::remove(*product);
  }
  EXPECT_TRUE(entries().empty());
}

// Paths handed to other programs as arguments, or started as programs.
TEST(PathArguments, ArePassedSoThatNoneIsReadAsAnOptionOrLookedUp) {
  struct Case {
    std::string path;
    std::string argument;
    std::string program;
  };
  const Case cases[] = {
      {"-out.exe", "./-out.exe", "./-out.exe"},
      {"@resp.exe.c", "./@resp.exe.c", "./@resp.exe.c"},
      {"prog.exe", "prog.exe", "./prog.exe"},
      {"dir/-out", "dir/-out", "dir/-out"},
      {"/abs/-out", "/abs/-out", "/abs/-out"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::path_argument(c.path), c.argument) << c.path;
    EXPECT_EQ(platform::program_path(c.path), c.program) << c.path;
  }
}

// A flush waits for what is named and nothing else changes: a file, a
// folder, a tree and a flushed write each succeed and leave their content
// as it was, with no temporary beside; what cannot be opened fails with the
// system's text. Turned off, as only a benchmark does, a flush does nothing
// at all, not even open what it names.
TEST_F(Files, FlushesWaitForTheDiskAndChangeNothing) {
  write_file(dir_ / "tree" / "a" / "b" / "file", "deep");
  fs::create_symlink("nowhere", dir_ / "tree" / "a" / "link");
  ASSERT_TRUE(platform::write_new_file(dir_ / "written", "flushed", platform::Existing::Replace,
                                       platform::Flush::Yes)
                  .ok());
  struct Case {
    const char* what;
    std::function<common::Status()> flush;
    std::string error;  // empty: it succeeds
  };
  const Case cases[] = {
      {"a file", [&] { return platform::flush_file(dir_ / "written"); }, ""},
      {"a folder", [&] { return platform::flush_folder(dir_ / "tree" / "a"); }, ""},
      {"a tree", [&] { return platform::flush_tree(dir_ / "tree"); }, ""},
      {"a missing file", [&] { return platform::flush_file(dir_ / "missing"); }, "No such file or directory"},
      {"a link", [&] { return platform::flush_file(dir_ / "tree" / "a" / "link"); }, "Too many levels of symbolic links"},
      {"a missing folder", [&] { return platform::flush_folder(dir_ / "missing"); }, "No such file or directory"},
      {"a file as a folder", [&] { return platform::flush_folder(dir_ / "written"); }, "Not a directory"},
      {"a missing tree", [&] { return platform::flush_tree(dir_ / "missing"); }, "No such file or directory"},
  };
  for (bool on : {true, false}) {
    platform::set_flushing_for_benchmark(on);
    EXPECT_EQ(platform::flushing(), on);
    for (const Case& c : cases) {
      common::Status flushed = c.flush();
      const std::string expected = on ? c.error : "";
      EXPECT_EQ(flushed.ok() ? "" : flushed.error(), expected) << c.what << (on ? "" : " with flushes off");
    }
  }
  platform::set_flushing_for_benchmark(true);
  EXPECT_EQ(read_file(dir_ / "written"), "flushed");
  EXPECT_EQ(read_file(dir_ / "tree" / "a" / "b" / "file"), "deep");
  EXPECT_EQ(entries(), (std::vector<std::string>{"tree", "written"}));
}

}  // namespace
