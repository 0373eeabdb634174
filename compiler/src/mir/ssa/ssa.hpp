#pragma once

// SSA construction over one control-flow graph, offered to programs that
// link the compiler library (neither tavc nor quib calls it).
//
// What it does to a graph is narrow: it walks the blocks reachable from the
// entry depth first and, for every edge it walks, gives every Phi of the
// edge's target one more incoming entry (value 0, the edge's source block).
// It creates no Phi and renames no use, so a graph without Phis comes back
// unchanged. Entries already present stay in front of the new ones; a Branch
// whose two targets are the same block adds two entries; blocks that are not
// reachable from the entry add nothing.
//
// The walk keeps its own stack on the heap, so a chain of a million blocks
// does not exhaust the machine stack; the order of the appended entries is
// that of a recursive depth-first walk that takes a block's successors in
// order (the then side of a branch completely before the else side).
//
// `SsaBuilder::new_` carries a trailing underscore because `new` is a C++
// keyword.

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/short_string.hpp"
#include "mir/ir.hpp"

namespace mir::ssa {

using common::ShortString;
using mir::ir::BlockIndex;
using mir::ir::MirValue;

// The working record of one construction. `construct_ssa` fills it; after
// the call only the changed Phis of the given graph remain.
struct SsaBuilder {
  // Per block, the names it defines. The construction enters only the Phis
  // of each walked block, as "phi_{d}" mapped to d, the Phi's destination.
  std::vector<std::unordered_map<ShortString, MirValue>> defs;
  // The builder's own copy of the graph; the walk changes it.
  mir::ir::ControlFlowGraph cfg;
  // The names of every DeclareVar of the graph, in first-seen order (blocks
  // in index order, instructions in order), each once.
  std::vector<ShortString> declared_vars;
  // One empty value stack per name of `declared_vars`.
  std::unordered_map<ShortString, std::vector<MirValue>> stacks;
  // The blocks already walked.
  std::unordered_set<BlockIndex> visited;

  // A builder with every list, map and set empty and an empty graph.
  static SsaBuilder new_();

  // Walks `block` and then, depth first, every block after it that is not
  // walked yet (see the top of this header). `block` must exist in `cfg` and
  // `defs` must hold an entry for every block of `cfg`, as `construct_ssa`
  // arranges.
  void rename_block(BlockIndex block);
};

// The construction on `cfg`, in place. A graph without blocks is left as it
// is. Cannot fail; relies on the entry and every jump naming an existing
// block.
void construct_ssa(mir::ir::ControlFlowGraph& cfg);

// The positions, ascending, of the Phi instructions of `block`.
std::vector<std::size_t> phi_indices(const mir::ir::BasicBlock& block);

}  // namespace mir::ssa
