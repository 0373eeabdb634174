/*
 * Checks that lower_function turns HIR function trees into MIR control-flow graphs. Small builders
 * such as lit, bin, let, if_ and loop assemble HirNode trees, and lowered runs the lowering and
 * checks mir::test::broken_invariant on the result. Each test then either compares dump_function
 * text exactly, which fixes block numbering and instruction order, or runs the function in
 * mir::test::run and inspects what it printed, returned or called. The cases cover blocks opened
 * by return, if, while and counted loops, declarations and shadowing, Print typing, placeholders
 * for missing nodes, the undeclared-name error, lower_type and very deep trees.
 */
#include "mir/lower.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "mir/ir.hpp"
#include "mir_test_support.hpp"

namespace {

using namespace hir::ir;
using mir::ir::MirFunction;
using mir::ir::MirInst;
using mir::ir::MirType;

// HIR children are held through unique_ptr, so every child node is boxed on the heap before it is
// attached.
std::unique_ptr<HirNode> box(HirNode node) { return std::make_unique<HirNode>(std::move(node)); }

template <class... N>
std::vector<HirNode> nodes(N... n) {
  std::vector<HirNode> list;
  (list.push_back(std::move(n)), ...);
  return list;
}

HirNode lit(std::int64_t v) { return HirNode::IntLiteral{v}; }
HirNode flit(double v) { return HirNode::FloatLiteral{v}; }
HirNode slit(const char* v) { return HirNode::StringLiteral{v}; }
HirNode blit(bool v) { return HirNode::BoolLiteral{v}; }
HirNode null() { return HirNode::Null{}; }
HirNode id(const char* name) { return HirNode::Identifier{name}; }
HirNode bin(HirBinOp op, HirNode l, HirNode r) { return HirNode::Binary{op, box(std::move(l)), box(std::move(r))}; }
// A let with no initialiser passes nullptr and false as its last two fields. The overload below
// passes a boxed initialiser and true.
HirNode let(const char* name, HirType ty) { return HirNode::Let{name, std::move(ty), nullptr, false}; }
HirNode let(const char* name, HirType ty, HirNode init) {
  return HirNode::Let{name, std::move(ty), box(std::move(init)), true};
}
HirNode assign(HirNode target, HirNode value) { return HirNode::Assign{box(std::move(target)), box(std::move(value))}; }
HirNode call(const char* callee, std::vector<HirNode> args = {}) { return HirNode::Call{callee, std::move(args)}; }
HirNode ret() { return HirNode::Return{nullptr}; }
HirNode ret(HirNode value) { return HirNode::Return{box(std::move(value))}; }
HirNode if_(HirNode cond, std::vector<HirNode> then_body, std::vector<HirNode> else_body = {}) {
  return HirNode::If{box(std::move(cond)), std::move(then_body), std::move(else_body)};
}
HirNode while_(HirNode cond, std::vector<HirNode> body) { return HirNode::While{box(std::move(cond)), std::move(body)}; }
HirNode loop(const char* var, HirNode from, HirNode to, std::vector<HirNode> body) {
  return HirNode::Loop{var, box(std::move(from)), box(std::move(to)), std::move(body)};
}
HirNode block(std::vector<HirNode> statements) { return HirNode::Block{std::move(statements)}; }

// The return type defaults to Infer, which lower_type maps to I64, so the dumps show "-> i64" even
// for bodies that return nothing.
HirFunction function(const char* name, std::vector<HirNode> body, std::vector<HirParam> params = {},
                     HirType ret_type = HirType::Infer{}) {
  HirFunction f;
  f.name = name;
  f.params = std::move(params);
  f.ret_type = std::move(ret_type);
  f.body = std::move(body);
  return f;
}

// Lowers `f`, checks the invariants of every lowered function and returns it.
MirFunction lowered(const HirFunction& f) {
  // On a lowering error, the test records a failure and returns an empty function, so the calling
  // test reports the error instead of crashing.
  auto result = mir::lower::lower_function(f);
  if (!result.ok()) {
    ADD_FAILURE() << "lowering failed: " << result.error();
    return MirFunction{};
  }
  // broken_invariant returns an empty string when the function passes its checks, so every lowered
  // function is checked for structure as well as content.
  EXPECT_EQ(mir::test::broken_invariant(*result), "");
  return std::move(result).value();
}

std::string dump(const HirFunction& f) { return mir::ir::dump_function(lowered(f)); }

TEST(LowerFunction, EmptyFunctionIsOneBlockReturningNothing) {
  MirFunction f = lowered(function("f", {}));
  // Even an empty body ends in an explicit return, and the entry is block 0.
  EXPECT_EQ(mir::ir::dump_function(f), "fn f() -> i64 {\nbb0:\n  return\n}\n");
  EXPECT_EQ(f.cfg.entry, 0u);
}

TEST(LowerFunction, ParametersGetAVariableAndAnArgumentValueEach) {
  std::vector<HirParam> params;
  params.push_back(HirParam{"a", HirType::Int{}});
  params.push_back(HirParam{"b", HirType::Float{}});
  HirFunction f = function("add", nodes(block(nodes(ret(bin(HirBinOp::Add, id("a"), id("b")))))), std::move(params),
                           HirType::Float{});
  MirFunction m = lowered(f);
  // Each parameter gets its own variable, followed by a store of an argument value numbered right
  // after it: a is v0 storing v1, and b is v2 storing v3. The return opens bb1, which ends in the
  // function's closing plain return.
  EXPECT_EQ(mir::ir::dump_function(m),
            "fn add(i64, f64) -> f64 {\n"
            "bb0:\n"
            "  declare v0 a: i64\n"
            "  store v0, v1\n"
            "  declare v2 b: f64\n"
            "  store v2, v3\n"
            "  v4 = load v0\n"
            "  v5 = load v2\n"
            "  v6 = add v4, v5\n"
            "  return v6\n"
            "bb1:\n"
            "  return\n"
            "}\n");
  // The argument values are defined by no instruction; a caller binds them.
  EXPECT_EQ(mir::ir::argument_values(m), (std::vector<mir::ir::MirValue>{1, 3}));
  // Arguments are passed in parameter order, so a is 2, b is 40 and the sum is 42.
  auto run = mir::test::run(m, {std::int64_t{2}, std::int64_t{40}});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.returned, mir::test::Value(std::int64_t{42}));
}

TEST(LowerFunction, ReturnInTheMiddleClosesTheBlockAndOpensANewOne) {
  // The return closes bb0. The statement after it is still lowered, into a new bb1 that no block
  // jumps to, and it still sees x's variable v0.
  EXPECT_EQ(dump(function("f", nodes(let("x", HirType::Infer{}, lit(1)), ret(id("x")), call("PrintLine", nodes(id("x")))))),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  declare v0 x: i64\n"
            "  v1 = const 1\n"
            "  store v0, v1\n"
            "  v2 = load v0\n"
            "  return v2\n"
            "bb1:\n"
            "  v3 = load v0\n"
            "  v4 = println v3: i64\n"
            "  return\n"
            "}\n");
}

TEST(LowerFunction, ReturnInsideALoopBodyLeavesAnUnreachableBlockJumpingBack) {
  // The while loop is laid out as entry goto header bb1, body bb2 and exit bb3. The return closes
  // bb2, and the rest of the body continues in bb4, which has no predecessor but still jumps back
  // to the header.
  EXPECT_EQ(dump(function("f", nodes(while_(blit(true), nodes(ret()))))),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  goto bb1\n"
            "bb1:\n"
            "  v0 = const true\n"
            "  branch v0, bb2, bb3\n"
            "bb2:\n"
            "  return\n"
            "bb3:\n"
            "  return\n"
            "bb4:\n"
            "  goto bb1\n"
            "}\n");
}

TEST(LowerFunction, IfWithoutElseHasAnElseBlockThatOnlyJumpsToTheMerge) {
  // Even with no else, an else block bb2 is created that only jumps to the merge bb3. The Print
  // call yields a value, v4, that nothing uses.
  EXPECT_EQ(dump(function("f", nodes(let("c", HirType::Bool{}, blit(true)), if_(id("c"), nodes(call("Print", nodes(slit("yes")))))))),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  declare v0 c: bool\n"
            "  v1 = const true\n"
            "  store v0, v1\n"
            "  v2 = load v0\n"
            "  branch v2, bb1, bb2\n"
            "bb1:\n"
            "  v3 = const \"yes\"\n"
            "  v4 = print v3: str\n"
            "  goto bb3\n"
            "bb2:\n"
            "  goto bb3\n"
            "bb3:\n"
            "  return\n"
            "}\n");
}

TEST(LowerFunction, NestedIfRejoinsTheOuterMergeFromItsOwnMerge) {
  // Block numbers follow creation order. The outer then, else and merge blocks (bb1 to bb3) exist
  // before the inner ones (bb4 to bb6). The call to h lands in the outer merge bb3, and the inner
  // merge bb6 jumps there.
  EXPECT_EQ(dump(function("f", nodes(if_(blit(true), nodes(if_(blit(false), nodes(call("g"))))), call("h")))),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  v0 = const true\n"
            "  branch v0, bb1, bb2\n"
            "bb1:\n"
            "  v1 = const false\n"
            "  branch v1, bb4, bb5\n"
            "bb2:\n"
            "  goto bb3\n"
            "bb3:\n"
            "  v3 = call h()\n"
            "  return\n"
            "bb4:\n"
            "  v2 = call g()\n"
            "  goto bb6\n"
            "bb5:\n"
            "  goto bb6\n"
            "bb6:\n"
            "  goto bb3\n"
            "}\n");
}

TEST(LowerFunction, IfTakesTheBranchItsConditionSays) {
  // Runs both condition values through the interpreter and checks that only the chosen arm prints
  // before the shared "!".
  for (bool cond : {true, false}) {
    SCOPED_TRACE(cond);
    MirFunction m = lowered(function(
        "f", nodes(if_(blit(cond), nodes(call("Print", nodes(slit("then")))), nodes(call("Print", nodes(slit("else"))))),
                   call("Print", nodes(slit("!"))))));
    auto run = mir::test::run(m);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.printed, cond ? "then!" : "else!");
  }
}

TEST(LowerFunction, WhileTestsInItsHeaderAndLoopsBack) {
  HirFunction f = function("f", nodes(let("i", HirType::Infer{}, lit(0)),
                                      while_(bin(HirBinOp::Lt, id("i"), lit(3)),
                                             nodes(assign(id("i"), bin(HirBinOp::Add, id("i"), lit(1))))),
                                      call("PrintLine", nodes(id("i")))));
  MirFunction m = lowered(f);
  // The header reloads i on every round, and the assignment stores back into the same variable v0.
  // The final value is therefore 3.
  EXPECT_EQ(mir::ir::dump_function(m),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  declare v0 i: i64\n"
            "  v1 = const 0\n"
            "  store v0, v1\n"
            "  goto bb1\n"
            "bb1:\n"
            "  v2 = load v0\n"
            "  v3 = const 3\n"
            "  v4 = lt v2, v3\n"
            "  branch v4, bb2, bb3\n"
            "bb2:\n"
            "  v5 = load v0\n"
            "  v6 = const 1\n"
            "  v7 = add v5, v6\n"
            "  store v0, v7\n"
            "  goto bb1\n"
            "bb3:\n"
            "  v8 = load v0\n"
            "  v9 = println v8: i64\n"
            "  return\n"
            "}\n");
  auto run = mir::test::run(m);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.printed, "3\n");
}

TEST(LowerFunction, CountedLoopIncludesItsUpperBound) {
  HirFunction f = function("f", nodes(loop("i", lit(1), lit(3), nodes(call("PrintLine", nodes(id("i"))))),
                                      call("PrintLine", nodes(id("i")))));
  MirFunction m = lowered(f);
  // Both bounds are evaluated once in bb0, before the variable is declared. The header tests i <=
  // bound, and the body ends by incrementing and then comparing the old value v7 with the bound
  // before looping through bb3. Testing the old value lets the loop stop at the largest Int no
  // matter how the increment wraps. For 1..3, the last round has v7 = 3, 3 < 3 is false, and i is
  // left at 4.
  EXPECT_EQ(mir::ir::dump_function(m),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  v0 = const 1\n"
            "  v1 = const 3\n"
            "  declare v2 i: i64\n"
            "  store v2, v0\n"
            "  goto bb1\n"
            "bb1:\n"
            "  v3 = load v2\n"
            "  v4 = le v3, v1\n"
            "  branch v4, bb2, bb4\n"
            "bb2:\n"
            "  v5 = load v2\n"
            "  v6 = println v5: i64\n"
            "  v7 = load v2\n"
            "  v8 = const 1\n"
            "  v9 = add v7, v8\n"
            "  store v2, v9\n"
            "  v10 = lt v7, v1\n"
            "  branch v10, bb3, bb4\n"
            "bb3:\n"
            "  goto bb1\n"
            "bb4:\n"
            "  v11 = load v2\n"
            "  v12 = println v11: i64\n"
            "  return\n"
            "}\n");
  // The body runs with 1, 2 and 3; afterwards the name still means the loop
  // variable, which holds one past the last value it took.
  auto run = mir::test::run(m);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.printed, "1\n2\n3\n4\n");
}

// The loop steps and tests its own variable whatever its body declares: a
// declaration of the same name, another loop's variable included, means the
// name only for the rest of the round. A loop that reaches the largest Int
// ends there, its last step wrapping the variable to the smallest Int.
TEST(LowerFunction, CountedLoopStepsItsOwnVariable) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
  // Each case pairs a loop body with the exact text the interpreter must print.
  auto print = [](const char* name) { return call("PrintLine", nodes(id(name))); };
  struct Case {
    const char* what;
    std::vector<HirNode> body;
    const char* printed;
  };
  std::vector<Case> cases;
  // The let makes a new j inside the body, ten times the loop's j, while the loop keeps stepping
  // its own variable 1, 2, 3.
  cases.push_back({"redeclared in the body",
                   nodes(loop("j", lit(1), lit(3),
                              nodes(let("j", HirType::Infer{}, bin(HirBinOp::Mul, id("j"), lit(10))), print("j")))),
                   "10\n20\n30\n"});
  // The inner loop's i hides the outer one only for the rest of the round. The print after it
  // shows the inner i's final 9, and the next round starts at the outer variable's 2.
  cases.push_back({"nested loops of one name",
                   nodes(loop("i", lit(1), lit(3), nodes(print("i"), loop("i", lit(7), lit(8), nodes(print("i"))),
                                                         print("i")))),
                   "1\n7\n8\n9\n2\n7\n8\n9\n3\n7\n8\n9\n"});
  // The body runs for largest-1 and largest. The increment then stores the wrapped smallest value,
  // and the old value fails largest < largest, so the print after the loop shows the smallest Int.
  cases.push_back({"ends at the largest Int", nodes(loop("i", lit(largest - 1), lit(largest), nodes(print("i"))), print("i")),
                   "9223372036854775806\n9223372036854775807\n-9223372036854775808\n"});
  // largest <= largest lets the body run once. The latch then fails largest < largest, so the loop
  // stops without ever testing the wrapped value.
  cases.push_back({"runs once at the largest Int", nodes(loop("i", lit(largest), lit(largest), nodes(print("i")))),
                   "9223372036854775807\n"});
  // Starting at the smallest Int, the body runs twice, and nothing in the range underflows.
  cases.push_back({"starts at the smallest Int", nodes(loop("i", lit(smallest), lit(smallest + 1), nodes(print("i")))),
                   "-9223372036854775808\n-9223372036854775807\n"});
  // The header finds 5 <= 4 false, so the body never runs and i keeps its start value 5.
  cases.push_back({"empty range", nodes(loop("i", lit(5), lit(4), nodes(print("i"))), print("i")), "5\n"});
  // One round at -2, then the latch fails -2 < -2 and leaves i at -1.
  cases.push_back({"runs once", nodes(loop("i", lit(-2), lit(-2), nodes(print("i"))), print("i")), "-2\n-1\n"});
  // The latch loads the 10 the body stored, stores 11 and fails 10 < 3, so the loop ends after one
  // round and the later print shows 11.
  cases.push_back({"body sets the variable past the end",
                   nodes(loop("i", lit(1), lit(3), nodes(print("i"), assign(id("i"), lit(10)))), print("i")), "1\n11\n"});
  // In the second round, n reaches 2 and i is set to 0. The latch stores 1 and passes 0 < 2, so
  // rounds run with i = 1, 2, 1, 2, and after the last one i is 3.
  cases.push_back({"body sets the variable back",
                   nodes(let("n", HirType::Infer{}, lit(0)),
                         loop("i", lit(1), lit(2),
                              nodes(print("i"), assign(id("n"), bin(HirBinOp::Add, id("n"), lit(1))),
                                    if_(bin(HirBinOp::Eq, id("n"), lit(2)), nodes(assign(id("i"), lit(0)))))),
                         print("i")),
                   "1\n2\n1\n2\n3\n"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each body is moved into a fresh function, lowered with its invariants checked, and run to
    // completion.
    auto run = mir::test::run(lowered(function("f", std::move(c.body))));
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.printed, c.printed);
  }
}

TEST(LowerFunction, CountedLoopEvaluatesItsBoundOnceAndSkipsAnEmptyRange) {
  // The upper bound is a call, so the number of limit call sites in the lowered code shows whether
  // the bound is evaluated once or on every round.
  MirFunction m = lowered(function("f", nodes(loop("i", lit(5), call("limit"), nodes(call("body"))))));
  auto run = mir::test::run(m);
  ASSERT_TRUE(run.finished);
  // The test interpreter's calls give 0, so 5..0 is empty.
  EXPECT_EQ(run.calls.count("body"), 0u);
  // Counts every Call to limit across all blocks.
  std::size_t limit_calls = 0;
  for (const auto& b : m.cfg.blocks) {
    for (const auto& inst : b.instructions) {
      const auto* c = std::get_if<MirInst::Call>(&inst.value);
      if (c != nullptr && c->func == std::string_view("limit")) ++limit_calls;
    }
  }
  EXPECT_EQ(limit_calls, 1u);
  EXPECT_EQ(m.cfg.blocks[0].instructions.size(), 4u);  // bound, limit call, declare, store: all before the loop
}

// The type recorded by the last Print of the lowered body.
MirType printed_type(std::vector<HirNode> body, bool* newline = nullptr) {
  // Scans blocks and instructions backwards, so the first Print found is the last one in
  // block-index order.
  MirFunction m = lowered(function("f", std::move(body)));
  for (auto b = m.cfg.blocks.rbegin(); b != m.cfg.blocks.rend(); ++b) {
    for (auto i = b->instructions.rbegin(); i != b->instructions.rend(); ++i) {
      if (const auto* print = std::get_if<MirInst::Print>(&i->value)) {
        if (newline != nullptr) *newline = print->newline;
        return print->ty;
      }
    }
  }
  // Void is returned after the failure is recorded, so the caller's comparison also fails visibly.
  ADD_FAILURE() << "no Print instruction";
  return MirType::Void{};
}

TEST(LowerFunction, PrintTypeComesFromTheFirstArgumentsForm) {
  // Declares x as Float, n with Infer and s as String before the print, so each identifier used
  // below resolves.
  auto with_vars = [](HirNode print) {
    return nodes(let("x", HirType::Float{}), let("n", HirType::Infer{}), let("s", HirType::String{}), std::move(print));
  };
  bool newline = false;
  // An identifier prints with its declared type, here Float as F64. PrintLine sets the newline
  // flag.
  EXPECT_EQ(printed_type(with_vars(call("PrintLine", nodes(id("x")))), &newline), MirType(MirType::F64{}));
  EXPECT_TRUE(newline);
  // A binary expression is typed Str even though both operands are Float. The type comes from the
  // first argument's form, not from its operands, as with the call below.
  EXPECT_EQ(printed_type(with_vars(call("PrintLine", nodes(bin(HirBinOp::Add, id("x"), id("x")))))),
            MirType(MirType::Str{}));
  EXPECT_EQ(printed_type(with_vars(call("Print", nodes(slit("hi")))), &newline), MirType(MirType::Str{}));
  EXPECT_FALSE(newline);
  EXPECT_EQ(printed_type(with_vars(call("Print", nodes(id("n"))))), MirType(MirType::I64{}));
  EXPECT_EQ(printed_type(with_vars(call("Print", nodes(lit(4))))), MirType(MirType::I64{}));
  EXPECT_EQ(printed_type(with_vars(call("Print", nodes(flit(2.5))))), MirType(MirType::F64{}));
  EXPECT_EQ(printed_type(with_vars(call("Print", nodes(blit(false))))), MirType(MirType::Bool{}));
  EXPECT_EQ(printed_type(with_vars(call("Print", nodes(call("g"))))), MirType(MirType::Str{}));
  // The newest declaration of the name decides.
  EXPECT_EQ(printed_type(nodes(let("x", HirType::Float{}), let("x", HirType::Bool{}), call("Print", nodes(id("x"))))),
            MirType(MirType::Bool{}));
}

TEST(LowerFunction, PrintLowersFurtherArgumentsButPrintsOnlyTheFirst) {
  // The extra argument is still lowered, as the call to side, but only v0 is printed. Its type
  // comes from the integer literal.
  EXPECT_EQ(dump(function("f", nodes(call("Print", nodes(lit(1), call("side")))))),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  v0 = const 1\n"
            "  v1 = call side()\n"
            "  v2 = print v0: i64\n"
            "  return\n"
            "}\n");
  // Only the exact names are print calls.
  EXPECT_EQ(dump(function("f", nodes(call("printline", nodes(lit(1)))))),
            "fn f() -> i64 {\nbb0:\n  v0 = const 1\n  v1 = call printline(v0)\n  return\n}\n");
}

TEST(LowerFunction, PrintWithoutArgumentsPrintsTheEmptyText) {
  // With no argument, a Str constant "" is made and printed, so PrintLine prints just the newline.
  MirFunction line = lowered(function("f", nodes(call("PrintLine"))));
  EXPECT_EQ(mir::ir::dump_function(line),
            "fn f() -> i64 {\nbb0:\n  v0 = const \"\"\n  v1 = println v0: str\n  return\n}\n");
  auto run = mir::test::run(line);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.printed, "\n");

  // A bare Print prints nothing, so the output is only the x from the second call.
  run = mir::test::run(lowered(function("f", nodes(call("Print"), call("Print", nodes(slit("x")))))));
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.printed, "x");
}

TEST(LowerFunction, AssignmentToAFieldOrIndexEvaluatesTheValueAndStoresNothing) {
  // For a field or index target, only the assigned value is lowered. The target's object and index
  // are not loaded, and no store is made.
  HirNode field = HirNode::FieldAccess{box(id("p")), "x"};
  HirNode index = HirNode::Index{box(id("p")), box(lit(0))};
  EXPECT_EQ(dump(function("f", nodes(let("p", HirType::Infer{}, lit(0)), assign(std::move(field), lit(5)),
                                     assign(std::move(index), call("g"))))),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  declare v0 p: i64\n"
            "  v1 = const 0\n"
            "  store v0, v1\n"
            "  v2 = const 5\n"
            "  v3 = call g()\n"
            "  return\n"
            "}\n");
}

TEST(LowerFunction, FieldAccessAndIndexYieldTheObjectsValue) {
  HirNode field = HirNode::FieldAccess{box(id("p")), "x"};
  HirNode index = HirNode::Index{box(id("p")), box(lit(9))};
  // Each access loads p's variable and returns that value. The index expression is lowered (v4 =
  // const 9) but not used. Each return opens a new block.
  EXPECT_EQ(dump(function("f", nodes(let("p", HirType::Infer{}, lit(0)), ret(std::move(field)), ret(std::move(index))))),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  declare v0 p: i64\n"
            "  v1 = const 0\n"
            "  store v0, v1\n"
            "  v2 = load v0\n"
            "  return v2\n"
            "bb1:\n"
            "  v3 = load v0\n"
            "  v4 = const 9\n"
            "  return v3\n"
            "bb2:\n"
            "  return\n"
            "}\n");
}

TEST(LowerFunction, BlockUsedAsValueYieldsItsLastStatementsValue) {
  // The block used as y's initialiser lowers its statements inline, and its last expression's
  // value is stored into y. y's variable (v0) is declared before the block's own t (v1). The empty
  // block gives const 0.
  HirFunction f = function("f", nodes(let("y", HirType::Infer{}, block(nodes(let("t", HirType::Infer{}, lit(2)),
                                                                            bin(HirBinOp::Mul, id("t"), lit(3))))),
                                      let("z", HirType::Infer{}, block({})), call("PrintLine", nodes(id("y")))));
  MirFunction m = lowered(f);
  EXPECT_EQ(mir::ir::dump_function(m),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  declare v0 y: i64\n"
            "  declare v1 t: i64\n"
            "  v2 = const 2\n"
            "  store v1, v2\n"
            "  v3 = load v1\n"
            "  v4 = const 3\n"
            "  v5 = mul v3, v4\n"
            "  store v0, v5\n"
            "  declare v6 z: i64\n"
            "  v7 = const 0\n"
            "  store v6, v7\n"
            "  v8 = load v0\n"
            "  v9 = println v8: i64\n"
            "  return\n"
            "}\n");
  EXPECT_EQ(mir::test::run(m).printed, "6\n");
}

// The second declaration's number comes before its initialiser's values,
// but the initialiser still reads the first x: the new one means x only once
// it holds its value.
TEST(LowerFunction, EachDeclarationMakesANewVariableAndNamesMeanTheNewest) {
  // The assignment that follows stores into v2, the newest x.
  EXPECT_EQ(dump(function("f", nodes(let("x", HirType::Infer{}, lit(1)),
                                     let("x", HirType::Float{}, bin(HirBinOp::Add, id("x"), lit(1))),
                                     assign(id("x"), lit(7))))),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  declare v0 x: i64\n"
            "  v1 = const 1\n"
            "  store v0, v1\n"
            "  declare v2 x: f64\n"
            "  v3 = load v0\n"
            "  v4 = const 1\n"
            "  v5 = add v3, v4\n"
            "  store v2, v5\n"
            "  v6 = const 7\n"
            "  store v2, v6\n"
            "  return\n"
            "}\n");
}

TEST(LowerFunction, AnInitialiserReadsTheVariableDeclaredBeforeIt) {
  // s = 5; s = s * 2 + s; print s; and a parameter read by the declaration
  // that hides it.
  MirFunction m = lowered(function(
      "f", nodes(let("s", HirType::Infer{}, lit(5)),
                 let("s", HirType::Infer{}, bin(HirBinOp::Add, bin(HirBinOp::Mul, id("s"), lit(2)), id("s"))),
                 call("PrintLine", nodes(id("s"))), let("p", HirType::Infer{}, bin(HirBinOp::Sub, id("p"), lit(1))),
                 call("PrintLine", nodes(id("p")))),
      {HirParam{"p", HirType::Int{}}}));
  // The second s reads the first: 5 * 2 + 5 = 15. The local p reads the parameter p: 40 - 1 = 39.
  EXPECT_EQ(mir::test::run(m, {std::int64_t{40}}).printed, "15\n39\n");
}

TEST(LowerFunction, DeclarationsInsideBranchesStayVisibleAfterThem) {
  // The let inside the then branch can still be named after the merge. With the condition true,
  // its value 3 is printed.
  MirFunction m = lowered(function("f", nodes(if_(blit(true), nodes(let("late", HirType::Infer{}, lit(3)))),
                                              call("PrintLine", nodes(id("late"))))));
  EXPECT_EQ(mir::test::run(m).printed, "3\n");
}

TEST(LowerFunction, MissingValuesBecomePlaceholders) {
  // Missing operands and arguments become const 0, and a missing while condition becomes const
  // false. The trailing ret(null()) closes the exit block bb3 with a plain return carrying no
  // value, and bb4 holds the function's closing return.
  EXPECT_EQ(dump(function("f", nodes(call("f", nodes(null(), bin(HirBinOp::Add, lit(1), null()))),
                                     HirNode(HirNode::Unary{HirUnaryOp::Neg, box(null())}), while_(null(), {}),
                                     ret(null())))),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  v0 = const 0\n"
            "  v1 = const 1\n"
            "  v2 = const 0\n"
            "  v3 = add v1, v2\n"
            "  v4 = call f(v0, v3)\n"
            "  v5 = const 0\n"
            "  v6 = neg v5\n"
            "  goto bb1\n"
            "bb1:\n"
            "  v7 = const false\n"
            "  branch v7, bb2, bb3\n"
            "bb2:\n"
            "  goto bb1\n"
            "bb3:\n"
            "  return\n"
            "bb4:\n"
            "  return\n"
            "}\n");
  // A missing if condition becomes const false. Missing loop bounds each become const 0, giving
  // the range 0..0.
  EXPECT_EQ(dump(function("f", nodes(if_(null(), {}), loop("i", null(), null(), {})))),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  v0 = const false\n"
            "  branch v0, bb1, bb2\n"
            "bb1:\n"
            "  goto bb3\n"
            "bb2:\n"
            "  goto bb3\n"
            "bb3:\n"
            "  v1 = const 0\n"
            "  v2 = const 0\n"
            "  declare v3 i: i64\n"
            "  store v3, v1\n"
            "  goto bb4\n"
            "bb4:\n"
            "  v4 = load v3\n"
            "  v5 = le v4, v2\n"
            "  branch v5, bb5, bb7\n"
            "bb5:\n"
            "  v6 = load v3\n"
            "  v7 = const 1\n"
            "  v8 = add v6, v7\n"
            "  store v3, v8\n"
            "  v9 = lt v6, v2\n"
            "  branch v9, bb6, bb7\n"
            "bb6:\n"
            "  goto bb4\n"
            "bb7:\n"
            "  return\n"
            "}\n");
}

TEST(LowerFunction, MissingChildrenYieldNoValue) {
  // A missing Binary operand becomes const 0. An Assign with neither side produces one const 0 and
  // no store. An If with no condition branches on const false. A FieldAccess with no object emits
  // nothing.
  EXPECT_EQ(dump(function("f", nodes(HirNode(HirNode::Binary{HirBinOp::Sub, nullptr, box(lit(2))}),
                                     HirNode(HirNode::Assign{nullptr, nullptr}), HirNode(HirNode::If{nullptr, {}, {}}),
                                     HirNode(HirNode::FieldAccess{nullptr, "x"})))),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  v0 = const 0\n"
            "  v1 = const 2\n"
            "  v2 = sub v0, v1\n"
            "  v3 = const 0\n"
            "  v4 = const false\n"
            "  branch v4, bb1, bb2\n"
            "bb1:\n"
            "  goto bb3\n"
            "bb2:\n"
            "  goto bb3\n"
            "bb3:\n"
            "  return\n"
            "}\n");
}

TEST(LowerFunction, MethodCallPassesTheObjectFirst) {
  // The receiver's value goes first, followed by the arguments in order, with the null one as
  // const 0. The call is named by the method name alone.
  HirNode method = HirNode::MethodCall{box(id("o")), "push", nodes(lit(1), null())};
  EXPECT_EQ(dump(function("f", nodes(let("o", HirType::Infer{}, lit(0)), std::move(method)))),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  declare v0 o: i64\n"
            "  v1 = const 0\n"
            "  store v0, v1\n"
            "  v2 = load v0\n"
            "  v3 = const 1\n"
            "  v4 = const 0\n"
            "  v5 = call push(v2, v3, v4)\n"
            "  return\n"
            "}\n");
}

TEST(LowerFunction, GameAndTensorNodesLowerTheirChildrenOnly) {
  // For these nodes, only the child expressions and statements are lowered, in order, and no
  // aggregate instruction is emitted. EntityDef emits nothing. StateDecl declares and stores a
  // variable of its lowered type, the way a let with an initialiser does.
  std::vector<HirComponent> components;
  components.push_back(HirComponent{"Pos", {}});
  EXPECT_EQ(dump(function("f", nodes(HirNode(HirNode::SystemDef{"move", "Pos", nodes(call("g"))}),
                                     HirNode(HirNode::OnHandler{"tick", nodes(lit(1))}),
                                     HirNode(HirNode::View{nodes(slit("v"))}),
                                     HirNode(HirNode::TensorLiteral{nodes(lit(2)), nodes(flit(0.5), flit(1.5))}),
                                     HirNode(HirNode::EntityDef{"E", std::move(components)}), null(),
                                     HirNode(HirNode::StateDecl{"st", HirType::Bool{}, box(blit(true))}),
                                     HirNode(HirNode::Array{nodes(lit(8), lit(9))})))),
            "fn f() -> i64 {\n"
            "bb0:\n"
            "  v0 = call g()\n"
            "  v1 = const 1\n"
            "  v2 = const \"v\"\n"
            "  v3 = const 2\n"
            "  v4 = const 0.5\n"
            "  v5 = const 1.5\n"
            "  declare v6 st: bool\n"
            "  v7 = const true\n"
            "  store v6, v7\n"
            "  v8 = const 8\n"
            "  v9 = const 9\n"
            "  return\n"
            "}\n");
}

TEST(LowerFunction, NamesWithoutAVariableFail) {
  // Each body uses an undeclared name in a different position: a statement, an assignment target,
  // a call argument, nested inside if, block and Print, a while condition, a loop bound, and a
  // function's own or other name used as a value. Each must fail with exactly the same message.
  std::vector<std::vector<HirNode>> bodies;
  bodies.push_back(nodes(id("nope")));
  bodies.push_back(nodes(assign(id("nope"), lit(1))));
  bodies.push_back(nodes(call("f", nodes(lit(1), id("nope")))));
  bodies.push_back(nodes(if_(blit(true), nodes(block(nodes(call("Print", nodes(id("nope")))))))));
  bodies.push_back(nodes(while_(id("nope"), {})));
  bodies.push_back(nodes(loop("i", lit(0), id("nope"), {})));
  bodies.push_back(nodes(let("a", HirType::Infer{}, lit(1)), ret(bin(HirBinOp::Add, id("a"), id("main")))));
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    auto result = mir::lower::lower_function(function("f", std::move(bodies[i])));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "variable not declared");
  }
  // A parameter of another function is not a variable of this one.
  std::vector<HirParam> params;
  params.push_back(HirParam{"a", HirType::Int{}});
  // g's parameter a is visible in g's body, but h, lowered on its own, does not see it.
  ASSERT_TRUE(mir::lower::lower_function(function("g", nodes(id("a")), std::move(params))).ok());
  EXPECT_FALSE(mir::lower::lower_function(function("h", nodes(id("a")))).ok());
}

TEST(LowerType, MapsEveryHirType) {
  // Int, Float, Bool and String map directly. Null, Infer, named and function types all become
  // I64, optional becomes a pointer, and a tensor becomes an array of its lowered element with the
  // given size.
  EXPECT_EQ(mir::lower::lower_type(HirType::Int{}), MirType(MirType::I64{}));
  EXPECT_EQ(mir::lower::lower_type(HirType::Float{}), MirType(MirType::F64{}));
  EXPECT_EQ(mir::lower::lower_type(HirType::Bool{}), MirType(MirType::Bool{}));
  EXPECT_EQ(mir::lower::lower_type(HirType::String{}), MirType(MirType::Str{}));
  EXPECT_EQ(mir::lower::lower_type(HirType::Null{}), MirType(MirType::I64{}));
  EXPECT_EQ(mir::lower::lower_type(HirType::Infer{}), MirType(MirType::I64{}));
  EXPECT_EQ(mir::lower::lower_type(HirType::named("Vec3")), MirType(MirType::I64{}));
  std::vector<HirType> params;
  params.push_back(HirType::Float{});
  EXPECT_EQ(mir::lower::lower_type(HirType::function(std::move(params), HirType::Float{})), MirType(MirType::I64{}));
  EXPECT_EQ(mir::lower::lower_type(HirType::optional(HirType::String{})), MirType::ptr(MirType::Str{}));
  EXPECT_EQ(mir::lower::lower_type(HirType::tensor(HirType::optional(HirType::Float{}), 3)),
            MirType::array(3, MirType::ptr(MirType::F64{})));
}

// Deeply nested HIR lowers without exhausting the stack.
TEST(LowerFunction, DeepTreesLowerWithoutRecursion) {
  // Builds nested Binary, Unary and Block chains 100000 deep and an if chain 20000 deep. Lowering
  // and running them must not exhaust the stack.
  constexpr int depth = 100000;
  HirNode sum = lit(1);
  for (int i = 0; i < depth; ++i) sum = bin(HirBinOp::Add, std::move(sum), lit(1));
  HirNode negated = lit(0);
  for (int i = 0; i < depth; ++i) negated = HirNode::Unary{HirUnaryOp::Neg, box(std::move(negated))};
  HirNode blocks = lit(5);
  for (int i = 0; i < depth; ++i) blocks = block(nodes(std::move(blocks)));
  HirNode ifs = call("leaf");
  for (int i = 0; i < 20000; ++i) ifs = if_(blit(true), nodes(std::move(ifs)));

  MirFunction m = lowered(function("f", nodes(ret(std::move(sum)))));
  auto run = mir::test::run(m);
  ASSERT_TRUE(run.finished);
  // Each of the 100000 additions adds 1 to the starting 1, so the result is depth + 1.
  EXPECT_EQ(run.returned, mir::test::Value(std::int64_t{depth + 1}));

  m = lowered(function("f", nodes(ret(std::move(negated)))));
  EXPECT_EQ(mir::test::run(m).returned, mir::test::Value(std::int64_t{0}));

  m = lowered(function("f", nodes(ret(std::move(blocks)))));
  EXPECT_EQ(mir::test::run(m).returned, mir::test::Value(std::int64_t{5}));

  m = lowered(function("f", nodes(std::move(ifs))));
  // Each nested if adds a then, an else and a merge block after the entry, giving 1 + 3 * 20000
  // blocks.
  EXPECT_EQ(m.cfg.blocks.size(), 1u + 3u * 20000u);
  run = mir::test::run(m, {}, 1000000);
  ASSERT_TRUE(run.finished);
  // Every condition is true, so the innermost leaf call runs exactly once.
  EXPECT_EQ(run.calls.count("leaf"), 1u);
}

}  // namespace
