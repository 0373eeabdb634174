// Zelk programs compiled by the C backend with the real C compiler, run, and
// checked by what they print.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codegen/c_backend.hpp"
#include "codegen/cmir.hpp"
#include "codegen/codegen.hpp"
#include "codegen/game.hpp"
#include "platform/platform.hpp"
#include "support/lower_source.hpp"

namespace {

namespace fs = std::filesystem;


class CPrograms : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zk_c_programs_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds and runs `source`; gives what the program printed.
  std::string run(const std::string& source, bool cpp = false, int expected_status = 0) {
    auto module = test_support::lower_source(source, driver::target::Target::Native);
    auto built = codegen::generate(module, (dir_ / "prog").string(), {}, "2", cpp);
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    if (!built.ok()) return {};
    EXPECT_EQ(built->path(), (dir_ / "prog.exe").string());
    EXPECT_FALSE(fs::exists(dir_ / "prog.exe.c")) << "the C file goes once the program is built";
    auto outcome = platform::run_process({built->path(), {}, {}, platform::Stream::Capture, platform::Stream::Inherit});
    EXPECT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->exit_code, expected_status);
    return outcome->out;
  }

  fs::path dir_;
};

TEST_F(CPrograms, FloatValuesKeepTheirFraction) {
  EXPECT_EQ(run("Program P { Function main() { var x: Float = 2.5; PrintLine(x); var y = 0.25; PrintLine(y * 2.0); } }"),
            "2.5\n0.5\n");
}

TEST_F(CPrograms, PrintsChooseTheirFunctionByTheValue) {
  EXPECT_EQ(run("Program P {\n"
                "  Function add(a: Int, b: Int) -> Int { Return a + b; }\n"
                "  Function main() { var a = 40; var b = 2; PrintLine(a + b); PrintLine(add(a, b));\n"
                "    var s = \"four\"; PrintLine(StringLen(s)); PrintLine(true ); Print(\"x\"); PrintLine(\"\"); }\n"
                "}"),
            "42\n42\n4\n1\nx\n");
}

TEST_F(CPrograms, TextsJoinAndCompareByContent) {
  EXPECT_EQ(run("Program P { Function main() {\n"
                "  var a = \"ab\"; var b = \"a\" + \"b\";\n"
                "  if (a == b) { PrintLine(\"same\"); } else { PrintLine(\"differ\"); }\n"
                "  if (a != \"ac\") { var c = a + \"-\"; PrintLine(c + b); }\n"
                "  var x = 7.5 % 2.0; PrintLine(x);\n"
                "} }"),
            "same\nab-ab\n1.5\n");
}

// Type checking makes an arithmetic result Float when either side is; the
// Int side is converted, whichever side it stands on. The remainder is
// reached here through the library, as the lexer has no "%".
TEST_F(CPrograms, MixedIntAndFloatArithmeticIsFloatOnEitherSide) {
  EXPECT_EQ(run("Program P { Function main() {\n"
                "  var a = 7; var f = 0.75;\n"
                "  PrintLine(7 % 0.75); PrintLine(a % f); PrintLine(0.75 % 7); PrintLine(a % 4);\n"
                "  var m = a % f; PrintLine(m + 1);\n"
                "  PrintLine(1 + 0.5); PrintLine(a * f); PrintLine(f - a); PrintLine(a / 2);\n"
                "} }"),
            "0.25\n0.25\n0.75\n3\n1.25\n1.5\n5.25\n-6.25\n3\n");
}

TEST_F(CPrograms, UserFunctionsNamedLikeCOrRuntimeNamesAreTheOnesCalled) {
  EXPECT_EQ(run("Program P {\n"
                "  Function double(x: Float) -> Float { Return x * 2.0; }\n"
                "  Function abs(x: Int) -> Int { Return 99; }\n"
                "  Function printf(x: Int) -> Int { Return x + 1; }\n"
                "  Function main() { PrintLine(double(1.25)); PrintLine(abs(-3)); PrintLine(printf(1));\n"
                "    PrintLine(Abs(-3)); }\n"
                "}"),
            "2.5\n99\n2\n3\n");
}

TEST_F(CPrograms, FunctionsSharingANameStillCompileAndCallsReachTheFirst) {
  EXPECT_EQ(run("Program P {\n"
                "  Function f() -> Int { Return 1; }\n"
                "  Function main() { PrintLine(f()); }\n"
                "  Function f() -> Int { Return 2; }\n"
                "  Function main() { PrintLine(3); }\n"
                "}"),
            "1\n");
}

TEST_F(CPrograms, RuntimeTextResultsSurviveLaterCalls) {
  EXPECT_EQ(run("Program P { Function main() {\n"
                "  var a = StringToUpper(\"abc\"); var b = StringToUpper(\"xyz\");\n"
                "  PrintLine(a); PrintLine(b);\n"
                "} }"),
            "ABC\nXYZ\n");
}

TEST_F(CPrograms, EveryByteOfAStringLiteralReachesTheProgram) {
  std::string text;
  for (int b = 1; b < 256; ++b) {
    if (b == '"' || b == '\\') continue;  // the language's own escapes
    text += static_cast<char>(b);
  }
  std::string out = run("Program P { Function main() { Print(\"" + text + "\"); } }");
  EXPECT_EQ(out, text);
}

TEST_F(CPrograms, CppModeBuildsTheEntryFunction) {
  EXPECT_EQ(run("Program P { Function main() { var s = \"c\" + \"++\"; PrintLine(s); PrintLine(1.5); } }", true),
            "c++\n1.5\n");
}

TEST_F(CPrograms, TheEntryFunctionsResultIsTheExitStatus) {
  EXPECT_EQ(run("Program P { Function main() -> Int { PrintLine(1); Return 3; } }", false, 3), "1\n");
}

TEST_F(CPrograms, AFailingCompileKeepsTheCFileAndSaysSo) {
  auto module = test_support::lower_source("Program P { Function main() { PrintLine(1); } }", driver::target::Target::Native);
  auto built = codegen::generate(module, (dir_ / "bad").string(), {"zk_no_such_library"}, "0", false);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "gcc not found or compilation failed");
  EXPECT_TRUE(fs::exists(dir_ / "bad.exe.c"));
}

// A callee that is neither a function of the module nor a builtin would bind
// to whatever the C library defines under its name: nothing is written.
TEST_F(CPrograms, ACallOfAnUnknownNameIsRefusedBeforeAnyCIsWritten) {
  for (const char* callee : {"NoSuchFunction", "system", "puts"}) {
    auto module = test_support::lower_source(std::string("Program P { Function main() { ") + callee + "(1); } }",
                                             driver::target::Target::Native);
    auto built = codegen::generate(module, (dir_ / "bad").string(), {}, "0", false);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), std::string("call of unknown function '") + callee + "'");
    EXPECT_FALSE(fs::exists(dir_ / "bad.exe.c"));
  }
}

TEST_F(CPrograms, EveryCTargetBuildsAnExecutable) {
  auto module = test_support::lower_source("Program P { Function main() { PrintLine(5); } }", driver::target::Target::Wasm);
  auto built = codegen::generate(module, (dir_ / "output.wasm").string(), {}, "1", false);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_TRUE(std::holds_alternative<codegen::CodegenResult::Native>(built->value));
  EXPECT_EQ(built->path(), (dir_ / "output.wasm.exe").string());
}

// A variable read where its declaration did not run holds its type's zero,
// whatever the level and the mode, and whatever an earlier call left on the
// stack: the read after each if names the inner variable.
TEST_F(CPrograms, AVariableWhoseDeclarationDidNotRunHoldsItsZero) {
  const std::string source =
      "Program P {\n"
      "  Function other(n: Int) { var y = 41; var z = 2.5; var w = \"left\"; PrintLine(y); }\n"
      "  Function f(n: Int) {\n"
      "    var x = 1; var r = 0.5; var s = \"out\"; var b = (1 < 2);\n"
      "    if (n > 5) { var x = 2; var r = 2.5; var s = \"in\"; var b = (1 < 2); var q = 9; }\n"
      "    PrintLine(x); PrintLine(r); PrintLine(s); PrintLine(StringLen(s)); PrintLine(b); PrintLine(q);\n"
      "  }\n"
      "  Function main() { other(0); f(0); f(9); }\n"
      "}";
  const std::string expected = "41\n0\n0\n\n0\n0\n0\n2\n2.5\nin\n2\n1\n9\n";
  for (const char* level : {"0", "2"}) {
    for (bool cpp : {false, true}) {
      SCOPED_TRACE(std::string("-O") + level + (cpp ? " C++" : " C"));
      auto module = test_support::lower_source(source, driver::target::Target::Native);
      auto built = codegen::generate(module, (dir_ / "prog").string(), {}, level, cpp);
      ASSERT_TRUE(built.ok()) << built.error();
      auto outcome =
          platform::run_process({built->path(), {}, {}, platform::Stream::Capture, platform::Stream::Inherit});
      ASSERT_TRUE(outcome.ok());
      EXPECT_EQ(outcome->out, expected);
    }
  }
}

// The C text compiles without a single warning under the compilers' usual
// warning sets, optimised or not, as C and as C++: no local is read before
// it is set, and no local or label the text leaves unused draws one.
TEST_F(CPrograms, TheCTextCompilesWithoutWarnings) {
  const std::string source =
      "Program P {\n"
      "  Function pick(n: Int) -> Int { if (n > 0) { Return 1; } Return 2; }\n"
      "  Function main() {\n"
      "    var x = 1; var t = \"a\"; var f = 1.5;\n"
      "    if (x > 5) { var x = 2; var t = \"b\"; var f = 2.5; var g = (1 < 2); }\n"
      "    Loop(i from 1 to 3) { var k = i * x; PrintLine(k); }\n"
      "    while (x > 3) { var w = 4; PrintLine(w); }\n"
      "    PrintLine(x); PrintLine(t); PrintLine(f); PrintLine(g); PrintLine(pick(x));\n"
      "  }\n"
      "}";
  auto module = test_support::lower_source(source, driver::target::Target::Native);
  const fs::path c_file = dir_ / "prog.c";
  {
    std::ofstream out(c_file, std::ios::binary);
    out << codegen::c_backend::c_text(codegen::convert_to_cmir(module));
  }
  for (const char* level : {"-O0", "-O2"}) {
    for (bool cpp : {false, true}) {
      SCOPED_TRACE(std::string(level) + (cpp ? " C++" : " C"));
      std::vector<std::string> args{level, "-flto", cpp ? "-std=c++17" : "-std=c99", "-Wall", "-Wextra",
                                    "-Wmaybe-uninitialized", "-Werror", "-o", (dir_ / "prog").string()};
      if (cpp) args.insert(args.end(), {"-x", "c++"});
      args.insert(args.end(), {c_file.string(), "-lm"});
      auto compiled = platform::run_process(
          {cpp ? "g++" : "gcc", args, {}, platform::Stream::Capture, platform::Stream::Capture});
      ASSERT_TRUE(compiled.ok()) << compiled.error();
      EXPECT_EQ(compiled->exit_code, 0) << compiled->err;
      EXPECT_EQ(compiled->err, "");
    }
  }
}

// The runtime's helpers take positions, lengths and addresses from the
// program. A helper that a program calls once is inlined there with the
// program's constants, and a position no text can reach or a small address
// must not make the compiler warn about the runtime's own lines: the C text
// compiles cleanly optimised, as C and as C++, and so does the game's C++.
// Each program calls each of its helpers once; the memory ones are only
// compiled, since running them at those addresses would crash.
TEST_F(CPrograms, HelpersGivenUnreachablePositionsOrAddressesCompileWithoutWarnings) {
  const std::vector<std::string> bodies = {
      "PrintLine(StringSub(\"12\", 4611686018427387904, 6)); StackFree(16); SetMemory(16, 7, 16);",
      "PrintLine(StringSub(\"1\" + \"2\", 9223372036854775807, 2)); CopyMem_(16, 0, 1);",
      "PrintLine(StringAt(IntToStr(12), 9223372036854775807)); CopyMem_(0, 16, 4096);",
  };
  const fs::path c_file = dir_ / "prog.c";
  const fs::path cpp_file = dir_ / "game.cpp";
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    auto module = test_support::lower_source("Program P { Function main() { " + body + " } }",
                                             driver::target::Target::Native);
    {
      std::ofstream out(c_file, std::ios::binary);
      out << codegen::c_backend::c_text(codegen::convert_to_cmir(module));
    }
    {
      std::ofstream out(cpp_file, std::ios::binary);
      out << codegen::game::cpp_text(codegen::game::convert_module(module));
    }
    const std::vector<std::string> warnings{"-O2", "-Wall", "-Wextra", "-Werror"};
    std::vector<std::pair<std::string, std::vector<std::string>>> builds = {
        {"gcc", {"-flto", "-std=c99", "-o", (dir_ / "prog").string(), c_file.string(), "-lm"}},
        {"g++", {"-flto", "-std=c++17", "-o", (dir_ / "prog").string(), "-x", "c++", c_file.string(), "-lm"}},
        {"g++", {"-std=c++20", "-I", ZK_TEST_DATA "/game_runtime", "-c", "-o", (dir_ / "game.o").string(),
                 cpp_file.string()}},
    };
    for (auto& [compiler, args] : builds) {
      args.insert(args.begin(), warnings.begin(), warnings.end());
      auto compiled = platform::run_process({compiler, args, {}, platform::Stream::Capture, platform::Stream::Capture});
      ASSERT_TRUE(compiled.ok()) << compiled.error();
      EXPECT_EQ(compiled->exit_code, 0) << compiler << " " << args.back() << "\n" << compiled->err;
      EXPECT_EQ(compiled->err, "");
    }
  }
}

TEST_F(CPrograms, AnUnwritableOutputIsAWriteFailure) {
  auto module = test_support::lower_source("Program P { Function main() { PrintLine(5); } }", driver::target::Target::Native);
  auto built = codegen::generate(module, (dir_ / "missing" / "prog").string(), {}, "1", false);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(),
            "failed to write C '" + (dir_ / "missing" / "prog.exe.c").string() + "': No such file or directory");
}

}  // namespace

namespace {

TEST(Dispatcher, GameAndGpuTargetsReachTheirBackends) {
  auto dir = fs::temp_directory_path() / ("zk_dispatch_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto game = test_support::lower_source("Program P { Function main() { PrintLine(5); } }", driver::target::Target::Game);
  auto built = codegen::generate(game, (dir / "output.zkg").string(), {}, "2", false);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_TRUE(std::holds_alternative<codegen::CodegenResult::Native>(built->value));
  EXPECT_EQ(built->path(), (dir / "output.zkg.cpp").string());

  auto gpu = test_support::lower_source("Program P { Function main() -> Int { Return 5; } }", driver::target::Target::Gpu);
  built = codegen::generate(gpu, (dir / "output").string(), {}, "2", false);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_TRUE(std::holds_alternative<codegen::CodegenResult::SpirV>(built->value));
  EXPECT_EQ(built->path(), (dir / "output.spv").string());
  EXPECT_TRUE(fs::exists(dir / "output.spv"));
  fs::remove_all(dir);
}

}  // namespace
