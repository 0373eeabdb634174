/*
 * Checks the MIR data structures directly, with no lowering involved. It covers the successor and
 * predecessor queries on a control-flow graph and what add_block returns. It checks deep copy,
 * equality and text output of the recursive MirType, the exact text dump_function prints for every
 * instruction and terminator kind, and the shared debug_text form. It ends with argument_values,
 * which reads parameter bindings from the entry block.
 */
#include "mir/ir.hpp"

#include <gtest/gtest.h>

#include "common/debug_text.hpp"

namespace {

using namespace mir::ir;

// Builds a block that holds only a terminator and an id, leaving its instruction list
// default-constructed, so graph tests depend on terminators alone.
BasicBlock block_ending(Terminator terminator, BlockIndex id) {
  BasicBlock block;
  block.terminator = std::move(terminator);
  block.id = id;
  return block;
}

// bb0: branch v0 -> bb1, bb1; bb1: goto bb2; bb2: return; bb3: unreachable
ControlFlowGraph sample_graph() {
  // bb0's Branch names bb1 as both targets. The graph therefore has a duplicate edge into bb1, and
  // bb3 has no incoming edge at all.
  ControlFlowGraph cfg;
  cfg.add_block(block_ending(Terminator::Branch{0, 1, 1}, 0));
  cfg.add_block(block_ending(Terminator::Goto{2}, 1));
  cfg.add_block(block_ending(Terminator::Return{}, 2));
  cfg.add_block(block_ending(Terminator::Unreachable{}, 3));
  return cfg;
}

TEST(ControlFlowGraph, SuccessorsFollowTheTerminator) {
  ControlFlowGraph cfg = sample_graph();
  // Branch{0, 1, 1} is condition v0, then the two targets. Both targets are kept, so a branch to
  // one block twice lists it twice.
  EXPECT_EQ(cfg.successors(0), (std::vector<BlockIndex>{1, 1}));
  EXPECT_EQ(cfg.successors(1), (std::vector<BlockIndex>{2}));
  EXPECT_TRUE(cfg.successors(2).empty());
  EXPECT_TRUE(cfg.successors(3).empty());
}

TEST(ControlFlowGraph, PredecessorsListEachJumpingBlockOnce) {
  ControlFlowGraph cfg = sample_graph();
  // bb0 reaches bb1 along two edges, yet it is listed only once, because predecessors holds each
  // jumping block once, unlike successors.
  EXPECT_EQ(cfg.predecessors(1), (std::vector<BlockIndex>{0}));
  EXPECT_EQ(cfg.predecessors(2), (std::vector<BlockIndex>{1}));
  EXPECT_TRUE(cfg.predecessors(0).empty());
  EXPECT_TRUE(cfg.predecessors(3).empty());
  // Asking about an index past the end of the list gives an empty result rather than failing.
  EXPECT_TRUE(cfg.predecessors(99).empty());

  // Several predecessors come in block order.
  cfg.blocks[3].terminator = Terminator::Branch{0, 2, 0};
  // After these edits, bb0, bb1 and bb3 all reach bb2. Getting {0, 1, 3} shows that predecessors
  // are gathered by scanning blocks in list order, whatever order the edges were added in.
  cfg.blocks[0].terminator = Terminator::Goto{2};
  EXPECT_EQ(cfg.predecessors(2), (std::vector<BlockIndex>{0, 1, 3}));
}

TEST(ControlFlowGraph, AddBlockReturnsThePositionAndKeepsTheId) {
  ControlFlowGraph cfg;
  // add_block returns the block's position in the list, not its id field. Both blocks claim id 7
  // and still get 0 and 1, and the id is stored unchanged.
  EXPECT_EQ(cfg.add_block(block_ending(Terminator::Return{}, 7)), 0u);
  EXPECT_EQ(cfg.add_block(block_ending(Terminator::Return{}, 7)), 1u);
  EXPECT_EQ(cfg.blocks[1].id, 7u);
}

TEST(MirType, CopyIsDeepAndEqual) {
  // An Array of 8 pointers to I64. The element and the pointee sit behind pointers, so a deep copy
  // must allocate new nested nodes.
  MirType original = MirType::array(8, MirType::ptr(MirType::I64{}));
  MirType copy = original;
  EXPECT_EQ(copy, original);
  auto& array = std::get<MirType::Array>(copy.value);
  EXPECT_EQ(array.size, 8u);
  // The different element addresses show that copying duplicates the nested node rather than
  // sharing it with the original.
  EXPECT_NE(array.element.get(), std::get<MirType::Array>(original.value).element.get());

  // Changing the copy's innermost type leaves the original as it was.
  std::get<MirType::Ptr>(array.element->value).pointee->value = MirType::F64{};
  EXPECT_NE(copy, original);
  EXPECT_EQ(common::debug_text(original), "Array { size: 8, element: Ptr(I64) }");
  EXPECT_EQ(common::debug_text(copy), "Array { size: 8, element: Ptr(F64) }");
  // clone produces a value equal to its source.
  EXPECT_EQ(clone(original), original);
}

TEST(MirType, EqualityComparesSizesAndVariants) {
  EXPECT_EQ(MirType(MirType::Str{}), MirType(MirType::Str{}));
  EXPECT_NE(MirType(MirType::Str{}), MirType(MirType::I64{}));
  // Two arrays that differ only in size are unequal, and so are two pointers that differ only in
  // nesting depth.
  EXPECT_NE(MirType::array(2, MirType::I64{}), MirType::array(3, MirType::I64{}));
  EXPECT_NE(MirType::ptr(MirType::I64{}), MirType::ptr(MirType::ptr(MirType::I64{})));
}

TEST(MirType, DeeplyNestedTypesCopyCompareAndDropWithoutRecursion) {
  MirType deep = MirType::Bool{};
  // Builds 200000 layers that alternate between Ptr and Array. The test expects copying, equality,
  // debug_write and destroying both values at scope end to finish at this depth.
  for (int i = 0; i < 200000; ++i) {
    deep = (i % 2 == 0) ? MirType::ptr(std::move(deep)) : MirType::array(2, std::move(deep));
  }
  MirType copy = deep;
  EXPECT_EQ(copy, deep);
  std::string text;
  debug_write(text, copy);
  // The outermost layer comes from i = 199999, which is odd, so it is an Array of size 2 whose
  // element, from i = 199998, is a Ptr. Only the first 28 characters are compared.
  EXPECT_EQ(text.substr(0, 28), "Array { size: 2, element: Pt");
  // type_text uses a lowercase source-like form with the size last, unlike the debug_text form
  // above.
  EXPECT_EQ(type_text(MirType::array(4, MirType::ptr(MirType::F64{}))), "array<ptr<f64>; 4>");
}

TEST(MirValue, TextIsVAndTheNumber) {
  EXPECT_EQ(value_text(0), "v0");
  // The largest 32-bit unsigned number is printed in full after the v, with no sign or truncation.
  EXPECT_EQ(value_text(4294967295u), "v4294967295");
}

TEST(MirFunction, DumpShowsEveryInstructionAndTerminator) {
  // The block lists every MirInst kind once, so a change to any one printer shows up in the
  // expected text below.
  MirFunction f;
  f.name = "sample";
  f.params = {MirType::I64{}, MirType::ptr(MirType::Str{})};
  f.ret_type = MirType::F64{};
  BasicBlock b0;
  b0.instructions = {
      MirInst::DeclareVar{0, "x", MirType::I64{}},
      MirInst::Store{0, 1},
      MirInst::Load{2, 0},
      MirInst::Binary{HirBinOp::Le, 3, 1, 2},
      MirInst::Unary{HirUnaryOp::Not, 4, 3},
      MirInst::Call{5, "f", {1, 2}},
      MirInst::Call{std::nullopt, "g", {}},
      MirInst::ConstInt{6, -7},
      MirInst::ConstFloat{7, 2.5},
      MirInst::ConstString{8, "a\"b"},
      MirInst::ConstBool{9, true},
      MirInst::Phi{10, {{1, 0}, {2, 1}}},
      MirInst::VectorHint{4, 2, 3},
      MirInst::Print{true, 8, 11, MirType::Str{}},
      MirInst::Print{false, 6, std::nullopt, MirType::I64{}},
      MirInst::Inlined{12, {1}},
  };
  // The condition is v3, with bb1 as the true target and bb2 as the false one.
  b0.terminator = Terminator::Branch{3, 1, 2};
  f.cfg.add_block(std::move(b0));
  f.cfg.add_block(block_ending(Terminator::Goto{2}, 1));
  f.cfg.add_block(block_ending(Terminator::Return{6}, 2));
  f.cfg.add_block(block_ending(Terminator::Return{}, 3));
  f.cfg.add_block(block_ending(Terminator::Unreachable{}, 4));
  // The header shows the parameter and return types, and each block prints as bbN in list order.
  // Instructions are indented by two spaces, and the terminator comes last. A Call with no
  // destination and a Print with no result drop the "vN = " prefix. The string constant is printed
  // with its quote escaped.
  EXPECT_EQ(dump_function(f),
            "fn sample(i64, ptr<str>) -> f64 {\n"
            "bb0:\n"
            "  declare v0 x: i64\n"
            "  store v0, v1\n"
            "  v2 = load v0\n"
            "  v3 = le v1, v2\n"
            "  v4 = not v3\n"
            "  v5 = call f(v1, v2)\n"
            "  call g()\n"
            "  v6 = const -7\n"
            "  v7 = const 2.5\n"
            "  v8 = const \"a\\\"b\"\n"
            "  v9 = const true\n"
            "  v10 = phi [v1, bb0], [v2, bb1]\n"
            "  vector_hint width 4, mem_ops 2, trip 3\n"
            "  v11 = println v8: str\n"
            "  print v6: i64\n"
            "  v12 = inlined(v1)\n"
            "  branch v3, bb1, bb2\n"
            "bb1:\n"
            "  goto bb2\n"
            "bb2:\n"
            "  return v6\n"
            "bb3:\n"
            "  return\n"
            "bb4:\n"
            "  unreachable\n"
            "}\n");
}

TEST(MirFunction, DebugTextFollowsTheSharedScheme) {
  // debug_text prints value and block numbers bare, without the v or bb prefix. Optionals show as
  // None or Some(...), lists show in brackets, and phi inputs show as (value, block) pairs.
  EXPECT_EQ(common::debug_text(MirInst(MirInst::Load{2, 0})), "Load { dest: 2, var: 0 }");
  EXPECT_EQ(common::debug_text(MirInst(MirInst::Call{std::nullopt, "f", {1}})),
            "Call { dest: None, func: \"f\", args: [1] }");
  EXPECT_EQ(common::debug_text(MirInst(MirInst::Binary{HirBinOp::Mod, 3, 1, 2})),
            "Binary { op: Mod, dest: 3, lhs: 1, rhs: 2 }");
  EXPECT_EQ(common::debug_text(MirInst(MirInst::Phi{4, {{1, 0}}})), "Phi { dest: 4, incoming: [(1, 0)] }");
  EXPECT_EQ(common::debug_text(Terminator(Terminator::Return{5})), "Return(Some(5))");
  EXPECT_EQ(common::debug_text(Terminator(Terminator::Goto{1})), "Goto(1)");
  MirModule module;
  module.name = "main";
  module.target = driver::target::Target::Game;
  EXPECT_EQ(common::debug_text(module), "MirModule { name: \"main\", functions: [], target: Game }");
}

TEST(MirFunction, ArgumentValuesReadTheEntryStores) {
  // argument_values takes its answer from the DeclareVar/Store pairs that open the entry block,
  // one pair per parameter.
  MirFunction f;
  f.params = {MirType::I64{}, MirType::F64{}};
  BasicBlock b0;
  b0.instructions = {MirInst::DeclareVar{0, "a", MirType::I64{}}, MirInst::Store{0, 1},
                     MirInst::DeclareVar{2, "b", MirType::F64{}}, MirInst::Store{2, 3},
                     MirInst::ConstInt{4, 0}, MirInst::Store{2, 4}};
  f.cfg.add_block(std::move(b0));
  // Two parameters and two leading pairs give the stored values v1 and v3. The later Store{2, 4},
  // which follows a ConstInt, is not counted.
  EXPECT_EQ(argument_values(f), (std::vector<MirValue>{1, 3}));

  // A function not opened by such pairs binds only what it has.
  f.cfg.blocks[0].instructions.erase(f.cfg.blocks[0].instructions.begin() + 2,
                                     f.cfg.blocks[0].instructions.begin() + 4);
  // Removing the second pair leaves declare, store, const, store. Only the first pair still fits
  // the pattern, so only v1 is returned.
  EXPECT_EQ(argument_values(f), (std::vector<MirValue>{1}));
  f.cfg.blocks.clear();
  // A function with no blocks gives an empty list instead of failing.
  EXPECT_TRUE(argument_values(f).empty());
}

}  // namespace
