// SSA construction on small hand-made graphs, and on a chain long enough that
// a walk by recursion would exhaust the machine stack.

#include "mir/ssa/ssa.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mir/ir.hpp"
#include "mir/opt/fixtures.hpp"

namespace {

using namespace mir_opt_test;
using Incoming = std::vector<std::pair<MirValue, BlockIndex>>;

// Lets a case start the walk at a block other than 0.
ControlFlowGraph graph(std::vector<BasicBlock> blocks, BlockIndex entry = 0) {
  ControlFlowGraph cfg = function(std::move(blocks)).cfg;
  cfg.entry = entry;
  return cfg;
}

// The incoming entries of the Phi at `position` of block `b`.
const Incoming& incoming(const ControlFlowGraph& cfg, BlockIndex b, std::size_t position = 0) {
  // std::get throws if the instruction at that position is not a Phi.
  return std::get<MirInst::Phi>(cfg.blocks[b].instructions[position].value).incoming;
}

std::string text(const ControlFlowGraph& cfg) {
  std::string out;
  mir::ir::debug_write(out, cfg);
  return out;
}

struct PhiCase {
  const char* name;
  ControlFlowGraph cfg;
  // For each Phi, (block, position) and the entries it ends with.
  std::vector<std::pair<std::pair<BlockIndex, std::size_t>, Incoming>> expected;
};

// Each appended entry carries value 0; only the predecessor block differs between the cases.
std::vector<PhiCase> phi_cases() {
  std::vector<PhiCase> cases;
  // The walk takes target 1 before 2, so edge 1 -> 3 is recorded before 2 -> 3.
  cases.push_back({"diamond: then side first",
                   graph({block({}, branch(0, 1, 2)), block({}, go(3)), block({}, go(3)),
                          block({phi(9, {})}, ret())}),
                   {{{3, 0}, {{0, 1}, {0, 2}}}}});
  // Existing entries are kept in front, and the new ones are appended after them.
  cases.push_back({"entries already present stay in front",
                   graph({block({}, branch(0, 1, 2)), block({}, go(3)), block({}, go(3)),
                          block({phi(9, {{4, 1}, {5, 2}})}, ret())}),
                   {{{3, 0}, {{4, 1}, {5, 2}, {0, 1}, {0, 2}}}}});
  cases.push_back({"a branch with both targets the same block adds two entries",
                   graph({block({}, go(1)), block({}, branch(0, 2, 2)), block({phi(9, {})}, ret())}),
                   {{{2, 0}, {{0, 1}, {0, 1}}}}});
  // Blocks 1 and 2 reach each other but not from entry 0, so they are never walked and their edges
  // add nothing.
  cases.push_back({"a phi in an unreachable block gains nothing, even from its own edges",
                   graph({block({}, ret()), block({phi(7, {})}, go(2)), block({phi(8, {})}, go(1))}),
                   {{{1, 0}, {}}, {{2, 0}, {}}}});
  // Traced: 0 -> 1 -> 2 -> 3 records (0, 2) at the deepest point; only then does the walk return
  // to 0's second target 3, which adds (0, 0).
  cases.push_back({"depth first: the then side's deep edge comes before the entry's direct one",
                   graph({block({}, branch(0, 1, 3)), block({}, go(2)), block({}, go(3)), block({phi(9, {})}, ret())}),
                   {{{3, 0}, {{0, 2}, {0, 0}}}}});
  // Block 1 is entered from 0 first. The back edge 2 -> 1 then adds (0, 2), but block 1 is not
  // walked again.
  cases.push_back({"a loop: the back edge is walked once, after the entry edge",
                   graph({block({}, go(1)), block({phi(5, {})}, branch(0, 2, 3)), block({}, go(1)), block({}, ret())}),
                   {{{1, 0}, {{0, 0}, {0, 2}}}}});
  cases.push_back({"every phi of a block, in order, and only phis",
                   graph({block({}, go(1)), block({phi(5, {}), const_int(6, 1), phi(7, {})}, ret())}),
                   {{{1, 0}, {{0, 0}}}, {{1, 2}, {{0, 0}}}}});
  // Edge 0 -> 0 gives one entry naming block 0 itself; starting at the entry adds none.
  cases.push_back({"a self loop adds its own block",
                   graph({block({phi(3, {})}, branch(0, 0, 1)), block({}, ret())}),
                   {{{0, 0}, {{0, 0}}}}});
  // The walk runs 2 -> 1 -> 0, so the phi's only entry names block 1.
  cases.push_back({"the walk starts at the entry, not at block 0",
                   graph({block({phi(3, {})}, ret()), block({}, go(0)), block({}, go(1))}, 2),
                   {{{0, 0}, {{0, 1}}}}});
  return cases;
}

TEST(ConstructSsa, AppendsOneEntryPerWalkedEdgeInDepthFirstOrder) {
  for (PhiCase& c : phi_cases()) {
    SCOPED_TRACE(c.name);
    const BlockIndex entry = c.cfg.entry;
    const std::size_t block_count = c.cfg.blocks.size();
    mir::ssa::construct_ssa(c.cfg);
    // Construction must keep the entry and the block count as they were.
    EXPECT_EQ(c.cfg.entry, entry);
    ASSERT_EQ(c.cfg.blocks.size(), block_count);
    for (const auto& [place, entries] : c.expected) {
      EXPECT_EQ(incoming(c.cfg, place.first, place.second), entries) << "phi in block " << place.first;
    }
  }
}

TEST(ConstructSsa, LeavesGraphsWithoutPhisAndEmptyGraphsAsTheyWere) {
  ControlFlowGraph empty;
  // An empty graph keeps even an entry that names no block.
  empty.entry = 4;
  mir::ssa::construct_ssa(empty);
  EXPECT_TRUE(empty.blocks.empty());
  EXPECT_EQ(empty.entry, 4u);

  ControlFlowGraph plain = graph({block({declare(0, "x"), const_int(1, 2), store(0, 1)}, branch(1, 1, 2)),
                                  block({load(2, 0)}, go(2)), block({}, ret())});
  const std::string before = text(plain);
  mir::ssa::construct_ssa(plain);
  // The debug text shows that a graph without phis comes out unchanged.
  EXPECT_EQ(text(plain), before);
}

TEST(SsaBuilder, RenameBlockRecordsThePhisOfEveryWalkedBlock) {
  // new_() starts with every container empty, as the next check shows.
  mir::ssa::SsaBuilder builder = mir::ssa::SsaBuilder::new_();
  EXPECT_TRUE(builder.defs.empty() && builder.declared_vars.empty() && builder.stacks.empty() &&
              builder.visited.empty() && builder.cfg.blocks.empty());
  builder.cfg = graph({block({}, branch(0, 1, 2)), block({phi(7, {}), phi(8, {})}, ret()), block({}, ret()),
                       block({phi(9, {})}, ret())});
  // defs is indexed by block, so the test sizes it to the block count before calling rename_block
  // directly.
  builder.defs.resize(builder.cfg.blocks.size());
  builder.rename_block(0);

  EXPECT_EQ(builder.visited, (std::unordered_set<BlockIndex>{0, 1, 2}));
  EXPECT_TRUE(builder.defs[0].empty());
  ASSERT_EQ(builder.defs[1].size(), 2u);
  // Each phi's destination is recorded under the key "phi_" followed by its value number.
  EXPECT_EQ(builder.defs[1].at(ShortString("phi_7")), 7u);
  EXPECT_EQ(builder.defs[1].at(ShortString("phi_8")), 8u);
  EXPECT_TRUE(builder.defs[3].empty()) << "block 3 is not reachable";
  // The second phi (v8, position 1) gets the entry (0, 0) from edge 0 -> 1.
  EXPECT_EQ(incoming(builder.cfg, 1, 1), (Incoming{{0, 0}}));

  // A block already walked is not walked again.
  builder.rename_block(0);
  EXPECT_EQ(incoming(builder.cfg, 1, 1), (Incoming{{0, 0}}));
}

TEST(PhiIndices, GivesThePositionsOfThePhisInAscendingOrder) {
  EXPECT_TRUE(mir::ssa::phi_indices(block({const_int(0, 1)}, ret())).empty());
  EXPECT_EQ(mir::ssa::phi_indices(block({phi(0, {}), const_int(1, 1), phi(2, {}), phi(3, {})}, ret())),
            (std::vector<std::size_t>{0, 2, 3}));
}

// A chain of a million blocks, each branching to the next and to a sink whose
// Phi collects an entry per block: walked depth first, the chain's far end
// reaches the sink first and the entry block last, which a walk that gives up
// the order, or the stack, would not reproduce.
TEST(ConstructSsa, AMillionBlockChainFinishesInTheRecursiveOrder) {
  constexpr BlockIndex chain = 1'000'000;
  // The sink takes the index one past the last chain block.
  constexpr BlockIndex sink = chain;
  std::vector<BasicBlock> blocks(chain + 1);
  // Each block's first target is the next block, so depth first goes all the way down the chain
  // before any edge to the sink.
  for (BlockIndex b = 0; b + 1 < chain; ++b) blocks[b].terminator = branch(0, b + 1, sink);
  blocks[chain - 1].terminator = go(sink);
  // A phi in block 1 checks the ordinary single edge from 0.
  blocks[1].instructions.push_back(phi(1, {}));
  blocks[sink].instructions.push_back(phi(2, {}));
  blocks[sink].terminator = ret();
  ControlFlowGraph cfg = graph(std::move(blocks));

  mir::ssa::construct_ssa(cfg);

  // Block 1's phi gets exactly the one edge from 0.
  EXPECT_EQ(incoming(cfg, 1), (Incoming{{0, 0}}));
  const Incoming& collected = incoming(cfg, sink);
  ASSERT_EQ(collected.size(), chain);
  for (BlockIndex i = 0; i < chain; ++i) {
    // The deepest block, chain - 1, reaches the sink first, and each block adds its own entry as
    // the walk unwinds. So entry 0 names block 999999 and the last entry names block 0. FAIL stops
    // at the first mismatch instead of reporting up to a million failures.
    if (collected[i] != std::pair<MirValue, BlockIndex>{0, chain - 1 - i}) {
      FAIL() << "entry " << i << " names block " << collected[i].second;
    }
  }
}

}  // namespace
