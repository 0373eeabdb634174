/*
 * Unit tests for the C backend that run no compiler. MIR functions built by hand go through
 * convert_to_cmir, and the checks cover the C-level instructions and the text the writer prints
 * for them. They also cover float text, C literals, string escaping, file names, compiler argument
 * lists and the debug text of a codegen result, all against exact strings. function_of builds
 * one-block functions; body_lines cuts the printed body of a module's first function out of the
 * whole C text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "codegen/c_backend.hpp"
#include "codegen/cmir.hpp"
#include "codegen/codegen.hpp"
#include "codegen/runtime/runtime_lib.hpp"
#include "common/debug_text.hpp"
#include "hir/lower.hpp"
#include "mir/lower.hpp"
#include "mir/opt/opt.hpp"
#include "parser/grammar.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
using codegen::CMirInst;
using codegen::CMirType;
using mir::ir::MirFunction;
using mir::ir::MirInst;
using mir::ir::MirModule;
using mir::ir::MirType;
using mir::ir::Terminator;

// The function has exactly one basic block and no parameters; with the default terminator it
// returns no value.
MirFunction function_of(const char* name, std::vector<MirInst> insts, Terminator end = Terminator::Return{}) {
  MirFunction f;
  f.name = name;
  mir::ir::BasicBlock block;
  block.instructions = std::move(insts);
  block.terminator = std::move(end);
  f.cfg.blocks.push_back(std::move(block));
  return f;
}

// The text of one C-level instruction as the writer prints it, through a
// module holding only that instruction's function.
std::vector<std::string> body_lines(const codegen::CMirModule& module) {
  std::string text = codegen::c_backend::c_text(module);
  std::string function = module.functions.front().name;
  // The name first appears with "(" in the function's forward declaration; searching again from
  // one past that match lands on the definition.
  std::size_t start = text.find(function + "(", text.find(function + "(") + 1);
  // The body runs to the first closing brace alone on its line after the definition starts.
  std::size_t end = text.find("\n}\n", start);
  std::vector<std::string> lines;
  std::istringstream in(text.substr(start, end - start));
  std::string line;
  std::getline(in, line);  // the signature
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Value ids restart at 0 in each MIR function, but C names run across the module: main's values 0
// and 1 take _v0 and _v1, so value 0 of other becomes _v2.
TEST(CMir, ValueNamesAreModuleWideAndFixedAtFirstUse) {
  MirModule module;
  module.name = "main";
  module.functions.push_back(function_of("main", {MirInst::ConstInt{0, -5}, MirInst::ConstFloat{1, 3.0}},
                                         Terminator::Return{0}));
  module.functions.push_back(function_of("other", {MirInst::ConstBool{0, false}}, Terminator::Return{0}));
  auto cmir = codegen::convert_to_cmir(module);
  ASSERT_EQ(cmir.functions.size(), 2u);
  // Each value is declared once at the top with its type's zero before any assignment; the float
  // constant 3.0 prints as "3".
  EXPECT_EQ(body_lines(cmir), (std::vector<std::string>{"    int64_t _v0 __attribute__((unused)) = 0;",
                                                        "    double _v1 __attribute__((unused)) = 0.0;",
                                                        "    _v0 = -5LL;", "    _v1 = 3;", "    return _v0;"}));
  const auto& other = cmir.functions[1];
  // A constant becomes a Binary instruction whose left operand is the constant's text.
  const auto& set = std::get<CMirInst::Binary>(other.blocks[0].insts[0].value);
  EXPECT_EQ(set.dest, "_v2") << "value 0 of the second function gets its own name";
  EXPECT_EQ(set.lhs, "0");
  EXPECT_EQ(other.blocks[0].label, "bb0");
}

TEST(CMir, FloatTexts) {
  struct Case {
    double value;
    std::string text;
  };
  // Float text never uses an exponent: 1e21 prints as 1 followed by 21 zeros and 1e-7 as
  // 0.0000001; NaN and the infinities print as words.
  const Case cases[] = {{2.5, "2.5"},       {1.0, "1"},
                        {1e21, "1" + std::string(21, '0')}, {1e-7, "0.0000001"},
                        {-0.0, "-0"},       {0.1, "0.1"},
                        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
                        {std::numeric_limits<double>::infinity(), "inf"},
                        {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(codegen::float_text(c.value), c.text);
}

// The C expression of a float constant must read back as the same double,
// sign included: plain digits are an integer literal, which has no negative
// zero and no room beyond 18 digits.
TEST(CMir, FloatLiteralsReadBackAsTheSameDouble) {
  struct Case {
    double value;
    std::string text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Whole values keep the bare form only when non-negative and short ("3", "0"); -5.0, -0.0 and
  // 1e21 gain ".0". NaN and infinity use the C macros, and their negatives are parenthesised.
  const Case cases[] = {{2.5, "2.5"},
                        {3.0, "3"},
                        {-5.0, "-5.0"},
                        {-0.0, "-0.0"},
                        {0.0, "0"},
                        {-0.25, "-0.25"},
                        {1e21, "1" + std::string(21, '0') + ".0"},
                        {nan, "NAN"},
                        {-nan, "(-NAN)"},
                        {inf, "INFINITY"},
                        {-inf, "(-INFINITY)"}};
  for (const auto& c : cases) EXPECT_EQ(codegen::c_float_literal(c.value), c.text) << c.value;
}

// Parameters are named p0, p1, … by position, and a text parameter is an int8_t*. The Print at
// index 1 becomes a call, the empty Phi an Assign with no source, and the VectorHint a Declare of
// type Void.
TEST(CMir, InstructionShapes) {
  MirModule module;
  module.name = "main";
  MirFunction f = function_of("f",
                              {MirInst::ConstBool{1, true},
                               MirInst::Print{true, 1, 2, MirType(MirType::Bool{})},
                               MirInst::Phi{3, {}},
                               MirInst::VectorHint{4, 2, 0}},
                              Terminator::Unreachable{});
  f.params = {MirType(MirType::I64{}), MirType(MirType::F64{}), MirType(MirType::Str{})};
  module.functions.push_back(std::move(f));
  auto cmir = codegen::convert_to_cmir(module);
  const auto& fn = cmir.functions[0];
  ASSERT_EQ(fn.params.size(), 3u);
  EXPECT_EQ(fn.params[2].first, "p2");
  EXPECT_EQ(codegen::c_backend::param_decls(fn.params),
            (std::vector<std::string>{"int64_t p0", "double p1", "int8_t* p2"}));
  const auto& print = std::get<CMirInst::Call>(fn.blocks[0].insts[1].value);
  EXPECT_EQ(print.func, "_zk_print_float_nl") << "a truth value prints through the float printer";
  const auto& phi = std::get<CMirInst::Assign>(fn.blocks[0].insts[2].value);
  EXPECT_TRUE(phi.src.empty());
  EXPECT_EQ(std::get<CMirInst::Declare>(fn.blocks[0].insts[3].value).ty.tag, CMirType::Void);
}

// ".exe" is appended unless the name already ends in exactly ".exe"; the check is case-sensitive,
// so "prog.EXE" gets a second suffix. The C file name is the executable's name plus ".c".
TEST(CBackend, FileNames) {
  using codegen::c_backend::executable_path;
  EXPECT_EQ(executable_path("prog"), "prog.exe");
  EXPECT_EQ(executable_path("prog.exe"), "prog.exe");
  EXPECT_EQ(executable_path("prog.EXE"), "prog.EXE.exe");
  EXPECT_EQ(executable_path("output.o"), "output.o.exe");
  EXPECT_EQ(executable_path("exe"), "exe.exe");
  EXPECT_EQ(codegen::c_backend::c_file_path("prog.exe"), "prog.exe.c");
}

TEST(CBackend, StringEscapes) {
  // Backslash, quote, newline, carriage return and tab are escaped; the form feed and the bytes of
  // "é" pass through unchanged.
  EXPECT_EQ(codegen::c_backend::escape_c_string("a\\b\"c\nd\re\tf\fg"), "a\\\\b\\\"c\\nd\\re\\tf\fg");
  EXPECT_EQ(codegen::c_backend::escape_c_string("?" "?=?" "?/"), "?\\?=?\\?/") << "no trigraph may form";
  EXPECT_EQ(codegen::c_backend::escape_c_string("é"), "é");
  // A NUL byte is an escape of three octal digits, so a digit after it stays
  // a byte of its own.
  using namespace std::string_literals;
  // The expected text shows a NUL written as three octal digits, so the digits "17" after it stay
  // separate bytes.
  EXPECT_EQ(codegen::c_backend::escape_c_string("a\0b"s), "a\\000b");
  EXPECT_EQ(codegen::c_backend::escape_c_string("\0"s "17\0\0"s), "\\00017\\000\\000");
}

// An empty module prints the POSIX feature prelude first, a 65536-byte return buffer and, last,
// the runtime library with one newline; it has no C main.
TEST(CBackend, ModuleWithoutFunctionsIsHeaderAndRuntime) {
  codegen::CMirModule module;
  module.name = "main";
  std::string text = codegen::c_backend::c_text(module);
  EXPECT_EQ(text.rfind(codegen::runtime::RUNTIME_POSIX_FEATURES, 0), 0u);
  EXPECT_NE(text.find("int8_t _zk_retbuf[65536];\n"), std::string::npos);
  EXPECT_EQ(text.find("int main(void)"), std::string::npos);
  std::string tail = std::string(codegen::runtime::RUNTIME_LIB) + "\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// Expected text: the text local is declared before the Int ones, and names sort as strings, so
// _v10 comes before _v2. The entry block's label is not printed. The print-with-newline call
// splits into _zk_print_int and _zk_print_newline. Because the source name is "main", a C main
// returns zk_main's result cast to int.
TEST(CBackend, FunctionBodyLayout) {
  codegen::CMirModule module;
  codegen::CMirFunction f;
  f.ret_type = CMirType::I64;
  f.name = "zk_main";
  f.source_name = "main";
  codegen::CBasicBlock entry;
  entry.label = "bb0";
  entry.insts = {CMirInst::Binary{"=", "_v2", "7LL", "0"}, CMirInst::Binary{"=", "_v10", "1LL", "0"},
                 CMirInst::Binary{"+", "_v1", "_v2", "_v10"},
                 CMirInst::Call{"_zk_print_int_nl", {"_v1"}, std::optional<common::ShortString>("_v3")}};
  entry.terminator = codegen::CTerminator::Goto{"bb1"};
  codegen::CBasicBlock last;
  last.label = "bb1";
  last.insts = {CMirInst::Declare{CMirType::text(), "_v4"}};
  last.terminator = codegen::CTerminator::Branch{"_v1", "bb0", "bb1"};
  f.blocks = {entry, last};
  module.functions.push_back(f);
  // The string table pairs a value name with its text; the writer emits the text as the array _s0,
  // and the Declare of _v4 becomes an assignment from it.
  module.strings = {{"_v4", "s"}};

  std::string text = codegen::c_backend::c_text(module);
  EXPECT_NE(text.find("int64_t zk_main();\n\nconst char _s0[] = \"s\";\n\n"), std::string::npos);
  const std::string body =
      "int64_t zk_main() {\n"
      "    int8_t* _v4 __attribute__((unused)) = (int8_t*)\"\";\n"
      "    int64_t _v1 __attribute__((unused)) = 0;\n"
      "    int64_t _v10 __attribute__((unused)) = 0;\n"
      "    int64_t _v2 __attribute__((unused)) = 0;\n"
      "    int64_t _v3 __attribute__((unused)) = 0;\n"
      "    _v2 = 7LL;\n"
      "    _v10 = 1LL;\n"
      "    _v1 = _v2 + _v10;\n"
      "    _v3 = _zk_print_int(_v1);\n"
      "    _zk_print_newline();\n"
      "    goto bb1;\n"
      "bb1:\n"
      "    _v4 = (int8_t*)_s0;\n"
      "    if (_v1) { goto bb0; } else { goto bb1; }\n"
      "}\n\n"
      "int main(void) {\n    return (int)zk_main();\n}\n\n";
  EXPECT_NE(text.find(body), std::string::npos) << text.substr(text.find("int64_t zk_main() {"), 600);
}

// "fast" and the empty level both map to -O2. Argument order: level flag, -flto, the C or C++
// standard, -o, output, source, runtime link flag, -lstdc++ in C++ mode only, then one -l per
// library in the order given.
TEST(CompilerStep, FlagsAndArgumentOrder) {
  using codegen::c_backend::optimisation_flag;
  const std::pair<const char*, const char*> flags[] = {{"0", "-O0"}, {"1", "-O1"}, {"2", "-O2"}, {"3", "-O3"},
                                                       {"s", "-Os"}, {"z", "-Oz"}, {"fast", "-O2"}, {"", "-O2"}};
  for (const auto& [level, flag] : flags) EXPECT_EQ(optimisation_flag(level), flag) << level;

  std::string runtime_lib(platform::runtime_link_flag);
  EXPECT_EQ(codegen::c_backend::compile_arguments("p.exe", "p.exe.c", {"m", "user32"}, "s", false),
            (std::vector<std::string>{"-Os", "-flto", "-std=c99", "-o", "p.exe", "p.exe.c", runtime_lib, "-lm",
                                      "-luser32"}));
  EXPECT_EQ(codegen::c_backend::compile_arguments("p.exe", "p.exe.c", {"m"}, "0", true),
            (std::vector<std::string>{"-O0", "-flto", "-std=c++17", "-o", "p.exe", "p.exe.c", runtime_lib,
                                      "-lstdc++", "-lm"}));
}

// The debug text is the variant's name around its path, quoted with inner quotes escaped.
TEST(Dispatcher, ResultDebugText) {
  codegen::CodegenResult native{codegen::CodegenResult::Native{"out.exe"}};
  codegen::CodegenResult spirv{codegen::CodegenResult::SpirV{"a\"b.spv"}};
  EXPECT_EQ(common::debug_text(native), "Native(\"out.exe\")");
  EXPECT_EQ(common::debug_text(spirv), "SpirV(\"a\\\"b.spv\")");
}

}  // namespace
