// Copies of functions with unannotated parameters and the types of
// unannotated results, looked at in the module they leave behind.
#include "codegen/unannotated.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/lower_source.hpp"

namespace {

using mir::ir::MirFunction;
using mir::ir::MirInst;
using mir::ir::MirModule;
using mir::ir::type_text;

// The source through both lowerings and the typing, as a build does it.
MirModule typed(const std::string& source, std::string* error = nullptr) {
  test_support::LoweredProgram program = test_support::lower_program(source, driver::target::Target::Native);
  std::vector<codegen::Unannotated> parts;
  for (const auto& function : program.functions) parts.push_back(codegen::unannotated_parts(function));
  if (!parts.empty()) parts.front().result = false;
  common::Status status = codegen::type_unannotated(program.module, parts);
  if (error != nullptr) *error = status ? "" : status.error();
  if (!status && error == nullptr) ADD_FAILURE() << status.error();
  return std::move(program.module);
}

const MirFunction* find(const MirModule& module, std::string_view name) {
  for (const MirFunction& function : module.functions) {
    if (function.name == name) return &function;
  }
  return nullptr;
}

// The functions the calls of `function` reach, in order.
std::vector<std::string> callees(const MirFunction& function) {
  std::vector<std::string> names;
  for (const auto& block : function.cfg.blocks) {
    for (const auto& inst : block.instructions) {
      if (const auto* call = std::get_if<MirInst::Call>(&inst.value)) names.emplace_back(call->func.view());
    }
  }
  return names;
}

TEST(TypeUnannotated, EachDistinctSetOfArgumentTypesGetsOneCopy) {
  MirModule module = typed(
      "Program P {\n"
      "  Function pair(a, b: Int, c) { Return a; }\n"
      "  Function main() { pair(1, 2, 3); pair(\"x\", 2, 1.5); pair(\"y\", 3, 2.5); pair(true , 4, \"z\"); }\n"
      "}");
  ASSERT_EQ(module.functions.size(), 4u);
  EXPECT_EQ(callees(module.functions[0]), (std::vector<std::string>{"pair", "pair__sf", "pair__sf", "pair__bs"}));
  const MirFunction* text_float = find(module, "pair__sf");
  ASSERT_NE(text_float, nullptr);
  EXPECT_EQ(type_text(text_float->params[0]), "str");
  EXPECT_EQ(type_text(text_float->params[1]), "i64") << "an annotated parameter keeps its type";
  EXPECT_EQ(type_text(text_float->params[2]), "f64");
  EXPECT_EQ(type_text(text_float->ret_type), "str");
  const MirFunction* bool_text = find(module, "pair__bs");
  ASSERT_NE(bool_text, nullptr);
  EXPECT_EQ(type_text(bool_text->ret_type), "bool");
  EXPECT_EQ(type_text(find(module, "pair")->ret_type), "i64");
}

TEST(TypeUnannotated, ResultsTakeTheTypeOfWhatIsReturnedNumbersMeetingAsFloat) {
  MirModule module = typed(
      "Program P {\n"
      "  Function half(x: Float) { Return x / 2.0; }\n"
      "  Function either(x: Int) { if (x > 0) { Return 1; } Return 0.5; }\n"
      "  Function nothing(x: Int) { PrintLine(x); }\n"
      "  Function main() -> Int { Return 0; }\n"
      "}");
  EXPECT_EQ(type_text(find(module, "half")->ret_type), "f64");
  EXPECT_EQ(type_text(find(module, "either")->ret_type), "f64");
  EXPECT_EQ(type_text(find(module, "nothing")->ret_type), "i64");
}

// Each link of the chain waits for the one before it; a list of work, not
// the machine stack, carries the wait.
TEST(TypeUnannotated, ALongChainOfCopiesSettlesLinkByLink) {
  constexpr int links = 3000;
  std::string source = "Program P {\n  Function f0(x) { Return x; }\n";
  for (int i = 1; i < links; ++i) {
    source += "  Function f" + std::to_string(i) + "(x) { Return f" + std::to_string(i - 1) + "(x); }\n";
  }
  source += "  Function main() { PrintLine(f" + std::to_string(links - 1) + "(\"end\")); }\n}";
  MirModule module = typed(source);
  ASSERT_EQ(module.functions.size(), static_cast<std::size_t>(2 * links + 1));
  for (int i = 1; i < links; i += 499) {
    const MirFunction* copy = find(module, "f" + std::to_string(i) + "__s");
    ASSERT_NE(copy, nullptr) << i;
    EXPECT_EQ(type_text(copy->ret_type), "str");
    EXPECT_EQ(callees(*copy), std::vector<std::string>{"f" + std::to_string(i - 1) + "__s"});
  }
}

TEST(TypeUnannotated, ATextAndANumberReturnedOrPassedWhereTheBodyCannotTakeThemStopTheBuild) {
  const std::pair<const char*, const char*> cases[] = {
      {"Function f(x: Int) { if (x > 0) { Return \"a\"; } Return x; }\n  Function main() { f(1); }",
       "Function f returns values of different types: String vs Int"},
      {"Function f(s) { Return StringLen(s); }\n  Function main() { f(\"ok\"); f(3); }",
       "Function f cannot take Int for parameter s"},
      {"Function f(a, b) { if (a == b) { Return 1; } Return 2; }\n  Function main() { f(\"x\", 2); }",
       "Function f cannot take String for parameter a"},
      {"Function f() { Return \"a\"; }\n  Function main() { var n = f() + 1; PrintLine(n); }",
       "Function main uses String where Int is needed"},
      {"Function f(x: Int) { Return 2.5; }\n  Function g(s: String) -> Int { Return 1; }\n"
       "  Function main() { PrintLine(f(1)); }\n  Function h() { g(f(2)); }",
       "Function h uses Float where String is needed"},
  };
  for (const auto& [functions, message] : cases) {
    std::string error;
    typed(std::string("Program P {\n  ") + functions + "\n}", &error);
    EXPECT_EQ(error, message) << functions;
  }
}

TEST(TypeUnannotated, AProgramWithoutUnannotatedPartsIsLeftAsItIs) {
  const std::string source =
      "Program P {\n  Function f(x: Int) -> Int { Return x; }\n  Function main() { PrintLine(f(1)); }\n}";
  MirModule module = typed(source);
  MirModule untouched = test_support::lower_program(source, driver::target::Target::Native).module;
  ASSERT_EQ(module.functions.size(), untouched.functions.size());
  for (std::size_t f = 0; f < module.functions.size(); ++f) {
    EXPECT_EQ(mir::ir::dump_function(module.functions[f]), mir::ir::dump_function(untouched.functions[f]));
  }
}

// Calls of a function of four unannotated parameters with `copies` distinct
// sets of argument types, none of them all integers, and one call with
// integers only when `integers` is set.
std::string calls_with_copies(int copies, bool integers = false) {
  // A truth literal needs a space before what follows it.
  const char* literals[] = {"1", "1.5", "true ", "\"t\""};
  std::string source = "Program P {\n  Function f(a, b, c, d) { Return 0; }\n  Function main() {\n";
  if (integers) source += "    f(1, 2, 3, 4);\n";
  for (int n = 1; n <= copies; ++n) {
    source += "    f(";
    for (int p = 0, rest = n; p < 4; ++p, rest /= 4) source += std::string(p > 0 ? ", " : "") + literals[rest % 4];
    source += ");\n";
  }
  return source + "  }\n}";
}

// The copies of one function are capped; the build past the cap names the
// function and asks for annotations, whatever made the copies.
TEST(TypeUnannotated, CopiesOfOneFunctionStopAtTheCap) {
  std::string error;
  MirModule module = typed(calls_with_copies(static_cast<int>(codegen::max_copies_per_function)), &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(module.functions.size(), codegen::max_copies_per_function + 2);

  typed(calls_with_copies(static_cast<int>(codegen::max_copies_per_function) + 1), &error);
  EXPECT_EQ(error,
            "Function f is called with more than 64 different sets of argument types; give its parameters type "
            "annotations");

  // The function itself serves the calls that pass only integers, and
  // counts as one of them.
  module = typed(calls_with_copies(static_cast<int>(codegen::max_copies_per_function) - 1, true), &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(module.functions.size(), codegen::max_copies_per_function + 1);
  typed(calls_with_copies(static_cast<int>(codegen::max_copies_per_function), true), &error);
  EXPECT_EQ(error,
            "Function f is called with more than 64 different sets of argument types; give its parameters type "
            "annotations");

  // A chain that doubles the copies at every link is refused at the first
  // function past the cap, before the rest of the chain is copied.
  std::string chain = "Program P {\n  Function g0(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11) { Return 0; }\n";
  for (int i = 1; i <= 11; ++i) {
    std::string params, args;
    for (int j = 0; j < 12 - i; ++j) {
      params += (j > 0 ? ", a" : "a") + std::to_string(j);
      args += "a" + std::to_string(j) + ", ";
    }
    chain += "  Function g" + std::to_string(i) + "(" + params + ") { g" + std::to_string(i - 1) + "(" + args +
             "1); g" + std::to_string(i - 1) + "(" + args + "\"s\"); Return 0; }\n";
  }
  chain += "  Function main() { g11(1); g11(\"s\"); }\n}";
  typed(chain, &error);
  EXPECT_EQ(error,
            "Function g0 is called with more than 64 different sets of argument types; give its parameters type "
            "annotations");
}

}  // namespace
