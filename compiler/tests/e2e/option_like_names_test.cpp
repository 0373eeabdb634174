// Names and addresses that tavc and quib hand to other programs are never
// read by them as options: an output named like an option is built under
// that name, and a registry address that is no web or file address is
// refused before anything is fetched.

#include "e2e/tavc_e2e.hpp"

namespace tavc_e2e {
namespace {

class OptionLikeNames : public TavcTest {
 protected:
  void SetUp() override {
    TavcTest::SetUp();
    fs::create_directories(dir_ / "tools");
  }

  // A stand-in on the PATH that the programs get.
  void write_tool(const std::string& name, const std::string& body) {
    write_file(dir_ / "tools" / name, "#!/bin/sh\n" + body);
    fs::permissions(dir_ / "tools" / name, fs::perms::owner_all);
  }

  Outcome run(const std::string& program, std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back("PATH", (dir_ / "tools").string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin"));
    env.emplace_back("ZK_HOME", (dir_ / "home").string());
    platform::ProcessSpec child{program, std::move(args), std::move(env), platform::Stream::Capture,
                                platform::Stream::Capture};
    child.time_limit = std::chrono::seconds(120);
    auto outcome = platform::run_process(child);
    EXPECT_TRUE(outcome.ok() && !outcome->timed_out) << program;
    if (!outcome.ok()) return {};
    return Outcome{outcome->exit_code, outcome->out, outcome->err};
  }
};

// "-out.exe.c" would reach gcc as "-o ut.exe.c", and "@resp.exe.c" as the
// file of arguments "resp.exe.c"; the user's files of those names stay.
TEST_F(OptionLikeNames, AnOutputNamedLikeAnOptionIsBuiltUnderItsName) {
  write_file("main.zk", program_ending_with(6, "built"));
  write_file("ut.exe.c", "the user's file");
  write_file("resp.exe.c", "-o stolen");
  for (const std::string output : {"-out", "@resp", "-lm"}) {
    Outcome built = tavc({"build", "main.zk", "-o", output});
    EXPECT_EQ(built.status, 0) << output << ": " << built.err;
    EXPECT_EQ(built.err, "Build succeeded: " + output + ".exe\n") << output;
    auto ran = platform::run_process({platform::program_path(output + ".exe"), {}, {}, platform::Stream::Capture,
                                      platform::Stream::Capture});
    ASSERT_TRUE(ran.ok()) << output << ": " << ran.error();
    EXPECT_EQ(ran->out, "built\n") << output;
    EXPECT_EQ(ran->exit_code, 6) << output;
  }
  EXPECT_EQ(read_file("ut.exe.c"), "the user's file");
  EXPECT_EQ(read_file("resp.exe.c"), "-o stolen");
  EXPECT_EQ(entries("."), (std::vector<std::string>{"-lm.exe", "-out.exe", "@resp.exe", "main.zk", "resp.exe.c",
                                                    "tools", "ut.exe.c"}));
}

TEST_F(OptionLikeNames, AnEmptyLinkNameIsRefused) {
  write_file("main.zk", program_ending_with(0));
  Outcome built = tavc({"build", "main.zk", "-o", "prog", "-l", "m", "-l", ""});
  EXPECT_EQ(built.status, 1);
  EXPECT_EQ(built.err, "Build failed: codegen failed: a link library name is empty\n");
  EXPECT_EQ(entries("."), (std::vector<std::string>{"main.zk", "tools"}));
}

// The stand-in curl notes that it ran, and fails as an unreachable
// registry would.
TEST_F(OptionLikeNames, ARegistryAddressThatIsNoWebOrFileAddressIsRefusedBeforeTheDownload) {
  write_tool("curl", "touch '" + (dir_ / "curl-ran").string() + "'\necho 'curl: (7) refused' >&2\nexit 7\n");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string address;
  };
  const Case cases[] = {
      {ZK_QUIB_PATH, {"install", "pkg"}, "-K/dev/null#"},
      {ZK_QUIB_PATH, {"install", "pkg"}, "--config=/dev/null"},
      {ZK_QUIB_PATH, {"install", "pkg"}, "ftp://127.0.0.1/zk"},
      {ZK_QUIB_PATH, {"install", "pkg"}, "/srv/registry"},
      {ZK_QUIB_PATH, {"install", "pkg"}, "file:registry"},
      {ZK_QUIB_PATH, {"install", "pkg"}, "http:/127.0.0.1"},
      {ZK_TAVC_PATH, {"pack", "add", "pkg"}, "-K/dev/null#"},
  };
  for (const Case& c : cases) {
    Outcome refused = run(c.program, c.args, {{"ZK_REGISTRY_URL", c.address}});
    EXPECT_EQ(refused.status, 1) << c.address;
    EXPECT_EQ(refused.err, "error: Invalid registry address '" + c.address +
                               "': it must start with http://, https:// or file://\n")
        << c.address;
    EXPECT_FALSE(fs::exists(dir_ / "curl-ran")) << c.address;
    EXPECT_FALSE(fs::exists(dir_ / "home")) << c.address << ": nothing is made";
  }

  // The scheme is read without regard to case, and such an address is
  // fetched.
  Outcome fetched = run(ZK_QUIB_PATH, {"install", "pkg"}, {{"ZK_REGISTRY_URL", "HTTP://127.0.0.1:1"}});
  EXPECT_EQ(fetched.status, 1);
  EXPECT_EQ(fetched.err,
            "Downloading pkg...\nerror: Download failed: curl ended with exit status 7: curl: (7) refused\n");
  EXPECT_TRUE(fs::exists(dir_ / "curl-ran"));
}

}  // namespace
}  // namespace tavc_e2e
