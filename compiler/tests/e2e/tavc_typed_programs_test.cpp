// Programs whose values pass through types the source does not write out:
// mixed Int and Float arithmetic, parameters and results without annotations
// (plain and easy syntax), declarations whose initialiser names the variable
// being declared, texts holding NUL bytes, functions defined twice, whole
// number division. Each program in typed_programs/ is built and run by the
// real tavc and gcc, at the default level, at -O 0 and in C++ mode, the last
// two with compilers that stop the program at a signed overflow or at an
// out-of-range conversion of a float. Beside
// "name.zk" (or "name.zke") lies "name.out", what the program must print,
// computed by hand; "name.err" and "name.status", where present, hold what it
// writes to the error stream and its exit status (else nothing and 0). A
// program that ends with status 0 also prints the same as a game program
// compiled by g++ -O2 against the stand-in engine, with the same checks. A
// program named "fail_..."
// must not build, for the C and the game target alike, and "name.err" holds
// what tavc then says.

#include <sstream>
#include <vector>

#include "e2e/tavc_e2e.hpp"

namespace {

namespace fs = std::filesystem;
using tavc_e2e::read_file;
using tavc_e2e::TavcTest;

fs::path corpus() { return fs::path(ZK_TEST_DATA) / "typed_programs"; }

// What turns an overflowing signed operation or a float converted to an
// integer that cannot hold it into a message and a failing exit.
const std::vector<std::string> overflow_checks = {"-fsanitize=signed-integer-overflow,float-cast-overflow",
                                                  "-fno-sanitize-recover=all"};

// The program `name` as the shell finds it on this process's search path.
fs::path on_path(const std::string& name) {
  std::istringstream folders(platform::get_env("PATH").value_or("/usr/bin:/bin"));
  for (std::string folder; std::getline(folders, folder, ':');) {
    fs::path candidate = fs::path(folder) / name;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return fs::path("/usr/bin") / name;
}

// A folder of stand-ins for gcc and g++ that run the real compilers with
// `overflow_checks`; with it first on the search path, tavc builds its
// programs with those checks.
fs::path checking_compilers(const fs::path& folder) {
  fs::create_directories(folder);
  std::string flags;
  for (const std::string& flag : overflow_checks) flags += " " + flag;
  for (const char* name : {"gcc", "g++"}) {
    tavc_e2e::write_file(folder / name, "#!/bin/sh\nexec '" + on_path(name).string() + "'" + flags + " \"$@\"\n");
    fs::permissions(folder / name, fs::perms::owner_all);
  }
  return folder;
}

std::vector<fs::path> corpus_programs() {
  std::vector<fs::path> programs;
  for (const auto& entry : fs::directory_iterator(corpus())) {
    const fs::path& path = entry.path();
    if (path.extension() == ".zk" || path.extension() == ".zke") programs.push_back(path);
  }
  std::sort(programs.begin(), programs.end());
  return programs;
}

// What the game program in `cpp` prints when compiled by g++ against the
// stand-in engine, without a warning, and run for the engine's one frame.
std::string game_output(const std::string& cpp) {
  std::vector<std::string> args = {"-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror"};
  args.insert(args.end(), overflow_checks.begin(), overflow_checks.end());
  args.insert(args.end(), {"-I", ZK_SOURCE_DIR "/compiler/tests/codegen/game_runtime", "-o", "game", cpp});
  auto compiled =
      platform::run_process({"g++", std::move(args), {}, platform::Stream::Capture, platform::Stream::Capture});
  EXPECT_TRUE(compiled.ok()) << compiled.error();
  if (!compiled.ok()) return {};
  EXPECT_EQ(compiled->exit_code, 0) << compiled->err;
  auto played = platform::run_process({"./game", {}, {}, platform::Stream::Capture, platform::Stream::Capture, true});
  EXPECT_TRUE(played.ok()) << played.error();
  if (!played.ok()) return {};
  EXPECT_EQ(played->exit_code, 0) << played->err;
  return played->out;
}

TEST_F(TavcTest, TypedProgramsPrintWhatTheirSourceComputes) {
  std::vector<fs::path> programs = corpus_programs();
  ASSERT_FALSE(programs.empty()) << "no programs in " << corpus();
  const std::string checked_path =
      checking_compilers(dir_ / "checking").string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin");
  for (const fs::path& program : programs) {
    SCOPED_TRACE(program.filename().string());
    fs::copy_file(program, dir_ / program.filename(), fs::copy_options::overwrite_existing);
    const bool must_fail = program.filename().string().starts_with("fail_");
    fs::path expected = program;
    expected.replace_extension(must_fail ? ".err" : ".out");
    ASSERT_TRUE(fs::exists(expected)) << "missing " << expected;

    const std::string name = program.filename().string();
    if (must_fail) {
      auto run = tavc({"run", name});
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, read_file(expected));
      auto game = tavc({"build", "-t", "game", "-o", "game.cpp", name});
      EXPECT_EQ(game.status, 1);
      EXPECT_EQ(game.err, read_file(expected));
      continue;
    }
    fs::path err = program;
    err.replace_extension(".err");
    fs::path status = program;
    status.replace_extension(".status");
    const std::string printed = read_file(expected);
    // Nothing from gcc either: the C text compiles without a warning.
    const std::string expected_err = fs::exists(err) ? read_file(err) : "";
    const int expected_status = fs::exists(status) ? std::stoi(read_file(status)) : 0;
    const std::vector<std::vector<std::string>> modes = {{}, {"-O", "0"}, {"--cpp"}};
    for (const std::vector<std::string>& mode : modes) {
      std::vector<std::string> args = {"run"};
      args.insert(args.end(), mode.begin(), mode.end());
      args.push_back(name);
      SCOPED_TRACE(mode.empty() ? "default level" : mode.front());
      // The default level is built as users build it, the others with the checks.
      std::vector<std::pair<std::string, std::string>> env;
      if (!mode.empty()) env.emplace_back("PATH", checked_path);
      auto run = tavc(args, env);
      EXPECT_EQ(run.status, expected_status) << run.err;
      EXPECT_EQ(run.out, printed);
      EXPECT_EQ(run.err, expected_err);
    }
    // A game program that stops early is tried by the game target's own tests.
    if (expected_status != 0) continue;
    auto game = tavc({"build", "-t", "game", "-o", "game.cpp", name});
    ASSERT_EQ(game.status, 0) << game.err;
    EXPECT_EQ(game_output("game.cpp"), printed + "shutdown\n");
  }
}

}  // namespace
