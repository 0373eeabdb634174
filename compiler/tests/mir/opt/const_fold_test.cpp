/*
 * Tests the constant folder by building small MIR functions with the fixture helpers, running
 * fold_constants and comparing the printed instructions and terminators afterwards. Table tests
 * check each operator on each kind of constant: the result is either a single constant or the
 * instruction is left unchanged. This is done once with 64-bit widths and once with the 32-bit
 * widths of the GPU targets. Other tests check how folds chain: a folded result feeds later folds,
 * while an unfolded result, a loaded variable or a call result is unknown. Constants are known in
 * block index order, and branches on known truth values become jumps.
 */
#include "mir/opt/const_fold.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "common/debug_text.hpp"
#include "fixtures.hpp"

namespace mir_opt_test {
namespace {

using mir::opt::const_fold::ConstValue;
using mir::opt::const_fold::fold_constants;
using mir::opt::const_fold::Widths;

// Extremes of the 64-bit Int, used where wraparound on overflow is checked.
constexpr std::int64_t int_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int_max = std::numeric_limits<std::int64_t>::max();
// Float operands for the IEEE 754 cases; NaN compares unequal even to itself, which the tables
// rely on.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// One-letter builders keep the table rows short: I, F, B and S make Int, Float, Bool and Str
// constants.
ConstValue I(std::int64_t v) { return ConstValue{ConstValue::Int{v}}; }
ConstValue F(double v) { return ConstValue{ConstValue::Float{v}}; }
ConstValue B(bool v) { return ConstValue{ConstValue::Bool{v}}; }
ConstValue S(const char* v) { return ConstValue{ConstValue::Str{v}}; }

// Maps a ConstValue to its constant instruction by variant index. Indexes 0, 1 and 2 are taken as
// Int, Float and Bool, and every other index as Str, so this follows ConstValue's alternative
// order; std::get throws if the guess is wrong.
MirInst constant(MirValue dest, const ConstValue& value) {
  switch (value.value.index()) {
    case 0: return const_int(dest, std::get<ConstValue::Int>(value.value).value);
    case 1: return const_float(dest, std::get<ConstValue::Float>(value.value).value);
    case 2: return const_bool(dest, std::get<ConstValue::Bool>(value.value).value);
    default: return MirInst::ConstString{dest, std::get<ConstValue::Str>(value.value).value};
  }
}

// v0 = lhs; v1 = rhs; v2 = v0 op v1 -- folded, then the third instruction.
std::string fold_binary_text(HirBinOp op, const ConstValue& lhs, const ConstValue& rhs,
                             Widths widths = Widths::Bits64) {
  // One block holding v0 = lhs, v1 = rhs, v2 = v0 op v1, then return. The operand texts are
  // captured before folding so they can be checked as unchanged afterwards.
  MirFunction f = function({block({constant(0, lhs), constant(1, rhs), binary(op, 2, 0, 1)}, ret())});
  const std::string first = inst_text(f.cfg.blocks[0].instructions[0]);
  const std::string second = inst_text(f.cfg.blocks[0].instructions[1]);
  fold_constants(f, widths);
  const auto& insts = f.cfg.blocks[0].instructions;
  // Folding replaces the instruction in place and removes none, so the block still holds exactly
  // three.
  EXPECT_EQ(insts.size(), 3u);
  // The operands' constants are never removed or changed.
  EXPECT_EQ(inst_text(insts[0]), first);
  EXPECT_EQ(inst_text(insts[1]), second);
  return inst_text(insts[2]);
}

// One row of a binary table; `expected` is the printed v2 instruction after folding, either "v2 =
// const ..." or the unchanged operation.
struct BinaryCase {
  ConstValue lhs;
  HirBinOp op;
  ConstValue rhs;
  std::string expected;  // the third instruction afterwards
};

TEST(ConstFold, BinaryTable) {
  // Int division truncates toward zero: -7 Div 2 is -3 and -7 Mod 2 is -1. A sum or product that
  // overflows wraps, so int_max Mul 2 gives -2. Division or remainder by zero stays unfolded. And
  // and Or fold only on Bool operands. Mixed kinds, strings and Float Mod are left as they are.
  const std::vector<BinaryCase> cases = {
      {I(2), HirBinOp::Add, I(3), "v2 = const 5"},
      {I(int_max), HirBinOp::Add, I(1), "v2 = const -9223372036854775808"},
      {I(int_min), HirBinOp::Sub, I(1), "v2 = const 9223372036854775807"},
      {I(int_max), HirBinOp::Mul, I(2), "v2 = const -2"},
      {I(-7), HirBinOp::Div, I(2), "v2 = const -3"},
      {I(-7), HirBinOp::Mod, I(2), "v2 = const -1"},
      {I(7), HirBinOp::Mod, I(-2), "v2 = const 1"},
      {I(7), HirBinOp::Div, I(0), "v2 = div v0, v1"},
      {I(7), HirBinOp::Mod, I(0), "v2 = mod v0, v1"},
      // The quotient of the smallest integer by -1 does not fit: it wraps to
      // itself and the remainder is 0, as the running program gives them.
      {I(int_min), HirBinOp::Div, I(-1), "v2 = const -9223372036854775808"},
      {I(int_min), HirBinOp::Mod, I(-1), "v2 = const 0"},
      {I(int_max), HirBinOp::Div, I(-1), "v2 = const -9223372036854775807"},
      {I(-5), HirBinOp::Mod, I(-1), "v2 = const 0"},
      {I(int_min), HirBinOp::Div, I(1), "v2 = const -9223372036854775808"},
      {I(-1), HirBinOp::Lt, I(1), "v2 = const true"},
      {I(-1), HirBinOp::Gt, I(1), "v2 = const false"},
      {I(5), HirBinOp::Le, I(5), "v2 = const true"},
      {I(4), HirBinOp::Ge, I(5), "v2 = const false"},
      {I(4), HirBinOp::Eq, I(4), "v2 = const true"},
      {I(4), HirBinOp::Neq, I(4), "v2 = const false"},
      {I(6), HirBinOp::And, I(3), "v2 = and v0, v1"},
      {I(6), HirBinOp::Or, I(3), "v2 = or v0, v1"},
      {F(0.5), HirBinOp::Add, F(0.25), "v2 = const 0.75"},
      {F(0.5), HirBinOp::Sub, F(2.0), "v2 = const -1.5"},
      {F(1.5), HirBinOp::Mul, F(4.0), "v2 = const 6.0"},
      {F(1.0), HirBinOp::Div, F(0.0), "v2 = const inf"},
      {F(7.0), HirBinOp::Mod, F(2.0), "v2 = mod v0, v1"},
      {F(0.0), HirBinOp::Div, F(-10.0), "v2 = const -0.0"},
      {F(0.0), HirBinOp::Mul, F(-1.0), "v2 = const -0.0"},
      {F(1.0), HirBinOp::Div, F(-0.0), "v2 = const -inf"},
      {F(inf), HirBinOp::Sub, F(inf), "v2 = const NaN"},
      // Comparisons are IEEE 754's, as the running program's: neighbours
      // differ however close, the zeros are equal, an infinity equals
      // itself, and NaN is unordered, so only Neq holds for it.
      {F(1.0), HirBinOp::Eq, F(1.0000001), "v2 = const false"},
      {F(1.0), HirBinOp::Neq, F(1.0000001), "v2 = const true"},
      {F(1.0), HirBinOp::Eq, F(std::nextafter(1.0, 2.0)), "v2 = const false"},
      {F(1.0), HirBinOp::Neq, F(std::nextafter(1.0, 2.0)), "v2 = const true"},
      {F(0.0), HirBinOp::Eq, F(-0.0), "v2 = const true"},
      {F(0.0), HirBinOp::Lt, F(-0.0), "v2 = const false"},
      {F(1.0), HirBinOp::Lt, F(2.0), "v2 = const true"},
      {F(1.0), HirBinOp::Ge, F(2.0), "v2 = const false"},
      {F(nan), HirBinOp::Lt, F(1.0), "v2 = const false"},
      {F(nan), HirBinOp::Gt, F(1.0), "v2 = const false"},
      {F(1.0), HirBinOp::Le, F(nan), "v2 = const false"},
      {F(nan), HirBinOp::Ge, F(1.0), "v2 = const false"},
      {F(nan), HirBinOp::Eq, F(nan), "v2 = const false"},
      {F(nan), HirBinOp::Neq, F(nan), "v2 = const true"},
      {F(inf), HirBinOp::Eq, F(inf), "v2 = const true"},
      {F(inf), HirBinOp::Neq, F(inf), "v2 = const false"},
      {F(-inf), HirBinOp::Lt, F(inf), "v2 = const true"},
      {F(-inf), HirBinOp::Eq, F(inf), "v2 = const false"},
      {F(1.0), HirBinOp::And, F(1.0), "v2 = and v0, v1"},
      {B(true), HirBinOp::And, B(false), "v2 = const false"},
      {B(true), HirBinOp::Or, B(false), "v2 = const true"},
      {B(true), HirBinOp::Eq, B(true), "v2 = const true"},
      {B(true), HirBinOp::Neq, B(true), "v2 = const false"},
      {B(true), HirBinOp::Lt, B(false), "v2 = lt v0, v1"},
      {B(true), HirBinOp::Add, B(false), "v2 = add v0, v1"},
      {I(2), HirBinOp::Add, F(1.5), "v2 = add v0, v1"},
      {B(true), HirBinOp::Eq, I(1), "v2 = eq v0, v1"},
      {S("a"), HirBinOp::Add, S("b"), "v2 = add v0, v1"},
      {S("a"), HirBinOp::Eq, S("a"), "v2 = eq v0, v1"},
  };
  // Every row runs on a fresh function, so one case cannot affect the next.
  for (const BinaryCase& c : cases) {
    // Names the failing row, as "lhs op rhs", in any failure message.
    SCOPED_TRACE(common::debug_text(c.lhs) + " " + std::string(hir::ir::name(c.op)) + " " +
                 common::debug_text(c.rhs));
    EXPECT_EQ(fold_binary_text(c.op, c.lhs, c.rhs), c.expected);
  }
}

// One row of a unary table; `expected` is the printed v1 instruction after folding.
struct UnaryCase {
  HirUnaryOp op;
  ConstValue operand;
  std::string expected;  // the second instruction afterwards
};

TEST(ConstFold, UnaryTable) {
  // Not on an Int folds to the bitwise complement: ~5 is -6 and ~-1 is 0. Neg of int_min wraps to
  // itself. Not on a Float, Neg on a Bool and both operators on a string stay unfolded.
  const std::vector<UnaryCase> cases = {
      {HirUnaryOp::Neg, I(5), "v1 = const -5"},
      {HirUnaryOp::Neg, I(int_min), "v1 = const -9223372036854775808"},
      {HirUnaryOp::Not, I(5), "v1 = const -6"},
      {HirUnaryOp::Not, I(-1), "v1 = const 0"},
      {HirUnaryOp::Neg, F(2.5), "v1 = const -2.5"},
      {HirUnaryOp::Not, F(2.5), "v1 = not v0"},
      {HirUnaryOp::Not, B(true), "v1 = const false"},
      {HirUnaryOp::Neg, B(true), "v1 = neg v0"},
      {HirUnaryOp::Neg, S("x"), "v1 = neg v0"},
      {HirUnaryOp::Not, S("x"), "v1 = not v0"},
  };
  for (const UnaryCase& c : cases) {
    SCOPED_TRACE(std::string(hir::ir::name(c.op)) + " " + common::debug_text(c.operand));
    // v0 holds the operand and v1 = op v0, so the second instruction is the one examined.
    MirFunction f = function({block({constant(0, c.operand), unary(c.op, 1, 0)}, ret())});
    fold_constants(f);
    EXPECT_EQ(inst_text(f.cfg.blocks[0].instructions[1]), c.expected);
  }
}

// Returns the folded value of -value. If the pass left the Neg in place, it records a failure and
// returns 0.0.
double fold_neg_float(double value) {
  MirFunction f = function({block({const_float(0, value), unary(HirUnaryOp::Neg, 1, 0)}, ret())});
  fold_constants(f);
  const auto* folded = std::get_if<MirInst::ConstFloat>(&f.cfg.blocks[0].instructions[1].value);
  EXPECT_NE(folded, nullptr);
  return folded ? folded->value : 0.0;
}

// Bits are compared instead of values because 0.0 == -0.0 and NaN != NaN under ==. Negation must
// change only the top bit: 0x7FF8000000012345 becomes 0xFFF8000000012345, keeping the NaN payload.
TEST(ConstFold, FloatNegationFlipsOnlyTheSignBit) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(fold_neg_float(0.0)), std::bit_cast<std::uint64_t>(-0.0));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(fold_neg_float(-0.0)), std::uint64_t{0});
  const double payload_nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000012345});
  EXPECT_EQ(std::bit_cast<std::uint64_t>(fold_neg_float(payload_nan)), std::uint64_t{0xFFF8000000012345});
}

TEST(ConstFold, FoldedResultsFeedLaterFolds) {
  // (0.1 + 0.2) Eq 0.3: the sum is not exactly 0.3, so not equal, as the
  // running program finds.
  MirFunction f = function({block({const_float(0, 0.1), const_float(1, 0.2), binary(HirBinOp::Add, 2, 0, 1),
                                   const_float(3, 0.3), binary(HirBinOp::Eq, 4, 2, 3)},
                                  ret())});
  // v2 folds first and is then known when v4 is reached, so both become constants in a single
  // pass.
  fold_constants(f);
  EXPECT_EQ(inst_text(f.cfg.blocks[0].instructions[2]), "v2 = const 0.30000000000000004");
  EXPECT_EQ(inst_text(f.cfg.blocks[0].instructions[4]), "v4 = const false");
}

// On the GPU, Int and Float are 32 bits wide: a fold gives what the 32-bit
// program computes, or is left to the program where a device may compute
// otherwise.
TEST(ConstFold, GpuWidthsBinaryTable) {
  // 32-bit limits widened to Int64 so they fit the ConstValue rows.
  constexpr std::int64_t i32_max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t i32_min = std::numeric_limits<std::int32_t>::min();
  // i32_max Mul 100 is 214748364700, which taken modulo 2^32 is -100. Adding 1.0 to 16777216.0
  // (2^24) is lost in a 32-bit float. As 32-bit floats, 0.1 and 0.1 + 1e-12 round to the same
  // value, so Eq holds. Int literals outside 32 bits and float results the device may compute
  // otherwise stay unfolded.
  const std::vector<BinaryCase> cases = {
      {I(i32_max), HirBinOp::Mul, I(100), "v2 = const -100"},
      {I(i32_max), HirBinOp::Add, I(1), "v2 = const -2147483648"},
      {I(i32_min), HirBinOp::Sub, I(1), "v2 = const 2147483647"},
      {I(-7), HirBinOp::Div, I(2), "v2 = const -3"},
      {I(i32_min), HirBinOp::Div, I(-1), "v2 = const -2147483648"},
      {I(i32_min), HirBinOp::Mod, I(-1), "v2 = const 0"},
      {I(7), HirBinOp::Div, I(0), "v2 = div v0, v1"},
      {I(i32_max), HirBinOp::Lt, I(i32_min), "v2 = const false"},
      // A literal beyond 32 bits is the GPU backend's to refuse.
      {I(i32_max + 1), HirBinOp::Sub, I(1), "v2 = sub v0, v1"},
      {I(i32_max + 1), HirBinOp::Gt, I(0), "v2 = gt v0, v1"},
      // Operands are rounded to 32-bit floats, results computed in them.
      {F(16777216.0), HirBinOp::Add, F(1.0), "v2 = const 16777216.0"},
      {F(0.1), HirBinOp::Add, F(0.2), "v2 = const 0.30000001192092896"},
      {F(0.1), HirBinOp::Eq, F(0.1 + 1e-12), "v2 = const true"},
      {F(1.0), HirBinOp::Sub, F(1.0), "v2 = const 0.0"},
      {F(1.0), HirBinOp::Lt, F(2.0), "v2 = const true"},
      // Left to the device: an inexact division, overflow, subnormals,
      // operands that are not finite in 32 bits, and zeros' signs.
      {F(1.0), HirBinOp::Div, F(4.0), "v2 = div v0, v1"},
      {F(1e20), HirBinOp::Mul, F(1e20), "v2 = mul v0, v1"},
      {F(1e-30), HirBinOp::Mul, F(1e-10), "v2 = mul v0, v1"},
      {F(1e39), HirBinOp::Sub, F(1.0), "v2 = sub v0, v1"},
      {F(1e39), HirBinOp::Gt, F(1.0), "v2 = gt v0, v1"},
      {F(1e-40), HirBinOp::Add, F(0.0), "v2 = add v0, v1"},
      {F(nan), HirBinOp::Neq, F(nan), "v2 = neq v0, v1"},
      {F(0.0), HirBinOp::Mul, F(-1.0), "v2 = mul v0, v1"},
      {F(-0.0), HirBinOp::Add, F(1.0), "v2 = add v0, v1"},
      {F(1e-30), HirBinOp::Mul, F(-1e-30), "v2 = mul v0, v1"},
      {B(true), HirBinOp::Or, B(false), "v2 = const true"},
      {I(2), HirBinOp::Add, F(1.5), "v2 = add v0, v1"},
  };
  for (const BinaryCase& c : cases) {
    SCOPED_TRACE(common::debug_text(c.lhs) + " " + std::string(hir::ir::name(c.op)) + " " +
                 common::debug_text(c.rhs));
    // Same check as the 64-bit table, but with Widths::Bits32.
    EXPECT_EQ(fold_binary_text(c.op, c.lhs, c.rhs, Widths::Bits32), c.expected);
  }
}

TEST(ConstFold, GpuWidthsUnaryTable) {
  // Neg of i32 min wraps to itself. 2147483648 and 1e39 do not fit in 32 bits and are left alone.
  // Neg 0.0 is left because the zero's sign is the device's. 0.1 is first rounded to a 32-bit
  // float, so its negation prints as -0.10000000149011612.
  const std::vector<UnaryCase> cases = {
      {HirUnaryOp::Neg, I(std::numeric_limits<std::int32_t>::min()), "v1 = const -2147483648"},
      {HirUnaryOp::Neg, I(5), "v1 = const -5"},
      {HirUnaryOp::Neg, I(2147483648), "v1 = neg v0"},
      {HirUnaryOp::Neg, F(0.0), "v1 = neg v0"},
      {HirUnaryOp::Neg, F(-2.5), "v1 = const 2.5"},
      {HirUnaryOp::Neg, F(0.1), "v1 = const -0.10000000149011612"},
      {HirUnaryOp::Neg, F(1e39), "v1 = neg v0"},
      {HirUnaryOp::Not, B(false), "v1 = const true"},
  };
  for (const UnaryCase& c : cases) {
    SCOPED_TRACE(std::string(hir::ir::name(c.op)) + " " + common::debug_text(c.operand));
    MirFunction f = function({block({constant(0, c.operand), unary(c.op, 1, 0)}, ret())});
    // Runs the 32-bit fold.
    fold_constants(f, Widths::Bits32);
    EXPECT_EQ(inst_text(f.cfg.blocks[0].instructions[1]), c.expected);
  }
}

// A value that wrapped in 32 bits is divided and compared as the wrapped
// value: (2147483647 + 1) / 2 and (2147483647 + 1) > 0 as the GPU computes
// them, and the same chain keeps its 64-bit results for the C targets.
TEST(ConstFold, WrappedValuesFeedLaterFoldsInTheirWidth) {
  // v2 = 2147483647 + 1, v4 = v2 / 2, v6 = v2 > 0, and block 0 branches on v6. In 32 bits v2 wraps
  // to -2147483648, so v4 is -1073741824 and v6 is false, giving goto bb2. In 64 bits v2 is
  // 2147483648, so v4 is 1073741824 and v6 is true, giving goto bb1.
  auto chain = [](Widths widths) {
    MirFunction f = function({block({const_int(0, 2147483647), const_int(1, 1), binary(HirBinOp::Add, 2, 0, 1),
                                     const_int(3, 2), binary(HirBinOp::Div, 4, 2, 3), const_int(5, 0),
                                     binary(HirBinOp::Gt, 6, 2, 5)},
                                    branch(6, 1, 2)),
                              block({}, ret()), block({}, ret())});
    fold_constants(f, widths);
    std::vector<std::string> folded = instructions(f.cfg.blocks[0]);
    // The first terminator is block 0's, which the folded v6 turned into a jump.
    folded.push_back(terminators(f).front());
    return folded;
  };
  EXPECT_EQ(chain(Widths::Bits32),
            (std::vector<std::string>{"v0 = const 2147483647", "v1 = const 1", "v2 = const -2147483648", "v3 = const 2",
                                      "v4 = const -1073741824", "v5 = const 0", "v6 = const false", "goto bb2"}));
  EXPECT_EQ(chain(Widths::Bits64),
            (std::vector<std::string>{"v0 = const 2147483647", "v1 = const 1", "v2 = const 2147483648", "v3 = const 2",
                                      "v4 = const 1073741824", "v5 = const 0", "v6 = const true", "goto bb1"}));
}

TEST(ConstFold, UnfoldedResultsAreUnknownToLaterInstructions) {
  // 7 Div 0 is not folded, so v2 stays unknown and neither v4 = v2 + 1 nor neg v2 can fold; the
  // whole dump must stay the same.
  MirFunction f = function({block({const_int(0, 7), const_int(1, 0), binary(HirBinOp::Div, 2, 0, 1),
                                   const_int(3, 1), binary(HirBinOp::Add, 4, 2, 3), unary(HirUnaryOp::Neg, 5, 2)},
                                  ret())});
  const std::string before = dump_function(f);
  fold_constants(f);
  EXPECT_EQ(dump_function(f), before);
}

TEST(ConstFold, ConstantsDoNotTravelThroughVariables) {
  // The constant 2 is stored into x and loaded back as v2. The load's result is not treated as
  // known, so v4 = v2 + 3 stays an add.
  MirFunction f = function({block({declare(0, "x"), const_int(1, 2), store(0, 1), load(2, 0), const_int(3, 3),
                                   binary(HirBinOp::Add, 4, 2, 3)},
                                  ret())});
  const std::string before = dump_function(f);
  fold_constants(f);
  EXPECT_EQ(dump_function(f), before);
}

TEST(ConstFold, CallResultsAreNotConstants) {
  // v2 is the result of calling g with v0.
  MirInst call = MirInst::Call{MirValue{2}, "g", {0}};
  MirFunction f = function({block({const_int(0, 1), const_int(1, 2), std::move(call), binary(HirBinOp::Add, 3, 2, 1),
                                   binary(HirBinOp::Add, 4, 0, 1)},
                                  ret())});
  fold_constants(f);
  // v3 depends on the call result and stays, while v4 = v0 + v1 has two known operands and folds
  // to 3.
  EXPECT_EQ(instructions(f.cfg.blocks[0]),
            (std::vector<std::string>{"v0 = const 1", "v1 = const 2", "v2 = call g(v0)", "v3 = add v2, v1",
                                      "v4 = const 3"}));
}

TEST(ConstFold, KnownConstantsFollowBlockIndexOrder) {
  // v0 is defined in block 0 and used in block 1: known. v5 is defined in
  // block 2, after its use in block 1: not known there.
  MirFunction f = function({
      block({const_int(0, 40)}, go(1)),
      block({const_int(1, 2), binary(HirBinOp::Add, 2, 0, 1), binary(HirBinOp::Add, 3, 5, 1)}, go(2)),
      block({const_int(5, 1), binary(HirBinOp::Add, 6, 2, 5)}, ret()),
  });
  fold_constants(f);
  EXPECT_EQ(instructions(f.cfg.blocks[1]),
            (std::vector<std::string>{"v1 = const 2", "v2 = const 42", "v3 = add v5, v1"}));
  EXPECT_EQ(instructions(f.cfg.blocks[2]), (std::vector<std::string>{"v5 = const 1", "v6 = const 43"}));
}

TEST(ConstFold, BranchesOnKnownTruthValuesBecomeJumps) {
  MirFunction f = function({
      block({const_bool(0, true)}, branch(0, 1, 2)),
      block({const_bool(1, false)}, branch(1, 2, 3)),
      block({const_int(2, 4), const_int(3, 5), binary(HirBinOp::Lt, 4, 2, 3)}, branch(4, 3, 0)),
      block({const_int(5, 1)}, branch(5, 0, 4)),  // an integer is no truth value
      block({declare(6, "b"), load(7, 6)}, branch(7, 0, 1)),
      block({}, branch(99, 0, 1)),  // defined nowhere
  });
  fold_constants(f);
  EXPECT_EQ(terminators(f), (std::vector<std::string>{"goto bb1", "goto bb3", "goto bb3", "branch v5, bb0, bb4",
                                                       "branch v7, bb0, bb1", "branch v99, bb0, bb1"}));
  // The cut-off blocks stay, and no instruction moved.
  EXPECT_EQ(f.cfg.blocks.size(), 6u);
  // Block 2's compare was folded to a constant, which is what let its branch become a jump.
  EXPECT_EQ(instructions(f.cfg.blocks[2]), (std::vector<std::string>{"v2 = const 4", "v3 = const 5", "v4 = const true"}));
}

}  // namespace
}  // namespace mir_opt_test
