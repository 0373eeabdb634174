#pragma once

// Loop-invariant hoisting: the second optimiser pass. It finds the loops of a
// function that it recognises (a block that jumps to itself, and a jump back
// to the entry block) and moves instructions of a loop's body whose results do
// not change inside the loop to the end of the loop's preheader. The body it
// forms holds only the loop's header and latch, and those two are never
// hoisted from, so on every graph the function leaves the pass unchanged; the
// detection is still carried out, and checks that every jump names a block.

#include <optional>
#include <unordered_set>
#include <vector>

#include "mir/ir.hpp"

namespace mir::opt::loop_opt {

using mir::ir::BlockIndex;

using BlockSet = std::unordered_set<BlockIndex>;

// One detected loop.
struct LoopInfo {
  // The block that receives hoisted instructions: the first block in index
  // order whose terminator is a Goto to the header (possibly the latch).
  std::optional<BlockIndex> preheader;
  // Successors of body blocks that lie outside the body, once per edge.
  std::vector<BlockIndex> exits;
  BlockSet body;
  // The block the back edge jumps to.
  BlockIndex header = 0;
  // The block whose terminator forms the back edge.
  BlockIndex latch = 0;
};

// The pass: detects the loops, then hoists from each loop with a preheader.
void optimize_loops(mir::ir::MirFunction& function);

// The loops of the function in detection order: for every block reachable
// from the entry, in ascending index order, a Goto to itself, a Goto back to
// the entry block, and each Branch target equal to the block itself.
std::vector<LoopInfo> detect_loops(const mir::ir::MirFunction& function);

// Hoists the invariant instructions of the loop's body blocks other than its
// header and latch (constants, and Unary, Binary and Load instructions whose
// operands are invariant) to the end of the preheader, keeping their order,
// so that each still follows the instructions it reads. Does nothing for a
// loop without a preheader.
void hoist_invariants(mir::ir::MirFunction& function, const LoopInfo& loop);

// Adds to `visited` every block reachable from `block`, the block included.
// Stops at blocks already in `visited`.
void dfs_forward(const mir::ir::ControlFlowGraph& cfg, BlockIndex block, BlockSet& visited);

// Adds to `visited` every block from which `block` can be reached, the block
// included. Stops at blocks already in `visited`.
void dfs_backward(const mir::ir::ControlFlowGraph& cfg, BlockIndex block, BlockSet& visited);

// Every successor of a body block that is not in the body, once for each
// body block and edge that leads to it.
std::vector<BlockIndex> find_exits(const mir::ir::ControlFlowGraph& cfg, const BlockSet& body);

}  // namespace mir::opt::loop_opt
