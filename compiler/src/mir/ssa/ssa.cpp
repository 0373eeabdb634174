#include "mir/ssa/ssa.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "mir/opt/graph.hpp"

namespace mir::ssa {

namespace {

using mir::ir::BasicBlock;
using mir::ir::ControlFlowGraph;
using mir::ir::MirInst;
using mir::ir::Terminator;

// The successor at position `k` of the block ending in `end`, in the order
// `ControlFlowGraph::successors` lists them, or none past the last. Read
// straight from the terminator, so that a walk frame is two numbers and
// walking a block allocates nothing.
std::optional<BlockIndex> successor_at(const Terminator& end, std::size_t k) {
  if (const auto* go = std::get_if<Terminator::Goto>(&end.value)) return k == 0 ? std::optional(go->target) : std::nullopt;
  if (const auto* branch = std::get_if<Terminator::Branch>(&end.value)) {
    if (k == 0) return branch->then_block;
    if (k == 1) return branch->else_block;
  }
  return std::nullopt;
}

// One block on the walk's stack and how many of its successors are done.
struct WalkFrame {
  BlockIndex block = 0;
  std::size_t next_successor = 0;
};

// Marks `block` walked and enters its Phis into its map of definitions.
void enter_block(SsaBuilder& builder, BlockIndex block) {
  builder.visited.insert(block);
  auto& defined = builder.defs[block];
  for (const MirInst& inst : builder.cfg.blocks[block].instructions) {
    if (const auto* phi = std::get_if<MirInst::Phi>(&inst.value)) {
      defined[ShortString("phi_" + std::to_string(phi->dest))] = phi->dest;
    }
  }
}

// Gives every Phi of `target` the entry (0, `source`) for the edge walked.
void append_incoming(ControlFlowGraph& cfg, BlockIndex source, BlockIndex target) {
  BasicBlock& block = cfg.blocks[mir::opt::graph::existing(cfg, target)];
  for (std::size_t position : phi_indices(block)) {
    if (auto* phi = std::get_if<MirInst::Phi>(&block.instructions[position].value)) {
      phi->incoming.emplace_back(MirValue{0}, source);
    }
  }
}

}  // namespace

SsaBuilder SsaBuilder::new_() { return SsaBuilder{}; }

void SsaBuilder::rename_block(BlockIndex block) {
  if (visited.contains(block)) return;
  if (defs.size() < cfg.blocks.size()) defs.resize(cfg.blocks.size());
  // The stack stands for the recursion: the top frame is the block being
  // walked; a successor not yet walked is entered and pushed at once, so it
  // is finished before the next successor of its predecessor is taken.
  std::vector<WalkFrame> stack;
  enter_block(*this, mir::opt::graph::existing(cfg, block));
  stack.push_back({block, 0});
  while (!stack.empty()) {
    WalkFrame& frame = stack.back();
    const std::optional<BlockIndex> successor =
        successor_at(cfg.blocks[frame.block].terminator, frame.next_successor);
    if (!successor) {
      stack.pop_back();
      continue;
    }
    ++frame.next_successor;
    append_incoming(cfg, frame.block, *successor);
    if (visited.contains(*successor)) continue;
    enter_block(*this, *successor);
    stack.push_back({*successor, 0});  // `frame` is not used past this point
  }
}

void construct_ssa(ControlFlowGraph& cfg) {
  if (cfg.blocks.empty()) return;
  SsaBuilder builder = SsaBuilder::new_();
  // The builder works on the graph itself rather than a copy: nothing reads
  // the given graph until the builder's blocks come back into it.
  builder.cfg = std::move(cfg);
  std::unordered_set<ShortString> seen_vars;
  for (const BasicBlock& block : builder.cfg.blocks) {
    for (const MirInst& inst : block.instructions) {
      const auto* declare = std::get_if<MirInst::DeclareVar>(&inst.value);
      if (declare == nullptr || !seen_vars.insert(declare->name).second) continue;
      builder.declared_vars.push_back(declare->name);
      builder.stacks.try_emplace(declare->name);
    }
  }
  builder.visited.clear();
  builder.visited.reserve(builder.cfg.blocks.size());
  builder.defs.assign(builder.cfg.blocks.size(), {});
  builder.rename_block(builder.cfg.entry);
  cfg.blocks = std::move(builder.cfg.blocks);
  cfg.entry = builder.cfg.entry;
}

std::vector<std::size_t> phi_indices(const mir::ir::BasicBlock& block) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < block.instructions.size(); ++i) {
    if (std::holds_alternative<MirInst::Phi>(block.instructions[i].value)) positions.push_back(i);
  }
  return positions;
}

}  // namespace mir::ssa
