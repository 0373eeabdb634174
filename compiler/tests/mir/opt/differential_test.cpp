// The optimiser's passes keep their tables in lists indexed by value number
// and block index, and skip work that cannot find anything. These tests run
// them against straightforward forms kept here (tables as maps, every step
// carried out) over many random graphs and programs, and expect the same
// results.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "mir/ir.hpp"
#include "mir/lower.hpp"
#include "mir/opt/const_fold.hpp"
#include "mir/opt/loop_opt.hpp"
#include "mir/opt/opt.hpp"
#include "mir/opt/reorder.hpp"
#include "fixtures.hpp"
#include "program_generator.hpp"

namespace mir_opt_test {
namespace {

using mir::ir::BasicBlock;
using mir::ir::BlockIndex;
using mir::ir::ControlFlowGraph;
using mir::ir::MirFunction;
using mir::ir::MirInst;
using mir::ir::MirValue;
using mir::ir::Terminator;
using mir::opt::loop_opt::BlockSet;
using mir::opt::loop_opt::LoopInfo;

// A random graph of 1 to 12 blocks: each block holds one constant naming
// it and ends in a Goto, a Branch, a Return or Unreachable to any block;
// the entry is block 0 or, now and then, another block.
MirFunction random_graph(std::mt19937_64& rng) {
  const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 12)(rng);
  auto any_block = [&] { return std::uniform_int_distribution<BlockIndex>(0, n - 1)(rng); };
  std::vector<BasicBlock> blocks;
  for (std::size_t i = 0; i < n; ++i) {
    Terminator end;
    switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
      case 0:
      case 1: end = go(any_block()); break;
      case 2:
      case 3: end = branch(0, any_block(), any_block()); break;
      case 4: end = ret(); break;
      default: break;  // Unreachable
    }
    blocks.push_back(block({const_int(static_cast<MirValue>(i), static_cast<std::int64_t>(i))}, std::move(end)));
  }
  MirFunction f = function(std::move(blocks));
  if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) f.cfg.entry = any_block();
  return f;
}

// Block layout with a table keyed by block index and a stable sort by
// compare_by_frequency: the form the pass must match.
void reference_layout(MirFunction& function) {
  ControlFlowGraph& cfg = function.cfg;
  const std::size_t n = cfg.blocks.size();
  if (n < 2) return;
  const BlockIndex entry = cfg.entry;
  const mir::opt::reorder::FrequencyTable frequencies = mir::opt::reorder::estimate_frequencies(cfg);
  std::vector<BlockIndex> order{entry};
  for (BlockIndex b = 0; b < n; ++b) {
    if (b != entry) order.push_back(b);
  }
  std::stable_sort(order.begin() + 1, order.end(), [&](BlockIndex a, BlockIndex b) {
    return mir::opt::reorder::compare_by_frequency(frequencies, a, b);
  });
  std::vector<BlockIndex> remap(n);
  std::vector<BasicBlock> blocks;
  for (BlockIndex position = 0; position < n; ++position) {
    remap[order[position]] = position;
    blocks.push_back(std::move(cfg.blocks[order[position]]));
  }
  cfg.blocks = std::move(blocks);
  cfg.entry = remap[entry];
  for (BlockIndex position = 0; position < n; ++position) {
    BasicBlock& b = cfg.blocks[position];
    b.id = position;
    if (auto* g = std::get_if<Terminator::Goto>(&b.terminator.value)) g->target = remap[g->target];
    if (auto* br = std::get_if<Terminator::Branch>(&b.terminator.value)) {
      br->then_block = remap[br->then_block];
      br->else_block = remap[br->else_block];
    }
  }
}

// The frequencies the estimate gives, worked out with a table and a set
// keyed by block index.
mir::opt::reorder::FrequencyTable reference_frequencies(const ControlFlowGraph& cfg) {
  mir::opt::reorder::FrequencyTable frequencies;
  frequencies[cfg.entry] = 1.0f;
  std::unordered_set<BlockIndex> visited{cfg.entry};
  std::vector<BlockIndex> stack{cfg.entry};
  while (!stack.empty()) {
    const BlockIndex b = stack.back();
    stack.pop_back();
    const std::vector<BlockIndex> next = cfg.successors(b);
    if (next.empty()) continue;
    const float share = frequencies[b] / static_cast<float>(next.size());
    for (BlockIndex s : next) {
      frequencies[s] += share;
      if (visited.insert(s).second) stack.push_back(s);
    }
  }
  return frequencies;
}

// Loop detection with the whole reachable set worked out for every graph.
std::vector<LoopInfo> reference_loops(const MirFunction& function) {
  const ControlFlowGraph& cfg = function.cfg;
  const std::size_t n = cfg.blocks.size();
  if (n == 0) return {};
  BlockSet reachable;
  mir::opt::loop_opt::dfs_forward(cfg, cfg.entry, reachable);
  std::vector<std::optional<BlockIndex>> first_goto(n);
  for (BlockIndex b = 0; b < n; ++b) {
    const auto* g = std::get_if<Terminator::Goto>(&cfg.blocks[b].terminator.value);
    if (g && !first_goto[g->target]) first_goto[g->target] = b;
  }
  auto make = [&](BlockIndex header, BlockIndex latch) {
    LoopInfo loop;
    loop.header = header;
    loop.latch = latch;
    loop.body = {header, latch};
    loop.exits = mir::opt::loop_opt::find_exits(cfg, loop.body);
    loop.preheader = first_goto[header];
    return loop;
  };
  std::vector<LoopInfo> loops;
  for (BlockIndex v = 0; v < n; ++v) {
    if (!reachable.contains(v)) continue;
    const Terminator& term = cfg.blocks[v].terminator;
    if (const auto* g = std::get_if<Terminator::Goto>(&term.value)) {
      if (g->target == v) {
        loops.push_back(make(v, v));
      } else if (g->target == cfg.entry) {
        loops.push_back(make(cfg.entry, v));
      }
    }
    if (const auto* br = std::get_if<Terminator::Branch>(&term.value)) {
      if (br->then_block == v) loops.push_back(make(v, v));
      if (br->else_block == v) loops.push_back(make(v, v));
    }
  }
  return loops;
}

std::string loops_text(const std::vector<LoopInfo>& loops) {
  std::string out;
  for (const LoopInfo& loop : loops) {
    std::vector<BlockIndex> body(loop.body.begin(), loop.body.end());
    std::sort(body.begin(), body.end());
    std::vector<BlockIndex> exits = loop.exits;
    std::sort(exits.begin(), exits.end());
    out += "header " + std::to_string(loop.header) + " latch " + std::to_string(loop.latch) + " body";
    for (BlockIndex b : body) out += " " + std::to_string(b);
    out += " preheader " + (loop.preheader ? std::to_string(*loop.preheader) : std::string("none")) + " exits";
    for (BlockIndex b : exits) out += " " + std::to_string(b);
    out += "\n";
  }
  return out;
}

// The graph and the entry, for messages.
std::string graph_text(const MirFunction& f) {
  return "entry " + std::to_string(f.cfg.entry) + "\n" + mir::ir::dump_function(f);
}

TEST(Differential, LayoutMatchesTheTableForm) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 3000; ++round) {
    MirFunction fast = random_graph(rng);
    MirFunction reference = fast;
    SCOPED_TRACE(graph_text(fast));
    EXPECT_EQ(mir::opt::reorder::estimate_frequencies(fast.cfg), reference_frequencies(fast.cfg));
    mir::opt::reorder::optimize_layout(fast);
    reference_layout(reference);
    EXPECT_EQ(fast.cfg.entry, reference.cfg.entry);
    EXPECT_EQ(mir::ir::dump_function(fast), mir::ir::dump_function(reference));
  }
}

TEST(Differential, LoopDetectionMatchesTheFullWalk) {
  std::mt19937_64 rng(11);
  int found = 0;
  for (int round = 0; round < 3000; ++round) {
    const MirFunction f = random_graph(rng);
    SCOPED_TRACE(graph_text(f));
    const std::string expected = loops_text(reference_loops(f));
    EXPECT_EQ(loops_text(mir::opt::loop_opt::detect_loops(f)), expected);
    if (!expected.empty()) ++found;
  }
  // Both kinds of graph must come up: with loops and without.
  EXPECT_GT(found, 300);
  EXPECT_LT(found, 2700);
}

// `f` with every value number v replaced by v * stride + offset, so that
// its numbers lie far beyond its instruction count.
MirFunction spread_numbers(MirFunction f, MirValue stride, MirValue offset) {
  auto spread = [&](MirValue& v) { v = v * stride + offset; };
  for (BasicBlock& b : f.cfg.blocks) {
    for (MirInst& inst : b.instructions) {
      std::visit(
          [&](auto& i) {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, MirInst::DeclareVar>) spread(i.var);
            if constexpr (std::is_same_v<T, MirInst::Load>) {
              spread(i.dest);
              spread(i.var);
            }
            if constexpr (std::is_same_v<T, MirInst::Store>) {
              spread(i.var);
              spread(i.value);
            }
            if constexpr (std::is_same_v<T, MirInst::Binary>) {
              spread(i.dest);
              spread(i.lhs);
              spread(i.rhs);
            }
            if constexpr (std::is_same_v<T, MirInst::Unary>) {
              spread(i.dest);
              spread(i.operand);
            }
            if constexpr (std::is_same_v<T, MirInst::Call> || std::is_same_v<T, MirInst::Inlined>) {
              if (i.dest) spread(*i.dest);
              for (MirValue& a : i.args) spread(a);
            }
            if constexpr (std::is_same_v<T, MirInst::ConstInt> || std::is_same_v<T, MirInst::ConstFloat> ||
                          std::is_same_v<T, MirInst::ConstString> || std::is_same_v<T, MirInst::ConstBool>) {
              spread(i.dest);
            }
            if constexpr (std::is_same_v<T, MirInst::Print>) {
              spread(i.arg);
              if (i.dest) spread(*i.dest);
            }
          },
          inst.value);
    }
    if (auto* br = std::get_if<Terminator::Branch>(&b.terminator.value)) spread(br->cond);
    if (auto* r = std::get_if<Terminator::Return>(&b.terminator.value)) {
      if (r->value) spread(*r->value);
    }
  }
  return f;
}

// Values numbered far beyond the instruction count take the folder's other
// table; the folding must come out the same either way.
TEST(Differential, FoldingDoesNotDependOnHowValuesAreNumbered) {
  constexpr MirValue stride = 4099;
  constexpr MirValue offset = 1000003;
  int folded = 0;
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    ProgramGenerator generator(seed);
    auto lowered = mir::lower::lower_function(generator.program());
    ASSERT_TRUE(lowered.ok()) << lowered.error();
    MirFunction dense = std::move(lowered).value();
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + mir::ir::dump_function(dense));
    MirFunction sparse = spread_numbers(dense, stride, offset);
    const std::string before = mir::ir::dump_function(dense);
    mir::opt::const_fold::fold_constants(dense);
    mir::opt::const_fold::fold_constants(sparse);
    EXPECT_EQ(mir::ir::dump_function(sparse), mir::ir::dump_function(spread_numbers(dense, stride, offset)));
    if (mir::ir::dump_function(dense) != before) ++folded;
  }
  EXPECT_GT(folded, 100);
}

}  // namespace
}  // namespace mir_opt_test
