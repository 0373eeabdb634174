// Gradient functions built into real programs: a Zelk program declares each
// function under test next to a stand-in for its gradient function; the
// stand-in is replaced by the pass's result, the program is compiled by the C
// backend and gcc, and what the gradient function returns at several points
// is compared with the central finite difference of the given function there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/codegen.hpp"
#include "hir/ir.hpp"
#include "mir/ad/autodiff.hpp"
#include "mir/lower.hpp"
#include "mir/mir_test_support.hpp"
#include "mir/opt/opt.hpp"
#include "platform/platform.hpp"
#include "support/lower_source.hpp"

namespace {

namespace fs = std::filesystem;
using mir::ir::MirFunction;
using mir::ir::MirModule;

struct Case {
  std::string label;
  // The function under test, named `function` in `source`, which may also
  // hold the functions it calls.
  std::string function;
  std::string params;  // e.g. "x: Float, n: Int"
  std::string source;
  // The argument texts at each point, one per parameter.
  std::vector<std::vector<std::string>> points;
  // The seeds given to the pass; empty: `differentiate`.
  std::map<std::string, std::uint32_t> seeds;
  // The direction the gradient is taken along, one entry per parameter.
  std::vector<double> direction;
  // True when the derivative cannot be computed and the gradient is NaN.
  bool nan = false;
  // When set, the function under test is lowered from this HIR in place of
  // the stand-in that `source` declares.
  std::shared_ptr<const hir::ir::HirFunction> hir;
};

// HIR by hand, for what the language's text cannot say.
using hir::ir::HirBinOp;
using hir::ir::HirNode;
using hir::ir::HirType;

std::unique_ptr<HirNode> box(HirNode node) { return std::make_unique<HirNode>(std::move(node)); }
HirNode number(double v) { return HirNode::FloatLiteral{v}; }
HirNode name(const char* n) { return HirNode::Identifier{n}; }
HirNode op(HirBinOp o, HirNode l, HirNode r) { return HirNode::Binary{o, box(std::move(l)), box(std::move(r))}; }
HirNode set(const char* n, HirNode value) { return HirNode::Assign{box(name(n)), box(std::move(value))}; }
HirNode declare(const char* n, HirType ty, HirNode init) {
  return HirNode::Let{n, std::move(ty), box(std::move(init)), true};
}
HirNode give_back(HirNode value) { return HirNode::Return{box(std::move(value))}; }

hir::ir::HirFunction hir_function(const char* n, std::vector<hir::ir::HirParam> params, std::vector<HirNode> body) {
  hir::ir::HirFunction f;
  f.name = n;
  f.params = std::move(params);
  f.ret_type = HirType::Float{};
  f.body = std::move(body);
  return f;
}

// s (without a declared type) := 0; k := 1; while k < 5 { s := s + (k x) x; k := k + 1 }; s
hir::ir::HirFunction accumulate() {
  std::vector<HirNode> loop;
  HirNode kxx = op(HirBinOp::Mul, op(HirBinOp::Mul, name("k"), name("x")), name("x"));
  loop.push_back(set("s", op(HirBinOp::Add, name("s"), std::move(kxx))));
  loop.push_back(set("k", op(HirBinOp::Add, name("k"), number(1.0))));
  std::vector<HirNode> body;
  body.push_back(declare("s", HirType::Infer{}, number(0.0)));
  body.push_back(declare("k", HirType::Float{}, number(1.0)));
  body.push_back(HirNode::While{box(op(HirBinOp::Lt, name("k"), number(5.0))), std::move(loop)});
  body.push_back(give_back(name("s")));
  return hir_function("accumulate", {{"x", HirType::Float{}}}, std::move(body));
}

// s := 1; for i from 1 to n { s := s x + 1 }; s
hir::ir::HirFunction counted_loop() {
  std::vector<HirNode> loop;
  loop.push_back(set("s", op(HirBinOp::Add, op(HirBinOp::Mul, name("s"), name("x")), number(1.0))));
  std::vector<HirNode> body;
  body.push_back(declare("s", HirType::Float{}, number(1.0)));
  body.push_back(HirNode::Loop{"i", box(HirNode::IntLiteral{1}), box(name("n")), std::move(loop)});
  body.push_back(give_back(name("s")));
  return hir_function("counted_loop", {{"n", HirType::Int{}}, {"x", HirType::Float{}}}, std::move(body));
}

// y := 0; if x > 0 { y := Sin(x) } else { y := x x x }; 2 y
hir::ir::HirFunction branch_into_variable() {
  std::vector<HirNode> then_body;
  std::vector<HirNode> sine_args;
  sine_args.push_back(name("x"));
  then_body.push_back(set("y", HirNode::Call{"Sin", std::move(sine_args)}));
  std::vector<HirNode> else_body;
  else_body.push_back(set("y", op(HirBinOp::Mul, op(HirBinOp::Mul, name("x"), name("x")), name("x"))));
  std::vector<HirNode> body;
  body.push_back(declare("y", HirType::Float{}, number(0.0)));
  HirNode positive = op(HirBinOp::Gt, name("x"), number(0.0));
  body.push_back(HirNode::If{box(std::move(positive)), std::move(then_body), std::move(else_body)});
  body.push_back(give_back(op(HirBinOp::Mul, name("y"), number(2.0))));
  return hir_function("branch_into_variable", {{"x", HirType::Float{}}}, std::move(body));
}

// A case whose function comes from `f`, with the given parameter texts.
Case from_hir(hir::ir::HirFunction f, std::vector<std::string> params, std::vector<std::vector<std::string>> points,
              std::vector<double> direction) {
  Case c;
  c.label = f.name.str();
  c.function = c.label;
  for (const auto& p : params) c.params += (c.params.empty() ? "" : ", ") + p;
  c.source = "Function " + c.label + "(" + c.params + ") -> Float { Return 0.0; }";
  c.points = std::move(points);
  c.direction = std::move(direction);
  c.hir = std::make_shared<const hir::ir::HirFunction>(std::move(f));
  return c;
}

std::vector<Case> cases() {
  auto one = [](std::string label, std::string body, std::vector<std::string> xs) {
    Case c;
    c.label = label;
    c.function = label;
    c.params = "x: Float";
    c.source = "Function " + label + "(x: Float) -> Float { " + body + " }";
    for (auto& x : xs) c.points.push_back({x});
    c.direction = {1.0};
    return c;
  };
  std::vector<Case> table = {
      one("polynomial", "Return ((3.0 * ((x * x) * x)) - (2.0 * (x * x))) + (x - 7.0);", {"0.5", "(-1.25)", "2.0"}),
      one("quotient", "Return ((x * x) + 1.0) / (x - 3.0);", {"0.5", "2.5", "(-4.0)"}),
      one("negation", "Return (-x * (x - 1.0)) - (-x);", {"0.25", "3.0"}),
      one("remainder", "Return ((x * 3.0) % 2.0) + (7.0 % x);", {"0.45", "2.5"}),
      one("branch", "if (x > 1.0) { Return x * x; } else { Return 3.0 - x; }", {"0.5", "2.0"}),
      one("abs", "Return AbsF((x * x) - 2.0);", {"0.5", "3.0"}),
      one("min", "Return MinF(x * x, 2.0 - x);", {"0.3", "1.6"}),
      one("max", "Return MaxF(x * x, 2.0 - x);", {"0.3", "1.6"}),
      one("clamp", "Return ClampF(x * x, 0.5, 2.0);", {"0.3", "1.0", "1.7"}),
      one("clamp_bounds", "Return ClampF(1.0, x, (x * x) + 2.0);", {"1.5", "(-2.0)"}),
      one("sin", "Return Sin(x * x);", {"0.3", "1.9"}),
      one("cos", "Return Cos(3.0 * x);", {"0.3", "1.9"}),
      one("tan", "Return Tan(x);", {"0.3", "(-1.1)"}),
      one("asin", "Return Asin(x);", {"0.4", "(-0.8)"}),
      one("acos", "Return Acos(x * 0.5);", {"0.4", "(-1.2)"}),
      one("atan", "Return Atan(x * x);", {"0.4", "(-1.2)"}),
      one("atan2", "Return Atan2(x, 2.0 - (x * x)) + Atan2(1.5, x);", {"0.4", "(-1.2)"}),
      one("sqrt", "Return Sqrt((x * x) + 1.0) + Sqrt(x);", {"2.0", "0.3"}),
      one("pow", "Return (Pow(x, 3.0) + Pow(2.0, x)) + Pow(x, x);", {"0.7", "2.2"}),
      one("pow_negative_base", "Return Pow(x, 2.0);", {"(-1.5)"}),
      one("exp", "Return Exp(-x * x);", {"0.7", "(-1.3)"}),
      one("log", "Return Log((x * x) + 1.0);", {"0.7", "3.0"}),
      one("log2", "Return Log2(x);", {"0.7", "3.0"}),
      one("log10", "Return Log10(x * 4.0);", {"0.7", "3.0"}),
      one("frac", "Return Frac(x * 3.0);", {"0.7", "2.1"}),
      one("lerp", "Return (Lerp(x, x * x, 0.25) + Lerp(1.0, 4.0, x)) + Lerp(0.0, 2.0, x * x);", {"0.7", "(-1.3)"}),
      one("degrees", "Return DegToRad(x * 90.0) + RadToDeg(x);", {"0.7"}),
      one("hypot", "Return Hypot(x, 3.0) + Hypot(2.0 * x, x);", {"0.7", "(-2.5)"}),
      one("to_float", "Return ToFloat(x) * 2.0;", {"0.7"}),
      one("sign_is_flat", "Return (SignF(x) * 5.0) + x;", {"0.7", "(-2.0)"}),
      one("integer_result", "Return Floor(x * 3.0) + 1;", {"0.7", "2.5"}),
      one("untouched_call", "var unused = helper(x); Return x * helper(2.0);", {"0.7"}),
      one("opaque_call", "Return helper(x) + 1.0;", {"0.7"}),
      one("builtin_without_rule", "Return RandomRange(x, 2.0);", {"0.7"}),
      // An Int result converts the value returned, so it is flat between
      // its steps whatever the value was.
      one("converted_result", "if (x > 0.0) { Return x; } Return 1;", {"0.7", "(-0.4)", "2.5"}),
      one("to_int_inside", "Return ToFloat(ToInt(x * 3.0)) + x;", {"0.7", "2.5"}),
      one("truth_result", "Return x * 2.0;", {"0.7", "(-1.5)"}),
      one("truth_variable", "var b: Bool = x; Return b + x;", {"0.7", "(-1.5)"}),
      // An argument that depends on x but does not move with it contributes
      // nothing, even where its partial derivative is infinite or undefined.
      one("pow_flat_exponent", "Return Pow(x, (x * 0.0) + 2.0);", {"0.0", "1.5", "(-1.5)"}),
      one("pow_zeroth_power", "Return Pow(x, x * 0.0);", {"0.0", "0.7"}),
      one("flat_singular_arguments",
          "Return (((Sqrt(x * 0.0) + Asin((x * 0.0) + 1.0)) + Acos((x * 0.0) - 1.0)) + "
          "(Atan2(x * 0.0, x * 0.0) + Hypot(x * 0.0, 0.0))) + x;",
          {"0.7", "2.0"}),
      // Hypot(x, 0) is |x|, which has no derivative at 0.
      one("hypot_at_origin", "Return Hypot(x, 0.0);", {"0.0"}),
  };
  for (auto& c : table) {
    if (c.label == "untouched_call" || c.label == "opaque_call")
      c.source += " Function helper(y: Float) -> Float { Return y * y; }";
    if (c.label == "opaque_call" || c.label == "builtin_without_rule" || c.label == "hypot_at_origin") c.nan = true;
    if (c.label == "integer_result" || c.label == "converted_result")
      c.source.replace(c.source.find("-> Float"), 8, "-> Int");
    if (c.label == "truth_result") c.source.replace(c.source.find("-> Float"), 8, "-> Bool");
  }

  // Functions that assign to their variables, which the language's text has
  // no statement for yet, come from the HIR; the program holds stand-ins.
  table.push_back(from_hir(accumulate(), {"x: Float"}, {{"0.5"}, {"(-2.0)"}}, {1.0}));
  table.push_back(from_hir(counted_loop(), {"n: Int", "x: Float"}, {{"4", "0.5"}, {"2", "(-1.5)"}}, {0.0, 1.0}));
  table.push_back(from_hir(branch_into_variable(), {"x: Float"}, {{"0.7"}, {"(-1.5)"}}, {1.0}));

  // Two parameters along the seeded directions; without seeds the first
  // float parameter is differentiated.
  const std::string two =
      "Function two(x: Float, y: Float, n: Int) -> Float {\n"
      "  Return (((x * x) * y) + (Sin(y) * x)) + (ToFloat(y) / 3.0); }";
  auto two_case = [&](std::string label, std::map<std::string, std::uint32_t> seeds, std::vector<double> direction) {
    Case c;
    c.label = label;
    c.function = "two";
    c.params = "x: Float, y: Float, n: Int";
    c.source = two;
    c.points = {{"0.5", "1.5", "3"}, {"(-1.0)", "2.0", "0"}};
    c.seeds = std::move(seeds);
    c.direction = std::move(direction);
    return c;
  };
  table.push_back(two_case("two_default", {}, {1.0, 0.0, 0.0}));
  table.push_back(two_case("two_seeded", {{"x", 1}, {"y", 2}}, {1.0, 2.0, 0.0}));
  table.push_back(two_case("two_only_y", {{"y", 1}}, {0.0, 1.0, 0.0}));
  // Seeds on an integer parameter and on a name that is not a parameter
  // change nothing.
  table.push_back(two_case("two_ignored_seeds", {{"n", 5}, {"x", 3}, {"z", 7}}, {3.0, 0.0, 0.0}));

  // Pow by its exponent at base 0: 0^y is 0 for every y > 0, so flat there;
  // at y = 0 it jumps to 1 and for y < 0 it is infinite, so no derivative.
  auto power_case = [](std::string label, std::vector<std::vector<std::string>> points, bool nan) {
    Case c;
    c.label = label;
    c.function = "power";
    c.params = "x: Float, y: Float";
    c.source = "Function power(x: Float, y: Float) -> Float { Return Pow(x, y); }";
    c.points = std::move(points);
    c.seeds = {{"y", 1}};
    c.direction = {0.0, 1.0};
    c.nan = nan;
    return c;
  };
  table.push_back(power_case("power_by_exponent", {{"0.0", "2.5"}, {"0.0", "0.5"}, {"2.0", "1.5"}}, false));
  table.push_back(power_case("power_by_exponent_undefined", {{"0.0", "0.0"}, {"0.0", "(-1.5)"}}, true));
  return table;
}

// The name of the stand-in for a case's gradient function.
std::string grad_name(const Case& c) { return c.label + "_g"; }

// The arguments at `point`, moved by `step` (a Zelk expression) along the
// case's direction when there is one.
std::string moved_args(const Case& c, const std::vector<std::string>& point, const std::string& step = "") {
  std::string out;
  for (std::size_t i = 0; i < point.size(); ++i) {
    if (i > 0) out += ", ";
    out += point[i];
    if (!step.empty() && c.direction[i] != 0.0) out += " " + step + " * " + std::to_string(c.direction[i]);
  }
  return out;
}

// One program for the whole table: every case's functions, a stand-in per
// gradient function, and a main that prints, per point, the label, the
// gradient and the central difference with step h.
std::string program_text(const std::vector<Case>& table) {
  std::string text = "Program Gradients {\n";
  std::map<std::string, bool> written;
  for (const Case& c : table) {
    if (!written[c.source]) text += "  " + c.source + "\n";
    written[c.source] = true;
    text += "  Function " + grad_name(c) + "(" + c.params + ") -> Float { Return 0.0; }\n";
  }
  text += "  Function main() {\n    var h = 0.00001;\n";
  for (const Case& c : table) {
    for (std::size_t p = 0; p < c.points.size(); ++p) {
      const auto& point = c.points[p];
      text += "    Print(\"" + c.label + "@" + std::to_string(p) + " \"); Print(" + grad_name(c) + "(" +
              moved_args(c, point) + ")); Print(\" \");\n";
      text += "    PrintLine((" + c.function + "(" + moved_args(c, point, "+ h") + ") - " + c.function + "(" +
              moved_args(c, point, "- h") + ")) / (2.0 * h));\n";
    }
  }
  text += "  }\n}\n";
  return text;
}

MirFunction gradient_of(const Case& c, const MirFunction& function) {
  if (c.seeds.empty()) return mir::ad::differentiate(function);
  mir::ad::AutodiffPass pass;
  for (const auto& [name, seed] : c.seeds) pass = std::move(pass).with_seed(name, seed);
  return pass.run(function);
}

class GradientPrograms : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zk_gradients_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds the table's program with each stand-in replaced by the gradient
  // function (passed through `finish` first), runs it and gives, by
  // "label@point", the gradient and the finite difference it printed.
  std::map<std::string, std::pair<double, double>> run(const std::vector<Case>& table,
                                                        void (*finish)(MirFunction&)) {
    MirModule module = test_support::lower_source(program_text(table), driver::target::Target::Native);
    auto find = [&](const std::string& name) -> MirFunction* {
      for (auto& f : module.functions)
        if (f.name.view() == name) return &f;
      return nullptr;
    };
    for (const Case& c : table) {
      if (!c.hir) continue;
      auto lowered = mir::lower::lower_function(*c.hir);
      MirFunction* stand_in = find(c.function);
      if (!lowered.ok() || stand_in == nullptr) {
        ADD_FAILURE() << "cannot lower " << c.label;
        continue;
      }
      mir::opt::optimize_function(*lowered);
      *stand_in = std::move(*lowered);
    }
    for (const Case& c : table) {
      const MirFunction* given = find(c.function);
      MirFunction* stand_in = find(grad_name(c));
      if (given == nullptr || stand_in == nullptr) {
        ADD_FAILURE() << "the program lost " << c.label;
        continue;
      }
      MirFunction grad = gradient_of(c, *given);
      EXPECT_EQ(grad.name.view(), c.function + "_grad");
      EXPECT_EQ(mir::test::broken_invariant(grad), "") << c.label << "\n" << mir::ir::dump_function(grad);
      EXPECT_EQ(mir::ir::argument_values(grad), mir::ir::argument_values(*given)) << c.label;
      finish(grad);
      grad.name = grad_name(c);
      *stand_in = std::move(grad);
    }
    auto built = codegen::generate(module, (dir_ / "prog").string(), {}, "0", false);
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    if (!built.ok()) return {};
    auto outcome = platform::run_process({built->path(), {}, {}, platform::Stream::Capture, platform::Stream::Inherit});
    EXPECT_TRUE(outcome.ok());
    if (!outcome.ok()) return {};
    EXPECT_EQ(outcome->exit_code, 0);
    std::map<std::string, std::pair<double, double>> results;
    std::istringstream lines(outcome->out);
    std::string label, gradient, difference;
    while (lines >> label >> gradient >> difference)
      results[label] = {std::strtod(gradient.c_str(), nullptr), std::strtod(difference.c_str(), nullptr)};
    return results;
  }

  void check(void (*finish)(MirFunction&)) {
    const auto table = cases();
    auto results = run(table, finish);
    for (const Case& c : table) {
      for (std::size_t p = 0; p < c.points.size(); ++p) {
        std::string key = c.label + "@" + std::to_string(p);
        auto it = results.find(key);
        if (it == results.end()) {
          ADD_FAILURE() << "no result for " << key;
          continue;
        }
        auto [gradient, difference] = it->second;
        if (c.nan) {
          EXPECT_TRUE(std::isnan(gradient)) << key << ": " << gradient;
          continue;
        }
        // The program prints six significant digits.
        EXPECT_NEAR(gradient, difference, 1e-4 * (1.0 + std::fabs(difference))) << key;
      }
    }
  }

  fs::path dir_;
};

TEST_F(GradientPrograms, MatchCentralDifferences) {
  check([](MirFunction&) {});
}

// The optimiser runs on every function of a build, so it must take the
// gradient functions as they are and keep what they compute.
TEST_F(GradientPrograms, MatchCentralDifferencesAfterTheOptimiser) {
  check([](MirFunction& grad) {
    mir::opt::optimize_function(grad);
    EXPECT_EQ(mir::test::broken_invariant(grad), "") << mir::ir::dump_function(grad);
  });
}

// A function without blocks has no derivative: its gradient function is
// still a whole function, and a program that calls it gets NaN.
TEST_F(GradientPrograms, FunctionWithoutBlocksGivesNan) {
  MirModule module = test_support::lower_source(
      "Program P { Function hollow_g(x: Float, n: Int) -> Float { Return 0.0; }\n"
      "  Function main() { PrintLine(hollow_g(1.5, 2)); } }",
      driver::target::Target::Native);
  MirFunction hollow;
  hollow.name = "hollow";
  hollow.params = {mir::ir::MirType::F64{}, mir::ir::MirType::I64{}};
  hollow.ret_type = mir::ir::MirType::F64{};
  MirFunction grad = mir::ad::differentiate(hollow);
  EXPECT_EQ(mir::test::broken_invariant(grad), "");
  grad.name = "hollow_g";
  for (auto& f : module.functions)
    if (f.name == "hollow_g") f = grad;
  auto built = codegen::generate(module, (dir_ / "prog").string(), {}, "0", false);
  ASSERT_TRUE(built.ok()) << built.error();
  auto outcome = platform::run_process({built->path(), {}, {}, platform::Stream::Capture, platform::Stream::Inherit});
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(std::isnan(std::strtod(outcome->out.c_str(), nullptr))) << outcome->out;
}

}  // namespace
