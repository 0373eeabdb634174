// The GPU target: Zelk programs built as SPIR-V modules that spirv-val
// accepts for Vulkan and that the CPU Vulkan device runs, the instruction each
// operator becomes, and the messages for what a GPU cannot run.

#include "codegen/gpu/gpu.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/codegen.hpp"
#include "platform/platform.hpp"
#include "support/files.hpp"
#include "support/lower_source.hpp"

namespace {

namespace fs = std::filesystem;
using namespace codegen::gpu;
using test_support::read_file;

// Every test builds into a scratch folder of its own and removes it when done; the static helpers
// run the SPIR-V tools and the kernel runner as child processes and hand back their output.
class GpuTarget : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps folders of concurrent runs of the test binary apart, and suite and test
    // name keep the tests of one run apart.
    dir_ = fs::temp_directory_path() /
           ("zk_gpu_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds `source` for the GPU target into `name`.spv; the path, or the
  // build's message.
  common::Result<std::string> build(const std::string& source, const std::string& name) {
    // Always lowered for the GPU target and built at level "2", for every test that uses this
    // helper.
    auto module = test_support::lower_source(source, driver::target::Target::Gpu);
    // The ".spv" ending is added by the generator, so `name` is given without it;
    // ModuleIsAComputeKernelOverThePreludesIds checks the resulting path.
    auto built = codegen::generate(module, (dir_ / name).string(), {}, "2", false);
    // A failed build hands its error on unchanged, so callers can compare the exact message.
    if (!built) return std::move(built).take_error();
    return built->path();
  }

  // Runs `program` with both streams captured and no input, and gives its outcome whatever its
  // exit status.
  static platform::ProcessOutcome tool(const std::string& program, std::vector<std::string> args) {
    platform::ProcessSpec process;
    process.program = program;
    process.args = std::move(args);
    process.out = platform::Stream::Capture;
    process.err = platform::Stream::Capture;
    process.no_input = true;
    auto outcome = platform::run_process(process);
    // When the program cannot even be started, the failure is recorded and exit status 1 is
    // returned, so callers see an ordinary failed run instead of an empty outcome.
    if (!outcome) {
      ADD_FAILURE() << program << ": " << outcome.error();
      platform::ProcessOutcome not_started;
      not_started.exit_code = 1;
      return not_started;
    }
    return *outcome;
  }

  // spirv-val with Vulkan's rules; empty when the module is valid, else
  // what the validator said.
  static std::string validate(const std::string& path) {
    // The validator's complaint may come on either stream, so both are joined; exit status 0 alone
    // counts as valid.
    auto outcome = tool("spirv-val", {"--target-env", "vulkan1.3", path});
    return outcome.exit_code == 0 ? "" : outcome.out + outcome.err;
  }

  static std::string disassemble(const std::string& path) {
    // With --raw-id the listing shows ids as plain numbers such as %24, which the prelude test
    // matches literally, and --no-color keeps colour escapes out of the text being searched.
    auto outcome = tool("spirv-dis", {"--raw-id", "--no-color", path});
    // Only EXPECT, so the listing, even a partial one, still reaches the failure message it was
    // asked for.
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    return outcome.out;
  }

  // The 64 elements the kernel left in its storage buffer, as printed by the
  // runner, or its message when it failed.
  static std::vector<std::string> run_kernel(const std::string& path, bool floats) {
    // The second argument tells the runner whether to print the buffer's elements as floats or as
    // integers.
    auto outcome = tool(ZK_RUN_KERNEL_PATH, {path, floats ? "float" : "int"});
    // The message becomes a one-element result, which then fails the callers' check for 64
    // elements and is shown there through `front()`.
    if (outcome.exit_code != 0) return {"runner failed (" + std::to_string(outcome.exit_code) + "): " + outcome.err};
    std::vector<std::string> lines;
    std::istringstream in(outcome.out);
    // One element per line of the runner's output, in buffer order.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
};

// How often `needle` stands in `text`.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Each search starts one byte past the last match, so overlapping matches all count: "aa" stands
  // twice in "aaa".
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One program of the table below with the value each invocation must leave.
struct Kernel {
  const char* name;
  std::string source;
  // Picks how the runner prints the elements and how closely they must match `expected`.
  bool floats;
  // Held as a double for both kinds; an Int kernel's result must equal it exactly.
  double expected;  // what every invocation writes
};

// Every program is validated, run by 64 invocations, and each invocation's
// element must hold the expected result. Loops stay short: the CPU device
// stops an invocation after some tens of thousands of rounds.
const std::vector<Kernel>& kernels() {
  // Built once, on first use. Each expected value follows from the source: f(-7, 2) gives m = -14,
  // d = -3 and r = -1 as C truncates, then s = -17 and -17 - (-1) = -16; g(2.5, 2.0) gives 5 -
  // 1.25 + 0.5 = 4.25.
  static const std::vector<Kernel> table = {
      {"empty_main_returns_zero", "Program P { Function main() { } }", false, 0},
      {"integer_operators_truncate_like_c",
       "Program P {\n"
       "  Function f(a: Int, b: Int) -> Int { var m = a * b; var d = a / b; var r = a % b; var s = m + d; Return s - r; }\n"
       "  Function main() -> Int { Return f(-7, 2); }\n"
       "}",
       false, -16},
      {"float_operators",
       "Program P {\n"
       "  Function g(x: Float, y: Float) -> Float { var m = x * y; var d = x / y; var r = x % y; var s = m - d; Return s + r; }\n"
       "  Function main() -> Float { Return g(2.5, 2.0); }\n"
       "}",
       true, 4.25},
      {"comparisons_and_logic",
       "Program P {\n"
       "  Function bit(on: Bool, weight: Int) -> Int { if (on) { Return weight; } Return 0; }\n"
       "  Function c(a: Int, b: Int, x: Float) -> Int {\n"
       "    var r1 = bit(a < b, 1); var r2 = bit(a <= b, 2); var r3 = bit(a > b, 4); var r4 = bit(a >= b, 8);\n"
       "    var r5 = bit(a == b, 16); var r6 = bit(a != b, 32); var r7 = bit(x > 1.5 && a < b, 64);\n"
       "    var r8 = bit(!(x < 1.5) || a > b, 128); var r9 = bit(x == 2.0, 256); var r10 = bit(x != 2.0, 512);\n"
       "    var s1 = r1 + r2; var s2 = s1 + r3; var s3 = s2 + r4; var s4 = s3 + r5; var s5 = s4 + r6;\n"
       "    var s6 = s5 + r7; var s7 = s6 + r8; var s8 = s7 + r9; Return s8 + r10;\n"
       "  }\n"
       "  Function main() -> Int { Return c(3, 5, 2.0); }\n"
       "}",
       false, 1 + 2 + 32 + 64 + 128 + 256},
      {"while_left_by_return",
       "Program P { Function main() -> Int { var i = 7; while (i > 5) { Return i; } Return 0; } }", false, 7},
      {"return_from_inside_a_counted_loop",
       "Program P {\n"
       "  Function find(limit: Int) -> Int { Loop(i from 1 to limit) { if (i * i > 50) { Return i; } } Return 0; }\n"
       "  Function main() -> Int { Return find(20); }\n"
       "}",
       false, 8},
      {"nested_loops_with_both_arms",
       "Program P { Function main() -> Int {\n"
       "  Loop(i from 1 to 4) { Loop(j from 1 to i) {\n"
       "    var p = i * j; if (p == 6) { var t = i * 10; Return t + j; } else { var skip = p; } } }\n"
       "  Return 0;\n"
       "} }",
       false, 32},
      {"counted_loop_that_runs_out",
       "Program P {\n"
       "  Function find(limit: Int) -> Int { Loop(i from 1 to limit) { if (i > 100) { Return i; } } Return -1; }\n"
       "  Function main() -> Int { Return find(10); }\n"
       "}",
       false, -1},
      {"loop_without_exit_left_by_return",
       "Program P { Function main() -> Int { var k = 6; while (1 < 2) { if (k > 5) { Return k; } } Return 0; } }",
       false, 6},
      {"both_arms_return",
       "Program P {\n"
       "  Function pick(n: Int) -> Int { if (n > 0) { Return 1; } else { Return 2; } }\n"
       "  Function main() -> Int { var a = pick(3); var b = pick(-3); var c = a * 10; Return c + b; }\n"
       "}",
       false, 12},
      // The read after the if names the inner x, whose declaration runs
      // only for n > 5: f(0) reads its zero, not 2 nor what an earlier
      // call left on the stack.
      {"variable_read_before_its_declaration_ran",
       "Program P {\n"
       "  Function other() -> Int { var y = 41; Return y; }\n"
       "  Function f(n: Int) -> Int { var x = 1; if (n > 5) { var x = 2; Return x; } Return x; }\n"
       "  Function main() -> Int { var a = other(); var b = f(0); var c = f(9); var t = c * 10; Return t + b; }\n"
       "}",
       false, 20},
      {"float_variable_read_before_its_declaration_ran",
       "Program P {\n"
       "  Function other() -> Float { var y = 41.5; Return y; }\n"
       "  Function g(n: Int) -> Float { var x = 1.5; while (n > 5) { var x = 2.5; Return x; } Return x; }\n"
       "  Function main() -> Float { var a = other(); var b = g(0); var c = g(9); var t = c * 10.0; Return t + b; }\n"
       "}",
       true, 25},
      {"truth_value_result", "Program P { Function main() -> Bool { var a = 3; Return a < 4; } }", false, 1},
      {"negation",
       "Program P {\n"
       "  Function n(a: Int, x: Float) -> Float { var b = -a; var y = -x; if (b < 0) { Return y; } Return x; }\n"
       "  Function main() -> Float { Return n(2, 1.5); }\n"
       "}",
       true, -1.5},
      // Each builtin with its own weight, so that one wrong result shows.
      {"integer_math_builtins",
       "Program P { Function main() -> Int {\n"
       "  var a = Floor(2.7); var b = Ceil(2.1); var c = Round(-2.5); var d = Round(2.4); var e = Trunc(-2.7);\n"
       "  var f = Abs(-5); var g = Min(3, 9); var h = Max(3, 9); var k = Clamp(15, 0, 10); var l = Sign(-4);\n"
       "  var tb = b * 10; var tc = c * 100; var td = d * 1000; var te = e * 10000; var tf = f * 100000;\n"
       "  var tg = g * 1000000; var th = h * 10000000; var tk = k * 3; var tl = l * 7;\n"
       "  var s1 = a + tb; var s2 = s1 + tc; var s3 = s2 + td; var s4 = s3 + te; var s5 = s4 + tf;\n"
       "  var s6 = s5 + tg; var s7 = s6 + th; var s8 = s7 + tk; Return s8 + tl;\n"
       "} }",
       false, 2 + 30 - 300 + 2000 - 20000 + 500000 + 3000000 + 90000000 + 30 - 7},
      {"float_math_builtins",
       "Program P { Function main() -> Float {\n"
       "  var a = Sqrt(16.0); var b = Hypot(3.0, 4.0); var c = Lerp(0.0, 10.0, 0.25); var d = MaxF(1.0, 8.0);\n"
       "  var e = AbsF(-1.5); var f = Frac(-2.75); var g = ClampF(7.0, 0.0, 5.0); var h = SignF(-2.0);\n"
       "  var k = MinF(1.0, 8.0); var l = Log10(1000.0); var m = Cos(0.0); var q = Exp(0.0);\n"
       "  var tb = b * 10.0; var tc = c * 100.0; var td = d * 1000.0; var te = e * 10000.0; var tf = f * 100000.0;\n"
       "  var tg = g * 3.0; var th = h * 7.0; var tk = k * 0.5; var tl = l * 0.25;\n"
       "  var s1 = a + tb; var s2 = s1 + tc; var s3 = s2 + td; var s4 = s3 + te; var s5 = s4 + tf;\n"
       "  var s6 = s5 + tg; var s7 = s6 + th; var s8 = s7 + tk; var s9 = s8 + tl; var s10 = s9 + m; Return s10 + q;\n"
       "} }",
       true, 4 + 50 + 250 + 8000 + 15000 - 75000 + 15 - 7 + 0.5 + 0.75 + 1 + 1},
      // The squares of these lengths' sides overflow and underflow 32-bit
      // floats; the lengths do not.
      {"hypot_neither_overflows_nor_underflows",
       "Program P { Function main() -> Float {\n"
       "  var a = Hypot(3.0e30, 4.0e30) / 1.0e30; var b = Hypot(3.0e-30, -4.0e-30) * 1.0e30;\n"
       "  var c = Hypot(-0.6, 0.8); var d = Hypot(0.0, -0.0);\n"
       "  var tb = b * 10.0; var tc = c * 100.0; var td = d * 1000.0; var s1 = a + tb; var s2 = s1 + tc; Return s2 + td;\n"
       "} }",
       true, 5 + 50 + 100},
      // An infinity gives +inf even beside a NaN; otherwise a NaN gives NaN.
      {"hypot_of_an_infinity_or_a_nan",
       "Program P {\n"
       "  Function bit(on: Bool, weight: Int) -> Int { if (on) { Return weight; } Return 0; }\n"
       "  Function main() -> Int {\n"
       "    var z = 0.0; var inf = 1.0 / z; var nan = z / z;\n"
       "    var a = Hypot(inf, nan); var b = Hypot(nan, -inf); var c = Hypot(nan, 2.0); var d = Hypot(2.0, nan);\n"
       "    var w1 = bit(a > 1.0e38, 1); var w2 = bit(b > 1.0e38, 2); var w3 = bit(c != c, 4); var w4 = bit(d != d, 8);\n"
       "    var s1 = w1 + w2; var s2 = s1 + w3; Return s2 + w4;\n"
       "  }\n"
       "}",
       false, 15},
      // Nothing can stop a kernel: x / 0 and x % 0 are 0, the smallest Int
      // by -1 is itself with remainder 0. Each result with its own weight.
      {"integer_division_edges",
       "Program P {\n"
       "  Function d(a: Int, b: Int) -> Int { Return a / b; }\n"
       "  Function m(a: Int, b: Int) -> Int { Return a % b; }\n"
       "  Function bit(on: Bool, weight: Int) -> Int { if (on) { Return weight; } Return 0; }\n"
       "  Function main() -> Int {\n"
       "    var smallest = -2147483647 - 1;\n"
       "    var a = d(7, 0); var b = m(7, 0); var c = d(smallest, -1); var e = m(smallest, -1);\n"
       "    var f = d(-7, 2); var g = m(-7, 2); var h = d(0, 0); var k = d(9, -1);\n"
       "    var w1 = bit(c == smallest, 1000);\n"
       "    var s1 = a + b; var s2 = s1 + w1; var s3 = s2 + e; var tf = f * 10; var s4 = s3 + tf;\n"
       "    var tg = g * 100000; var s5 = s4 + tg; var s6 = s5 + h; var tk = k * 100; Return s6 + tk;\n"
       "  }\n"
       "}",
       false, 1000 - 30 - 100000 - 900},
      // Int has 32 bits here: sums, products and negations wrap around,
      // Abs of the smallest Int is the largest, and a float beyond the range
      // becomes its nearest end, NaN 0. Each check with its own bit.
      {"int_edges_at_32_bits",
       "Program P {\n"
       "  Function add(a: Int, b: Int) -> Int { Return a + b; }\n"
       "  Function mul(a: Int, b: Int) -> Int { Return a * b; }\n"
       "  Function neg(a: Int) -> Int { Return -a; }\n"
       "  Function bit(on: Bool, weight: Int) -> Int { if (on) { Return weight; } Return 0; }\n"
       "  Function main() -> Int {\n"
       "    var largest = 2147483647; var smallest = -2147483647 - 1; var zero = 0.0;\n"
       "    var a = bit(add(largest, 1) == smallest, 1); var b = bit(mul(largest, 2) == -2, 2);\n"
       "    var c = bit(neg(smallest) == smallest, 4); var d = bit(Abs(smallest) == largest, 8);\n"
       "    var e = bit(Floor(1.0e30) == largest, 16); var f = bit(Ceil(-1.0e30) == smallest, 32);\n"
       "    var g = bit(Trunc(zero / zero) == 0, 64); var h = bit(Round(3.0e9) == largest, 128);\n"
       "    var k = bit(Floor(-2.5) == -3, 256);\n"
       "    var s1 = a + b; var s2 = s1 + c; var s3 = s2 + d; var s4 = s3 + e; var s5 = s4 + f;\n"
       "    var s6 = s5 + g; var s7 = s6 + h; Return s7 + k;\n"
       "  }\n"
       "}",
       false, 511},
      // Each call reaches the definition of its name in force where it
      // stands, a builtin's name included.
      {"two_definitions",
       "Program P {\n"
       "  Function f() -> Int { Return 1; }\n"
       "  Function early() -> Int { Return f(); }\n"
       "  Function f() -> Int { Return 2; }\n"
       "  Function builtin_abs(x: Int) -> Int { Return Abs(x); }\n"
       "  Function Abs(x: Int) -> Int { Return x + 1000; }\n"
       "  Function main() -> Int {\n"
       "    var a = early(); var b = f(); var c = builtin_abs(-5); var d = Abs(-5);\n"
       "    var tb = b * 10; var tc = c * 100; var td = d * 1000; var s1 = a + tb; var s2 = s1 + tc; Return s2 + td;\n"
       "  }\n"
       "}",
       false, 1 + 20 + 500 + 995000},
      // Branches whose ways come together again before the function
      // returns: each join must be where its branch merges, or the driver
      // refuses the module that the validator took. Each call's result has
      // its own weight, so that one way taken wrongly shows.
      {"if_without_else_falls_through_to_the_return",
       "Program P {\n"
       "  Function f(n: Int) -> Int { var x = n * 2; if (n > 5) { var w = x + 1; } Return x; }\n"
       "  Function main() -> Int { var a = f(3); var b = f(9); var t = b * 100; Return t + a; }\n"
       "}",
       false, 1806},
      {"if_and_else_both_fall_through",
       "Program P {\n"
       "  Function f(n: Int) -> Int { var x = n + 1; if (n > 5) { var w = 2; } else { var v = 3; } Return x; }\n"
       "  Function main() -> Int { var a = f(1); var b = f(9); var t = b * 10; Return t + a; }\n"
       "}",
       false, 102},
      {"empty_arms",
       "Program P {\n"
       "  Function f(n: Int) -> Int { var x = n; if (n > 5) { } else { } Return x + 1; }\n"
       "  Function main() -> Int { var a = f(3); var b = f(9); var t = b * 100; Return t + a; }\n"
       "}",
       false, 1004},
      {"nested_ifs_without_else",
       "Program P {\n"
       "  Function f(a: Int, b: Int) -> Int {\n"
       "    var x = a + b; if (a > 0) { var p = 1; if (b > 0) { var q = 2; } var r = 3; } Return x;\n"
       "  }\n"
       "  Function main() -> Int {\n"
       "    var s = f(1, 2); var t = f(-1, 2); var u = f(1, -5); var tt = t * 10; var tu = u * 100; var s1 = s + tt;\n"
       "    Return s1 + tu;\n"
       "  }\n"
       "}",
       false, 3 + 10 - 400},
      {"nested_if_returning_inside_an_if_that_falls_through",
       "Program P {\n"
       "  Function f(a: Int, b: Int) -> Int {\n"
       "    var x = 1; if (a > 0) { var p = a; if (b > 0) { var q = p * b; Return q; } var r = 3; } Return x;\n"
       "  }\n"
       "  Function main() -> Int {\n"
       "    var s = f(2, 3); var t = f(2, -1); var u = f(-1, 3); var tt = t * 10; var tu = u * 100; var s1 = s + tt;\n"
       "    Return s1 + tu;\n"
       "  }\n"
       "}",
       false, 6 + 10 + 100},
      {"three_deep_ifs_meeting_at_one_return",
       "Program P {\n"
       "  Function f(a: Int, b: Int, c: Int) -> Int {\n"
       "    if (a > 0) { if (b > 0) { if (c > 0) { var z = 1; } var y = 2; } else { var q = 3; } } Return a + b;\n"
       "  }\n"
       "  Function main() -> Int {\n"
       "    var s = f(1, 1, 1); var t = f(1, -1, 0); var u = f(-1, 5, 1); var tt = t * 10; var tu = u * 100;\n"
       "    var s1 = s + tt; Return s1 + tu;\n"
       "  }\n"
       "}",
       false, 2 + 0 + 400},
      {"two_ifs_in_a_row",
       "Program P {\n"
       "  Function f(a: Int, b: Int) -> Int { if (a > 0) { var w = 1; } if (b > 0) { var v = 2; Return v; } Return a; }\n"
       "  Function main() -> Int {\n"
       "    var s = f(1, 1); var t = f(5, -1); var u = f(-1, -1); var tt = t * 10; var tu = u * 100; var s1 = s + tt;\n"
       "    Return s1 + tu;\n"
       "  }\n"
       "}",
       false, 2 + 50 - 100},
      {"if_without_else_before_a_loop",
       "Program P {\n"
       "  Function f(n: Int) -> Int {\n"
       "    var x = n; if (n > 5) { var w = 1; } Loop(i from 1 to 3) { var t = i; if (t == n) { Return t * 100; } }\n"
       "    Return x;\n"
       "  }\n"
       "  Function main() -> Int { var a = f(2); var b = f(9); Return a + b; }\n"
       "}",
       false, 209},
      {"loop_body_declaring_variables",
       "Program P {\n"
       "  Function f(limit: Int) -> Int {\n"
       "    var x = limit; Loop(i from 1 to limit) { var d = i * 2; if (d > 4) { var e = d; } } Return x;\n"
       "  }\n"
       "  Function g(limit: Int) -> Int {\n"
       "    Loop(i from 1 to limit) { var sq = i * i; if (sq > 10) { var e = sq; Return e; } var other = sq + 1; }\n"
       "    Return -1;\n"
       "  }\n"
       "  Function main() -> Int { var a = f(4); var b = g(5); var c = g(2); var tb = b * 10; var tc = c * 1000;\n"
       "    var s = a + tb; Return s + tc; }\n"
       "}",
       false, 4 + 160 - 1000},
      {"loops_in_both_arms",
       "Program P {\n"
       "  Function f(n: Int) -> Int {\n"
       "    var x = n;\n"
       "    if (n > 5) { Loop(i from 1 to n) { var d = i; } }\n"
       "    else { Loop(j from 1 to 2) { var e = j; if (e == n) { Return 50; } } }\n"
       "    Return x;\n"
       "  }\n"
       "  Function main() -> Int {\n"
       "    var a = f(1); var b = f(9); var c = f(3); var t = b * 100; var tc = c * 1000; var s = t + a; Return s + tc;\n"
       "  }\n"
       "}",
       false, 50 + 900 + 3000},
      // A counted loop steps its own variable whatever its body declares:
      // a variable of the same name, or an inner loop's, means the name for
      // the rest of the round only. On the GPU the largest Int is 2^31 - 1,
      // and a loop that reaches it ends there.
      {"loop_body_redeclaring_its_variable",
       "Program P { Function main() -> Int {\n"
       "  Loop(j from 1 to 3) { var j = j * 10; if (j == 30) { Return j; } } Return -1;\n"
       "} }",
       false, 30},
      {"nested_loops_of_one_name",
       "Program P { Function main() -> Int {\n"
       "  Loop(i from 1 to 3) { var o = i; Loop(i from 1 to 2) { var t = i; } if (o == 3) { var w = o * 10; Return w + i; } }\n"
       "  Return -1;\n"
       "} }",
       false, 33},
      // After a loop its variable holds one past the last value it took, in
      // the GPU's 32 bits wrapping to the smallest Int; `from` when the
      // body never ran.
      {"counter_after_a_loop",
       "Program P { Function main() -> Int {\n"
       "  Loop(i from 1 to 3) { var t = i; } Loop(e from 5 to 4) { var u = e; } var w = i * 10; Return w + e;\n"
       "} }",
       false, 45},
      {"counter_after_a_loop_that_ends_at_the_largest_int",
       "Program P { Function main() -> Int {\n"
       "  Loop(k from 2147483646 to 2147483647) { var t = k; } var w = k + 2147483647; Return w + 5;\n"
       "} }",
       false, 4},
      {"loop_ending_at_the_largest_int",
       "Program P { Function main() -> Int {\n"
       "  var r = 0; Loop(i from 2147483645 to 2147483647) { var r = i - 2147483600; } Return r;\n"
       "} }",
       false, 47},
      {"ifs_inside_a_while_that_returns",
       "Program P {\n"
       "  Function f(n: Int) -> Int {\n"
       "    var k = n; while (k > 5) { var d = k; if (d > 7) { var e = d; if (e > 8) { Return e; } } Return 0; }\n"
       "    Return k;\n"
       "  }\n"
       "  Function main() -> Int {\n"
       "    var a = f(9); var b = f(7); var c = f(3); var tb = b * 100; var tc = c * 1000; var s1 = a + tb;\n"
       "    Return s1 + tc;\n"
       "  }\n"
       "}",
       false, 3009},
      {"float_division_stays_ieee",
       "Program P {\n"
       "  Function d(x: Float, y: Float) -> Float { Return x / y; }\n"
       "  Function main() -> Float { var z = 0.0; var inf = d(1.0, z); if (inf > 1000000.0) { Return d(-3.0, 2.0); } Return 0.0; }\n"
       "}",
       true, -1.5},
  };
  // Two more traces: in nested_loops_with_both_arms the first product equal to 6 is i = 3, j = 2
  // (i = 2 reaches only 4), so the result is 3 * 10 + 2 = 32; in if_without_else_falls_through,
  // f(3) = 6 and f(9) = 18, so 18 * 100 + 6 = 1806.
  return table;
}

TEST_F(GpuTarget, KernelsValidateAndRunOnTheCpuVulkanDevice) {
  // Rows run in table order, each under its own trace so a failure names its row.
  for (const Kernel& kernel : kernels()) {
    SCOPED_TRACE(kernel.name);
    // Each kernel's module is written under its own name, so the files of earlier rows stay in the
    // folder until TearDown.
    auto path = build(kernel.source, kernel.name);
    ASSERT_TRUE(path.ok()) << path.error();
    std::string problems = validate(*path);
    // An invalid module is shown disassembled and then skipped, not run.
    EXPECT_EQ(problems, "") << disassemble(*path);
    if (!problems.empty()) continue;
    std::vector<std::string> elements = run_kernel(*path, kernel.floats);
    // A failed runner leaves its one message line, which `front()` shows here.
    ASSERT_EQ(elements.size(), 64u) << elements.front();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      char* end = nullptr;
      // strtod also accepts "nan" and "inf"; the next check demands that the whole line was read
      // as a number with nothing after it.
      double value = std::strtod(elements[i].c_str(), &end);
      ASSERT_TRUE(end != elements[i].c_str() && *end == '\0') << "element " << i << ": " << elements[i];
      // A float result is computed in single precision.
      EXPECT_NEAR(value, kernel.expected, kernel.floats ? 1e-3 : 0.0) << "element " << i;
    }
  }
}

// The Float builtins give the C runtime's results where GLSL leaves its
// own open or differs: NaN and zero arguments of either sign choose by C's
// comparisons, Atan2 follows C's quadrants for zeros and infinities, Pow,
// Sqrt, the logarithms and the inverse sines their C results outside their
// ranges. `same` hands its argument on at run time; 1/0 and 0/0 make the
// infinities and the NaN there. A zero must have its sign, a NaN and an
// infinity must be one; other results are computed in single precision.
TEST_F(GpuTarget, FloatBuiltinsGiveTheCRuntimesResultsAtTheEdges) {
  // The kind of an expected value, not only its size, decides below how an element is compared.
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  const double pi = 3.141592653589793;
  struct Case {
    const char* expression;
    double expected;
  };
  // Wrapping a value in `same` makes it at run time, so the division or the builtin happens in the
  // kernel. The rows show NaN choosing by comparison: MinF(NaN, 1.0) expects 1 and MinF(1.0, NaN)
  // expects NaN, so the first argument wins only when its comparison holds; ClampF(5.0, 3.0, 1.0)
  // expects the upper bound 1, and ClampF(2.0, 0.0, NaN) expects 2, as no comparison with NaN
  // holds.
  const Case cases[] = {
      {"MinF(same(0.0) / same(0.0), 1.0)", 1},
      {"MinF(1.0, same(0.0) / same(0.0))", nan},
      {"MinF((-0.0), 0.0)", 0.0},
      {"MinF(0.0, (-0.0))", -0.0},
      {"MaxF(same(0.0) / same(0.0), 1.0)", 1},
      {"MaxF(1.0, same(0.0) / same(0.0))", nan},
      {"MaxF((-0.0), 0.0)", 0.0},
      {"MaxF(0.0, (-0.0))", -0.0},
      {"ClampF(same(0.0) / same(0.0), 0.0, 1.0)", nan},
      {"ClampF(2.0, same(0.0) / same(0.0), 1.0)", 1},
      {"ClampF(2.0, 0.0, same(0.0) / same(0.0))", 2},
      {"ClampF((-0.0), 0.0, 1.0)", -0.0},
      {"ClampF(0.0, (-0.0), 1.0)", 0.0},
      {"ClampF(5.0, 3.0, 1.0)", 1},
      {"SignF((-0.0))", 0.0},
      {"SignF(same(0.0) / same(0.0))", 0.0},
      {"SignF((-2.5))", -1},
      {"Atan2((-0.0), (-1.0))", -pi},
      {"Atan2(0.0, (-1.0))", pi},
      {"Atan2(0.0, 0.0)", 0.0},
      {"Atan2((-0.0), 0.0)", -0.0},
      {"Atan2(0.0, (-0.0))", pi},
      {"Atan2((-0.0), (-0.0))", -pi},
      {"Atan2(2.0, 0.0)", pi / 2},
      {"Atan2((-2.0), (-0.0))", -pi / 2},
      {"Atan2(1.0, (-1.0))", 3 * pi / 4},
      {"Atan2((-1.0), 1.0)", -pi / 4},
      {"Atan2(1.0, 2.0)", 0.4636476090008061},
      {"Atan2((-3.0), 0.5)", -1.4056476493802699},
      {"Atan2(same(1.0) / same(0.0), same((-1.0)) / same(0.0))", 3 * pi / 4},
      {"Atan2((-3.0), same((-1.0)) / same(0.0))", -pi},
      {"Atan2(same(0.0) / same(0.0), 1.0)", nan},
      {"Atan2(1.0, same(0.0) / same(0.0))", nan},
      {"Atan(same(0.0) / same(0.0))", nan},
      {"Atan((-0.0))", -0.0},
      {"Pow((-2.0), 3.0)", -8},
      {"Pow((-2.0), 2.0)", 4},
      {"Pow((-8.0), (1.0 / 3.0))", nan},
      {"Pow(0.0, (-1.0))", inf},
      {"Pow((-0.0), (-1.0))", -inf},
      {"Pow((-0.0), 3.0)", -0.0},
      {"Pow(same(0.0) / same(0.0), 0.0)", 1},
      {"Pow(1.0, same(0.0) / same(0.0))", 1},
      {"Pow((-1.0), same(1.0) / same(0.0))", 1},
      {"Pow(0.5, same((-1.0)) / same(0.0))", inf},
      {"Pow(same((-1.0)) / same(0.0), (-3.0))", -0.0},
      {"Pow(2.0, 10.0)", 1024},
      {"Sqrt((-1.0))", nan},
      {"Sqrt((-0.0))", -0.0},
      {"Log(0.0)", -inf},
      {"Log((-1.0))", nan},
      {"Log2((-0.0))", -inf},
      {"Log10(0.0)", -inf},
      {"Log10((-2.0))", nan},
      {"Asin(1.5)", nan},
      {"Acos((-1.5))", nan},
      {"Frac((-0.0))", 0.0},
      {"Frac((-2.0))", 0.0},
      {"Lerp(1.0, 3.0, 0.25)", 1.5},
  };
  // Every case builds its own program into the same "edge" file, which each round replaces.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    // main returns the expression directly, so its value is what every invocation stores.
    const std::string source = std::string("Program P {\n  Function same(x: Float) -> Float { Return x; }\n") +
                               "  Function main() -> Float { Return " + c.expression + "; }\n}";
    auto path = build(source, "edge");
    ASSERT_TRUE(path.ok()) << path.error();
    // Unlike the kernel table, an invalid module ends the case at once.
    ASSERT_EQ(validate(*path), "") << disassemble(*path);
    std::vector<std::string> elements = run_kernel(*path, true);
    ASSERT_EQ(elements.size(), 64u) << elements.front();
    const std::string& element = elements.front();
    // All 64 invocations compute the same expression, so the first element stands for all only if
    // every one matches it.
    EXPECT_EQ(std::count(elements.begin(), elements.end(), element), 64) << "the invocations disagree";
    // NaN and the infinities are compared as the printed text, since EXPECT_NEAR cannot match
    // them.
    if (std::isnan(c.expected)) {
      EXPECT_EQ(element, "nan");
    } else if (std::isinf(c.expected)) {
      EXPECT_EQ(element, c.expected < 0 ? "-inf" : "inf");
    } else if (c.expected == 0.0) {
      // -0.0 == 0.0 holds, so both zero rows end here, and the sign bit picks which text the
      // runner must print.
      EXPECT_EQ(element, std::signbit(c.expected) ? "-0" : "0");
    } else {
      // A relative tolerance: for an expected pi the element may be off by about 3.1e-5.
      EXPECT_NEAR(std::strtod(element.c_str(), nullptr), c.expected, std::abs(c.expected) * 1e-5) << element;
    }
  }
}

// One operator, written as the whole body of a function f with the given parameters and result
// type.
struct Operator {
  const char* params;  // of the function f
  const char* ret;
  const char* body;
  // The opcode as spirv-dis prints it after the " = " of its result id.
  const char* instruction;
  // Int division and remainder also compare and select, to keep a zero
  // divisor and the smallest Int by -1 from the instruction.
  bool guarded = false;
};

// The instructions of that guard.
bool guards(const std::string& instruction) {
  // Also excused when counting other operators' instructions in a guarded function, since the
  // guard itself uses them.
  return instruction == "OpIEqual" || instruction == "OpLogicalAnd" || instruction == "OpLogicalOr";
}

// Every operator on every type becomes its own instruction, and each
// function holds exactly one, so no operator stands in for another.
TEST_F(GpuTarget, EachOperatorBecomesItsOwnInstruction) {
  // != on floats maps to an unordered comparison, true when either side is NaN as in C, while
  // every other float comparison here is ordered and false on a NaN.
  const std::vector<Operator> operators = {
      {"a: Int, b: Int", "Int", "a + b", "OpIAdd"},
      {"a: Int, b: Int", "Int", "a - b", "OpISub"},
      {"a: Int, b: Int", "Int", "a * b", "OpIMul"},
      {"a: Int, b: Int", "Int", "a / b", "OpSDiv", true},
      {"a: Int, b: Int", "Int", "a % b", "OpSRem", true},
      {"a: Int, b: Int", "Bool", "a < b", "OpSLessThan"},
      {"a: Int, b: Int", "Bool", "a <= b", "OpSLessThanEqual"},
      {"a: Int, b: Int", "Bool", "a > b", "OpSGreaterThan"},
      {"a: Int, b: Int", "Bool", "a >= b", "OpSGreaterThanEqual"},
      {"a: Int, b: Int", "Bool", "a == b", "OpIEqual"},
      {"a: Int, b: Int", "Bool", "a != b", "OpINotEqual"},
      {"a: Int", "Int", "-a", "OpSNegate"},
      {"x: Float, y: Float", "Float", "x + y", "OpFAdd"},
      {"x: Float, y: Float", "Float", "x - y", "OpFSub"},
      {"x: Float, y: Float", "Float", "x * y", "OpFMul"},
      {"x: Float, y: Float", "Float", "x / y", "OpFDiv"},
      {"x: Float, y: Float", "Float", "x % y", "OpFRem"},
      {"x: Float, y: Float", "Bool", "x < y", "OpFOrdLessThan"},
      {"x: Float, y: Float", "Bool", "x <= y", "OpFOrdLessThanEqual"},
      {"x: Float, y: Float", "Bool", "x > y", "OpFOrdGreaterThan"},
      {"x: Float, y: Float", "Bool", "x >= y", "OpFOrdGreaterThanEqual"},
      {"x: Float, y: Float", "Bool", "x == y", "OpFOrdEqual"},
      {"x: Float, y: Float", "Bool", "x != y", "OpFUnordNotEqual"},
      {"x: Float", "Float", "-x", "OpFNegate"},
      {"p: Bool, q: Bool", "Bool", "p && q", "OpLogicalAnd"},
      {"p: Bool, q: Bool", "Bool", "p || q", "OpLogicalOr"},
      {"p: Bool, q: Bool", "Bool", "p == q", "OpLogicalEqual"},
      {"p: Bool, q: Bool", "Bool", "p != q", "OpLogicalNotEqual"},
      {"p: Bool", "Bool", "!p", "OpLogicalNot"},
  };
  for (const Operator& op : operators) {
    SCOPED_TRACE(op.body);
    // main is empty, so f must be emitted although nothing calls it.
    std::string source = std::string("Program P {\n  Function f(") + op.params + ") -> " + op.ret + " { Return " +
                         op.body + "; }\n  Function main() { }\n}";
    auto path = build(source, "op");
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(validate(*path), "");
    std::string listing = disassemble(*path);
    // The spaces around the name keep one opcode from matching inside a longer one, such as
    // OpFOrdLessThan inside OpFOrdLessThanEqual.
    EXPECT_EQ(count(listing, std::string(" = ") + op.instruction + " "), 1u) << listing;
    // A select appears exactly when the operator is marked guarded, and never otherwise.
    EXPECT_EQ(count(listing, " = OpSelect ") != 0, op.guarded) << listing;
    // Float arithmetic, and nothing else, is computed as written: a driver
    // may neither fuse it nor replace it.
    const std::string instruction = op.instruction;
    const bool float_arithmetic = instruction == "OpFAdd" || instruction == "OpFSub" || instruction == "OpFMul" ||
                                  instruction == "OpFDiv" || instruction == "OpFRem" || instruction == "OpFNegate";
    // One NoContraction decoration for the one float arithmetic instruction, none for comparisons,
    // logic or Int operators.
    EXPECT_EQ(count(listing, " NoContraction\n"), float_arithmetic ? 1u : 0u) << listing;
    // The instructions of every other operator stay out.
    for (const Operator& other : operators) {
      if (std::string(other.instruction) == op.instruction) continue;
      // A guarded division carries OpIEqual and the logical operators of its guard, so those are
      // not counted against it.
      if (op.guarded && guards(other.instruction)) continue;
      EXPECT_EQ(count(listing, std::string(" = ") + other.instruction + " "), 0u) << other.instruction;
    }
  }
}

// The module's header and the ids its prelude fixes, matched in the raw-id listing.
TEST_F(GpuTarget, ModuleIsAComputeKernelOverThePreludesIds) {
  auto path = build("Program P { Function f(a: Int) -> Int { var b = a + 40000; Return b; }"
                    " Function main() -> Int { Return f(5); } }",
                    "kernel");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (dir_ / "kernel.spv").string());
  std::string listing = disassemble(*path);
  // A line whose id varies is checked in two pieces around that id, such as "OpExecutionMode %"
  // and " LocalSize 64 1 1\n".
  for (const char* line : {
           "OpCapability Shader\n", "%1 = OpExtInstImport \"GLSL.std.450\"\n", "OpMemoryModel Logical GLSL450\n",
           "OpExecutionMode %", " LocalSize 64 1 1\n", "OpDecorate %24 BuiltIn GlobalInvocationId\n",
           "%2 = OpTypeVoid\n", "%3 = OpTypeBool\n", "%4 = OpTypeFloat 32\n", "%5 = OpTypeInt 32 0\n",
           "%6 = OpTypeInt 32 1\n", "%7 = OpTypeVector %4 4\n", "%8 = OpTypeMatrix %7 4\n",
           "%9 = OpTypePointer Function %4\n", "%12 = OpTypePointer StorageBuffer %4\n",
           "%15 = OpConstant %4 0\n", "%16 = OpConstant %4 1\n", "%17 = OpConstant %6 0\n", "%20 = OpConstant %6 256\n",
           "%24 = OpVariable %", " Input\n", "OpDecorate %", " DescriptorSet 0\n", " Binding 0\n",
           // Constants are constants, made once.
           "OpConstant %6 40000\n", "OpConstant %6 5\n", "OpLoopMerge", "OpIAdd %6"}) {
    // Listed with the rest but checked the other way round: the functions have no loop, so no loop
    // merge may appear.
    if (std::string(line) == "OpLoopMerge") {
      EXPECT_EQ(count(listing, line), 0u) << "straight code needs no loop";
      continue;
    }
    EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
  }
  // Two functions in the source, yet exactly one entry point.
  EXPECT_EQ(count(listing, "OpEntryPoint GLCompute %"), 1u) << listing;
  // The constant stands once in the listing, not once per use.
  EXPECT_EQ(count(listing, "OpConstant %6 40000\n"), 1u);
}

// A counted loop holding an if with an else, one arm of which returns from inside the loop.
TEST_F(GpuTarget, LoopsAndBranchesAreStructured) {
  auto path = build("Program P { Function main() -> Int { Loop(i from 1 to 3) {"
                    " if (i == 2) { Return 5; } else { var s = i; } } Return 0; } }",
                    "structured");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(validate(*path), "");
  std::string listing = disassemble(*path);
  // The one loop and the one if-else each get exactly one merge instruction.
  EXPECT_EQ(count(listing, "OpLoopMerge"), 1u) << listing;
  EXPECT_EQ(count(listing, "OpSelectionMerge"), 1u) << listing;
}

// A function of the given control flow: block b branches to `flow[b]` (two
// targets: on a truth value; one: a jump; none: a return of 0).
GpuMirModule hand_made(const std::vector<std::vector<std::size_t>>& flow) {
  // The function is built directly in the GPU's own intermediate form, past the language front
  // end, so any shape of control flow can be tried.
  GpuMirFunction f;
  f.name = "main";
  f.ret_type = GpuMirType::Int;
  for (std::size_t b = 0; b < flow.size(); ++b) {
    GpuBasicBlock block;
    block.label = "bb" + std::to_string(b);
    // Only the first block defines "yes" and "zero"; every other block uses them, so they reach
    // the rest from there.
    if (b == 0) {
      block.insts.push_back(GpuMirInst{GpuMirInst::Const, "yes", "true", {}, GpuMirType::Bool, 0, {}});
      block.insts.push_back(GpuMirInst{GpuMirInst::Const, "zero", "0", {}, GpuMirType::Int, 0, {}});
    }
    GpuTerminator& t = block.terminator;
    if (flow[b].empty()) {
      t.kind = GpuTerminator::Return;
      t.value = "zero";
      // Only a returning block is marked as not falling through.
      block.falls_through = false;
    } else if (flow[b].size() == 1) {
      t.kind = GpuTerminator::Goto;
      // A jump keeps its single target in `then_block`.
      t.then_block = flow[b][0];
    } else {
      t.kind = GpuTerminator::Branch;
      // Every branch tests the constant true, so at run time only `then_block` is taken, yet the
      // module must be valid for both arms.
      t.value = "yes";
      t.then_block = flow[b][0];
      t.else_block = flow[b][1];
    }
    f.blocks.push_back(block);
  }
  GpuMirModule m;
  m.name = "main";
  m.functions.push_back(f);
  return m;
}

// Shapes of control flow that the language's own branches and loops do not
// make, put in structured form all the same.
TEST_F(GpuTarget, UnusualControlFlowIsStructuredToo) {
  struct Shape {
    const char* name;
    std::vector<std::vector<std::size_t>> flow;
  };
  // Each flow maps a block's index to its targets. In the first, block 0 goes to 1 or 4, block 1
  // to 2 or 3, and 2 and 3 both jump to 4, where everything meets and returns. In the last, block
  // 0 returns at once and blocks 1 and 2, which only lead back to 0, are never reached.
  const std::vector<Shape> shapes = {
      {"inner_arms_jump_to_the_outer_meeting_block", {{1, 4}, {2, 3}, {4}, {4}, {}}},
      {"loop_left_by_its_head_and_by_a_return", {{1}, {2, 3}, {}, {4, 5}, {}, {1}}},
      {"loop_left_only_by_returns", {{1}, {2}, {3, 4}, {}, {5, 1}, {}}},
      {"branch_to_the_same_block_twice", {{1, 1}, {}}},
      {"blocks_nothing_reaches", {{}, {0}, {1, 0}}},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // This generate takes the GPU module itself; the ".spv" ending is added to the path.
    auto path = generate(hand_made(shape.flow), (dir_ / shape.name).string());
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(validate(*path), "") << disassemble(*path);
  }
  // Block 0 leads into both 1 and 2, which form a cycle between them, so the cycle has two entries
  // and no single head; the build must be refused with the message below.
  auto entered_twice = generate(hand_made({{1, 2}, {2}, {1}}), (dir_ / "irreducible").string());
  ASSERT_FALSE(entered_twice.ok());
  EXPECT_EQ(entered_twice.error(),
            "the control flow of function main cannot be put in structured form: a loop is entered elsewhere than at "
            "its head");
}

// A source the GPU build must refuse, with the exact message it must give.
struct Refused {
  const char* source;
  const char* message;
};

// What a GPU cannot run ends the build with a message naming the construct
// and the function it stands in, and no module is written.
TEST_F(GpuTarget, WhatAGpuCannotRunIsRefusedByName) {
  // Each source holds one construct to refuse, named with the function it stands in; recursion
  // names the function that calls itself instead.
  const std::vector<Refused> refused = {
      {"Program P { Function main() { var s = \"hi\"; } }", "the text variable s cannot run on the GPU, in function main"},
      {"Program P { Function main() { PrintLine(5); } }", "printing (PrintLine) cannot run on the GPU, in function main"},
      {"Program P { Function show(n: Int) -> Int { Print(n); Return n; } Function main() { } }",
       "printing (Print) cannot run on the GPU, in function show"},
      {"Program P { Function main() -> Int { Return ReadInt(); } }",
       "the builtin ReadInt has no GPU counterpart, in function main"},
      {"Program P { Function main() -> Float { Return Random(); } }",
       "the builtin Random has no GPU counterpart, in function main"},
      {"Program P { Function main() -> Int { var n = StringLen(\"abc\"); Return n; } }",
       "the text \"abc\" cannot run on the GPU, in function main"},
      // A quoted literal is escaped, so that the message cannot move the
      // user's terminal.
      {"Program P { Function main() -> Int { var n = StringLen(\"\x1b[2J\a\r\\q\"); Return n; } }",
       "the text \"\\u{1b}[2J\\u{7}\\r\\\\q\" cannot run on the GPU, in function main"},
      {"Program P { Function f(n: Int) -> Int { if (n < 1) { Return 0; } Return f(n - 1); }"
       " Function main() -> Int { Return f(3); } }",
       "recursion cannot run on the GPU: function f calls itself, directly or through other functions"},
      {"Program P { Function main() -> Int { Return 5000000000; } }",
       "the integer 5000000000 does not fit the GPU's 32-bit Int, in function main"},
      {"Program P { Function f(s: String) -> Int { Return 1; } Function main() { } }",
       "a parameter of type str cannot run on the GPU, in function f"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.source);
    auto path = build(r.source, "refused");
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(), r.message);
    // A refused build leaves no module behind.
    EXPECT_FALSE(fs::exists(dir_ / "refused.spv"));
  }
}

TEST_F(GpuTarget, OutputPathGetsSpvUnlessItHasIt) {
  // Only an exact, case-sensitive ".spv" ending counts: "shader.SPV" and "spv" get the ending
  // appended, while ".spv" on its own keeps its name.
  EXPECT_EQ(spirv_path("output.spv"), "output.spv");
  EXPECT_EQ(spirv_path("kernel"), "kernel.spv");
  EXPECT_EQ(spirv_path(".spv"), ".spv");
  EXPECT_EQ(spirv_path("shader.SPV"), "shader.SPV.spv");
  EXPECT_EQ(spirv_path("spv"), "spv.spv");
}

TEST_F(GpuTarget, WritesLittleEndianWordsAndReplacesAnExistingFile) {
  // Converted once and handed to both generate and module_words, so the file and the words come
  // from one module.
  auto module = convert_module(test_support::lower_source("Program P { Function main() { } }", driver::target::Target::Gpu));
  ASSERT_TRUE(module.ok()) << module.error();
  auto path = dir_ / "out.spv";
  { std::ofstream(path) << std::string(10000, 'x'); }
  auto written = generate(*module, path.string());
  ASSERT_TRUE(written.ok()) << written.error();
  auto words = module_words(*module);
  ASSERT_TRUE(words.ok()) << words.error();
  std::string bytes = read_file(path);
  // Four bytes for each 32-bit word, and nothing else in the file.
  ASSERT_EQ(bytes.size(), words->size() * 4);
  for (std::size_t i = 0; i < words->size(); ++i) {
    std::uint32_t word = 0;
    // Byte 3 is shifted in first and ends highest, so bytes 01 02 03 04 read as 0x04030201, as
    // little-endian order requires.
    for (int k = 3; k >= 0; --k) word = (word << 8) | static_cast<unsigned char>(bytes[i * 4 + k]);
    ASSERT_EQ(word, (*words)[i]) << "word " << i;
  }
  EXPECT_EQ((*words)[0], 0x07230203u);
  // The second word is the version, which must be SPIR-V 1.6.
  EXPECT_EQ((*words)[1], 0x00010600u) << "SPIR-V 1.6";
}

TEST_F(GpuTarget, UnwritablePathIsReportedWithTheSystemsReason) {
  auto module = convert_module(test_support::lower_source("Program P { Function main() { } }", driver::target::Target::Gpu));
  ASSERT_TRUE(module.ok()) << module.error();
  // The folder "missing" is never created, so opening the file fails.
  auto result = generate(*module, (dir_ / "missing" / "out").string());
  ASSERT_FALSE(result.ok());
  // The message names the path after ".spv" was added, followed by the system's reason.
  EXPECT_EQ(result.error(),
            "failed to write SPIR-V '" + (dir_ / "missing" / "out.spv").string() + "': No such file or directory");
}

}  // namespace
