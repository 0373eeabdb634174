/*
 * Runs the whole optimisation pipeline on hand-built and generated MIR functions. The tests check
 * the exact resulting layout where it matters, and use the test interpreter to check that what a
 * function prints and how it ends stay the same. The hand-built cases cover an empty function, a
 * jump out of the graph, a folded branch, a loop that receives a vector hint and a whole module.
 * The seeded test lowers 400 generated HIR programs and checks each one before and after the
 * pipeline.
 */
#include "mir/opt/opt.hpp"

#include <gtest/gtest.h>


#include "fixtures.hpp"
#include "hir/ir.hpp"
#include "interpreter.hpp"
#include "program_generator.hpp"
#include "mir/lower.hpp"

namespace mir_opt_test {
namespace {

using hir::ir::HirFunction;
using mir::opt::optimize;
using mir::opt::optimize_function;

// After the pipeline, each block's id must equal its index and the entry must be block 0.
void expect_ids_are_positions(const MirFunction& f) {
  for (BlockIndex i = 0; i < f.cfg.blocks.size(); ++i) EXPECT_EQ(f.cfg.blocks[i].id, i);
  EXPECT_EQ(f.cfg.entry, 0u);
}

TEST(Pipeline, FunctionWithoutBlocksPassesUnchanged) {
  MirFunction f = function({});
  optimize_function(f);
  EXPECT_TRUE(f.cfg.blocks.empty());
  EXPECT_EQ(f.cfg.entry, 0u);
}

// EXPECT_EXIT runs the block in a child process. Block 1 jumps to block 5 in a two-block graph,
// and the pipeline must exit with code 101 and a message matching the pattern.
TEST(Pipeline, AJumpOutOfTheGraphStopsTheProgram) {
  EXPECT_EXIT(
      {
        MirFunction f = function({block({}, go(1)), block({}, go(5))});
        optimize_function(f);
      },
      ::testing::ExitedWithCode(101), "internal error: .* not in the graph");
}

// The else block 2 is cut off once the constant branch folds. In the expected dump it moves to the
// end as bb3, and the old bb3 becomes bb2.
TEST(Pipeline, FoldedBranchCutsOffABlockThatLayoutPutsLast) {
  // if true { print 1 } else { print 2 }; print 3 -- as the lowering builds it.
  MirFunction f = function({
      block({const_bool(0, true)}, branch(0, 1, 2)),
      block({const_int(1, 1), MirInst::Print{true, 1, MirValue{2}, MirType::I64{}}}, go(3)),
      block({const_int(3, 2), MirInst::Print{true, 3, MirValue{4}, MirType::I64{}}}, go(3)),
      block({const_int(5, 3), MirInst::Print{true, 5, MirValue{6}, MirType::I64{}}}, ret()),
  });
  // Taken on the unoptimised graph, where the branch on true prints 1 and then 3.
  const RunResult before = run(f);
  optimize_function(f);
  // Frequencies: 0 -> 1.0, 1 -> 1.0, 3 -> 1.0; the cut-off block 2 has none.
  EXPECT_EQ(dump_function(f),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  v0 = const true\n"
            "  goto bb1\n"
            "bb1:\n"
            "  v1 = const 1\n"
            "  v2 = println v1: i64\n"
            "  goto bb2\n"
            "bb2:\n"
            "  v5 = const 3\n"
            "  v6 = println v5: i64\n"
            "  return\n"
            "bb3:\n"
            "  v3 = const 2\n"
            "  v4 = println v3: i64\n"
            "  goto bb2\n"
            "}\n");
  // The interpreter runs the relabelled graph, so every jump must name the new positions.
  const RunResult after = run(f);
  EXPECT_EQ(after.printed, "1\n3\n");
  EXPECT_EQ(after.printed, before.printed);
}

// Block 2 branches back to block 1, a lower index. The test expects that back edge to bring the
// hint.
TEST(Pipeline, HintedLoopStillComputesTheSameAndIsRelabelled) {
  // i = 0; do { print i; i = i + 1 } while (i < 3): the latch branches back
  // to a lower block, so the loop gets a hint; layout then renumbers.
  MirFunction f = function({
      block({declare(0, "i"), const_int(1, 0), store(0, 1)}, go(1)),
      block({load(2, 0), MirInst::Print{true, 2, MirValue{3}, MirType::I64{}}}, go(2)),
      block({load(4, 0), const_int(5, 1), binary(HirBinOp::Add, 6, 4, 5), store(0, 6), const_int(7, 3),
             binary(HirBinOp::Lt, 8, 6, 7)},
            branch(8, 1, 3)),
      block({}, ret()),
  });
  const RunResult before = run(f);
  optimize_function(f);
  // After relabelling, the expected hint is the first instruction of block 1.
  EXPECT_EQ(inst_text(f.cfg.blocks[1].instructions[0]), "vector_hint width 4, mem_ops 3, trip 0");
  expect_ids_are_positions(f);
  const RunResult after = run(f);
  // The interpreter skips VectorHint, so adding the hint must not change the three lines printed.
  EXPECT_EQ(after.printed, "0\n1\n2\n");
  EXPECT_EQ(after.outcome, "returned");
  EXPECT_EQ(after.printed, before.printed);
}

// In the first function, false selects block 2, which layout then puts at position 1, so the
// folded jump reads goto bb1. In the second, 2 * 3 folds in place to const 6.
TEST(Pipeline, ModuleFormOptimisesEveryFunction) {
  MirModule module;
  module.name = "main";
  module.functions.push_back(function({block({const_bool(0, false)}, branch(0, 1, 2)), block({}, ret()),
                                       block({}, ret())}));
  module.functions.push_back(function({block({const_int(0, 2), const_int(1, 3), binary(HirBinOp::Mul, 2, 0, 1)},
                                             ret())}));
  optimize(module);
  EXPECT_EQ(terminators(module.functions[0]), (std::vector<std::string>{"goto bb1", "return", "return"}));
  EXPECT_EQ(inst_text(module.functions[1].cfg.blocks[0].instructions[2]), "v2 = const 6");
}

std::size_t instruction_count(const MirFunction& f) {
  std::size_t n = 0;
  for (const BasicBlock& b : f.cfg.blocks) n += b.instructions.size();
  return n;
}

// Seeds 0 to 399 each give a fixed program, and the trace prints the seed with the unoptimised
// dump so a failure can be reproduced.
TEST(Pipeline, OptimisedProgramsComputeWhatTheyComputedBefore) {
  int changed = 0;
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    ProgramGenerator generator(seed);
    const HirFunction program = generator.program();
    auto lowered = mir::lower::lower_function(program);
    // ASSERT ends this test if lowering fails, since nothing after it has a function to work on.
    ASSERT_TRUE(lowered.ok()) << lowered.error();
    MirFunction f = std::move(lowered).value();
    const std::string before_text = dump_function(f);
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + before_text);

    const RunResult before = run(f);
    const std::size_t blocks = f.cfg.blocks.size();
    const std::size_t insts = instruction_count(f);
    optimize_function(f);
    const RunResult after = run(f);

    EXPECT_EQ(after.printed, before.printed);
    EXPECT_EQ(after.outcome, before.outcome);
    // A run cut off by the step limit would make the comparison meaningless, so every generated
    // program must finish.
    EXPECT_NE(before.outcome, "step limit");
    // Nothing is added or removed from lowered code, and labels follow the
    // new order.
    EXPECT_EQ(f.cfg.blocks.size(), blocks);
    // The counts before and after must match, so folding in these programs replaces instructions
    // rather than deleting them.
    EXPECT_EQ(instruction_count(f), insts);
    expect_ids_are_positions(f);
    // Every successor must be a valid block index after renumbering.
    for (BlockIndex b = 0; b < f.cfg.blocks.size(); ++b) {
      for (BlockIndex s : f.cfg.successors(b)) EXPECT_LT(s, f.cfg.blocks.size());
    }
    // Counts the seeds whose dump differs after the pipeline, for the bound checked below.
    if (dump_function(f) != before_text) ++changed;
  }
  // The generator must actually give the passes something to change.
  EXPECT_GT(changed, 100);
}

}  // namespace
}  // namespace mir_opt_test
