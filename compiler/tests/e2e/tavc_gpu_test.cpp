// The GPU target through the real tavc: a numeric program becomes a module
// that spirv-val accepts for Vulkan and whose kernel writes main's result;
// texts, printing and recursion end the build with the construct's name and
// where it stands, and no module is written.

#include <sstream>
#include <string>
#include <vector>

#include "e2e/tavc_e2e.hpp"

namespace {

using tavc_e2e::read_file;
using tavc_e2e::TavcTest;
using tavc_e2e::write_file;
namespace fs = std::filesystem;

TEST_F(TavcTest, GpuBuildWritesAModuleThatValidatesForVulkan) {
  write_file("kernel.zk",
             "Program K {\n"
             "    Function square(n: Int) -> Int {\n"
             "        Return n * n;\n"
             "    }\n"
             "    Function main() -> Int {\n"
             "        Loop(i from 1 to 10) {\n"
             "            var q = square(i);\n"
             "            if (q > 20) {\n"
             "                Return q;\n"
             "            }\n"
             "        }\n"
             "        Return 0;\n"
             "    }\n"
             "}\n");
  auto build = tavc({"build", "-t", "gpu", "kernel.zk"});
  EXPECT_EQ(build.status, 0) << build.err;
  EXPECT_EQ(build.err, "Build succeeded: output.spv\n");
  ASSERT_TRUE(fs::exists("output.spv"));
  platform::ProcessSpec validate{"spirv-val", {"--target-env", "vulkan1.3", "output.spv"}, {},
                                 platform::Stream::Capture, platform::Stream::Capture};
  auto validated = platform::run_process(validate);
  ASSERT_TRUE(validated.ok()) << validated.error();
  EXPECT_EQ(validated->exit_code, 0) << validated->out << validated->err;
}

// spirv-val with Vulkan's rules: empty when the module is valid, else what
// the validator said.
std::string validate(const std::string& path) {
  platform::ProcessSpec validate{"spirv-val", {"--target-env", "vulkan1.3", path}, {},
                                 platform::Stream::Capture, platform::Stream::Capture};
  auto validated = platform::run_process(validate);
  if (!validated.ok()) return validated.error();
  return validated->exit_code == 0 ? "" : validated->out + validated->err;
}

// What each invocation of the kernel in `path` wrote, as the runner prints
// the elements of `kind` ("int" or "float"), or what went wrong.
std::vector<std::string> kernel_elements(const std::string& path, const char* kind) {
  platform::ProcessSpec run{ZK_RUN_KERNEL_PATH, {path, kind}, {}, platform::Stream::Capture, platform::Stream::Capture};
  auto ran = platform::run_process(run);
  if (!ran.ok()) return {"runner not started: " + ran.error()};
  if (ran->exit_code != 0) return {"runner failed: " + ran->err};
  std::vector<std::string> elements;
  std::istringstream lines(ran->out);
  for (std::string element; std::getline(lines, element);) elements.push_back(element);
  return elements;
}

// A Float result is the element each invocation writes on the GPU, so the
// GPU target takes a Float main, written with or without its result type; on
// a CPU target the result is the exit status, and the same program is
// refused.
TEST_F(TavcTest, GpuBuildTakesAFloatMainAndEveryInvocationWritesTheFloat) {
  struct Case {
    const char* what;
    const char* main;
    const char* cpu_refusal;  // the native build's message
  };
  const Case cases[] = {
      {"annotated", "    Function main() -> Float {\n        Return half(5.0) + 0.25;\n    }\n",
       "type error: Function main result mismatch: Float vs Int"},
      {"unannotated", "    Function main() {\n        var x = half(5.0);\n        Return x + 0.25;\n    }\n",
       "Build failed: Function main result mismatch: Float vs Int\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("float.zk", std::string("Program F {\n    Function half(x: Float) -> Float {\n        Return x / 2.0;\n"
                                       "    }\n") +
                               c.main + "}\n");
    auto build = tavc({"build", "-t", "gpu", "-o", "float.spv", "float.zk"});
    ASSERT_EQ(build.status, 0) << build.err;
    EXPECT_EQ(build.err, "Build succeeded: float.spv\n");
    ASSERT_EQ(validate("float.spv"), "");

    EXPECT_EQ(kernel_elements("float.spv", "float"), std::vector<std::string>(64, "2.75"));

    auto native = tavc({"build", "float.zk"});
    EXPECT_EQ(native.status, 1);
    EXPECT_NE(native.err.find(c.cpu_refusal), std::string::npos) << native.err;
    EXPECT_FALSE(fs::exists("output.exe"));
  }
}

// A kernel types its values as the other targets do: a variable whose only
// declaration stands in a branch that never runs holds the zero of the type
// its initialiser has, and so does one copied from it; a function whose
// result type is not written returns the type its returns give, in
// arithmetic and as a builtin's argument, as when it is written.
TEST_F(TavcTest, GpuKernelsTypeValuesAsTheOtherTargetsDo) {
  struct Case {
    const char* what;
    const char* body;     // main's body, after `half` with result `{}`
    const char* kind;     // how the runner reads the elements
    const char* element;  // what every invocation writes
  };
  const Case cases[] = {
      {"a Float declared where nothing runs",
       "if (1 > 2) {\n            var v = 2.5;\n        }\n        var a = v;\n        Return ((a + 1) / 4);",
       "float", "0.25"},
      {"an Int declared where nothing runs",
       "while (2 < 1) {\n            var k = 7;\n        }\n        var j = k;\n        Return ((j + 5) / 2);", "int",
       "2"},
      {"a result added to an Int", "Return Sqrt((1 + half(2.5)));", "float", "1.5"},
      {"a result divided", "var h = half(3.0);\n        Return ((h + 1) / 2);", "float", "1.25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* annotation : {" -> Float", ""}) {
      SCOPED_TRACE(*annotation == '\0' ? "result unwritten" : "result written");
      write_file("typed.zk", std::string("Program T {\n    Function half(x: Float)") + annotation +
                                 " {\n        Return (x / 2.0);\n    }\n    Function main() {\n        " + c.body +
                                 "\n    }\n}\n");
      auto build = tavc({"build", "-t", "gpu", "-o", "typed.spv", "typed.zk"});
      ASSERT_EQ(build.status, 0) << build.err;
      ASSERT_EQ(validate("typed.spv"), "");
      EXPECT_EQ(kernel_elements("typed.spv", c.kind), std::vector<std::string>(64, c.element));
    }
  }
}

// A value the compiler computed before the build takes the GPU's 32-bit
// rules, as the same value computed by the kernel does: a product that does
// not fit wraps instead of being refused, a value that wrapped is divided
// and compared wrapped, and Float sums round as 32-bit floats.
TEST_F(TavcTest, GpuFoldedValuesFollowTheKernelsThirtyTwoBitRules) {
  struct Case {
    const char* what;
    const char* folded;    // main's body, the operands written in place
    const char* computed;  // the same through functions the kernel calls
    const char* result;    // main's result type
    const char* element;   // what every invocation writes
  };
  const Case cases[] = {
      {"product", "Return (2147483647 * 100);", "Return mul(2147483647, 100);", "Int", "-100"},
      {"wrapped then divided", "Return ((2147483647 + 1) / 2);", "Return (add(2147483647, 1) / 2);", "Int",
       "-1073741824"},
      {"wrapped then compared", "Return ((2147483647 + 1) > 0);", "Return (add(2147483647, 1) > 0);", "Bool", "0"},
      {"smallest negated", "Return (-((-2147483647) - 1));", "Return (-add((-2147483647), (-1)));", "Int",
       "-2147483648"},
      {"float sums round in 32 bits", "Return ((16777216.0 + 1.0) + 1.0);",
       "Return addf(addf(16777216.0, 1.0), 1.0);", "Float", "16777216"},
      {"float overflow", "Return ((1.0e20 * 1.0e20) / 1.0e20);", "Return (mulf(1.0e20, 1.0e20) / 1.0e20);", "Float",
       "inf"},
      {"float equality in 32 bits", "Return ((0.1 + 0.2) == 0.3);", "Return (addf(0.1, 0.2) == 0.3);", "Bool", "1"},
  };
  // What the invocations of the kernel built from `source` at `level`
  // write, or the build's message.
  auto kernel_output = [this](const std::string& source, const char* level,
                              bool floats) -> std::vector<std::string> {
    write_file("kernel.zk", source);
    auto build = tavc({"build", "-t", "gpu", "-O", level, "-o", "kernel.spv", "kernel.zk"});
    if (build.status != 0) return {build.err};
    return kernel_elements("kernel.spv", floats ? "float" : "int");
  };
  const std::string helpers =
      "    Function add(a: Int, b: Int) -> Int { Return a + b; }\n"
      "    Function mul(a: Int, b: Int) -> Int { Return a * b; }\n"
      "    Function addf(a: Float, b: Float) -> Float { Return a + b; }\n"
      "    Function mulf(a: Float, b: Float) -> Float { Return a * b; }\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> expected(64, c.element);
    const bool floats = std::string(c.result) == "Float";
    for (const char* body : {c.folded, c.computed}) {
      const std::string source = "Program P {\n" + helpers + "    Function main() -> " + c.result + " {\n        " +
                                 body + "\n    }\n}\n";
      for (const char* level : {"0", "2"}) {
        SCOPED_TRACE(std::string(body) + " at -O " + level);
        EXPECT_EQ(kernel_output(source, level, floats), expected);
      }
    }
  }
}
// However long a chain of calls of a function without types written, each
// call reaches the function's copy for a Float, and every invocation writes
// the Float the chain started with.
TEST_F(TavcTest, GpuBuildKeepsTheTypeThroughALongChainOfCalls) {
  write_file("chain.zk",
             "Program C {\n    Function same(v) { Return v; }\n    Function main() {\n        var x = 2.5;\n"
             "        Return x.same().same().same().same().same().same().same().same().same().same().same().same();\n"
             "    }\n}\n");
  auto build = tavc({"build", "-t", "gpu", "-o", "chain.spv", "chain.zk"});
  ASSERT_EQ(build.status, 0) << build.err;
  ASSERT_EQ(validate("chain.spv"), "");
  EXPECT_EQ(kernel_elements("chain.spv", "float"), std::vector<std::string>(64, "2.5"));
}

TEST_F(TavcTest, GpuBuildRefusesTextsAndPrintingByName) {
  using namespace std::string_literals;
  struct Case {
    std::string body;  // a std::string, so that a NUL byte stays part of it
    const char* reason;
  };
  const Case cases[] = {
      {"        PrintLine(42);\n", "printing (PrintLine) cannot run on the GPU, in function main"},
      {"        var greeting = \"hello\";\n", "the text variable greeting cannot run on the GPU, in function main"},
      {"        var n = StringLen(\"hello\");\n", "the text \"hello\" cannot run on the GPU, in function main"},
      // Control bytes of a literal reach the message escaped, never raw.
      {"        var n = StringLen(\"\x1b]0;owned\a\x1b[31m\r\");\n",
       "the text \"\\u{1b}]0;owned\\u{7}\\u{1b}[31m\\r\" cannot run on the GPU, in function main"},
      {"        var n = StringLen(\"nul\0byte\");\n"s, "the text \"nul\\0byte\" cannot run on the GPU, in function main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    write_file("main.zk", std::string("Program P {\n    Function main() {\n") + c.body + "    }\n}\n");
    auto build = tavc({"build", "-t", "gpu", "-o", "kernel.spv", "main.zk"});
    EXPECT_EQ(build.status, 1);
    EXPECT_EQ(build.out, "");
    EXPECT_EQ(build.err, std::string("Build failed: codegen failed: ") + c.reason + "\n");
    EXPECT_FALSE(fs::exists("kernel.spv"));
  }
}

// A function's name means only an earlier definition inside its own body,
// so a call of it there with none is refused. The GPU names the recursion
// and its function, at the call, in either call form; the CPU targets keep
// the rules' message.
TEST_F(TavcTest, GpuBuildRefusesRecursionByName) {
  struct Case {
    const char* call;
    std::size_t column;  // where the call's place is
    const char* cpu_message;
  };
  const Case cases[] = {{"f(n - 1)", 29, "Undefined variable: f"}, {"n.f()", 31, "Undefined method: f"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string line = std::string("        if (n > 0) { Return ") + c.call + " + 1; }\n";
    write_file("rec.zk", "Program P {\n    Function f(n: Int) -> Int {\n" + line +
                             "        Return 0;\n    }\n    Function main() -> Int { Return f(3); }\n}\n");
    const std::string excerpt = "    1 | Program P {\n    2 |     Function f(n: Int) -> Int {\n    3 | " + line +
                                "      | " + std::string(c.column - 1, ' ') + "^\n    4 |         Return 0;\n    5 |     }\n";
    auto build = tavc({"build", "-t", "gpu", "-o", "rec.spv", "rec.zk"});
    EXPECT_EQ(build.status, 1);
    EXPECT_EQ(build.err, "Build failed: type checking failed\n\x1b[1;31merror\x1b[0m: type error: recursion cannot run on the "
                         "GPU: function f calls itself\n" +
                             excerpt);
    EXPECT_FALSE(fs::exists("rec.spv"));
    auto native = tavc({"build", "rec.zk"});
    EXPECT_EQ(native.status, 1);
    EXPECT_EQ(native.err,
              "Build failed: type checking failed\n\x1b[1;31merror\x1b[0m: type error: " + std::string(c.cpu_message) + "\n" + excerpt);
  }
  // With an earlier definition of the name, the call reaches that one.
  write_file("again.zk",
             "Program P {\n    Function f(n: Int) -> Int { Return n; }\n    Function f(n: Int) -> Int { Return f(n) + 1; }\n"
             "    Function main() -> Int { Return f(3); }\n}\n");
  auto again = tavc({"build", "-t", "gpu", "-o", "again.spv", "again.zk"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(fs::exists("again.spv"));
}

}  // namespace
