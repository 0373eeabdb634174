#include "mir/ad/autodiff.hpp"

#include <cstddef>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "driver/builtins.hpp"
#include "typeck/context.hpp"

namespace mir::ad {

namespace {

using common::ShortString;
using mir::ir::BasicBlock;
using mir::ir::BlockIndex;
using mir::ir::HirBinOp;
using mir::ir::HirUnaryOp;
using mir::ir::MirFunction;
using mir::ir::MirInst;
using mir::ir::MirType;
using mir::ir::MirValue;
using mir::ir::Terminator;

constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

struct Gradient;

// A builtin's partial derivative by its argument at `index`, emitted into the
// gradient function from the call's arguments and result.
using Partial = MirValue (*)(Gradient& g, const std::vector<MirValue>& args, MirValue result, std::size_t index);

// A builtin whose result is one of its arguments, chosen by comparisons:
// emits the choice of the arguments' tangents into `dest`.
using Choice = void (*)(Gradient& g, const std::vector<MirValue>& args, const std::vector<MirValue>& tangents,
                        MirValue dest);

struct Rule {
  std::string_view name;
  std::size_t arity = 1;
  Partial partial = nullptr;
  Choice choice = nullptr;
  // The partial derivative can be infinite or NaN where the builtin's value
  // is finite (Sqrt at 0, Atan2 at the origin, ...). An argument whose
  // tangent is 0 must then still contribute exactly 0, not 0 times infinity.
  bool singular = false;
};

// How a call's result depends on its arguments.
enum class CallKind {
  // Tangent 0 whatever the arguments: an integer, truth, text or no result,
  // or a builtin that is constant wherever it has a derivative.
  Constant,
  // A builtin with a rule below.
  Differentiable,
  // A user function, or a builtin with a float result and no rule: the
  // tangent is NaN once an argument depends on a seeded parameter.
  Opaque,
};

// The rule for a call, if the callee has one and the call passes as many
// arguments as the rule reads.
const Rule* rule_for(const MirInst::Call& call);

CallKind call_kind(const MirInst::Call& call) {
  if (rule_for(call) != nullptr) return CallKind::Differentiable;
  std::string_view name = call.func.view();
  if (name == "SignF") return CallKind::Constant;
  static const typeck::context::TypeEnv builtins = [] {
    typeck::context::TypeEnv env;
    driver::session::register_builtins(env);
    return env;
  }();
  const auto* signature = builtins.lookup_fn(name);
  if (signature == nullptr) return CallKind::Opaque;
  return signature->ret.is<typeck::context::Type::Float>() ? CallKind::Opaque : CallKind::Constant;
}

bool is_arithmetic(HirBinOp op) {
  return op == HirBinOp::Add || op == HirBinOp::Sub || op == HirBinOp::Mul || op == HirBinOp::Div ||
         op == HirBinOp::Mod;
}

// The values and variables whose tangent can differ from 0: everything that
// `sources` (the seeded arguments) flow into through arithmetic, variables,
// joins and calls that are not constant. A store into a truth or text
// variable converts the value, so nothing flows into such a variable; I64 is
// also the lowering's type for a variable declared without one, which takes
// the type of what is stored into it, so an I64 variable is followed. One
// walk over a use list, so the analysis is linear however the loops nest.
std::unordered_set<MirValue> active_numbers(const MirFunction& function, const std::vector<MirValue>& sources) {
  std::unordered_set<MirValue> converting;
  for (const BasicBlock& block : function.cfg.blocks) {
    for (const MirInst& inst : block.instructions) {
      const auto* declare = std::get_if<MirInst::DeclareVar>(&inst.value);
      if (declare == nullptr) continue;
      const auto& ty = declare->ty.value;
      if (!std::holds_alternative<MirType::F64>(ty) && !std::holds_alternative<MirType::I64>(ty))
        converting.insert(declare->var);
    }
  }
  std::unordered_map<MirValue, std::vector<MirValue>> flows_into;
  auto flow = [&](MirValue from, MirValue to) { flows_into[from].push_back(to); };
  for (const BasicBlock& block : function.cfg.blocks) {
    for (const MirInst& inst : block.instructions) {
      std::visit(
          [&](const auto& i) {
            using I = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<I, MirInst::Load>) {
              flow(i.var, i.dest);
            } else if constexpr (std::is_same_v<I, MirInst::Store>) {
              if (!converting.contains(i.var)) flow(i.value, i.var);
            } else if constexpr (std::is_same_v<I, MirInst::Binary>) {
              if (!is_arithmetic(i.op)) return;
              flow(i.lhs, i.dest);
              flow(i.rhs, i.dest);
            } else if constexpr (std::is_same_v<I, MirInst::Unary>) {
              if (i.op == HirUnaryOp::Neg) flow(i.operand, i.dest);
            } else if constexpr (std::is_same_v<I, MirInst::Call>) {
              if (!i.dest || call_kind(i) == CallKind::Constant) return;
              for (MirValue a : i.args) flow(a, *i.dest);
            } else if constexpr (std::is_same_v<I, MirInst::Phi>) {
              for (const auto& entry : i.incoming) flow(entry.first, i.dest);
            }
          },
          inst.value);
    }
  }
  std::unordered_set<MirValue> active(sources.begin(), sources.end());
  std::vector<MirValue> work(sources.begin(), sources.end());
  while (!work.empty()) {
    MirValue v = work.back();
    work.pop_back();
    auto it = flows_into.find(v);
    if (it == flows_into.end()) continue;
    for (MirValue next : it->second)
      if (active.insert(next).second) work.push_back(next);
  }
  return active;
}

// The gradient function under construction.
struct Gradient {
  MirFunction out;
  std::unordered_set<MirValue> active;
  // The tangent of each active value and variable, given on first request.
  std::unordered_map<MirValue, MirValue> tangents;
  MirValue next = 0;
  // The block that instructions go to.
  BlockIndex current = 0;
  // For each block of the given function, the block of the gradient
  // function that ends it: the same block, unless a rule split it.
  std::vector<BlockIndex> last_block;
  // Join entries whose tangent is 0, to be given a zero in the predecessor
  // once every block is done: (block, instruction position, entry position).
  struct PendingZero {
    BlockIndex block;
    std::size_t inst;
    std::size_t entry;
  };
  std::vector<PendingZero> pending_zeros;

  MirValue fresh() { return next++; }
  void emit(MirInst inst) { out.cfg.blocks[current].instructions.push_back(std::move(inst)); }

  bool is_active(MirValue v) const { return active.contains(v); }
  MirValue tangent(MirValue v) {
    auto [it, inserted] = tangents.try_emplace(v, 0);
    if (inserted) it->second = fresh();
    return it->second;
  }

  // A float constant, made where it is used.
  MirValue constant(double value) {
    MirValue d = fresh();
    emit(MirInst::ConstFloat{d, value});
    return d;
  }
  MirValue tangent_or_zero(MirValue v) { return is_active(v) ? tangent(v) : constant(0.0); }

  MirValue binary(HirBinOp op, MirValue lhs, MirValue rhs, std::optional<MirValue> dest = std::nullopt) {
    MirValue d = dest ? *dest : fresh();
    emit(MirInst::Binary{op, d, lhs, rhs});
    return d;
  }
  MirValue negate(MirValue operand) {
    MirValue d = fresh();
    emit(MirInst::Unary{HirUnaryOp::Neg, d, operand});
    return d;
  }
  MirValue call(std::string_view func, std::vector<MirValue> args) {
    MirValue d = fresh();
    emit(MirInst::Call{d, ShortString(func), std::move(args)});
    return d;
  }

  BlockIndex new_block() {
    BlockIndex index = out.cfg.blocks.size();
    BasicBlock block;
    block.id = index;
    out.cfg.blocks.push_back(std::move(block));
    return index;
  }

  // dest := cond ? then_value : else_value. The MIR has no selection, so the
  // current block stores `then_value` into a variable of its own and
  // branches: one new block stores `else_value` over it when `cond` is false,
  // and the rest of the given block continues in another.
  void select(MirValue cond, MirValue then_value, MirValue else_value, MirValue dest) {
    MirValue chosen = fresh();
    emit(MirInst::DeclareVar{chosen, ShortString("chosen'"), MirType::F64{}});
    emit(MirInst::Store{chosen, then_value});
    BlockIndex otherwise = new_block();
    BlockIndex rest = new_block();
    out.cfg.blocks[current].terminator = Terminator::Branch{cond, rest, otherwise};
    current = otherwise;
    emit(MirInst::Store{chosen, else_value});
    out.cfg.blocks[current].terminator = Terminator::Goto{rest};
    current = rest;
    emit(MirInst::Load{dest, chosen});
  }

  // dest := factor * other, except that a factor of exactly 0 gives 0 even
  // when `other` is infinite or NaN.
  MirValue zero_wins(MirValue factor, MirValue other, std::optional<MirValue> dest = std::nullopt) {
    MirValue product = binary(HirBinOp::Mul, factor, other);
    MirValue zero = constant(0.0);
    MirValue is_zero = binary(HirBinOp::Eq, factor, zero);
    MirValue d = dest ? *dest : fresh();
    select(is_zero, zero, product, d);
    return d;
  }

  // dest := the sum over the active operands of the operand's tangent times
  // `partial(index)`, the partial derivative by that operand. With
  // `singular` set, a tangent of 0 contributes 0 whatever the partial is.
  template <class PartialOf>
  void chain(const std::vector<MirValue>& operands, MirValue dest, PartialOf&& partial, bool singular = false) {
    std::vector<std::size_t> active_operands;
    for (std::size_t i = 0; i < operands.size(); ++i)
      if (is_active(operands[i])) active_operands.push_back(i);
    std::optional<MirValue> sum;
    for (std::size_t n = 0; n < active_operands.size(); ++n) {
      std::size_t i = active_operands[n];
      bool last = n + 1 == active_operands.size();
      // The tangent goes on the left: the backends give a result the type of
      // its left operand, and a tangent is always a float.
      MirValue t = tangent(operands[i]);
      MirValue p = partial(i);
      const std::optional<MirValue> into = last && !sum ? std::optional<MirValue>(dest) : std::nullopt;
      MirValue term = singular ? zero_wins(t, p, into) : binary(HirBinOp::Mul, t, p, into);
      if (sum) sum = binary(HirBinOp::Add, *sum, term, last ? std::optional<MirValue>(dest) : std::nullopt);
      else sum = term;
    }
    // Only active results are differentiated, and they have an active operand.
    if (!sum) emit(MirInst::ConstFloat{dest, 0.0});
  }
};

MirValue one(Gradient& g) { return g.constant(1.0); }

// a op b, with b made after a: `make_b` runs second, so the numbers follow
// the order of the text whatever the order in which C++ evaluates
// arguments.
template <class MakeB>
MirValue then_binary(Gradient& g, HirBinOp op, MirValue a, MakeB&& make_b) {
  MirValue b = make_b();
  return g.binary(op, a, b);
}

// The partial derivatives of the arithmetic operators; `result` is lhs op rhs.
MirValue binary_partial(Gradient& g, HirBinOp op, MirValue lhs, MirValue rhs, MirValue result, std::size_t index) {
  switch (op) {
    case HirBinOp::Add:
      return one(g);
    case HirBinOp::Sub:
      return g.constant(index == 0 ? 1.0 : -1.0);
    case HirBinOp::Mul:
      return index == 0 ? rhs : lhs;
    case HirBinOp::Div:
      // d(a/b) = da / b - (a/b) db / b
      if (index == 0) return g.binary(HirBinOp::Div, one(g), rhs);
      return g.negate(g.binary(HirBinOp::Div, result, rhs));
    default:
      // Mod: a % b = a - trunc(a / b) * b, and the truncated quotient is
      // constant between its steps.
      if (index == 0) return one(g);
      return g.negate(g.call("Trunc", {g.binary(HirBinOp::Div, lhs, rhs)}));
  }
}

// 1 - x * x.
MirValue one_minus_square(Gradient& g, MirValue x) {
  return then_binary(g, HirBinOp::Sub, one(g), [&] { return g.binary(HirBinOp::Mul, x, x); });
}

// 1 / x.
MirValue reciprocal(Gradient& g, MirValue x) { return g.binary(HirBinOp::Div, one(g), x); }

// The rules, one per builtin with its number of arguments, as partial
// derivatives (for the argument at `i`, from the arguments `a` and the
// result `r`) or as choices.
const Rule rules[] = {
    {"AbsF", 1,
     [](Gradient& g, const std::vector<MirValue>& a, MirValue, std::size_t) {
       MirValue negative = then_binary(g, HirBinOp::Lt, a[0], [&] { return g.constant(0.0); });
       MirValue minus_one = g.constant(-1.0);
       MirValue plus_one = one(g);
       MirValue d = g.fresh();
       g.select(negative, minus_one, plus_one, d);
       return d;
     }},
    {"MinF", 2, nullptr,
     [](Gradient& g, const std::vector<MirValue>& a, const std::vector<MirValue>& t, MirValue dest) {
       g.select(g.binary(HirBinOp::Lt, a[0], a[1]), t[0], t[1], dest);
     }},
    {"MaxF", 2, nullptr,
     [](Gradient& g, const std::vector<MirValue>& a, const std::vector<MirValue>& t, MirValue dest) {
       g.select(g.binary(HirBinOp::Gt, a[0], a[1]), t[0], t[1], dest);
     }},
    // v < lo ? lo : (v > hi ? hi : v)
    {"ClampF", 3, nullptr,
     [](Gradient& g, const std::vector<MirValue>& a, const std::vector<MirValue>& t, MirValue dest) {
       MirValue inner = g.fresh();
       g.select(g.binary(HirBinOp::Gt, a[0], a[2]), t[2], t[0], inner);
       g.select(g.binary(HirBinOp::Lt, a[0], a[1]), t[1], inner, dest);
     }},
    {"Sin", 1,
     [](Gradient& g, const std::vector<MirValue>& a, MirValue, std::size_t) { return g.call("Cos", {a[0]}); }},
    {"Cos", 1,
     [](Gradient& g, const std::vector<MirValue>& a, MirValue, std::size_t) {
       return g.negate(g.call("Sin", {a[0]}));
     }},
    // 1 + tan(x)^2
    {"Tan", 1,
     [](Gradient& g, const std::vector<MirValue>&, MirValue r, std::size_t) {
       return then_binary(g, HirBinOp::Add, one(g), [&] { return g.binary(HirBinOp::Mul, r, r); });
     }},
    // 1 / sqrt(1 - x^2)
    {"Asin", 1,
     [](Gradient& g, const std::vector<MirValue>& a, MirValue, std::size_t) {
       return reciprocal(g, g.call("Sqrt", {one_minus_square(g, a[0])}));
     },
     nullptr, true},
    // -1 / sqrt(1 - x^2)
    {"Acos", 1,
     [](Gradient& g, const std::vector<MirValue>& a, MirValue, std::size_t) {
       return g.negate(reciprocal(g, g.call("Sqrt", {one_minus_square(g, a[0])})));
     },
     nullptr, true},
    // 1 / (1 + x^2)
    {"Atan", 1,
     [](Gradient& g, const std::vector<MirValue>& a, MirValue, std::size_t) {
       return reciprocal(g, then_binary(g, HirBinOp::Add, one(g), [&] { return g.binary(HirBinOp::Mul, a[0], a[0]); }));
     }},
    // Atan2(y, x): by y, x / (x^2 + y^2); by x, -y / (x^2 + y^2).
    {"Atan2", 2,
     [](Gradient& g, const std::vector<MirValue>& a, MirValue, std::size_t i) {
       MirValue y_squared = g.binary(HirBinOp::Mul, a[0], a[0]);
       MirValue squares = then_binary(g, HirBinOp::Add, y_squared, [&] { return g.binary(HirBinOp::Mul, a[1], a[1]); });
       if (i == 0) return g.binary(HirBinOp::Div, a[1], squares);
       return g.negate(g.binary(HirBinOp::Div, a[0], squares));
     },
     nullptr, true},
    // 1 / (2 sqrt(x))
    {"Sqrt", 1,
     [](Gradient& g, const std::vector<MirValue>&, MirValue r, std::size_t) {
       return g.binary(HirBinOp::Div, g.constant(0.5), r);
     },
     nullptr, true},
    // Pow(a, b): by a, b * a^(b-1), which is 0 for b = 0 (a^0 is 1 for every
    // a, 0 included); by b, a^b * ln a. At a = 0 the latter is 0 for b > 0,
    // where 0^b is 0, and does not exist for b <= 0, where 0^b jumps to 1 or
    // is infinite.
    {"Pow", 2,
     [](Gradient& g, const std::vector<MirValue>& a, MirValue r, std::size_t i) {
       if (i == 0) {
         MirValue exponent = then_binary(g, HirBinOp::Sub, a[1], [&] { return one(g); });
         return g.zero_wins(a[1], g.call("Pow", {a[0], exponent}));
       }
       MirValue away_from_zero = g.binary(HirBinOp::Mul, r, g.call("Log", {a[0]}));
       MirValue zero = g.constant(0.0);
       MirValue nan = g.constant(quiet_nan);
       MirValue at_zero = g.fresh();
       g.select(g.binary(HirBinOp::Gt, a[1], zero), zero, nan, at_zero);
       MirValue d = g.fresh();
       g.select(g.binary(HirBinOp::Eq, a[0], zero), at_zero, away_from_zero, d);
       return d;
     },
     nullptr, true},
    {"Exp", 1, [](Gradient&, const std::vector<MirValue>&, MirValue r, std::size_t) { return r; }},
    {"Log", 1, [](Gradient& g, const std::vector<MirValue>& a, MirValue, std::size_t) { return reciprocal(g, a[0]); },
     nullptr, true},
    {"Log2", 1,
     [](Gradient& g, const std::vector<MirValue>& a, MirValue, std::size_t) {
       return reciprocal(g, then_binary(g, HirBinOp::Mul, a[0], [&] { return g.constant(std::numbers::ln2); }));
     },
     nullptr, true},
    {"Log10", 1,
     [](Gradient& g, const std::vector<MirValue>& a, MirValue, std::size_t) {
       return reciprocal(g, then_binary(g, HirBinOp::Mul, a[0], [&] { return g.constant(std::numbers::ln10); }));
     },
     nullptr, true},
    // x - trunc(x): slope 1 between the steps.
    {"Frac", 1, [](Gradient& g, const std::vector<MirValue>&, MirValue, std::size_t) { return one(g); }},
    // Lerp(a, b, t) = a + (b - a) * t.
    {"Lerp", 3,
     [](Gradient& g, const std::vector<MirValue>& a, MirValue, std::size_t i) {
       if (i == 0) return then_binary(g, HirBinOp::Sub, one(g), [&] { return a[2]; });
       if (i == 1) return a[2];
       return g.binary(HirBinOp::Sub, a[1], a[0]);
     }},
    {"DegToRad", 1,
     [](Gradient& g, const std::vector<MirValue>&, MirValue, std::size_t) {
       return g.constant(std::numbers::pi / 180.0);
     }},
    {"RadToDeg", 1,
     [](Gradient& g, const std::vector<MirValue>&, MirValue, std::size_t) {
       return g.constant(180.0 / std::numbers::pi);
     }},
    // Hypot(a, b) = sqrt(a^2 + b^2): by each argument, that argument / r.
    {"Hypot", 2,
     [](Gradient& g, const std::vector<MirValue>& a, MirValue r, std::size_t i) {
       return g.binary(HirBinOp::Div, a[i], r);
     },
     nullptr, true},
    {"ToFloat", 1, [](Gradient& g, const std::vector<MirValue>&, MirValue, std::size_t) { return one(g); }},
};

const Rule* rule_for(const MirInst::Call& call) {
  for (const Rule& rule : rules)
    if (rule.name == call.func.view()) return rule.arity == call.args.size() ? &rule : nullptr;
  return nullptr;
}

// Emits `inst` and, after it, what computes its tangent.
void differentiate_inst(Gradient& g, const MirInst& inst) {
  g.emit(inst);
  std::visit(
      [&](const auto& i) {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, MirInst::DeclareVar>) {
          if (!g.is_active(i.var)) return;
          g.emit(MirInst::DeclareVar{g.tangent(i.var), ShortString(i.name.str() + "'"), MirType::F64{}});
        } else if constexpr (std::is_same_v<I, MirInst::Load>) {
          if (g.is_active(i.dest)) g.emit(MirInst::Load{g.tangent(i.dest), g.tangent(i.var)});
        } else if constexpr (std::is_same_v<I, MirInst::Store>) {
          if (g.is_active(i.var)) g.emit(MirInst::Store{g.tangent(i.var), g.tangent_or_zero(i.value)});
        } else if constexpr (std::is_same_v<I, MirInst::Binary>) {
          if (!g.is_active(i.dest)) return;
          g.chain({i.lhs, i.rhs}, g.tangent(i.dest),
                  [&](std::size_t index) { return binary_partial(g, i.op, i.lhs, i.rhs, i.dest, index); });
        } else if constexpr (std::is_same_v<I, MirInst::Unary>) {
          if (!g.is_active(i.dest)) return;
          g.chain({i.operand}, g.tangent(i.dest), [&](std::size_t) { return g.constant(-1.0); });
        } else if constexpr (std::is_same_v<I, MirInst::Call>) {
          if (!i.dest || !g.is_active(*i.dest)) return;
          MirValue dest = g.tangent(*i.dest);
          const Rule* rule = rule_for(i);
          if (rule == nullptr) {
            g.emit(MirInst::ConstFloat{dest, quiet_nan});
            return;
          }
          if (rule->choice != nullptr) {
            std::vector<MirValue> tangents;
            for (MirValue a : i.args) tangents.push_back(g.tangent_or_zero(a));
            rule->choice(g, i.args, tangents, dest);
            return;
          }
          g.chain(
              i.args, dest, [&](std::size_t index) { return rule->partial(g, i.args, *i.dest, index); }, rule->singular);
        } else if constexpr (std::is_same_v<I, MirInst::Phi>) {
          if (!g.is_active(i.dest)) return;
          MirInst::Phi phi{g.tangent(i.dest), {}};
          for (const auto& [value, block] : i.incoming) {
            if (!g.is_active(value)) {
              g.pending_zeros.push_back({g.current, g.out.cfg.blocks[g.current].instructions.size(),
                                         phi.incoming.size()});
            }
            phi.incoming.emplace_back(g.is_active(value) ? g.tangent(value) : 0, block);
          }
          g.emit(std::move(phi));
        }
      },
      inst.value);
}

// The gradient function that only returns a quiet NaN: for a function
// without blocks, whose derivative is not defined.
void return_nan(MirFunction& out, MirValue dest) {
  BasicBlock block;
  block.instructions.emplace_back(MirInst::ConstFloat{dest, quiet_nan});
  block.terminator = Terminator::Return{dest};
  out.cfg.blocks.push_back(std::move(block));
  out.cfg.entry = 0;
}

}  // namespace

AutodiffPass AutodiffPass::with_seed(ShortString name, std::uint32_t seed) && {
  seeds.insert_or_assign(std::move(name), seed);
  return std::move(*this);
}

AutodiffPass AutodiffPass::with_seed(ShortString name, std::uint32_t seed) const& {
  return AutodiffPass(*this).with_seed(std::move(name), seed);
}

mir::ir::MirFunction AutodiffPass::run(const mir::ir::MirFunction& function) const {
  Gradient g;
  g.out.name = ShortString(function.name.str() + "_grad");
  g.out.params = function.params;
  g.out.ret_type = MirType::F64{};
  const auto& source_blocks = function.cfg.blocks;
  g.next = mir::ir::value_limit(function);
  if (source_blocks.empty() || function.cfg.entry >= source_blocks.size()) {
    return_nan(g.out, g.next);
    return g.out;
  }

  // The entry block opens with a (declaration, store) pair per parameter;
  // the declaration carries the parameter's source name.
  const std::vector<MirValue> arguments = mir::ir::argument_values(function);
  const auto& entry_insts = source_blocks[function.cfg.entry].instructions;
  auto parameter_name = [&](std::size_t i) { return std::get<MirInst::DeclareVar>(entry_insts[2 * i].value).name; };
  bool any_seed = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) any_seed = any_seed || seeds.contains(parameter_name(i));
  std::vector<double> start(arguments.size(), 0.0);
  std::vector<MirValue> seeded;
  bool first_float = true;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (!std::holds_alternative<MirType::F64>(function.params[i].value)) continue;
    if (any_seed) {
      auto it = seeds.find(parameter_name(i));
      if (it != seeds.end()) start[i] = it->second;
    } else if (first_float) {
      start[i] = 1.0;
    }
    first_float = false;
    if (start[i] != 0.0) seeded.push_back(arguments[i]);
  }
  g.active = active_numbers(function, seeded);

  const bool float_result = std::holds_alternative<MirType::F64>(function.ret_type.value);
  g.out.cfg.entry = function.cfg.entry;
  g.out.cfg.blocks.resize(source_blocks.size());
  for (std::size_t b = 0; b < source_blocks.size(); ++b) g.out.cfg.blocks[b].id = b;
  g.last_block.resize(source_blocks.size());

  for (BlockIndex b = 0; b < source_blocks.size(); ++b) {
    g.current = b;
    const BasicBlock& block = source_blocks[b];
    std::size_t first = 0;
    if (b == function.cfg.entry) {
      // The parameter pairs stay first and unchanged, so the backends still
      // find the arguments; the parameters' tangents follow them.
      first = 2 * arguments.size();
      for (std::size_t k = 0; k < first; ++k) g.emit(block.instructions[k]);
      for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (start[i] != 0.0) g.emit(MirInst::ConstFloat{g.tangent(arguments[i]), start[i]});
        const auto& declare = std::get<MirInst::DeclareVar>(block.instructions[2 * i].value);
        if (!g.is_active(declare.var)) continue;
        g.emit(MirInst::DeclareVar{g.tangent(declare.var), ShortString(declare.name.str() + "'"), MirType::F64{}});
        g.emit(MirInst::Store{g.tangent(declare.var), g.tangent_or_zero(arguments[i])});
      }
    }
    for (std::size_t k = first; k < block.instructions.size(); ++k) differentiate_inst(g, block.instructions[k]);

    Terminator end = block.terminator;
    if (const auto* ret = std::get_if<Terminator::Return>(&block.terminator.value)) {
      // Without a value there is no result to differentiate. A result of
      // another type than F64 is the returned value converted (an Int
      // truncates it), which is flat wherever it has a derivative.
      MirValue value = !ret->value ? g.constant(quiet_nan)
                       : float_result ? g.tangent_or_zero(*ret->value)
                                      : g.constant(0.0);
      end = Terminator::Return{value};
    }
    g.out.cfg.blocks[g.current].terminator = std::move(end);
    g.last_block[b] = g.current;
  }

  // A join's entries name the blocks they come from; where a rule split such
  // a block, its end now lies in a later block.
  for (const auto& pending : g.pending_zeros) {
    auto& phi = std::get<MirInst::Phi>(g.out.cfg.blocks[pending.block].instructions[pending.inst].value);
    auto& [value, from] = phi.incoming[pending.entry];
    g.current = from < g.last_block.size() ? g.last_block[from] : from;
    if (g.current >= g.out.cfg.blocks.size()) continue;
    value = g.constant(0.0);
  }
  for (auto& block : g.out.cfg.blocks) {
    for (auto& inst : block.instructions) {
      auto* phi = std::get_if<MirInst::Phi>(&inst.value);
      if (phi == nullptr) continue;
      for (auto& entry : phi->incoming)
        if (entry.second < g.last_block.size()) entry.second = g.last_block[entry.second];
    }
  }
  return g.out;
}

mir::ir::MirFunction differentiate(const mir::ir::MirFunction& function) {
  AutodiffPass pass;
  pass.mode = 1;
  return pass.run(function);
}

}  // namespace mir::ad
