#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace {

using platform::ProcessSpec;
using platform::Stream;

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  ProcessSpec child{"sh", {"-c", "printf out; printf err >&2; exit 3"}, {}, Stream::Capture, Stream::Capture};
  auto outcome = platform::run_process(child);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->out, "out");
  EXPECT_EQ(outcome->err, "err");
  EXPECT_EQ(outcome->exit_code, 3);
  EXPECT_FALSE(outcome->signalled);
}

TEST(Process, ArgumentsReachTheChildAsDataNotThroughAShell) {
  ProcessSpec child{"printf", {"%s|", "a b", "$(echo no)", "'\";"}, {}, Stream::Capture, Stream::Discard};
  auto outcome = platform::run_process(child);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->out, "a b|$(echo no)|'\";|");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  ProcessSpec child{"sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, {},
                   Stream::Capture, Stream::Capture};
  auto outcome = platform::run_process(child);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->out.size(), 300000u);
  EXPECT_EQ(outcome->err.size(), 300000u);
}

TEST(Process, EnvironmentOverridesReachOnlyTheChild) {
  ProcessSpec child{"sh", {"-c", "printf %s \"$ZK_PLATFORM_TEST\""}, {{"ZK_PLATFORM_TEST", "child value"}},
                   Stream::Capture, Stream::Inherit};
  auto outcome = platform::run_process(child);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->out, "child value");
  EXPECT_FALSE(platform::get_env("ZK_PLATFORM_TEST").has_value());
}

TEST(Process, WithoutInputTheChildReadsAnEmptyStream) {
  ProcessSpec child{"sh", {"-c", "cat; echo end"}, {}, Stream::Capture, Stream::Inherit};
  child.no_input = true;
  auto outcome = platform::run_process(child);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->out, "end\n");
}

TEST(Process, AProgramThatCannotStartIsAnErrorNotAnExitStatus) {
  auto outcome = platform::run_process({"zk-no-such-program-anywhere", {}, {}, Stream::Discard, Stream::Discard});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "No such file or directory");
}

TEST(Process, ASignalEndsTheChildWithStatus128PlusItsNumber) {
  auto outcome = platform::run_process({"sh", {"-c", "kill -9 $$"}, {}, Stream::Discard, Stream::Discard});
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->signalled);
  EXPECT_EQ(outcome->exit_code, 137);
}

TEST(Process, AChildPastItsTimeLimitIsKilled) {
  // Captured streams are waited on while they stay open, others only through
  // the child's end: both are cut off at the limit.
  for (Stream how : {Stream::Capture, Stream::Discard}) {
    ProcessSpec child{"sh", {"-c", "printf started; exec sleep 60"}, {}, how, how};
    child.time_limit = std::chrono::milliseconds(200);
    auto outcome = platform::run_process(child);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_TRUE(outcome->timed_out);
    EXPECT_TRUE(outcome->signalled);
    EXPECT_EQ(outcome->exit_code, 137);
    EXPECT_EQ(outcome->out, how == Stream::Capture ? "started" : "");
  }
  ProcessSpec quick{"sh", {"-c", "exit 4"}, {}, Stream::Capture, Stream::Capture};
  quick.time_limit = std::chrono::seconds(60);
  auto outcome = platform::run_process(quick);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->exit_code, 4);
}

// A child that must end with us is started another way; it still gets its
// arguments, environment and streams as every other child does.
TEST(Process, AChildThatEndsWithItsParentIsStartedLikeAnyOther) {
  ProcessSpec child{"sh", {"-c", "printf '%s|' \"$1\" \"$ZK_PLATFORM_TEST\"; cat; printf err >&2; exit 5", "sh", "a b"},
                    {{"ZK_PLATFORM_TEST", "child value"}}, Stream::Capture, Stream::Capture};
  child.no_input = true;
  child.end_with_parent = true;
  auto outcome = platform::run_process(child);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->out, "a b|child value|");
  EXPECT_EQ(outcome->err, "err");
  EXPECT_EQ(outcome->exit_code, 5);

  ProcessSpec missing{"zk-no-such-program-anywhere", {}, {}, Stream::Discard, Stream::Discard};
  missing.end_with_parent = true;
  auto failed = platform::run_process(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No such file or directory");
}

// Another process (the flock tool) cannot take the lock while it is held,
// and can once it is released.
// The child's writes stop one byte past the limit with an error it can
// report, whether or not it runs with the parent, and the streams it writes
// to are not files and stay unlimited.
TEST(Process, AFileSizeLimitStopsTheChildsWrites) {
  std::filesystem::path file = std::filesystem::temp_directory_path() / ("zk-fsize-" + std::to_string(getpid()));
  struct Case {
    const char* what;
    const char* script;
    bool end_with_parent;
  };
  const Case cases[] = {
      {"alone", "head -c 100000 /dev/zero > \"$0\"; s=$?; head -c 5000 /dev/zero; exit $s", false},
      {"ending with the parent", "head -c 100000 /dev/zero > \"$0\"; s=$?; head -c 5000 /dev/zero; exit $s", true},
  };
  for (const Case& c : cases) {
    ProcessSpec child{"sh", {"-c", c.script, file.string()}, {}, Stream::Capture, Stream::Capture};
    child.end_with_parent = c.end_with_parent;
    child.file_size_limit = std::make_pair(file, std::uint64_t{1000});
    auto outcome = platform::run_process(child);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_FALSE(outcome->signalled) << c.what;
    EXPECT_NE(outcome->exit_code, 0) << c.what;
    EXPECT_NE(outcome->err.find("File too large"), std::string::npos) << c.what << ": " << outcome->err;
    EXPECT_EQ(std::filesystem::file_size(file), 1001u) << c.what;
    EXPECT_EQ(outcome->out.size(), 5000u) << c.what;
    std::filesystem::remove(file);
  }
}

// Limits at the top of the range of file sizes let every write through: one
// past the largest size must not wrap around into a limit that refuses all.
TEST(Process, TheLargestFileSizeLimitsStopNothing) {
  std::filesystem::path file = std::filesystem::temp_directory_path() / ("zk-fsize-top-" + std::to_string(getpid()));
  for (std::uint64_t cap : {std::uint64_t{9'223'372'036'854'775'806u}, std::uint64_t{9'223'372'036'854'775'807u},
                            ~std::uint64_t{0}}) {
    ProcessSpec child{"sh", {"-c", "head -c 100000 /dev/zero > \"$0\"", file.string()}, {}, Stream::Capture,
                      Stream::Capture};
    child.file_size_limit = std::make_pair(file, cap);
    auto outcome = platform::run_process(child);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->exit_code, 0) << cap << ": " << outcome->err;
    EXPECT_EQ(std::filesystem::file_size(file), 100000u) << cap;
    std::filesystem::remove(file);
  }
}

// Whether the file size signal is ignored in a child started as `child`
// says (which runs cat), read from the child's own account of itself.
int file_size_signal_ignored(ProcessSpec child) {
  child.program = "cat";
  child.args = {"/proc/self/status"};
  child.out = Stream::Capture;
  auto outcome = platform::run_process(child);
  if (!outcome.ok() || outcome->exit_code != 0) return -1;
  std::istringstream lines(outcome->out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("SigIgn:")) continue;
    std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGXFSZ - 1)) & 1;
  }
  return -1;
}

// A program that ignores the file size signal for itself gives its children
// the default back, however they are started and whatever its own starter
// left, except a child that is to fail its writes past a limit.
TEST(Process, TheFileSizeSignalIgnoredAtStartIsNotPassedOn) {
  auto check = [](bool ignored_before) {
    if (ignored_before) signal(SIGXFSZ, SIG_IGN);
    platform::start_program();
    struct sigaction now {};
    if (sigaction(SIGXFSZ, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) std::_Exit(10);
    ProcessSpec plain{"", {}, {}, Stream::Capture, Stream::Discard};
    ProcessSpec ending = plain;
    ending.end_with_parent = true;
    ProcessSpec limited = plain;
    limited.file_size_limit = std::make_pair(std::filesystem::path("/dev/null"), std::uint64_t{1} << 20);
    if (file_size_signal_ignored(plain) != 0) std::_Exit(11);
    if (file_size_signal_ignored(ending) != 0) std::_Exit(12);
    if (file_size_signal_ignored(limited) != 1) std::_Exit(13);
    std::_Exit(0);
  };
  EXPECT_EXIT(check(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(check(true), ::testing::ExitedWithCode(0), "");
}

// While a child runs, what its own children leave when they end is handed
// to this process and collected; a child that other code of this process
// starts meanwhile, in another thread, keeps its end for that code, and so
// does one started before. Each child's temporary folder is its own and
// gone afterwards.
TEST(Process, OnlyHandedOverChildrenAreCollected) {
  pid_t before = fork();
  if (before == 0) _exit(5);
  std::atomic<pid_t> meanwhile{-1};
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pid_t pid = fork();
    if (pid == 0) _exit(7);
    meanwhile = pid;
  });
  const std::filesystem::path seen = std::filesystem::temp_directory_path() / ("zk_seen_tmp_" + std::to_string(getpid()));
  ProcessSpec child{"/bin/sh",
                    {"-c", "(sleep 0.1 &); printf %s \"$TMPDIR\" > '" + seen.string() + "'; touch \"$TMPDIR/left\"; sleep 0.6"},
                    {},
                    Stream::Discard,
                    Stream::Discard};
  child.own_temporary_folder = true;
  auto outcome = platform::run_process(child);
  starter.join();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 0);
  for (auto [pid, code] : {std::pair<pid_t, int>{before, 5}, std::pair<pid_t, int>{meanwhile.load(), 7}}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid) << code;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == code) << status;
  }
  std::ifstream given_file(seen);
  std::string given((std::istreambuf_iterator<char>(given_file)), std::istreambuf_iterator<char>());
  std::filesystem::remove(seen);
  EXPECT_TRUE(std::filesystem::path(given).filename().string().starts_with("tavc-")) << given;
  EXPECT_FALSE(std::filesystem::exists(given)) << given;
  // The helper the child's subshell left was collected: no child is left.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(FileLock, KeepsOtherProcessesOutUntilReleased) {
  std::filesystem::path file = std::filesystem::temp_directory_path() / ("zk-lock-" + std::to_string(getpid()));
  auto try_lock = [&] {
    auto outcome = platform::run_process({"flock", {"-n", file.string(), "true"}, {}, Stream::Discard, Stream::Discard});
    EXPECT_TRUE(outcome.ok());
    return outcome.ok() ? outcome->exit_code : -1;
  };
  {
    auto lock = platform::lock_file(file);
    ASSERT_TRUE(lock.ok()) << lock.error();
    EXPECT_NE(try_lock(), 0);
    platform::FileLock moved = std::move(*lock);
    EXPECT_NE(try_lock(), 0) << "a moved lock is still held";
  }
  EXPECT_EQ(try_lock(), 0);
  std::filesystem::remove(file);

  auto nowhere = platform::lock_file(file / "no" / "folder");
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error(), "No such file or directory");
}

// With a patience the lock is given up on while another holds it, and had
// at once when it is free; the file is never reached through a link, and
// nothing but a regular file is taken for it.
TEST(FileLock, PatienceLinksAndOtherFiles) {
  namespace fs = std::filesystem;
  fs::path folder = fs::temp_directory_path() / ("zk-lock-dir-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::path file = folder / "manifest.lock";
  {
    auto held = platform::lock_file(file);
    ASSERT_TRUE(held.ok()) << held.error();
    auto waited = platform::lock_file(file, std::chrono::milliseconds(50));
    ASSERT_TRUE(waited.ok()) << waited.error();
    EXPECT_FALSE(waited->held());
  }
  auto free = platform::lock_file(file, std::chrono::milliseconds(50));
  ASSERT_TRUE(free.ok()) << free.error();
  EXPECT_TRUE(free->held());
  fs::remove(file);

  std::ofstream(folder / "target") << "mine";
  mkfifo((folder / "fifo").c_str(), 0600);
  fs::create_directories(folder / "dir");
  struct Case {
    fs::path target;  // empty: no link, the thing itself is at the path
    fs::path thing;
    std::string error;
  };
  const Case cases[] = {
      {folder / "missing" / "made", {}, file.string() + " is a symbolic link"},
      {folder / "target", {}, file.string() + " is a symbolic link"},
      {{}, folder / "fifo", (folder / "fifo").string() + " is not a regular file"},
      {{}, folder / "dir", "Is a directory"},
  };
  for (const Case& c : cases) {
    fs::path at = c.thing.empty() ? file : c.thing;
    if (!c.target.empty()) fs::create_symlink(c.target, file);
    auto lock = platform::lock_file(at, std::chrono::milliseconds(50));
    ASSERT_FALSE(lock.ok()) << at;
    EXPECT_EQ(lock.error(), c.error);
    if (!c.target.empty()) fs::remove(file);
  }
  EXPECT_FALSE(fs::exists(folder / "missing")) << "nothing is made where a dangling link leads";
  std::ifstream kept(folder / "target");
  std::stringstream text;
  text << kept.rdbuf();
  EXPECT_EQ(text.str(), "mine");
  fs::remove_all(folder);
}

// A new file is written whole or not at all: an existing file or link is
// never written through, and a write past the file size limit (as on a full
// disk) fails with the system's reason and leaves nothing.
TEST(WriteNewFile, WholeOrNothing) {
  namespace fs = std::filesystem;
  fs::path folder = fs::temp_directory_path() / ("zk-write-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto read = [](const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  ASSERT_TRUE(platform::write_new_file(folder / "new", "text").ok());
  EXPECT_EQ(read(folder / "new"), "text");
  auto again = platform::write_new_file(folder / "new", "other", platform::Existing::Keep);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "File exists");
  EXPECT_EQ(read(folder / "new"), "text");
  fs::create_symlink(folder / "elsewhere", folder / "link");
  auto through = platform::write_new_file(folder / "link", "other", platform::Existing::Keep);
  ASSERT_FALSE(through.ok());
  EXPECT_FALSE(fs::exists(folder / "elsewhere"));

  // In a child, where the limit and the ignored signal stay.
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto big = platform::write_new_file(folder / "big", std::string(5000, 'x'));
    bool right = !big.ok() && big.error() == "File too large" && !fs::exists(folder / "big");
    _exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write past the limit did not fail cleanly";
  fs::remove_all(folder);
}

TEST(Environment, InvalidUtf8CountsAsUnsetForTheUtf8Lookup) {
  setenv("ZK_PLATFORM_BYTES", "a\xff", 1);
  EXPECT_EQ(platform::get_env("ZK_PLATFORM_BYTES"), "a\xff");
  EXPECT_FALSE(platform::get_env_utf8("ZK_PLATFORM_BYTES").has_value());
  unsetenv("ZK_PLATFORM_BYTES");
  EXPECT_FALSE(platform::get_env("ZK_PLATFORM_BYTES").has_value());
}

}  // namespace

// The large-page hint must never change what the memory holds, whether the
// region is filled before or after the hint, spans whole large pages or not.
TEST(LargePages, TheHintLeavesContentsAndSizesAsTheyWere) {
  std::vector<std::uint64_t> before(std::size_t{3} << 19);  // 12 MiB
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = i * 2654435761u;
  platform::prefer_large_pages(before.data(), before.size() * sizeof(before[0]));
  for (std::size_t i = 0; i < before.size(); ++i) ASSERT_EQ(before[i], i * 2654435761u) << i;

  std::string text = "kept";
  platform::reserve_large(text, std::size_t{5} << 20);
  EXPECT_EQ(text, "kept");
  EXPECT_GE(text.capacity(), std::size_t{5} << 20);
  text.append(std::size_t{5} << 20, 'z');
  EXPECT_EQ(text.substr(0, 5), "keptz");
  EXPECT_EQ(text.back(), 'z');

  std::vector<int> small{1, 2, 3};
  platform::prefer_large_pages(small.data(), small.size() * sizeof(int));
  platform::prefer_large_pages(nullptr, 0);
  EXPECT_EQ(small, (std::vector<int>{1, 2, 3}));
}
