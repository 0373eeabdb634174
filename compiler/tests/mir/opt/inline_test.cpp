// The inliner on hand-made modules: which calls it selects, and the shape of
// what it leaves where it inlines.

#include "mir/opt/inline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "mir/ir.hpp"
#include "mir/mir_test_support.hpp"

namespace mir_opt_test {
namespace {

// `params` gets that many default-built entries, so only the count is set; a test that needs
// particular parameter types assigns them afterwards, as `pick` does.
MirFunction named(const char* name, std::vector<BasicBlock> blocks, std::size_t params = 0) {
  MirFunction f = function(std::move(blocks));
  f.name = name;
  f.params.resize(params);
  return f;
}

// A function without parameters made of `count` integer constants, the first
// holding `first`, returning the last.
MirFunction sized(const char* name, std::size_t count, std::int64_t first = 1) {
  std::vector<MirInst> insts;
  for (std::size_t i = 0; i < count; ++i) {
    // Each value number is defined exactly once, as 0 to count-1, so the instruction count is
    // exactly `count`. For example, sized("f", 3, 7) gives v0 = 7, v1 = 1, v2 = 2 and returns v2.
    insts.push_back(const_int(static_cast<MirValue>(i), i == 0 ? first : static_cast<std::int64_t>(i)));
  }
  // With count 0 the single block is empty and returns nothing, since there is no last value to
  // return.
  Terminator end = count == 0 ? ret() : Terminator(Terminator::Return{static_cast<MirValue>(count - 1)});
  return named(name, {block(std::move(insts), std::move(end))});
}

MirInst call(std::optional<MirValue> dest, const char* func, std::vector<MirValue> args = {}) {
  return MirInst::Call{dest, func, std::move(args)};
}

// main: one call of `callee`, whose result it returns.
MirFunction caller_of(const char* callee) { return named("main", {block({call(0, callee)}, Terminator::Return{0})}); }

MirModule module_of(std::vector<MirFunction> functions) {
  MirModule m;
  m.name = "main";
  m.functions = std::move(functions);
  return m;
}

// Counts of calls still present and of Inlined markers, which together tell whether a call site
// was replaced.
struct Census {
  std::size_t calls = 0;
  std::size_t inlined = 0;
};

Census census(const MirFunction& f) {
  Census c;
  for (const BasicBlock& b : f.cfg.blocks) {
    for (const MirInst& inst : b.instructions) {
      // The bool from holds_alternative adds 0 or 1.
      c.calls += std::holds_alternative<MirInst::Call>(inst.value);
      c.inlined += std::holds_alternative<MirInst::Inlined>(inst.value);
    }
  }
  return c;
}

std::string dump(const MirModule& m) { return dump_module(m); }

// `inlined` says whether main's single call is expected to become an Inlined marker.
struct SelectionCase {
  const char* name;
  MirModule module;
  bool inlined;
};

TEST(Inliner, SelectsSmallFunctionsOfTheModuleOnly) {
  std::vector<SelectionCase> cases;
  // The size limit falls between these two: 20 instructions is inlined, 21 is not.
  cases.push_back({"a callee of exactly 20 instructions", module_of({caller_of("f"), sized("f", 20)}), true});
  cases.push_back({"a callee of 21 instructions", module_of({caller_of("f"), sized("f", 21)}), false});
  cases.push_back({"a builtin: no function of the module has the name", module_of({caller_of("Sqrt"), sized("f", 1)}),
                   false});
  // Only the first function of a name counts, whatever size the later ones have.
  cases.push_back({"two functions of one name: the first, small, decides",
                   module_of({caller_of("f"), sized("f", 2), sized("f", 30)}), true});
  cases.push_back({"two functions of one name: the first, large, decides",
                   module_of({caller_of("f"), sized("f", 30), sized("f", 2)}), false});
  cases.push_back({"a callee without blocks has nothing to copy", module_of({caller_of("f"), named("f", {})}), false});
  for (SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = dump(c.module);
    mir::opt::inline_::optimize_inline(c.module);
    // main is always functions[0] here, because module_of keeps the given order.
    const Census main = census(c.module.functions[0]);
    EXPECT_EQ(main.inlined, c.inlined ? 1u : 0u);
    EXPECT_EQ(main.calls, c.inlined ? 0u : 1u);
    if (!c.inlined) {
      // When nothing is inlined, the module must come out exactly as it went in, text for text.
      EXPECT_EQ(dump(c.module), before) << "a module whose calls all stay is unchanged";
    }
    for (const MirFunction& f : c.module.functions) EXPECT_EQ(mir::test::broken_invariant(f), "") << f.name.view();
  }
}

TEST(Inliner, TheFirstFunctionOfANameIsTheBodyCopied) {
  // The first constant differs (111 against 222), so the dump shows which body was copied.
  MirModule m = module_of({caller_of("f"), sized("f", 2, 111), sized("f", 2, 222)});
  mir::opt::inline_::optimize_inline(m);
  const std::string text = dump_function(m.functions[0]);
  EXPECT_NE(text.find("const 111"), std::string::npos) << text;
  EXPECT_EQ(text.find("const 222"), std::string::npos) << text;
}

TEST(Inliner, DepthThreeOrMoreInlinesNothing) {
  MirModule m = module_of({caller_of("f"), sized("f", 1)});
  const std::string before = dump(m);
  // The same module is used for both runs, so the depth-2 run starts from the untouched form left
  // by the depth-3 run.
  mir::opt::inline_::Inliner{3}.inline_(m);
  EXPECT_EQ(dump(m), before);
  mir::opt::inline_::Inliner{2}.inline_(m);
  EXPECT_EQ(census(m.functions[0]).inlined, 1u);
}

TEST(Inliner, AModuleWithoutCallsIsUnchanged) {
  // Neither function calls anything, so g's size never matters.
  MirModule m = module_of({sized("main", 3), sized("g", 25)});
  const std::string before = dump(m);
  mir::opt::inline_::optimize_inline(m);
  EXPECT_EQ(dump(m), before);
}

// A small function that calls itself has that call inlined once: the copy
// is the body as it was, so it still calls the function.
TEST(Inliner, ASmallRecursiveCallIsInlinedOnceAndTheCopyStillCalls) {
  // f reads its one parameter through a variable and then calls itself on it, returning the
  // result.
  MirFunction f = named("f", {block({declare(0, "n"), store(0, 1), load(2, 0), call(3, "f", {2})},
                                    Terminator::Return{3})},
                        1);
  MirFunction main = named("main", {block({const_int(0, 5), call(1, "f", {0})}, Terminator::Return{1})});
  MirModule m = module_of({main, f});
  mir::opt::inline_::optimize_inline(m);
  // Each function ends with one marker and one call. main's call of f becomes a copy whose body
  // still calls f, and f's own self-call is inlined once in the same way.
  for (const MirFunction& g : m.functions) {
    EXPECT_EQ(mir::test::broken_invariant(g), "") << g.name.view();
    EXPECT_EQ(census(g).inlined, 1u) << g.name.view();
    EXPECT_EQ(census(g).calls, 1u) << g.name.view();
  }
}

// The whole shape of one inlined call, argument binding and a result from
// two returns included.
TEST(Inliner, ACallBecomesTheCalleesBlocksBetweenTheTwoHalvesOfItsBlock) {
  // pick(p) { if p { return 10 } return 20 }, its parameter of the
  // catch-all integer type.
  MirFunction pick = named("pick", {block({declare(0, "p"), store(0, 1), load(2, 0)}, branch(2, 1, 2)),
                                    block({const_int(3, 10)}, Terminator::Return{3}),
                                    block({const_int(4, 20)}, Terminator::Return{4})},
                           1);
  // Setting the parameter type is what makes the copied declaration of p read `i64`.
  pick.params = {MirType::I64{}};
  MirFunction main = named("main", {block({const_bool(0, true), call(1, "pick", {0}), const_str(2, "x")},
                                          Terminator::Return{1})});
  MirModule m = module_of({main, pick});
  mir::opt::inline_::optimize_inline(m);
  // bb0 keeps what came before the call and adds the marker and a result variable v3 named after
  // the callee, set to 0. Callee values shift by 5 (v0→v5, v2→v7, v3→v8, v4→v9), and the parameter
  // read becomes the argument v0. Each Return stores into v3 and jumps to bb4, which loads v3 into
  // the call's v1 before the rest of main.
  EXPECT_EQ(dump_function(m.functions[0]),
            "fn main() -> i64 {\n"
            "bb0:\n"
            "  v0 = const true\n"
            "  inlined(v0)\n"
            "  declare v3 pick: i64\n"
            "  v4 = const 0\n"
            "  store v3, v4\n"
            "  goto bb1\n"
            "bb1:\n"
            "  declare v5 p: i64\n"
            "  v10 = const 0\n"
            "  store v5, v10\n"
            "  store v5, v0\n"
            "  v7 = load v5\n"
            "  branch v7, bb2, bb3\n"
            "bb2:\n"
            "  v8 = const 10\n"
            "  store v3, v8\n"
            "  goto bb4\n"
            "bb3:\n"
            "  v9 = const 20\n"
            "  store v3, v9\n"
            "  goto bb4\n"
            "bb4:\n"
            "  v1 = load v3\n"
            "  v2 = const \"x\"\n"
            "  return v1\n"
            "}\n");
  EXPECT_EQ(mir::test::broken_invariant(m.functions[0]), "");
}

TEST(Inliner, ACallWithoutDestinationLeavesAMarkerWithoutOneAndNoResultVariable) {
  // The call has no destination.
  MirFunction main = named("main", {block({const_int(0, 5), call(std::nullopt, "f", {0})}, ret())});
  MirFunction f = named("f", {block({declare(0, "x"), store(0, 1)}, Terminator::Return{1})}, 1);
  MirModule m = module_of({main, f});
  mir::opt::inline_::optimize_inline(m);
  const auto& blocks = m.functions[0].cfg.blocks;
  // Three blocks: the part before the call, the single copied block of f, and the tail holding
  // main's old return.
  ASSERT_EQ(blocks.size(), 3u);
  const auto& marker = std::get<MirInst::Inlined>(blocks[0].instructions[1].value);
  EXPECT_FALSE(marker.dest.has_value());
  EXPECT_EQ(marker.args, std::vector<MirValue>{0});
  // No result variable is declared after the marker, because there is no destination to load into.
  EXPECT_EQ(instructions(blocks[0]), (std::vector<std::string>{"v0 = const 5", "inlined(v0)"}));
  EXPECT_EQ(terminators(m.functions[0]), (std::vector<std::string>{"goto bb1", "goto bb2", "return"}));
}

// Several sites in one block and in different blocks, calls that stay among
// them, Phis in the caller and in the callee: blocks stay numbered by
// position, each part jumps where the old block did, and Phi entries name
// the blocks their edges now leave.
TEST(Inliner, SplitsKeepJumpsAndPhiEntriesPointingAtTheRightParts) {
  // g's second block has a Phi naming g's block 0, so the copy must rename that entry too.
  MirFunction callee = named("g", {block({const_int(0, 1)}, go(1)), block({phi(1, {{0, 0}})}, Terminator::Return{1})});
  MirFunction main = named("main", {block({call(0, "g"), call(1, "big"), call(2, "g")}, branch(2, 1, 2)),
                                    block({}, go(2)), block({phi(3, {{0, 0}, {1, 1}})}, Terminator::Return{3})});
  // big has 21 instructions, over the limit, so its call stays and splits main's first block
  // between the two copies of g.
  MirModule m = module_of({main, callee, sized("big", 21)});
  mir::opt::inline_::optimize_inline(m);
  const MirFunction& f = m.functions[0];
  EXPECT_EQ(mir::test::broken_invariant(f, true), "");
  EXPECT_EQ(census(f).inlined, 2u);
  EXPECT_EQ(census(f).calls, 1u);
  // bb0 | copy bb1 bb2 | bb3 (call big) | copy bb4 bb5 | bb6 old terminator | bb7 | bb8
  EXPECT_EQ(terminators(f), (std::vector<std::string>{"goto bb1", "goto bb2", "goto bb3", "goto bb4", "goto bb5",
                                                      "goto bb6", "branch v2, bb7, bb8", "goto bb8", "return v3"}));
  // Ids are renumbered to match positions after the blocks are inserted.
  for (BlockIndex b = 0; b < f.cfg.blocks.size(); ++b) EXPECT_EQ(f.cfg.blocks[b].id, b);
  const auto& copied = std::get<MirInst::Phi>(f.cfg.blocks[2].instructions[0].value);
  ASSERT_EQ(copied.incoming.size(), 1u);
  // g's block 0 is copied to bb1, so the copied Phi must name 1, not 0.
  EXPECT_EQ(copied.incoming[0].second, 1u) << "the copy's phi names the copy of its predecessor";
  // Old bb1 moves to bb7, and the edge from old bb0 now leaves bb6, the part that holds bb0's old
  // branch.
  EXPECT_EQ(std::get<MirInst::Phi>(f.cfg.blocks[8].instructions[0].value).incoming,
            (std::vector<std::pair<MirValue, BlockIndex>>{{0, 6}, {1, 7}}));
}

}  // namespace
}  // namespace mir_opt_test
