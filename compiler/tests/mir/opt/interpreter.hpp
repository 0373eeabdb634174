/*
 * Keeps every MIR value and every variable in one map from MirValue to a tagged RunValue, then
 * walks blocks from the entry and follows each terminator until a return, a trap or the step
 * limit. The helpers in interpreter_detail do the arithmetic and throw Trap on any operation they
 * cannot or must not perform. run catches the Trap and turns it into the outcome text. Integer
 * arithmetic goes through unsigned 64-bit values, so overflow wraps instead of being undefined.
 * run_text gives the printed form shared by Print and by returned values.
 */
#pragma once

// A small interpreter of MIR functions for the optimiser's tests: it runs a
// function the way the C backend's code would (integers wrap, a zero divisor
// or the smallest integer divided by -1 traps, floats follow IEEE, Not is
// "equals zero") and records what it prints, so a function can be run before
// and after optimising and the two runs compared.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <unordered_map>
#include <variant>

#include "mir/ir.hpp"

namespace mir_opt_test {

using RunValue = std::variant<std::int64_t, double, bool, std::string>;

// Tests compare both fields between the run before optimising and the run after; printed gathers
// the text of every Print in execution order.
struct RunResult {
  std::string printed;
  // "returned", "returned <value>", or why the run stopped early.
  std::string outcome;
};

// Uses decimal for integers, true/false for truth values, and strings as they stand; any other
// alternative must be the string, so std::get cannot fail here.
inline std::string run_text(const RunValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    char buffer[64];
    // Seventeen significant digits tell any two distinct doubles apart, so a change in the last
    // bit shows in the output; for example, 0.1 prints as 0.10000000000000001.
    std::snprintf(buffer, sizeof buffer, "%.17g", *d);
    return buffer;
  }
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  return std::get<std::string>(value);
}

namespace interpreter_detail {

using hir::ir::HirBinOp;
using mir::ir::MirInst;
using mir::ir::MirValue;
using mir::ir::Terminator;

// Thrown by the helpers and by run's value lookup, and caught only at the end of run, where why
// follows "trap: ".
struct Trap {
  std::string why;
};

// Takes the 64-bit pattern back as a signed value, so an unsigned sum that passed INT64_MAX comes
// back negative, as two's complement wrapping gives.
inline std::int64_t wrap(std::uint64_t v) { return static_cast<std::int64_t>(v); }

inline RunValue ints(HirBinOp op, std::int64_t a, std::int64_t b) {
  // Add, Sub and Mul work on the unsigned copies, so INT64_MAX + 1 gives 0x8000000000000000, which
  // wrap turns into INT64_MIN without signed overflow.
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  switch (op) {
    case HirBinOp::Add: return wrap(ua + ub);
    case HirBinOp::Sub: return wrap(ua - ub);
    case HirBinOp::Mul: return wrap(ua * ub);
    case HirBinOp::Div:
    case HirBinOp::Mod:
      // The zero check comes first. INT64_MIN / -1 would be 2^63, which does not fit, so both Div
      // and Mod trap on that pair.
      if (b == 0) throw Trap{"division by zero"};
      if (a == std::numeric_limits<std::int64_t>::min() && b == -1) throw Trap{"division overflow"};
      // C++ truncates toward zero, and the remainder takes the dividend's sign: -7 / 2 is -3 and
      // -7 % 2 is -1.
      return op == HirBinOp::Div ? a / b : a % b;
    case HirBinOp::Eq: return a == b;
    case HirBinOp::Neq: return a != b;
    case HirBinOp::Lt: return a < b;
    case HirBinOp::Gt: return a > b;
    case HirBinOp::Le: return a <= b;
    case HirBinOp::Ge: return a >= b;
    // And and Or treat any nonzero integer as true and yield a truth value, not 0 or 1.
    case HirBinOp::And: return a != 0 && b != 0;
    case HirBinOp::Or: return a != 0 || b != 0;
  }
  throw Trap{"bad operator"};
}

// Never traps on values: division by zero gives an infinity or NaN per IEEE (1.0 / 0.0 is inf),
// and any comparison with NaN is false.
inline RunValue floats(HirBinOp op, double a, double b) {
  switch (op) {
    case HirBinOp::Add: return a + b;
    case HirBinOp::Sub: return a - b;
    case HirBinOp::Mul: return a * b;
    case HirBinOp::Div: return a / b;
    case HirBinOp::Eq: return a == b;
    case HirBinOp::Neq: return a != b;
    case HirBinOp::Lt: return a < b;
    case HirBinOp::Gt: return a > b;
    case HirBinOp::Le: return a <= b;
    case HirBinOp::Ge: return a >= b;
    case HirBinOp::And: return a != 0.0 && b != 0.0;
    case HirBinOp::Or: return a != 0.0 || b != 0.0;
    // The result keeps the sign of a: fmod(-7.5, 2.0) is -1.5.
    case HirBinOp::Mod: return std::fmod(a, b);
  }
  throw Trap{"bad operator"};
}

// Truth values take part in arithmetic as 0 and 1, as in C.
inline std::int64_t as_int(const RunValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  throw Trap{"not an integer"};
}

// Two doubles go to floats, and one double with anything else traps. Otherwise both sides must be
// integers or truth values, which as_int turns into 0 or 1, so true == 1 holds. A string operand
// traps with "not an integer".
inline RunValue binary(HirBinOp op, const RunValue& l, const RunValue& r) {
  const bool lf = std::holds_alternative<double>(l);
  const bool rf = std::holds_alternative<double>(r);
  if (lf && rf) return floats(op, std::get<double>(l), std::get<double>(r));
  if (lf || rf) throw Trap{"mixed operands"};
  return ints(op, as_int(l), as_int(r));
}

// Only Neg is tested for; any other operator is taken as Not, meaning "equals zero", for floats
// and integers alike.
inline RunValue unary(hir::ir::HirUnaryOp op, const RunValue& v) {
  if (const auto* d = std::get_if<double>(&v)) {
    if (op == hir::ir::HirUnaryOp::Neg) return -*d;
    return *d == 0.0;
  }
  // Negation is done as 0 minus the unsigned pattern, so negating INT64_MIN wraps back to
  // INT64_MIN instead of overflowing.
  if (op == hir::ir::HirUnaryOp::Neg) return wrap(0 - static_cast<std::uint64_t>(as_int(v)));
  // A truth value counts as 0 or 1 here, so Not true gives false and Not 5 gives false.
  return as_int(v) == 0;
}

}  // namespace interpreter_detail

// Runs `function` from its entry; stops after `step_limit` blocks.
inline RunResult run(const mir::ir::MirFunction& function, std::size_t step_limit = 200000) {
  using namespace interpreter_detail;
  RunResult result;
  // Holds both SSA values and named variables: Store writes under the variable's key, and Load
  // reads from it.
  std::unordered_map<MirValue, RunValue> values;
  // Reading a value that nothing has set yet traps with that value's text instead of yielding a
  // default.
  auto get = [&](MirValue v) -> const RunValue& {
    auto it = values.find(v);
    if (it == values.end()) throw Trap{"undefined " + mir::ir::value_text(v)};
    return it->second;
  };
  try {
    // Checked before the entry index is used, since an empty block list has no block to start
    // from.
    if (function.cfg.blocks.empty()) {
      result.outcome = "no blocks";
      return result;
    }
    std::size_t block = function.cfg.entry;
    // Counts blocks entered, not instructions. A function that never returns ends with "step
    // limit" after step_limit blocks.
    for (std::size_t step = 0; step < step_limit; ++step) {
      const mir::ir::BasicBlock& current = function.cfg.blocks.at(block);
      for (const MirInst& inst : current.instructions) {
        if (const auto* i = std::get_if<MirInst::DeclareVar>(&inst.value)) {
          // try_emplace sets the variable to integer 0 only the first time. A declaration passed
          // again on a later loop trip keeps the value stored since then.
          values.try_emplace(i->var, std::int64_t{0});
        } else if (const auto* i = std::get_if<MirInst::Load>(&inst.value)) {
          values[i->dest] = get(i->var);
        } else if (const auto* i = std::get_if<MirInst::Store>(&inst.value)) {
          values[i->var] = get(i->value);
        } else if (const auto* i = std::get_if<MirInst::Binary>(&inst.value)) {
          values[i->dest] = binary(i->op, get(i->lhs), get(i->rhs));
        } else if (const auto* i = std::get_if<MirInst::Unary>(&inst.value)) {
          values[i->dest] = unary(i->op, get(i->operand));
        } else if (const auto* i = std::get_if<MirInst::ConstInt>(&inst.value)) {
          values[i->dest] = i->value;
        } else if (const auto* i = std::get_if<MirInst::ConstFloat>(&inst.value)) {
          values[i->dest] = i->value;
        } else if (const auto* i = std::get_if<MirInst::ConstBool>(&inst.value)) {
          values[i->dest] = i->value;
        } else if (const auto* i = std::get_if<MirInst::ConstString>(&inst.value)) {
          values[i->dest] = i->value.str();
        } else if (const auto* i = std::get_if<MirInst::Print>(&inst.value)) {
          result.printed += run_text(get(i->arg));
          if (i->newline) result.printed += "\n";
          // The result of a Print, when it has one, is integer 0.
          if (i->dest) values[*i->dest] = std::int64_t{0};
        } else if (std::holds_alternative<MirInst::VectorHint>(inst.value)) {
          // An annotation: computes nothing.
        } else {
          // Calls and any other kind not handled above end the run with a trap that names the
          // instruction.
          throw Trap{"unsupported instruction " + mir::ir::inst_text(inst)};
        }
      }
      const Terminator::Variant& end = current.terminator.value;
      if (const auto* go = std::get_if<Terminator::Goto>(&end)) {
        block = go->target;
      } else if (const auto* br = std::get_if<Terminator::Branch>(&end)) {
        const RunValue& cond = get(br->cond);
        // A float condition is taken when it is not 0.0, and an integer or truth value when it is
        // nonzero. A string condition traps in as_int.
        const bool taken = std::holds_alternative<double>(cond) ? std::get<double>(cond) != 0.0 : as_int(cond) != 0;
        block = taken ? br->then_block : br->else_block;
      } else if (const auto* r = std::get_if<Terminator::Return>(&end)) {
        // For a returned value of 6, this gives "returned 6".
        result.outcome = r->value ? "returned " + run_text(get(*r->value)) : "returned";
        return result;
      } else {
        // Any terminator kind other than Goto, Branch and Return ends the run as a trap.
        throw Trap{"reached unreachable"};
      }
    }
    result.outcome = "step limit";
  } catch (const Trap& trap) {
    result.outcome = "trap: " + trap.why;
  }
  return result;
}

}  // namespace mir_opt_test
