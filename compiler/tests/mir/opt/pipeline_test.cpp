#include "mir/opt/opt.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>

#include "fixtures.hpp"
#include "hir/ir.hpp"
#include "interpreter.hpp"
#include "mir/lower.hpp"

namespace mir_opt_test {
namespace {

using hir::ir::HirFunction;
using hir::ir::HirNode;
using hir::ir::HirType;
using mir::opt::optimize;
using mir::opt::optimize_function;

void expect_ids_are_positions(const MirFunction& f) {
  for (BlockIndex i = 0; i < f.cfg.blocks.size(); ++i) EXPECT_EQ(f.cfg.blocks[i].id, i);
  EXPECT_EQ(f.cfg.entry, 0u);
}

TEST(Pipeline, FunctionWithoutBlocksPassesUnchanged) {
  MirFunction f = function({});
  optimize_function(f);
  EXPECT_TRUE(f.cfg.blocks.empty());
  EXPECT_EQ(f.cfg.entry, 0u);
}

TEST(Pipeline, FoldedBranchCutsOffABlockThatLayoutPutsLast) {
  // if true { print 1 } else { print 2 }; print 3 -- as the lowering builds it.
  MirFunction f = function({
      block({const_bool(0, true)}, branch(0, 1, 2)),
      block({const_int(1, 1), MirInst::Print{true, 1, MirValue{2}, MirType::I64{}}}, go(3)),
      block({const_int(3, 2), MirInst::Print{true, 3, MirValue{4}, MirType::I64{}}}, go(3)),
      block({const_int(5, 3), MirInst::Print{true, 5, MirValue{6}, MirType::I64{}}}, ret()),
  });
  const RunResult before = run(f);
  optimize_function(f);
  // Frequencies: 0 -> 1.0, 1 -> 1.0, 3 -> 1.0; the cut-off block 2 has none.
  EXPECT_EQ(dump_function(f),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  v0 = const true\n"
            "  goto bb1\n"
            "bb1:\n"
            "  v1 = const 1\n"
            "  v2 = println v1: i64\n"
            "  goto bb2\n"
            "bb2:\n"
            "  v5 = const 3\n"
            "  v6 = println v5: i64\n"
            "  return\n"
            "bb3:\n"
            "  v3 = const 2\n"
            "  v4 = println v3: i64\n"
            "  goto bb2\n"
            "}\n");
  const RunResult after = run(f);
  EXPECT_EQ(after.printed, "1\n3\n");
  EXPECT_EQ(after.printed, before.printed);
}

TEST(Pipeline, HintedLoopStillComputesTheSameAndIsRelabelled) {
  // i = 0; do { print i; i = i + 1 } while (i < 3): the latch branches back
  // to a lower block, so the loop gets a hint; layout then renumbers.
  MirFunction f = function({
      block({declare(0, "i"), const_int(1, 0), store(0, 1)}, go(1)),
      block({load(2, 0), MirInst::Print{true, 2, MirValue{3}, MirType::I64{}}}, go(2)),
      block({load(4, 0), const_int(5, 1), binary(HirBinOp::Add, 6, 4, 5), store(0, 6), const_int(7, 3),
             binary(HirBinOp::Lt, 8, 6, 7)},
            branch(8, 1, 3)),
      block({}, ret()),
  });
  const RunResult before = run(f);
  optimize_function(f);
  EXPECT_EQ(inst_text(f.cfg.blocks[1].instructions[0]), "vector_hint width 4, mem_ops 3, trip 0");
  expect_ids_are_positions(f);
  const RunResult after = run(f);
  EXPECT_EQ(after.printed, "0\n1\n2\n");
  EXPECT_EQ(after.outcome, "returned");
  EXPECT_EQ(after.printed, before.printed);
}

TEST(Pipeline, ModuleFormOptimisesEveryFunction) {
  MirModule module;
  module.name = "main";
  module.functions.push_back(function({block({const_bool(0, false)}, branch(0, 1, 2)), block({}, ret()),
                                       block({}, ret())}));
  module.functions.push_back(function({block({const_int(0, 2), const_int(1, 3), binary(HirBinOp::Mul, 2, 0, 1)},
                                             ret())}));
  optimize(module);
  EXPECT_EQ(terminators(module.functions[0]), (std::vector<std::string>{"goto bb1", "return", "return"}));
  EXPECT_EQ(inst_text(module.functions[1].cfg.blocks[0].instructions[2]), "v2 = const 6");
}

// --- Random small programs through the real lowering ------------------------

HirNode boxed_binary(hir::ir::HirBinOp op, HirNode l, HirNode r) {
  return HirNode::Binary{op, std::make_unique<HirNode>(std::move(l)), std::make_unique<HirNode>(std::move(r))};
}
HirNode boxed_unary(hir::ir::HirUnaryOp op, HirNode operand) {
  return HirNode::Unary{op, std::make_unique<HirNode>(std::move(operand))};
}
HirNode identifier(const std::string& name) { return HirNode::Identifier{name}; }
HirNode print_line(HirNode value) {
  HirNode::Call call;
  call.callee = "PrintLine";
  call.args.push_back(std::move(value));
  return call;
}
HirNode let(const std::string& name, HirType ty, HirNode init) {
  HirNode::Let node;
  node.name = name;
  node.ty = std::move(ty);
  node.init = std::make_unique<HirNode>(std::move(init));
  node.is_mutable = true;
  return node;
}
HirNode assign(const std::string& name, HirNode value) {
  return HirNode::Assign{std::make_unique<HirNode>(identifier(name)), std::make_unique<HirNode>(std::move(value))};
}

// Generates small programs over integers, floats and truth values: lets,
// assignments, prints, if/else, counted while loops and inclusive loops, and
// early returns. Conditions are often literal or built from literals, so
// constant folding turns many branches into jumps. It avoids the two
// operations whose folded meaning differs from the C backend's on purpose
// (float Eq/Neq, Not of an integer).
class ProgramGenerator {
 public:
  explicit ProgramGenerator(std::uint64_t seed) : rng_(seed) {}

  HirFunction program() {
    HirFunction f;
    f.name = "main";
    f.ret_type = HirType::Infer{};
    statements(f.body, 0, 3 + pick(6));
    for (const std::string& name : ints_) f.body.push_back(print_line(identifier(name)));
    for (const std::string& name : floats_) f.body.push_back(print_line(identifier(name)));
    for (const std::string& name : bools_) f.body.push_back(print_line(identifier(name)));
    return f;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < static_cast<std::size_t>(percent); }
  template <class T>
  const T& one_of(const std::vector<T>& items) {
    return items[pick(items.size())];
  }
  std::string fresh(const char* prefix) { return prefix + std::to_string(next_name_++); }

  HirNode int_expr(int depth) {
    static const std::vector<std::int64_t> literals{0, 1, 2, 3, -1, 7, -7, 100, std::numeric_limits<std::int64_t>::max(),
                                                    std::numeric_limits<std::int64_t>::min()};
    const std::size_t kind = depth >= 3 ? pick(2) : pick(5);
    if (kind == 0 || (kind == 1 && readable_ints_.empty())) return HirNode::IntLiteral{one_of(literals)};
    if (kind == 1) return identifier(one_of(readable_ints_));
    if (kind == 4) return boxed_unary(hir::ir::HirUnaryOp::Neg, int_expr(depth + 1));
    static const std::vector<hir::ir::HirBinOp> ops{hir::ir::HirBinOp::Add, hir::ir::HirBinOp::Sub,
                                                   hir::ir::HirBinOp::Mul, hir::ir::HirBinOp::Div,
                                                   hir::ir::HirBinOp::Mod};
    return boxed_binary(one_of(ops), int_expr(depth + 1), int_expr(depth + 1));
  }

  HirNode float_expr(int depth) {
    static const std::vector<double> literals{0.0, 0.5, -1.5, 0.1, 1e300, -0.0, 3.0};
    const std::size_t kind = depth >= 3 ? pick(2) : pick(4);
    if (kind == 0 || (kind == 1 && floats_.empty())) return HirNode::FloatLiteral{one_of(literals)};
    if (kind == 1) return identifier(one_of(floats_));
    if (kind == 3) return boxed_unary(hir::ir::HirUnaryOp::Neg, float_expr(depth + 1));
    static const std::vector<hir::ir::HirBinOp> ops{hir::ir::HirBinOp::Add, hir::ir::HirBinOp::Sub,
                                                   hir::ir::HirBinOp::Mul, hir::ir::HirBinOp::Div};
    return boxed_binary(one_of(ops), float_expr(depth + 1), float_expr(depth + 1));
  }

  HirNode bool_expr(int depth) {
    using hir::ir::HirBinOp;
    const std::size_t kind = depth >= 3 ? pick(2) : pick(6);
    if (kind == 0 || (kind == 1 && bools_.empty())) return HirNode::BoolLiteral{chance(50)};
    if (kind == 1) return identifier(one_of(bools_));
    if (kind == 2) {
      static const std::vector<HirBinOp> ops{HirBinOp::Eq, HirBinOp::Neq, HirBinOp::Lt,
                                             HirBinOp::Gt, HirBinOp::Le,  HirBinOp::Ge};
      return boxed_binary(one_of(ops), int_expr(depth + 1), int_expr(depth + 1));
    }
    if (kind == 3) {
      static const std::vector<HirBinOp> ops{HirBinOp::Lt, HirBinOp::Gt, HirBinOp::Le, HirBinOp::Ge};
      return boxed_binary(one_of(ops), float_expr(depth + 1), float_expr(depth + 1));
    }
    if (kind == 4) return boxed_unary(hir::ir::HirUnaryOp::Not, bool_expr(depth + 1));
    static const std::vector<HirBinOp> ops{HirBinOp::And, HirBinOp::Or, HirBinOp::Eq, HirBinOp::Neq};
    return boxed_binary(one_of(ops), bool_expr(depth + 1), bool_expr(depth + 1));
  }

  // Names declared in a nested body go out of reach when it ends, so no
  // statement reads a variable whose declaration may not have run.
  struct Scope {
    ProgramGenerator& gen;
    std::size_t ints, readable, floats, bools;
    explicit Scope(ProgramGenerator& g)
        : gen(g), ints(g.ints_.size()), readable(g.readable_ints_.size()), floats(g.floats_.size()),
          bools(g.bools_.size()) {}
    ~Scope() {
      gen.ints_.resize(ints);
      gen.readable_ints_.resize(readable);
      gen.floats_.resize(floats);
      gen.bools_.resize(bools);
    }
  };

  void statements(std::vector<HirNode>& out, int depth, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) statement(out, depth);
  }

  void body(std::vector<HirNode>& out, int depth) {
    Scope scope(*this);
    statements(out, depth + 1, 1 + pick(3));
  }

  void statement(std::vector<HirNode>& out, int depth) {
    const std::size_t kind = depth >= 2 ? pick(4) : pick(8);
    switch (kind) {
      case 0: {
        const std::size_t type = pick(3);
        if (type == 0) {
          HirNode init = int_expr(0);
          std::string name = fresh("i");
          out.push_back(let(name, HirType::Int{}, std::move(init)));
          ints_.push_back(name);
          readable_ints_.push_back(name);
        } else if (type == 1) {
          HirNode init = float_expr(0);
          std::string name = fresh("f");
          out.push_back(let(name, HirType::Float{}, std::move(init)));
          floats_.push_back(name);
        } else {
          HirNode init = bool_expr(0);
          std::string name = fresh("b");
          out.push_back(let(name, HirType::Bool{}, std::move(init)));
          bools_.push_back(name);
        }
        return;
      }
      case 1:
        if (!ints_.empty()) out.push_back(assign(one_of(ints_), int_expr(0)));
        else if (!bools_.empty()) out.push_back(assign(one_of(bools_), bool_expr(0)));
        return;
      case 2: {
        const std::size_t type = pick(3);
        out.push_back(print_line(type == 0 ? int_expr(0) : type == 1 ? float_expr(0) : bool_expr(0)));
        return;
      }
      case 3:
        if (depth > 0 && chance(30)) {
          out.push_back(HirNode::Return{});
          return;
        }
        out.push_back(print_line(HirNode::StringLiteral{"s"}));
        return;
      case 4:
      case 5: {
        HirNode::If node;
        node.cond = std::make_unique<HirNode>(bool_expr(0));
        body(node.then_body, depth);
        if (chance(70)) body(node.else_body, depth);
        out.push_back(std::move(node));
        return;
      }
      case 6: {
        // let c = 0; while c < k { ...; c = c + 1 }
        const std::string counter = fresh("c");
        out.push_back(let(counter, HirType::Int{}, HirNode::IntLiteral{0}));
        HirNode::While node;
        node.cond = std::make_unique<HirNode>(boxed_binary(hir::ir::HirBinOp::Lt, identifier(counter),
                                                           HirNode::IntLiteral{static_cast<std::int64_t>(pick(4))}));
        body(node.body, depth);
        node.body.push_back(
            assign(counter, boxed_binary(hir::ir::HirBinOp::Add, identifier(counter), HirNode::IntLiteral{1})));
        out.push_back(std::move(node));
        return;
      }
      default: {
        HirNode::Loop node;
        node.var = fresh("k");
        node.from = std::make_unique<HirNode>(HirNode::IntLiteral{static_cast<std::int64_t>(pick(3))});
        node.to = std::make_unique<HirNode>(HirNode::IntLiteral{static_cast<std::int64_t>(pick(4))});
        {
          Scope scope(*this);
          readable_ints_.push_back(node.var.str());
          statements(node.body, depth + 1, 1 + pick(3));
        }
        out.push_back(std::move(node));
        return;
      }
    }
  }

  std::mt19937_64 rng_;
  int next_name_ = 0;
  std::vector<std::string> ints_;           // assignable integers
  std::vector<std::string> readable_ints_;  // also loop variables
  std::vector<std::string> floats_;
  std::vector<std::string> bools_;
};

std::size_t instruction_count(const MirFunction& f) {
  std::size_t n = 0;
  for (const BasicBlock& b : f.cfg.blocks) n += b.instructions.size();
  return n;
}

TEST(Pipeline, OptimisedProgramsComputeWhatTheyComputedBefore) {
  int changed = 0;
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    ProgramGenerator generator(seed);
    const HirFunction program = generator.program();
    auto lowered = mir::lower::lower_function(program);
    ASSERT_TRUE(lowered.ok()) << lowered.error();
    MirFunction f = std::move(lowered).value();
    const std::string before_text = dump_function(f);
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + before_text);

    const RunResult before = run(f);
    const std::size_t blocks = f.cfg.blocks.size();
    const std::size_t insts = instruction_count(f);
    optimize_function(f);
    const RunResult after = run(f);

    EXPECT_EQ(after.printed, before.printed);
    EXPECT_EQ(after.outcome, before.outcome);
    EXPECT_NE(before.outcome, "step limit");
    // Nothing is added or removed from lowered code, and labels follow the
    // new order.
    EXPECT_EQ(f.cfg.blocks.size(), blocks);
    EXPECT_EQ(instruction_count(f), insts);
    expect_ids_are_positions(f);
    for (BlockIndex b = 0; b < f.cfg.blocks.size(); ++b) {
      for (BlockIndex s : f.cfg.successors(b)) EXPECT_LT(s, f.cfg.blocks.size());
    }
    if (dump_function(f) != before_text) ++changed;
  }
  // The generator must actually give the passes something to change.
  EXPECT_GT(changed, 100);
}

}  // namespace
}  // namespace mir_opt_test
