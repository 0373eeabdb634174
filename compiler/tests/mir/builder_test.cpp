// The lowering's own state: the table of variables by name and the
// builder's gathering of a block's instructions.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mir/ir.hpp"
#include "mir/lower.hpp"
#include "mir_test_support.hpp"

namespace {

using hir::ir::HirBinOp;
using hir::ir::HirFunction;
using hir::ir::HirNode;
using hir::ir::HirType;
using mir::ir::MirType;
using mir::ir::MirValue;
using mir::lower::MirBuilder;
using mir::lower::VariableTable;

std::unique_ptr<HirNode> box(HirNode node) { return std::make_unique<HirNode>(std::move(node)); }
HirNode lit(std::int64_t v) { return HirNode::IntLiteral{v}; }
HirNode id(const std::string& name) { return HirNode::Identifier{name}; }
HirNode let(const std::string& name, HirNode init) {
  return HirNode::Let{name, HirType::Int{}, box(std::move(init)), true};
}
HirNode add(HirNode l, HirNode r) { return HirNode::Binary{HirBinOp::Add, box(std::move(l)), box(std::move(r))}; }
HirNode print_line(HirNode value) {
  HirNode::Call call{"PrintLine", {}};
  call.args.push_back(std::move(value));
  return call;
}

// The table against a map of names to their newest declaration, over many
// declarations and look-ups of names short and long (past the inline size of
// a name), so that the table grows several times and names collide in it.
TEST(VariableTable, AgreesWithAMapOfNewestDeclarations) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back(i % 3 == 0 ? "a_rather_long_variable_name_number_" + std::to_string(i) : "v" + std::to_string(i));
  }
  names.push_back("");
  const std::vector<MirType> types{MirType::I64{}, MirType::F64{}, MirType::Str{}, MirType::ptr(MirType::Bool{})};

  std::mt19937_64 rng(3);
  for (int table_round = 0; table_round < 20; ++table_round) {
    VariableTable table;
    std::map<std::string, std::pair<MirValue, MirType>> reference;
    // Each round draws from a different share of the names, so small and
    // large tables both come up.
    const std::size_t pool = std::uniform_int_distribution<std::size_t>(1, names.size())(rng);
    for (MirValue next = 0; next < 3000; ++next) {
      const std::string& name = names[std::uniform_int_distribution<std::size_t>(0, pool - 1)(rng)];
      if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
        const MirType& ty = types[next % types.size()];
        table.declare(name, next, ty);
        reference.insert_or_assign(name, std::make_pair(next, ty));
        continue;
      }
      const VariableTable::Variable* found = table.find(name);
      auto expected = reference.find(name);
      if (expected == reference.end()) {
        EXPECT_EQ(found, nullptr) << name;
        continue;
      }
      ASSERT_NE(found, nullptr) << name;
      EXPECT_EQ(found->name.view(), name);
      EXPECT_EQ(found->var, expected->second.first) << name;
      EXPECT_EQ(found->ty, expected->second.second) << name;
    }
  }
}

// A function with many more variables than the table starts with, each
// read back, and a name declared again after the table has grown.
TEST(VariableTable, ManyVariablesLowerAndRun) {
  HirFunction f;
  f.name = "many";
  f.ret_type = HirType::Infer{};
  f.body.push_back(let("x0", lit(1)));
  for (int i = 1; i < 500; ++i) {
    f.body.push_back(let("x" + std::to_string(i), add(id("x" + std::to_string(i - 1)), lit(1))));
  }
  f.body.push_back(print_line(id("x499")));
  f.body.push_back(let("x7", lit(1000)));
  f.body.push_back(print_line(add(id("x7"), id("x8"))));

  auto lowered = mir::lower::lower_function(f);
  ASSERT_TRUE(lowered.ok()) << lowered.error();
  EXPECT_EQ(mir::test::broken_invariant(*lowered), "");
  EXPECT_EQ(mir::test::run(*lowered).printed, "500\n1009\n");
}

// Nodes lowered one at a time through the builder leave every instruction
// in its block, those of the block still being filled included.
TEST(MirBuilder, LowerNodeLeavesTheInstructionsInTheirBlocks) {
  MirBuilder builder;
  builder.enter_block(builder.new_block());
  builder.declare_var("x", MirType::I64{});

  HirNode::If branch{box(HirNode::BoolLiteral{true}), {}, {}};
  branch.then_body.push_back(HirNode::Assign{box(id("x")), box(lit(2))});
  ASSERT_TRUE(builder.lower_node(HirNode(std::move(branch))).ok());
  ASSERT_TRUE(builder.lower_node(HirNode(print_line(id("x")))).ok());

  std::vector<std::string> texts;
  for (const mir::ir::BasicBlock& block : builder.cfg.blocks) {
    texts.push_back("bb" + std::to_string(block.id));
    for (const mir::ir::MirInst& inst : block.instructions) texts.push_back(mir::ir::inst_text(inst));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"bb0", "declare v0 x: i64", "v1 = const true", "bb1", "v2 = const 2",
                                             "store v0, v2", "bb2", "bb3", "v3 = load v0",
                                             "v4 = println v3: i64"}));
}

}  // namespace
