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
using tavc_e2e::write_file;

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

// A function whose result type is not written returns the type its returns
// give, wherever the call stands: in arithmetic, as a builtin's argument, as
// a loop's bound. So each program here builds and prints the same, or is
// refused with the same message, with the result type written ("{}" in
// `function` replaced by `annotation`) and without it.
TEST_F(TavcTest, UnwrittenResultTypesActAsWrittenOnes) {
  struct Case {
    const char* what;
    const char* function;
    const char* annotation;
    const char* main;
    const char* printed;  // empty when the program is refused
    const char* refusal;  // what the refusal says, after its place
  };
  const Case cases[] = {
      {"a Float result added to an Int", "Function half(x: Float){} { Return (x / 2.0); }", " -> Float",
       "PrintLine(Sqrt((1 + half(2.5))));\n        var h = half(3.0);\n        PrintLine((h + 1));", "1.5\n2.5\n",
       ""},
      {"a Float result as a loop's bound", "Function half(x: Float){} { Return (x / 2.0); }", " -> Float",
       "Loop(i from (1 - half(5.0)) to 0) {\n            PrintLine(i);\n        }", "",
       "Type mismatch: Float vs Int"},
      {"an Int result divides as an Int", "Function mid(a: Int, b: Int){} { Return ((a + b) / 2); }", " -> Int",
       "PrintLine((mid(3, 4) / 2));\n        PrintLine((mid(3, 4) + 0.5));", "1\n3.5\n", ""},
      {"an Int result where a Float is needed", "Function twice(n: Int){} { Return (n * 2); }", " -> Int",
       "PrintLine(Sqrt(twice(8)));", "", "Type mismatch: Int vs Float"},
      {"returns of an Int and a Float", "Function pick(n: Int){} {\n        if (n > 0) {\n            Return 1;\n"
       "        }\n        Return 2.5;\n    }",
       " -> Float", "PrintLine((pick(1) / 4));\n        PrintLine((pick(0) / 4));", "0.25\n0.625\n", ""},
      {"a text result", "Function greet(name: String){} { Return (\"hi \" + name); }", " -> String",
       "PrintLine((greet(\"al\") + \"!\"));\n        PrintLine(StringLen(greet(\"al\")));", "hi al!\n5\n", ""},
      {"a text result added to an Int", "Function greet(name: String){} { Return (\"hi \" + name); }", " -> String",
       "PrintLine((greet(\"al\") + 1));", "", "Type mismatch: Int vs String"},
      {"a Bool result", "Function small(n: Int){} { Return (n < 3); }", " -> Bool",
       "if (small(2)) {\n            PrintLine(1);\n        }\n        PrintLine((small(2) + 1));", "",
       "Left operand must be numeric or string, got Bool"},
      {"a parameter without a type given a Float", "Function inc(x){} { Return (x + 1); }", " -> Float",
       "PrintLine(Sqrt(inc(8.0)));", "3\n", ""},
      {"a parameter without a type given an Int", "Function inc(x){} { Return (x + 1); }", " -> Int",
       "PrintLine(Sqrt(inc(8)));", "", "Type mismatch: Int vs Float"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> errors;
    for (const std::string& annotation : {std::string(c.annotation), std::string()}) {
      SCOPED_TRACE(annotation.empty() ? "unwritten" : "written");
      std::string function = c.function;
      function.replace(function.find("{}"), 2, annotation);
      write_file("result.zk", "Program R {\n    " + function + "\n    Function main() {\n        " + c.main +
                                  "\n    }\n}\n");
      for (const char* mode : {"", "--cpp"}) {
        std::vector<std::string> args = {"run"};
        if (*mode != '\0') args.push_back(mode);
        args.push_back("result.zk");
        auto run = tavc(args);
        if (*c.printed != '\0') {
          EXPECT_EQ(run.status, 0) << run.err;
          EXPECT_EQ(run.out, c.printed);
          continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(std::string("type error: ") + c.refusal + "\n"), std::string::npos) << run.err;
      }
      if (*c.printed != '\0') {
        auto game = tavc({"build", "-t", "game", "-o", "game.cpp", "result.zk"});
        ASSERT_EQ(game.status, 0) << game.err;
        EXPECT_EQ(game_output("game.cpp"), std::string(c.printed) + "shutdown\n");
      }
    }
  }
}

}  // namespace
