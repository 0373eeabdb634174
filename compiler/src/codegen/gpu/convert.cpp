// The conversion of a MIR module to its GPU form: every value typed, every
// operator the instruction of its own type, builtins as their GLSL.std.450
// counterparts, and a message for whatever a GPU cannot run.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "codegen/cmir.hpp"
#include "codegen/gpu/gpu.hpp"
#include "common/debug_text.hpp"

namespace codegen::gpu {

namespace {

using hir::ir::HirBinOp;
using hir::ir::HirUnaryOp;
using mir::ir::MirInst;
using mir::ir::MirValue;
using mir::ir::Terminator;

// SPIR-V opcodes the conversion asks for.
namespace op {
constexpr std::uint16_t convert_f_to_s = 110, convert_s_to_f = 111, bitcast = 124;
constexpr std::uint16_t s_negate = 126, f_negate = 127;
constexpr std::uint16_t i_add = 128, f_add = 129, i_sub = 130, f_sub = 131, i_mul = 132, f_mul = 133;
constexpr std::uint16_t s_div = 135, f_div = 136, s_rem = 138, f_rem = 140;
constexpr std::uint16_t is_nan = 156, is_inf = 157;
constexpr std::uint16_t logical_equal = 164, logical_not_equal = 165, logical_or = 166, logical_and = 167;
constexpr std::uint16_t logical_not = 168, select = 169;
constexpr std::uint16_t i_equal = 170, i_not_equal = 171, s_greater = 173, s_greater_equal = 175;
constexpr std::uint16_t s_less = 177, s_less_equal = 179;
constexpr std::uint16_t f_ord_equal = 180, f_unord_not_equal = 183, f_ord_less = 184, f_ord_greater = 186;
constexpr std::uint16_t f_ord_less_equal = 188, f_ord_greater_equal = 190;
}  // namespace op

// GLSL.std.450 instruction numbers.
namespace glsl {
constexpr std::uint16_t trunc = 3, f_abs = 4, s_abs = 5, f_sign = 6, s_sign = 7, floor = 8, ceil = 9;
constexpr std::uint16_t radians = 11, degrees = 12, sin = 13, cos = 14, tan = 15, asin = 16, acos = 17;
constexpr std::uint16_t atan = 18, pow = 26, exp = 27, log = 28, log2 = 30, sqrt = 31;
constexpr std::uint16_t s_min = 39, s_max = 42;
}  // namespace glsl

constexpr GpuMirType Int = GpuMirType::Int;
constexpr GpuMirType Float = GpuMirType::Float;
constexpr GpuMirType Bool = GpuMirType::Bool;

// How a builtin becomes GPU instructions.
enum class Form : std::uint8_t {
  Ext,       // the GLSL instruction `code` over the arguments
  Pick,      // a `code` b ? a : b, the comparison `code` ordered
  Domain,    // the GLSL instruction `code`, with C's results outside its range
  IntAbs,    // the GLSL instruction `code`, the smallest Int giving the largest
  ExtToInt,  // the GLSL instruction `code`, its float result made an Int
  Same,      // the argument itself
  Round,     // to the nearest Int, halves away from zero
  Frac,      // x - trunc(x)
  Log10,     // log2(x) * log10(2)
  Hypot,     // the length sqrt(x * x + y * y), computed without overflow
  Clamp,     // v < lo ? lo : (v > hi ? hi : v)
  SignF,     // x > 0 ? 1 : (x < 0 ? -1 : 0)
  Lerp,      // a + (b - a) * t
  Atan2,     // atan2(y, x) with C's quadrants, zeros and infinities
  Pow,       // x to the power y with C's results where GLSL leaves them open
};

struct GpuBuiltin {
  std::string_view name;
  Form form;
  std::uint16_t code;
  GpuMirType ret;
  std::array<GpuMirType, 3> params;
  std::size_t arity;
};

// The builtins a GPU can run: the math builtins, each with the GLSL.std.450
// instruction that computes it or the few instructions that compute it as
// the C runtime does, and the two conversions that return their argument.
constexpr GpuBuiltin gpu_builtins[] = {
    {"Abs", Form::IntAbs, glsl::s_abs, Int, {Int}, 1},
    {"AbsF", Form::Ext, glsl::f_abs, Float, {Float}, 1},
    {"Min", Form::Ext, glsl::s_min, Int, {Int, Int}, 2},
    {"MinF", Form::Pick, op::f_ord_less, Float, {Float, Float}, 2},
    {"Max", Form::Ext, glsl::s_max, Int, {Int, Int}, 2},
    {"MaxF", Form::Pick, op::f_ord_greater, Float, {Float, Float}, 2},
    {"Clamp", Form::Clamp, 0, Int, {Int, Int, Int}, 3},
    {"ClampF", Form::Clamp, 0, Float, {Float, Float, Float}, 3},
    {"Sin", Form::Ext, glsl::sin, Float, {Float}, 1},
    {"Cos", Form::Ext, glsl::cos, Float, {Float}, 1},
    {"Tan", Form::Ext, glsl::tan, Float, {Float}, 1},
    {"Asin", Form::Domain, glsl::asin, Float, {Float}, 1},
    {"Acos", Form::Domain, glsl::acos, Float, {Float}, 1},
    {"Atan", Form::Domain, glsl::atan, Float, {Float}, 1},
    {"Atan2", Form::Atan2, glsl::atan, Float, {Float, Float}, 2},
    {"Sqrt", Form::Domain, glsl::sqrt, Float, {Float}, 1},
    {"Pow", Form::Pow, glsl::pow, Float, {Float, Float}, 2},
    {"Exp", Form::Ext, glsl::exp, Float, {Float}, 1},
    {"Log", Form::Domain, glsl::log, Float, {Float}, 1},
    {"Log2", Form::Domain, glsl::log2, Float, {Float}, 1},
    {"Log10", Form::Log10, glsl::log2, Float, {Float}, 1},
    {"Floor", Form::ExtToInt, glsl::floor, Int, {Float}, 1},
    {"Ceil", Form::ExtToInt, glsl::ceil, Int, {Float}, 1},
    {"Round", Form::Round, glsl::trunc, Int, {Float}, 1},
    {"Trunc", Form::ExtToInt, glsl::trunc, Int, {Float}, 1},
    {"Frac", Form::Frac, glsl::trunc, Float, {Float}, 1},
    {"Sign", Form::Ext, glsl::s_sign, Int, {Int}, 1},
    {"SignF", Form::SignF, 0, Float, {Float}, 1},
    {"Lerp", Form::Lerp, 0, Float, {Float, Float, Float}, 3},
    {"DegToRad", Form::Ext, glsl::radians, Float, {Float}, 1},
    {"RadToDeg", Form::Ext, glsl::degrees, Float, {Float}, 1},
    {"Hypot", Form::Hypot, 0, Float, {Float, Float}, 2},
    {"ToInt", Form::Same, 0, Int, {Int}, 1},
    {"ToFloat", Form::Same, 0, Float, {Float}, 1},
};

const GpuBuiltin* find_gpu_builtin(std::string_view name) {
  for (const GpuBuiltin& builtin : gpu_builtins)
    if (builtin.name == name) return &builtin;
  return nullptr;
}

// The GPU type of a value kind; nothing for texts, which a GPU cannot hold.
std::optional<GpuMirType> gpu_type(ValueKind kind) {
  switch (kind) {
    case ValueKind::F64: return Float;
    case ValueKind::Bool: return Bool;
    case ValueKind::Void: return GpuMirType::Void;
    case ValueKind::Text: return std::nullopt;
    case ValueKind::Unknown:
    case ValueKind::I64: break;
  }
  return Int;
}

// The GPU type of a MIR type; nothing for texts, pointers and arrays.
std::optional<GpuMirType> gpu_type(const mir::ir::MirType& type) {
  switch (type.value.index()) {
    case 0: return Int;
    case 1: return Float;
    case 2: return Bool;
    case 6: return GpuMirType::Void;
    default: return std::nullopt;
  }
}

bool is_comparison(HirBinOp op) {
  return op == HirBinOp::Eq || op == HirBinOp::Neq || op == HirBinOp::Lt || op == HirBinOp::Gt ||
         op == HirBinOp::Le || op == HirBinOp::Ge;
}

// The instruction of a comparison over two operands of type `type`.
std::uint16_t comparison_code(HirBinOp op, GpuMirType type) {
  const bool f = type == Float;
  switch (op) {
    case HirBinOp::Eq: return type == Bool ? op::logical_equal : f ? op::f_ord_equal : op::i_equal;
    // C's != holds for a NaN operand: the unordered form.
    case HirBinOp::Neq: return type == Bool ? op::logical_not_equal : f ? op::f_unord_not_equal : op::i_not_equal;
    case HirBinOp::Lt: return f ? op::f_ord_less : op::s_less;
    case HirBinOp::Gt: return f ? op::f_ord_greater : op::s_greater;
    case HirBinOp::Le: return f ? op::f_ord_less_equal : op::s_less_equal;
    default: return f ? op::f_ord_greater_equal : op::s_greater_equal;
  }
}

// The instruction of an arithmetic operator over `type` (Int or Float).
// Division and remainder truncate toward zero, as in C.
std::uint16_t arithmetic_code(HirBinOp op, GpuMirType type) {
  const bool f = type == Float;
  switch (op) {
    case HirBinOp::Add: return f ? op::f_add : op::i_add;
    case HirBinOp::Sub: return f ? op::f_sub : op::i_sub;
    case HirBinOp::Mul: return f ? op::f_mul : op::i_mul;
    case HirBinOp::Div: return f ? op::f_div : op::s_div;
    default: return f ? op::f_rem : op::s_rem;
  }
}

std::string type_name(GpuMirType type) {
  switch (type) {
    case Float: return "Float";
    case Int: return "Int";
    case Bool: return "Bool";
    case GpuMirType::Void: break;
  }
  return "Void";
}

// Converts one function; the first construct a GPU cannot run is kept in
// `error` and ends the conversion.
struct FunctionConverter {
  const mir::ir::MirModule& module;
  const mir::ir::MirFunction& function;
  ValueTable<ValueKind> kinds;
  // Where calls of each name go: the first function of that name.
  const std::unordered_map<std::string_view, std::size_t>& user_functions;
  std::unordered_set<MirValue> defined;
  std::unordered_set<MirValue> undefined_used;
  std::vector<GpuMirInst> undefs;
  // Every variable starts at its type's zero where the function begins, so
  // one read before its declaration ran reads the zero, as on the C target.
  std::vector<GpuMirInst> starts;
  std::unordered_set<MirValue> started;
  GpuBasicBlock* out = nullptr;
  std::size_t temps = 0;
  std::optional<std::string> error;
  std::vector<std::size_t> callees;  // positions of the user functions called

  void fail(std::string what) {
    if (!error) error = what + ", in function " + function.name.str();
  }

  ShortString temp() { return ShortString("t" + std::to_string(temps++)); }

  GpuMirType type_of(MirValue value) {
    std::optional<GpuMirType> type = gpu_type(kinds.get(value));
    return type ? *type : Int;
  }

  // The name of a value used as an operand; a value that nothing defines
  // becomes an undefined value of its type at the function's start.
  ShortString use(MirValue value) {
    ShortString name(mir::ir::value_text(value));
    if (!defined.contains(value) && undefined_used.insert(value).second) {
      GpuMirInst undef{GpuMirInst::Undef, name, {}, {}, type_of(value), 0, {}};
      undefs.push_back(undef);
    }
    return name;
  }

  void emit(std::uint8_t tag, ShortString a, ShortString b, ShortString c, GpuMirType ty, std::uint16_t code = 0,
            std::vector<ShortString> more = {}) {
    out->insts.push_back(GpuMirInst{tag, std::move(a), std::move(b), std::move(c), ty, code, std::move(more)});
  }

  ShortString constant(GpuMirType type, std::string_view text) {
    ShortString name = temp();
    emit(GpuMirInst::Const, name, ShortString(text), {}, type);
    return name;
  }

  static std::string_view zero_text(GpuMirType type) { return type == Bool ? "false" : "0"; }

  ShortString zero(GpuMirType type) { return constant(type, zero_text(type)); }

  // `name`, a value of type `from`, as a value of type `to`, by the rules of
  // C's conversions: a truth value is 0 or 1, a number is true when not zero,
  // a float becomes an Int by truncation (`float_to_int`).
  ShortString convert(ShortString name, GpuMirType from, GpuMirType to) {
    if (from == to || to == GpuMirType::Void) return name;
    if (from == Float && to == Int) return float_to_int(name);
    ShortString result = temp();
    if (from == Bool) {
      ShortString one = constant(to, "1");
      ShortString none = zero(to);
      emit(GpuMirInst::Op, result, name, one, to, op::select, {none});
    } else if (to == Bool) {
      ShortString none = zero(from);
      emit(GpuMirInst::Op, result, name, none, Bool, from == Float ? op::f_unord_not_equal : op::i_not_equal);
    } else {
      emit(GpuMirInst::Op, result, name, {}, to, op::convert_s_to_f);
    }
    return result;
  }

  // A float truncated to an Int as the CPU targets do it: NaN gives 0 and a
  // value beyond the Int's range the nearest end of it. SPIR-V leaves the
  // conversion of such values undefined, so only values inside the range
  // reach it.
  ShortString float_to_int(ShortString x) {
    ShortString not_below = op2(op::f_ord_greater_equal, Bool, x, constant(Float, "-2147483648"));
    ShortString below_top = op2(op::f_ord_less, Bool, x, constant(Float, "2147483648"));
    ShortString inside = op2(op::logical_and, Bool, not_below, below_top);
    ShortString safe = op2(op::select, Float, inside, x, {zero(Float)});
    ShortString truncated = temp();
    emit(GpuMirInst::Op, truncated, safe, {}, Int, op::convert_f_to_s);
    ShortString above = op2(op::f_ord_greater_equal, Bool, x, constant(Float, "2147483648"));
    ShortString capped = op2(op::select, Int, above, constant(Int, "2147483647"), {truncated});
    ShortString below = op2(op::f_ord_less, Bool, x, constant(Float, "-2147483648"));
    return op2(op::select, Int, below, constant(Int, "-2147483648"), {capped});
  }

  ShortString as(MirValue value, GpuMirType to) { return convert(use(value), type_of(value), to); }

  // Gives the value `dest` the computed `result` of type `type`, converted
  // to the type of `dest`.
  void define(MirValue dest, ShortString result, GpuMirType type) {
    emit(GpuMirInst::Copy, ShortString(mir::ir::value_text(dest)), convert(std::move(result), type, type_of(dest)), {},
         type_of(dest));
  }

  void binary(const MirInst::Binary& i) {
    GpuMirType lt = type_of(i.lhs);
    GpuMirType rt = type_of(i.rhs);
    ShortString dest = temp();
    if (i.op == HirBinOp::And || i.op == HirBinOp::Or) {
      ShortString l = as(i.lhs, Bool);
      ShortString r = as(i.rhs, Bool);
      emit(GpuMirInst::Op, dest, l, r, Bool, i.op == HirBinOp::And ? op::logical_and : op::logical_or);
      return define(i.dest, dest, Bool);
    }
    // Both operands meet in one type: Float when either is one, Bool when
    // both are and the operator compares for equality, else Int.
    GpuMirType common = lt == Float || rt == Float ? Float : Int;
    const bool equality = i.op == HirBinOp::Eq || i.op == HirBinOp::Neq;
    if (lt == Bool && rt == Bool && equality) common = Bool;
    ShortString l = as(i.lhs, common);
    ShortString r = as(i.rhs, common);
    if (is_comparison(i.op)) {
      emit(GpuMirInst::Op, dest, l, r, Bool, comparison_code(i.op, common));
      return define(i.dest, dest, Bool);
    }
    if (common == Int && (i.op == HirBinOp::Div || i.op == HirBinOp::Mod)) {
      return define(i.dest, integer_division(i.op, l, r), Int);
    }
    emit(GpuMirInst::Op, dest, l, r, common, arithmetic_code(i.op, common));
    define(i.dest, dest, common);
  }

  // Nothing can stop a kernel, and SPIR-V leaves a zero divisor and the
  // smallest Int by -1 undefined: the division is made with the divisor 1
  // instead, and a zero divisor then gives 0. So x / 0 and x % 0 are 0, the
  // smallest Int divided by -1 is itself and its remainder is 0, as on the
  // CPU targets.
  ShortString integer_division(HirBinOp op, ShortString l, ShortString r) {
    ShortString zero_divisor = op2(op::i_equal, Bool, r, zero(Int));
    ShortString smallest = op2(op::i_equal, Bool, l, constant(Int, "-2147483648"));
    ShortString minus_one = op2(op::i_equal, Bool, r, constant(Int, "-1"));
    ShortString overflow = op2(op::logical_and, Bool, smallest, minus_one);
    ShortString unsafe = op2(op::logical_or, Bool, zero_divisor, overflow);
    ShortString divisor = op2(op::select, Int, unsafe, constant(Int, "1"), {r});
    ShortString result = op2(arithmetic_code(op, Int), Int, l, divisor);
    if (op == HirBinOp::Mod) return result;
    return op2(op::select, Int, zero_divisor, zero(Int), {result});
  }

  void unary(const MirInst::Unary& i) {
    GpuMirType type = type_of(i.operand);
    ShortString dest = temp();
    if (i.op == HirUnaryOp::Not) {
      // Not is true exactly for a zero operand.
      if (type == Bool) {
        emit(GpuMirInst::Op, dest, use(i.operand), {}, Bool, op::logical_not);
      } else {
        emit(GpuMirInst::Op, dest, use(i.operand), zero(type), Bool, type == Float ? op::f_ord_equal : op::i_equal);
      }
      return define(i.dest, dest, Bool);
    }
    if (type == Bool) type = Int;
    emit(GpuMirInst::Op, dest, as(i.operand, type), {}, type, type == Float ? op::f_negate : op::s_negate);
    define(i.dest, dest, type);
  }

  ShortString ext(std::uint16_t code, GpuMirType type, std::vector<ShortString> args) {
    ShortString dest = temp();
    ShortString b = args.size() > 0 ? args[0] : ShortString();
    ShortString c = args.size() > 1 ? args[1] : ShortString();
    std::vector<ShortString> more(args.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, args.size())),
                                  args.end());
    emit(GpuMirInst::Ext, dest, b, c, type, code, std::move(more));
    return dest;
  }

  ShortString op2(std::uint16_t code, GpuMirType type, ShortString b, ShortString c, std::vector<ShortString> more = {}) {
    ShortString dest = temp();
    emit(GpuMirInst::Op, dest, std::move(b), std::move(c), type, code, std::move(more));
    return dest;
  }

  // |x| and |y| set in order: whether |x| is the larger (not when either
  // is NaN: the comparison is unordered), the larger, and the smaller over
  // the larger, which is 0 for two zeros and never above 1.
  struct Magnitudes {
    ShortString x_larger;
    ShortString larger;
    ShortString ratio;
  };
  Magnitudes magnitudes(ShortString x, ShortString y) {
    ShortString ax = ext(glsl::f_abs, Float, {x});
    ShortString ay = ext(glsl::f_abs, Float, {y});
    ShortString x_larger = op2(op::f_ord_greater_equal, Bool, ax, ay);
    ShortString larger = op2(op::select, Float, x_larger, ax, {ay});
    ShortString smaller = op2(op::select, Float, x_larger, ay, {ax});
    ShortString both_zero = op2(op::f_ord_equal, Bool, larger, zero(Float));
    ShortString divisor = op2(op::select, Float, both_zero, constant(Float, "1"), {larger});
    return {x_larger, larger, op2(op::f_div, Float, smaller, divisor)};
  }

  // The length of (x, y) as the C library's hypot gives it: the squares of
  // 32-bit floats overflow from about 1.9e19, so the larger magnitude m is
  // factored out, m * sqrt(1 + (n / m)^2) with n the smaller one. Both zero
  // give 0; an infinity gives +inf even beside a NaN; otherwise a NaN gives
  // NaN (an unordered comparison picks it as m or n).
  // Operands that emit instructions of their own are made one per line, so
  // that the temporaries are numbered in one order.
  ShortString hypot(ShortString x, ShortString y) {
    Magnitudes m = magnitudes(x, y);
    ShortString one = constant(Float, "1");
    ShortString squares = op2(op::f_add, Float, one, op2(op::f_mul, Float, m.ratio, m.ratio));
    ShortString length = op2(op::f_mul, Float, m.larger, ext(glsl::sqrt, Float, {squares}));
    ShortString x_infinite = op2(op::is_inf, Bool, x, {});
    ShortString y_infinite = op2(op::is_inf, Bool, y, {});
    ShortString infinite = op2(op::logical_or, Bool, x_infinite, y_infinite);
    return op2(op::select, Float, infinite, constant(Float, "inf"), {length});
  }

  // Whether the float `v` equals its truncation: a whole number or an
  // infinity, never a NaN.
  ShortString whole(ShortString v) {
    ShortString cut = ext(glsl::trunc, Float, {v});
    return op2(op::f_ord_equal, Bool, cut, v);
  }

  // Whether either float is a NaN.
  ShortString either_nan(ShortString x, ShortString y) {
    ShortString x_nan = op2(op::is_nan, Bool, x, {});
    ShortString y_nan = op2(op::is_nan, Bool, y, {});
    return op2(op::logical_or, Bool, x_nan, y_nan);
  }

  // Whether the sign bit of the float `x` is set, as for -0.0: its bits
  // read as a signed Int are below zero.
  ShortString sign_bit(ShortString x) {
    ShortString bits = op2(op::bitcast, Int, x, {});
    ShortString none = zero(Int);
    return op2(op::s_less, Bool, bits, none);
  }

  // The GLSL instruction `code` with the C library's results where GLSL
  // leaves them open: NaN for an argument below 0 (beyond -1 to 1 for asin
  // and acos), -inf for the logarithm of a zero, and NaN for the atan of a
  // NaN (a device may give 0).
  ShortString domain(std::uint16_t code, ShortString x) {
    ShortString result = ext(code, Float, {x});
    ShortString nan = constant(Float, "nan");
    if (code == glsl::atan) {
      ShortString x_nan = op2(op::is_nan, Bool, x, {});
      return op2(op::select, Float, x_nan, nan, {result});
    }
    if (code == glsl::asin || code == glsl::acos) {
      ShortString magnitude = ext(glsl::f_abs, Float, {x});
      ShortString one = constant(Float, "1");
      ShortString outside = op2(op::f_ord_greater, Bool, magnitude, one);
      return op2(op::select, Float, outside, nan, {result});
    }
    ShortString none = zero(Float);
    if (code == glsl::log || code == glsl::log2) {
      ShortString zero_x = op2(op::f_ord_equal, Bool, x, none);
      ShortString minus_inf = constant(Float, "-inf");
      result = op2(op::select, Float, zero_x, minus_inf, {result});
    }
    ShortString negative = op2(op::f_ord_less, Bool, x, none);
    return op2(op::select, Float, negative, nan, {result});
  }

  // C's atan2(y, x), which GLSL leaves open for two zeros: the angle in the
  // first quadrant from the atan of the smaller magnitude over the larger
  // (1 for two infinities, 0 for two zeros), mirrored to the left half when
  // x has its sign bit set (-0.0 too) and given the sign of y. So zeros give
  // +-0 or +-pi by their signs, and a NaN gives NaN.
  ShortString atan2(ShortString y, ShortString x) {
    Magnitudes m = magnitudes(x, y);
    ShortString x_larger = m.x_larger;
    ShortString one = constant(Float, "1");
    ShortString x_infinite = op2(op::is_inf, Bool, x, {});
    ShortString y_infinite = op2(op::is_inf, Bool, y, {});
    ShortString both_infinite = op2(op::logical_and, Bool, x_infinite, y_infinite);
    ShortString fitted = op2(op::select, Float, both_infinite, one, {m.ratio});
    ShortString angle = ext(glsl::atan, Float, {fitted});
    ShortString half_pi = constant(Float, "1.5707963267948966");
    ShortString steep = op2(op::f_sub, Float, half_pi, angle);
    ShortString first = op2(op::select, Float, x_larger, angle, {steep});
    ShortString pi = constant(Float, "3.141592653589793");
    ShortString mirrored = op2(op::f_sub, Float, pi, first);
    ShortString x_negative = sign_bit(x);
    ShortString upper = op2(op::select, Float, x_negative, mirrored, {first});
    ShortString lower = op2(op::f_negate, Float, upper, {});
    ShortString y_negative = sign_bit(y);
    ShortString signed_angle = op2(op::select, Float, y_negative, lower, {upper});
    ShortString unordered = either_nan(x, y);
    ShortString nan = constant(Float, "nan");
    return op2(op::select, Float, unordered, nan, {signed_angle});
  }

  // C's pow(x, y). GLSL's pow gives |x| to the power y for a finite |x|
  // above 0; the rest is C's: 0 or inf for a zero or infinite x and for an
  // infinite y by the sign of y and the side of 1 that |x| lies on, a
  // negative result for an x with its sign bit set and an odd whole y, NaN
  // for a negative finite x and a y with a fraction, NaN from a NaN, and 1
  // for a zero y or an x of 1 whatever the other is.
  ShortString power(ShortString x, ShortString y) {
    ShortString none = zero(Float);
    ShortString one = constant(Float, "1");
    ShortString inf = constant(Float, "inf");
    ShortString nan = constant(Float, "nan");
    ShortString ax = ext(glsl::f_abs, Float, {x});
    ShortString x_zero = op2(op::f_ord_equal, Bool, ax, none);
    ShortString x_infinite = op2(op::is_inf, Bool, x, {});
    ShortString y_infinite = op2(op::is_inf, Bool, y, {});
    ShortString y_negative = op2(op::f_ord_less, Bool, y, none);
    ShortString x_edge = op2(op::logical_or, Bool, x_zero, x_infinite);
    ShortString base = op2(op::select, Float, x_edge, one, {ax});
    ShortString general = ext(glsl::pow, Float, {base, y});
    // A zero x grows without bound under a negative y, an infinite x under
    // a positive one.
    ShortString edge_grows = op2(op::logical_equal, Bool, x_zero, y_negative);
    ShortString edge = op2(op::select, Float, edge_grows, inf, {none});
    ShortString finite_y = op2(op::select, Float, x_edge, edge, {general});
    ShortString below_one = op2(op::f_ord_less, Bool, ax, one);
    ShortString limit_grows = op2(op::logical_equal, Bool, below_one, y_negative);
    ShortString limit = op2(op::select, Float, limit_grows, inf, {none});
    ShortString x_unit = op2(op::f_ord_equal, Bool, ax, one);
    ShortString unit_limit = op2(op::select, Float, x_unit, one, {limit});
    ShortString magnitude = op2(op::select, Float, y_infinite, unit_limit, {finite_y});
    // Whether y is whole, and odd: a whole y whose half is not whole.
    ShortString y_whole = whole(y);
    ShortString half_factor = constant(Float, "0.5");
    ShortString half = op2(op::f_mul, Float, y, half_factor);
    ShortString half_whole = whole(half);
    ShortString half_fraction = op2(op::logical_not, Bool, half_whole, {});
    ShortString y_odd = op2(op::logical_and, Bool, y_whole, half_fraction);
    ShortString x_sign = sign_bit(x);
    ShortString flips = op2(op::logical_and, Bool, x_sign, y_odd);
    ShortString flipped = op2(op::f_negate, Float, magnitude, {});
    ShortString signed_power = op2(op::select, Float, flips, flipped, {magnitude});
    ShortString x_negative = op2(op::f_ord_less, Bool, x, none);
    ShortString x_finite = op2(op::logical_not, Bool, x_infinite, {});
    ShortString finite_negative = op2(op::logical_and, Bool, x_negative, x_finite);
    ShortString y_fraction = op2(op::logical_not, Bool, y_whole, {});
    ShortString invalid = op2(op::logical_and, Bool, finite_negative, y_fraction);
    ShortString any_nan = either_nan(x, y);
    ShortString no_number = op2(op::logical_or, Bool, invalid, any_nan);
    ShortString checked = op2(op::select, Float, no_number, nan, {signed_power});
    ShortString y_zero = op2(op::f_ord_equal, Bool, y, none);
    ShortString x_one = op2(op::f_ord_equal, Bool, x, one);
    ShortString unit = op2(op::logical_or, Bool, y_zero, x_one);
    return op2(op::select, Float, unit, one, {checked});
  }

  // The instructions of a builtin over arguments already of its types.
  ShortString builtin(const GpuBuiltin& b, const std::vector<ShortString>& args) {
    switch (b.form) {
      case Form::Ext: return ext(b.code, b.ret, args);
      case Form::Pick: {
        ShortString first = op2(b.code, Bool, args[0], args[1]);
        return op2(op::select, b.ret, first, args[0], {args[1]});
      }
      case Form::Domain: return domain(b.code, args[0]);
      case Form::SignF: {
        // Chosen as an Int and made a Float, so that a zero and a NaN give
        // +0.0: a driver may take the same choice among floats for its own
        // sign instruction, which keeps the sign of a zero.
        ShortString none = zero(Float);
        ShortString positive = op2(op::f_ord_greater, Bool, args[0], none);
        ShortString negative = op2(op::f_ord_less, Bool, args[0], none);
        ShortString one = constant(Int, "1");
        ShortString minus_one = constant(Int, "-1");
        ShortString zero_int = zero(Int);
        ShortString not_positive = op2(op::select, Int, negative, minus_one, {zero_int});
        ShortString sign = op2(op::select, Int, positive, one, {not_positive});
        return convert(sign, Int, Float);
      }
      case Form::Lerp: {
        ShortString span = op2(op::f_sub, Float, args[1], args[0]);
        ShortString step = op2(op::f_mul, Float, span, args[2]);
        return op2(op::f_add, Float, args[0], step);
      }
      case Form::Atan2: return atan2(args[0], args[1]);
      case Form::Pow: return power(args[0], args[1]);
      case Form::IntAbs: {
        // The smallest Int has no opposite, and GLSL leaves its Abs
        // undefined: it is the largest Int, as on the CPU targets.
        ShortString smallest = op2(op::i_equal, Bool, args[0], constant(Int, "-2147483648"));
        ShortString magnitude = ext(b.code, Int, args);
        return op2(op::select, Int, smallest, constant(Int, "2147483647"), {magnitude});
      }
      case Form::ExtToInt: return convert(ext(b.code, Float, args), Float, Int);
      case Form::Same: return args[0];
      case Form::Frac: return op2(op::f_sub, Float, args[0], ext(b.code, Float, {args[0]}));
      case Form::Log10: {
        // Both operands emit an instruction and take a temporary, so they
        // are made one after the other.
        ShortString log2 = domain(b.code, args[0]);
        ShortString log10_of_2 = constant(Float, "0.3010299956639812");
        return op2(op::f_mul, Float, log2, log10_of_2);
      }
      case Form::Hypot: return hypot(args[0], args[1]);
      case Form::Clamp: {
        const bool f = b.ret == Float;
        ShortString below = op2(f ? op::f_ord_less : op::s_less, Bool, args[0], args[1]);
        ShortString above = op2(f ? op::f_ord_greater : op::s_greater, Bool, args[0], args[2]);
        ShortString upper = op2(op::select, b.ret, above, args[2], {args[0]});
        return op2(op::select, b.ret, below, args[1], {upper});
      }
      case Form::Round: {
        // The truncated value, one step further from zero when the part cut
        // off is at least a half.
        ShortString x = args[0];
        ShortString t = ext(glsl::trunc, Float, {x});
        ShortString cut = ext(glsl::f_abs, Float, {op2(op::f_sub, Float, x, t)});
        ShortString half = op2(op::f_ord_greater_equal, Bool, cut, constant(Float, "0.5"));
        ShortString away = op2(op::f_add, Float, t, ext(glsl::f_sign, Float, {x}));
        return convert(op2(op::select, Float, half, away, {t}), Float, Int);
      }
    }
    return args[0];
  }

  void call(const MirInst::Call& i) {
    std::string_view name = i.func.view();
    if (auto found = user_functions.find(name); found != user_functions.end()) {
      const mir::ir::MirFunction& callee = module.functions[found->second];
      callees.push_back(found->second);
      std::vector<ShortString> args;
      for (std::size_t a = 0; a < i.args.size(); ++a) {
        std::optional<GpuMirType> param = a < callee.params.size() ? gpu_type(callee.params[a]) : std::nullopt;
        args.push_back(param ? as(i.args[a], *param) : use(i.args[a]));
      }
      std::optional<GpuMirType> ret = gpu_type(callee.ret_type);
      GpuMirType type = ret ? *ret : Int;
      ShortString dest = i.dest && type != GpuMirType::Void ? temp() : ShortString();
      emit(GpuMirInst::Call, dest, ShortString(name), {}, type, 0, std::move(args));
      if (i.dest && type != GpuMirType::Void) define(*i.dest, dest, type);
      return;
    }
    const GpuBuiltin* b = find_gpu_builtin(name);
    if (b == nullptr) {
      if (builtin_signature(name)) return fail("the builtin " + std::string(name) + " has no GPU counterpart");
      return fail("the function " + std::string(name) + " is not defined");
    }
    if (i.args.size() != b->arity) {
      return fail("the builtin " + std::string(name) + " takes " + std::to_string(b->arity) + " arguments, not " +
                  std::to_string(i.args.size()));
    }
    std::vector<ShortString> args;
    for (std::size_t a = 0; a < b->arity; ++a) args.push_back(as(i.args[a], b->params[a]));
    ShortString result = builtin(*b, args);
    if (i.dest) define(*i.dest, result, b->ret);
  }

  void inst(const MirInst& inst) {
    std::visit(
        [&](const auto& i) {
          using I = std::decay_t<decltype(i)>;
          if constexpr (std::is_same_v<I, MirInst::DeclareVar>) {
            std::optional<GpuMirType> type = gpu_type(kinds.get(i.var));
            if (!type || *type == GpuMirType::Void) {
              // A variable declared without a type holds a text when one is
              // stored into it.
              if (kinds.get(i.var) == ValueKind::Text && !std::holds_alternative<mir::ir::MirType::Ptr>(i.ty.value) &&
                  !std::holds_alternative<mir::ir::MirType::Array>(i.ty.value))
                return fail("the text variable " + i.name.str() + " cannot run on the GPU");
              return fail("the variable " + i.name.str() + " of type " + mir::ir::type_text(i.ty) +
                          " cannot run on the GPU");
            }
            ShortString var(mir::ir::value_text(i.var));
            emit(GpuMirInst::Declare, var, ShortString(type_name(*type)), {}, *type);
            // A declaration that runs sets its variable to the zero, as the
            // C target's does; the initialiser, if any, is stored after it.
            emit(GpuMirInst::Store, var, zero(*type), {}, *type);
            if (started.insert(i.var).second) {
              ShortString first = temp();
              starts.push_back(GpuMirInst{GpuMirInst::Const, first, ShortString(zero_text(*type)), {}, *type, 0, {}});
              starts.push_back(GpuMirInst{GpuMirInst::Store, var, first, {}, *type, 0, {}});
            }
          } else if constexpr (std::is_same_v<I, MirInst::Load>) {
            GpuMirType type = type_of(i.var);
            ShortString loaded = temp();
            emit(GpuMirInst::Load, loaded, use(i.var), {}, type);
            define(i.dest, loaded, type);
          } else if constexpr (std::is_same_v<I, MirInst::Store>) {
            ShortString value = as(i.value, type_of(i.var));
            emit(GpuMirInst::Store, use(i.var), value, {}, type_of(i.var));
          } else if constexpr (std::is_same_v<I, MirInst::Binary>) {
            binary(i);
          } else if constexpr (std::is_same_v<I, MirInst::Unary>) {
            unary(i);
          } else if constexpr (std::is_same_v<I, MirInst::Call>) {
            call(i);
          } else if constexpr (std::is_same_v<I, MirInst::ConstInt>) {
            if (i.value < std::numeric_limits<std::int32_t>::min() || i.value > std::numeric_limits<std::int32_t>::max())
              return fail("the integer " + std::to_string(i.value) + " does not fit the GPU's 32-bit Int");
            emit(GpuMirInst::Const, ShortString(mir::ir::value_text(i.dest)), ShortString(std::to_string(i.value)), {},
                 Int);
          } else if constexpr (std::is_same_v<I, MirInst::ConstFloat>) {
            // The writer reads the text back; a NaN keeps its sign, as
            // everything else does through the digits.
            std::string text = std::isnan(i.value) ? (std::signbit(i.value) ? "-nan" : "nan") : float_text(i.value);
            emit(GpuMirInst::Const, ShortString(mir::ir::value_text(i.dest)), ShortString(text), {}, Float);
          } else if constexpr (std::is_same_v<I, MirInst::ConstBool>) {
            emit(GpuMirInst::Const, ShortString(mir::ir::value_text(i.dest)), ShortString(i.value ? "true" : "false"),
                 {}, Bool);
          } else if constexpr (std::is_same_v<I, MirInst::ConstString>) {
            // The literal is quoted escaped, so that control bytes in it never
            // reach the user's terminal.
            fail("the text " + common::debug_text(i.value) + " cannot run on the GPU");
          } else if constexpr (std::is_same_v<I, MirInst::Print>) {
            fail(std::string("printing (") + (i.newline ? "PrintLine" : "Print") + ") cannot run on the GPU");
          } else if constexpr (std::is_same_v<I, MirInst::Phi>) {
            fail("an SSA join (phi) cannot be written for the GPU");
          }
          // Vector hints and inlined-call marks compute nothing.
        },
        inst.value);
  }

  GpuTerminator terminator(const Terminator& terminator, GpuMirType ret) {
    GpuTerminator t;
    std::visit(
        [&](const auto& term) {
          using T = std::decay_t<decltype(term)>;
          if constexpr (std::is_same_v<T, Terminator::Goto>) {
            t.kind = GpuTerminator::Goto;
            t.then_block = term.target;
          } else if constexpr (std::is_same_v<T, Terminator::Branch>) {
            t.kind = GpuTerminator::Branch;
            t.value = as(term.cond, Bool);
            t.then_block = term.then_block;
            t.else_block = term.else_block;
          } else if constexpr (std::is_same_v<T, Terminator::Return>) {
            t.kind = GpuTerminator::Return;
            // A function with a result returns one on every path; a bare
            // return gives its type's zero, as the C target's programs do.
            if (ret != GpuMirType::Void) t.value = term.value ? as(*term.value, ret) : zero(ret);
          } else {
            t.kind = GpuTerminator::Unreachable;
          }
        },
        terminator.value);
    return t;
  }

  GpuMirFunction run(bool entry) {
    GpuMirFunction result;
    result.name = function.name.str();
    result.workgroup_size = WorkgroupSize{64, 1, 1};
    std::optional<GpuMirType> ret = gpu_type(function.ret_type);
    if (!ret) {
      fail("a result of type " + mir::ir::type_text(function.ret_type) + " cannot run on the GPU");
      return result;
    }
    result.ret_type = *ret;
    if (entry && !function.params.empty()) {
      fail("the kernel's main takes parameters, which nothing passes on the GPU");
      return result;
    }

    std::vector<MirValue> arguments = mir::ir::argument_values(function);
    for (std::size_t p = 0; p < function.params.size(); ++p) {
      std::optional<GpuMirType> type = gpu_type(function.params[p]);
      if (!type || *type == GpuMirType::Void) {
        fail("a parameter of type " + mir::ir::type_text(function.params[p]) + " cannot run on the GPU");
        return result;
      }
      // A parameter the lowering did not store gets a name nothing uses.
      ShortString name = p < arguments.size() ? ShortString(mir::ir::value_text(arguments[p]))
                                              : ShortString("p" + std::to_string(p));
      result.params.emplace_back(name, *type);
      if (p < arguments.size()) defined.insert(arguments[p]);
    }
    for (const auto& block : function.cfg.blocks) {
      for (const auto& inst : block.instructions) {
        std::visit(
            [&](const auto& i) {
              using I = std::decay_t<decltype(i)>;
              if constexpr (std::is_same_v<I, MirInst::DeclareVar>) {
                defined.insert(i.var);
              } else if constexpr (requires { i.dest; }) {
                if constexpr (std::is_same_v<decltype(i.dest), MirValue>) {
                  defined.insert(i.dest);
                } else {
                  // Calls, prints and inlined marks define their value only
                  // when they have one.
                  if (i.dest && !std::is_same_v<I, MirInst::Inlined>) defined.insert(*i.dest);
                }
              }
            },
            inst.value);
      }
    }

    result.blocks.reserve(function.cfg.blocks.size());
    for (const auto& block : function.cfg.blocks) {
      GpuBasicBlock& converted = result.blocks.emplace_back();
      converted.label = "bb" + std::to_string(block.id);
      converted.falls_through = !std::holds_alternative<Terminator::Return>(block.terminator.value);
      out = &converted;
      for (const auto& inst : block.instructions) {
        this->inst(inst);
        if (error) return result;
      }
      converted.terminator = terminator(block.terminator, result.ret_type);
    }
    // Undefined values come first, so that they stand before every use;
    // the variables' zeros follow. Nothing jumps back to the entry block, so
    // they run once per call.
    if (!result.blocks.empty()) {
      auto& first = result.blocks.front().insts;
      first.insert(first.begin(), starts.begin(), starts.end());
      first.insert(first.begin(), undefs.begin(), undefs.end());
    }
    return result;
  }
};

// The position of a function that calls itself, directly or through others,
// when there is one: a GPU has no stack for recursion.
std::optional<std::size_t> recursive_function(const std::vector<std::vector<std::size_t>>& calls) {
  enum class Mark : std::uint8_t { New, Open, Done };
  std::vector<Mark> marks(calls.size(), Mark::New);
  for (std::size_t root = 0; root < calls.size(); ++root) {
    if (marks[root] != Mark::New) continue;
    // Depth-first with an explicit stack of (function, next callee index).
    std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};
    marks[root] = Mark::Open;
    while (!stack.empty()) {
      auto& [f, next] = stack.back();
      if (next == calls[f].size()) {
        marks[f] = Mark::Done;
        stack.pop_back();
        continue;
      }
      std::size_t callee = calls[f][next++];
      if (marks[callee] == Mark::Open) return callee;
      if (marks[callee] == Mark::New) {
        marks[callee] = Mark::Open;
        stack.emplace_back(callee, 0);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

common::Result<GpuMirModule> convert_module(const mir::ir::MirModule& module) {
  GpuMirModule out;
  out.name = module.name.str();
  std::unordered_map<std::string_view, std::size_t> user_functions;
  for (std::size_t f = 0; f < module.functions.size(); ++f) user_functions.try_emplace(module.functions[f].name.view(), f);

  std::vector<std::vector<std::size_t>> calls(module.functions.size());
  out.functions.reserve(module.functions.size());
  for (std::size_t f = 0; f < module.functions.size(); ++f) {
    FunctionConverter converter{module, module.functions[f], value_kinds(module, f), user_functions, {}, {}, {}, {}, {},
                                nullptr, 0, std::nullopt, {}};
    out.functions.push_back(converter.run(f == 0));
    if (converter.error) return common::Error{*converter.error};
    calls[f] = std::move(converter.callees);
  }
  if (std::optional<std::size_t> f = recursive_function(calls)) {
    return common::Error{"recursion cannot run on the GPU: function " + module.functions[*f].name.str() +
                         " calls itself, directly or through other functions"};
  }
  return out;
}

}  // namespace codegen::gpu
