// The pass's interface, seen from inside the MIR: the gradient function's
// signature, the seeds, the functions it cannot differentiate, and the form
// of what it builds.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mir/ad/autodiff.hpp"
#include "mir/mir_test_support.hpp"
#include "support/lower_source.hpp"

namespace {

using mir::ad::AutodiffPass;
using mir::ir::MirFunction;
using mir::ir::MirInst;
using mir::ir::MirType;
using mir::ir::Terminator;

MirFunction lowered(const std::string& program, const std::string& name) {
  auto module = test_support::lower_source(program, driver::target::Target::Native);
  for (auto& f : module.functions)
    if (f.name.view() == name) return f;
  ADD_FAILURE() << "no function " << name;
  return {};
}

// The blocks below `original` that block `b` jumps to, directly or through
// blocks numbered from `original` on.
std::set<std::size_t> original_exits(const MirFunction& grad, std::size_t b, std::size_t original) {
  std::set<std::size_t> exits;
  std::set<std::size_t> passed;
  std::vector<std::size_t> work = {b};
  while (!work.empty()) {
    const std::size_t from = work.back();
    work.pop_back();
    for (std::size_t to : grad.cfg.successors(from)) {
      if (to < original) exits.insert(to);
      else if (passed.insert(to).second) work.push_back(to);
    }
  }
  return exits;
}

const std::string loss_program =
    "Program P { Function loss(w: Float, n: Int) -> Float {\n"
    "  Loop(i from 1 to n) { if (w > 1.0) { Return w * w; } } Return Sqrt(w); } }";

TEST(Autodiff, GradientFunctionKeepsTheParametersAndReturnsAFloat) {
  MirFunction loss = lowered(loss_program, "loss");
  const std::string before = mir::ir::dump_function(loss);
  MirFunction grad = mir::ad::differentiate(loss);
  EXPECT_EQ(grad.name.view(), "loss_grad");
  ASSERT_EQ(grad.params.size(), 2u);
  EXPECT_EQ(grad.params[0], MirType(MirType::F64{}));
  EXPECT_EQ(grad.params[1], MirType(MirType::I64{}));
  EXPECT_EQ(grad.ret_type, MirType(MirType::F64{}));
  EXPECT_EQ(mir::ir::dump_function(loss), before) << "the given function is only read";
  EXPECT_EQ(mir::test::broken_invariant(grad), "") << mir::ir::dump_function(grad);
  // The given function's blocks come first, in their places, and keep their
  // jumps, so the gradient runs the same loop. A block in which a rule
  // chooses between two values ends in blocks appended after them, and the
  // last of those makes the block's own jump.
  ASSERT_GE(grad.cfg.blocks.size(), loss.cfg.blocks.size());
  for (std::size_t b = 0; b < loss.cfg.blocks.size(); ++b) {
    const auto jumps = loss.cfg.successors(b);
    EXPECT_EQ(original_exits(grad, b, loss.cfg.blocks.size()), std::set<std::size_t>(jumps.begin(), jumps.end()))
        << "block " << b;
  }
}

TEST(Autodiff, WithSeedKeepsTheLastSeedOfAName) {
  AutodiffPass pass = AutodiffPass{}.with_seed("x", 3).with_seed("y", 2).with_seed("x", 1);
  EXPECT_EQ(pass.seeds.size(), 2u);
  EXPECT_EQ(pass.seeds.at("x"), 1u);
  EXPECT_EQ(pass.seeds.at("y"), 2u);
  // A pass kept by its owner is copied, not emptied.
  AutodiffPass copy = pass.with_seed("z", 4);
  EXPECT_EQ(pass.seeds.size(), 2u);
  EXPECT_EQ(copy.seeds.size(), 3u);
}

// The constant that block 0 of `grad` returns, if it returns one.
std::optional<double> returned_constant(const MirFunction& grad) {
  const auto& block = grad.cfg.blocks.at(0);
  const auto* ret = std::get_if<Terminator::Return>(&block.terminator.value);
  if (ret == nullptr || !ret->value) return std::nullopt;
  for (const auto& inst : block.instructions)
    if (const auto* c = std::get_if<MirInst::ConstFloat>(&inst.value); c && c->dest == *ret->value) return c->value;
  return std::nullopt;
}

TEST(Autodiff, SeedsChooseTheDirection) {
  MirFunction f = lowered("Program P { Function f(a: Float, b: Float, n: Int) -> Float { Return a * b; } }", "f");
  // Seeds that name no parameter leave the default direction, the first
  // float parameter; a seed on a parameter changes the direction.
  std::string plain = mir::ir::dump_function(mir::ad::differentiate(f));
  EXPECT_EQ(mir::ir::dump_function(AutodiffPass{}.with_seed("z", 2).run(f)), plain);
  EXPECT_NE(mir::ir::dump_function(AutodiffPass{}.with_seed("b", 1).run(f)), plain);
  EXPECT_EQ(returned_constant(mir::ad::differentiate(f)), std::nullopt);
  // Seeds of 0 on every parameter, or only on the integer one, leave
  // nothing to differentiate: the result's tangent is the constant 0.
  EXPECT_EQ(returned_constant(AutodiffPass{}.with_seed("a", 0).with_seed("b", 0).run(f)), 0.0);
  EXPECT_EQ(returned_constant(AutodiffPass{}.with_seed("n", 1).run(f)), 0.0);
}

TEST(Autodiff, FunctionWithoutBlocksReturnsNan) {
  MirFunction hollow;
  hollow.name = "hollow";
  hollow.params = {MirType::F64{}, MirType::I64{}};
  hollow.ret_type = MirType::Str{};
  MirFunction grad = mir::ad::differentiate(hollow);
  EXPECT_EQ(grad.name.view(), "hollow_grad");
  EXPECT_EQ(grad.params.size(), 2u);
  ASSERT_EQ(grad.cfg.blocks.size(), 1u);
  EXPECT_EQ(grad.cfg.entry, 0u);
  const auto& block = grad.cfg.blocks[0];
  EXPECT_EQ(block.id, 0u);
  ASSERT_EQ(block.instructions.size(), 1u);
  const auto* constant = std::get_if<MirInst::ConstFloat>(&block.instructions[0].value);
  ASSERT_NE(constant, nullptr);
  EXPECT_TRUE(std::isnan(constant->value));
  const auto* ret = std::get_if<Terminator::Return>(&block.terminator.value);
  ASSERT_TRUE(ret != nullptr && ret->value.has_value());
  EXPECT_EQ(*ret->value, constant->dest);
}

}  // namespace

// Joins are not made by the lowering, but a function in SSA form has them:
// the tangent of a join joins the incoming tangents, from the blocks that now
// end the incoming paths, with a zero made in the predecessor for an incoming
// value that does not depend on the parameter.
TEST(Autodiff, JoinsJoinTheTangentsFromWhereThePathsNowEnd) {
  using mir::ir::BasicBlock;
  using mir::ir::HirBinOp;
  MirFunction f;
  f.name = "join";
  f.params = {MirType::F64{}};
  f.ret_type = MirType::F64{};
  auto block = [&](std::vector<MirInst> insts, Terminator end) {
    BasicBlock b;
    b.instructions = std::move(insts);
    b.terminator = std::move(end);
    b.id = f.cfg.blocks.size();
    f.cfg.blocks.push_back(std::move(b));
  };
  block({MirInst::DeclareVar{0, "x", MirType::F64{}}, MirInst::Store{0, 1}, MirInst::Load{2, 0},
         MirInst::ConstFloat{3, 0.0}, MirInst::Binary{HirBinOp::Gt, 4, 2, 3}},
        Terminator::Branch{4, 1, 2});
  block({MirInst::Call{5, "AbsF", {2}}}, Terminator::Goto{3});
  block({MirInst::ConstFloat{6, 7.0}}, Terminator::Goto{3});
  block({MirInst::Phi{7, {{5, 1}, {6, 2}}}}, Terminator::Return{7});

  MirFunction grad = mir::ad::differentiate(f);
  for (std::size_t b = 0; b < grad.cfg.blocks.size(); ++b) EXPECT_EQ(grad.cfg.blocks[b].id, b);
  ASSERT_GT(grad.cfg.blocks.size(), 4u) << "the rule for AbsF chooses between two blocks";
  // The path through block 1 now ends in the block that holds its Goto.
  std::size_t end_of_1 = 0;
  for (std::size_t b = 4; b < grad.cfg.blocks.size(); ++b)
    if (grad.cfg.successors(b) == std::vector<std::size_t>{3}) end_of_1 = b;
  ASSERT_NE(end_of_1, 0u) << mir::ir::dump_function(grad);

  const auto& join = grad.cfg.blocks[3];
  ASSERT_EQ(join.instructions.size(), 2u) << mir::ir::dump_function(grad);
  const auto& primal = std::get<MirInst::Phi>(join.instructions[0].value);
  const auto& tangent = std::get<MirInst::Phi>(join.instructions[1].value);
  EXPECT_EQ(primal.dest, 7u);
  EXPECT_EQ(primal.incoming, (std::vector<std::pair<mir::ir::MirValue, std::size_t>>{{5, end_of_1}, {6, 2}}));
  ASSERT_EQ(tangent.incoming.size(), 2u);
  EXPECT_EQ(tangent.incoming[0].second, end_of_1);
  EXPECT_EQ(tangent.incoming[1].second, 2u);
  const auto& ret = std::get<Terminator::Return>(join.terminator.value);
  EXPECT_EQ(ret.value, tangent.dest);
  // The zero for the constant incoming value is made at the end of block 2.
  const auto& zero = std::get<MirInst::ConstFloat>(grad.cfg.blocks[2].instructions.back().value);
  EXPECT_EQ(zero.dest, tangent.incoming[1].first);
  EXPECT_EQ(zero.value, 0.0);
}

// A function that returns without a value has no result to differentiate.
TEST(Autodiff, ReturnWithoutAValueGivesNan) {
  MirFunction f = lowered("Program P { Function f(x: Float) { var y = x * x; PrintLine(y); } }", "f");
  MirFunction grad = mir::ad::differentiate(f);
  EXPECT_EQ(mir::test::broken_invariant(grad), "") << mir::ir::dump_function(grad);
  std::optional<double> returned = returned_constant(grad);
  ASSERT_TRUE(returned.has_value()) << mir::ir::dump_function(grad);
  EXPECT_TRUE(std::isnan(*returned));
}
