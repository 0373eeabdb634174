// End-to-end tests of the quib program: the real binary runs as a process
// against a package registry served on the loopback interface by this test,
// downloading with the real curl, with archives made by GNU tar.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

namespace {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

using test_support::EnvVar;

// A small HTTP/1.1 server on 127.0.0.1 with a port of the system's choosing.
// It answers GET requests from a table of paths; unknown paths get a 404 page.
class LoopbackRegistry {
 public:
  LoopbackRegistry() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback interface";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve_loop(); });
  }
  ~LoopbackRegistry() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  LoopbackRegistry(const LoopbackRegistry&) = delete;
  LoopbackRegistry& operator=(const LoopbackRegistry&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void publish(const std::string& name, std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    routes_["/" + name + "/latest/download"] = {status, std::move(body)};
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Response {
    int status;
    std::string body;
  };

  void serve_loop() {
    while (!stop_) {
      pollfd fd{listener_, POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0) continue;
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      close(client);
    }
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
      if (auto it = routes_.find(path); it != routes_.end()) response = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(response.status) +
                       (response.status == 200 ? " OK" : " Not Found") +
                       "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    std::string reply = head + response.body;
    for (std::size_t sent = 0; sent < reply.size();) {
      ssize_t n = write(client, reply.data() + sent, reply.size() - sent);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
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
    for (auto& entry : env) full.push_back(std::move(entry));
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
  auto read_back = platform::run_process(
      {"python3",
       {"-c", "import json, sys, tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], 'rb')), sort_keys=True))",
        (home_ / "manifest.toml").string()},
       {},
       platform::Stream::Capture,
       platform::Stream::Capture});
  ASSERT_TRUE(read_back.ok()) << read_back.error();
  EXPECT_EQ(read_back->err, "");
  EXPECT_EQ(read_back->out,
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
  EXPECT_TRUE(fs::exists(folder("nope"))) << "the folder stays after a failed unpack";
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
  EXPECT_EQ(files, (std::vector<fs::path>{"manifest.toml", "packages"})) << "no temporary file is left behind";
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

}  // namespace
