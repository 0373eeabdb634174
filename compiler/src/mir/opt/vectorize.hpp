#pragma once

// Vectorisation hints: the third optimiser pass. It looks for loops closed by
// a conditional branch back to a lower-numbered block, collects their loads
// and stores, recognises a counted induction and its trip count where it can,
// and marks each loop that touches memory with one VectorHint at the very
// start of its header. The hint computes nothing; the pass never removes or
// reorders instructions and never changes a terminator.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "mir/ir.hpp"

namespace mir::opt::vectorize {

using mir::ir::BlockIndex;
using mir::ir::MirValue;

// One load or store of a loop body.
struct VecMemOp {
  BlockIndex block = 0;
  std::size_t position = 0;
  // A Load names its destination and its variable; a Store its variable twice.
  MirValue first = 0;
  MirValue second = 0;
  bool is_load = false;
};

// One recognised loop.
struct VecLoopInfo {
  BlockIndex header = 0;
  BlockIndex latch = 0;
  std::set<BlockIndex> body;
  std::vector<VecMemOp> mem_ops;
  bool has_phi = false;
  std::optional<MirValue> induction;
  std::int64_t step = 0;
  std::optional<std::int64_t> trip_count;
};

// The hints' vector width.
inline constexpr std::uint32_t hint_width = 4;

// The loops the pass marks, in the order it finds them: for every block k in
// ascending order that ends in a Branch, its then and then its else target t
// when t < k, each kept only when its body holds a load or a store.
std::vector<VecLoopInfo> find_vector_loops(const mir::ir::MirFunction& function);

// The pass: inserts VectorHint {4, memory operations, trip count or 0} at
// position 0 of each found loop's header, in the order found, so a loop
// found later stands first when two share a header.
void vectorize(mir::ir::MirFunction& function);

// Whether any block of the function holds a VectorHint.
bool has_vector_hints(const mir::ir::MirFunction& function);

}  // namespace mir::opt::vectorize
