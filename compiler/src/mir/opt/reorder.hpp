#pragma once

// Block layout: the last optimiser pass. It puts the entry block first and
// the other blocks after it by estimated execution frequency, most frequent
// first, and renumbers every block id and terminator target to the new
// positions, so block labels follow the new order. It changes nothing the
// program computes.

#include <unordered_map>

#include "mir/ir.hpp"

namespace mir::opt::reorder {

using mir::ir::BlockIndex;

// Estimated frequency by block index; a block without an entry counts as 0.0.
using FrequencyTable = std::unordered_map<BlockIndex, float>;

// The estimate: the entry has 1.0; each block reachable from it is taken
// once from a work stack and passes the frequency it holds at that moment on
// to its successors, split evenly between a Branch's two targets. Later
// arrivals (back edges) raise a block's own number but are not passed on.
FrequencyTable estimate_frequencies(const mir::ir::ControlFlowGraph& cfg);

// Whether block a goes before block b: the higher frequency first; on equal
// frequencies, or ones that cannot be compared, the lower index first.
bool compare_by_frequency(const FrequencyTable& frequencies, BlockIndex a, BlockIndex b);

// The pass. A function with fewer than two blocks is left as it is. Block
// indices inside Phi entries keep their old values.
void optimize_layout(mir::ir::MirFunction& function);

}  // namespace mir::opt::reorder
