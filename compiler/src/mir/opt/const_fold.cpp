#include "mir/opt/const_fold.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/debug_text.hpp"
#include "common/overloaded.hpp"

namespace mir::opt::const_fold {

namespace {

using hir::ir::HirBinOp;
using hir::ir::HirUnaryOp;
using mir::ir::MirInst;
using mir::ir::MirValue;
using mir::ir::Terminator;

// The table of known constants: value number to its constant. The values of
// one function are numbered densely from 0, so a list indexed by number
// holds them, sized once from the function's instruction count; a number
// beyond it (only a function not numbered by the lowering has one) goes to
// a map instead.
class ConstTable {
 public:
  explicit ConstTable(std::size_t dense_size) : dense_(dense_size) {}

  const ConstValue* find(MirValue value) const {
    if (value < dense_.size()) return dense_[value] ? &*dense_[value] : nullptr;
    auto it = sparse_.find(value);
    return it == sparse_.end() ? nullptr : &it->second;
  }

  void insert_or_assign(MirValue value, ConstValue constant) {
    if (value < dense_.size()) {
      dense_[value] = std::move(constant);
      return;
    }
    sparse_.insert_or_assign(value, std::move(constant));
  }

  void erase(MirValue value) {
    if (value < dense_.size()) {
      dense_[value].reset();
      return;
    }
    sparse_.erase(value);
  }

 private:
  std::vector<std::optional<ConstValue>> dense_;
  std::unordered_map<MirValue, ConstValue> sparse_;
};

// Room in the dense table for the numbers a function made by the lowering
// uses: each number is an instruction's destination or variable, or an
// argument, which is stored by an instruction of its own.
std::size_t dense_table_size(const mir::ir::MirFunction& function) {
  std::size_t instructions = 0;
  for (const mir::ir::BasicBlock& block : function.cfg.blocks) instructions += block.instructions.size();
  return instructions + 1;
}

using common::Overloaded;

// Two's complement arithmetic in 64 bits: unsigned arithmetic wraps by
// definition, and converting back keeps the low 64 bits.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// Whole-number division as the running program does it: a zero divisor is
// left to the program, which stops with its message; the smallest integer
// divided by -1 wraps to itself and leaves the remainder 0.
std::optional<std::int64_t> divide(HirBinOp op, std::int64_t l, std::int64_t r) {
  if (r == 0) return std::nullopt;
  if (r == -1) return op == HirBinOp::Div ? wrapping_sub(0, l) : 0;
  return op == HirBinOp::Div ? l / r : l % r;
}

std::optional<ConstValue> fold_ints(HirBinOp op, std::int64_t l, std::int64_t r) {
  auto integer = [](std::int64_t v) { return ConstValue{ConstValue::Int{v}}; };
  auto truth = [](bool v) { return ConstValue{ConstValue::Bool{v}}; };
  switch (op) {
    case HirBinOp::Add: return integer(wrapping_add(l, r));
    case HirBinOp::Sub: return integer(wrapping_sub(l, r));
    case HirBinOp::Mul: return integer(wrapping_mul(l, r));
    case HirBinOp::Div:
    case HirBinOp::Mod: {
      // C++ truncates toward zero, so the remainder takes the sign of lhs.
      std::optional<std::int64_t> result = divide(op, l, r);
      if (!result) return std::nullopt;
      return integer(*result);
    }
    case HirBinOp::Eq: return truth(l == r);
    case HirBinOp::Neq: return truth(l != r);
    case HirBinOp::Lt: return truth(l < r);
    case HirBinOp::Gt: return truth(l > r);
    case HirBinOp::Le: return truth(l <= r);
    case HirBinOp::Ge: return truth(l >= r);
    case HirBinOp::And:
    case HirBinOp::Or: return std::nullopt;
  }
  return std::nullopt;
}

// IEEE arithmetic and comparisons, as the running program does them: a
// comparison with NaN is false except Neq, and an infinity equals itself.
std::optional<ConstValue> fold_floats(HirBinOp op, double l, double r) {
  auto number = [](double v) { return ConstValue{ConstValue::Float{v}}; };
  auto truth = [](bool v) { return ConstValue{ConstValue::Bool{v}}; };
  switch (op) {
    case HirBinOp::Add: return number(l + r);
    case HirBinOp::Sub: return number(l - r);
    case HirBinOp::Mul: return number(l * r);
    case HirBinOp::Div: return number(l / r);
    case HirBinOp::Eq: return truth(l == r);
    case HirBinOp::Neq: return truth(l != r);
    case HirBinOp::Lt: return truth(l < r);
    case HirBinOp::Gt: return truth(l > r);
    case HirBinOp::Le: return truth(l <= r);
    case HirBinOp::Ge: return truth(l >= r);
    case HirBinOp::Mod:
    case HirBinOp::And:
    case HirBinOp::Or: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ConstValue> fold_bools(HirBinOp op, bool l, bool r) {
  auto truth = [](bool v) { return ConstValue{ConstValue::Bool{v}}; };
  switch (op) {
    case HirBinOp::Eq: return truth(l == r);
    case HirBinOp::Neq: return truth(l != r);
    case HirBinOp::And: return truth(l && r);
    case HirBinOp::Or: return truth(l || r);
    default: return std::nullopt;
  }
}

// The 32-bit forms of the GPU. An Int outside 32 bits can only be a literal,
// which the GPU backend refuses, so nothing is folded from it.
bool fits_32_bits(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// The low 32 bits as a signed value: two's complement wrapping.
std::int64_t wrap_32_bits(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// A double as the GPU holds it, rounded to the nearest 32-bit float, when
// every device computes with it alike: +0.0 or a normal number. Devices may
// flush subnormals, and need not preserve infinities, NaNs or the sign of a
// zero (x * -1.0 may give +0.0 for x = 0.0).
std::optional<double> as_float_32(double value) {
  const float narrow = static_cast<float>(value);
  if (narrow == 0.0f ? std::signbit(narrow) : !std::isnormal(narrow)) return std::nullopt;
  return narrow;
}

// A fold made in 64 bits, narrowed to what the GPU's 32-bit program gives.
// Operands in 32 bits make this exact: the 64-bit sum, difference or
// product of two 32-bit Ints wraps to the 32-bit one (the quotient of the
// smallest by -1 too), and 64-bit float arithmetic on two 32-bit floats,
// rounded to 32 bits, is correctly rounded 32-bit arithmetic (a double has
// more than twice a float's digits).
std::optional<ConstValue> narrowed(std::optional<ConstValue> folded) {
  if (!folded) return std::nullopt;
  if (auto* i = std::get_if<ConstValue::Int>(&folded->value)) {
    i->value = wrap_32_bits(i->value);
  } else if (auto* f = std::get_if<ConstValue::Float>(&folded->value)) {
    std::optional<double> narrow = as_float_32(f->value);
    if (!narrow) return std::nullopt;
    f->value = *narrow;
  }
  return folded;
}

// The operand as the GPU computes with it, or nothing when it is not folded
// on the GPU.
std::optional<ConstValue> operand_32(const ConstValue& value) {
  if (const auto* i = std::get_if<ConstValue::Int>(&value.value)) {
    if (!fits_32_bits(i->value)) return std::nullopt;
    return value;
  }
  if (const auto* f = std::get_if<ConstValue::Float>(&value.value)) {
    std::optional<double> narrow = as_float_32(f->value);
    if (!narrow) return std::nullopt;
    return ConstValue{ConstValue::Float{*narrow}};
  }
  return value;
}

// The constant instruction that defines `dest` as `value`. Texts never come
// out of a fold, so they have no case here.
MirInst constant_inst(MirValue dest, const ConstValue& value) {
  return std::visit(Overloaded{
                        [&](const ConstValue::Int& v) -> MirInst { return MirInst::ConstInt{dest, v.value}; },
                        [&](const ConstValue::Float& v) -> MirInst { return MirInst::ConstFloat{dest, v.value}; },
                        [&](const ConstValue::Bool& v) -> MirInst { return MirInst::ConstBool{dest, v.value}; },
                        [&](const ConstValue::Str& v) -> MirInst { return MirInst::ConstString{dest, v.value}; },
                    },
                    value.value);
}

const ConstValue* find(const ConstTable& table, MirValue value) { return table.find(value); }

// Records the folded value of `dest` and replaces the instruction, or, when
// nothing folded, forgets `dest` so that later uses do not fold either.
void settle(ConstTable& table, MirInst& inst, MirValue dest, std::optional<ConstValue> folded) {
  if (!folded) {
    table.erase(dest);
    return;
  }
  inst = constant_inst(dest, *folded);
  table.insert_or_assign(dest, std::move(*folded));
}

void forget(ConstTable& table, const std::optional<MirValue>& dest) {
  if (dest) table.erase(*dest);
}

// Phase 1 on one instruction: learn constants, fold what can be folded.
// Tests in turn, most frequent kinds first, rather than a visit: the tests
// inline, where each kind of a visit is a call of its own, and this runs for
// every instruction of the program.
void fold_inst(ConstTable& table, MirInst& inst, Widths widths) {
  static_assert(std::variant_size_v<MirInst::Variant> == 14, "every instruction kind has its test below");
  MirInst::Variant& value = inst.value;
  if (const auto* l = std::get_if<MirInst::Load>(&value)) {
    table.erase(l->dest);
    return;
  }
  if (std::holds_alternative<MirInst::Store>(value) || std::holds_alternative<MirInst::DeclareVar>(value) ||
      std::holds_alternative<MirInst::VectorHint>(value)) {
    return;
  }
  if (const auto* c = std::get_if<MirInst::ConstInt>(&value)) {
    table.insert_or_assign(c->dest, ConstValue{ConstValue::Int{c->value}});
    return;
  }
  if (const auto* b = std::get_if<MirInst::Binary>(&value)) {
    const ConstValue* lhs = find(table, b->lhs);
    const ConstValue* rhs = find(table, b->rhs);
    std::optional<ConstValue> folded;
    if (lhs && rhs) folded = fold_binary(b->op, *lhs, *rhs, widths);
    settle(table, inst, b->dest, std::move(folded));
    return;
  }
  if (const auto* u = std::get_if<MirInst::Unary>(&value)) {
    const ConstValue* operand = find(table, u->operand);
    std::optional<ConstValue> folded;
    if (operand) folded = fold_unary(u->op, *operand, widths);
    settle(table, inst, u->dest, std::move(folded));
    return;
  }
  if (const auto* c = std::get_if<MirInst::ConstFloat>(&value)) {
    table.insert_or_assign(c->dest, ConstValue{ConstValue::Float{c->value}});
    return;
  }
  if (const auto* c = std::get_if<MirInst::ConstBool>(&value)) {
    table.insert_or_assign(c->dest, ConstValue{ConstValue::Bool{c->value}});
    return;
  }
  if (const auto* c = std::get_if<MirInst::ConstString>(&value)) {
    table.insert_or_assign(c->dest, ConstValue{ConstValue::Str{c->value}});
    return;
  }
  if (const auto* p = std::get_if<MirInst::Phi>(&value)) {
    table.erase(p->dest);
    return;
  }
  if (const auto* c = std::get_if<MirInst::Call>(&value)) {
    forget(table, c->dest);
    return;
  }
  if (const auto* p = std::get_if<MirInst::Print>(&value)) {
    forget(table, p->dest);
    return;
  }
  if (const auto* i = std::get_if<MirInst::Inlined>(&value)) forget(table, i->dest);
}

}  // namespace

void debug_write(std::string& out, const ConstValue& value) {
  std::visit(Overloaded{
                 [&](const ConstValue::Int& v) { common::Tuple(out, "Int").field(v.value).finish(); },
                 [&](const ConstValue::Float& v) { common::Tuple(out, "Float").field(v.value).finish(); },
                 [&](const ConstValue::Bool& v) { common::Tuple(out, "Bool").field(v.value).finish(); },
                 [&](const ConstValue::Str& v) { common::Tuple(out, "Str").field(v.value).finish(); },
             },
             value.value);
}

std::optional<ConstValue> fold_binary(HirBinOp op, const ConstValue& lhs, const ConstValue& rhs, Widths widths) {
  if (widths == Widths::Bits32) {
    const bool floats = std::holds_alternative<ConstValue::Float>(lhs.value);
    if (floats && op == HirBinOp::Div) return std::nullopt;
    std::optional<ConstValue> l = operand_32(lhs);
    std::optional<ConstValue> r = operand_32(rhs);
    if (!l || !r) return std::nullopt;
    return narrowed(fold_binary(op, *l, *r, Widths::Bits64));
  }
  if (lhs.value.index() != rhs.value.index()) return std::nullopt;
  if (const auto* l = std::get_if<ConstValue::Int>(&lhs.value)) {
    return fold_ints(op, l->value, std::get<ConstValue::Int>(rhs.value).value);
  }
  if (const auto* l = std::get_if<ConstValue::Float>(&lhs.value)) {
    return fold_floats(op, l->value, std::get<ConstValue::Float>(rhs.value).value);
  }
  if (const auto* l = std::get_if<ConstValue::Bool>(&lhs.value)) {
    return fold_bools(op, l->value, std::get<ConstValue::Bool>(rhs.value).value);
  }
  return std::nullopt;  // texts are never folded
}

std::optional<ConstValue> fold_unary(HirUnaryOp op, const ConstValue& operand, Widths widths) {
  if (widths == Widths::Bits32) {
    std::optional<ConstValue> narrow = operand_32(operand);
    if (!narrow) return std::nullopt;
    return narrowed(fold_unary(op, *narrow, Widths::Bits64));
  }
  if (const auto* v = std::get_if<ConstValue::Int>(&operand.value)) {
    if (op == HirUnaryOp::Neg) return ConstValue{ConstValue::Int{wrapping_sub(0, v->value)}};
    return ConstValue{ConstValue::Int{~v->value}};
  }
  if (const auto* v = std::get_if<ConstValue::Float>(&operand.value)) {
    if (op != HirUnaryOp::Neg) return std::nullopt;
    // Flipping the sign bit, unlike 0.0 - x, turns 0.0 into -0.0 and keeps
    // a NaN's payload.
    constexpr std::uint64_t sign_bit = std::uint64_t{1} << 63;
    return ConstValue{ConstValue::Float{std::bit_cast<double>(std::bit_cast<std::uint64_t>(v->value) ^ sign_bit)}};
  }
  if (const auto* v = std::get_if<ConstValue::Bool>(&operand.value)) {
    if (op != HirUnaryOp::Not) return std::nullopt;
    return ConstValue{ConstValue::Bool{!v->value}};
  }
  return std::nullopt;
}

void fold_constants(mir::ir::MirFunction& function, Widths widths) {
  // One table for the whole function: blocks are visited in index order and
  // what an earlier block defined stays known in later ones.
  ConstTable table(dense_table_size(function));
  for (mir::ir::BasicBlock& block : function.cfg.blocks) {
    for (MirInst& inst : block.instructions) fold_inst(table, inst, widths);
  }

  for (mir::ir::BasicBlock& block : function.cfg.blocks) {
    const auto* branch = std::get_if<Terminator::Branch>(&block.terminator.value);
    if (!branch) continue;
    const ConstValue* cond = find(table, branch->cond);
    if (!cond) continue;
    const auto* truth = std::get_if<ConstValue::Bool>(&cond->value);
    if (!truth) continue;
    block.terminator = Terminator::Goto{truth->value ? branch->then_block : branch->else_block};
  }
}

}  // namespace mir::opt::const_fold
