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

// The binary folding table. Integer arithmetic wraps in 64 bits; Div and Mod
// truncate toward zero and are not folded for a zero divisor, nor for the
// smallest integer divided by -1 (the quotient would overflow, so the
// program's own run decides, as for a zero divisor). Float Eq and Neq compare
// the absolute difference with the machine epsilon 2^-52. Operands of
// different kinds, texts and operators outside the table give nothing.
std::optional<ConstValue> fold_binary(hir::ir::HirBinOp op, const ConstValue& lhs, const ConstValue& rhs);

// The unary folding table: Neg of Int (wrapping) and of Float (sign bit
// flipped), Not of Int (bitwise complement) and of Bool.
std::optional<ConstValue> fold_unary(hir::ir::HirUnaryOp op, const ConstValue& operand);

// The pass. Phase 1 walks the blocks in index order with one table of known
// constants for the whole function, replacing each foldable Binary or Unary
// by a constant with the same destination; phase 2 turns every Branch on a
// known truth value into a Goto. No block or instruction is added or removed
// and no value is renumbered.
void fold_constants(mir::ir::MirFunction& function);

}  // namespace mir::opt::const_fold
