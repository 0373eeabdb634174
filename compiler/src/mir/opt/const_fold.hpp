#pragma once

// Constant folding: the first optimiser pass. Instructions whose operands are
// known constants become constants themselves, and a branch on a known truth
// value becomes a jump.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/short_string.hpp"
#include "hir/ir.hpp"
#include "mir/ir.hpp"

namespace mir::opt::const_fold {

// The value the folder knows for a MIR value, in variant order Int, Float,
// Bool, Str.
struct ConstValue {
  struct Int {
    std::int64_t value = 0;
  };
  struct Float {
    double value = 0.0;
  };
  struct Bool {
    bool value = false;
  };
  struct Str {
    common::ShortString value;
  };

  using Variant = std::variant<Int, Float, Bool, Str>;
  Variant value;
};

void debug_write(std::string& out, const ConstValue& value);

// The widths in which the built program computes: Int and Float of 64 bits
// on the C targets, of 32 bits on the GPU. A folded value is the one the
// running program would compute in them.
enum class Widths : std::uint8_t { Bits64, Bits32 };

// The binary folding table. Integer arithmetic wraps; Div and Mod truncate
// toward zero and are not folded for a zero divisor (the running program
// decides what that does), while the smallest integer divided by -1 wraps to
// itself with the remainder 0. Float arithmetic and all six comparisons are
// IEEE 754's, as the running program's: a comparison with NaN is false
// except Neq, which is true, and equal infinities are equal.
//
// With Bits32, Int operands must fit 32 bits (a literal that does not is
// left to the GPU backend, which refuses it) and Int results wrap in 32
// bits. Float operands are rounded to 32-bit floats and results computed in
// them; what a GPU may compute otherwise is left to it: a division (Vulkan
// lets it be inexact) and anything with an infinite, NaN, subnormal or
// negative zero operand or result (a device may flush them or not preserve
// them).
std::optional<ConstValue> fold_binary(hir::ir::HirBinOp op, const ConstValue& lhs, const ConstValue& rhs,
                                      Widths widths = Widths::Bits64);

// The unary folding table: Neg of Int (wrapping) and of Float (sign bit
// flipped), Not of Int (bitwise complement) and of Bool; in `widths` as for
// `fold_binary`.
std::optional<ConstValue> fold_unary(hir::ir::HirUnaryOp op, const ConstValue& operand,
                                     Widths widths = Widths::Bits64);

// The pass. Phase 1 walks the blocks in index order with one table of known
// constants for the whole function, replacing each foldable Binary or Unary
// by a constant with the same destination; phase 2 turns every Branch on a
// known truth value into a Goto. No block or instruction is added or removed
// and no value is renumbered.
void fold_constants(mir::ir::MirFunction& function, Widths widths = Widths::Bits64);

}  // namespace mir::opt::const_fold
