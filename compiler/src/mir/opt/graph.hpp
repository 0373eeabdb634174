#pragma once

// Graph walks the optimiser passes share.

#include <vector>

#include "mir/ir.hpp"

namespace mir::opt::graph {

// Stops the program: a jump names a block that is not in the graph.
[[noreturn]] void stop_at_missing_block();

// `block`, checked to name a block of `cfg`. A jump target or entry that
// names no block breaks the graph's invariant; no input can cause it, so it
// stops the program. Inline, as the passes check every jump with it.
inline mir::ir::BlockIndex existing(const mir::ir::ControlFlowGraph& cfg, mir::ir::BlockIndex block) {
  if (block >= cfg.blocks.size()) [[unlikely]] stop_at_missing_block();
  return block;
}

// For every block, the blocks whose Goto or Branch leads to it, in index
// order, each once. Built in one sweep so that backward walks stay linear.
std::vector<std::vector<mir::ir::BlockIndex>> predecessor_lists(const mir::ir::ControlFlowGraph& cfg);

}  // namespace mir::opt::graph
