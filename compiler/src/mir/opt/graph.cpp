/*
 * Builds each block's predecessor list in one sweep over the terminators, checking every jump
 * target with `existing`, which stops the program instead of indexing past the block list.
 */
#include "mir/opt/graph.hpp"

#include <variant>

#include "common/fatal.hpp"

namespace mir::opt::graph {

using mir::ir::BlockIndex;
using mir::ir::ControlFlowGraph;
using mir::ir::Terminator;

void stop_at_missing_block() { common::fatal("internal error: a jump to a block that is not in the graph"); }

std::vector<std::vector<BlockIndex>> predecessor_lists(const ControlFlowGraph& cfg) {
  std::vector<std::vector<BlockIndex>> preds(cfg.blocks.size());
  for (BlockIndex b = 0; b < cfg.blocks.size(); ++b) {
    const Terminator& term = cfg.blocks[b].terminator;
    if (const auto* go = std::get_if<Terminator::Goto>(&term.value)) {
      preds[existing(cfg, go->target)].push_back(b);
    } else if (const auto* branch = std::get_if<Terminator::Branch>(&term.value)) {
      preds[existing(cfg, branch->then_block)].push_back(b);
      // A Branch whose arms lead to the same block adds its source once, so no list holds a
      // duplicate; ascending `b` keeps each list in index order.
      if (branch->else_block != branch->then_block) preds[existing(cfg, branch->else_block)].push_back(b);
    }
  }
  return preds;
}

}  // namespace mir::opt::graph
