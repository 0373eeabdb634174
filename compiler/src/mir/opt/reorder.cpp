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

// The estimate by block index, with whether each block received a share
// (the entry counts as having received its 1.0). Blocks are few and
// numbered densely, so plain lists stand in for the table.
struct Estimate {
  std::vector<float> frequency;
  std::vector<bool> reached;
};

Estimate estimate(const ControlFlowGraph& cfg) {
  const std::size_t n = cfg.blocks.size();
  Estimate result{std::vector<float>(n, 0.0f), std::vector<bool>(n, false)};
  if (n == 0) return result;
  const BlockIndex entry = existing(cfg, cfg.entry);
  result.frequency[entry] = 1.0f;
  result.reached[entry] = true;
  std::vector<BlockIndex> stack{entry};
  while (!stack.empty()) {
    const BlockIndex b = stack.back();
    stack.pop_back();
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
    const float share = result.frequency[b] / static_cast<float>(count);
    for (std::size_t i = 0; i < count; ++i) {
      const BlockIndex s = successors[i];
      result.frequency[s] += share;
      if (result.reached[s]) continue;
      result.reached[s] = true;
      stack.push_back(s);
    }
  }
  return result;
}

}  // namespace

FrequencyTable estimate_frequencies(const ControlFlowGraph& cfg) {
  const Estimate dense = estimate(cfg);
  FrequencyTable frequencies;
  for (BlockIndex b = 0; b < dense.frequency.size(); ++b) {
    if (dense.reached[b]) frequencies.emplace(b, dense.frequency[b]);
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

  const std::vector<float> frequency = estimate(cfg).frequency;

  std::vector<BlockIndex> order;
  order.reserve(n);
  order.push_back(entry);
  for (BlockIndex b = 0; b < n; ++b) {
    if (b != entry) order.push_back(b);
  }
  // compare_by_frequency over the lists. The estimate is a sum of halves of
  // 1.0, never NaN, so no two blocks compare equal and a plain sort gives
  // the one order a stable sort would.
  std::sort(order.begin() + 1, order.end(), [&](BlockIndex a, BlockIndex b) {
    if (frequency[a] != frequency[b]) return frequency[a] > frequency[b];
    return a < b;
  });

  std::vector<BlockIndex> remap(n);
  std::vector<BasicBlock> blocks;
  blocks.reserve(n);
  for (BlockIndex position = 0; position < n; ++position) {
    remap[order[position]] = position;
    blocks.push_back(std::move(cfg.blocks[order[position]]));
  }
  cfg.blocks = std::move(blocks);
  cfg.entry = remap[entry];

  for (BlockIndex position = 0; position < n; ++position) {
    BasicBlock& block = cfg.blocks[position];
    block.id = position;
    if (auto* go = std::get_if<Terminator::Goto>(&block.terminator.value)) {
      go->target = remap[existing(cfg, go->target)];
    } else if (auto* branch = std::get_if<Terminator::Branch>(&block.terminator.value)) {
      branch->then_block = remap[existing(cfg, branch->then_block)];
      branch->else_block = remap[existing(cfg, branch->else_block)];
    }
  }
}

}  // namespace mir::opt::reorder
