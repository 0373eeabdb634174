// End-to-end tests of the quib program: the real binary runs as a process
// against a package registry served on the loopback interface by this test,
// downloading with the real curl, with archives made by GNU tar.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/env_var.hpp"
#include "support/files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::read_file;
using test_support::write_file;

using test_support::EnvVar;

// A small HTTP/1.1 server on 127.0.0.1 with a port of the system's choosing.
// It answers GET requests from a table of paths (percent-escapes decoded, as
// a real server does); unknown paths get a 404 page. Each connection has a
// thread of its own, so a route that stalls holds up only its own client.
class LoopbackRegistry {
 public:
  // How a route answers: fully, or failing the way a broken registry does.
  enum class Behaviour {
    Answer,       // the whole response
    Silent,       // accepts the request and never sends a byte
    StallInBody,  // sends the head and half the body, then nothing more
    CloseInBody,  // sends the head and half the body, then hangs up
  };

  LoopbackRegistry() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback interface";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve_loop(); });
  }
  ~LoopbackRegistry() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (std::thread& connection : connections_) connection.join();
    if (listener_ >= 0) close(listener_);
  }
  LoopbackRegistry(const LoopbackRegistry&) = delete;
  LoopbackRegistry& operator=(const LoopbackRegistry&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void publish(const std::string& name, std::string body, int status = 200, Behaviour how = Behaviour::Answer) {
    std::lock_guard lock(mutex_);
    routes_["/" + name + "/latest/download"] = {status, std::move(body), how};
  }
  void forget(const std::string& name) {
    std::lock_guard lock(mutex_);
    routes_.erase("/" + name + "/latest/download");
  }

  // The request paths as they arrived, escapes and all.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Response {
    int status;
    std::string body;
    Behaviour how = Behaviour::Answer;
  };

  void serve_loop() {
    while (!stop_) {
      pollfd fd{listener_, POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0) continue;
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections_.emplace_back([this, client] {
        answer(client);
        close(client);
      });
    }
  }

  static std::string decoded(const std::string& path) {
    std::string text;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
        text += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
        i += 2;
        continue;
      }
      text += path[i];
    }
    return text;
  }

  // Keeps the connection open without a word until the client hangs up or
  // the server stops.
  void hold(int client) {
    char buf[4096];
    while (!stop_) {
      pollfd fd{client, POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0) continue;
      if (read(client, buf, sizeof buf) <= 0) return;
    }
  }

  bool send_all(int client, std::string_view bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      ssize_t n = send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void answer(int client) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd fd{client, POLLIN, 0};
      if (poll(&fd, 1, 5000) <= 0) return;
      ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t path_start = request.find(' ') + 1;
    std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
    Response response{404, "<html><body><h1>404 Not Found</h1></body></html>\n"};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(path);
      if (auto it = routes_.find(decoded(path)); it != routes_.end()) response = it->second;
    }
    if (response.how == Behaviour::Silent) return hold(client);
    std::string head = "HTTP/1.1 " + std::to_string(response.status) +
                       (response.status == 200 ? " OK" : " Not Found") +
                       "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (response.how == Behaviour::Answer) {
      send_all(client, head + response.body);
      return;
    }
    if (!send_all(client, head + response.body.substr(0, response.body.size() / 2))) return;
    if (response.how == Behaviour::StallInBody) hold(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the serving thread only, and joined after it
  std::mutex mutex_;
  std::map<std::string, Response> routes_;
  std::vector<std::string> requests_;
};

struct QuibRun {
  int status;
  std::string out;
  std::string err;
};

class Quib : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zk-quib-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs quib with the home and the loopback registry in its environment;
  // `env` adds to or replaces these.
  QuibRun quib(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
           bool with_home = true) {
    std::vector<std::pair<std::string, std::string>> full{{"ZK_REGISTRY_URL", registry_.base()}};
    if (with_home) full.emplace_back("ZK_HOME", home_.string());
    for (auto& entry : env) {
      std::erase_if(full, [&](const auto& given) { return given.first == entry.first; });
      full.push_back(std::move(entry));
    }
    auto outcome = platform::run_process(
        {ZK_QUIB_PATH, std::move(args), std::move(full), platform::Stream::Capture, platform::Stream::Capture});
    if (!outcome.ok()) {
      ADD_FAILURE() << "quib could not start: " << outcome.error();
      return {-1, "", ""};
    }
    return {outcome->exit_code, outcome->out, outcome->err};
  }

  // A gzip-compressed tar archive made by GNU tar from the given files.
  std::string tar_gz(const std::string& name, const std::map<std::string, std::string>& files,
                     const std::string& flags = "-czf") {
    fs::path source = root_ / "src" / name;
    fs::create_directories(source);
    for (const auto& [path, text] : files) write_file(source / path, text);
    fs::path archive = root_ / (name + ".archive");
    auto made = platform::run_process(
        {"tar", {flags, archive.string(), "-C", source.string(), "."}, {}, platform::Stream::Capture,
         platform::Stream::Capture});
    EXPECT_TRUE(made.ok() && made->exit_code == 0) << (made.ok() ? made->err : made.error());
    return read_file(archive);
  }

  fs::path folder(const std::string& name) { return home_ / "packages" / name; }

  // Whether anything, a dangling link included, is at the path.
  static bool something_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
  }

  // The manifest as another TOML reader (Python's) sees it, as sorted JSON;
  // its error output when it cannot read it.
  std::string manifest_as_json() {
    auto read_back = platform::run_process(
        {"python3",
         {"-c", "import json, sys, tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], 'rb')), sort_keys=True))",
          (home_ / "manifest.toml").string()},
         {},
         platform::Stream::Capture,
         platform::Stream::Capture});
    if (!read_back.ok()) return "python3 could not start: " + read_back.error();
    return read_back->out + read_back->err;
  }

  // Starts quib (or tavc) with the home and the registry, without waiting;
  // its standard error goes to the file.
  pid_t start(const std::string& program, const std::vector<std::string>& args, const fs::path& err_file,
              std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("ZK_REGISTRY_URL", registry_.base());
    env.emplace_back("ZK_HOME", home_.string());
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& o) { return entry.starts_with(o.first + "="); });
      if (!replaced) env_texts.emplace_back(entry);
    }
    for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> list;
      for (std::string& text : texts) list.push_back(text.data());
      list.push_back(nullptr);
      return list;
    };
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(env_texts);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(failed, 0) << program;
    return failed == 0 ? pid : -1;
  }

  // The child's exit status (128 and the signal for a killed one). A child
  // still running after the limit is killed, and the test fails.
  static int wait_bounded(pid_t pid, std::chrono::seconds limit = 60s) {
    if (pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "process " << pid << " did not end in time; killing it";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }

  // The processes whose command line mentions the text.
  static std::vector<pid_t> processes_mentioning(const std::string& text) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        continue;
      }
      std::string line = read_file(entry.path() / "cmdline");
      std::replace(line.begin(), line.end(), '\0', ' ');
      if (line.find(text) != std::string::npos && std::stoi(name) != getpid()) found.push_back(std::stoi(name));
    }
    return found;
  }

  // Waits until the condition holds, for at most the limit.
  template <class Condition>
  static bool eventually(Condition condition, std::chrono::seconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // What an operation says once after about a second of waiting for another.
  std::string waiting_line() const {
    return "Another package operation is running in " + home_.string() + "; waiting for it to finish\n";
  }

  fs::path root_, home_;
  LoopbackRegistry registry_;
};

TEST_F(Quib, CommandLineTextsAndStatuses) {
  const std::string usage =
      "Usage: quib <command>\n"
      "\n"
      "Commands:\n"
      "  install <package>    Install a Zelk package\n"
      "  remove <package>     Remove an installed package\n"
      "  publish              Publish the current project (not yet available)\n"
      "  list                 List installed packages\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{}, usage, 1},
      {{"install"}, "Usage: quib install <package>\n", 0},
      {{"remove"}, "Usage: quib remove <package>\n", 0},
      {{"LIST"}, "Unknown command: LIST\n", 1},
      {{"install2", "a"}, "Unknown command: install2\n", 1},
      {{"list", "extra", "words"}, "No packages installed\n", 0},
      {{"publish", "now"}, "error: Publishing is not yet implemented. Use the web UI at " + registry_.base() + "\n", 1},
      {{"remove", "ghost"}, "error: Package 'ghost' is not installed\n", 1},
      {{"install", ".."}, "error: Invalid package name '..': a package name must be a plain folder name\n", 1},
      {{"list", "\xff"}, "error: argument 2 is not valid Unicode text: \xef\xbf\xbd\n", 1},
  };
  for (const Case& c : cases) {
    QuibRun run = quib(c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(run.err, c.err) << shown;
    EXPECT_EQ(run.status, c.status) << shown;
    EXPECT_EQ(run.out, "") << "quib writes only to the error stream";
  }
  EXPECT_TRUE(registry_.requests().empty()) << "none of these reaches the registry";
  EXPECT_FALSE(fs::exists(home_ / "packages"));
}

TEST_F(Quib, InstallListRemove) {
  registry_.publish("b", tar_gz("b", {{"src/lib.zk", "fn b"}}));
  registry_.publish("a", tar_gz("a", {{"a.zk", "fn a"}}));

  QuibRun b = quib({"install", "b"});
  EXPECT_EQ(b.err, "Downloading b...\nInstalled package 'b'\n");
  EXPECT_EQ(b.status, 0);
  // Only the first name counts.
  QuibRun a = quib({"install", "a", "b"});
  EXPECT_EQ(a.err, "Downloading a...\nInstalled package 'a'\n");
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(registry_.requests(), (std::vector<std::string>{"/b/latest/download", "/a/latest/download"}));
  EXPECT_EQ(read_file(folder("b") / "src" / "lib.zk"), "fn b");
  EXPECT_FALSE(fs::exists(folder("a") / "package.tar.gz"));

  QuibRun list = quib({"list"});
  EXPECT_EQ(list.err, "Installed packages:\n  a\n  b\n");
  EXPECT_EQ(list.status, 0);

  // Another TOML reader reads the manifest back to the same table.
  EXPECT_EQ(manifest_as_json(),
            "{\"a\": \"" + folder("a").string() + "\", \"b\": \"" + folder("b").string() + "\"}\n");

  QuibRun again = quib({"install", "a"});
  EXPECT_EQ(again.err, "error: Package 'a' is already installed\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(registry_.requests().size(), 2u) << "an installed package is not downloaded again";

  EXPECT_EQ(quib({"remove", "a"}).err, "Removed package 'a'\n");
  EXPECT_EQ(quib({"list"}).err, "Installed packages:\n  b\n");
  QuibRun removed = quib({"remove", "b"});
  EXPECT_EQ(removed.err, "Removed package 'b'\n");
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(quib({"list"}).err, "No packages installed\n");
  EXPECT_FALSE(fs::exists(folder("a")));
  EXPECT_FALSE(fs::exists(folder("b")));
}

TEST_F(Quib, MissingPackages) {
  // curl does not fail on an error page: it saves it, and unpacking fails.
  QuibRun page = quib({"install", "nope"});
  EXPECT_TRUE(page.err.starts_with("Downloading nope...\nerror: Failed to extract package: ")) << page.err;
  EXPECT_EQ(page.status, 1);
  EXPECT_FALSE(something_at(folder("nope"))) << "a failed install leaves nothing behind";
  EXPECT_EQ(quib({"list"}).err, "No packages installed\n");

  registry_.publish("empty", "");
  QuibRun empty = quib({"install", "empty"});
  EXPECT_EQ(empty.err, "Downloading empty...\nerror: Package 'empty' not found at " + registry_.base() +
                           "/empty/latest/download\n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_FALSE(fs::exists(folder("empty")));
}

TEST_F(Quib, ArchivesThatAreNotGzipOrThatEscapeAreRefused) {
  registry_.publish("plain", tar_gz("plain", {{"a.zk", "fn a"}}, "-cf"));
  QuibRun plain = quib({"install", "plain"});
  EXPECT_EQ(plain.err, "Downloading plain...\nerror: Failed to extract package: the archive is not gzip-compressed\n");
  EXPECT_EQ(plain.status, 1);

  // GNU tar keeps the leading "../" with --absolute-names.
  write_file(root_ / "work" / "evil.txt", "evil");
  fs::create_directories(root_ / "work" / "dir");
  fs::path archive = root_ / "evil.archive";
  auto made = platform::run_process({"tar",
                                     {"-czPf", archive.string(), "-C", (root_ / "work" / "dir").string(), "../evil.txt"},
                                     {},
                                     platform::Stream::Capture,
                                     platform::Stream::Capture});
  ASSERT_TRUE(made.ok() && made->exit_code == 0);
  registry_.publish("evil", read_file(archive));
  QuibRun evil = quib({"install", "evil"});
  EXPECT_EQ(evil.err,
            "Downloading evil...\nerror: Failed to extract package: entry '../evil.txt' leads outside the package "
            "folder\n");
  EXPECT_EQ(evil.status, 1);
  EXPECT_FALSE(fs::exists(home_ / "packages" / "evil.txt"));
  EXPECT_EQ(quib({"list"}).err, "No packages installed\n");
}

TEST_F(Quib, ListsAHandWrittenManifest) {
  write_file(home_ / "manifest.toml",
             "# packages in use\n"
             "zeta = 'C:\\pkgs\\zeta'   # a literal string\n"
             "\"Alpha Beta\" = \"/p/ab\"\n"
             "mid = \"\"\"\n/p/mid\"\"\"\n");
  QuibRun list = quib({"list"});
  EXPECT_EQ(list.err, "Installed packages:\n  Alpha Beta\n  mid\n  zeta\n");
  EXPECT_EQ(list.status, 0);

  write_file(home_ / "manifest.toml", "not [valid toml\n");
  EXPECT_EQ(quib({"list"}).err, "No packages installed\n");
}

TEST_F(Quib, AFailedManifestWriteKeepsTheOldManifest) {
  std::string manifest = "# many packages\n";
  for (int i = 0; i < 60; ++i) manifest += "package" + std::to_string(i) + " = \"/somewhere/packages/p\"\n";
  ASSERT_GT(manifest.size(), 1024u);
  write_file(home_ / "manifest.toml", manifest);
  fs::create_directories(folder("gone"));

  // A file size limit of 512 bytes makes every longer write fail, as a full
  // disk would; the signal for it is ignored so the write reports an error.
  auto outcome = platform::run_process(
      {"sh",
       {"-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" remove gone", ZK_QUIB_PATH},
       {{"ZK_HOME", home_.string()}, {"ZK_REGISTRY_URL", registry_.base()}},
       platform::Stream::Capture,
       platform::Stream::Capture});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->err, "Removed package 'gone'\n");
  EXPECT_EQ(outcome->exit_code, 0) << "a manifest that cannot be written is ignored";
  EXPECT_EQ(read_file(home_ / "manifest.toml"), manifest);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(home_)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  // The lock file stays: removing it could let two processes lock two files.
  EXPECT_EQ(files, (std::vector<fs::path>{"manifest.lock", "manifest.toml", "packages"}))
      << "no temporary file is left behind";
}

TEST_F(Quib, HomeFromTheEnvironment) {
  registry_.publish("a", tar_gz("a", {{"a.zk", "fn a"}}));
  EnvVar no_zk_home("ZK_HOME", std::nullopt);
  EnvVar no_home("HOME", std::nullopt);
  fs::path profile = root_ / "profile";
  fs::path user = root_ / "user";

  // No ZK_HOME and no HOME: the ".zk" folder in USERPROFILE.
  QuibRun run = quib({"install", "a"}, {{"USERPROFILE", profile.string()}}, /*with_home=*/false);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(profile / ".zk" / "packages" / "a" / "a.zk"), "fn a");
  EXPECT_TRUE(fs::exists(profile / ".zk" / "manifest.toml"));

  // HOME comes before USERPROFILE, and a ZK_HOME that is not UTF-8 is skipped.
  run = quib({"list"}, {{"ZK_HOME", "/nowhere\xff"}, {"HOME", user.string()}, {"USERPROFILE", profile.string()}},
             /*with_home=*/false);
  EXPECT_EQ(run.err, "No packages installed\n");
  run = quib({"list"}, {{"HOME", profile.string()}}, /*with_home=*/false);
  EXPECT_EQ(run.err, "Installed packages:\n  a\n");
  run = quib({"list"}, {{"ZK_HOME", (profile / ".zk").string()}, {"HOME", user.string()}}, /*with_home=*/false);
  EXPECT_EQ(run.err, "Installed packages:\n  a\n");
}

// Every way a download or an unpack can fail ends the install with an error
// and leaves nothing behind, so installing the same name again, once the
// registry answers properly, succeeds. A registry that stalls is given up
// on (the download limits are lowered to 2 seconds here).
TEST_F(Quib, AFailedInstallLeavesNothingAndTheRetrySucceeds) {
  using Behaviour = LoopbackRegistry::Behaviour;
  const std::string good = tar_gz("good", {{"lib.zk", "fn lib"}});
  struct Case {
    const char* what;
    std::optional<std::string> body;  // nothing: no route, so a 404 page
    Behaviour how;
    std::string registry;  // empty: the loopback registry
    std::string error;     // how the error line starts
  };
  const Case cases[] = {
      {"404 page", std::nullopt, Behaviour::Answer, "", "Failed to extract package: "},
      {"html page", "<html><body>Welcome</body></html>\n", Behaviour::Answer, "", "Failed to extract package: "},
      {"truncated archive", good.substr(0, good.size() / 2), Behaviour::Answer, "", "Failed to extract package: "},
      {"silent server", good, Behaviour::Silent, "", "Download failed: curl ended with exit status 28: curl: (28) "},
      {"stall in the body", good, Behaviour::StallInBody, "",
       "Download failed: curl ended with exit status 28: curl: (28) "},
      {"cut in the body", good, Behaviour::CloseInBody, "",
       "Download failed: curl ended with exit status 18: curl: (18) "},
      {"refused connection", good, Behaviour::Answer, "http://127.0.0.1:1",
       "Download failed: curl ended with exit status 7: curl: (7) "},
  };
  std::string installed;
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "p" + std::to_string(n++);
    if (c.body) registry_.publish(name, *c.body, 200, c.how);
    std::vector<std::pair<std::string, std::string>> env{{"ZK_DOWNLOAD_TIMEOUT", "2"}};
    if (!c.registry.empty()) env.emplace_back("ZK_REGISTRY_URL", c.registry);
    QuibRun failed = quib({"install", name}, env);
    EXPECT_EQ(failed.status, 1) << c.what;
    EXPECT_TRUE(failed.err.starts_with("Downloading " + name + "...\nerror: " + c.error)) << c.what << ": " << failed.err;
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 2) << c.what << ": " << failed.err;
    EXPECT_FALSE(something_at(folder(name))) << c.what;
    EXPECT_EQ(quib({"list"}).err, installed.empty() ? "No packages installed\n" : "Installed packages:\n" + installed)
        << c.what;

    registry_.publish(name, good);
    QuibRun retry = quib({"install", name});
    EXPECT_EQ(retry.err, "Downloading " + name + "...\nInstalled package '" + name + "'\n") << c.what;
    EXPECT_EQ(retry.status, 0) << c.what;
    EXPECT_EQ(read_file(folder(name) / "lib.zk"), "fn lib") << c.what;
    installed += "  " + name + "\n";
  }
  EXPECT_EQ(quib({"list"}).err, "Installed packages:\n" + installed);
}

// An install killed outright in the middle of its download takes its
// downloader with it; what it left is no package, and the next install of
// the name replaces it.
TEST_F(Quib, AKilledInstallTakesItsDownloadAlongAndIsReplaced) {
  const std::string good = tar_gz("good", {{"lib.zk", "fn lib"}});
  registry_.publish("slow", good, 200, LoopbackRegistry::Behaviour::StallInBody);
  fs::path archive = folder("slow") / "package.tar.gz";
  pid_t pid = start(ZK_QUIB_PATH, {"install", "slow"}, root_ / "killed.err");
  ASSERT_TRUE(eventually([&] { return !processes_mentioning(archive.string()).empty() && fs::exists(archive); }))
      << "the download never started";
  kill(pid, SIGKILL);
  EXPECT_EQ(wait_bounded(pid), 128 + SIGKILL);

  bool downloader_gone = eventually([&] { return processes_mentioning(archive.string()).empty(); }, 5s);
  EXPECT_TRUE(downloader_gone) << "the download outlived the install";
  for (pid_t left : processes_mentioning(archive.string())) kill(left, SIGKILL);

  EXPECT_TRUE(something_at(folder("slow"))) << "a killed install cannot clean up";
  EXPECT_EQ(quib({"list"}).err, "No packages installed\n");
  registry_.publish("slow", good);
  QuibRun retry = quib({"install", "slow"});
  EXPECT_EQ(retry.err, "Downloading slow...\nInstalled package 'slow'\n");
  EXPECT_EQ(retry.status, 0);
  EXPECT_EQ(read_file(folder("slow") / "lib.zk"), "fn lib");
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(quib({"list"}).err, "Installed packages:\n  slow\n");
  EXPECT_EQ(quib({"install", "slow"}).err, "error: Package 'slow' is already installed\n");
}

// Installs running at once, from quib and from tavc's pack add, each land in
// the manifest: they take turns at it.
TEST_F(Quib, ParallelInstallsAllLandInTheManifest) {
  const std::string good = tar_gz("good", {{"lib.zk", "fn lib"}});
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) {
    names.push_back("pkg" + std::to_string(i));
    registry_.publish(names.back(), good);
  }
  std::vector<pid_t> running;
  for (std::size_t i = 0; i < names.size(); ++i) {
    fs::path err = root_ / (names[i] + ".err");
    running.push_back(i % 2 == 0 ? start(ZK_QUIB_PATH, {"install", names[i]}, err)
                                 : start(ZK_TAVC_PATH, {"pack", "add", names[i]}, err));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(wait_bounded(running[i]), 0) << names[i];
    // One that waited long for its turn says so once, before anything else.
    std::string err = read_file(root_ / (names[i] + ".err"));
    if (err.starts_with(waiting_line())) err.erase(0, waiting_line().size());
    EXPECT_EQ(err, "Downloading " + names[i] + "...\nInstalled package '" + names[i] + "'\n");
  }
  std::sort(names.begin(), names.end());
  std::string listed = "Installed packages:\n";
  for (const std::string& name : names) listed += "  " + name + "\n";
  EXPECT_EQ(quib({"list"}).err, listed);

  // Removals at once leave exactly the packages that were not removed.
  running.clear();
  for (std::size_t i = 0; i < 8; ++i) running.push_back(start(ZK_QUIB_PATH, {"remove", names[i]}, root_ / "rm.err"));
  for (pid_t pid : running) EXPECT_EQ(wait_bounded(pid), 0);
  listed = "Installed packages:\n";
  for (std::size_t i = 8; i < names.size(); ++i) listed += "  " + names[i] + "\n";
  EXPECT_EQ(quib({"list"}).err, listed);
}

// A name is one segment of the download address whatever it holds, and
// every key the store writes reads back, hand-written ones included.
TEST_F(Quib, NamesReachTheRegistryAndEveryKeyReadsBack) {
  const std::string good = tar_gz("good", {{"lib.zk", "fn lib"}});
  write_file(home_ / "manifest.toml",
             "\"tab\\there\" = \"/p/tab\"\n\"line\\nfeed\" = \"/p/line\"\n\"it's mine\" = '/p/mine'\n");
  struct Case {
    std::string name;
    std::string request;
  };
  const Case cases[] = {
      {"it's", "/it%27s/latest/download"},
      {"#hash", "/%23hash/latest/download"},
      {"a b?c=d", "/a%20b%3Fc%3Dd/latest/download"},
      {"50%", "/50%25/latest/download"},
      {"caf\xc3\xa9", "/caf%C3%A9/latest/download"},
  };
  for (const Case& c : cases) {
    registry_.publish(c.name, good);
    QuibRun run = quib({"install", c.name});
    EXPECT_EQ(run.err, "Downloading " + c.name + "...\nInstalled package '" + c.name + "'\n");
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(registry_.requests().back(), c.request) << c.name;
    EXPECT_EQ(read_file(folder(c.name) / "lib.zk"), "fn lib") << c.name;
  }
  EXPECT_EQ(manifest_as_json(),
            "{\"#hash\": \"" + folder("#hash").string() + "\", \"50%\": \"" + folder("50%").string() +
                "\", \"a b?c=d\": \"" + folder("a b?c=d").string() + "\", \"caf\\u00e9\": \"" +
                folder("caf").string() + "\\u00e9\", \"it's\": \"" + folder("it's").string() +
                "\", \"it's mine\": \"/p/mine\", \"line\\nfeed\": \"/p/line\", \"tab\\there\": \"/p/tab\"}\n");
  EXPECT_EQ(quib({"remove", "it's"}).status, 0);
  EXPECT_EQ(manifest_as_json().find("\"it's\""), std::string::npos);

  // Control characters are no part of a folder name on every system.
  std::size_t asked = registry_.requests().size();
  for (std::string name : {"tab\there", "line\nfeed", "bell\a"}) {
    QuibRun refused = quib({"install", name});
    EXPECT_EQ(refused.err, "error: Invalid package name '" + name +
                               "': a package name may not contain control characters such as tabs or line feeds\n");
    EXPECT_EQ(refused.status, 1);
  }
  EXPECT_EQ(registry_.requests().size(), asked);
}

// A manifest that cannot be read lists as empty, but the first write sets
// it aside unchanged, with a warning that says why and where it went.
TEST_F(Quib, AnUnreadableManifestIsKeptAsideUnchanged) {
  const std::string good = tar_gz("good", {{"lib.zk", "fn lib"}});
  registry_.publish("fresh", good);
  fs::path manifest = home_ / "manifest.toml";
  const std::string broken = "# mine\nalpha = \"/p/alpha\"\nbeta = \"/p/beta\n\xff\n";
  write_file(manifest, broken);
  EXPECT_EQ(quib({"list"}).err, "No packages installed\n");
  EXPECT_EQ(read_file(manifest), broken) << "reading never writes";

  QuibRun run = quib({"install", "fresh"});
  EXPECT_EQ(run.status, 0);
  const std::string warning = "warning: the manifest " + manifest.string() + " could not be read (";
  const std::string kept = "); it was kept as " + manifest.string() + ".broken and a new one was started\n";
  EXPECT_TRUE(run.err.starts_with("Downloading fresh...\n" + warning)) << run.err;
  EXPECT_TRUE(run.err.ends_with(kept + "Installed package 'fresh'\n")) << run.err;
  EXPECT_NE(run.err.find("at line 3"), std::string::npos) << "the parser's reason is given: " << run.err;
  EXPECT_EQ(read_file(home_ / "manifest.toml.broken"), broken);
  EXPECT_EQ(quib({"list"}).err, "Installed packages:\n  fresh\n");

  // A second broken manifest does not replace the first one set aside.
  const std::string garbage = "[[[\n";
  write_file(manifest, garbage);
  QuibRun removed = quib({"remove", "fresh"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_NE(removed.err.find("it was kept as " + manifest.string() + ".broken-1 and"), std::string::npos)
      << removed.err;
  EXPECT_EQ(read_file(home_ / "manifest.toml.broken"), broken);
  EXPECT_EQ(read_file(home_ / "manifest.toml.broken-1"), garbage);
  EXPECT_EQ(quib({"list"}).err, "No packages installed\n");
}

}  // namespace
