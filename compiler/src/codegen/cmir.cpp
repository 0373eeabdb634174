#include "codegen/cmir.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "common/fatal.hpp"
#include "common/prefetch.hpp"
#include "driver/builtins.hpp"
#include "typeck/context.hpp"

namespace codegen {

using mir::ir::MirInst;
using mir::ir::MirValue;
using mir::ir::Terminator;

CMirType::CMirType(const CMirType& other) : tag(other.tag) {
  if (other.pointee) pointee = std::make_unique<CMirType>(*other.pointee);
}

CMirType& CMirType::operator=(const CMirType& other) {
  if (this == &other) return *this;
  CMirType copy(other);
  *this = std::move(copy);
  return *this;
}

CMirType CMirType::ptr(CMirType pointee) {
  CMirType type(Ptr);
  type.pointee = std::make_unique<CMirType>(std::move(pointee));
  return type;
}

bool operator==(const CMirType& a, const CMirType& b) {
  if (a.tag != b.tag) return false;
  if (a.tag != CMirType::Ptr) return true;
  return *a.pointee == *b.pointee;
}

std::string c_type_text(const CMirType& type) {
  static constexpr const char* names[] = {"int8_t",   "int16_t",  "int32_t", "int64_t", "uint8_t",
                                          "uint16_t", "uint32_t", "uint64_t", "float",  "double",
                                          "bool",     "void"};
  if (type.tag == CMirType::Ptr) return c_type_text(*type.pointee) + "*";
  return names[type.tag];
}

// A text's zero is the empty text rather than a null address, so that
// printing, measuring or joining it works as for any other text.
std::string c_zero_text(const CMirType& type) {
  if (type.tag == CMirType::Ptr) return type.pointee->tag == CMirType::I8 ? "(int8_t*)\"\"" : "0";
  if (type.tag == CMirType::F64) return "0.0";
  return "0";
}

std::string c_function_name(std::string_view name, std::size_t occurrence) {
  if (occurrence == 0) return "zk_" + std::string(name);
  return "zk" + std::to_string(occurrence + 1) + "_" + std::string(name);
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) common::fatal("internal error: a float constant does not fit its text buffer");
  return std::string(buf, end);
}

std::string c_float_literal(double value) {
  // A NaN keeps its sign bit (not its payload), though no text shows it:
  // every NaN prints as "nan". The C library's NAN is a quiet NaN in C and
  // in C++ alike, and negating it flips only the sign.
  if (std::isnan(value)) return std::signbit(value) ? "(-NAN)" : "NAN";
  if (std::isinf(value)) return value < 0 ? "(-INFINITY)" : "INFINITY";
  std::string text = float_text(value);
  // Digits without a point are an integer literal, which holds every whole
  // double exactly except the ones an int64_t cannot hold and the negative
  // zero, whose sign an integer has no room for.
  if (text.find('.') == std::string::npos && (text.size() > 18 || std::signbit(value))) text += ".0";
  return text;
}

namespace {

bool is_float(ValueKind kind) { return kind == ValueKind::F64; }

// Whether C holds values of `kind` as integers (a truth value takes part in
// arithmetic as 0 or 1).
bool is_integer(ValueKind kind) { return kind == ValueKind::I64 || kind == ValueKind::Bool; }

// The support function that computes `op` on two whole numbers wrapping
// around in 64 bits, or null for an operator that cannot overflow that way.
const char* wrapping_helper(hir::ir::HirBinOp op) {
  switch (op) {
    case hir::ir::HirBinOp::Add: return "_zk_add";
    case hir::ir::HirBinOp::Sub: return "_zk_sub";
    case hir::ir::HirBinOp::Mul: return "_zk_mul";
    default: return nullptr;
  }
}

// A name made of a prefix and a number ("_v12", "bb3", "p0"), built in
// place from the last digit backwards: such names always fit a ShortString's
// inline bytes, so making one allocates nothing.
ShortString numbered(std::string_view prefix, std::uint64_t number) {
  char buf[32];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  p -= prefix.size();
  std::memcpy(p, prefix.data(), prefix.size());
  return ShortString(std::string_view(p, static_cast<std::size_t>(end - p)));
}

ShortString block_label(std::size_t block) { return numbered("bb", block); }

ShortString int_literal(std::int64_t value) {
  // The most negative value has no literal of its own in C.
  if (value == std::numeric_limits<std::int64_t>::min()) return ShortString("(-9223372036854775807LL - 1)");
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf - 2, value).ptr;  // room for the suffix
  std::memcpy(end, "LL", 2);
  return ShortString(std::string_view(buf, static_cast<std::size_t>(end + 2 - buf)));
}

CMirType zelk_type_to_c(const typeck::context::Type& type) {
  using T = typeck::context::Type;
  return std::visit(
      [](const auto& v) -> CMirType {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, T::Float>) return CMirType::F64;
        if constexpr (std::is_same_v<V, T::Bool>) return CMirType::Bool;
        if constexpr (std::is_same_v<V, T::String>) return CMirType::text();
        return CMirType::I64;
      },
      type.kind);
}

bool is_void(const typeck::context::Type& type) {
  using T = typeck::context::Type;
  return type.is<T::Void>() || type.is<T::Null>();
}

const char* binary_operator_text(hir::ir::HirBinOp op) {
  static constexpr const char* texts[] = {"+", "-", "*", "/", "==", "!=", "<", ">", "<=", ">=", "&&", "||", "%"};
  return texts[static_cast<std::size_t>(op)];
}

bool is_comparison(hir::ir::HirBinOp op) {
  using hir::ir::HirBinOp;
  switch (op) {
    case HirBinOp::Eq: case HirBinOp::Neq: case HirBinOp::Lt:
    case HirBinOp::Gt: case HirBinOp::Le: case HirBinOp::Ge:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The kind of a MIR type: what `mir_to_cmir_type` gives, without building it.
ValueKind mir_kind(const mir::ir::MirType& type) {
  switch (type.value.index()) {
    case 0: return ValueKind::I64;
    case 1: return ValueKind::F64;
    case 2: return ValueKind::Bool;
    case 6: return ValueKind::Void;
    default: return ValueKind::Text;  // Str, Ptr and Array are all pointers to bytes
  }
}

// The kind of one of the C types the conversion works with (those of the
// MIR types and of the builtin signatures).
ValueKind kind_of(const CMirType& type) {
  switch (type.tag) {
    case CMirType::I64: return ValueKind::I64;
    case CMirType::F64: return ValueKind::F64;
    case CMirType::Bool: return ValueKind::Bool;
    case CMirType::Void: return ValueKind::Void;
    case CMirType::Ptr:
      if (type.pointee->tag == CMirType::I8) return ValueKind::Text;
      break;
    default:
      break;
  }
  common::fatal("internal error: the C conversion met a type it never gives a value: " + c_type_text(type));
}

namespace {

CMirType kind_type(ValueKind kind) {
  switch (kind) {
    case ValueKind::F64: return CMirType::F64;
    case ValueKind::Bool: return CMirType::Bool;
    case ValueKind::Void: return CMirType::Void;
    case ValueKind::Text: return CMirType::text();
    case ValueKind::Unknown:
    case ValueKind::I64: break;
  }
  return CMirType::I64;
}

// Where calls of `name` go; a name met for the first time is looked up among
// the builtins once and kept.
Callee& callee_of(NamingContext& ctx, const ShortString& name) {
  // The type inference and the conversion look up the same calls of one
  // function in turn, so the last answer is often the one asked for again.
  if (ctx.last_callee != nullptr && ctx.last_callee_name == name) return *ctx.last_callee;
  auto it = ctx.callees.find(name);
  if (it == ctx.callees.end()) {
    Callee callee;
    callee.builtin = builtin_signature(name.view());
    it = ctx.callees.emplace(name, std::move(callee)).first;
  }
  ctx.last_callee_name = name;
  ctx.last_callee = &it->second;
  return it->second;
}

// The number of values `function` names, as far as its size tells: each
// instruction defines at most one and each parameter brings a variable and
// an argument.
std::size_t expected_values(const mir::ir::MirFunction& function) {
  std::size_t count = 2 * function.params.size() + 1;
  for (const auto& block : function.cfg.blocks) count += block.instructions.size();
  return count;
}

// How far value numbers of a function index the tables directly: well past
// what its own counter can have handed out, with room for numbers that
// optimisation left behind.
MirValue dense_limit(std::size_t expected_values) {
  std::size_t limit = 256 + 8 * expected_values;
  return static_cast<MirValue>(std::min<std::size_t>(limit, std::size_t{1} << 28));
}

// What the type inference knows of one variable. A variable declared with the
// MIR's catch-all integer type takes the one type of the values stored into
// it; stored values of two types leave it at its declared type. Until a
// value of known type is stored into it, its type is not known: the store
// may stand in a block that comes later in the list (a branch laid out
// after the code that reads the variable), and taking the declared integer
// type meanwhile would pass it on to every variable copied from this one,
// which would then seem to hold two types.
struct Variable {
  ValueKind declared = ValueKind::Unknown;  // Unknown: no DeclareVar names it
  bool refinable = false;                   // declared with the catch-all integer type
  ValueKind stored = ValueKind::Unknown;    // Unknown: nothing stored yet
  bool conflicting = false;
  ValueKind current() const {
    if (!refinable || conflicting) return declared;
    return stored;
  }
  // The type the variable ends with: the declared one when nothing decided it.
  ValueKind final_type() const {
    ValueKind now = current();
    return now == ValueKind::Unknown ? declared : now;
  }
  bool operator==(const Variable&) const = default;
};

// One thing an instruction tells the type inference: Set gives `dest` the
// type `kind`; Copy gives `dest` the type of `source` once that is known;
// Arithmetic gives `dest` the type of an arithmetic result over `source` and
// `second`; Load gives `dest` the current type of variable `source`; Store
// refines variable `dest` by the type of `source`.
struct TypeStep {
  enum class Op : std::uint8_t { Set, Copy, Arithmetic, Load, Store };
  Op op;
  ValueKind kind;
  MirValue dest;
  MirValue source;
  MirValue second = 0;
};

// The type of an arithmetic result, as type checking gives it: a text when
// either side is one (only joining texts gets that far), else Float when
// either side is Float. Else, while `waiting`, it waits for both sides,
// since the side not known yet may still turn out a Float; once nothing
// more can become known, it is the type of the side that is known.
ValueKind arithmetic_kind(ValueKind left, ValueKind right, bool waiting) {
  if (left == ValueKind::Text || right == ValueKind::Text) return ValueKind::Text;
  if (left == ValueKind::F64 || right == ValueKind::F64) return ValueKind::F64;
  if (waiting && (left == ValueKind::Unknown || right == ValueKind::Unknown)) return ValueKind::Unknown;
  return left != ValueKind::Unknown ? left : right;
}

// Works out the C type of each value of `function` from what defines it, into
// `ctx.value_types`. Variables declared with the MIR's catch-all integer type
// take the one type of the values stored into them, so an unannotated
// `var s = "hi"` holds a text. Repeated until nothing changes, since a value
// may be used in an earlier block than the one that defines it.
void infer_value_types(NamingContext& ctx, const mir::ir::MirFunction& function, const std::vector<MirValue>& arguments,
                       MirValue limit, std::size_t expected_values) {
  ValueTable<Variable> variables;
  variables.dense_limit = limit;
  variables.dense.resize(expected_values);
  ValueTable<ValueKind>& types = ctx.value_types;
  types.clear(limit);
  types.dense.resize(expected_values, ValueKind::Unknown);

  const auto& blocks = function.cfg.blocks;
  for (std::size_t i = 0; i < arguments.size() && i < function.params.size(); ++i)
    types.at(arguments[i]) = mir_kind(function.params[i]);

  // What each instruction tells about types, read once with the variables'
  // declarations; the rounds below repeat only these steps, in instruction
  // order.
  std::vector<TypeStep> steps;
  std::size_t round_limit = 4;
  for (const auto& block : blocks) round_limit += block.instructions.size();
  steps.reserve(round_limit);
  for (const auto& block : blocks) {
    for (const auto& inst : block.instructions) {
      std::visit(
          [&](const auto& i) {
            using I = std::decay_t<decltype(i)>;
            using Op = TypeStep::Op;
            if constexpr (std::is_same_v<I, MirInst::DeclareVar>) {
              Variable& v = variables.at(i.var);
              if (v.declared != ValueKind::Unknown) return;  // the first declaration holds
              v.declared = mir_kind(i.ty);
              v.refinable = std::holds_alternative<mir::ir::MirType::I64>(i.ty.value);
            } else if constexpr (std::is_same_v<I, MirInst::Load>) {
              steps.push_back({Op::Load, ValueKind::Unknown, i.dest, i.var});
            } else if constexpr (std::is_same_v<I, MirInst::Store>) {
              steps.push_back({Op::Store, ValueKind::Unknown, i.var, i.value});
            } else if constexpr (std::is_same_v<I, MirInst::Binary>) {
              using hir::ir::HirBinOp;
              if (is_comparison(i.op) || i.op == HirBinOp::And || i.op == HirBinOp::Or) {
                steps.push_back({Op::Set, ValueKind::Bool, i.dest, 0});
              } else {
                steps.push_back({Op::Arithmetic, ValueKind::Unknown, i.dest, i.lhs, i.rhs});
              }
            } else if constexpr (std::is_same_v<I, MirInst::Unary>) {
              if (i.op == hir::ir::HirUnaryOp::Not) {
                steps.push_back({Op::Set, ValueKind::Bool, i.dest, 0});
              } else {
                steps.push_back({Op::Copy, ValueKind::Unknown, i.dest, i.operand});
              }
            } else if constexpr (std::is_same_v<I, MirInst::Call>) {
              if (!i.dest) return;
              const Callee& callee = callee_of(ctx, i.func);
              if (callee.function) {
                steps.push_back({Op::Set, mir_kind(ctx.module->functions[*callee.function].ret_type), *i.dest, 0});
              } else if (callee.builtin) {
                steps.push_back({Op::Set, kind_of(callee.builtin->ret), *i.dest, 0});
              }
            } else if constexpr (std::is_same_v<I, MirInst::ConstInt>) {
              steps.push_back({Op::Set, ValueKind::I64, i.dest, 0});
            } else if constexpr (std::is_same_v<I, MirInst::ConstFloat>) {
              steps.push_back({Op::Set, ValueKind::F64, i.dest, 0});
            } else if constexpr (std::is_same_v<I, MirInst::ConstString>) {
              steps.push_back({Op::Set, ValueKind::Text, i.dest, 0});
            } else if constexpr (std::is_same_v<I, MirInst::ConstBool>) {
              steps.push_back({Op::Set, ValueKind::Bool, i.dest, 0});
            } else if constexpr (std::is_same_v<I, MirInst::Phi>) {
              if (!i.incoming.empty()) steps.push_back({Op::Copy, ValueKind::Unknown, i.dest, i.incoming.front().first});
            } else if constexpr (std::is_same_v<I, MirInst::Print>) {
              if (i.dest) steps.push_back({Op::Set, ValueKind::I64, *i.dest, 0});
            }
          },
          inst.value);
    }
  }

  bool changed = true;
  auto set = [&](MirValue v, ValueKind t) {
    ValueKind& slot = types.at(v);
    if (slot == t) return;
    slot = t;
    changed = true;
  };
  // Runs the steps until nothing changes. While `waiting`, a variable into
  // which no value of known type was stored, and an arithmetic result with
  // a side not known yet, stay unknown.
  auto spread = [&](bool waiting) {
    changed = true;
    std::size_t rounds = 0;
    while (changed && rounds++ < round_limit) {
      changed = false;
      for (const TypeStep& step : steps) {
        switch (step.op) {
          case TypeStep::Op::Set:
            set(step.dest, step.kind);
            break;
          case TypeStep::Op::Copy:
            if (ValueKind source = types.get(step.source); source != ValueKind::Unknown) set(step.dest, source);
            break;
          case TypeStep::Op::Arithmetic: {
            ValueKind result = arithmetic_kind(types.get(step.source), types.get(step.second), waiting);
            if (result != ValueKind::Unknown) set(step.dest, result);
            break;
          }
          case TypeStep::Op::Load: {
            const Variable var = variables.get(step.source);
            ValueKind now = waiting ? var.current() : var.final_type();
            if (now != ValueKind::Unknown) set(step.dest, now);
            break;
          }
          case TypeStep::Op::Store: {
            ValueKind stored = types.get(step.source);
            if (stored == ValueKind::Unknown) break;
            const Variable known = variables.get(step.dest);
            if (known.declared == ValueKind::Unknown || !known.refinable) break;
            Variable& v = variables.at(step.dest);
            if (v.stored == ValueKind::Unknown) {
              v.stored = stored;
              changed = true;
            } else if (v.stored != stored && !v.conflicting) {
              v.conflicting = true;
              changed = true;
            }
            break;
          }
        }
      }
    }
  };
  // What the program decides spreads first; only then does what nothing
  // decided take the declared integer type, and that spreads in turn.
  spread(true);
  spread(false);
  variables.for_each([&](MirValue var, const Variable& v) { types.at(var) = v.final_type(); });
}

// The C type of a value; int64_t when nothing defines it.
ValueKind value_type(const NamingContext& ctx, MirValue value) {
  ValueKind kind = ctx.value_types.get(value);
  return kind == ValueKind::Unknown ? ValueKind::I64 : kind;
}

// The name "_v{}" for `number`.
ValueName make_value_name(std::uint32_t number) {
  ValueName name;
  name.bytes[0] = '_';
  name.bytes[1] = 'v';
  char* end = std::to_chars(name.bytes + 2, name.bytes + 15, number).ptr;
  name.set_size(static_cast<std::size_t>(end - name.bytes));
  return name;
}

// Where the number of a value's name is kept (0 until it is named).
std::uint32_t& number_slot(NamingContext& ctx, ValueKey key) {
  if (key.first >= ctx.name_ranges.size()) ctx.name_ranges.resize(key.first + 1);
  NamingContext::NameRange& range = ctx.name_ranges[key.first];
  range.used = true;
  if (key.second < range.size) return ctx.name_numbers[range.start + key.second];
  return ctx.far_names[key];
}

// The number of a value's name plus one, or 0 when it has none.
std::uint32_t find_number(const NamingContext& ctx, ValueKey key) {
  if (key.first < ctx.name_ranges.size()) {
    const NamingContext::NameRange& range = ctx.name_ranges[key.first];
    if (key.second < range.size) return ctx.name_numbers[range.start + key.second];
  }
  auto it = ctx.far_names.find(key);
  return it == ctx.far_names.end() ? 0 : it->second;
}

// One past the highest value number below `limit` that `function` uses.
// Also records the function's string constants in `ctx.constants`, a value
// keeping the first text met for it.
std::size_t used_values(NamingContext& ctx, const mir::ir::MirFunction& function, MirValue limit) {
  std::size_t bound = 0;
  std::unordered_set<MirValue> constants;  // the values already holding a text
  auto use = [&](MirValue v) {
    if (v < limit && v >= bound) bound = std::size_t{v} + 1;
  };
  for (const auto& block : function.cfg.blocks) {
    for (const auto& inst : block.instructions) {
      mir::ir::for_each_value(inst, use);
      const auto* text = std::get_if<MirInst::ConstString>(&inst.value);
      if (text != nullptr && constants.insert(text->dest).second) {
        ctx.constants.emplace_back(ValueKey{ctx.function, text->dest}, text->value);
      }
    }
    mir::ir::for_each_value(block.terminator, use);
  }
  return bound;
}

// `name` ("_v" and digits) with its number one higher.
void count_up(ValueName& name) {
  const std::size_t size = name.size();
  std::size_t i = size;
  while (i > 2 && name.bytes[i - 1] == '9') name.bytes[--i] = '0';
  if (i > 2) {
    ++name.bytes[i - 1];
    return;
  }
  // All nines became zeros: one digit more, a leading one.
  name.bytes[2] = '1';
  name.bytes[size] = '0';
  name.set_size(size + 1);
}

// The C name of a value: the module-wide number fixed at its first request,
// and for the function being converted the name made from it, kept for the
// next request. Kept out of line, so that the common path of `value_name`,
// a name already made, stays small where it is inlined.
[[gnu::noinline]] ValueName make_name(NamingContext& ctx, ValueKey key) {
  const bool current = key.first == ctx.function;
  if (current && ctx.named_function != ctx.function) {
    ctx.current_names.clear();
    ctx.named_function = ctx.function;
  }
  if (current && key.second < ctx.current_names.size() && ctx.current_names[key.second].size() != 0)
    return ctx.current_names[key.second];
  std::uint32_t& slot = number_slot(ctx, key);
  ValueName name;
  if (slot != 0) {
    name = make_value_name(slot - 1);  // the number plus one: 0 marks a value not named yet
  } else {
    // New names are handed out in counting order, so the next one is the
    // last one's text counted up by one in place.
    if (ctx.counter_name.size() == 0 || ctx.counter_name_number != ctx.counter) {
      ctx.counter_name = make_value_name(ctx.counter);
      ctx.counter_name_number = ctx.counter;
    }
    name = ctx.counter_name;
    slot = ++ctx.counter;
    count_up(ctx.counter_name);
    ++ctx.counter_name_number;
  }
  if (current && key.second < ctx.current_names.size()) ctx.current_names[key.second] = name;
  return name;
}

ValueName value_name(NamingContext& ctx, ValueKey key) { return make_name(ctx, key); }

// The name of a value of the function being converted; most requests find
// the name already made.
ValueName value_name(NamingContext& ctx, MirValue value) {
  if (ctx.named_function == ctx.function && value < ctx.current_names.size() && ctx.current_names[value].size() != 0)
    return ctx.current_names[value];
  return make_name(ctx, ValueKey{ctx.function, value});
}

// `name`, a value of kind `from`, as kind `to`.
ShortString convert_name(std::string_view name, ValueKind from, ValueKind to) {
  if (from == to || to == ValueKind::Void) return ShortString(name);
  return ShortString(c_convert(name, kind_type(from), kind_type(to)));
}

// The name of `value` converted to `to`.
ShortString converted(NamingContext& ctx, MirValue value, ValueKind to) {
  return convert_name(value_name(ctx, value).view(), value_type(ctx, value), to);
}

// "func(a, b)" as one name.
ShortString call_text(std::string_view func, std::string_view a, std::string_view b) {
  std::string text;
  text.reserve(func.size() + a.size() + b.size() + 4);
  text.append(func).append("(").append(a).append(", ").append(b).append(")");
  return ShortString(text);
}

// "func(a)" as one name.
ShortString call_text(std::string_view func, std::string_view a) {
  std::string text;
  text.reserve(func.size() + a.size() + 2);
  text.append(func).append("(").append(a).append(")");
  return ShortString(text);
}

// The print function for a value: by the value's known type, else by the
// type the print instruction carries.
const char* print_function(const NamingContext& ctx, const MirInst::Print& print) {
  bool known = ctx.value_types.get(print.arg) != ValueKind::Unknown;
  if (!known && std::holds_alternative<mir::ir::MirType::Void>(print.ty.value)) return "_zk_print_int";
  ValueKind type = known ? value_type(ctx, print.arg) : mir_kind(print.ty);
  if (type == ValueKind::Text) return "_zk_print_str";
  if (is_float(type) || type == ValueKind::Bool) return "_zk_print_float";
  return "_zk_print_int";
}

ValueKind print_parameter_kind(std::string_view function) {
  if (function == "_zk_print_str") return ValueKind::Text;
  if (function == "_zk_print_float") return ValueKind::F64;
  return ValueKind::I64;
}

// The names of `values`, in order.
std::vector<ShortString> value_names(NamingContext& ctx, const std::vector<MirValue>& values) {
  std::vector<ShortString> names;
  names.reserve(values.size());
  for (MirValue v : values) names.emplace_back(value_name(ctx, v).view());
  return names;
}

// Hands `emit` the copy of `source` into `target` as the instruction `Kind`,
// the source converted to the target's type where the two differ. The
// target's name is requested first.
template <class Kind, class Emit>
void emit_copy(NamingContext& ctx, MirValue target, MirValue source, Emit& emit) {
  ValueName target_name = value_name(ctx, target);
  ValueName source_name = value_name(ctx, source);
  ValueKind from = value_type(ctx, source);
  ValueKind to = value_type(ctx, target);
  if (from == to || to == ValueKind::Void) {
    emit(std::in_place_type<Kind>, target_name, source_name);
  } else {
    emit(std::in_place_type<Kind>, target_name, convert_name(source_name.view(), from, to));
  }
}

// Converts `inst` and hands the C-level instruction to `emit` as the
// alternative's type and its fields, so that the caller builds it where it
// is kept. Names are requested in the order the fields are listed.
template <class Emit>
void convert_inst(NamingContext& ctx, const MirInst& inst, Emit&& emit) {
  using C = CMirInst;
  std::visit(
      [&](const auto& i) {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, MirInst::DeclareVar>) {
          emit(std::in_place_type<C::Declare>, kind_type(value_type(ctx, i.var)), value_name(ctx, i.var));
        } else if constexpr (std::is_same_v<I, MirInst::Load>) {
          emit_copy<C::Assign>(ctx, i.dest, i.var, emit);
        } else if constexpr (std::is_same_v<I, MirInst::Store>) {
          emit_copy<C::Store>(ctx, i.var, i.value, emit);
        } else if constexpr (std::is_same_v<I, MirInst::Binary>) {
          ValueName dest = value_name(ctx, i.dest);
          ValueName lhs = value_name(ctx, i.lhs);
          ValueName rhs = value_name(ctx, i.rhs);
          ValueKind lt = value_type(ctx, i.lhs);
          ValueKind rt = value_type(ctx, i.rhs);
          using hir::ir::HirBinOp;
          bool texts = lt == ValueKind::Text || rt == ValueKind::Text;
          // Texts join and compare by their bytes, not by their addresses.
          if (texts && (i.op == HirBinOp::Add || is_comparison(i.op))) {
            ShortString a = convert_name(lhs.view(), lt, ValueKind::Text);
            ShortString b = convert_name(rhs.view(), rt, ValueKind::Text);
            if (i.op == HirBinOp::Add) {
              emit(std::in_place_type<C::Binary>, std::string("="), dest, call_text("_zk_str_concat", a, b),
                   ShortString("0"));
            } else {
              emit(std::in_place_type<C::Binary>, std::string(binary_operator_text(i.op)), dest,
                   call_text("_zk_str_cmp", a, b), ShortString("0"));
            }
            return;
          }
          if (i.op == HirBinOp::Mod && (is_float(lt) || is_float(rt))) {
            emit(std::in_place_type<C::Binary>, std::string("="), dest, call_text("fmod", lhs.view(), rhs.view()),
                 ShortString("0"));
            return;
          }
          // Whole-number division and remainder go through the support
          // functions, which stop the program on a zero divisor and give the
          // smallest Int divided by -1 a result instead of a trap.
          if ((i.op == HirBinOp::Div || i.op == HirBinOp::Mod) && !is_float(lt) && !is_float(rt)) {
            const char* helper = i.op == HirBinOp::Div ? "_zk_div" : "_zk_mod";
            emit(std::in_place_type<C::Binary>, std::string("="), dest, call_text(helper, lhs.view(), rhs.view()),
                 ShortString("0"));
            return;
          }
          // Whole numbers wrap in two's complement as the folder computes
          // them, where C leaves an overflowing signed operation undefined.
          if (const char* helper = wrapping_helper(i.op); helper != nullptr && is_integer(lt) && is_integer(rt)) {
            emit(std::in_place_type<C::Binary>, std::string("="), dest, call_text(helper, lhs.view(), rhs.view()),
                 ShortString("0"));
            return;
          }
          emit(std::in_place_type<C::Binary>, std::string(binary_operator_text(i.op)), dest, lhs, rhs);
        } else if constexpr (std::is_same_v<I, MirInst::Unary>) {
          ValueName dest = value_name(ctx, i.dest);
          ValueName operand = value_name(ctx, i.operand);
          // A Float is negated by flipping its sign, as folding does: 0 - x
          // would give 0.0 the sign of +0.0 and a NaN the sign it had.
          if (i.op == hir::ir::HirUnaryOp::Neg && is_float(value_type(ctx, i.operand))) {
            emit(std::in_place_type<C::Binary>, std::string("="), dest, ShortString("-" + std::string(operand.view())),
                 ShortString("0"));
            return;
          }
          if (i.op == hir::ir::HirUnaryOp::Neg && value_type(ctx, i.operand) == ValueKind::I64) {
            emit(std::in_place_type<C::Binary>, std::string("="), dest, call_text("_zk_neg", operand.view()),
                 ShortString("0"));
            return;
          }
          std::string op = i.op == hir::ir::HirUnaryOp::Neg ? "-" : "==";
          emit(std::in_place_type<C::Binary>, std::move(op), dest, ShortString("0"), operand);
        } else if constexpr (std::is_same_v<I, MirInst::Call>) {
          std::optional<ShortString> dest;
          if (i.dest) dest.emplace(value_name(ctx, *i.dest).view());
          std::vector<ShortString> args = value_names(ctx, i.args);
          Callee& callee = callee_of(ctx, i.func);
          std::string func;
          // The argument at position a is passed as the callee's parameter
          // type when a < `params`.
          std::size_t params = 0;
          const mir::ir::MirFunction* user = nullptr;
          if (callee.function) {
            user = &ctx.module->functions[*callee.function];
            func = ctx.function_names[*callee.function];
            params = user->params.size();
          } else if (callee.builtin) {
            func = "_zk_b_";
            func += i.func.view();
            if (!callee.listed) {
              callee.listed = true;
              ctx.builtins_used.emplace_back(i.func.view());
            }
            params = callee.builtin->params.size();
          } else {
            func = i.func.view();
          }
          for (std::size_t a = 0; a < args.size() && a < params; ++a) {
            ValueKind param = user ? mir_kind(user->params[a]) : kind_of(callee.builtin->params[a]);
            ValueKind from = value_type(ctx, i.args[a]);
            if (from != param && param != ValueKind::Void) args[a] = convert_name(args[a].view(), from, param);
          }
          emit(std::in_place_type<C::Call>, std::move(func), std::move(args), std::move(dest));
        } else if constexpr (std::is_same_v<I, MirInst::ConstInt>) {
          emit(std::in_place_type<C::Binary>, std::string("="), value_name(ctx, i.dest), int_literal(i.value),
               ShortString("0"));
        } else if constexpr (std::is_same_v<I, MirInst::ConstFloat>) {
          emit(std::in_place_type<C::Binary>, std::string("="), value_name(ctx, i.dest),
               ShortString(c_float_literal(i.value)), ShortString("0.0"));
        } else if constexpr (std::is_same_v<I, MirInst::ConstString>) {
          emit(std::in_place_type<C::Declare>, CMirType::text(), value_name(ctx, i.dest));
        } else if constexpr (std::is_same_v<I, MirInst::ConstBool>) {
          emit(std::in_place_type<C::Binary>, std::string("="), value_name(ctx, i.dest),
               ShortString(i.value ? "1" : "0"), ShortString("0"));
        } else if constexpr (std::is_same_v<I, MirInst::Phi>) {
          ValueName dest = value_name(ctx, i.dest);
          ValueName src = i.incoming.empty() ? ValueName() : value_name(ctx, i.incoming.front().first);
          emit(std::in_place_type<C::Assign>, dest, src);
        } else if constexpr (std::is_same_v<I, MirInst::Print>) {
          std::optional<ShortString> dest;
          if (i.dest) dest.emplace(value_name(ctx, *i.dest).view());
          std::string func = print_function(ctx, i);
          std::vector<ShortString> args;
          args.push_back(converted(ctx, i.arg, print_parameter_kind(func)));
          if (i.newline) func += "_nl";
          emit(std::in_place_type<C::Call>, std::move(func), std::move(args), std::move(dest));
        } else {
          // Vector hints and inlined-call markers compute nothing.
          emit(std::in_place_type<C::Declare>, CMirType(CMirType::Void), ShortString());
        }
      },
      inst.value);
}

// `cmir_block` into `result`, behind `leading` empty returns that hold the
// place of instructions the caller puts in front once the block is done.
void convert_block(NamingContext& ctx, const mir::ir::BasicBlock& block, std::size_t leading, CBasicBlock& result);

}  // namespace

std::string c_convert(std::string_view expr, const CMirType& from, const CMirType& to) {
  auto is_text = [](const CMirType& type) { return type.tag == CMirType::Ptr; };
  auto is_float = [](const CMirType& type) { return type.tag == CMirType::F64 || type.tag == CMirType::F32; };
  std::string e(expr);
  if (from == to || to.tag == CMirType::Void) return e;
  std::string target = c_type_text(to);
  if (is_text(from) && is_text(to)) return "(" + target + ")" + e;
  if (is_text(to)) {
    if (is_float(from)) return "(" + target + ")(intptr_t)(int64_t)" + e;
    return "(" + target + ")(intptr_t)" + e;
  }
  if (is_text(from)) return "(" + target + ")(intptr_t)" + e;
  return "(" + target + ")" + e;
}

std::optional<BuiltinSignature> builtin_signature(std::string_view name) {
  static const typeck::context::TypeEnv env = [] {
    typeck::context::TypeEnv e;
    driver::session::register_builtins(e);
    return e;
  }();
  if (name == "Print" || name == "PrintLine") return std::nullopt;
  const auto* signature = env.lookup_fn(name);
  if (signature == nullptr) return std::nullopt;
  BuiltinSignature result;
  for (const auto& param : signature->params) result.params.push_back(zelk_type_to_c(param));
  result.returns_value = !is_void(signature->ret);
  result.ret = result.returns_value ? zelk_type_to_c(signature->ret) : CMirType(CMirType::I64);
  return result;
}

void enter_function(NamingContext& ctx, std::size_t f) {
  const ShortString& name = ctx.module->functions[f].name;
  auto [it, first] = ctx.callees.try_emplace(name);
  if (first) it->second.function = f;
  ctx.function_names.push_back(c_function_name(name.view(), it->second.occurrences++));
}

void type_values(NamingContext& ctx, std::size_t f) {
  const mir::ir::MirFunction& function = ctx.module->functions[f];
  const std::size_t expected = expected_values(function);
  infer_value_types(ctx, function, mir::ir::argument_values(function), dense_limit(expected), expected);
}

ValueKind known_value_type(const NamingContext& ctx, MirValue value) { return value_type(ctx, value); }

std::optional<std::size_t> user_callee(NamingContext& ctx, const ShortString& name) {
  return callee_of(ctx, name).function;
}

CMirType mir_to_cmir_type(const mir::ir::MirType& type) {
  static_assert(std::variant_size_v<mir::ir::MirType::Variant> == 7);
  return kind_type(mir_kind(type));
}

ShortString cmir_value_name(NamingContext& ctx, ValueKey key) { return ShortString(value_name(ctx, key).view()); }

std::vector<ShortString> cmir_value_names(NamingContext& ctx, const std::vector<MirValue>& values) {
  return value_names(ctx, values);
}

std::vector<std::pair<ShortString, CMirType>> cmir_params(const std::vector<mir::ir::MirType>& params) {
  std::vector<std::pair<ShortString, CMirType>> result;
  result.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) result.emplace_back(numbered("p", i), mir_to_cmir_type(params[i]));
  return result;
}

CMirInst mir_to_cmir_inst(NamingContext& ctx, const MirInst& inst) {
  std::optional<CMirInst> result;
  convert_inst(ctx, inst, [&](auto kind, auto&&... fields) {
    result.emplace(kind, std::forward<decltype(fields)>(fields)...);
  });
  return std::move(*result);
}

CTerminator mir_to_cmir_terminator(NamingContext& ctx, const Terminator& terminator) {
  return std::visit(
      [&](const auto& t) -> CTerminator {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, Terminator::Goto>) {
          return CTerminator::Goto{block_label(t.target)};
        } else if constexpr (std::is_same_v<T, Terminator::Branch>) {
          return CTerminator::Branch{value_name(ctx, t.cond), block_label(t.then_block), block_label(t.else_block)};
        } else if constexpr (std::is_same_v<T, Terminator::Return>) {
          if (!t.value) return CTerminator::Return{};
          const auto& function = ctx.module->functions[ctx.function];
          return CTerminator::Return{converted(ctx, *t.value, mir_kind(function.ret_type))};
        } else {
          return CTerminator::Unreachable{};
        }
      },
      terminator.value);
}

namespace {

void convert_block(NamingContext& ctx, const mir::ir::BasicBlock& block, std::size_t leading, CBasicBlock& result) {
  result.label = block_label(block.id);
  result.insts.reserve(block.instructions.size() + leading);
  result.insts.resize(leading, CMirInst::Return{});
  for (const auto& inst : block.instructions) {
    convert_inst(ctx, inst, [&](auto kind, auto&&... fields) {
      result.insts.emplace_back(kind, std::forward<decltype(fields)>(fields)...);
    });
  }
  result.terminator = mir_to_cmir_terminator(ctx, block.terminator);
}

}  // namespace

CBasicBlock cmir_block(NamingContext& ctx, const mir::ir::BasicBlock& block) {
  CBasicBlock result;
  convert_block(ctx, block, 0, result);
  return result;
}

CMirFunction cmir_function(NamingContext& ctx, const mir::ir::MirFunction& function) {
  CMirFunction result;
  result.source_name = std::string(function.name.view());
  result.name = ctx.function_names[ctx.function];
  result.params = cmir_params(function.params);
  result.ret_type = mir_to_cmir_type(function.ret_type);

  MirValue limit = dense_limit(expected_values(function));
  const std::size_t used = used_values(ctx, function, limit);
  if (ctx.function >= ctx.name_ranges.size()) ctx.name_ranges.resize(ctx.function + 1);
  NamingContext::NameRange& range = ctx.name_ranges[ctx.function];
  // A function that already has numbered values keeps where they are.
  if (!range.used) {
    range.used = true;
    range.start = ctx.name_numbers.size();
    range.size = used;
    ctx.name_numbers.resize(range.start + used, 0);
  }
  ctx.current_names.assign(range.size, ValueName());
  ctx.named_function = ctx.function;
  auto arguments = mir::ir::argument_values(function);
  infer_value_types(ctx, function, arguments, limit, used);

  // Each parameter reaches the body through the value its variable is
  // initialised from on entry: bind that value to "p{}" before anything runs.
  // The bindings take the places kept for them in front of the entry block's
  // instructions once those are converted, so that the block's own values
  // are named first.
  const auto& blocks = function.cfg.blocks;
  const std::size_t binding_count = std::min(arguments.size(), result.params.size());
  const std::size_t entry = function.cfg.entry < blocks.size() ? function.cfg.entry : 0;
  result.blocks.reserve(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b)
    convert_block(ctx, blocks[b], b == entry ? binding_count : 0, result.blocks.emplace_back());
  result.is_defined = true;

  if (!result.blocks.empty() && binding_count > 0) {
    auto& insts = result.blocks[entry].insts;
    for (std::size_t i = 0; i < binding_count; ++i) {
      insts[i].value.emplace<CMirInst::Assign>(value_name(ctx, arguments[i]), result.params[i].first);
    }
  }

  ctx.value_types.for_each([&](MirValue value, ValueKind kind) {
    if (kind == ValueKind::I64) return;
    std::uint32_t number = find_number(ctx, {ctx.function, value});
    if (number != 0) result.temp_types[numbered("_v", number - 1)] = kind_type(kind);
  });
  return result;
}

std::vector<std::pair<ShortString, ShortString>> cmir_string_constants(
    NamingContext& ctx, const std::vector<std::pair<ValueKey, ShortString>>& constants) {
  std::vector<std::pair<ShortString, ShortString>> strings;
  strings.reserve(constants.size());
  for (const auto& [key, text] : constants) strings.emplace_back(cmir_value_name(ctx, key), text);
  return strings;
}

namespace {

// The MIR was lowered and optimised whole before this conversion, so a large
// module has left the caches, and each block's instructions lie in a list of
// their own where the processor cannot guess them. While function `f` is
// converted, the block lists of the function after next and the first
// instructions of the next one's blocks are asked for. Inlined, or the
// compiler could drop the call, which computes nothing.
[[gnu::always_inline]] inline void prefetch_ahead(const std::vector<mir::ir::MirFunction>& functions, std::size_t f) {
  if (f + 2 < functions.size()) common::prefetch_elements(functions[f + 2].cfg.blocks, 8);
  if (f + 1 < functions.size()) {
    for (const auto& block : functions[f + 1].cfg.blocks) common::prefetch_elements(block.instructions, 4);
  }
}

}  // namespace

CMirModule convert_to_cmir(const mir::ir::MirModule& module) {
  NamingContext ctx;
  ctx.module = &module;
  const std::size_t count = module.functions.size();
  ctx.name_ranges.resize(count);

  std::size_t values = 0;
  for (const auto& function : module.functions) values += expected_values(function);

  ctx.function_names.reserve(count);
  ctx.callees.reserve(count);
  for (std::size_t f = 0; f < count; ++f) enter_function(ctx, f);

  ctx.name_numbers.reserve(values);

  CMirModule result;
  result.name = std::string(module.name.view());
  result.functions.reserve(count);
  for (std::size_t f = 0; f < count; ++f) {
    prefetch_ahead(module.functions, f);
    ctx.function = f;
    result.functions.push_back(cmir_function(ctx, module.functions[f]));
  }
  // The string constants were met function by function, in walk order.
  result.strings = cmir_string_constants(ctx, ctx.constants);
  result.builtins_used = std::move(ctx.builtins_used);
  return result;
}

ValueTable<ValueKind> value_kinds(const mir::ir::MirModule& module, std::size_t f) {
  NamingContext ctx;
  ctx.module = &module;
  for (std::size_t g = 0; g < module.functions.size(); ++g) enter_function(ctx, g);
  ctx.function = f;
  type_values(ctx, f);
  return std::move(ctx.value_types);
}

}  // namespace codegen
