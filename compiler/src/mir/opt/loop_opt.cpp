#include "mir/opt/loop_opt.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "common/fatal.hpp"
#include "mir/opt/graph.hpp"

namespace mir::opt::loop_opt {

namespace {

using graph::existing;
using graph::predecessor_lists;
using mir::ir::ControlFlowGraph;
using mir::ir::MirFunction;
using mir::ir::MirInst;
using mir::ir::MirValue;
using mir::ir::Terminator;

using ValueSet = std::unordered_set<MirValue>;

// For every block, the first block in index order that ends in a Goto to it.
std::vector<std::optional<BlockIndex>> first_goto_sources(const ControlFlowGraph& cfg) {
  std::vector<std::optional<BlockIndex>> first(cfg.blocks.size());
  for (BlockIndex b = 0; b < cfg.blocks.size(); ++b) {
    const auto* go = std::get_if<Terminator::Goto>(&cfg.blocks[b].terminator.value);
    if (go && !first[existing(cfg, go->target)]) first[go->target] = b;
  }
  return first;
}

// The value an instruction defines when it may be hoisted: constants, and
// Unary, Binary and Load instructions whose operands are invariant. Value
// number 0 counts as invariant.
std::optional<MirValue> invariant_result(const MirInst& inst, const ValueSet& invariant) {
  auto known = [&](MirValue v) { return v == 0 || invariant.contains(v); };
  if (const auto* c = std::get_if<MirInst::ConstInt>(&inst.value)) return c->dest;
  if (const auto* c = std::get_if<MirInst::ConstFloat>(&inst.value)) return c->dest;
  if (const auto* c = std::get_if<MirInst::ConstString>(&inst.value)) return c->dest;
  if (const auto* c = std::get_if<MirInst::ConstBool>(&inst.value)) return c->dest;
  if (const auto* l = std::get_if<MirInst::Load>(&inst.value)) {
    if (invariant.contains(l->var)) return l->dest;
    return std::nullopt;
  }
  if (const auto* u = std::get_if<MirInst::Unary>(&inst.value)) {
    if (known(u->operand)) return u->dest;
    return std::nullopt;
  }
  if (const auto* b = std::get_if<MirInst::Binary>(&inst.value)) {
    if (known(b->lhs) && known(b->rhs)) return b->dest;
    return std::nullopt;
  }
  return std::nullopt;
}

// Whether some block jumps to itself or back to the entry: the edges the
// detection looks for. Every jump target is checked to name a block.
bool has_loop_edge(const ControlFlowGraph& cfg, BlockIndex entry) {
  bool found = false;
  for (BlockIndex b = 0; b < cfg.blocks.size(); ++b) {
    const Terminator& term = cfg.blocks[b].terminator;
    if (const auto* go = std::get_if<Terminator::Goto>(&term.value)) {
      const BlockIndex target = existing(cfg, go->target);
      if (target == b || target == entry) found = true;
    } else if (const auto* branch = std::get_if<Terminator::Branch>(&term.value)) {
      const BlockIndex then_block = existing(cfg, branch->then_block);
      const BlockIndex else_block = existing(cfg, branch->else_block);
      if (then_block == b || else_block == b) found = true;
    }
  }
  return found;
}

// The blocks reachable from `entry`, the entry included, by block index.
std::vector<bool> reachable_blocks(const ControlFlowGraph& cfg, BlockIndex entry) {
  std::vector<bool> visited(cfg.blocks.size(), false);
  std::vector<BlockIndex> work{entry};
  visited[entry] = true;
  while (!work.empty()) {
    const BlockIndex b = work.back();
    work.pop_back();
    const Terminator& term = cfg.blocks[b].terminator;
    auto visit = [&](BlockIndex target) {
      if (visited[existing(cfg, target)]) return;
      visited[target] = true;
      work.push_back(target);
    };
    if (const auto* go = std::get_if<Terminator::Goto>(&term.value)) {
      visit(go->target);
    } else if (const auto* branch = std::get_if<Terminator::Branch>(&term.value)) {
      visit(branch->then_block);
      visit(branch->else_block);
    }
  }
  return visited;
}

LoopInfo make_loop(const ControlFlowGraph& cfg, const std::vector<std::optional<BlockIndex>>& first_goto,
                   BlockIndex header, BlockIndex latch) {
  LoopInfo loop;
  loop.header = header;
  loop.latch = latch;
  loop.body = {header, latch};
  loop.exits = find_exits(cfg, loop.body);
  loop.preheader = first_goto[header];
  return loop;
}

}  // namespace

void dfs_forward(const ControlFlowGraph& cfg, BlockIndex block, BlockSet& visited) {
  // An explicit work list in place of recursion: a long chain of blocks must
  // not exhaust the call stack.
  std::vector<BlockIndex> work{block};
  while (!work.empty()) {
    BlockIndex b = work.back();
    work.pop_back();
    if (!visited.insert(b).second) continue;
    std::vector<BlockIndex> next = cfg.successors(b);
    // Pushed in reverse so that successors are entered in their own order.
    for (auto it = next.rbegin(); it != next.rend(); ++it) {
      if (!visited.contains(*it)) work.push_back(*it);
    }
  }
}

void dfs_backward(const ControlFlowGraph& cfg, BlockIndex block, BlockSet& visited) {
  if (visited.contains(block)) return;
  const std::vector<std::vector<BlockIndex>> preds = predecessor_lists(cfg);
  std::vector<BlockIndex> work{block};
  while (!work.empty()) {
    BlockIndex b = work.back();
    work.pop_back();
    if (!visited.insert(b).second) continue;
    // A block that does not exist has no predecessors.
    if (b >= preds.size()) continue;
    for (auto it = preds[b].rbegin(); it != preds[b].rend(); ++it) {
      if (!visited.contains(*it)) work.push_back(*it);
    }
  }
}

std::vector<BlockIndex> find_exits(const ControlFlowGraph& cfg, const BlockSet& body) {
  std::vector<BlockIndex> exits;
  for (BlockIndex b : body) {
    for (BlockIndex s : cfg.successors(b)) {
      if (!body.contains(s)) exits.push_back(s);
    }
  }
  return exits;
}

std::vector<LoopInfo> detect_loops(const MirFunction& function) {
  const ControlFlowGraph& cfg = function.cfg;
  const std::size_t n = cfg.blocks.size();
  if (n == 0) return {};
  const BlockIndex entry = existing(cfg, cfg.entry);

  // Most functions jump neither to a block itself nor back to the entry:
  // they are answered by one sweep over the terminators, which also checks
  // that every jump names a block of the graph.
  if (!has_loop_edge(cfg, entry)) return {};

  const std::vector<bool> reachable = reachable_blocks(cfg, entry);
  const std::vector<std::optional<BlockIndex>> first_goto = first_goto_sources(cfg);

  std::vector<LoopInfo> loops;
  for (BlockIndex v = 0; v < n; ++v) {
    if (!reachable[v]) continue;
    const Terminator& term = cfg.blocks[v].terminator;
    if (const auto* go = std::get_if<Terminator::Goto>(&term.value)) {
      if (go->target == v) {
        loops.push_back(make_loop(cfg, first_goto, v, v));
      } else if (go->target == entry) {
        loops.push_back(make_loop(cfg, first_goto, entry, v));
      }
      continue;
    }
    if (const auto* branch = std::get_if<Terminator::Branch>(&term.value)) {
      // Each target that is the block itself is a loop of its own, so a
      // branch with both targets on itself gives two.
      if (branch->then_block == v) loops.push_back(make_loop(cfg, first_goto, v, v));
      if (branch->else_block == v) loops.push_back(make_loop(cfg, first_goto, v, v));
    }
  }
  return loops;
}

void hoist_invariants(MirFunction& function, const LoopInfo& loop) {
  if (!loop.preheader) return;
  std::vector<mir::ir::BasicBlock>& blocks = function.cfg.blocks;

  std::vector<BlockIndex> candidates;
  for (BlockIndex b : loop.body) {
    if (b != loop.header && b != loop.latch) candidates.push_back(b);
  }
  std::sort(candidates.begin(), candidates.end());

  // Sweep until nothing new turns out invariant. An instruction joins only
  // after the values it reads, so the list keeps every definition ahead of
  // its uses.
  ValueSet invariant;
  std::vector<std::pair<BlockIndex, std::size_t>> hoisted;
  for (bool grew = true; grew;) {
    grew = false;
    for (BlockIndex b : candidates) {
      const std::vector<MirInst>& insts = blocks[b].instructions;
      for (std::size_t i = 0; i < insts.size(); ++i) {
        const std::optional<MirValue> result = invariant_result(insts[i], invariant);
        if (!result || !invariant.insert(*result).second) continue;
        hoisted.emplace_back(b, i);
        grew = true;
      }
    }
  }
  if (hoisted.empty()) return;

  // Take the instructions out in discovery order, then close the gaps, so
  // that no removal shifts a position that is still to be taken.
  std::vector<MirInst> moved;
  moved.reserve(hoisted.size());
  std::unordered_set<BlockIndex> touched;
  std::vector<std::vector<bool>> taken(blocks.size());
  for (auto [b, i] : hoisted) {
    if (taken[b].empty()) taken[b].assign(blocks[b].instructions.size(), false);
    taken[b][i] = true;
    moved.push_back(std::move(blocks[b].instructions[i]));
    touched.insert(b);
  }
  for (BlockIndex b : touched) {
    std::vector<MirInst> kept;
    std::vector<MirInst>& insts = blocks[b].instructions;
    for (std::size_t i = 0; i < insts.size(); ++i) {
      if (!taken[b][i]) kept.push_back(std::move(insts[i]));
    }
    insts = std::move(kept);
  }
  std::vector<MirInst>& target = blocks[*loop.preheader].instructions;
  for (MirInst& inst : moved) target.push_back(std::move(inst));
}

void optimize_loops(MirFunction& function) {
  for (const LoopInfo& loop : detect_loops(function)) hoist_invariants(function, loop);
}

}  // namespace mir::opt::loop_opt
