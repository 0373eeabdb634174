// Lowered programs compiled by the C backend print the same, and end with the
// same status, with and without the optimiser.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "codegen/c_backend.hpp"
#include "codegen/codegen.hpp"
#include "hir/ir.hpp"
#include "mir/lower.hpp"
#include "mir/opt/opt.hpp"
#include "platform/platform.hpp"
#include "program_generator.hpp"

namespace mir_opt_test {
namespace {

using hir::ir::HirBinOp;
using hir::ir::HirNode;
using hir::ir::HirType;

namespace fs = std::filesystem;

struct Ran {
  std::string out;
  int exit_code = 0;
};

class CBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!codegen::c_backend::find_compiler("gcc")) GTEST_SKIP() << "no C compiler on this machine";
    dir_ = fs::temp_directory_path() / ("zk_mir_opt_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // Builds `function` as the module's "main" and runs the program.
  std::optional<Ran> build_and_run(const mir::ir::MirFunction& function, const std::string& name) {
    mir::ir::MirModule module;
    module.name = "main";
    module.functions.push_back(function);
    auto built = codegen::generate(module, (dir_ / name).string(), {}, "0", false);
    if (!built.ok()) {
      ADD_FAILURE() << built.error();
      return std::nullopt;
    }
    platform::ProcessSpec child;
    child.program = built->path();
    child.out = platform::Stream::Capture;
    child.err = platform::Stream::Discard;
    auto ran = platform::run_process(child);
    if (!ran.ok()) {
      ADD_FAILURE() << ran.error();
      return std::nullopt;
    }
    return Ran{ran->out, ran->exit_code};
  }

  fs::path dir_;
};

using hir_build::identifier;
using hir_build::let;
using hir_build::print_line;

HirNode bin(HirBinOp op, HirNode l, HirNode r) { return hir_build::boxed_binary(op, std::move(l), std::move(r)); }
HirNode if_else(HirNode cond, HirNode then_stmt, HirNode else_stmt) {
  HirNode::If node;
  node.cond = std::make_unique<HirNode>(std::move(cond));
  node.then_body.push_back(std::move(then_stmt));
  node.else_body.push_back(std::move(else_stmt));
  return node;
}
HirNode int_lit(std::int64_t v) { return HirNode::IntLiteral{v}; }
HirNode name(const char* n) { return identifier(n); }

// let x: Int = 2 + 3 * 4; if (x > 10) print x else print 0;
// let y: Int = 9223372036854775807 + 1; print y;
// loop k from 1 to 3 { if (k == 2) print k * 10 else print k }
// let m: Int = -7 % 2 (as 0 - 7); print m; if (1 < 0) print 1 else print 2
hir::ir::HirFunction sample_program() {
  hir::ir::HirFunction f;
  f.name = "main";
  f.ret_type = HirType::Infer{};
  f.body.push_back(let("x", HirType::Int{}, bin(HirBinOp::Add, int_lit(2), bin(HirBinOp::Mul, int_lit(3), int_lit(4)))));
  f.body.push_back(if_else(bin(HirBinOp::Gt, name("x"), int_lit(10)), print_line(name("x")), print_line(int_lit(0))));
  f.body.push_back(let("y", HirType::Int{}, bin(HirBinOp::Add, int_lit(9223372036854775807), int_lit(1))));
  f.body.push_back(print_line(name("y")));
  HirNode::Loop loop;
  loop.var = "k";
  loop.from = std::make_unique<HirNode>(int_lit(1));
  loop.to = std::make_unique<HirNode>(int_lit(3));
  loop.body.push_back(if_else(bin(HirBinOp::Eq, name("k"), int_lit(2)), print_line(name("k")),
                              print_line(bin(HirBinOp::Mul, name("k"), int_lit(10)))));
  f.body.push_back(std::move(loop));
  f.body.push_back(let("m", HirType::Int{}, bin(HirBinOp::Mod, bin(HirBinOp::Sub, int_lit(0), int_lit(7)), int_lit(2))));
  f.body.push_back(print_line(name("m")));
  f.body.push_back(if_else(bin(HirBinOp::Lt, int_lit(1), int_lit(0)), print_line(int_lit(1)), print_line(int_lit(2))));
  f.body.push_back(let("r", HirType::Float{}, bin(HirBinOp::Div, HirNode::FloatLiteral{1.0}, HirNode::FloatLiteral{4.0})));
  f.body.push_back(print_line(name("r")));
  return f;
}

TEST_F(CBackend, OptimisedProgramPrintsTheSame) {
  auto lowered = mir::lower::lower_function(sample_program());
  ASSERT_TRUE(lowered.ok()) << lowered.error();
  mir::ir::MirFunction plain = std::move(lowered).value();
  mir::ir::MirFunction optimised = plain;
  mir::opt::optimize_function(optimised);
  ASSERT_NE(mir::ir::dump_function(optimised), mir::ir::dump_function(plain));

  std::optional<Ran> before = build_and_run(plain, "plain");
  std::optional<Ran> after = build_and_run(optimised, "optimised");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->out, before->out);
  EXPECT_EQ(after->exit_code, before->exit_code);
  EXPECT_EQ(before->exit_code, 0);
  EXPECT_NE(before->out.find("-9223372036854775808"), std::string::npos) << before->out;
}

// A few of the random programs of the interpreter's check, compiled for real:
// printed text and exit status (a division by zero ends both the same way).
TEST_F(CBackend, RandomProgramsPrintTheSame) {
  for (std::uint64_t seed = 1000; seed < 1006; ++seed) {
    auto lowered = mir::lower::lower_function(ProgramGenerator(seed).program());
    ASSERT_TRUE(lowered.ok()) << lowered.error();
    mir::ir::MirFunction plain = std::move(lowered).value();
    mir::ir::MirFunction optimised = plain;
    mir::opt::optimize_function(optimised);
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + mir::ir::dump_function(plain));
    std::optional<Ran> before = build_and_run(plain, "plain" + std::to_string(seed));
    std::optional<Ran> after = build_and_run(optimised, "optimised" + std::to_string(seed));
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->out, before->out);
    EXPECT_EQ(after->exit_code, before->exit_code);
  }
}

}  // namespace
}  // namespace mir_opt_test
