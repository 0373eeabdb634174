// A signal that asks tavc or quib to end (an interrupt from the terminal, a
// request to terminate, a closed terminal, a quit) reaches every program
// they started and everything those started; they are waited for, and
// nothing tavc or quib made is left. Stand-ins for the C compiler, the test
// program and curl each start a grandchild, write the ids of both, and have
// the signal sent the way a user's terminal or tools would. What a starter
// leaves ignored, a reader that went away and a terminal that stops
// background writers hinder none of it.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <sstream>
#include <thread>

#include "e2e/tavc_e2e.hpp"

namespace tavc_e2e {
namespace {

// Whether the process still runs; one that has ended but is not yet
// collected by its parent does not.
bool still_running(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// How the stand-in sends the signal: to tavc alone, as `kill PID` and a
// service manager do, or to tavc's process group, as a terminal's Ctrl-C
// does (tavc leads its own group here, as under a shell).
enum class To { Process, Group };

std::string send(int signal, To to) {
  std::string name = sigabbrev_np(signal);
  return "kill -s " + name + (to == To::Group ? " -- -$PPID\n" : " $PPID\n");
}

// Starts the commands in the background, ignoring every polite signal from
// the start (a disposition set there could come too late).
std::string deaf(const std::string& commands) {
  return "trap '' INT TERM HUP\n(" + commands + ") &\ntrap - INT TERM HUP\n";
}

// The text as it stands in an unquoted here-document whose expansions must
// wait for the script it writes.
std::string escaped_in_here_document(std::string text) {
  for (std::size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + 2)) text.insert(at, "\\");
  return text;
}

class Signals : public TavcTest {
 protected:
  void SetUp() override {
    TavcTest::SetUp();
    fs::create_directories(dir_ / "pids");
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "tools");
  }

  // A script of the stand-in's, on the PATH the programs get.
  void write_tool(const std::string& name, const std::string& body) {
    write_file(dir_ / "tools" / name, "#!/bin/sh\npids='" + (dir_ / "pids").string() + "'\n" + body);
    fs::permissions(dir_ / "tools" / name, fs::perms::owner_all);
  }

  // The stand-ins first on PATH, a temporary folder of the test's own and a
  // registry nobody answers at.
  std::vector<std::pair<std::string, std::string>> environment() const {
    std::string path = (dir_ / "tools").string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin");
    return {{"PATH", path},
            {"TMPDIR", (dir_ / "tmp").string()},
            {"ZK_HOME", (dir_ / "home").string()},
            {"ZK_REGISTRY_URL", "http://127.0.0.1:1"}};
  }

  // Runs tavc or quib to its end in that environment.
  platform::ProcessOutcome run(const std::string& program, std::vector<std::string> args) {
    platform::ProcessSpec child{program, std::move(args), environment(), platform::Stream::Capture,
                                platform::Stream::Capture};
    child.time_limit = std::chrono::seconds(120);
    auto outcome = platform::run_process(child);
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
    if (!outcome.ok()) return {};
    EXPECT_FALSE(outcome->timed_out) << program << " did not finish";
    return *outcome;
  }

  pid_t pid_from(const std::string& name) {
    std::string text = read_file(dir_ / "pids" / name);
    return text.empty() ? -1 : std::stoi(text);
  }

  // Every process a stand-in started has ended, and the test's temporary
  // folder is empty.
  void expect_all_ended(const std::string& what) {
    for (const auto& entry : fs::directory_iterator(dir_ / "pids")) {
      pid_t pid = pid_from(entry.path().filename().string());
      EXPECT_GT(pid, 0) << what << ": " << entry.path();
      EXPECT_FALSE(still_running(pid)) << what << ": " << entry.path().filename() << " still runs";
    }
    EXPECT_EQ(entries(dir_ / "tmp"), std::vector<std::string>{}) << what;
  }

  void expect_ended_by(const platform::ProcessOutcome& outcome, int signal, const std::string& what) {
    EXPECT_TRUE(outcome.signalled) << what << ": " << outcome.err;
    EXPECT_EQ(outcome.exit_code, 128 + signal) << what << ": " << outcome.err;
  }

  // Starts tavc or quib in that environment as a shell or a service might:
  // with the signals in `ignored` ignored from the start, its standard
  // output on `out`, and its standard error on `err` or, for -1, in the
  // file "stderr" of the test's folder.
  pid_t start(const std::string& program, const std::vector<std::string>& args, int out, int err,
              const std::vector<int>& ignored) {
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : environment()) env_texts.push_back(name + "=" + value);
    auto pointers = [](std::vector<std::string>& list) {
      std::vector<char*> p;
      for (std::string& text : list) p.push_back(text.data());
      p.push_back(nullptr);
      return p;
    };
    std::vector<char*> argv = pointers(texts);
    std::vector<char*> envp = pointers(env_texts);
    std::string err_file = (dir_ / "stderr").string();
    pid_t pid = fork();
    if (pid == 0) {
      for (int signal : ignored) std::signal(signal, SIG_IGN);
      int err_fd = err >= 0 ? err : open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (dup2(out, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) _exit(126);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  }

  // Its wait status once it has ended, or -1 when it did not end within a
  // generous time (it is then killed).
  int wait_for(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
  }
};

// A pipe whose reader is gone.
struct BrokenPipe {
  int fds[2] = {-1, -1};
  BrokenPipe() {
    if (pipe2(fds, O_CLOEXEC) == 0) close(fds[0]);
  }
  ~BrokenPipe() {
    if (fds[1] >= 0) close(fds[1]);
  }
  int writer() const { return fds[1]; }
};

// Core dumps as large as the system allows while a value lives, so that a
// process that writes one leaves it in its folder.
struct CoreDumpsAllowed {
  rlimit before{};
  CoreDumpsAllowed() {
    getrlimit(RLIMIT_CORE, &before);
    rlimit allowed = before;
    allowed.rlim_cur = allowed.rlim_max;
    setrlimit(RLIMIT_CORE, &allowed);
  }
  ~CoreDumpsAllowed() { setrlimit(RLIMIT_CORE, &before); }
};

// The stand-in compiler answers the version query, writes part of its
// output and a file of its own in TMPDIR (as gcc does its assembly), which
// it removes when asked to end, and starts a grandchild. Which of them gets
// the signal sent, and what the grandchild does, depends on the phase.
std::string compiler_script(const std::string& phase, int signal, To to) {
  std::string version = phase == "version" ? "" : "if [ \"$1\" = --version ]; then exit 0; fi\n";
  std::string polite = "trap 'rm -f \"$TMPDIR/cc-standin.s\"; exit 1' INT TERM HUP\n";
  // The linker runs on after the driver, deaf to every polite signal,
  // writing to the output as long as it lives.
  std::string grandchild =
      phase == "link" ? deaf("while :; do printf x >> \"$out\"; sleep 0.1; done") : "sleep 300 &\n";
  // What the shell says of a command the signal ended is no word of tavc's.
  return version +
         "exec 2>/dev/null\n"
         "out=\n"
         "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=$2; fi; shift; done\n"
         "if [ -n \"$out\" ]; then printf partial > \"$out\"; fi\n"
         "printf asm > \"$TMPDIR/cc-standin.s\"\n" +
         grandchild + "echo $! > \"$pids/grandchild\"\n" + polite + "echo $$ > \"$pids/compiler\"\n" +
         send(signal, to) + "while :; do sleep 1; done\n";
}

TEST_F(Signals, ASignalDuringABuildEndsEveryChildAndLeavesNothing) {
  write_file("main.zk", program_ending_with(0));
  struct Case {
    std::string phase;  // the version query, the compile, the link
    int signal;
    To to;
  };
  const Case cases[] = {
      {"version", SIGINT, To::Group},    {"compile", SIGTERM, To::Process}, {"compile", SIGHUP, To::Process},
      {"compile", SIGINT, To::Group},    {"link", SIGTERM, To::Process},
      // The compiler is asked to terminate, and removes its temporaries;
      // tavc ends by the quit without a core dump.
      {"compile", SIGQUIT, To::Process},
  };
  CoreDumpsAllowed dumps;
  for (const Case& c : cases) {
    std::string what = c.phase + " " + sigabbrev_np(c.signal);
    for (const auto& entry : fs::directory_iterator(dir_ / "pids")) fs::remove(entry.path());
    write_tool("gcc", compiler_script(c.phase, c.signal, c.to));
    platform::ProcessOutcome outcome = run(ZK_TAVC_PATH, {"build", "main.zk", "-o", "prog"});
    expect_ended_by(outcome, c.signal, what);
    EXPECT_EQ(outcome.err, "") << what << ": tavc ends before it reports anything";
    expect_all_ended(what);
    EXPECT_EQ(entries("."), (std::vector<std::string>{"main.zk", "pids", "tmp", "tools"}))
        << what << ": neither the C file nor the unfinished program stays";
  }
}

// The stand-in compiler's product is a test program that never ends: it
// starts a grandchild that no polite signal ends, has the signal sent and
// waits.
TEST_F(Signals, ASignalDuringATestRunEndsTheProgramAndRemovesItsProduct) {
  fs::create_directories("tests");
  write_file("tests/never.zk", program_ending_with(0));
  struct Case {
    int signal;
    To to;
  };
  for (const Case& c : {Case{SIGTERM, To::Process}, Case{SIGINT, To::Group}}) {
    std::string what = sigabbrev_np(c.signal);
    for (const auto& entry : fs::directory_iterator(dir_ / "pids")) fs::remove(entry.path());
    write_tool("gcc",
               "if [ \"$1\" = --version ]; then exit 0; fi\n"
               "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=$2; fi; shift; done\n"
               "cat > \"$out\" <<EOF\n"
               "#!/bin/sh\n"
               "echo \\$\\$ > \"$pids/program\"\n"
               "trap '' INT TERM HUP\n"
               "sleep 300 &\n"
               "echo \\$! > \"$pids/grandchild\"\n"
               "trap - INT TERM HUP\n" +
                   escaped_in_here_document(send(c.signal, c.to)) +
                   "while :; do sleep 1; done\n"
                   "EOF\n"
                   "chmod +x \"$out\"\n");
    platform::ProcessOutcome outcome = run(ZK_TAVC_PATH, {"test", "tests"});
    expect_ended_by(outcome, c.signal, what);
    EXPECT_EQ(outcome.out, "  \x1b[1;37mtest\x1b[0m never.zk ... ") << what << ": no verdict is printed";
    expect_all_ended(what);
    EXPECT_EQ(entries("."), (std::vector<std::string>{"pids", "tests", "tmp", "tools"}))
        << what << ": the test's product is removed";
  }
}

// The stand-in curl writes part of the archive and starts a grandchild that
// goes on writing to it, deaf to polite signals.
TEST_F(Signals, ASignalDuringADownloadEndsCurlAndUndoesTheInstall) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int signal;
    To to;
  };
  const Case cases[] = {
      {ZK_QUIB_PATH, {"install", "pkg"}, SIGTERM, To::Process},
      {ZK_QUIB_PATH, {"install", "pkg"}, SIGINT, To::Group},
      {ZK_TAVC_PATH, {"pack", "add", "pkg"}, SIGHUP, To::Process},
  };
  for (const Case& c : cases) {
    std::string what = c.args[0] + " " + sigabbrev_np(c.signal);
    for (const auto& entry : fs::directory_iterator(dir_ / "pids")) fs::remove(entry.path());
    write_tool("curl",
               "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=$2; fi; shift; done\n"
               "printf partial > \"$out\"\n"
               "echo $$ > \"$pids/curl\"\n"
               + deaf("while :; do printf x >> \"$out\"; sleep 0.1; done") +
               "echo $! > \"$pids/grandchild\"\n"
               "trap 'exit 1' INT TERM HUP\n" +
                   send(c.signal, c.to) + "while :; do sleep 1; done\n");
    platform::ProcessOutcome outcome = run(c.program, c.args);
    expect_ended_by(outcome, c.signal, what);
    EXPECT_EQ(outcome.err, "Downloading pkg...\n") << what;
    expect_all_ended(what);
    EXPECT_FALSE(fs::exists(dir_ / "home" / "packages" / "pkg")) << what << ": the install is undone";
    platform::ProcessOutcome listed = run(ZK_QUIB_PATH, {"list"});
    EXPECT_EQ(listed.err, "No packages installed\n") << what;
  }
}

// A stand-in compiler whose product is the shell script `program`.
std::string compiler_making(const std::string& program) {
  return "if [ \"$1\" = --version ]; then exit 0; fi\n"
         "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=$2; fi; shift; done\n"
         "cat > \"$out\" <<EOF\n"
         "#!/bin/sh\n" +
         escaped_in_here_document(program) +
         "EOF\n"
         "chmod +x \"$out\"\n";
}

// The signals that the process's status file lists as ignored.
std::uint64_t ignored_signals(const std::string& status) {
  std::size_t at = status.find("SigIgn:");
  return at == std::string::npos ? ~std::uint64_t{0} : std::stoull(status.substr(at + 7), nullptr, 16);
}

std::uint64_t bit(int signal) { return std::uint64_t{1} << (signal - 1); }

// A service or a shell may start tavc and quib with signals ignored. An
// ignored SIGCHLD would have the system collect every child unseen and
// make each wait fail; the ignored closed-pipe and file-size signals would
// pass on to the programs they start. Neither happens.
TEST_F(Signals, SignalsIgnoredByTheStarterHinderNoWaitAndReachNoChild) {
  const std::vector<int> ignored{SIGCHLD, SIGPIPE, SIGXFSZ};
  fs::create_directories("tests");
  write_file("tests/look.zk", program_ending_with(0));
  write_file("main.zk", program_ending_with(7, "ran"));
  const fs::path seen = dir_ / "seen";
  write_tool("gcc", compiler_making("cat /proc/$$/status > '" + seen.string() + "'\n"));
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool standin_compiler;
    int status;
    std::string out;
    std::string err_start;
  };
  const Case cases[] = {
      {ZK_TAVC_PATH, {"test", "tests"}, true, 0, "  \x1b[1;37mtest\x1b[0m look.zk ... \x1b[1;32mok\x1b[0m\n", ""},
      {ZK_TAVC_PATH, {"run", "main.zk"}, false, 7, "ran\n", ""},
      {ZK_QUIB_PATH, {"install", "pkg"}, false, 1, "",
       "Downloading pkg...\nerror: Download failed: curl ended with exit status 7: curl: (7) "},
  };
  for (const Case& c : cases) {
    std::string what = c.args[0];
    if (!c.standin_compiler) fs::remove(dir_ / "tools" / "gcc");
    int out = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    int status = wait_for(start(c.program, c.args, out, -1, ignored));
    close(out);
    std::string err = read_file(dir_ / "stderr");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << what << ": " << status << ": " << err;
    EXPECT_EQ(read_file(dir_ / "stdout"), c.out) << what << ": " << err;
    if (!c.err_start.empty()) {
      EXPECT_TRUE(err.starts_with(c.err_start)) << what << ": " << err;
    }
    if (c.standin_compiler) {
      std::uint64_t in_child = ignored_signals(read_file(seen));
      for (int signal : ignored) EXPECT_EQ(in_child & bit(signal), 0u) << what << ": " << sigabbrev_np(signal);
    }
  }
}

// Output that nobody reads any more (`tavc test | head -1` after the first
// line) neither ends tavc or quib halfway through their work nor passes
// for success: they finish, clean up, and end with status 1, saying why on
// the error stream where that is still read.
TEST_F(Signals, OutputThatNobodyReadsEndsTheCommandAsFailedAfterItsWork) {
  fs::create_directories("tests");
  write_file("tests/one.zk", program_ending_with(0));
  write_file("plain.zke", "print(1)\n");
  write_tool("gcc", compiler_making("exit 0\n"));
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool error_stream_gone;  // else the output stream
  };
  const Case cases[] = {
      {ZK_TAVC_PATH, {"test", "tests"}, false},
      {ZK_TAVC_PATH, {"easy-debug", "plain.zke"}, false},
      {ZK_TAVC_PATH, {"--help"}, false},
      {ZK_QUIB_PATH, {"list"}, true},
      {ZK_QUIB_PATH, {"install", "pkg"}, true},
  };
  for (const Case& c : cases) {
    std::string what = c.args[0];
    BrokenPipe gone;
    int file = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    int status = c.error_stream_gone ? wait_for(start(c.program, c.args, file, gone.writer(), {}))
                                     : wait_for(start(c.program, c.args, gone.writer(), -1, {}));
    close(file);
    std::string err = c.error_stream_gone ? "" : read_file(dir_ / "stderr");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << what << ": " << status << ": " << err;
    if (!c.error_stream_gone) {
      EXPECT_TRUE(err.ends_with("error: cannot write to the standard output: Broken pipe\n")) << what << ": " << err;
    }
    fs::remove(dir_ / "stderr");
    fs::remove(dir_ / "stdout");
    fs::remove_all(dir_ / "home");
    EXPECT_EQ(entries("."), (std::vector<std::string>{"pids", "plain.zke", "tests", "tmp", "tools"}))
        << what << ": the test's program is removed";
  }
}

// A test program that ends while something it started still holds its
// output open does not hold up the run: what it wrote is kept, what it
// left is ended, and the run goes on.
TEST_F(Signals, WhatATestProgramLeavesRunningDoesNotHoldUpTheRun) {
  fs::create_directories("tests");
  write_file("tests/left.zk", program_ending_with(0));
  struct Case {
    int status;
    std::string out;
    std::string err_part;
  };
  const Case cases[] = {
      {0, "  \x1b[1;37mtest\x1b[0m left.zk ... \x1b[1;32mok\x1b[0m\n", "1 passed, 0 failed, 1 total"},
      {3, "  \x1b[1;37mtest\x1b[0m left.zk ... \x1b[1;31mFAILED\x1b[0m\n", "    said before it ended\n"},
  };
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(dir_ / "pids")) fs::remove(entry.path());
    write_tool("gcc", compiler_making("echo $$ > \"" + (dir_ / "pids" / "program").string() +
                                      "\"\n"
                                      "sleep 300 &\n"
                                      "echo $! > \"" +
                                      (dir_ / "pids" / "grandchild").string() +
                                      "\"\n"
                                      "echo 'said before it ended' >&2\n"
                                      "exit " +
                                      std::to_string(c.status) + "\n"));
    auto begun = std::chrono::steady_clock::now();
    platform::ProcessOutcome outcome = run(ZK_TAVC_PATH, {"test", "tests"});
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(100)) << "the run waited on the pipes";
    EXPECT_EQ(outcome.out, c.out) << outcome.err;
    EXPECT_NE(outcome.err.find(c.err_part), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.exit_code, c.status == 0 ? 0 : 1) << outcome.err;
    expect_all_ended(std::to_string(c.status));
    EXPECT_EQ(entries("."), (std::vector<std::string>{"pids", "tests", "tmp", "tools"}));
  }
}

// What the kernel says a process waits in.
std::string waits_in(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/wchan"); }

// A test's program is tavc's own from its build to its removal: a signal
// after the program has run, while tavc is still reporting it (here held
// up on an output that is full), removes it too.
TEST_F(Signals, ASignalAfterATestRunStillRemovesItsProduct) {
  fs::create_directories("tests");
  write_file("tests/gap.zk", program_ending_with(0));
  const fs::path ran = dir_ / "ran";
  write_tool("gcc", compiler_making("touch '" + ran.string() + "'\n"));
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The pipe is left room for the line that names the test, and none for
  // its verdict.
  const std::string named = "  \x1b[1;37mtest\x1b[0m gap.zk ... ";
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  int room = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(room, static_cast<int>(named.size()));
  std::string filler(static_cast<std::size_t>(room) - named.size(), '.');
  ASSERT_EQ(write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  pid_t tavc = start(ZK_TAVC_PATH, {"test", "tests"}, fds[1], -1, {});
  close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(fs::exists(ran) && waits_in(tavc).find("pipe_w") != std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::exists(ran)) << "the test's program ran";
  EXPECT_NE(waits_in(tavc).find("pipe_w"), std::string::npos) << "tavc waits to write the verdict";
  kill(tavc, SIGTERM);
  std::string shown;
  char buf[8192];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) shown.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = wait_for(tavc);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << ": " << read_file(dir_ / "stderr");
  // The verdict may still get out once the signal has freed the output.
  EXPECT_TRUE(shown.starts_with(filler + named)) << shown.substr(filler.size());
  fs::remove(dir_ / "stderr");
  EXPECT_EQ(entries("."), (std::vector<std::string>{"pids", "ran", "tests", "tmp", "tools"}))
      << "the test's program is removed";
}

// Reads what the terminal shows until the text appears at or after `from`
// (or a generous time has passed, which fails the test); gives where it
// appears.
std::size_t read_until(int master, std::string_view text, std::string& transcript, std::size_t from = 0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (transcript.find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the terminal never showed '" << text << "'; it showed: " << transcript;
      break;
    }
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    transcript.append(buf, static_cast<std::size_t>(n));
  }
  return transcript.find(text, from);
}

// `tavc run` from a script on a terminal: the program reads the terminal,
// and afterwards the script has the terminal back (its own read works).
// The terminal's Ctrl-C reaches the program and the script alike, and ends
// both, as it does with the program started directly.
TEST_F(TavcTest, RunLendsTheTerminalToTheProgram) {
  write_file("ask.zk",
             "Program P {\n    Function main() -> Int {\n        PrintLine(\"ready\");\n"
             "        var line = ReadLine();\n        PrintLine(\"got \" + line);\n        Return 3;\n    }\n}\n");
  struct Case {
    std::string input;
    std::string status;  // empty: the script ends by the interrupt
    bool answered;
  };
  const Case cases[] = {
      {"given\n", "status 3", true},
      // Ctrl-C: the program ends by the interrupt, and so do tavc and the
      // script.
      {"\x03", "", false},
  };
  for (const Case& c : cases) {
    int master = -1;
    pid_t shell = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(shell, 0) << std::strerror(errno);
    if (shell == 0) {
      execl("/bin/sh", "sh", "-c", "\"$0\" run ask.zk; echo \"status $?\"; read line; echo \"after $line\"",
            ZK_TAVC_PATH, static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string transcript;
    read_until(master, "ready", transcript);
    ASSERT_EQ(write(master, c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    if (!c.status.empty()) {
      std::size_t at = read_until(master, "status ", transcript);
      ASSERT_NE(at, std::string::npos);
      read_until(master, "\n", transcript, at);
      EXPECT_EQ(transcript.substr(at, transcript.find_first_of("\r\n", at) - at), c.status) << transcript;
      ASSERT_EQ(write(master, "next\n", 5), 5);
      read_until(master, "after next", transcript);
    }
    EXPECT_EQ(transcript.find("got given") != std::string::npos, c.answered) << transcript;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(shell, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (kill(shell, 0) == 0 && waitpid(shell, &status, WNOHANG) == 0) {
      ADD_FAILURE() << "the shell did not end";
      kill(shell, SIGKILL);
      waitpid(shell, &status, 0);
    }
    if (c.status.empty()) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << ": " << transcript;
      EXPECT_EQ(transcript.find("status "), std::string::npos) << transcript;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.input;
    }
    close(master);
  }
}

// With the terminal set to stop every writer outside its foreground
// (`stty tostop`), the C compiler's messages, its own and those of the
// programs it starts, still reach the terminal instead of stopping the
// build for ever, and afterwards the shell has the terminal back.
TEST_F(Signals, TheCompilersMessagesReachATerminalThatStopsBackgroundWriters) {
  write_file("main.zk", program_ending_with(0));
  struct Case {
    int compiler_status;
    std::string verdict;
    std::string status;
  };
  const Case cases[] = {
      {0, "Build succeeded: prog", "status 0"},
      {1, "Build failed: codegen failed: gcc not found or compilation failed", "status 1"},
  };
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : environment()) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  for (const Case& c : cases) {
    write_tool("gcc",
               "if [ \"$1\" = --version ]; then exit 0; fi\n"
               "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=$2; fi; shift; done\n"
               "echo 'driver: a warning' >&2\n"
               "sh -c \"echo 'helper: a note' >&2\"\n"
               "printf '#!/bin/sh\\n' > \"$out\"\n"
               "exit " +
                   std::to_string(c.compiler_status) + "\n");
    int master = -1;
    pid_t shell = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(shell, 0) << std::strerror(errno);
    if (shell == 0) {
      execle("/bin/sh", "sh", "-c",
             "stty tostop; \"$0\" build main.zk -o prog; echo \"status $?\"; read line; echo \"after $line\"",
             ZK_TAVC_PATH, static_cast<char*>(nullptr), envp.data());
      _exit(127);
    }
    std::string transcript;
    std::size_t at = read_until(master, "status ", transcript);
    if (at != std::string::npos) {
      read_until(master, "\n", transcript, at);
      EXPECT_EQ(transcript.substr(at, transcript.find_first_of("\r\n", at) - at), c.status) << transcript;
      for (const std::string& shown : {std::string("driver: a warning"), std::string("helper: a note"), c.verdict}) {
        EXPECT_NE(transcript.find(shown), std::string::npos) << shown << " in: " << transcript;
      }
      EXPECT_EQ(write(master, "next\n", 5), 5);
      read_until(master, "after next", transcript);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(shell, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (kill(shell, 0) == 0 && waitpid(shell, &status, WNOHANG) == 0) {
      ADD_FAILURE() << "the shell did not end: " << transcript;
      kill(-shell, SIGKILL);
      waitpid(shell, &status, 0);
    }
    close(master);
  }
}

}  // namespace
}  // namespace tavc_e2e

namespace tavc_e2e {
namespace {

// An interactive bash on a terminal of its own, as a user has it: job
// control on, tavc on PATH (through a folder of links, so that scripts,
// make and pipelines find it too), a temporary folder of the test's own.
class Prompt {
 public:
  explicit Prompt(const fs::path& dir) {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "tmp");
    std::error_code ignored;
    fs::create_symlink(ZK_TAVC_PATH, dir / "bin" / "tavc", ignored);
    std::vector<std::string> env_texts{
        "PATH=" + (dir / "bin").string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin"),
        "TMPDIR=" + (dir / "tmp").string(),
        "ZK_HOME=" + (dir / "home").string(),
        "HOME=" + dir.string(),
        "TERM=xterm",
        "LESS=",
        "PS1=" + std::string(prompt_mark),
    };
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    shell_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (shell_ == 0) {
      execle("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr), envp.data());
      _exit(127);
    }
    read_terminal(master_, prompt_mark, transcript_, 0);
    seen_ = transcript_.size();
  }
  Prompt(const Prompt&) = delete;
  Prompt& operator=(const Prompt&) = delete;
  // Nothing started on the terminal outlives the test, whatever job it
  // was left in: every process of the shell's session is killed.
  ~Prompt() {
    if (shell_ <= 0) return;
    std::error_code failed;
    for (const auto& entry : fs::directory_iterator("/proc", failed)) {
      std::string name = entry.path().filename().string();
      if (name.empty() || name[0] < '0' || name[0] > '9') continue;
      pid_t pid = std::stoi(name);
      if (pid != shell_ && getsid(pid) == shell_) kill(pid, SIGKILL);
    }
    kill(shell_, SIGKILL);
    waitpid(shell_, nullptr, 0);
    if (master_ >= 0) close(master_);
  }

  void type(std::string_view keys) {
    EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Waits until the text appears after what was already awaited; false
  // (and a failure) when it never does.
  bool expect(std::string_view text) {
    std::size_t at = read_terminal(master_, text, transcript_, seen_);
    if (at == std::string::npos) return false;
    seen_ = at + text.size();
    return true;
  }
  // Waits until one of the texts appears after what was already awaited;
  // gives the one that did, or an empty text (and a failure) when none does.
  std::string_view expect_one_of(std::initializer_list<std::string_view> texts) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      for (std::string_view text : texts) {
        if (std::size_t at = transcript_.find(text, seen_); at != std::string::npos) {
          seen_ = at + text.size();
          return text;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      read_terminal(master_, "\x01never shown\x01", transcript_, transcript_.size(), std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the terminal showed none of the texts awaited; it showed: " << transcript_.substr(seen_);
    return {};
  }
  // Waits for the prompt, then asks the shell for the last status.
  std::string last_status() {
    expect(prompt_mark);
    // Quoted apart, so that the line's echo does not show the mark.
    type("echo \"st\"\"atus=$?.\"\n");
    if (!expect("status=")) return "";
    std::size_t start = seen_;
    if (!expect(".")) return "";
    std::string status = transcript_.substr(start, seen_ - 1 - start);
    expect(prompt_mark);
    return status;
  }
  // Lets whatever the terminal shows within a short time come in.
  void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    read_terminal(master_, "\x01never shown\x01", transcript_, transcript_.size(), std::chrono::milliseconds(1));
  }
  const std::string& transcript() const { return transcript_; }
  pid_t shell() const { return shell_; }

  static constexpr std::string_view prompt_mark = "<zk-prompt>$ ";

 private:
  static std::size_t read_terminal(int master, std::string_view text, std::string& transcript, std::size_t from,
                                std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (transcript.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        if (patience >= std::chrono::seconds(1)) {
          ADD_FAILURE() << "the terminal never showed '" << text << "'; it showed: " << transcript.substr(from);
        }
        break;
      }
      pollfd ready{master, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      transcript.append(buf, static_cast<std::size_t>(n));
    }
    return transcript.find(text, from);
  }

  int master_ = -1;
  pid_t shell_ = -1;
  std::string transcript_;
  std::size_t seen_ = 0;
};

// Prints "ready", then answers each line it reads until it reads "end" or
// is ended.
constexpr std::string_view echo_program =
    "Program P {\n    Function main() -> Int {\n        PrintLine(\"ready\");\n        var n = 1;\n"
    "        while (n > 0) {\n            var line = ReadLine();\n            PrintLine(\"got \" + line);\n"
    "            if (line == \"end\") { Return 0; }\n        }\n        Return 0;\n    }\n}\n";

class Jobs : public TavcTest {
 protected:
  void SetUp() override {
    TavcTest::SetUp();
    write_file("echo.zk", echo_program);
    write_file("many.zk",
               "Program P {\n    Function main() -> Int {\n        Loop(i from 1 to 300) {\n"
               "            PrintLine(\"line \" + \"x\");\n            PrintLine(i);\n        }\n"
               "        Return 0;\n    }\n}\n");
    write_file("Makefile", "run:\n\ttavc run echo.zk\ndirect:\n\t./echo.exe\n");
    // The reference: the same program started directly.
    Outcome built = tavc({"build", "echo.zk", "-o", "echo"});
    ASSERT_EQ(built.status, 0) << built.err;
  }

  // The command as written, once with tavc and once with the program
  // started directly.
  static std::vector<std::string> both(const std::string& command) {
    std::vector<std::string> forms;
    for (const std::string& start : {std::string("tavc run echo.zk"), std::string("./echo.exe")}) {
      std::string form = command;
      for (std::size_t at = form.find("@"); at != std::string::npos; at = form.find("@", at + start.size())) {
        form.replace(at, 1, start);
      }
      forms.push_back(form);
    }
    return forms;
  }

  void expect_nothing_left(const std::string& what) {
    EXPECT_EQ(entries(dir_ / "tmp"), std::vector<std::string>{}) << what;
  }
};

// The terminal's Ctrl-C and Ctrl-\ reach the whole job: a script, a loop
// and make end at once with the status of the key, as they do with the
// program started directly, and nothing after it runs.
TEST_F(Jobs, TheTerminalsKeysEndTheWholeJobAsForTheProgramItself) {
  struct Case {
    std::string command;  // "@" stands for the program's start
    std::string key;
    std::string status;
    bool after;  // whether what follows in the script runs
  };
  const Case cases[] = {
      {"bash -c '@; echo AFTER'", "\x03", "130", false},
      {"bash -c 'for i in 1 2 3; do @; done; echo AFTER'", "\x03", "130", false},
      {"bash -c 'while true; do @; done'", "\x03", "130", false},
      {"sh -c '@; echo AFTER'", "\x03", "130", false},
      // A script goes on after a program that a quit ended.
      {"bash -c '@; echo AFTER'", "\x1c", "0", true},
      {"@; echo AFTER", "\x03", "130", false},
      {"@", "\x1c", "131", false},
      {"@ | cat; echo AFTER", "\x03", "130", false},
  };
  for (const Case& c : cases) {
    for (const std::string& command : both(c.command)) {
      Prompt prompt(dir_);
      prompt.type("ulimit -c 0; " + command + "\n");
      prompt.expect("ready");
      prompt.type("one\n");
      prompt.expect("got one");
      prompt.type(c.key);
      EXPECT_EQ(prompt.last_status(), c.status) << command;
      EXPECT_EQ(prompt.transcript().find("ready", prompt.transcript().find("ready") + 5), std::string::npos)
          << command << ": the loop went on: " << prompt.transcript();
      EXPECT_EQ(prompt.transcript().find("\nAFTER\r") != std::string::npos, c.after)
          << command << ": " << prompt.transcript();
    }
  }
  expect_nothing_left("keys");
}

// Ctrl-Z stops the whole job and gives the prompt back, wherever the
// program runs (at the prompt, in a script, under make, in a pipeline); fg
// resumes all of it, the program reads the terminal again, and Ctrl-C then
// ends it. (Under make it ends on its own: make itself miscounts its
// children after a stop, with the program started directly as well, and
// may then take Ctrl-C for an error, or, on a busy machine, give up on the
// job on its own with "wait: No child processes"; such a round says
// nothing of tavc.) A job started in the background
// stops when the program reads the terminal, and reads once brought to the
// foreground.
TEST_F(Jobs, CtrlZStopsTheWholeJobAndFgResumesIt) {
  const std::string commands[] = {"@", "bash -c '@; echo AFTER'", "@ | cat", "make -s run", "make -s direct"};
  for (const std::string& written : commands) {
    bool under_make = written.starts_with("make");
    for (const std::string& command : under_make ? std::vector<std::string>{written} : both(written)) {
      Prompt prompt(dir_);
      prompt.type(command + "\n");
      prompt.expect("ready");
      prompt.type("\x1a");
      prompt.expect("Stopped");
      prompt.expect(Prompt::prompt_mark);
      prompt.type("fg\n");
      prompt.settle();
      prompt.type("again\n");
      if (under_make) {
        if (prompt.expect_one_of({"got again", "No child processes"}) != "got again") continue;
        prompt.type("end\n");
        EXPECT_TRUE(prompt.expect("got end")) << command;
        std::string status = prompt.last_status();
        if (prompt.transcript().find("No child processes") == std::string::npos) {
          EXPECT_EQ(status, "0") << command;
        }
        continue;
      }
      EXPECT_TRUE(prompt.expect("got again")) << command;
      prompt.type("\x03");
      EXPECT_EQ(prompt.last_status(), "130") << command;
      EXPECT_EQ(prompt.transcript().find("\nAFTER\r"), std::string::npos) << command;
    }
  }
  for (const std::string& command : both("set -b; @ &")) {
    Prompt prompt(dir_);
    prompt.type(command + "\n");
    // The prompt is already shown when the job stops.
    prompt.expect("Stopped");
    prompt.type("fg\n");
    prompt.settle();
    prompt.type("late\n");
    EXPECT_TRUE(prompt.expect("got late")) << command;
    prompt.type("\x03");
    EXPECT_EQ(prompt.last_status(), "130") << command;
  }
  expect_nothing_left("stops");
}

// A pager at the end of the pipeline reads the keyboard: it shows the
// output, takes its keys and quits, and the job ends.
TEST_F(Jobs, APagerAfterTavcReadsTheKeyboard) {
  for (const std::string& command : {std::string("tavc run many.zk | less"),
                                     std::string("bash -c 'tavc run many.zk | less; echo AFTER'")}) {
    Prompt prompt(dir_);
    prompt.type(command + "\n");
    prompt.expect("line x");
    prompt.type("G");
    EXPECT_TRUE(prompt.expect("300")) << command << ": the pager took no key";
    prompt.type("q");
    if (command.starts_with("bash")) prompt.expect("AFTER");
    EXPECT_EQ(prompt.last_status(), "0") << command;
    EXPECT_EQ(prompt.transcript().find("Stopped"), std::string::npos) << command << ": " << prompt.transcript();
  }
}

// The ids of the process's children, of all its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code failed;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed)) {
    std::istringstream list(read_file(task.path() / "children"));
    for (pid_t child = 0; list >> child;) found.push_back(child);
  }
  return found;
}

// The process and all that descends from it.
std::vector<pid_t> family_of(pid_t pid) {
  std::vector<pid_t> found{pid};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (pid_t child : children_of(found[i])) found.push_back(child);
  }
  return found;
}

bool is_zombie(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A program that starts helpers in the background and runs on: each helper
// is handed to tavc when the shell that started it ends, and tavc collects
// it as soon as it ends, so no zombie piles up while the program runs.
TEST_F(Signals, WhatIsHandedOverToTavcIsCollectedAsItEnds) {
  const fs::path started = dir_ / "started";
  write_file("helpers.zk", "Program P {\n    Function main() -> Int {\n        Loop(i from 1 to 200) {\n"
                           "            Exec(\"/bin/sleep 1 &\");\n        }\n        Exec(\"touch '" +
                               started.string() +
                               "'\");\n        var n = 1;\n        while (n > 0) {\n            SleepF(50);\n"
                               "        }\n        Return 0;\n    }\n}\n");
  fs::remove(dir_ / "tools" / "gcc");
  int out = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  pid_t tavc = start(ZK_TAVC_PATH, {"run", "helpers.zk"}, out, -1, {});
  close(out);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(started)) << read_file(dir_ / "stderr");
  EXPECT_GT(children_of(tavc).size(), 1u) << "the helpers were handed over to tavc";
  // The helpers end after a second; each is collected as it ends, until
  // only the program is left.
  std::vector<pid_t> zombies;
  std::vector<pid_t> running;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    zombies.clear();
    running.clear();
    for (pid_t child : children_of(tavc)) (is_zombie(child) ? zombies : running).push_back(child);
    if (zombies.empty() && running.size() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(zombies.size(), 0u) << "zombies of tavc";
  EXPECT_EQ(running.size(), 1u) << "the program runs on, alone";
  kill(tavc, SIGTERM);
  int status = wait_for(tavc);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// Each run of the C compiler has a temporary folder of its own inside the
// system's, and nothing the compiler leaves there outlives the run: not
// after a compile that succeeds, nor after one that a signal to tavc cut
// short while the compiler ignored it.
TEST_F(Signals, TheCompilersTemporariesAreRemovedHoweverTheRunEnds) {
  write_file("main.zk", program_ending_with(0));
  const fs::path seen = dir_ / "seen";
  struct Case {
    std::string ending;
    int signal;  // 0: the compile succeeds
  };
  const Case cases[] = {
      {"printf '#!/bin/sh\\n' > \"$out\"; chmod +x \"$out\"; exit 0\n", 0},
      {"trap '' TERM INT HUP\n" + send(SIGTERM, To::Process) + "while :; do sleep 1; done\n", SIGTERM},
  };
  for (const Case& c : cases) {
    fs::remove(seen);
    write_tool("gcc",
               "if [ \"$1\" = --version ]; then exit 0; fi\n"
               "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=$2; fi; shift; done\n"
               "printf '%s' \"$TMPDIR\" > '" +
                   seen.string() +
                   "'\n"
                   "printf lto > \"$TMPDIR/cc123.ltrans0.o\"\n" +
                   c.ending);
    platform::ProcessOutcome outcome = run(ZK_TAVC_PATH, {"build", "main.zk", "-o", "prog"});
    if (c.signal == 0) {
      EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    } else {
      expect_ended_by(outcome, c.signal, "deaf compiler");
    }
    fs::path given = read_file(seen);
    EXPECT_EQ(given.parent_path(), dir_ / "tmp") << given;
    EXPECT_TRUE(given.filename().string().starts_with("tavc-")) << given;
    EXPECT_EQ(entries(dir_ / "tmp"), std::vector<std::string>{}) << c.signal;
  }
}

// The state letter of the process (R, S, T for stopped, Z), or 0.
char state_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// The C compiler during `tavc build` is part of the job too: Ctrl-Z at the
// prompt stops it with tavc and fg resumes both, and Ctrl-C in a script
// ends the compiler, tavc and the script, leaving nothing behind.
TEST_F(Jobs, TheKeysReachTheCompilerDuringABuild) {
  write_file("main.zk", program_ending_with(0));
  const fs::path go = dir_ / "go";
  const fs::path compiler_pid = dir_ / "compiler.pid";
  write_file(dir_ / "bin" / "gcc",
             "#!/bin/sh\n"
             "if [ \"$1\" = --version ]; then exit 0; fi\n"
             "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=$2; fi; shift; done\n"
             "echo $$ > '" + compiler_pid.string() + "'\n"
             "echo compiling >&2\n"
             "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\n"
             "printf '#!/bin/sh\\n' > \"$out\"\n"
             "chmod +x \"$out\"\n");
  fs::permissions(dir_ / "bin" / "gcc", fs::perms::owner_all);
  {
    Prompt prompt(dir_);
    prompt.type("tavc build main.zk -o prog\n");
    ASSERT_TRUE(prompt.expect("compiling"));
    prompt.type("\x1a");
    prompt.expect("Stopped");
    prompt.expect(Prompt::prompt_mark);
    pid_t compiler = std::stoi(read_file(compiler_pid));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state_of(compiler) != 'T' && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(state_of(compiler), 'T') << "the compiler stops with the job";
    write_file(go, "");
    prompt.type("fg\n");
    EXPECT_TRUE(prompt.expect("Build succeeded: prog.exe"));
    EXPECT_EQ(prompt.last_status(), "0");
  }
  fs::remove(go);
  fs::remove(compiler_pid);
  {
    Prompt prompt(dir_);
    prompt.type("bash -c 'tavc build main.zk -o other; echo AFTER'\n");
    ASSERT_TRUE(prompt.expect("compiling"));
    prompt.type("\x03");
    EXPECT_EQ(prompt.last_status(), "130");
    EXPECT_EQ(prompt.transcript().find("\nAFTER\r"), std::string::npos) << prompt.transcript();
    EXPECT_FALSE(still_running(std::stoi(read_file(compiler_pid))));
    EXPECT_FALSE(fs::exists("other.exe"));
    EXPECT_FALSE(fs::exists("other.exe.c"));
  }
  expect_nothing_left("build");
}

// A signal sent to tavc alone while its program runs inside a script (in
// the script's job) still reaches the program and what it left, politely
// and then by force, and the script goes on as after any program that a
// signal ended.
TEST_F(Jobs, ASignalToTavcAloneInAScriptEndsEverythingItStarted) {
  write_file("stubborn.zk",
             "Program P {\n    Function main() -> Int {\n        Exec(\"trap '' TERM; /bin/sleep 300 &\");\n"
             "        PrintLine(\"ready\");\n        var n = 1;\n        while (n > 0) {\n            SleepF(50);\n"
             "        }\n        Return 0;\n    }\n}\n");
  Prompt prompt(dir_);
  prompt.type("bash -c 'tavc run stubborn.zk; echo \"AFTER $?\"'\n");
  ASSERT_TRUE(prompt.expect("ready"));
  const fs::path tavc_exe = fs::canonical(ZK_TAVC_PATH);
  pid_t tavc = -1;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::error_code failed;
    pid_t pid = std::stoi(name);
    if (fs::read_symlink(entry.path() / "exe", failed) == tavc_exe && getsid(pid) == prompt.shell()) tavc = pid;
  }
  ASSERT_GT(tavc, 0);
  std::vector<pid_t> started = family_of(tavc);
  EXPECT_GE(started.size(), 3u) << "tavc, its program and the helper";
  kill(tavc, SIGTERM);
  EXPECT_TRUE(prompt.expect("AFTER 143"));
  EXPECT_EQ(prompt.last_status(), "0");
  for (pid_t pid : started) EXPECT_FALSE(still_running(pid)) << pid << " still runs";
  expect_nothing_left("signal");
}

}  // namespace
}  // namespace tavc_e2e
