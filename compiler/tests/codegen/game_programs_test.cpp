// Zelk programs built by both the C target and the game target: the game
// C++ is compiled with g++ against the stand-in engine header, run for the
// engine's one frame, and must print what the C program prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codegen/codegen.hpp"
#include "game_run.hpp"
#include "support/lower_source.hpp"

namespace {

namespace fs = std::filesystem;
using driver::target::Target;

// One row of the table below: its source is built for both targets, and both runs are checked
// against what the row says was printed.
struct Program {
  // Becomes the name of the row's test through the lambda given to INSTANTIATE_TEST_SUITE_P, so
  // each must be unique and hold only letters, digits and underscores, as every row's name here
  // does.
  std::string name;
  // Either the text of an example file read through `example`, or a program written inline.
  std::string source;
  // What the C program prints; the game program prints the same, then the
  // stand-in engine's "shutdown".
  std::string printed;
  // Rows that give only three fields keep 0; the game run's status is not compared with it, since
  // `run_game` expects 0 whatever the row says.
  int status = 0;  // the C program's exit status
};

// Paths are taken relative to ZK_SOURCE_DIR, which the build passes in, so the examples are read
// where they stand in the source tree.
std::string example(const std::string& path) { return test_support::read_file(fs::path(ZK_SOURCE_DIR) / path); }

// Built anew on each call; the suite reads it once when it is instantiated. The "arithmetic" and
// "texts_example" rows expect nothing at all to be printed.
std::vector<Program> programs() {
  return {
      {"hello", example("examples/hello.zk"), "Hello, Zelk!\n"},
      {"squares", example("examples/squares.zk"),
       "1 squared is 1\n2 squared is 4\n3 squared is 9\n4 squared is 16\n5 squared is 25\n"},
      {"status", example("examples/status.zk"), "the answer is 42\n", 3},
      {"arithmetic", example("examples/tests/arithmetic.zk"), ""},
      {"texts_example", example("examples/tests/texts.zk"), ""},
      {"texts",
       "Program P {\n"
       "  Function greet(name: Str) -> Str { var h = \"hello, \" + name; Return h + \"!\"; }\n"
       "  Function twice(s: Str) -> Str { var t = s + s; Return t; }\n"
       "  Function main() {\n"
       "    var who = \"zelk\";\n"
       "    var g = greet(who);\n"
       "    PrintLine(g);\n"
       "    var ab = twice(\"ab\");\n"
       "    var bar = ab + \"|\";\n"
       "    PrintLine(bar + twice(\"\"));\n"
       "    Print(\"tab\tend\"); PrintLine(\"\");\n"
       "  }\n"
       "}",
       "hello, zelk!\nabab|\ntab\tend\n"},
      // After each if, x, r, s and q name the inner variables; with n = 0
      // their declarations did not run and they hold their zeros.
      {"declarations_that_did_not_run",
       "Program P {\n"
       "  Function other(n: Int) { var y = 41; var z = 2.5; var w = \"left\"; PrintLine(y); }\n"
       "  Function f(n: Int) {\n"
       "    var x = 1; var r = 0.5; var s = \"out\";\n"
       "    if (n > 5) { var x = 2; var r = 2.5; var s = \"in\"; var q = 9; }\n"
       "    PrintLine(x); PrintLine(r); PrintLine(s); PrintLine(StringLen(s)); PrintLine(q);\n"
       "  }\n"
       "  Function main() { other(0); f(0); f(9); }\n"
       "}",
       "41\n0\n0\n\n0\n0\n2\n2.5\nin\n2\n9\n"},
      {"text_equality",
       "Program P {\n"
       "  Function same(a: String, b: String) -> Bool { Return a == b; }\n"
       "  Function main() {\n"
       "    var a = \"ab\"; var b = \"a\" + \"b\";\n"
       "    if (a == b) { PrintLine(\"equal\"); } else { PrintLine(\"pointers\"); }\n"
       "    if (a != \"ac\") { PrintLine(\"differ\"); }\n"
       "    if (same(StringToUpper(a), \"AB\")) { PrintLine(\"upper\"); }\n"
       "    if (a == \"abc\") { PrintLine(\"wrong\"); } else { PrintLine(\"shorter\"); }\n"
       "  }\n"
       "}",
       "equal\ndiffer\nupper\nshorter\n"},
      {"keywords",
       "Program P {\n"
       "  Function goto(x: Int) -> Int { Return x + 1; }\n"
       "  Function class(s: Str) -> Str { Return s + \"!\"; }\n"
       "  Function template(x: Float) -> Float { Return x * 2.0; }\n"
       "  Function namespace() -> Bool { Return 1 == 1; }\n"
       "  Function printf(x: Int) -> Int { Return x * 10; }\n"
       "  Function new(x: Int) -> Int { Return x * 3; }\n"
       "  Function int(x: Int) -> Int { Return x - 1; }\n"
       "  Function main() {\n"
       "    PrintLine(goto(41)); PrintLine(class(\"new\")); PrintLine(template(1.25));\n"
       "    PrintLine(namespace()); PrintLine(printf(4)); PrintLine(new(2)); PrintLine(int(2));\n"
       "  }\n"
       "}",
       "42\nnew!\n2.5\n1\n40\n6\n1\n"},
      {"builtins",
       "Program P { Function main() {\n"
       "  var s = \"  Zelk Games  \";\n"
       "  var t = StringTrim(s);\n"
       "  PrintLine(t); PrintLine(StringLen(t)); PrintLine(StringToLower(t));\n"
       "  var a = StringToUpper(\"abc\"); var b = StringToUpper(\"xyz\"); PrintLine(a + b);\n"
       "  PrintLine(StringContains(t, \"Games\")); PrintLine(StringSub(t, 5, 3));\n"
       "  PrintLine(IntToStr(12) + BoolToStr(1));\n"
       "  PrintLine(Abs(-7)); PrintLine(Max(3, 9)); PrintLine(Sqrt(2.25)); PrintLine(Floor(2.75));\n"
       "  PrintLine(Pow(2.0, 10.0)); PrintLine(Clamp(15, 0, 10)); PrintLine(StringReplace(t, \"Games\", \"Fun\"));\n"
       "} }",
       "Zelk Games\n10\nzelk games\nABCXYZ\n1\nGam\n12true\n7\n9\n1.5\n2\n1024\n10\nZelk Fun\n"},
      // Each call reaches the definition of its name in force where it
      // stands: an earlier one, a later one, or a builtin.
      {"two_definitions",
       "Program P {\n"
       "  Function f() -> Int { Return 1; }\n"
       "  Function early() -> Int { Return f(); }\n"
       "  Function f() -> Int { Return 2; }\n"
       "  Function g(s: String) -> String { Return s; }\n"
       "  Function gs() { PrintLine(g(\"s\")); }\n"
       "  Function g(n: Int) -> Int { Return n + 40; }\n"
       "  Function h(a: Int) -> Int { Return a * 10; }\n"
       "  Function h(a: Int, b: Int) -> Int { Return h(a) + b; }\n"
       "  Function builtin_abs(x: Int) -> Int { Return Abs(x); }\n"
       "  Function Abs(x: Int) -> Int { Return x + 1000; }\n"
       "  Function main() {\n"
       "    PrintLine(f()); PrintLine(early()); gs(); PrintLine(g(2)); PrintLine(h(3, 4));\n"
       "    PrintLine(builtin_abs(-5)); PrintLine(Abs(-5)); var k = 6; PrintLine(k.h(1));\n"
       "  }\n"
       "}",
       "2\n1\ns\n42\n34\n5\n995\n61\n"},
      // The smallest Int by -1 wraps instead of trapping, computed and folded.
      {"division",
       "Program P {\n"
       "  Function q(a: Int, b: Int) -> Int { Return a / b; }\n"
       "  Function r(a: Int, b: Int) -> Int { Return a % b; }\n"
       "  Function main() {\n"
       "    var smallest = -9223372036854775807 - 1;\n"
       "    PrintLine(q(smallest, -1)); PrintLine(r(smallest, -1));\n"
       "    PrintLine(smallest / -1); PrintLine(smallest % -1);\n"
       "    PrintLine(q(-7, 2)); PrintLine(r(-7, 2)); PrintLine(r(7, -2)); PrintLine(7.5 % 2.0);\n"
       "  }\n"
       "}",
       "-9223372036854775808\n0\n-9223372036854775808\n0\n-3\n-1\n1\n1.5\n"},
      {"control_flow",
       "Program P {\n"
       "  Function scale(x: Float, k: Int) -> Float { Return x * 2.0; }\n"
       "  Function pick(a: Int, b: Int) -> Int { if (a > b) { Return a; } Return b; }\n"
       "  Function show(n: Int) { Print(\"n=\"); PrintLine(n); }\n"
       "  Function main() -> Int {\n"
       "    var last = 3;\n"
       "    Loop(i from 1 to last) { PrintLine(i * 2); }\n"
       "    var n = 6;\n"
       "    while (n < 6) { PrintLine(n); }\n"
       "    if (n > 2) { PrintLine(\"big\"); } else { PrintLine(\"small\"); }\n"
       "    var f: Float = 2.25;\n"
       "    PrintLine(scale(f, 1)); PrintLine(pick(4, 9)); PrintLine(pick(9, 4));\n"
       "    var half = 0.5; PrintLine(half); PrintLine(-n); show(n);\n"
       "    PrintLine(n > 5 && n < 7); PrintLine(true ); PrintLine(1 > 2);\n"
       "    var b = n < 3; if (!b) { PrintLine(\"not\"); }\n"
       "    Return 0;\n"
       "  }\n"
       "}",
       "2\n4\n6\nbig\n4.5\n9\n9\n0.5\n-6\nn=6\n1\n1\n0\nnot\n"},
  };
}

// Each parameter gets its own scratch folder, which both builds of the test write into and which
// TearDown removes, also when an assertion ended the test early.
class GamePrograms : public testing::TestWithParam<Program> {
 protected:
  // The folder's name carries the parameterised test's name, with its '/' replaced, so no two rows
  // share a folder.
  void SetUp() override { dir_ = game_run::scratch_dir("zk_game_programs"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(GamePrograms, PrintWhatTheCProgramPrints) {
  const Program& program = GetParam();

  // The Native lowering gives the C program whose output is the reference for the game run below.
  auto c_module = test_support::lower_source(program.source, Target::Native);
  // Built at level "0"; the executable's path comes back through `path()`.
  auto c_built = codegen::generate(c_module, (dir_ / "c_prog").string(), {}, "0", false);
  ASSERT_TRUE(c_built.ok()) << c_built.error();
  auto c_run = game_run::run(c_built->path());
  EXPECT_EQ(c_run.out, program.printed);
  EXPECT_EQ(c_run.exit_code, program.status);

  // The same source is lowered a second time, now for the game target, instead of reusing the
  // native module.
  auto game_module = test_support::lower_source(program.source, Target::Game);
  // The result is a C++ file, which `run_game` compiles with g++ against the test runtime header
  // and runs for its single frame.
  auto game_built = codegen::generate(game_module, (dir_ / "output.zkg").string(), {}, "0", false);
  ASSERT_TRUE(game_built.ok()) << game_built.error();
  // Compared with what the C program really printed, not with the row, so a wrong C output fails
  // once above and not again here; the last line comes from Engine::shutdown.
  EXPECT_EQ(game_run::run_game(game_built->path(), dir_), c_run.out + "shutdown\n");
}

// The last argument names each instantiated test after its row's `name`.
INSTANTIATE_TEST_SUITE_P(Table, GamePrograms, testing::ValuesIn(programs()),
                         [](const testing::TestParamInfo<Program>& info) { return info.param.name; });

// Same folder handling as GamePrograms, under a prefix of its own.
class GameDivisionByZero : public testing::Test {
 protected:
  void SetUp() override { dir_ = game_run::scratch_dir("zk_game_division"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A zero divisor, seen by the compiler or not, stops the program on every
// CPU target and level after what it printed, with one message and status
// 101.
TEST_F(GameDivisionByZero, StopsWithAMessageAfterWhatWasPrinted) {
  // A zero divisor held in a variable, a literal zero the compiler can see, and a zero passed into
  // a function.
  const char* divisions[] = {"10 / zero", "10 % 0", "q(10, 0)"};
  for (const char* division : divisions) {
    SCOPED_TRACE(division);
    // "before " is printed without a line end just ahead of the division; neither PrintLine after
    // it is expected to run.
    const std::string source = std::string(
                                   "Program P {\n"
                                   "  Function q(a: Int, b: Int) -> Int { Return a / b; }\n"
                                   "  Function main() {\n"
                                   "    Print(\"before \"); var zero = 0; var n = ") +
                               division + "; PrintLine(n); PrintLine(\"after\");\n  }\n}";
    // The C program must stop the same way whether built at level 0 or 2; the game program below
    // is built at level 0 only.
    for (const char* level : {"0", "2"}) {
      SCOPED_TRACE(level);
      auto c_built = codegen::generate(test_support::lower_source(source, Target::Native),
                                       (dir_ / "c_prog").string(), {}, level, false);
      ASSERT_TRUE(c_built.ok()) << c_built.error();
      auto c_run = game_run::run(c_built->path());
      // Only what was printed before the division reaches standard output, so it must have been
      // written out before the program stopped.
      EXPECT_EQ(c_run.out, "before ");
      EXPECT_EQ(c_run.err, "error: division by zero\n");
      // A run that could not be started gives -1 from game_run::run, so it cannot pass as 101.
      EXPECT_EQ(c_run.exit_code, 101);
    }
    auto game_built = codegen::generate(test_support::lower_source(source, Target::Game),
                                        (dir_ / "output.zkg").string(), {}, "0", false);
    ASSERT_TRUE(game_built.ok()) << game_built.error();
    // compile_game and run are called apart here because run_game expects exit status 0, which
    // this program must not give.
    std::string exe = game_run::compile_game(game_built->path(), dir_);
    // An empty path means g++ failed; compile_game has already recorded its output and the
    // generated file.
    ASSERT_FALSE(exe.empty());
    auto game = game_run::run(exe);
    EXPECT_EQ(game.out, "before ");
    EXPECT_EQ(game.err, "error: division by zero\n");
    EXPECT_EQ(game.exit_code, 101);
  }
}

}  // namespace
