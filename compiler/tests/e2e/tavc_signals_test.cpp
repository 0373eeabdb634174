// A signal that asks tavc or quib to end (an interrupt from the terminal, a
// request to terminate, a closed terminal) reaches every program they
// started and everything those started; they are waited for, and nothing
// tavc or quib made is left. Stand-ins for the C compiler, the test program
// and curl each start a grandchild, write the ids of both, and have the
// signal sent the way a user's terminal or tools would.

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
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

  // Runs tavc or quib to its end with the stand-ins first on PATH and a
  // temporary folder of the test's own.
  platform::ProcessOutcome run(const std::string& program, std::vector<std::string> args) {
    std::string path = (dir_ / "tools").string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin");
    platform::ProcessSpec child{program,
                                std::move(args),
                                {{"PATH", path},
                                 {"TMPDIR", (dir_ / "tmp").string()},
                                 {"ZK_HOME", (dir_ / "home").string()},
                                 {"ZK_REGISTRY_URL", "http://127.0.0.1:1"}},
                                platform::Stream::Capture,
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
      {"version", SIGINT, To::Group}, {"compile", SIGTERM, To::Process}, {"compile", SIGHUP, To::Process},
      {"compile", SIGINT, To::Group}, {"link", SIGTERM, To::Process},
  };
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

// `tavc run` from a shell on a terminal: the program reads the terminal,
// the terminal's Ctrl-C reaches it, and afterwards the shell has the
// terminal back (its own read works).
TEST_F(TavcTest, RunLendsTheTerminalToTheProgram) {
  write_file("ask.zk",
             "Program P {\n    Function main() -> Int {\n        PrintLine(\"ready\");\n"
             "        var line = ReadLine();\n        PrintLine(\"got \" + line);\n        Return 3;\n    }\n}\n");
  struct Case {
    std::string input;
    std::string status;
    bool answered;
  };
  const Case cases[] = {
      {"given\n", "status 3", true},
      // Ctrl-C: the program ends by the interrupt, and so does tavc.
      {"\x03", "status 130", false},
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
    std::size_t at = read_until(master, "status ", transcript);
    ASSERT_NE(at, std::string::npos);
    read_until(master, "\n", transcript, at);
    EXPECT_EQ(transcript.substr(at, transcript.find_first_of("\r\n", at) - at), c.status) << transcript;
    EXPECT_EQ(transcript.find("got given") != std::string::npos, c.answered) << transcript;
    ASSERT_EQ(write(master, "next\n", 5), 5);
    read_until(master, "after next", transcript);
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
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.input;
    close(master);
  }
}

}  // namespace
}  // namespace tavc_e2e
