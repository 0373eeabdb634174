/*
 * Tests the block layout pass on small hand-built functions. estimate_frequencies gives each
 * reachable block a weight: 1.0 at the entry, split evenly over a branch's two targets, and summed
 * where paths meet. compare_by_frequency ranks two blocks by that weight. optimize_layout moves
 * the blocks, renumbers their ids and rewrites terminator targets. Each block carries a constant
 * holding its original index, so old_order can read back the permutation and
 * expect_ids_are_positions can check the renumbering.
 */
#include "mir/opt/reorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.hpp"

namespace mir_opt_test {
namespace {

using mir::opt::reorder::compare_by_frequency;
using mir::opt::reorder::estimate_frequencies;
using mir::opt::reorder::FrequencyTable;
using mir::opt::reorder::optimize_layout;

// Flattens the table into one vector by block position, so a whole table is checked with a single
// EXPECT_EQ; a block with no entry in the table shows as -1.
std::vector<float> frequencies(const MirFunction& f) {
  const FrequencyTable table = estimate_frequencies(f.cfg);
  std::vector<float> out;
  for (BlockIndex b = 0; b < f.cfg.blocks.size(); ++b) {
    auto it = table.find(b);
    out.push_back(it == table.end() ? -1.0f : it->second);  // -1: no entry
  }
  return out;
}

// Each block carries one constant whose value is its old index, so the new
// order can be read back from the blocks themselves.
BasicBlock tagged(BlockIndex old_index, Terminator terminator) {
  // The destination is v100 plus the index, so block 0's constant is v100, the value that several
  // cases' branches test.
  return block({const_int(static_cast<MirValue>(100 + old_index), static_cast<std::int64_t>(old_index))},
               std::move(terminator));
}

std::vector<std::int64_t> old_order(const MirFunction& f) {
  std::vector<std::int64_t> out;
  // Assumes every block was built by tagged and that the pass keeps the tag as instruction 0;
  // std::get throws if it is not a ConstInt.
  for (const BasicBlock& b : f.cfg.blocks) out.push_back(std::get<MirInst::ConstInt>(b.instructions[0].value).value);
  return out;
}

void expect_ids_are_positions(const MirFunction& f) {
  // Besides ids matching positions, the entry must end up at position 0.
  for (BlockIndex i = 0; i < f.cfg.blocks.size(); ++i) EXPECT_EQ(f.cfg.blocks[i].id, i);
  EXPECT_EQ(f.cfg.entry, 0u);
}

TEST(Reorder, IfElsePutsTheMergeBlockSecond) {
  MirFunction f = function({tagged(0, branch(100, 1, 2)), tagged(1, go(3)), tagged(2, go(3)), tagged(3, ret())});
  // The entry holds 1.0, its branch gives each arm 0.5, and the merge block sums the two arms back
  // to 1.0.
  EXPECT_EQ(frequencies(f), (std::vector<float>{1.0f, 0.5f, 0.5f, 1.0f}));
  optimize_layout(f);
  // The merge block (1.0) moves ahead of the arms (0.5 each), and the tied arms keep their old
  // relative order.
  EXPECT_EQ(old_order(f), (std::vector<std::int64_t>{0, 3, 1, 2}));
  // Targets follow the moved blocks: old 1 becomes bb2, old 2 becomes bb3, old 3 becomes bb1.
  EXPECT_EQ(terminators(f), (std::vector<std::string>{"branch v100, bb2, bb3", "return", "goto bb1", "goto bb1"}));
  expect_ids_are_positions(f);
}

TEST(Reorder, WhileLoopKeepsItsOrder) {
  MirFunction f = function({tagged(0, go(1)), tagged(1, branch(101, 2, 3)), tagged(2, go(1)), tagged(3, ret())});
  // The header gets 1.0 from the entry plus the 0.5 sent back by block 2, so it holds 1.5.
  EXPECT_EQ(frequencies(f), (std::vector<float>{1.0f, 1.5f, 0.5f, 0.5f}));
  const std::string before = dump_function(f);
  optimize_layout(f);
  EXPECT_EQ(dump_function(f), before);
}

TEST(Reorder, TinyFunctionsAreUntouched) {
  MirFunction empty = function({});
  optimize_layout(empty);
  EXPECT_TRUE(empty.cfg.blocks.empty());

  // A lone block keeps even an id that is not its position.
  MirFunction single = function({tagged(0, ret())});
  // The id 7 differs from the position, so a renumbering would be visible.
  single.cfg.blocks[0].id = 7;
  optimize_layout(single);
  EXPECT_EQ(single.cfg.blocks[0].id, 7u);
}

TEST(Reorder, UnreachableBlocksGoLastInTheirOldOrder) {
  // Blocks 1 and 3 are reachable by nothing; 4 is reached from 0.
  MirFunction f =
      function({tagged(0, go(4)), tagged(1, go(2)), tagged(2, ret()), tagged(3, go(1)), tagged(4, ret())});
  EXPECT_EQ(frequencies(f), (std::vector<float>{1.0f, -1.0f, -1.0f, -1.0f, 1.0f}));
  optimize_layout(f);
  // Reachable blocks 0 and 4 come first; the blocks without a table entry follow in their old
  // order.
  EXPECT_EQ(old_order(f), (std::vector<std::int64_t>{0, 4, 1, 2, 3}));
  // For example, old 3 (now at 4) went to old 1, which is now bb2.
  EXPECT_EQ(terminators(f), (std::vector<std::string>{"goto bb1", "return", "goto bb3", "return", "goto bb2"}));
  expect_ids_are_positions(f);
}

TEST(Reorder, BranchWithOneTargetTwiceGivesItTheWholeShare) {
  MirFunction f = function({tagged(0, branch(100, 2, 2)), tagged(1, ret()), tagged(2, go(1))});
  // Both halves of the branch land on block 2 (0.5 + 0.5), and block 2 passes the full 1.0 on to
  // block 1.
  EXPECT_EQ(frequencies(f), (std::vector<float>{1.0f, 1.0f, 1.0f}));
  optimize_layout(f);
  EXPECT_EQ(old_order(f), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(terminators(f), (std::vector<std::string>{"branch v100, bb2, bb2", "return", "goto bb1"}));
}

TEST(Reorder, FrequencyIsPassedOnOnceWhenTakenFromTheStack) {
  // 0 branches to 1 and 2; 2 is taken first (pushed last) and passes its 0.5
  // to 1 before 1 is taken, so 1 holds 1.0 and passes it all to 3. A later
  // arrival (3 -> 1) raises 1 but goes no further.
  MirFunction f =
      function({tagged(0, branch(100, 1, 2)), tagged(1, go(3)), tagged(2, go(1)), tagged(3, branch(103, 1, 4)),
                tagged(4, ret())});
  EXPECT_EQ(frequencies(f), (std::vector<float>{1.0f, 1.5f, 0.5f, 1.0f, 0.5f}));
  optimize_layout(f);
  // Order by weight: 1 (1.5), then 3 (1.0), then 2 and 4 (0.5 each), with the tie kept in index
  // order.
  EXPECT_EQ(old_order(f), (std::vector<std::int64_t>{0, 1, 3, 2, 4}));
}

TEST(Reorder, EntryThatIsNotBlockZeroComesFirst) {
  MirFunction f = function({tagged(0, ret()), tagged(1, go(2)), tagged(2, branch(102, 0, 0))});
  // Block 1 is the entry; block 0 is reached only through block 2's branch.
  f.cfg.entry = 1;
  optimize_layout(f);
  // The entry comes first; blocks 0 and 2 then tie at 1.0 and keep index order.
  EXPECT_EQ(old_order(f), (std::vector<std::int64_t>{1, 0, 2}));
  EXPECT_EQ(terminators(f), (std::vector<std::string>{"goto bb2", "return", "branch v102, bb1, bb1"}));
  expect_ids_are_positions(f);
}

TEST(Reorder, PhiEntriesKeepTheirOldBlockIndices) {
  MirFunction f = function({tagged(0, branch(100, 1, 2)), tagged(1, go(3)), tagged(2, go(3)), tagged(3, ret())});
  f.cfg.blocks[3].instructions.push_back(phi(9, {{101, 1}, {102, 2}}));
  optimize_layout(f);
  // The merge block now sits at position 1, with its phi after the tag constant, yet the phi still
  // names bb1 and bb2, the old indices.
  EXPECT_EQ(inst_text(f.cfg.blocks[1].instructions[1]), "v9 = phi [v101, bb1], [v102, bb2]");
}

TEST(Reorder, CompareByFrequency) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const FrequencyTable table{{1, 0.5f}, {2, 0.25f}, {3, 0.5f}, {4, nan}};
  EXPECT_TRUE(compare_by_frequency(table, 1, 2));
  EXPECT_FALSE(compare_by_frequency(table, 2, 1));
  // Higher frequency ranks first.
  EXPECT_TRUE(compare_by_frequency(table, 1, 3));   // equal: lower index first
  EXPECT_FALSE(compare_by_frequency(table, 3, 1));
  EXPECT_TRUE(compare_by_frequency(table, 2, 9));   // 9 has no entry: 0.0
  // Comparison with NaN fails both ways, so the lower index decides, as it does on a tie.
  EXPECT_TRUE(compare_by_frequency(table, 2, 4));   // not comparable: lower index first
  EXPECT_FALSE(compare_by_frequency(table, 4, 2));
}

}  // namespace
}  // namespace mir_opt_test
