// End-to-end tests of the quib program: the real binary runs as a process
// against a package registry served on the loopback interface by this test,
// downloading with the real curl, with archives made by GNU tar.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "support/address_space.hpp"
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
    Endless,      // sends no length and the body again and again until the client hangs up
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
    if (response.how == Behaviour::Endless) {
      if (response.body.empty() ||
          !send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n")) {
        return;
      }
      while (!stop_ && send_all(client, response.body)) {
      }
      return;
    }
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
    find_nobody();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs quib with the home and the loopback registry in its environment;
  // `env` adds to or replaces these. With an address space of that many MiB
  // when one is given.
  QuibRun quib(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
               bool with_home = true, std::optional<std::size_t> address_space_mib = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> full{{"ZK_REGISTRY_URL", registry_.base()}};
    if (with_home) full.emplace_back("ZK_HOME", home_.string());
    for (auto& entry : env) {
      std::erase_if(full, [&](const auto& given) { return given.first == entry.first; });
      full.push_back(std::move(entry));
    }
    platform::ProcessSpec child{ZK_QUIB_PATH, std::move(args), std::move(full), platform::Stream::Capture,
                                platform::Stream::Capture};
    if (address_space_mib) child = test_support::within_address_space(std::move(child), *address_space_mib);
    // A quib that waits for ever (on a FIFO, say) fails its test instead of
    // holding up the suite.
    child.time_limit = std::chrono::seconds(120);
    auto outcome = platform::run_process(child);
    if (!outcome.ok()) {
      ADD_FAILURE() << "quib could not start: " << outcome.error();
      return {-1, "", ""};
    }
    if (outcome->timed_out) {
      ADD_FAILURE() << "quib did not finish";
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

  // The store's own folder among the package folders of a home.
  static fs::path store_of(const fs::path& home) {
    return home / "packages" / std::string(platform::store_folder_name);
  }

  // The names in a folder, sorted; the store's own folder left out.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != std::string(platform::store_folder_name)) names.push_back(it->path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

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

  // A child's environment: ours with the home and the registry, and the
  // given variables over all of these.
  std::vector<std::string> child_environment(std::vector<std::pair<std::string, std::string>> env) const {
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"ZK_REGISTRY_URL", registry_.base()}, {"ZK_HOME", home_.string()}}) {
      if (std::none_of(env.begin(), env.end(), [&](const auto& given) { return given.first == name; })) {
        env.emplace_back(name, value);
      }
    }
    std::vector<std::string> texts;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& o) { return entry.starts_with(o.first + "="); });
      if (!replaced) texts.emplace_back(entry);
    }
    for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
    return texts;
  }

  // The texts as the null-ended list of C strings that exec takes.
  static std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (std::string& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
  }

  // Starts quib (or tavc) with the home and the registry, without waiting;
  // its standard error goes to the file.
  pid_t start(const std::string& program, const std::vector<std::string>& args, const fs::path& err_file,
              std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> env_texts = child_environment(std::move(env));
    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv = c_strings(argv_texts);
    std::vector<char*> envp = c_strings(env_texts);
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

  // Who runs a child: the user running the tests, or the unprivileged user
  // nobody, for whom modes count (they do not for root).
  enum class As { Us, Nobody };

  // nobody's user and group, when this process may become it and nobody
  // can reach the test's folder, where it gets its home, its working folder
  // and the programs it runs.
  std::optional<std::pair<uid_t, gid_t>> nobody() const { return nobody_; }
  // Why nobody() gives nothing, for a test that then runs as us only.
  const std::string& why_not_nobody() const { return why_not_nobody_; }

  void find_nobody() {
    if (geteuid() != 0) {
      why_not_nobody_ = "not root";
      return;
    }
    const passwd* entry = getpwnam("nobody");
    if (entry == nullptr) {
      why_not_nobody_ = "there is no user nobody";
      return;
    }
    std::pair<uid_t, gid_t> user{entry->pw_uid, entry->pw_gid};
    if (!user_may(user, root_.parent_path(), X_OK)) {
      why_not_nobody_ = "nobody cannot enter the temporary folder " + root_.parent_path().string() +
                        "; TMPDIR can name one it can";
      return;
    }
    nobody_ = user;
  }

  // Whether the user may use the path as `mode` asks (as access() takes it).
  static bool user_may(std::pair<uid_t, gid_t> user, const fs::path& path, int mode) {
    const char* name = path.c_str();
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(user.second) != 0 || setuid(user.first) != 0) _exit(2);
      _exit(access(name, mode) == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The program as nobody can start it. A program nobody cannot reach (the
  // build of a checkout in a folder closed to others, such as root's home)
  // is copied into the test's folder; ours need nothing else of the build,
  // their libraries being the system's.
  std::string program_for_nobody(const std::string& program) {
    if (user_may(*nobody_, program, X_OK)) return program;
    fs::path copy = root_ / "programs" / fs::path(program).filename();
    if (!fs::exists(copy)) {
      fs::create_directories(copy.parent_path());
      fs::permissions(copy.parent_path(), fs::perms(0755));
      fs::copy_file(program, copy);
      fs::permissions(copy, fs::perms(0755));
    }
    return copy.string();
  }

  // The program's path as the user can start it, for a child that starts
  // it itself (a shell that lowers a limit first, say).
  std::string program_as(As who, const std::string& program = ZK_QUIB_PATH) {
    return who == As::Nobody && nobody() ? program_for_nobody(program) : program;
  }

  // The users a test runs as: ours, and nobody where that is possible.
  std::vector<As> users() const {
    if (nobody()) return {As::Us, As::Nobody};
    return {As::Us};
  }
  static const char* shown(As who) { return who == As::Us ? "as us" : "as nobody"; }

  // A fresh, empty home that the user may write, in a folder it may reach.
  void fresh_home(As who) {
    std::error_code ec;
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (who == As::Us) return;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ASSERT_EQ(chown(home_.c_str(), nobody()->first, nobody()->second), 0);
  }

  // Runs quib (or tavc) as the user, its standard error collected; with a
  // file size limit (and its signal ignored) writes past it fail as on a
  // full disk. nobody works in the test's folder, on a program it can
  // reach. Only calls that are safe after fork run in the child.
  QuibRun run_as(As who, std::vector<std::string> args, std::optional<rlim_t> file_limit = std::nullopt,
                 std::vector<std::pair<std::string, std::string>> env = {},
                 const std::string& program = ZK_QUIB_PATH) {
    std::optional<std::pair<uid_t, gid_t>> user = who == As::Nobody ? nobody() : std::nullopt;
    if (who == As::Nobody && !user) {
      ADD_FAILURE() << "cannot run as nobody: " << why_not_nobody();
      return {-1, "", ""};
    }
    if (user) fs::permissions(root_, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    std::vector<std::string> env_texts = child_environment(std::move(env));
    args.insert(args.begin(), user ? program_for_nobody(program) : program);
    std::vector<char*> argv = c_strings(args);
    std::vector<char*> envp = c_strings(env_texts);
    const char* work_folder = root_.c_str();
    fs::path err_file = root_ / "child.err";
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null_fd = open("/dev/null", O_RDWR);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      if (file_limit) {
        rlimit limit{*file_limit, *file_limit};
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
      }
      if (user && (setgroups(0, nullptr) != 0 || setgid(user->second) != 0 || setuid(user->first) != 0 ||
                   chdir(work_folder) != 0)) {
        _exit(125);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(126);
    }
    close(err);
    close(null_fd);
    int status = wait_bounded(pid);
    EXPECT_LT(status, 125) << args[1] << " " << shown(who) << ": the child could not be set up or started";
    return {status, "", read_file(err_file)};
  }

  // Why strace cannot trace a child here (it is missing, or the system
  // allows no tracing), or nothing when it can.
  static std::optional<std::string> why_no_strace() {
    auto tried = platform::run_process(
        {"strace", {"-qq", "-o", "/dev/null", "true"}, {}, platform::Stream::Capture, platform::Stream::Capture});
    if (!tried.ok()) return "strace cannot start: " + tried.error();
    if (tried->signalled || tried->exit_code != 0) return "strace cannot trace here: " + tried->err;
    return std::nullopt;
  }

  // Runs quib under strace, with the home and the loopback registry, and
  // gives its run and the lines strace wrote: each call followed (-f) into
  // every process, each descriptor shown with the path it is open on (-y).
  // `options` chooses the calls traced and the faults injected.
  std::pair<QuibRun, std::vector<std::string>> traced(std::vector<std::string> options, std::vector<std::string> args) {
    const fs::path log = root_ / "strace.log";
    std::vector<std::string> full{"-f", "-y", "-qq", "-e", "signal=none", "-o", log.string()};
    full.insert(full.end(), options.begin(), options.end());
    full.push_back("--");
    full.push_back(ZK_QUIB_PATH);
    full.insert(full.end(), args.begin(), args.end());
    // The leak checker of a sanitized build cannot work under a tracer, and
    // says so by failing the run.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    std::string no_leak_check = sanitizer != nullptr && *sanitizer != '\0' ? std::string(sanitizer) + ":" : "";
    no_leak_check += "detect_leaks=0";
    platform::ProcessSpec child{"strace", std::move(full),
                                {{"ZK_REGISTRY_URL", registry_.base()},
                                 {"ZK_HOME", home_.string()},
                                 {"ASAN_OPTIONS", no_leak_check}},
                                platform::Stream::Capture, platform::Stream::Capture};
    child.time_limit = std::chrono::seconds(120);
    auto outcome = platform::run_process(child);
    if (!outcome.ok() || outcome->timed_out) {
      ADD_FAILURE() << "strace and quib did not finish" << (outcome.ok() ? "" : ": " + outcome.error());
      return {{-1, "", ""}, {}};
    }
    std::vector<std::string> lines;
    std::istringstream text(read_file(log));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return {{outcome->exit_code, outcome->out, outcome->err}, lines};
  }

  // What an operation says once after about a second of waiting for another.
  std::string waiting_line() const {
    return "Another package operation is running in " + home_.string() + "; waiting for it to finish\n";
  }

  fs::path root_, home_;
  std::optional<std::pair<uid_t, gid_t>> nobody_;
  std::string why_not_nobody_;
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
      {{"list", "\xff"}, "error: argument 2 is not valid Unicode text: \\u{fffd}\n", 1},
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
  // The registry's "not found" answer, not its error page, is the error.
  QuibRun page = quib({"install", "nope"});
  EXPECT_EQ(page.err, "Downloading nope...\nerror: Package 'nope' not found at " + registry_.base() +
                          "/nope/latest/download\n");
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
  EXPECT_EQ(quib({"list"}).err, "warning: the manifest " + (home_ / "manifest.toml").string() +
                                    " cannot be read (Error while parsing key-value pair: expected '=', saw '[' at line "
                                    "1, column 5)\nNo packages installed\n");
}

// Keys of a hand-edited manifest are shown escaped: none can pass for
// another name or add a line to the list.
TEST_F(Quib, ListShowsEveryNameEscaped) {
  write_file(home_ / "manifest.toml",
             "\"\u202Egnp.exe\" = \"/p/a\"\n"
             "\"two\\nlines\" = \"/p/b\"\n"
             "\"caf\u00e9\" = \"/p/c\"\n");
  QuibRun list = quib({"list"});
  EXPECT_EQ(list.err, "Installed packages:\n  caf\u00e9\n  two\\nlines\n  \\u{202e}gnp.exe\n");
  EXPECT_EQ(list.status, 0);
}

// A manifest too large for the memory ends every command with a message
// naming what it worked on and status 1, never an abort, and no command
// takes it for an unreadable one: it stays byte for byte, and nothing is
// installed or removed.
TEST_F(Quib, AManifestTooLargeForTheMemoryEndsEveryCommandWithAMessage) {
  if (!test_support::address_space_limits_work) GTEST_SKIP() << test_support::address_space_limits_skipped;
  // Room for quib to work on a small manifest, and far less than this one
  // takes once read.
  constexpr std::size_t limit_mib = 128;
  registry_.publish("fresh", tar_gz("fresh", {{"lib.zk", "fn fresh"}}));
  const fs::path manifest = home_ / "manifest.toml";
  write_file(manifest, "p0 = \"" + folder("p0").string() + "\"\n");
  write_file(folder("p0") / "lib.zk", "fn p0");
  QuibRun small = quib({"list"}, {}, true, limit_mib);
  ASSERT_EQ(small.err, "Installed packages:\n  p0\n") << "the limit leaves room for a small manifest";

  std::string entries = read_file(manifest);
  for (int i = 1; entries.size() < (8u << 20); ++i) entries += "p" + std::to_string(i) + " = \"\"\n";
  write_file(manifest, entries);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"list"}, "error: out of memory while reading '" + manifest.string() + "'\n"},
      {{"install", "fresh"}, "error: out of memory while installing package 'fresh'\n"},
      {{"remove", "p0"}, "error: out of memory while removing package 'p0'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    QuibRun run = quib(c.args, {}, true, limit_mib);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(read_file(manifest) == entries) << "the manifest is unchanged";
    EXPECT_EQ(read_file(folder("p0") / "lib.zk"), "fn p0");
    EXPECT_FALSE(something_at(folder("fresh")));
  }
  EXPECT_TRUE(registry_.requests().empty());
}

// A FIFO in the manifest's place is named and never waited on.
TEST_F(Quib, AManifestThatIsNoRegularFileIsNamedWithoutWaiting) {
  fs::create_directories(home_);
  fs::path manifest = home_ / "manifest.toml";
  ASSERT_EQ(mkfifo(manifest.c_str(), 0644), 0);
  QuibRun list = quib({"list"});
  EXPECT_EQ(list.err, "warning: the manifest " + manifest.string() + " is not a regular file\nNo packages installed\n");
  EXPECT_EQ(list.status, 0);

  registry_.publish("fresh", tar_gz("fresh", {{"lib.zk", "fn lib"}}));
  QuibRun install = quib({"install", "fresh"});
  EXPECT_EQ(install.err, "Downloading fresh...\nerror: Failed to write the manifest " + manifest.string() +
                             ": not a regular file\n");
  EXPECT_EQ(install.status, 1);
  EXPECT_FALSE(something_at(folder("fresh"))) << "the folder it unpacked is taken away";
  struct stat info {};
  ASSERT_EQ(lstat(manifest.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "what stands in the manifest's place is left alone";
}

// A manifest that cannot be written fails install and remove alike, naming
// the manifest and the reason: install takes away the folder it unpacked,
// remove leaves the package as it was, and the old manifest stays byte for
// byte. Once the cause is gone both work. A full disk is a file size limit
// here; a home that cannot be written while "packages" can needs a user for
// whom modes count.
TEST_F(Quib, AManifestThatCannotBeWrittenFailsTheCommand) {
  registry_.publish("kept", tar_gz("kept", {{"lib.zk", "fn kept"}}));
  registry_.publish("fresh", tar_gz("fresh", {{"lib.zk", "fn fresh"}}));
  const fs::path manifest = home_ / "manifest.toml";
  struct Case {
    const char* what;
    bool nobody_only;
    std::optional<rlim_t> file_limit;
    std::function<void()> break_it;
    std::function<void()> mend_it;
    std::string reason;
  };
  const Case cases[] = {
      {"full disk", false, 512, [] {}, [] {}, "File too large"},
      {"a folder at the manifest's path", false, std::nullopt,
       [&] {
         fs::rename(manifest, root_ / "saved.toml");
         fs::create_directories(manifest / "inside");
       },
       [&] {
         fs::remove_all(manifest);
         fs::rename(root_ / "saved.toml", manifest);
       },
       "not a regular file"},
      {"a home that cannot be written", true, std::nullopt,
       [&] { fs::permissions(home_, fs::perms::owner_read | fs::perms::owner_exec); },
       [&] { fs::permissions(home_, fs::perms::owner_all); }, "Permission denied"},
  };
  for (As who : users()) {
    for (const Case& c : cases) {
      if (c.nobody_only && who != As::Nobody) continue;
      SCOPED_TRACE(std::string(c.what) + " " + shown(who));
      fresh_home(who);
      // Hand-written entries make the manifest longer than the size limit.
      std::string entries;
      for (int i = 0; i < 20; ++i) entries += "other" + std::to_string(i) + " = \"/somewhere/else/other\"\n";
      write_file(manifest, entries);
      if (who == As::Nobody) {
        ASSERT_EQ(chown(manifest.c_str(), nobody()->first, nobody()->second), 0);
      }
      ASSERT_EQ(run_as(who, {"install", "kept"}).status, 0);
      const std::string before = read_file(manifest);
      ASSERT_GT(before.size(), 512u);
      c.break_it();
      std::size_t asked = registry_.requests().size();

      const std::string failure = "error: Failed to write the manifest " + manifest.string() + ": " + c.reason + "\n";
      QuibRun install = run_as(who, {"install", "fresh"}, c.file_limit);
      EXPECT_EQ(install.err, "Downloading fresh...\n" + failure);
      EXPECT_EQ(install.status, 1);
      EXPECT_FALSE(something_at(folder("fresh"))) << "the folder it unpacked is taken away";
      QuibRun remove = run_as(who, {"remove", "kept"}, c.file_limit);
      EXPECT_EQ(remove.err, failure);
      EXPECT_EQ(remove.status, 1);
      EXPECT_EQ(read_file(folder("kept") / "lib.zk"), "fn kept");
      EXPECT_FALSE(something_at(folder("kept") / ".zk-unfinished"));
      EXPECT_EQ(registry_.requests().size(), asked + 1);

      c.mend_it();
      EXPECT_EQ(read_file(manifest), before);
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(home_)) files.push_back(e.path().filename());
      std::sort(files.begin(), files.end());
      // The lock file stays: removing it could let two processes lock two files.
      EXPECT_EQ(files, (std::vector<fs::path>{"manifest.lock", "manifest.toml", "packages"}))
          << "no temporary file is left behind";
      EXPECT_EQ(run_as(who, {"install", "fresh"}).err, "Downloading fresh...\nInstalled package 'fresh'\n");
      EXPECT_EQ(run_as(who, {"remove", "kept"}).err, "Removed package 'kept'\n");
      std::vector<std::string> names{"fresh"};
      for (int i = 0; i < 20; ++i) names.push_back("other" + std::to_string(i));
      std::sort(names.begin(), names.end());
      std::string listed = "Installed packages:\n";
      for (const std::string& name : names) listed += "  " + name + "\n";
      EXPECT_EQ(run_as(who, {"list"}).err, listed);
    }
  }
  if (!nobody()) GTEST_SKIP() << "cannot run as the user nobody here (" << why_not_nobody() << "): ran as us only";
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
    int status = 200;
  };
  const Case cases[] = {
      {"404 page", std::nullopt, Behaviour::Answer, "",
       "Package 'p0' not found at " + registry_.base() + "/p0/latest/download\n"},
      {"html page", "<html><body>Welcome</body></html>\n", Behaviour::Answer, "", "Failed to extract package: "},
      {"truncated archive", good.substr(0, good.size() / 2), Behaviour::Answer, "", "Failed to extract package: "},
      {"silent server", good, Behaviour::Silent, "", "Download failed: curl ended with exit status 28: curl: (28) "},
      {"stall in the body", good, Behaviour::StallInBody, "",
       "Download failed: curl ended with exit status 28: curl: (28) "},
      {"cut in the body", good, Behaviour::CloseInBody, "",
       "Download failed: curl ended with exit status 18: curl: (18) "},
      {"refused connection", good, Behaviour::Answer, "http://127.0.0.1:1",
       "Download failed: curl ended with exit status 7: curl: (7) "},
      {"server error", "<html><body>Sorry</body></html>\n", Behaviour::Answer, "",
       "Download failed: " + registry_.base() + "/p7/latest/download answered with HTTP status 500\n", 500},
  };
  std::string installed;
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "p" + std::to_string(n++);
    if (c.body) registry_.publish(name, *c.body, c.status, c.how);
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

// The address is taken as it is: brackets and braces in it are no
// patterns of the downloader's.
TEST_F(Quib, BracketsAndBracesInTheAddressAreTakenAsTheyAre) {
  registry_.publish("x[1]{a,b}/p", tar_gz("p", {{"lib.zk", "fn p"}}));
  QuibRun run = quib({"install", "p"}, {{"ZK_REGISTRY_URL", registry_.base() + "/x[1]{a,b}"}});
  EXPECT_EQ(run.err, "Downloading p...\nInstalled package 'p'\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(folder("p") / "lib.zk"), "fn p");
  EXPECT_EQ(registry_.requests().size(), 1u);
}

// A registry that sends more than a download may be, whether it announces
// the length or sends a body without end, ends the install as soon as the
// cap is passed, and the partial download goes with the folder.
TEST_F(Quib, TheDownloadIsCapped) {
  registry_.publish("endless", std::string(64 * 1024, 'x'), 200, LoopbackRegistry::Behaviour::Endless);
  registry_.publish("announced", std::string(2 << 20, 'y'));
  for (const std::string name : {"endless", "announced"}) {
    QuibRun run = quib({"install", name}, {{"ZK_MAX_DOWNLOAD_BYTES", "1048576"}});
    EXPECT_EQ(run.err, "Downloading " + name +
                           "...\nerror: Download failed: the archive is larger than 1048576 bytes, the limit set by "
                           "ZK_MAX_DOWNLOAD_BYTES\n");
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_FALSE(something_at(folder(name))) << name;
  }
  EXPECT_EQ(quib({"list"}).err, "No packages installed\n");
}

// What an archive unpacks to is capped in bytes and in entries, before the
// disk fills; a failed write (here past the size the process may write, as
// on a full disk) fails the install however far it got. Nothing stays.
TEST_F(Quib, UnpackingIsCappedAndEveryWriteMustSucceed) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, std::string>> env;
    bool limit_file_size;
    std::string error;
  };
  const std::string zeros(8 << 20, '\0');
  const Case cases[] = {
      {"an archive of a few KiB that expands to 8 MiB",
       {{"big.bin", zeros}},
       {{"ZK_MAX_UNPACKED_BYTES", "1048576"}},
       false,
       "the unpacked files would take more than 1048576 bytes, the limit set by ZK_MAX_UNPACKED_BYTES"},
      // GNU tar writes the top folder "./" as an entry too.
      {"more entries than allowed",
       {{"a.zk", "a"}, {"b.zk", "b"}},
       {{"ZK_MAX_UNPACKED_ENTRIES", "2"}},
       false,
       "the archive holds more than 2 entries, the limit set by ZK_MAX_UNPACKED_ENTRIES"},
      {"a write that fails", {{"lib.zk", "fn lib"}, {"big.bin", std::string(1 << 20, 'z')}}, {}, true,
       "entry './big.bin' could not be written: Write failed: File too large"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "big" + std::to_string(n++);
    registry_.publish(name, tar_gz(name, c.files));
    QuibRun run;
    if (c.limit_file_size) {
      // The shell ignores the signal, which its children inherit, and lowers
      // the limit (in blocks of 512 bytes) for itself and quib.
      std::vector<std::pair<std::string, std::string>> env{{"ZK_REGISTRY_URL", registry_.base()},
                                                           {"ZK_HOME", home_.string()}};
      auto outcome = platform::run_process({"sh",
                                            {"-c", "trap '' XFSZ; ulimit -f 128 && exec \"$0\" install \"$1\"",
                                             ZK_QUIB_PATH, name},
                                            env,
                                            platform::Stream::Capture,
                                            platform::Stream::Capture});
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      run = {outcome->exit_code, outcome->out, outcome->err};
    } else {
      run = quib({"install", name}, c.env);
    }
    EXPECT_EQ(run.err, "Downloading " + name + "...\nerror: Failed to extract package: " + c.error + "\n") << c.what;
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_FALSE(something_at(folder(name))) << c.what;
    EXPECT_EQ(quib({"list"}).err, "No packages installed\n") << c.what;
  }
}

// Where a link leads is decided by the tree the archive made, split only at
// "/": a folder whose name holds backslashes is one folder, and a chain of
// links, dangling or not, is followed as the system would.
TEST_F(Quib, LinksAreJudgedByTheTreeTheyStandIn) {
  EnvVar no_zk_home("ZK_HOME", std::nullopt);
  fs::path user = root_ / "user";
  write_file(user / ".ssh" / "authorized_keys", "ssh-ed25519 AAAA user@host\n");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // path, text
    std::string error;
  };
  std::vector<std::pair<std::string, std::string>> long_chain;
  for (int i = 0; i < 41; ++i) long_chain.emplace_back("l" + std::to_string(i), "./l" + std::to_string(i + 1));
  long_chain.back().second = "lib.zk";
  const Case cases[] = {
      {"a folder named with backslashes",
       {{"a\\b\\c\\d\\e/.keep", ""}, {"keys", "a\\b\\c\\d\\e/../../../../.ssh/authorized_keys"}},
       "entry './keys' links outside the package folder ('a\\b\\c\\d\\e/../../../../.ssh/authorized_keys')"},
      {"a dangling chain", {{"a/up", ".."}, {"t", "a/up/../nothing"}}, "entry 't' links outside the package folder"},
      {"a chain longer than the system follows", long_chain, "entry 'l0' leads through too many levels of links"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "links" + std::to_string(n++);
    fs::path source = root_ / "src" / name;
    for (const auto& [path, text] : c.links) {
      if (path.ends_with(".keep")) {
        write_file(source / path, text);
        continue;
      }
      fs::create_directories((source / path).parent_path());
      fs::create_symlink(text, source / path);
    }
    registry_.publish(name, tar_gz(name, {{"lib.zk", "fn lib"}}));
    QuibRun run = quib({"install", name}, {{"HOME", user.string()}}, /*with_home=*/false);
    EXPECT_EQ(run.err, "Downloading " + name + "...\nerror: Failed to extract package: " + c.error + "\n") << c.what;
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_FALSE(something_at(user / ".zk" / "packages" / name)) << c.what;
  }
  EXPECT_EQ(read_file(user / ".ssh" / "authorized_keys"), "ssh-ed25519 AAAA user@host\n");
}

// An install killed outright in the middle of its download takes its
// downloader with it; what it left is no package, and the next install of
// the name replaces it.
TEST_F(Quib, AKilledInstallTakesItsDownloadAlongAndIsReplaced) {
  const std::string good = tar_gz("good", {{"lib.zk", "fn lib"}});
  registry_.publish("slow", good, 200, LoopbackRegistry::Behaviour::StallInBody);
  // The download goes to the one work folder in the store's folder.
  fs::path archive;
  pid_t pid = start(ZK_QUIB_PATH, {"install", "slow"}, root_ / "killed.err");
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> works = names_in(store_of(home_));
    std::erase(works, "lock");
    if (works.size() != 1) return false;
    archive = store_of(home_) / works[0] / "package.tar.gz";
    return !processes_mentioning(archive.string()).empty() && fs::exists(archive);
  })) << "the download never started";
  kill(pid, SIGKILL);
  EXPECT_EQ(wait_bounded(pid), 128 + SIGKILL);

  bool downloader_gone = eventually([&] { return processes_mentioning(archive.string()).empty(); }, 5s);
  EXPECT_TRUE(downloader_gone) << "the download outlived the install";
  for (pid_t left : processes_mentioning(archive.string())) kill(left, SIGKILL);

  EXPECT_TRUE(something_at(archive)) << "a killed install cannot clean up";
  EXPECT_FALSE(something_at(folder("slow"))) << "nothing is at the package's path before it is whole";
  EXPECT_EQ(quib({"list"}).err, "No packages installed\n");
  registry_.publish("slow", good);
  QuibRun retry = quib({"install", "slow"});
  EXPECT_EQ(retry.err, "Downloading slow...\nInstalled package 'slow'\n");
  EXPECT_EQ(retry.status, 0);
  EXPECT_EQ(read_file(folder("slow") / "lib.zk"), "fn lib");
  EXPECT_EQ(names_in(folder("slow")), std::vector<std::string>{"lib.zk"});
  EXPECT_EQ(names_in(store_of(home_)), std::vector<std::string>{"lock"});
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
  // The refused name is shown escaped, so the message stays one line.
  for (auto [name, shown] : {std::pair<std::string, std::string>{"tab\there", "tab\\there"},
                             {"line\nfeed", "line\\nfeed"}, {"bell\a", "bell\\u{7}"}}) {
    QuibRun refused = quib({"install", name});
    EXPECT_EQ(refused.err, "error: Invalid package name '" + shown +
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
  EXPECT_EQ(quib({"list"}).err, "warning: the manifest " + manifest.string() +
                                    " cannot be read (Encountered invalid utf-8 sequence at line 3, column 16)\n"
                                    "No packages installed\n");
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

// Whatever state the manifest is in, a folder at a package's path that the
// store did not mark as unfinished is never deleted: installing that name
// fails as already installed, without asking the registry (here one that
// cannot be reached).
TEST_F(Quib, AnUnreadableManifestNeverCostsAPackage) {
  registry_.publish("foo", tar_gz("foo", {{"lib.zk", "fn foo"}}));
  const fs::path manifest = home_ / "manifest.toml";
  fs::path outside = root_ / "outside";
  write_file(outside / "keep.txt", "keep");
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nothing: no manifest at all
  };
  const Case cases[] = {
      {"a typo", "foo = \"" + folder("foo").string() + "\nbar = 1\n"},
      {"the entry deleted by hand", "# nothing installed\n"},
      {"an empty manifest", ""},
      {"no manifest", std::nullopt},
  };
  for (As who : users()) {
    fresh_home(who);
    ASSERT_EQ(run_as(who, {"install", "foo"}).status, 0);
    // The user's own folder, made by the user, so deleting it would succeed.
    ASSERT_EQ(run_as(who, {"-c", "mkdir \"$0\" && echo notes > \"$0/notes.txt\"", folder("mine").string()},
                     std::nullopt, {}, "/bin/sh")
                  .status,
              0);
    fs::create_symlink(outside, folder("linked"));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + shown(who));
      if (c.text) write_file(manifest, *c.text);
      if (!c.text) fs::remove(manifest);
      for (const std::string name : {"foo", "mine", "linked"}) {
        QuibRun run = run_as(who, {"install", name}, std::nullopt, {{"ZK_REGISTRY_URL", "http://127.0.0.1:1"}});
        EXPECT_EQ(run.err, "error: Package '" + name + "' is already installed\n");
        EXPECT_EQ(run.status, 1);
      }
      EXPECT_EQ(read_file(folder("foo") / "lib.zk"), "fn foo");
      EXPECT_EQ(read_file(folder("mine") / "notes.txt"), "notes\n");
      EXPECT_TRUE(fs::is_symlink(folder("linked")));
      EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
      EXPECT_EQ(c.text ? read_file(manifest) : "", c.text.value_or("")) << "nothing was written";
      EXPECT_EQ(c.text.has_value(), something_at(manifest));
    }
  }
  if (!nobody()) GTEST_SKIP() << "cannot run as the user nobody here (" << why_not_nobody() << "): ran as us only";
}

// Folders that a package brings without write or search permission for
// their owner neither stop its removal half way nor keep the folder of a
// failed install, for a user for whom modes count. A package folder that
// is a link is removed as a link: nothing where it leads is changed.
TEST_F(Quib, FoldersWithoutPermissionsAreRemovedWhole) {
  if (!nobody()) {
    GTEST_SKIP() << "cannot run as the user nobody here (" << why_not_nobody() << "), for whom folder modes count";
  }
  using P = fs::perms;
  struct Case {
    const char* what;
    // Modes in the archive, and modes the user gives the installed folders,
    // deepest last. A failed install is tried with all of them in the
    // archive.
    std::vector<std::pair<std::string, P>> archived, later;
  };
  const Case cases[] = {
      {"a read-only folder", {{"ro", P(0555)}}, {}},
      {"a read-only package folder", {}, {{".", P(0555)}}},
      {"a folder without any permission", {}, {{"none", P::none}}},
      {"nested folders", {{"a", P(0555)}}, {{"a/b", P::none}}},
      {"an empty folder that cannot be searched", {{"empty", P(0644)}}, {}},
      // Folders the store must look into once unpacked, to check the links
      // in them, which their owner may not read or search.
      {"a folder without any permission in the archive", {{"none", P::none}}, {}},
      {"folders that cannot be read, or searched", {{"a", P(0300)}, {"a/b", P(0600)}}, {}},
  };
  std::mt19937 random(5);
  std::string noise(256 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "p" + std::to_string(n++);
    fs::path source = root_ / "src" / name;
    for (const char* file : {"top.zk", "ro/f.zk", "none/f.zk", "a/f.zk", "a/b/f.zk"}) write_file(source / file, "fn f");
    fs::create_directories(source / "empty");
    auto tar = [&](const fs::path& archive, const std::vector<std::pair<std::string, P>>& modes) {
      for (auto it = modes.rbegin(); it != modes.rend(); ++it) fs::permissions(source / it->first, it->second);
      auto made = platform::run_process({"tar", {"--sort=name", "-czf", archive.string(), "-C", source.string(), "."}, {},
                                         platform::Stream::Capture, platform::Stream::Capture});
      ASSERT_TRUE(made.ok() && made->exit_code == 0) << (made.ok() ? made->err : made.error());
    };
    fs::path whole = root_ / (name + ".tgz");
    tar(whole, c.archived);
    // The same folders followed by data that is cut off: the install fails
    // after the folders were made.
    fs::path cut = root_ / (name + "-cut.tgz");
    write_file(source / "zz.bin", noise);
    std::vector<std::pair<std::string, P>> all = c.archived;
    all.insert(all.end(), c.later.begin(), c.later.end());
    tar(cut, all);
    std::string cut_bytes = read_file(cut);
    registry_.publish(name, read_file(whole));
    registry_.publish(name + "-cut", cut_bytes.substr(0, cut_bytes.size() * 3 / 4));

    fresh_home(As::Nobody);
    QuibRun installed = run_as(As::Nobody, {"install", name});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(read_file(folder(name) / "a" / "b" / "f.zk"), "fn f");
    if (!c.archived.empty()) {
      EXPECT_EQ(fs::status(folder(name) / c.archived.back().first).permissions(), c.archived.back().second)
          << "the package's modes were kept";
    }
    for (const auto& [path, mode] : c.later) fs::permissions(folder(name) / path, mode);
    QuibRun removed = run_as(As::Nobody, {"remove", name});
    EXPECT_EQ(removed.err, "Removed package '" + name + "'\n");
    EXPECT_EQ(removed.status, 0);
    EXPECT_FALSE(something_at(folder(name)));

    QuibRun failed = run_as(As::Nobody, {"install", name + "-cut"});
    EXPECT_TRUE(failed.err.starts_with("Downloading " + name + "-cut...\nerror: Failed to extract package: "))
        << failed.err;
    EXPECT_EQ(failed.status, 1);
    EXPECT_FALSE(something_at(folder(name + "-cut")));
    EXPECT_EQ(run_as(As::Nobody, {"list"}).err, "No packages installed\n");
    EXPECT_EQ(names_in(home_ / "packages"), std::vector<std::string>{});
    EXPECT_EQ(names_in(store_of(home_)), std::vector<std::string>{"lock"}) << "no work folder is left";
  }

  fs::path outside = root_ / "outside";
  write_file(outside / "keep.txt", "keep");
  ASSERT_EQ(chown(outside.c_str(), nobody()->first, nobody()->second), 0);
  fs::permissions(outside, P(0555));
  fs::create_symlink(outside, folder("linked"));
  EXPECT_EQ(run_as(As::Nobody, {"remove", "linked"}).err, "Removed package 'linked'\n");
  EXPECT_FALSE(something_at(folder("linked")));
  EXPECT_EQ(fs::status(outside).permissions(), P(0555));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
}

// kill -9 at random moments of installs (by quib and by tavc's pack add)
// and removals. After each, once the next operation has run, the manifest,
// the folders and the list agree, every listed package is whole, and every
// package whose install finished and that was not asked to be removed since
// is still there.
TEST_F(Quib, KilledOperationsLeaveNoHalfPackage) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 60; ++i) files["f" + std::to_string(i) + ".zk"] = "fn f" + std::to_string(i);
  // Names the store once gave its own files are the package's like any other.
  files[".zk-unfinished"] = "a package's own file";
  files["package.tar.gz"] = "not the download";
  const std::string archive = tar_gz("many", files);

  // How long an install and a removal take here when nothing else runs, so
  // the kills land inside operations (which only take longer when they wait
  // for each other).
  registry_.publish("timing", archive);
  auto timed = [&](std::vector<std::string> args) {
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(quib(std::move(args)).status, 0);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
  };
  const long long install = timed({"install", "timing"});
  const long long removal = timed({"remove", "timing"});

  // Two homes are worked on at once, each with its own names; the second
  // one's packages folder is a link to the first one's, so each home's
  // operations also settle, and wait for, the other's. Each sees 50 kills,
  // which keeps the test within seconds.
  fs::create_directories(root_ / "home0" / "packages");
  fs::create_directories(root_ / "home1");
  fs::create_directory_symlink(root_ / "home0" / "packages", root_ / "home1" / "packages");
  auto lane = [&](int number) {
    const fs::path home = root_ / ("home" + std::to_string(number));
    const std::string prefix = "l" + std::to_string(number) + "-";
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
      names.push_back(prefix + "p" + std::to_string(i));
      registry_.publish(names.back(), archive);
    }
    const std::vector<std::pair<std::string, std::string>> env{{"ZK_HOME", home.string()}};
    auto run = [&](std::vector<std::string> args) { return quib(std::move(args), env); };

    EXPECT_EQ(run({"install", names[0]}).status, 0);
    EXPECT_EQ(run({"install", names[1]}).status, 0);
    EXPECT_EQ(run({"remove", names[1]}).status, 0);
    std::set<std::string> kept{names[0]};
    std::set<std::string> listed_before = kept;

    auto whole = [&](const std::string& name) {
      std::size_t count = 0;
      for (const auto& e : fs::directory_iterator(home / "packages" / name)) {
        std::string file = e.path().filename().string();
        if (files.count(file) == 0 || read_file(e.path()) != files.at(file)) return false;
        ++count;
      }
      return count == files.size();
    };
    std::mt19937 random(number);
    int interrupted = 0;
    // Two operations on two names at a time, one waiting for the other's
    // lock, each killed at a random moment.
    for (int round = 0; round < 25; ++round) {
      std::vector<std::string> pair{names[random() % names.size()]};
      do {
        pair.push_back(names[random() % names.size()]);
      } while (pair[1] == pair[0] && (pair.pop_back(), true));
      std::vector<unsigned> ops;
      std::vector<pid_t> running;
      for (int i = 0; i < 2; ++i) {
        // Each does real work: a listed package is removed, another installed.
        unsigned op = listed_before.count(pair[i]) == 1 ? 2 : random() % 2;
        fs::path err = root_ / (prefix + std::to_string(i) + ".err");
        ops.push_back(op);
        running.push_back(op == 0   ? start(ZK_QUIB_PATH, {"install", pair[i]}, err, env)
                          : op == 1 ? start(ZK_TAVC_PATH, {"pack", "add", pair[i]}, err, env)
                                    : start(ZK_QUIB_PATH, {"remove", pair[i]}, err, env));
        if (op == 2) kept.erase(pair[i]);
      }
      std::string trace = "round " + std::to_string(round) + ":";
      for (int i = 0; i < 2; ++i) {
        long long length = ops[i] == 2 ? removal : install;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (length + 1)));
        kill(running[i], SIGKILL);
        int status = wait_bounded(running[i]);
        if (status == 128 + SIGKILL) ++interrupted;
        if (ops[i] != 2 && status == 0) kept.insert(pair[i]);
        trace += std::string(ops[i] == 2 ? " remove " : " install ") + pair[i] + " (" + std::to_string(status) + ")";
      }
      SCOPED_TRACE(trace);
      // Any locked operation clears what the killed ones left.
      EXPECT_EQ(run({"remove", "never-installed"}).err, "error: Package 'never-installed' is not installed\n");
      std::string listed = run({"list"}).err;
      std::set<std::string> in_list;
      std::istringstream lines(listed);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("  ")) in_list.insert(line.substr(2));
      }
      std::set<std::string> on_disk;
      for (const std::string& n : names_in(home / "packages")) {
        if (n.starts_with(prefix)) on_disk.insert(n);
      }
      ASSERT_EQ(in_list, on_disk) << listed;
      for (const std::string& n : in_list) ASSERT_TRUE(whole(n)) << n << " is listed but not whole";
      for (const std::string& n : kept) ASSERT_TRUE(in_list.count(n) == 1) << n << " was lost";
      listed_before = in_list;
    }
    // Kills must have landed while an operation ran, or this tested little.
    // About half of them do; how many depends on the load of the machine, so
    // only a count that chance alone would almost never give fails.
    EXPECT_GT(interrupted, 5) << "home " << number;
  };
  std::thread other(lane, 1);
  lane(0);
  other.join();
  EXPECT_EQ(names_in(store_of(root_ / "home0")), std::vector<std::string>{"lock"}) << "every work folder was settled";
}

// The lock file is opened without following a link: a link there, dangling
// or not, is an error and nothing is made where it leads. An operation that
// waits for the lock says so once, and goes on when it is free.
TEST_F(Quib, TheLockIsNeverReachedThroughALinkAndAWaitIsSaidOnce) {
  registry_.publish("a", tar_gz("a", {{"a.zk", "fn a"}}));
  fs::create_directories(home_);
  const fs::path lock = home_ / "manifest.lock";
  const fs::path dangling = root_ / "elsewhere" / "made";
  fs::create_directories(dangling.parent_path());
  write_file(root_ / "existing", "mine");
  for (const fs::path& target : {dangling, root_ / "existing"}) {
    fs::create_symlink(target, lock);
    for (const std::string command : {"install", "remove"}) {
      QuibRun run = quib({command, "a"});
      EXPECT_EQ(run.err, "error: Failed to lock the package home: " + lock.string() + " is a symbolic link\n");
      EXPECT_EQ(run.status, 1);
    }
    fs::remove(lock);
  }
  EXPECT_FALSE(something_at(dangling));
  EXPECT_EQ(read_file(root_ / "existing"), "mine");
  EXPECT_TRUE(registry_.requests().empty());
  EXPECT_FALSE(something_at(folder("a")));

  auto held = platform::lock_file(lock);
  ASSERT_TRUE(held.ok()) << held.error();
  fs::path err = root_ / "waiting.err";
  pid_t pid = start(ZK_QUIB_PATH, {"install", "a"}, err);
  EXPECT_TRUE(eventually([&] { return read_file(err) == waiting_line(); }));
  // Past the moment it spoke, it keeps waiting without a word more.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(read_file(err), waiting_line());
  EXPECT_FALSE(something_at(folder("a")));
  *held = platform::FileLock{};
  EXPECT_EQ(wait_bounded(pid), 0);
  EXPECT_EQ(read_file(err), waiting_line() + "Downloading a...\nInstalled package 'a'\n");
}

// A limit set to anything but a whole number in its range fails quib
// install and tavc pack add alike, naming the variable and the value,
// before the home is made or the registry asked; one at the edge of its
// range is taken.
TEST_F(Quib, LimitsAreReadAsGivenBeforeAnythingIsDone) {
  registry_.publish("pkg", tar_gz("pkg", {{"lib.zk", "fn lib"}}));
  struct Case {
    std::string variable, value, error;
  };
  const Case cases[] = {
      {"ZK_MAX_UNPACKED_BYTES", "1k", "ZK_MAX_UNPACKED_BYTES must be a whole number of bytes, got '1k'"},
      {"ZK_MAX_UNPACKED_BYTES", "-1", "ZK_MAX_UNPACKED_BYTES must be a whole number of bytes, got '-1'"},
      {"ZK_MAX_UNPACKED_ENTRIES", "4G", "ZK_MAX_UNPACKED_ENTRIES must be a whole number of entries, got '4G'"},
      {"ZK_MAX_DOWNLOAD_BYTES", "1e0", "ZK_MAX_DOWNLOAD_BYTES must be a whole number of bytes, got '1e0'"},
      {"ZK_DOWNLOAD_TIMEOUT", "100 ", "ZK_DOWNLOAD_TIMEOUT must be a whole number of seconds, got '100 '"},
      {"ZK_MAX_DOWNLOAD_BYTES", "", "ZK_MAX_DOWNLOAD_BYTES must be a whole number of bytes, got ''"},
      {"ZK_MAX_UNPACKED_ENTRIES", "+7", "ZK_MAX_UNPACKED_ENTRIES must be a whole number of entries, got '+7'"},
      {"ZK_DOWNLOAD_TIMEOUT", "9\x1b[2J",
       "ZK_DOWNLOAD_TIMEOUT must be a whole number of seconds, got '9\\u{1b}[2J'"},
      {"ZK_DOWNLOAD_TIMEOUT", "030",
       "ZK_DOWNLOAD_TIMEOUT must be a whole number of seconds written without leading zeros, got '030'"},
      {"ZK_MAX_UNPACKED_BYTES", "12345678901234567890",
       "ZK_MAX_UNPACKED_BYTES must be from 1 to 9223372036854775807 bytes, got '12345678901234567890'"},
      {"ZK_MAX_UNPACKED_ENTRIES", "0", "ZK_MAX_UNPACKED_ENTRIES must be from 1 to 9223372036854775807 entries, got '0'"},
      {"ZK_DOWNLOAD_TIMEOUT", "121", "ZK_DOWNLOAD_TIMEOUT must be from 1 to 120 seconds, got '121'"},
  };
  for (const std::string& program : {std::string(ZK_QUIB_PATH), std::string(ZK_TAVC_PATH)}) {
    std::vector<std::string> args = program == ZK_QUIB_PATH ? std::vector<std::string>{"install", "pkg"}
                                                            : std::vector<std::string>{"pack", "add", "pkg"};
    for (const Case& c : cases) {
      SCOPED_TRACE(fs::path(program).filename().string() + " with " + c.variable + "=" + c.value);
      QuibRun run = run_as(As::Us, args, std::nullopt, {{c.variable, c.value}}, program);
      EXPECT_EQ(run.err, "error: " + c.error + "\n");
      EXPECT_EQ(run.status, 1);
      EXPECT_FALSE(something_at(home_)) << "nothing is made in the home";
    }
  }
  EXPECT_TRUE(registry_.requests().empty());

  const std::vector<std::pair<std::string, std::string>> edges{{"ZK_MAX_DOWNLOAD_BYTES", "9223372036854775807"},
                                                               {"ZK_MAX_UNPACKED_BYTES", "9223372036854775807"},
                                                               {"ZK_MAX_UNPACKED_ENTRIES", "9223372036854775807"},
                                                               {"ZK_DOWNLOAD_TIMEOUT", "120"}};
  QuibRun installed = run_as(As::Us, {"install", "pkg"}, std::nullopt, edges);
  EXPECT_EQ(installed.err, "Downloading pkg...\nInstalled package 'pkg'\n");
  EXPECT_EQ(read_file(folder("pkg") / "lib.zk"), "fn lib");
}

// "café" with one composed character and with "e" and a combining accent
// show alike: only the composed form is a name, for quib and tavc alike,
// and a package an older store installed under the other form is still
// removed by that spelling, and blocks the composed one until then.
TEST_F(Quib, NamesThatShowAlikeAreOnePackage) {
  const std::string composed = "caf\u00e9";
  const std::string decomposed = "cafe\u0301";
  registry_.publish(composed, tar_gz("composed", {{"lib.zk", "fn composed"}}));
  registry_.publish(decomposed, tar_gz("decomposed", {{"lib.zk", "fn decomposed"}}));
  const std::string refusal = "error: Invalid package name '" + decomposed +
                              "': a package name must be in Unicode normalisation form C (NFC), in which it reads '" +
                              composed + "'\n";
  EXPECT_EQ(quib({"install", composed}).err, "Downloading " + composed + "...\nInstalled package '" + composed + "'\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install", decomposed}, std::vector<std::string>{"remove", decomposed}}) {
    QuibRun run = quib(args);
    EXPECT_EQ(run.err, refusal) << args[0];
    EXPECT_EQ(run.status, 1) << args[0];
  }
  for (const std::string command : {"add", "remove"}) {
    QuibRun run = run_as(As::Us, {"pack", command, decomposed}, std::nullopt, {}, ZK_TAVC_PATH);
    EXPECT_EQ(run.err, refusal) << command;
    EXPECT_EQ(run.status, 1) << command;
  }
  EXPECT_EQ(quib({"list"}).err, "Installed packages:\n  " + composed + "\n");
  EXPECT_FALSE(something_at(folder(decomposed)));
  EXPECT_EQ(registry_.requests().size(), 1u);
  EXPECT_EQ(quib({"remove", composed}).status, 0);

  write_file(folder(decomposed) / "lib.zk", "fn old");
  write_file(home_ / "manifest.toml", "\"" + decomposed + "\" = \"" + folder(decomposed).string() + "\"\n");
  QuibRun blocked = quib({"install", composed});
  EXPECT_EQ(blocked.err, "error: Package '" + composed + "' is already installed as '" + decomposed +
                             "', a name that differs from it only in Unicode normalisation\n");
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(quib({"list"}).err, "Installed packages:\n  " + decomposed + "\n");
  EXPECT_EQ(quib({"remove", decomposed}).err, "Removed package '" + decomposed + "'\n");
  EXPECT_FALSE(something_at(folder(decomposed)));
  EXPECT_EQ(quib({"install", composed}).status, 0);
  EXPECT_EQ(quib({"list"}).err, "Installed packages:\n  " + composed + "\n");
}

// A manifest its owner made private (or otherwise set apart) keeps its
// permission bits through every install and removal, by quib and tavc, for
// root and for a user for whom modes count; set-id bits are never carried.
TEST_F(Quib, TheManifestKeepsTheModeItsOwnerGaveIt) {
  registry_.publish("a", tar_gz("a", {{"a.zk", "fn a"}}));
  registry_.publish("b", tar_gz("b", {{"b.zk", "fn b"}}));
  const fs::path manifest = home_ / "manifest.toml";
  struct Case {
    mode_t given, kept;
  };
  const Case cases[] = {{0600, 0600}, {0640, 0640}, {0400, 0400}, {0604, 0604}, {02640, 0640}};
  auto mode_of = [&] {
    struct stat info {};
    EXPECT_EQ(lstat(manifest.c_str(), &info), 0);
    return info.st_mode & 07777;
  };
  for (As who : users()) {
    fresh_home(who);
    ASSERT_EQ(run_as(who, {"install", "a"}).status, 0);
    for (const Case& c : cases) {
      std::ostringstream given;
      given << "mode " << std::oct << c.given << " " << shown(who);
      SCOPED_TRACE(given.str());
      ASSERT_EQ(chmod(manifest.c_str(), c.given), 0);
      EXPECT_EQ(run_as(who, {"install", "b"}).status, 0);
      EXPECT_EQ(mode_of(), c.kept);
      ASSERT_EQ(chmod(manifest.c_str(), c.given), 0);
      EXPECT_EQ(run_as(who, {"pack", "remove", "b"}, std::nullopt, {}, ZK_TAVC_PATH).status, 0);
      EXPECT_EQ(mode_of(), c.kept);
      EXPECT_EQ(run_as(who, {"list"}).err, "Installed packages:\n  a\n");
    }
  }
  if (!nobody()) GTEST_SKIP() << "cannot become the user nobody here (not root): ran as us only";
}

// A manifest that is there but cannot be read is named by every command
// that reads it and then only says what it does not know: list before its
// empty list, remove before saying a package is not installed. What it
// could not read is named: the parser's reason, or the system's.
TEST_F(Quib, AManifestThatCannotBeReadIsNamed) {
  const fs::path manifest = home_ / "manifest.toml";
  const std::string broken = "alpha = \"/p/alpha\"\nbeta = [\n";
  const std::string unparsed = "warning: the manifest " + manifest.string() +
                               " cannot be read (Error while parsing array: encountered end-of-file at line 2, "
                               "column 10)\n";
  const std::string denied = "warning: the manifest " + manifest.string() + " cannot be read (Permission denied)\n";
  const std::string missing = "error: Package 'alpha' is not installed\n";
  struct Case {
    const char* what;
    bool nobody_only;
    std::function<void()> break_it;
    std::string warning;
  };
  const Case cases[] = {
      {"not a TOML document", false, [&] { write_file(manifest, broken); }, unparsed},
      {"no permission to read it", true,
       [&] {
         write_file(manifest, "alpha = \"/p/alpha\"\n");
         ASSERT_EQ(chown(manifest.c_str(), nobody()->first, nobody()->second), 0);
         fs::permissions(manifest, fs::perms::none);
       },
       denied},
  };
  for (As who : users()) {
    for (const Case& c : cases) {
      if (c.nobody_only && who != As::Nobody) continue;
      SCOPED_TRACE(std::string(c.what) + " " + shown(who));
      fresh_home(who);
      c.break_it();
      EXPECT_EQ(run_as(who, {"list"}).err, c.warning + "No packages installed\n");
      QuibRun removed = run_as(who, {"remove", "alpha"});
      EXPECT_EQ(removed.err, c.warning + missing);
      EXPECT_EQ(removed.status, 1);
      QuibRun pack_removed = run_as(who, {"pack", "remove", "alpha"}, std::nullopt, {}, ZK_TAVC_PATH);
      EXPECT_EQ(pack_removed.err, c.warning + missing);
      EXPECT_EQ(pack_removed.status, 1);
      EXPECT_EQ(read_file(manifest), c.nobody_only ? "alpha = \"/p/alpha\"\n" : broken) << "reading never writes";
    }
  }
  // A home that may not be searched hides its manifest as well.
  if (!nobody()) GTEST_SKIP() << "cannot become the user nobody here (not root): ran as us only";
  fresh_home(As::Nobody);
  write_file(manifest, "alpha = \"/p/alpha\"\n");
  fs::permissions(home_, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run_as(As::Nobody, {"list"}).err, denied + "No packages installed\n");
  fs::permissions(home_, fs::perms::owner_all);
}

// Folders at package paths that the store did not make, empty or not, stay
// through every operation that settles the store's own work, and a manifest
// set aside as unreadable does not make installed packages fair game; only
// a removal asked for by name deletes one. A home that is the current folder
// (an empty ZK_HOME) keeps what its "packages" folder held before.
TEST_F(Quib, TheStoreDeletesOnlyWhatItMade) {
  registry_.publish("good", tar_gz("good", {{"lib.zk", "fn good"}}));
  registry_.publish("kept", tar_gz("kept", {{"lib.zk", "fn kept"}}));
  for (As who : users()) {
    SCOPED_TRACE(shown(who));
    fresh_home(who);
    ASSERT_EQ(run_as(who, {"install", "kept"}).status, 0);
    // The user's own: an empty folder, one with a file, and the installed
    // package's folder emptied by hand, whose entry a broken manifest then
    // hides.
    const std::string script = "mkdir \"$0/empty\" \"$0/stuff\" && echo notes > \"$0/stuff/notes.txt\" && "
                               "rm \"$0/kept/lib.zk\"";
    ASSERT_EQ(run_as(who, {"-c", script, (home_ / "packages").string()}, std::nullopt, {}, "/bin/sh").status, 0);
    write_file(home_ / "manifest.toml", "kept = [broken\n");

    EXPECT_EQ(run_as(who, {"remove", "not-there"}).err,
              "warning: the manifest " + (home_ / "manifest.toml").string() +
                  " cannot be read (Error while parsing value: could not determine value type at line 1, column 9)\n"
                  "error: Package 'not-there' is not installed\n");
    QuibRun good = run_as(who, {"install", "good"});
    EXPECT_EQ(good.status, 0);
    EXPECT_TRUE(good.err.ends_with("and a new one was started\nInstalled package 'good'\n")) << good.err;
    EXPECT_EQ(run_as(who, {"remove", "not-there"}).err, "error: Package 'not-there' is not installed\n");
    EXPECT_EQ(names_in(home_ / "packages"), (std::vector<std::string>{"empty", "good", "kept", "stuff"}));
    EXPECT_TRUE(fs::is_empty(folder("empty")));
    EXPECT_TRUE(fs::is_empty(folder("kept")));
    EXPECT_EQ(read_file(folder("stuff") / "notes.txt"), "notes\n");
    EXPECT_EQ(run_as(who, {"list"}).err, "Installed packages:\n  good\n");

    for (const std::string name : {"empty", "stuff", "kept"}) {
      EXPECT_EQ(run_as(who, {"install", name}).err, "error: Package '" + name + "' is already installed\n");
      EXPECT_EQ(run_as(who, {"remove", name}).err, "Removed package '" + name + "'\n");
      EXPECT_FALSE(something_at(folder(name))) << name;
    }
    EXPECT_EQ(names_in(home_ / "packages"), std::vector<std::string>{"good"});
    EXPECT_EQ(names_in(store_of(home_)), std::vector<std::string>{"lock"});
  }

  const fs::path project = root_ / "project";
  fs::create_directories(project / "packages" / "assets");
  write_file(project / "packages" / "readme.txt", "mine");
  auto in_project = [&](const std::string& command) {
    auto run = platform::run_process({"sh",
                                      {"-c", "cd \"$0\" && exec \"$1\" \"$2\" good", project.string(), ZK_QUIB_PATH,
                                       command},
                                      {{"ZK_HOME", ""}, {"ZK_REGISTRY_URL", registry_.base()}},
                                      platform::Stream::Capture,
                                      platform::Stream::Capture});
    return run.ok() ? run->err : run.error();
  };
  EXPECT_EQ(in_project("install"), "Downloading good...\nInstalled package 'good'\n");
  EXPECT_EQ(in_project("remove"), "Removed package 'good'\n");
  EXPECT_EQ(names_in(project / "packages"), (std::vector<std::string>{"assets", "readme.txt"}));
  EXPECT_TRUE(fs::is_empty(project / "packages" / "assets"));
  EXPECT_EQ(read_file(project / "packages" / "readme.txt"), "mine");
  if (!nobody()) GTEST_SKIP() << "cannot become the user nobody here (not root): ran as us only";
}

// Everything below the folder, one line per entry in path order: a folder
// ends in "/", a link shows its text and a file its content.
std::string listing(const fs::path& folder) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string path = it->path().lexically_relative(folder).string();
    fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      lines.push_back(path + " -> " + fs::read_symlink(it->path()).string());
    } else if (fs::is_directory(status)) {
      lines.push_back(path + "/");
    } else {
      lines.push_back(path + ": " + read_file(it->path()));
    }
  }
  if (ec) lines.push_back("cannot be listed: " + ec.message());
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Whatever names a package's entries have, the store's own files never take
// their place: after "Installed package" the folder holds every entry of the
// archive and nothing else.
TEST_F(Quib, EveryEntryOfThePackageIsKept) {
  const std::string store(platform::store_folder_name);
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, std::string>> links;  // path, text
  };
  const Case cases[] = {
      {"a file named as the store's old mark", {{".zk-unfinished", "mine"}}, {}},
      {"a folder of that name with files", {{".zk-unfinished/inside.zk", "fn inside"}, {".zk-unfinished/d/x.zk", "x"}}, {}},
      {"a link of that name", {}, {{".zk-unfinished", "lib.zk"}}},
      {"a file named as the download", {{"package.tar.gz", "not an archive"}}, {}},
      {"a folder named as the download", {{"package.tar.gz/data.bin", "data"}}, {}},
      {"a link named as the download", {}, {{"package.tar.gz", "lib.zk"}}},
      {"the names of the store's own folder and of a work folder's files",
       {{store + "/lock", "no lock"}, {"ready.toml", "package = \"other\"\n"}, {"package/lib.zk", "fn inner"}},
       {}},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    names.push_back("e" + std::to_string(names.size()));
    fs::path source = root_ / "src" / names.back();
    for (const auto& [path, text] : c.links) {
      fs::create_directories((source / path).parent_path());
      fs::create_symlink(text, source / path);
    }
    std::map<std::string, std::string> files = c.files;
    files["lib.zk"] = "fn lib";
    registry_.publish(names.back(), tar_gz(names.back(), files));
  }
  for (As who : users()) {
    fresh_home(who);
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(std::string(cases[i].what) + " " + shown(who));
      QuibRun run = run_as(who, {"install", names[i]});
      EXPECT_EQ(run.err, "Downloading " + names[i] + "...\nInstalled package '" + names[i] + "'\n");
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(listing(folder(names[i])), listing(root_ / "src" / names[i]));
    }
    std::string listed = "Installed packages:\n";
    for (const std::string& name : names) listed += "  " + name + "\n";
    EXPECT_EQ(run_as(who, {"list"}).err, listed);
    for (const std::string& name : names) {
      EXPECT_EQ(run_as(who, {"remove", name}).err, "Removed package '" + name + "'\n");
    }
    EXPECT_EQ(names_in(home_ / "packages"), std::vector<std::string>{});
    EXPECT_EQ(names_in(store_of(home_)), std::vector<std::string>{"lock"});
  }
  if (!nobody()) GTEST_SKIP() << "cannot become the user nobody here (not root): ran as us only";
}

// One entry of an archive written by Python's tarfile, in the format that
// holds paths of any length: a file ('f') with its text, a folder ('d'), or
// a symbolic ('l') or hard ('h') link with its target.
struct TarEntry {
  char kind;
  std::string path;
  std::string text;
};

std::string python_tar_gz(const fs::path& archive, const std::vector<TarEntry>& entries) {
  std::vector<std::string> args{"-c", R"(import io, sys, tarfile
kinds = {"d": tarfile.DIRTYPE, "l": tarfile.SYMTYPE, "h": tarfile.LNKTYPE}
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT) as out:
    rest = sys.argv[2:]
    for kind, path, text in zip(rest[0::3], rest[1::3], rest[2::3]):
        info = tarfile.TarInfo(path)
        if kind == "f":
            data = text.encode()
            info.size = len(data)
            out.addfile(info, io.BytesIO(data))
            continue
        info.type = kinds[kind]
        info.mode = 0o755
        info.linkname = text
        out.addfile(info)
)",
                                archive.string()};
  for (const TarEntry& entry : entries) {
    args.insert(args.end(), {std::string(1, entry.kind), entry.path, entry.text});
  }
  auto made = platform::run_process({"python3", args, {}, platform::Stream::Capture, platform::Stream::Capture});
  EXPECT_TRUE(made.ok() && made->exit_code == 0) << (made.ok() ? made->err : made.error());
  return read_file(archive);
}

// The text of the file at the path below the folder, each folder opened from
// the one before it, so the path may be longer than the system takes whole;
// nothing when it cannot be read.
std::optional<std::string> read_deep(const fs::path& folder, const std::string& path) {
  std::vector<std::string> steps;
  std::istringstream parts(path);
  for (std::string step; std::getline(parts, step, '/');) steps.push_back(step);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; fd >= 0 && i + 1 < steps.size(); ++i) {
    int next = openat(fd, steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  if (fd < 0) return std::nullopt;
  int file = openat(fd, steps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  close(fd);
  if (file < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(file);
  return text;
}

// A deep tree is unpacked, checked, listed and removed with a few open files
// at a time. A path longer than the system takes is refused before anything
// is written, and so is an archive whose folders, each counted as an entry,
// pass the cap on entries; a deep install that fails leaves nothing. A deep
// folder of the user's own, past the longest path and with a folder half way
// down that its owner may not even read, is removed as asked.
TEST_F(Quib, DeepTreesNeedFewOpenFiles) {
  auto deep = [](int levels) {
    std::string path;
    for (int i = 0; i < levels; ++i) path += "a/";
    return path;
  };
  std::mt19937 random(7);
  std::string noise(64 * 1024, ' ');
  for (char& c : noise) c = static_cast<char>('a' + random() % 26);
  auto capped = [&](const std::string& cap) {
    return "Failed to extract package: the archive holds more than " + cap +
           " entries, the limit set by ZK_MAX_UNPACKED_ENTRIES";
  };
  struct Case {
    const char* what;
    int open_files;
    std::vector<TarEntry> entries;
    std::string cap;    // ZK_MAX_UNPACKED_ENTRIES when not empty
    bool cut;           // the archive ends three quarters of the way
    std::string error;  // how the error starts; empty: it installs
    // Deleting a deep tree takes seconds on some disks, and who runs it
    // changes nothing about how many files are open: run once, as us.
    bool once = false;
  };
  const std::string too_long =
      "Failed to extract package: the path '" + deep(30) + "...' would be longer than the 4095 bytes the system takes";
  const Case cases[] = {
      {"one entry 1,100 levels deep under 1,024 open files", 1024, {{'f', deep(1100) + "f", "deep"}}, "", false, "",
       true},
      {"60 levels with a link at the bottom under 24 open files",
       24,
       {{'f', deep(60) + "f", "deep"}, {'l', deep(60) + "up", "../a/f"}},
       "",
       false,
       ""},
      {"60 levels cut short under 24 open files",
       24,
       {{'f', deep(60) + "f", "deep"}, {'f', deep(60) + "noise", noise}},
       "",
       true,
       "Failed to extract package: "},
      {"2,100 levels, a path longer than the system takes", 24, {{'f', deep(2100) + "f", "deep"}}, "", false, too_long},
      {"a hard link to a path longer than the system takes", 24, {{'h', "g", deep(2100) + "f"}}, "", false, too_long},
      {"2,000 folders made by one entry, with the entries capped at 10", 1024, {{'f', deep(2000) + "f", "deep"}}, "10",
       false, capped("10")},
      {"nine folders and a file, at a cap of 10", 1024, {{'f', "a/b/c/d/e/f/g/h/i/f", "deep"}}, "10", false, ""},
      {"nine folders and a file, over a cap of 9", 1024, {{'f', "a/b/c/d/e/f/g/h/i/f", "deep"}}, "9", false,
       capped("9")},
      {"folders that two files share counted once", 1024, {{'f', "a/b/f", "deep"}, {'f', "a/b/g", "g"}}, "4", false,
       ""},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    names.push_back("deep" + std::to_string(names.size()));
    std::string archive = python_tar_gz(root_ / (names.back() + ".tgz"), c.entries);
    registry_.publish(names.back(), c.cut ? archive.substr(0, archive.size() * 3 / 4) : archive);
  }
  auto limited = [&](As who, int open_files, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> shell{"-c", "ulimit -n " + std::to_string(open_files) + " && exec \"$0\" \"$@\"",
                                   program_as(who)};
    shell.insert(shell.end(), args.begin(), args.end());
    return run_as(who, shell, std::nullopt, env, "/bin/sh");
  };
  for (As who : users()) {
    fresh_home(who);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Case& c = cases[i];
      if (c.once && who != As::Us) continue;
      SCOPED_TRACE(std::string(c.what) + " " + shown(who));
      std::vector<std::pair<std::string, std::string>> env;
      if (!c.cap.empty()) env.emplace_back("ZK_MAX_UNPACKED_ENTRIES", c.cap);
      QuibRun run = limited(who, c.open_files, {"install", names[i]}, env);
      if (!c.error.empty()) {
        EXPECT_TRUE(run.err.starts_with("Downloading " + names[i] + "...\nerror: " + c.error)) << run.err.substr(0, 300);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(names_in(home_ / "packages"), std::vector<std::string>{}) << "a failed install leaves nothing";
        EXPECT_EQ(names_in(store_of(home_)), std::vector<std::string>{"lock"});
        continue;
      }
      EXPECT_EQ(run.err, "Downloading " + names[i] + "...\nInstalled package '" + names[i] + "'\n");
      EXPECT_EQ(read_deep(folder(names[i]), c.entries[0].path), c.entries[0].text);
      EXPECT_EQ(run_as(who, {"list"}).err, "Installed packages:\n  " + names[i] + "\n");
      EXPECT_EQ(limited(who, c.open_files, {"remove", names[i]}).err, "Removed package '" + names[i] + "'\n");
      EXPECT_EQ(names_in(home_ / "packages"), std::vector<std::string>{});
      EXPECT_EQ(names_in(store_of(home_)), std::vector<std::string>{"lock"});
    }

    // 40 folders of 120-byte names: past the longest path, and more than
    // the open files allowed.
    const std::string make_deep = R"(import os, sys
os.mkdir(sys.argv[1])
os.chdir(sys.argv[1])
for level in range(40):
    os.mkdir("d" * 120)
    os.chdir("d" * 120)
    if level == 20:
        middle = os.open(".", os.O_RDONLY)
open("f", "w").write("mine")
os.fchmod(middle, 0)
)";
    ASSERT_EQ(run_as(who, {"-c", make_deep, folder("handmade").string()}, std::nullopt, {}, "/usr/bin/python3").status, 0);
    EXPECT_EQ(limited(who, 24, {"install", "handmade"}).err, "error: Package 'handmade' is already installed\n");
    EXPECT_EQ(limited(who, 24, {"remove", "handmade"}).err, "Removed package 'handmade'\n");
    EXPECT_FALSE(something_at(folder("handmade")));
  }
  if (!nobody()) GTEST_SKIP() << "cannot become the user nobody here (not root): ran as us only";
}

// Homes whose "packages" is one folder, through a link, take turns at it:
// one waits, and says so, while another works there, and leaves the other's
// work in progress alone; installs from both homes at once all land, each
// in its own home's manifest.
TEST_F(Quib, HomesSharingOnePackagesFolderTakeTurns) {
  const std::string good = tar_gz("good", {{"lib.zk", "fn lib"}});
  registry_.publish("first", good);
  const fs::path other = root_ / "other";
  fs::create_directories(home_ / "packages");
  fs::create_directories(other);
  fs::create_directory_symlink(home_ / "packages", other / "packages");
  const std::vector<std::pair<std::string, std::string>> in_other{{"ZK_HOME", other.string()}};
  ASSERT_EQ(quib({"install", "first"}).status, 0);

  // An operation of this home under way: it holds the lock of the packages
  // folder and has a work folder half made.
  auto held = platform::lock_file(store_of(home_) / "lock");
  ASSERT_TRUE(held.ok()) << held.error();
  write_file(store_of(home_) / "work-0000b0b0" / "package" / "half.zk", "half");
  const fs::path err = root_ / "other.err";
  const std::string waiting =
      "Another package operation is using " + (other / "packages").string() + "; waiting for it to finish\n";
  pid_t pid = start(ZK_QUIB_PATH, {"install", "second"}, err, in_other);
  EXPECT_TRUE(eventually([&] { return read_file(err) == waiting; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(read_file(err), waiting);
  EXPECT_EQ(read_file(store_of(home_) / "work-0000b0b0" / "package" / "half.zk"), "half");
  EXPECT_TRUE(registry_.requests() == std::vector<std::string>{"/first/latest/download"}) << "nothing was asked for";
  // Once it is gone, what it left is the store's to clear.
  registry_.publish("second", good);
  *held = platform::FileLock{};
  EXPECT_EQ(wait_bounded(pid), 0);
  EXPECT_EQ(read_file(err), waiting + "Downloading second...\nInstalled package 'second'\n");
  EXPECT_EQ(names_in(store_of(home_)), std::vector<std::string>{"lock"});

  std::vector<std::string> names;
  std::vector<pid_t> running;
  for (int i = 0; i < 12; ++i) {
    names.push_back("s" + std::to_string(i));
    registry_.publish(names.back(), good);
    fs::path out = root_ / (names.back() + ".err");
    std::vector<std::pair<std::string, std::string>> env = i % 2 == 0 ? in_other : decltype(env){};
    running.push_back(i % 4 < 2 ? start(ZK_QUIB_PATH, {"install", names.back()}, out, env)
                                : start(ZK_TAVC_PATH, {"pack", "add", names.back()}, out, env));
  }
  std::set<std::string> here{"first"}, there{"second"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    (i % 2 == 0 ? there : here).insert(names[i]);
    EXPECT_EQ(wait_bounded(running[i]), 0) << names[i];
    // Lines saying it waited come first, at most one for each lock.
    std::string text = read_file(root_ / (names[i] + ".err"));
    while (text.starts_with("Another package operation is ")) text.erase(0, text.find('\n') + 1);
    EXPECT_EQ(text, "Downloading " + names[i] + "...\nInstalled package '" + names[i] + "'\n");
    EXPECT_EQ(read_file(folder(names[i]) / "lib.zk"), "fn lib") << names[i];
  }
  auto listed = [](const std::set<std::string>& installed) {
    std::string text = "Installed packages:\n";
    for (const std::string& name : installed) text += "  " + name + "\n";
    return text;
  };
  EXPECT_EQ(quib({"list"}).err, listed(here));
  EXPECT_EQ(quib({"list"}, in_other).err, listed(there));
  EXPECT_EQ(names_in(store_of(home_)), std::vector<std::string>{"lock"});
}

// A pax archive names its entries, link targets and owners in UTF-8; they
// unpack as such although quib runs in the plain C locale, whatever the
// environment says.
TEST_F(Quib, NamesBeyondAsciiUnpackInAnyLocale) {
  const std::string script = R"(import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT) as out:
    def add(name, kind, data=b"", link=""):
        info = tarfile.TarInfo(name)
        info.type = kind
        info.uname = "j\u00fcrgen"
        info.gname = "gr\u00fcppe"
        info.mode = 0o644 if kind == tarfile.REGTYPE else 0o755
        info.linkname = link
        info.size = len(data)
        out.addfile(info, io.BytesIO(data))
    add("caf\u00e9", tarfile.DIRTYPE)
    add("caf\u00e9/\u00fc.txt", tarfile.REGTYPE, "gr\u00fc\u00df".encode())
    add("lien-\u00e9", tarfile.SYMTYPE, link="caf\u00e9/\u00fc.txt")
    add("caf\u00e9/dur", tarfile.LNKTYPE, link="caf\u00e9/\u00fc.txt")
    add("\u65e5\u672c/\u8a9e.zk", tarfile.REGTYPE, b"fn jp")
)";
  const fs::path archive = root_ / "utf8.tgz";
  auto made = platform::run_process(
      {"python3", {"-c", script, archive.string()}, {}, platform::Stream::Capture, platform::Stream::Capture});
  ASSERT_TRUE(made.ok() && made->exit_code == 0) << (made.ok() ? made->err : made.error());
  registry_.publish("utf8", read_file(archive));
  for (As who : users()) {
    for (const char* locale : {"C", "C.UTF-8"}) {
      SCOPED_TRACE(std::string(shown(who)) + " with LC_ALL=" + locale);
      fresh_home(who);
      QuibRun run = run_as(who, {"install", "utf8"}, std::nullopt, {{"LC_ALL", locale}, {"LANG", locale}});
      EXPECT_EQ(run.err, "Downloading utf8...\nInstalled package 'utf8'\n");
      EXPECT_EQ(run.status, 0);
      const fs::path cafe = folder("utf8") / "caf\u00e9";
      EXPECT_EQ(read_file(cafe / "\u00fc.txt"), "gr\u00fc\u00df");
      EXPECT_EQ(fs::read_symlink(folder("utf8") / "lien-\u00e9"), fs::path("caf\u00e9/\u00fc.txt"));
      EXPECT_EQ(read_file(folder("utf8") / "lien-\u00e9"), "gr\u00fc\u00df");
      EXPECT_EQ(read_file(cafe / "dur"), "gr\u00fc\u00df");
      EXPECT_EQ(fs::hard_link_count(cafe / "dur"), 2u);
      EXPECT_EQ(read_file(folder("utf8") / "\u65e5\u672c" / "\u8a9e.zk"), "fn jp");
      EXPECT_EQ(run_as(who, {"remove", "utf8"}).err, "Removed package 'utf8'\n");
    }
  }
  if (!nobody()) GTEST_SKIP() << "cannot become the user nobody here (not root): ran as us only";
}

// Under a limit on the size of the files it may write ("ulimit -f"), a
// write past it fails as on a full disk instead of ending quib or tavc on
// the spot: the command says what failed, ends with 1 and leaves neither
// the package nor a temporary file behind.
TEST_F(Quib, AFileSizeLimitFailsTheCommandWithAMessage) {
  // 1 MiB of zeros: a small download that unpacks past the limit.
  registry_.publish("big", tar_gz("big", {{"big.bin", std::string(1 << 20, '\0')}}));
  registry_.publish("small", tar_gz("small", {{"lib.zk", "fn lib"}}));
  // A manifest larger than the limit, which an install rewrites whole.
  std::string large;
  for (int i = 0; large.size() < 100 * 1024; ++i) {
    large += "p" + std::to_string(i) + " = \"/packages/p" + std::to_string(i) + "\"\n";
  }
  const fs::path manifest = home_ / "manifest.toml";
  const std::string too_large = "Failed to write the manifest " + manifest.string() + ": File too large\n";
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    bool large_manifest;
    std::string err_start;
  };
  const Case cases[] = {
      {"unpacking", ZK_QUIB_PATH, {"install", "big"}, false,
       "Downloading big...\nerror: Failed to extract package: entry './big.bin' could not be written: "},
      {"the manifest", ZK_QUIB_PATH, {"install", "small"}, true, "Downloading small...\nerror: " + too_large},
      {"the manifest, by tavc", ZK_TAVC_PATH, {"pack", "add", "small"}, true, "Downloading small...\nerror: " + too_large},
  };
  for (As who : users()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + shown(who));
      fresh_home(who);
      if (c.large_manifest) write_file(manifest, large);
      // 64 blocks of 512 bytes.
      std::vector<std::string> shell{"-c", "ulimit -f 64 && exec \"$0\" \"$@\"", program_as(who, c.program)};
      shell.insert(shell.end(), c.args.begin(), c.args.end());
      QuibRun run = run_as(who, shell, std::nullopt, {}, "/bin/sh");
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
      EXPECT_NE(run.err.find("File too large\n"), std::string::npos) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
      EXPECT_EQ(names_in(home_ / "packages"), std::vector<std::string>{});
      EXPECT_EQ(names_in(store_of(home_)), std::vector<std::string>{"lock"});
      std::vector<std::string> expected_home{"manifest.lock", "packages"};
      if (c.large_manifest) expected_home.insert(expected_home.begin() + 1, "manifest.toml");
      EXPECT_EQ(names_in(home_), expected_home) << "no temporary file is left";
      if (c.large_manifest) {
        EXPECT_EQ(read_file(manifest), large);
      }
    }
  }
  if (!nobody()) GTEST_SKIP() << "cannot become the user nobody here (not root): ran as us only";
}

// Only real folders named as the store names its work folders are its own
// to sweep; whatever else a user puts into the store's folder, links
// included, stays as it is, and nothing a link leads to is touched.
TEST_F(Quib, OnlyTheStoresOwnWorkFoldersAreSwept) {
  registry_.publish("good", tar_gz("good", {{"lib.zk", "fn good"}}));
  const fs::path outside = root_ / "outside";
  write_file(outside / "keep.txt", "keep");
  const std::vector<std::string> users_folders{"mine",         "work-",          "work-1234567", "work-123456789",
                                               "work-0000000g", "WORK-00000000", "work-ABCDEF12", "work-0000abc "};
  for (As who : users()) {
    SCOPED_TRACE(shown(who));
    fresh_home(who);
    ASSERT_EQ(run_as(who, {"install", "good"}).status, 0);
    const fs::path store = store_of(home_);
    write_file(store / "notes.txt", "mine");
    for (const std::string& name : users_folders) write_file(store / name / "package" / "f.zk", "mine");
    write_file(store / "work-0000abce", "a file");
    fs::create_directory_symlink(outside, store / "work-0000abcd");
    // Work of the store's own that a killed operation left.
    write_file(store / "work-0000abcf" / "package" / "half.zk", "half");
    if (who == As::Nobody) {
      for (fs::recursive_directory_iterator it(store), end; it != end; ++it) {
        ASSERT_EQ(lchown(it->path().c_str(), nobody()->first, nobody()->second), 0) << it->path();
      }
    }
    std::vector<std::string> kept{"lock", "notes.txt", "work-0000abcd", "work-0000abce"};
    kept.insert(kept.end(), users_folders.begin(), users_folders.end());
    std::sort(kept.begin(), kept.end());

    EXPECT_EQ(run_as(who, {"remove", "good"}).err, "Removed package 'good'\n");
    EXPECT_EQ(run_as(who, {"install", "good"}).err, "Downloading good...\nInstalled package 'good'\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(store)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, kept);
    for (const std::string& name : users_folders) EXPECT_EQ(read_file(store / name / "package" / "f.zk"), "mine");
    EXPECT_EQ(read_file(store / "notes.txt"), "mine");
    EXPECT_EQ(read_file(store / "work-0000abce"), "a file");
    EXPECT_TRUE(fs::is_symlink(store / "work-0000abcd"));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
    EXPECT_EQ(read_file(folder("good") / "lib.zk"), "fn good");
  }
  if (!nobody()) GTEST_SKIP() << "cannot become the user nobody here (not root): ran as us only";
}

// A manifest that is a link leading nowhere cannot be read: every command
// says so, and the first write sets the link aside as it is, never writing
// where it leads nor silently replacing it.
TEST_F(Quib, AManifestLinkThatLeadsNowhereIsSetAside) {
  registry_.publish("good", tar_gz("good", {{"lib.zk", "fn good"}}));
  const fs::path manifest = home_ / "manifest.toml";
  struct Case {
    const char* what;
    fs::path target;
    std::string reason;
  };
  const Case cases[] = {
      {"a link to a missing file", root_ / "gone.toml", "No such file or directory"},
      {"a link into a missing folder", root_ / "gone" / "manifest.toml", "No such file or directory"},
      {"a link to itself", manifest, "Too many levels of symbolic links"},
  };
  for (As who : users()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + shown(who));
      fresh_home(who);
      fs::create_symlink(c.target, manifest);
      const std::string warning = "warning: the manifest " + manifest.string() + " cannot be read (" + c.reason + ")\n";
      EXPECT_EQ(run_as(who, {"list"}).err, warning + "No packages installed\n");
      QuibRun removed = run_as(who, {"remove", "good"});
      EXPECT_EQ(removed.err, warning + "error: Package 'good' is not installed\n");
      EXPECT_EQ(removed.status, 1);
      EXPECT_EQ(fs::read_symlink(manifest), c.target) << "reading never writes";

      QuibRun installed = run_as(who, {"install", "good"});
      EXPECT_EQ(installed.err, "Downloading good...\nwarning: the manifest " + manifest.string() +
                                   " could not be read (" + c.reason + "); it was kept as " + manifest.string() +
                                   ".broken and a new one was started\nInstalled package 'good'\n");
      EXPECT_EQ(installed.status, 0);
      EXPECT_EQ(fs::read_symlink(home_ / "manifest.toml.broken"), c.target);
      EXPECT_FALSE(something_at(root_ / "gone.toml"));
      EXPECT_FALSE(something_at(root_ / "gone"));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(manifest)));
      EXPECT_EQ(run_as(who, {"list"}).err, "Installed packages:\n  good\n");
    }
  }
  if (!nobody()) GTEST_SKIP() << "cannot become the user nobody here (not root): ran as us only";
}

// ZK_HOME is taken with its steps as given: ".." after a link leads above
// the link's target, as the system resolves it, whether the home is given
// as an absolute path or one relative to the current folder.
TEST_F(Quib, AHomeKeepsItsStepsAsGiven) {
  registry_.publish("a", tar_gz("a", {{"a.zk", "fn a"}}));
  fs::create_directories(root_ / "deep" / "inner");
  fs::create_directory_symlink(root_ / "deep" / "inner", root_ / "l");
  const fs::path real = root_ / "deep" / "home";
  auto in_root = [&](const std::string& zk_home, const std::vector<std::string>& args) {
    std::vector<std::string> shell{"-c", "cd \"$0\" && exec \"$@\"", root_.string(), ZK_QUIB_PATH};
    shell.insert(shell.end(), args.begin(), args.end());
    auto run = platform::run_process({"sh", shell, {{"ZK_HOME", zk_home}, {"ZK_REGISTRY_URL", registry_.base()}},
                                      platform::Stream::Capture, platform::Stream::Capture});
    return run.ok() ? run->err : run.error();
  };
  for (const std::string& zk_home : {(root_ / "l/../home").string(), std::string("l/../home")}) {
    SCOPED_TRACE(zk_home);
    EXPECT_EQ(in_root(zk_home, {"install", "a"}), "Downloading a...\nInstalled package 'a'\n");
    EXPECT_EQ(read_file(real / "packages" / "a" / "a.zk"), "fn a");
    EXPECT_FALSE(something_at(root_ / "home")) << "the home is not taken lexically";
    EXPECT_EQ(read_file(real / "manifest.toml"),
              "a = \"" + (root_ / "l/../home/packages/a").string() + "\"\n") << "the stored path names the package";
    EXPECT_EQ(in_root(zk_home, {"list"}), "Installed packages:\n  a\n");
    EXPECT_EQ(in_root(zk_home, {"remove", "a"}), "Removed package 'a'\n");
    EXPECT_FALSE(something_at(real / "packages" / "a"));
  }
}

// A registry address set to nothing usable, and a package name longer than
// a file name may be, are refused before anything is made or asked for, by
// quib and by tavc alike; the address is shown as it was given.
TEST_F(Quib, WhatCannotWorkIsRefusedUpFront) {
  const std::string schemes = "': it must start with http://, https:// or file://";
  const std::size_t longest = platform::longest_name_in(root_);
  struct Case {
    std::string registry;  // empty: the loopback registry
    bool empty_registry;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"", true, "a", "Invalid registry address '': ZK_REGISTRY_URL is set but empty"},
      {"http://127.0.0.1:1/\xff", false, "a",
       "Invalid registry address 'http://127.0.0.1:1/\\u{fffd}': ZK_REGISTRY_URL is not valid UTF-8 text"},
      {"/", false, "a", "Invalid registry address '/" + schemes},
      {"///", false, "a", "Invalid registry address '///" + schemes},
      {"", false, std::string(longest + 1, 'n'),
       "Invalid package name '" + std::string(longest + 1, 'n') + "': a package name may be at most " +
           std::to_string(longest) + " bytes long, the longest file name the system takes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::pair<std::string, std::string>> env;
    if (c.empty_registry || !c.registry.empty()) env.emplace_back("ZK_REGISTRY_URL", c.registry);
    QuibRun installed = quib({"install", c.name}, env);
    EXPECT_EQ(installed.err, "error: " + c.error + "\n");
    EXPECT_EQ(installed.status, 1);
    QuibRun added = run_as(As::Us, {"pack", "add", c.name}, std::nullopt, env, ZK_TAVC_PATH);
    EXPECT_EQ(added.err, "error: " + c.error + "\n");
    EXPECT_EQ(added.status, 1);
    if (c.name == "a") {
      EXPECT_EQ(quib({"publish"}, env).err, "error: " + c.error + "\n");
    }
    EXPECT_FALSE(something_at(home_)) << "nothing is made";
  }
  EXPECT_EQ(registry_.requests(), std::vector<std::string>{}) << "nothing is asked for";
}

// The text as a pattern of fnmatch(3) that matches only itself.
std::string pattern_quoted(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

// The first of the steps (patterns of whole lines) that is not found in
// the lines in order, each in a line after the one the step before it
// matched; nothing when all are.
std::optional<std::string> step_out_of_order(const std::vector<std::string>& lines,
                                             const std::vector<std::string>& steps) {
  std::size_t at = 0;
  for (const std::string& step : steps) {
    while (at < lines.size() && fnmatch(step.c_str(), lines[at].c_str(), 0) != 0) ++at;
    if (at == lines.size()) return step;
    ++at;
  }
  return std::nullopt;
}

// What a power cut keeps is only what reached the disk, and the system
// writes the rest when and in what order it likes. So every step of an
// install or removal is flushed before the next step names it: the files
// unpacked before the note and the manifest name the package, each file
// written beside and renamed (note, manifest) before its rename and its
// folder after, the packages folder after the package moves in or out, and
// all of it before "Installed" or "Removed" is said. The real quib is
// traced, each flush with the path of what it flushes.
TEST_F(Quib, EachStepReachesTheDiskBeforeTheNextNamesIt) {
  if (std::optional<std::string> why = why_no_strace()) GTEST_SKIP() << *why;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) files["f" + std::to_string(i) + ".zk"] = "fn f" + std::to_string(i);
  registry_.publish("first", tar_gz("first", files));
  registry_.publish("second", tar_gz("second", files));
  fs::create_directories(home_);
  // Paths as strace shows them: a descriptor's as the system resolves it, a
  // name passed to a call as quib gave it.
  const std::string home = pattern_quoted(fs::canonical(home_).string());
  const std::string given_home = pattern_quoted(home_.string());
  const std::string store_name = pattern_quoted(std::string(platform::store_folder_name));
  const std::string packages = home + "/packages";
  std::string hex8;
  for (int i = 0; i < 8; ++i) hex8 += "[0-9a-f]";
  const std::string work = packages + "/" + store_name + "/work-" + hex8;
  const std::string given_work = given_home + "/packages/" + store_name + "/work-" + hex8;
  const std::string temporary = "." + hex8 + ".tmp";
  // fsync or fdatasync of a descriptor open on the path, which succeeded.
  auto flushed = [](const std::string& path) { return "*[fa]sync([0-9]*<" + path + ">)*= 0"; };
  auto renamed = [](const std::string& from, const std::string& to) {
    return "* rename*(*\"" + from + "\", *\"" + to + "\"*= 0";
  };
  auto said = [](const std::string& line) {
    return "* write(2<*>, \"" + pattern_quoted(line + "\\n") + "\"*";
  };
  // The note and the manifest: written, flushed, renamed, their folder
  // flushed.
  auto written = [&](const std::string& folder, const std::string& given_folder, const std::string& name) {
    return std::vector<std::string>{flushed(folder + "/" + name + temporary),
                                    renamed(given_folder + "/" + name + temporary, given_folder + "/" + name),
                                    flushed(folder)};
  };
  auto install = [&](const std::string& name) {
    // One flush of the whole file system, not one wait for each file.
    std::vector<std::string> steps{"* syncfs([0-9]*<" + work + "/package>)*= 0"};
    for (const auto& step : written(work, given_work, "ready.toml")) steps.push_back(step);
    steps.push_back(flushed(packages + "/" + store_name));
    steps.push_back(flushed(packages));
    for (const auto& step : written(home, given_home, "manifest.toml")) steps.push_back(step);
    steps.push_back(renamed(given_work + "/package", given_home + "/packages/" + name));
    steps.push_back(flushed(packages));
    steps.push_back(said("Installed package '" + name + "'"));
    return steps;
  };
  std::vector<std::string> removal = written(work, given_work, "ready.toml");
  removal.push_back(flushed(packages + "/" + store_name));
  removal.push_back(renamed(given_home + "/packages/first", given_work + "/package"));
  removal.push_back(flushed(packages));
  for (const auto& step : written(home, given_home, "manifest.toml")) removal.push_back(step);
  removal.push_back(said("Removed package 'first'"));

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> steps;
  };
  // The first install in a new home, one beside a package, and a removal.
  const Case cases[] = {{{"install", "first"}, install("first")},
                        {{"install", "second"}, install("second")},
                        {{"remove", "first"}, removal}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto [run, lines] =
        traced({"-e", "trace=fsync,fdatasync,syncfs,sync,sync_file_range,rename,renameat,renameat2,write"}, c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string log;
    for (const std::string& line : lines) log += line + "\n";
    std::optional<std::string> missing = step_out_of_order(lines, c.steps);
    EXPECT_FALSE(missing) << "not found in order: " << *missing << "\n" << log;
  }
  EXPECT_EQ(quib({"list"}).err, "Installed packages:\n  second\n");
}

// A disk image mounted through a loop device, for what a power cut leaves:
// a copy of the image holds what reached the disk and nothing that was only
// in memory. Set up only where this process may make and mount one.
class LoopDisk {
 public:
  explicit LoopDisk(const fs::path& folder) : folder_(folder) {
    if (geteuid() != 0) {
      why_not_ = "mounting a disk image needs root";
      return;
    }
    image_ = folder / "disk.img";
    { std::ofstream(image_).put('\0'); }
    fs::resize_file(image_, 64u << 20);
    if (!command({"mkfs.ext4", "-q", "-F", image_.string()}) || !(device_ = attach(image_)) ||
        // Its own journal commits only once a minute, so what the copy
        // holds was flushed, not written out by the system's own timing.
        !mount_at(*device_, folder / "disk", "commit=60")) {
      return;
    }
    mounted_ = folder / "disk";
  }
  ~LoopDisk() {
    if (mounted_) command({"umount", mounted_->string()});
    if (device_) command({"losetup", "-d", *device_});
  }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  // The mounted file system, or nothing with why_not() saying why.
  const std::optional<fs::path>& mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

  // Copies the disk as it is now, as a power cut would leave it, mounts the
  // copy (its journal replays, as at the next start) and runs `look` on its
  // root.
  void after_power_cut(const std::function<void(const fs::path&)>& look) {
    const fs::path copy = folder_ / "copy.img";
    fs::copy_file(image_, copy, fs::copy_options::overwrite_existing);
    std::optional<std::string> device = attach(copy);
    ASSERT_TRUE(device) << why_not_;
    const fs::path at = folder_ / "copy";
    if (mount_at(*device, at, "")) {
      look(at);
      EXPECT_TRUE(command({"umount", at.string()})) << why_not_;
    } else {
      ADD_FAILURE() << why_not_;
    }
    EXPECT_TRUE(command({"losetup", "-d", *device})) << why_not_;
  }

 private:
  bool command(std::vector<std::string> words, std::string* out = nullptr) {
    std::string program = words.front();
    words.erase(words.begin());
    auto ran = platform::run_process({program, words, {}, platform::Stream::Capture, platform::Stream::Capture});
    if (ran.ok() && !ran->signalled && ran->exit_code == 0) {
      if (out != nullptr) *out = ran->out;
      return true;
    }
    why_not_ = program + " failed: " + (ran.ok() ? ran->err : ran.error());
    return false;
  }
  std::optional<std::string> attach(const fs::path& image) {
    std::string device;
    if (!command({"losetup", "--find", "--show", image.string()}, &device)) return std::nullopt;
    while (!device.empty() && std::isspace(static_cast<unsigned char>(device.back())) != 0) device.pop_back();
    return device;
  }
  bool mount_at(const std::string& device, const fs::path& at, const std::string& options) {
    fs::create_directories(at);
    std::vector<std::string> words{"mount"};
    if (!options.empty()) words.insert(words.end(), {"-o", options});
    words.insert(words.end(), {device, at.string()});
    return command(words);
  }

  fs::path folder_, image_;
  std::optional<std::string> device_;
  std::optional<fs::path> mounted_;
  std::string why_not_;
};

// What quib says is installed or removed survives a power cut the moment it
// says so: a copy of the disk taken then holds the manifest and every file
// of every package it lists, whole, and nothing it says is gone.
TEST_F(Quib, WhatIsSaidDoneSurvivesAPowerCut) {
  LoopDisk disk(root_);
  if (!disk.mounted()) GTEST_SKIP() << "no disk image can be mounted here: " << disk.why_not();
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) files["f" + std::to_string(i) + ".zk"] = "fn f" + std::to_string(i) + "() {}\n";
  registry_.publish("first", tar_gz("first", files));
  registry_.publish("second", tar_gz("second", files));
  const fs::path home = *disk.mounted() / "home";
  const std::vector<std::pair<std::string, std::string>> env{{"ZK_HOME", home.string()}};
  struct Case {
    std::vector<std::string> args;
    std::string said;
    std::vector<std::string> listed;
  };
  const Case cases[] = {{{"install", "first"}, "Downloading first...\nInstalled package 'first'\n", {"first"}},
                        {{"install", "second"}, "Downloading second...\nInstalled package 'second'\n", {"first", "second"}},
                        {{"remove", "first"}, "Removed package 'first'\n", {"second"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ASSERT_EQ(quib(c.args, env).err, c.said);
    disk.after_power_cut([&](const fs::path& copy) {
      const fs::path home_then = copy / "home";
      std::string listing = "Installed packages:\n";
      for (const std::string& name : c.listed) listing += "  " + name + "\n";
      EXPECT_EQ(quib({"list"}, {{"ZK_HOME", home_then.string()}}).err, listing);
      EXPECT_EQ(names_in(home_then / "packages"), c.listed);
      for (const std::string& name : c.listed) {
        for (const auto& [file, text] : files) {
          EXPECT_EQ(read_file(home_then / "packages" / name / file), text) << name << "/" << file;
        }
      }
    });
  }
}

// strace's options that kill the traced process as it makes the call for
// the nth time.
std::vector<std::string> kill_at(const std::string& call, int nth) {
  return {"-e", "trace=" + call, "-e", "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(nth)};
}

// A kill while the manifest is written leaves its temporary in the home;
// the next operation that takes the locks deletes it. Only names the store
// gives its own temporaries are deleted, and only files: anything else of a
// like name is the user's.
TEST_F(Quib, TheManifestsLeftTemporariesAreDeletedAndNothingElse) {
  registry_.publish("a", tar_gz("a", {{"a.zk", "fn a"}}));
  registry_.publish("b", tar_gz("b", {{"b.zk", "fn b"}}));
  ASSERT_EQ(quib({"install", "a"}).status, 0);
  const fs::path outside = root_ / "outside.txt";
  write_file(outside, "mine");
  const std::vector<std::string> users{"manifest.toml.0123ABCD.tmp", "manifest.toml.0123abc.tmp",
                                       "manifest.toml.0123abcde.tmp", "manifest.toml.0123abcg.tmp",
                                       "manifest.toml.0123abcd.tmp2", "manifest.toml0123abcd.tmp",
                                       "ready.toml.0123abcd.tmp"};
  for (const std::string& name : users) write_file(home_ / name, "mine");
  fs::create_directory(home_ / "manifest.toml.89abcdef.tmp");
  write_file(home_ / "manifest.toml.89abcdef.tmp" / "f", "mine");
  fs::create_symlink(outside, home_ / "manifest.toml.fedcba98.tmp");
  auto left = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_)) {
      std::string name = entry.path().filename();
      if (name.starts_with("manifest.toml.") && name != "manifest.toml.lock") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> kept = left();
  // Leftovers as the store names them, one made by a real kill where strace
  // can inject one: at the manifest's mode change (its first fchmod) and at
  // its rename (the second rename of an install, after the note's).
  struct Case {
    std::vector<std::string> args;
    std::string call;  // empty: a leftover made by hand
    int nth;
  };
  const Case cases[] = {{{"install", "b"}, "", 0},
                        {{"remove", "b"}, "", 0},
                        {{"install", "b"}, "fchmod", 1},
                        {{"remove", "b"}, "rename", 2}};
  const std::map<std::string, std::string> said{{"install", "Downloading b...\nInstalled package 'b'\n"},
                                                {"remove", "error: Package 'b' is not installed\n"}};
  const std::optional<std::string> no_strace = why_no_strace();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.call);
    if (c.call.empty()) {
      write_file(home_ / "manifest.toml.0123abcd.tmp", "a = \"half");
      write_file(home_ / "manifest.toml.ffffffff.tmp", "");
    } else {
      if (no_strace) continue;
      auto [killed, lines] = traced(kill_at(c.call, c.nth), {"install", "b"});
      ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
      ASSERT_GT(left().size(), kept.size()) << "the kill left its temporary";
    }
    EXPECT_EQ(quib(c.args).err, said.at(c.args[0]));
    EXPECT_EQ(left(), kept);
    if (c.args[0] == "install") {
      EXPECT_EQ(quib({"remove", "b"}).status, 0);
    }
  }
  for (const std::string& name : users) EXPECT_EQ(read_file(home_ / name), "mine") << name;
  EXPECT_EQ(read_file(home_ / "manifest.toml.89abcdef.tmp" / "f"), "mine");
  EXPECT_EQ(read_file(outside), "mine");
  EXPECT_EQ(quib({"list"}).err, "Installed packages:\n  a\n");
  if (no_strace) GTEST_SKIP() << "ran with leftovers made by hand only: " << *no_strace;
}

// A package folder its owner may not write is lent that permission for a
// move; a kill at any point of the move leaves the package where its
// manifest says, with its own mode back after the next operation.
TEST_F(Quib, AModeLentForAMoveComesBackAfterAKill) {
  if (std::optional<std::string> why = why_no_strace()) GTEST_SKIP() << why.value();
  registry_.publish("good", tar_gz("good", {{"lib.zk", "fn good"}}));
  auto mode_of = [&](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  // Each kill lands in a removal: at the mode lent (the first change of a
  // mode), at the move (the first move without replacing) and at the mode
  // given back (the second change).
  struct Case {
    std::string call;
    int nth;
  };
  const Case cases[] = {{"fchmodat", 1}, {"renameat2", 1}, {"fchmodat", 2}};
  ASSERT_EQ(quib({"install", "good"}).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call + " " + std::to_string(c.nth));
    ASSERT_EQ(chmod(folder("good").c_str(), 0555), 0);
    auto [killed, lines] = traced(kill_at(c.call, c.nth), {"remove", "good"});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    EXPECT_EQ(quib({"remove", "never-installed"}).err, "error: Package 'never-installed' is not installed\n");
    EXPECT_EQ(quib({"list"}).err, "Installed packages:\n  good\n");
    EXPECT_EQ(mode_of(folder("good")), 0555u);
    EXPECT_EQ(read_file(folder("good") / "lib.zk"), "fn good");
    EXPECT_EQ(names_in(store_of(home_)), std::vector<std::string>{"lock"});
  }
}

// A manifest reached through a link is replaced by a regular file with the
// permission bits of the file the link led to, so a private manifest does
// not come back readable by every user. The file it led to is left as it
// was.
TEST_F(Quib, AManifestReachedThroughALinkStaysPrivate) {
  registry_.publish("a", tar_gz("a", {{"a.zk", "fn a"}}));
  const fs::path manifest = home_ / "manifest.toml";
  const fs::path target = root_ / "private" / "manifest.toml";
  const mode_t modes[] = {0600, 0640, 0400, 0604};
  for (mode_t mode : modes) {
    SCOPED_TRACE(mode);
    fs::remove_all(home_);
    fs::create_directories(home_);
    write_file(target, "");
    ASSERT_EQ(chmod(target.c_str(), mode), 0);
    fs::create_symlink(target, manifest);
    ASSERT_EQ(quib({"install", "a"}).err, "Downloading a...\nInstalled package 'a'\n");
    struct stat info {};
    ASSERT_EQ(lstat(manifest.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, mode);
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(quib({"list"}).err, "Installed packages:\n  a\n");
  }
}

// Something that is not a folder in the place of the store's own folder is
// the user's: install and remove say what it is and what to do, and leave
// it as it is; once it is moved away, both work again.
TEST_F(Quib, AStoreFolderThatIsNoFolderIsNamed) {
  registry_.publish("a", tar_gz("a", {{"a.zk", "fn a"}}));
  const fs::path store = store_of(home_);
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a file", [&] { write_file(store, "mine"); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(store.c_str(), 0600), 0); }},
      {"a symbolic link that leads nowhere", [&] { fs::create_symlink(root_ / "nowhere", store); }},
      {"a symbolic link to a folder", [&] {
         fs::create_directories(root_ / "elsewhere");
         fs::create_directory_symlink(root_ / "elsewhere", store);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    fs::create_directories(home_ / "packages");
    c.make();
    const std::string error = "error: Failed to lock the packages folder: " + store.string() +
                              " is the package store's own folder, but it is " + c.what +
                              " now; move it away and try again\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"install", "a"}, {"remove", "a"}}) {
      QuibRun run = quib(args);
      EXPECT_EQ(run.err, error) << args[0];
      EXPECT_EQ(run.status, 1) << args[0];
    }
    EXPECT_TRUE(something_at(store));
    EXPECT_FALSE(fs::is_directory(fs::symlink_status(store)));
    fs::rename(store, root_ / "moved-away");
    EXPECT_EQ(quib({"install", "a"}).err, "Downloading a...\nInstalled package 'a'\n");
    EXPECT_EQ(quib({"remove", "a"}).err, "Removed package 'a'\n");
    fs::remove_all(root_ / "moved-away");
  }
}

}  // namespace
