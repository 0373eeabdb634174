#pragma once

// Helpers for tests over the mid-level IR: a checker of the invariants every
// lowered function keeps, and a small interpreter that runs a function over
// integers, floats, truth values and texts and records what it prints.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/debug_text.hpp"
#include "mir/ir.hpp"

namespace mir::test {

using mir::ir::BasicBlock;
using mir::ir::MirFunction;
using mir::ir::MirInst;
using mir::ir::MirValue;
using mir::ir::Terminator;

// The value an instruction defines, if any (variables included).
inline std::optional<MirValue> defined_by(const MirInst& inst) {
  return std::visit(
      [](const auto& i) -> std::optional<MirValue> {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, MirInst::DeclareVar>) return i.var;
        else if constexpr (std::is_same_v<T, MirInst::Store> || std::is_same_v<T, MirInst::VectorHint>) return std::nullopt;
        else return i.dest;
      },
      inst.value);
}

// Returns the first broken invariant as a message, or "" when all hold:
// ids equal positions, entry 0, targets in range, every number defined at
// most once, every Load and Store naming a variable declared earlier (in
// append order, which for the lowering is block order), and no Phi unless
// `phis_allowed` (passes after the lowering may keep Phis they were given).
inline std::string broken_invariant(const MirFunction& function, bool phis_allowed = false) {
  const auto& blocks = function.cfg.blocks;
  if (function.cfg.entry != 0) return "entry is not 0";
  std::set<MirValue> defined;
  std::set<MirValue> declared;
  for (std::size_t position = 0; position < blocks.size(); ++position) {
    const BasicBlock& block = blocks[position];
    if (block.id != position) return "block id differs from its position " + std::to_string(position);
    for (const MirInst& inst : block.instructions) {
      if (!phis_allowed && std::holds_alternative<MirInst::Phi>(inst.value)) return "the lowering made a Phi";
      if (const auto* load = std::get_if<MirInst::Load>(&inst.value); load && !declared.count(load->var)) {
        return "load of undeclared variable " + mir::ir::value_text(load->var);
      }
      if (const auto* store = std::get_if<MirInst::Store>(&inst.value); store && !declared.count(store->var)) {
        return "store to undeclared variable " + mir::ir::value_text(store->var);
      }
      if (const auto* declare = std::get_if<MirInst::DeclareVar>(&inst.value)) declared.insert(declare->var);
      if (auto dest = defined_by(inst)) {
        if (!defined.insert(*dest).second) return "value defined twice: " + mir::ir::value_text(*dest);
      }
    }
    for (std::size_t target : function.cfg.successors(position)) {
      if (target >= blocks.size()) return "jump out of the graph from block " + std::to_string(position);
    }
  }
  return "";
}

// A runtime value of the test interpreter.
using Value = std::variant<std::int64_t, double, bool, std::string>;

struct RunResult {
  std::optional<Value> returned;
  std::string printed;
  bool finished = false;  // false: ran into Unreachable, an unknown value or the step limit
  std::map<std::string, std::vector<Value>> calls;  // arguments of every Call, by callee
};

inline std::string print_text(const Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return common::format_float(*d);
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  return std::get<std::string>(value);
}

inline std::int64_t as_int(const Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
  if (const auto* d = std::get_if<double>(&value)) return static_cast<std::int64_t>(*d);
  return 0;
}

inline Value binary(hir::ir::HirBinOp op, const Value& l, const Value& r) {
  using hir::ir::HirBinOp;
  std::int64_t a = as_int(l);
  std::int64_t b = as_int(r);
  // Int arithmetic wraps around, as in the built program.
  auto wrapped = [](std::uint64_t bits) { return static_cast<std::int64_t>(bits); };
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  switch (op) {
    case HirBinOp::Add: return wrapped(ua + ub);
    case HirBinOp::Sub: return wrapped(ua - ub);
    case HirBinOp::Mul: return wrapped(ua * ub);
    case HirBinOp::Div: return b == 0 ? std::int64_t{0} : b == -1 ? wrapped(0 - ua) : a / b;
    case HirBinOp::Mod: return b == 0 || b == -1 ? std::int64_t{0} : a % b;
    case HirBinOp::Eq: return a == b;
    case HirBinOp::Neq: return a != b;
    case HirBinOp::Lt: return a < b;
    case HirBinOp::Gt: return a > b;
    case HirBinOp::Le: return a <= b;
    case HirBinOp::Ge: return a >= b;
    case HirBinOp::And: return a != 0 && b != 0;
    case HirBinOp::Or: return a != 0 || b != 0;
  }
  return std::int64_t{0};
}

// Runs `function` with `args` bound to the argument values of its
// parameters. Calls of other functions record their arguments and give 0.
inline RunResult run(const MirFunction& function, const std::vector<Value>& args = {},
                     std::size_t step_limit = 100000) {
  RunResult result;
  std::map<MirValue, Value> values;
  std::vector<MirValue> incoming = mir::ir::argument_values(function);
  for (std::size_t i = 0; i < incoming.size() && i < args.size(); ++i) values[incoming[i]] = args[i];
  auto get = [&](MirValue v) -> std::optional<Value> {
    auto it = values.find(v);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  std::size_t block = function.cfg.entry;
  for (std::size_t steps = 0; steps < step_limit; ++steps) {
    const BasicBlock& current = function.cfg.blocks.at(block);
    for (const MirInst& inst : current.instructions) {
      bool ok = std::visit(
          [&](const auto& i) -> bool {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, MirInst::DeclareVar>) {
              values.emplace(i.var, Value{std::int64_t{0}});
            } else if constexpr (std::is_same_v<T, MirInst::Load>) {
              auto v = get(i.var);
              if (!v) return false;
              values[i.dest] = *v;
            } else if constexpr (std::is_same_v<T, MirInst::Store>) {
              auto v = get(i.value);
              if (!v) return false;
              values[i.var] = *v;
            } else if constexpr (std::is_same_v<T, MirInst::Binary>) {
              auto l = get(i.lhs);
              auto r = get(i.rhs);
              if (!l || !r) return false;
              values[i.dest] = binary(i.op, *l, *r);
            } else if constexpr (std::is_same_v<T, MirInst::Unary>) {
              auto v = get(i.operand);
              if (!v) return false;
              const std::int64_t x = as_int(*v);
              // Negation wraps too: the smallest Int negated is itself.
              const auto negated = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(x));
              values[i.dest] = i.op == hir::ir::HirUnaryOp::Neg ? Value{negated} : Value{x == 0};
            } else if constexpr (std::is_same_v<T, MirInst::Call>) {
              auto& recorded = result.calls[i.func.str()];
              for (MirValue a : i.args) {
                auto v = get(a);
                if (!v) return false;
                recorded.push_back(*v);
              }
              if (i.dest) values[*i.dest] = std::int64_t{0};
            } else if constexpr (std::is_same_v<T, MirInst::ConstInt> || std::is_same_v<T, MirInst::ConstFloat> ||
                                 std::is_same_v<T, MirInst::ConstBool>) {
              values[i.dest] = i.value;
            } else if constexpr (std::is_same_v<T, MirInst::ConstString>) {
              values[i.dest] = i.value.str();
            } else if constexpr (std::is_same_v<T, MirInst::Print>) {
              auto v = get(i.arg);
              if (!v) return false;
              result.printed += print_text(*v);
              if (i.newline) result.printed += "\n";
              if (i.dest) values[*i.dest] = std::int64_t{0};
            } else {
              return false;  // Phi, VectorHint, Inlined: never made by the lowering
            }
            return true;
          },
          inst.value);
      if (!ok) return result;
    }
    const Terminator::Variant& end = current.terminator.value;
    if (const auto* go = std::get_if<Terminator::Goto>(&end)) {
      block = go->target;
      continue;
    }
    if (const auto* branch = std::get_if<Terminator::Branch>(&end)) {
      auto cond = get(branch->cond);
      if (!cond) return result;
      block = as_int(*cond) != 0 ? branch->then_block : branch->else_block;
      continue;
    }
    if (const auto* ret = std::get_if<Terminator::Return>(&end)) {
      if (ret->value) {
        auto v = get(*ret->value);
        if (!v) return result;
        result.returned = *v;
      }
      result.finished = true;
    }
    return result;
  }
  return result;
}

}  // namespace mir::test
