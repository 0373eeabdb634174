#include "mir/opt/loop_opt.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.hpp"

namespace mir_opt_test {
namespace {

using mir::opt::loop_opt::BlockSet;
using mir::opt::loop_opt::detect_loops;
using mir::opt::loop_opt::dfs_backward;
using mir::opt::loop_opt::dfs_forward;
using mir::opt::loop_opt::find_exits;
using mir::opt::loop_opt::hoist_invariants;
using mir::opt::loop_opt::LoopInfo;
using mir::opt::loop_opt::optimize_loops;

std::vector<BlockIndex> sorted(const BlockSet& set) {
  std::vector<BlockIndex> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<BlockIndex> sorted(std::vector<BlockIndex> list) {
  std::sort(list.begin(), list.end());
  return list;
}

// A loop as text: header, latch, sorted body, preheader, sorted exits.
std::string loop_text(const LoopInfo& loop) {
  std::string out = "header " + std::to_string(loop.header) + " latch " + std::to_string(loop.latch) + " body";
  for (BlockIndex b : sorted(loop.body)) out += " " + std::to_string(b);
  out += " preheader " + (loop.preheader ? std::to_string(*loop.preheader) : std::string("none"));
  out += " exits";
  for (BlockIndex b : sorted(loop.exits)) out += " " + std::to_string(b);
  return out;
}

std::vector<std::string> loop_texts(const MirFunction& f) {
  std::vector<std::string> out;
  for (const LoopInfo& loop : detect_loops(f)) out.push_back(loop_text(loop));
  return out;
}

// A while loop as the lowering builds it: the back edge goes to the header,
// not to the entry block.
MirFunction lowered_while() {
  return function({
      block({declare(0, "i"), const_int(1, 0), store(0, 1)}, go(1)),
      block({load(2, 0), const_int(3, 3), binary(HirBinOp::Lt, 4, 2, 3)}, branch(4, 2, 3)),
      block({load(5, 0), const_int(6, 1), binary(HirBinOp::Add, 7, 5, 6), store(0, 7)}, go(1)),
      block({}, ret()),
  });
}

struct DetectCase {
  const char* name;
  MirFunction function;
  std::vector<std::string> loops;
};

TEST(LoopOpt, Detection) {
  std::vector<DetectCase> cases;
  cases.push_back({"lowered while loop", lowered_while(), {}});
  cases.push_back({"block jumping to itself", function({block({}, go(1)), block({const_int(0, 1)}, go(1))}),
                   {"header 1 latch 1 body 1 preheader 0 exits"}});
  // Block 2 jumps back to the entry; the first Goto to block 0 is block 2
  // itself, so the latch is also the preheader.
  cases.push_back({"jump back to the entry",
                   function({block({const_bool(0, true)}, branch(0, 1, 3)), block({}, go(2)), block({}, go(0)),
                             block({}, ret())}),
                   {"header 0 latch 2 body 0 2 preheader 2 exits 1 3"}});
  cases.push_back({"branch with both targets on itself",
                   function({block({}, go(3)), block({}, ret()), block({}, ret()),
                             block({const_bool(0, true)}, branch(0, 3, 3))}),
                   {"header 3 latch 3 body 3 preheader 0 exits", "header 3 latch 3 body 3 preheader 0 exits"}});
  cases.push_back({"branch staying or leaving",
                   function({block({}, go(1)), block({const_bool(0, true)}, branch(0, 2, 1)), block({}, ret())}),
                   {"header 1 latch 1 body 1 preheader 0 exits 2"}});
  cases.push_back({"unreachable self loop", function({block({}, ret()), block({}, go(1))}), {}});
  cases.push_back({"self loop without preheader",
                   function({block({const_bool(0, true)}, branch(0, 0, 1)), block({}, ret())}),
                   {"header 0 latch 0 body 0 preheader none exits 1"}});
  cases.push_back({"no blocks", function({}), {}});

  for (DetectCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loop_texts(c.function), c.loops);
    // Whatever the graph, the pass leaves the function as it was.
    const std::string before = dump_function(c.function);
    optimize_loops(c.function);
    EXPECT_EQ(dump_function(c.function), before);
  }
}

TEST(LoopOpt, LongChainsDoNotExhaustTheStack) {
  std::vector<BasicBlock> blocks;
  const BlockIndex n = 300000;
  for (BlockIndex b = 0; b + 1 < n; ++b) blocks.push_back(block({}, go(b + 1)));
  blocks.push_back(block({}, go(n - 1)));
  MirFunction f = function(std::move(blocks));
  EXPECT_EQ(loop_texts(f), (std::vector<std::string>{"header 299999 latch 299999 body 299999 preheader 299998 exits"}));

  BlockSet reaching;
  dfs_backward(f.cfg, n - 1, reaching);
  EXPECT_EQ(reaching.size(), n);
}

TEST(LoopOpt, GraphWalks) {
  // 0 -> 1 -> {2, 3}; 2 -> 1; 3 returns; 4 -> 3 is unreachable.
  MirFunction f = function({block({}, go(1)), block({const_bool(0, true)}, branch(0, 2, 3)), block({}, go(1)),
                            block({}, ret()), block({}, go(3))});
  BlockSet forward;
  dfs_forward(f.cfg, 1, forward);
  EXPECT_EQ(sorted(forward), (std::vector<BlockIndex>{1, 2, 3}));

  BlockSet backward;
  dfs_backward(f.cfg, 3, backward);
  EXPECT_EQ(sorted(backward), (std::vector<BlockIndex>{0, 1, 2, 3, 4}));
  BlockSet from_entry;
  dfs_backward(f.cfg, 0, from_entry);
  EXPECT_EQ(sorted(from_entry), (std::vector<BlockIndex>{0}));

  // Walks stop at blocks already visited.
  BlockSet seeded{1};
  dfs_forward(f.cfg, 0, seeded);
  EXPECT_EQ(sorted(seeded), (std::vector<BlockIndex>{0, 1}));

  // Block 1 leads to 3 and 2 leads back into the body: one exit per edge.
  EXPECT_EQ(sorted(find_exits(f.cfg, BlockSet{1, 2})), (std::vector<BlockIndex>{3}));
  EXPECT_EQ(sorted(find_exits(f.cfg, BlockSet{2, 4})), (std::vector<BlockIndex>{1, 3}));
  EXPECT_EQ(sorted(find_exits(f.cfg, BlockSet{0, 2})), (std::vector<BlockIndex>{1, 1}));
}

// A loop whose body is wider than the detector ever forms: header 1, a
// middle block 2, latch 3, preheader 0.
MirFunction wide_loop(std::vector<MirInst> middle) {
  return function({
      block({declare(0, "x")}, go(1)),
      block({const_bool(1, true)}, branch(1, 2, 4)),
      block(std::move(middle), go(3)),
      block({const_int(20, 1)}, go(1)),
      block({}, ret()),
  });
}

LoopInfo wide_loop_info() {
  LoopInfo loop;
  loop.header = 1;
  loop.latch = 3;
  loop.body = {1, 2, 3};
  loop.preheader = 0;
  loop.exits = {4};
  return loop;
}

TEST(LoopOpt, HoistingMovesInvariantInstructionsDefinitionsFirst) {
  // v12 reads v10, which is defined after it in the block: it turns out
  // invariant only in the second sweep, yet must land after v10.
  MirFunction f = wide_loop({
      binary(HirBinOp::Add, 12, 10, 10),
      const_int(10, 2),
      load(11, 0),
      binary(HirBinOp::Add, 13, 11, 10),
      unary(HirUnaryOp::Neg, 14, 12),
      MirInst::Call{MirValue{15}, "g", {10}},
  });
  hoist_invariants(f, wide_loop_info());
  EXPECT_EQ(instructions(f.cfg.blocks[0]),
            (std::vector<std::string>{"declare v0 x: i64", "v10 = const 2", "v12 = add v10, v10", "v14 = neg v12"}));
  EXPECT_EQ(instructions(f.cfg.blocks[2]),
            (std::vector<std::string>{"v11 = load v0", "v13 = add v11, v10", "v15 = call g(v10)"}));
  // Header and latch are never hoisted from.
  EXPECT_EQ(instructions(f.cfg.blocks[1]), (std::vector<std::string>{"v1 = const true"}));
  EXPECT_EQ(instructions(f.cfg.blocks[3]), (std::vector<std::string>{"v20 = const 1"}));
}

TEST(LoopOpt, HoistingNeedsAPreheader) {
  MirFunction f = wide_loop({const_int(10, 2)});
  LoopInfo loop = wide_loop_info();
  loop.preheader.reset();
  const std::string before = dump_function(f);
  hoist_invariants(f, loop);
  EXPECT_EQ(dump_function(f), before);
}

}  // namespace
}  // namespace mir_opt_test
