#include "mir/opt/vectorize.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace mir_opt_test {
namespace {

using mir::opt::vectorize::find_vector_loops;
using mir::opt::vectorize::has_vector_hints;
using mir::opt::vectorize::vectorize;

// Blocks 0 (Goto 1), 1 (Load; Branch to 2 and 3), 2 (Store; Branch to 1 and
// 3), 3 (Return). Block 2's branch back to 1 closes a loop.
MirFunction hand_built_loop(bool with_memory) {
  std::vector<MirInst> header{const_bool(1, true)};
  std::vector<MirInst> latch{const_bool(3, false)};
  if (with_memory) {
    header.insert(header.begin(), load(2, 0));
    latch.push_back(store(0, 3));
  }
  return function({
      block({declare(0, "x")}, go(1)),
      block(std::move(header), branch(1, 2, 3)),
      block(std::move(latch), branch(3, 1, 3)),
      block({}, ret()),
  });
}

TEST(Vectorize, MarksALoopThatTouchesMemory) {
  MirFunction f = hand_built_loop(true);
  auto loops = find_vector_loops(f);
  ASSERT_EQ(loops.size(), 1u);
  // Block 0 leads into the header but the walk never passes the header.
  EXPECT_EQ(loops[0].body, (std::set<BlockIndex>{1, 2}));
  EXPECT_EQ(loops[0].latch, 2u);
  EXPECT_FALSE(loops[0].has_phi);

  vectorize(f);
  EXPECT_EQ(instructions(f.cfg.blocks[1]),
            (std::vector<std::string>{"vector_hint width 4, mem_ops 2, trip 0", "v2 = load v0", "v1 = const true"}));
  // Nothing else changes.
  MirFunction expected = hand_built_loop(true);
  expected.cfg.blocks[1].instructions.insert(expected.cfg.blocks[1].instructions.begin(),
                                             MirInst{MirInst::VectorHint{4, 2, 0}});
  EXPECT_EQ(dump_function(f), dump_function(expected));
}

TEST(Vectorize, LeavesLoopsWithoutMemoryAndLoweredLoopsAlone) {
  MirFunction no_memory = hand_built_loop(false);
  MirFunction lowered = function({
      block({declare(0, "i"), const_int(1, 0), store(0, 1)}, go(1)),
      block({load(2, 0), const_int(3, 3), binary(HirBinOp::Lt, 4, 2, 3)}, branch(4, 2, 3)),
      block({load(5, 0), const_int(6, 1), binary(HirBinOp::Add, 7, 5, 6), store(0, 7)}, go(1)),
      block({}, ret()),
  });
  for (MirFunction* f : {&no_memory, &lowered}) {
    const std::string before = dump_function(*f);
    vectorize(*f);
    EXPECT_EQ(dump_function(*f), before);
  }
}

// Header 1 with a two-entry phi and `header_consts`; body block 2 with
// v10 = add v10, v11 where v11 = const step; latch 2 branches back to 1.
MirFunction counted_loop(std::int64_t step, std::vector<MirInst> header_consts, bool step_on_left = false) {
  std::vector<MirInst> header{phi(5, {{1, 0}, {10, 2}})};
  for (MirInst& c : header_consts) header.push_back(std::move(c));
  header.push_back(const_bool(6, true));
  return function({
      block({declare(0, "x"), const_int(1, 0)}, go(1)),
      block(std::move(header), branch(6, 2, 3)),
      block({load(9, 0), const_int(11, step),
             step_on_left ? binary(HirBinOp::Add, 10, 11, 10) : binary(HirBinOp::Add, 10, 10, 11), store(0, 10)},
            branch(6, 1, 3)),
      block({}, ret()),
  });
}

struct TripCase {
  const char* name;
  MirFunction function;
  std::string hint;
};

TEST(Vectorize, TripCounts) {
  std::vector<TripCase> cases;
  cases.push_back({"step 2, bound 10", counted_loop(2, {const_int(10, 10)}), "vector_hint width 4, mem_ops 2, trip 5"});
  cases.push_back(
      {"constant on the left", counted_loop(3, {const_int(10, 10)}, true), "vector_hint width 4, mem_ops 2, trip 3"});
  cases.push_back({"quotient 0", counted_loop(2, {const_int(10, 1)}), "vector_hint width 4, mem_ops 2, trip 0"});
  cases.push_back({"negative bound", counted_loop(2, {const_int(10, -8)}), "vector_hint width 4, mem_ops 2, trip 0"});
  cases.push_back({"step below 1", counted_loop(-2, {const_int(10, -10)}), "vector_hint width 4, mem_ops 2, trip 0"});
  cases.push_back({"no bound in the header", counted_loop(2, {}), "vector_hint width 4, mem_ops 2, trip 0"});
  // Without a qualifying Add the phi is the induction with step 1 and the
  // bound is the header's constant with destination 0.
  {
    MirFunction f = counted_loop(2, {});
    f.cfg.blocks[2].instructions[2] = binary(HirBinOp::Sub, 10, 10, 11);
    f.cfg.blocks[1].instructions.insert(f.cfg.blocks[1].instructions.begin() + 1, const_int(0, 7));
    cases.push_back({"phi only", std::move(f), "vector_hint width 4, mem_ops 2, trip 7"});
  }
  // The step constant must sit in the Add's own block.
  {
    MirFunction f = counted_loop(2, {const_int(10, 10), const_int(12, 5)});
    f.cfg.blocks[2].instructions[2] = binary(HirBinOp::Add, 10, 10, 12);
    f.cfg.blocks[1].instructions.insert(f.cfg.blocks[1].instructions.begin() + 1, const_int(0, 9));
    cases.push_back({"step constant elsewhere", std::move(f), "vector_hint width 4, mem_ops 2, trip 9"});
  }
  // A phi with three entries is no loop phi: no trip count.
  {
    MirFunction f = counted_loop(2, {const_int(10, 10)});
    std::get<MirInst::Phi>(f.cfg.blocks[1].instructions[0].value).incoming.push_back({1, 0});
    cases.push_back({"three-entry phi", std::move(f), "vector_hint width 4, mem_ops 2, trip 0"});
  }

  for (TripCase& c : cases) {
    SCOPED_TRACE(c.name);
    vectorize(c.function);
    ASSERT_FALSE(c.function.cfg.blocks[1].instructions.empty());
    EXPECT_EQ(inst_text(c.function.cfg.blocks[1].instructions[0]), c.hint);
    // The header's own instructions follow the hint.
    EXPECT_TRUE(std::holds_alternative<MirInst::Phi>(c.function.cfg.blocks[1].instructions[1].value));
  }
}

TEST(Vectorize, LoopsSharingAHeaderGetOneHintEachLaterFirst) {
  // Blocks 2 and 3 both branch back to 1. The loop closed by 2 holds blocks
  // 1 and 2 (two memory operations); the one closed by 3 also holds 2, which
  // reaches 3 (four).
  MirFunction f = function({
      block({declare(0, "x")}, go(1)),
      block({load(1, 0), const_bool(2, true)}, branch(2, 2, 4)),
      block({store(0, 1)}, branch(2, 1, 3)),
      block({store(0, 1), store(0, 1)}, branch(2, 1, 4)),
      block({}, ret()),
  });
  vectorize(f);
  EXPECT_EQ(instructions(f.cfg.blocks[1]),
            (std::vector<std::string>{"vector_hint width 4, mem_ops 4, trip 0", "vector_hint width 4, mem_ops 2, trip 0",
                                      "v1 = load v0", "v2 = const true"}));
}

TEST(Vectorize, ABranchWithBothTargetsBelowIsAnalysedTwice) {
  MirFunction f = function({
      block({declare(0, "x"), const_bool(1, true)}, go(1)),
      block({load(2, 0)}, go(2)),
      block({store(0, 2)}, branch(1, 0, 1)),
  });
  vectorize(f);
  // Header 0: body {0, 1, 2}; header 1: body {1, 2}.
  EXPECT_EQ(instructions(f.cfg.blocks[0]).front(), "vector_hint width 4, mem_ops 2, trip 0");
  EXPECT_EQ(instructions(f.cfg.blocks[1]).front(), "vector_hint width 4, mem_ops 2, trip 0");
  EXPECT_EQ(f.cfg.blocks[0].instructions.size(), 3u);
  EXPECT_EQ(f.cfg.blocks[1].instructions.size(), 2u);
}

TEST(VectorHints, AreFoundInAnyBlockAtAnyPosition) {
  EXPECT_FALSE(has_vector_hints(function({})));
  EXPECT_FALSE(has_vector_hints(hand_built_loop(true)));

  MirFunction marked = hand_built_loop(true);
  vectorize(marked);
  EXPECT_TRUE(has_vector_hints(marked));
  // A loop without memory operations gets no hint.
  MirFunction unmarked = hand_built_loop(false);
  vectorize(unmarked);
  EXPECT_FALSE(has_vector_hints(unmarked));

  // Put by hand into the last block, after other instructions.
  MirFunction late = hand_built_loop(true);
  late.cfg.blocks[3].instructions = {const_int(7, 1), MirInst{MirInst::VectorHint{4, 0, 0}}};
  EXPECT_TRUE(has_vector_hints(late));
}

}  // namespace
}  // namespace mir_opt_test
