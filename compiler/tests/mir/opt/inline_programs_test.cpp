// The inliner keeps what programs do: each program of a corpus is type
// checked, lowered and optimised as a build does it, then built through the
// C backend and the real C compiler once as it is and once after the
// inliner; both executables must print the same and end with the same
// status.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "codegen/codegen.hpp"
#include "driver/builtins.hpp"
#include "mir/mir_test_support.hpp"
#include "mir/opt/inline.hpp"
#include "parser/grammar.hpp"
#include "platform/platform.hpp"
#include "support/files.hpp"
#include "support/lower_source.hpp"
#include "typeck/infer.hpp"

namespace {

namespace fs = std::filesystem;

struct Program {
  std::string name;
  std::string source;
  // Whether the corpus means the program to have a call that is inlined.
  bool has_small_calls = true;
  // Type checking binds a function only after its body, so it rejects a
  // function that calls itself; such programs are built without it.
  bool type_checked = true;
};

// Programs with small, recursive, void and multi-return functions, calls in
// loops, conditions and arguments, and values of every type the backend
// knows.
std::vector<Program> corpus() {
  std::vector<Program> programs = {
      {"small functions with effects",
       "Program P {\n"
       "  Function add(a: Int, b: Int) -> Int { PrintLine(\"adding\"); Return a + b; }\n"
       "  Function square(n: Int) -> Int { Return n * n; }\n"
       "  Function main() { var x = add(2, 3); PrintLine(x); PrintLine(square(add(x, 1))); }\n"
       "}"},
      {"recursion",
       "Program P {\n"
       "  Function fact(n: Int) -> Int { if (n <= 1) { Return 1; } Return n * fact(n - 1); }\n"
       "  Function fib(n: Int) -> Int { if (n < 2) { Return n; } Return fib(n - 1) + fib(n - 2); }\n"
       "  Function main() { PrintLine(fact(10)); PrintLine(fib(15)); }\n"
       "}",
       true, false},
      {"void functions",
       "Program P {\n"
       "  Function greet(name: String) { Print(\"hello, \"); PrintLine(name); }\n"
       "  Function line() { PrintLine(\"--\"); }\n"
       "  Function size(n: Int) { if (n > 2) { PrintLine(\"big\"); } else { PrintLine(\"small\"); } }\n"
       "  Function main() { line(); greet(\"zelk\"); size(1); greet(\"again\"); size(3); line(); }\n"
       "}"},
      {"several returns",
       "Program P {\n"
       "  Function sign(x: Int) -> Int { if (x < 0) { Return -1; } if (x > 0) { Return 1; } Return 0; }\n"
       "  Function early(x: Int) -> Int { if (x > 0) { Return x + 1; } PrintLine(\"late\"); Return 0; }\n"
       "  Function main() { PrintLine(sign(-5)); PrintLine(sign(0)); PrintLine(sign(7)); PrintLine(early(1));\n"
       "    PrintLine(early(-1)); }\n"
       "}"},
      {"calls in loops and conditions",
       "Program P {\n"
       "  Function even(n: Int) -> Bool { Return n % 2 == 0; }\n"
       "  Function below(i: Int, n: Int) -> Bool { Return i < n; }\n"
       "  Function main() {\n"
       "    Loop(i from 1 to 6) { if (even(i)) { PrintLine(i * 10); } else { PrintLine(i); } }\n"
       "    while (below(5, 4)) { PrintLine(\"never\"); }\n"
       "    Loop(k from 1 to 3) { while (below(k, 0)) { PrintLine(k); } Print(k); }\n"
       "    PrintLine(\"\");\n"
       "  }\n"
       "}"},
      {"callee variables are the callee's own",
       "Program P {\n"
       "  Function shadow(n: Int) -> Int { var total = n * 2; var n = 100; Return total + n; }\n"
       "  Function main() { var total = 5; var n = 7; var r = shadow(3); var q = shadow(shadow(1));\n"
       "    PrintLine(total); PrintLine(n); PrintLine(r); PrintLine(q); }\n"
       "}"},
      {"floats, texts and truth values",
       "Program P {\n"
       "  Function half(x: Float) -> Float { Return x / 2.0; }\n"
       "  Function shout(s: String) -> String { Return s + \"!\"; }\n"
       "  Function negate(b: Bool) -> Bool { if (b) { Return 1 > 2; } Return 2 > 1; }\n"
       "  Function main() { PrintLine(half(5.0)); var s = shout(\"hey\"); PrintLine(s); var t = negate(1 > 2);\n"
       "    PrintLine(t); PrintLine(Sqrt(half(32.0))); }\n"
       "}"},
      {"a loop inside the callee",
       "Program P {\n"
       "  Function count(n: Int) -> Int { Loop(i from 1 to n) { Print(i); } PrintLine(\"\"); Return n * 2; }\n"
       "  Function main() { Loop(k from 1 to 4) { PrintLine(count(k)); } }\n"
       "}"},
      {"the result is the exit status",
       "Program P {\n"
       "  Function status(n: Int) -> Int { PrintLine(n); Return n + 1; }\n"
       "  Function main() -> Int { Return status(4); }\n"
       "}"},
      {"a large function stays a call beside small ones",
       "Program P {\n"
       "  Function big(n: Int) -> Int {\n"
       "    var a = n + 1; var b = a * 2; var c = b - 3; var d = c * c; var e = d + a; var f = e - b;\n"
       "    PrintLine(f); Return f + c;\n"
       "  }\n"
       "  Function small(n: Int) -> Int { Return big(n) + 1; }\n"
       "  Function main() { PrintLine(small(3)); PrintLine(big(2)); }\n"
       "}"},
      {"two functions of one name",
       "Program P {\n"
       "  Function f() -> Int { Return 1; }\n"
       "  Function main() { PrintLine(f()); }\n"
       "  Function f() -> Int { Return 2; }\n"
       "}"},
      {"values through the catch-all integer type",
       "Program P {\n"
       "  Function whole(x) { Return x; }\n"
       "  Function floaty(x: Float) { Return x * 2.0; }\n"
       "  Function truncated(x) -> Int { Return x; }\n"
       "  Function show(x) { PrintLine(x); }\n"
       "  Function half(x) -> Float { Return x / 2.0; }\n"
       "  Function main() { var w = whole(7); PrintLine(w); PrintLine(whole(2) + 3); PrintLine(floaty(1.75));\n"
       "    var t = truncated(2.5); PrintLine(t); show(2.5); PrintLine(half(5.5)); }\n"
       "}"},
  };
  // The examples shipped with the toolchain; some call nothing.
  for (const char* file : {"examples/hello.zk", "examples/squares.zk", "examples/status.zk",
                           "examples/tests/arithmetic.zk", "examples/tests/texts.zk"}) {
    std::string source = test_support::read_file(fs::path(ZK_SOURCE_DIR) / file);
    programs.push_back({file, source, source.find("square(") != std::string::npos});
  }
  return programs;
}

class InlinedPrograms : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zk_inline_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Run {
    std::string out;
    int status = -1;
  };

  // Builds `module` to an executable named `name` and runs it.
  Run build_and_run(const mir::ir::MirModule& module, const std::string& name) {
    auto built = codegen::generate(module, (dir_ / name).string(), {}, "0", false);
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    if (!built.ok()) return {};
    auto outcome = platform::run_process({built->path(), {}, {}, platform::Stream::Capture, platform::Stream::Inherit});
    EXPECT_TRUE(outcome.ok());
    if (!outcome.ok()) return {};
    return {outcome->out, outcome->exit_code};
  }

  fs::path dir_;
};

bool type_checks(const std::string& source) {
  auto parsed = parser::grammar::parse_program(source);
  if (!parsed.ok()) {
    ADD_FAILURE() << parsed.error();
    return false;
  }
  typeck::context::TypeEnv env;
  driver::session::register_builtins(env);
  auto checked = typeck::infer::infer_expr(parsed->arena, parsed->root, env);
  EXPECT_TRUE(checked.ok()) << (checked.ok() ? "" : checked.error().message);
  return checked.ok();
}

std::size_t inlined_sites(const mir::ir::MirModule& module) {
  std::size_t count = 0;
  for (const auto& function : module.functions) {
    for (const auto& block : function.cfg.blocks) {
      for (const auto& inst : block.instructions) count += std::holds_alternative<mir::ir::MirInst::Inlined>(inst.value);
    }
  }
  return count;
}

TEST_F(InlinedPrograms, PrintTheSameAndEndWithTheSameStatus) {
  const std::vector<Program> programs = corpus();
  // Every program as it is and after the inliner, side by side.
  std::vector<mir::ir::MirModule> modules;
  for (const Program& program : programs) {
    SCOPED_TRACE(program.name);
    ASSERT_FALSE(program.source.empty());
    if (program.type_checked) {
      ASSERT_TRUE(type_checks(program.source));
    }
    const mir::ir::MirModule& plain =
        modules.emplace_back(test_support::lower_source(program.source, driver::target::Target::Native));
    mir::ir::MirModule& inlined = modules.emplace_back(plain);
    mir::opt::inline_::optimize_inline(inlined);
    EXPECT_EQ(inlined_sites(inlined) > 0, program.has_small_calls);

    // Block layout gives up the order in which blocks were appended, which
    // the invariant check reads declarations by; straight from the lowering,
    // both orders agree.
    mir::ir::MirModule lowered = test_support::lower_source(program.source, driver::target::Target::Native, false);
    mir::opt::inline_::optimize_inline(lowered);
    for (const auto& function : lowered.functions) {
      EXPECT_EQ(mir::test::broken_invariant(function), "") << function.name.view();
    }
  }

  // The C compiler takes most of the time: a few builds run at once.
  std::vector<Run> runs(modules.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t m = next++; m < modules.size(); m = next++) runs[m] = build_and_run(modules[m], "p" + std::to_string(m));
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();

  for (std::size_t p = 0; p < programs.size(); ++p) {
    SCOPED_TRACE(programs[p].name);
    const Run& expected = runs[2 * p];
    const Run& actual = runs[2 * p + 1];
    EXPECT_EQ(actual.out, expected.out);
    EXPECT_EQ(actual.status, expected.status);
  }
}

}  // namespace
