#include "mir/opt/reorder.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "common/fatal.hpp"
#include "mir/opt/graph.hpp"

namespace mir::opt::reorder {

namespace {

using graph::existing;
using mir::ir::BasicBlock;
using mir::ir::ControlFlowGraph;
using mir::ir::Terminator;

float frequency_of(const FrequencyTable& frequencies, BlockIndex block) {
  auto it = frequencies.find(block);
  return it == frequencies.end() ? 0.0f : it->second;
}

// What the layout knows of each block, by block index: the estimate, whether
// the block received a share (the entry counts as having received its 1.0),
// and its new position. Blocks are few and numbered densely, so one list
// stands in for the tables.
struct BlockInfo {
  float frequency = 0.0f;
  bool reached = false;
  BlockIndex position = 0;
};

// The estimate (see estimate_frequencies); `work` is room for the walk.
std::vector<BlockInfo> estimate(const ControlFlowGraph& cfg, std::vector<BlockIndex>& work) {
  const std::size_t n = cfg.blocks.size();
  std::vector<BlockInfo> info(n);
  if (n == 0) return info;
  const BlockIndex entry = existing(cfg, cfg.entry);
  info[entry].frequency = 1.0f;
  info[entry].reached = true;
  work.assign(1, entry);
  while (!work.empty()) {
    const BlockIndex b = work.back();
    work.pop_back();
    // Goto gives [target]; Branch [then, else], two entries even when both
    // are the same block, which then receives both halves.
    BlockIndex successors[2];
    std::size_t count = 0;
    const Terminator& term = cfg.blocks[b].terminator;
    if (const auto* go = std::get_if<Terminator::Goto>(&term.value)) {
      successors[count++] = existing(cfg, go->target);
    } else if (const auto* branch = std::get_if<Terminator::Branch>(&term.value)) {
      successors[count++] = existing(cfg, branch->then_block);
      successors[count++] = existing(cfg, branch->else_block);
    }
    if (count == 0) continue;
    const float share = info[b].frequency / static_cast<float>(count);
    for (std::size_t i = 0; i < count; ++i) {
      BlockInfo& successor = info[successors[i]];
      successor.frequency += share;
      if (successor.reached) continue;
      successor.reached = true;
      work.push_back(successors[i]);
    }
  }
  return info;
}

}  // namespace

FrequencyTable estimate_frequencies(const ControlFlowGraph& cfg) {
  std::vector<BlockIndex> work;
  const std::vector<BlockInfo> info = estimate(cfg, work);
  FrequencyTable frequencies;
  for (BlockIndex b = 0; b < info.size(); ++b) {
    if (info[b].reached) frequencies.emplace(b, info[b].frequency);
  }
  return frequencies;
}

bool compare_by_frequency(const FrequencyTable& frequencies, BlockIndex a, BlockIndex b) {
  const float fa = frequency_of(frequencies, a);
  const float fb = frequency_of(frequencies, b);
  if (fa > fb) return true;
  if (fb > fa) return false;
  return a < b;
}

void optimize_layout(mir::ir::MirFunction& function) {
  ControlFlowGraph& cfg = function.cfg;
  const std::size_t n = cfg.blocks.size();
  if (n < 2) return;
  const BlockIndex entry = existing(cfg, cfg.entry);

  // The walk's room serves as the new order afterwards.
  std::vector<BlockIndex> order;
  order.reserve(n);
  std::vector<BlockInfo> info = estimate(cfg, order);

  order.clear();
  order.push_back(entry);
  for (BlockIndex b = 0; b < n; ++b) {
    if (b != entry) order.push_back(b);
  }
  // compare_by_frequency over the lists. The estimate is a sum of halves of
  // 1.0, never NaN, so no two blocks compare equal and a plain sort gives
  // the one order a stable sort would.
  std::sort(order.begin() + 1, order.end(), [&](BlockIndex a, BlockIndex b) {
    if (info[a].frequency != info[b].frequency) return info[a].frequency > info[b].frequency;
    return a < b;
  });

  std::vector<BasicBlock> blocks;
  blocks.reserve(n);
  for (BlockIndex position = 0; position < n; ++position) {
    info[order[position]].position = position;
    blocks.push_back(std::move(cfg.blocks[order[position]]));
  }
  cfg.blocks = std::move(blocks);
  cfg.entry = info[entry].position;

  for (BlockIndex position = 0; position < n; ++position) {
    BasicBlock& block = cfg.blocks[position];
    block.id = position;
    if (auto* go = std::get_if<Terminator::Goto>(&block.terminator.value)) {
      go->target = info[existing(cfg, go->target)].position;
    } else if (auto* branch = std::get_if<Terminator::Branch>(&block.terminator.value)) {
      branch->then_block = info[existing(cfg, branch->then_block)].position;
      branch->else_block = info[existing(cfg, branch->else_block)].position;
    }
  }
}

}  // namespace mir::opt::reorder
