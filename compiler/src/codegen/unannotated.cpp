#include "codegen/unannotated.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "codegen/cmir.hpp"

namespace codegen {

namespace {

using mir::ir::MirFunction;
using mir::ir::MirInst;
using mir::ir::MirType;

// The types a parameter or result can take here; anything the C text would
// hold as an integer counts as one.
ValueKind settled(ValueKind kind) {
  return kind == ValueKind::Unknown || kind == ValueKind::Void ? ValueKind::I64 : kind;
}

MirType mir_type_of(ValueKind kind) {
  switch (kind) {
    case ValueKind::F64: return MirType::F64{};
    case ValueKind::Bool: return MirType::Bool{};
    case ValueKind::Text: return MirType::Str{};
    default: return MirType::I64{};
  }
}

// One letter per type in the names of copies.
char letter_of(ValueKind kind) {
  switch (kind) {
    case ValueKind::F64: return 'f';
    case ValueKind::Bool: return 'b';
    case ValueKind::Text: return 's';
    default: return 'i';
  }
}

// The type's name as type checking writes it.
const char* type_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::F64: return "Float";
    case ValueKind::Bool: return "Bool";
    case ValueKind::Text: return "String";
    default: return "Int";
  }
}

// The type of a result that returns values of types `a` and `b`: numbers
// meet as Float when either is one, else as Int; a text meets nothing but a
// text. Nothing when they cannot meet.
std::optional<ValueKind> meet(ValueKind a, ValueKind b) {
  if (a == b) return a;
  if (a == ValueKind::Text || b == ValueKind::Text) return std::nullopt;
  if (a == ValueKind::F64 || b == ValueKind::F64) return ValueKind::F64;
  return ValueKind::I64;
}

enum class State : std::uint8_t { Waiting, Done };

// Where one call of a user function stands: its place and the function its
// arguments' types lead to.
struct CallSite {
  std::size_t block;
  std::size_t inst;
  std::size_t target;
};

class Specializer {
 public:
  Specializer(mir::ir::MirModule& module, const std::vector<Unannotated>& unannotated) : module_(module) {
    ctx_.module = &module_;
    const std::size_t count = module_.functions.size();
    for (std::size_t f = 0; f < count; ++f) {
      enter_function(ctx_, f);
      names_.insert(std::string(module_.functions[f].name.view()));
      base_.push_back(f);
    }
    marks_ = unannotated;
    marks_.resize(count);
    state_.assign(count, State::Waiting);
  }

  common::Status run() {
    // Copies appended on the way are settled when a call first needs them.
    for (std::size_t f = 0; f < module_.functions.size(); ++f) {
      if (state_[f] != State::Waiting) continue;
      common::Status settled_here = settle(f);
      if (!settled_here) return settled_here;
    }
    // A function with unannotated parameters that no running code calls
    // keeps the integer type only as a placeholder, so what its body does
    // with them is not held against it.
    const std::vector<bool> live = live_functions();
    for (std::size_t f = 0; f < module_.functions.size(); ++f) {
      if (!live[f]) continue;
      common::Status fits = check_types_meet(f);
      if (!fits) return fits;
    }
    return {};
  }

 private:
  // The functions the running program may reach: each function written
  // with types for all its parameters, and what their calls reach, as the
  // calls finally stand. A placeholder's calls, or a call's target before
  // the types of its arguments were settled, reach nothing.
  std::vector<bool> live_functions() {
    std::vector<bool> live(module_.functions.size(), false);
    std::vector<std::size_t> work;
    for (std::size_t f = 0; f < module_.functions.size(); ++f) {
      if (f < marks_.size() && !has_unannotated_params(f)) {
        live[f] = true;
        work.push_back(f);
      }
    }
    while (!work.empty()) {
      const std::size_t f = work.back();
      work.pop_back();
      for (const auto& block : module_.functions[f].cfg.blocks) {
        for (const auto& inst : block.instructions) {
          const auto* call = std::get_if<MirInst::Call>(&inst.value);
          if (call == nullptr) continue;
          std::optional<std::size_t> callee = user_callee(ctx_, call->func);
          if (!callee || live[*callee]) continue;
          live[*callee] = true;
          work.push_back(*callee);
        }
      }
    }
    return live;
  }

  bool has_unannotated_params(std::size_t base) const {
    for (bool flag : marks_[base].params) {
      if (flag) return true;
    }
    return false;
  }

  // Settles `root` and every function it needs first. A function is worked
  // on with the types of its callees' results known: a callee not settled
  // yet is settled first and the caller looked at again afterwards. The
  // work list stands in for recursion, so a long chain of calls costs no
  // machine stack.
  common::Status settle(std::size_t root) {
    std::vector<std::size_t> stack{root};
    std::map<std::size_t, std::size_t> rounds;
    // Each look that waits leaves at least one more function settled, so in
    // a module where calls only reach earlier functions this bound is never
    // met; it keeps any other module from looping.
    std::size_t waits = 0;
    while (!stack.empty()) {
      const std::size_t f = stack.back();
      // A function can stand on the list more than once; the first time it
      // comes up settles it.
      if (state_[f] == State::Done) {
        stack.pop_back();
        continue;
      }
      type_values(ctx_, f);
      const bool patient = waits <= 4 * module_.functions.size() + 1024;
      bool waiting = false;
      bool moved = false;
      common::Result<std::vector<CallSite>> sites = call_sites(f);
      if (!sites) return std::move(sites).take_error();
      for (const CallSite& call : *sites) {
        auto& inst = std::get<MirInst::Call>(module_.functions[f].cfg.blocks[call.block].instructions[call.inst].value);
        const common::ShortString& target_name = module_.functions[call.target].name;
        if (inst.func != target_name) {
          inst.func = target_name;
          moved = true;
        }
        if (patient && call.target != f && state_[call.target] != State::Done) {
          stack.push_back(call.target);
          waiting = true;
        }
      }
      if (waiting) {
        ++waits;
        continue;
      }
      // A call moved to another copy may return another type, and the
      // arguments of later calls with it: each look settles at least one
      // more link of a chain of such calls (`s.f().f().f()`), so a function
      // gets a look for each of its calls before its types are taken as
      // they stand.
      if (moved && rounds[f]++ < sites->size() + 8) continue;
      common::Status result = settle_result(f);
      if (!result) return result;
      state_[f] = State::Done;
      stack.pop_back();
    }
    return {};
  }

  // The calls of user functions in `f`, each with the function its
  // arguments' types lead to (made now when it is a new copy). Reads the
  // value types `type_values` left for `f`. Fails when a callee would need
  // more copies than the limit allows.
  common::Result<std::vector<CallSite>> call_sites(std::size_t f) {
    std::vector<CallSite> sites;
    const std::size_t blocks = module_.functions[f].cfg.blocks.size();
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t insts = module_.functions[f].cfg.blocks[b].instructions.size();
      for (std::size_t k = 0; k < insts; ++k) {
        const auto* call = std::get_if<MirInst::Call>(&module_.functions[f].cfg.blocks[b].instructions[k].value);
        if (call == nullptr) continue;
        std::optional<std::size_t> callee = user_callee(ctx_, call->func);
        if (!callee) continue;
        const std::size_t base = base_[*callee];
        std::size_t target = base;
        if (has_unannotated_params(base)) {
          std::vector<ValueKind> kinds;
          const std::vector<bool>& flags = marks_[base].params;
          for (std::size_t a = 0; a < flags.size(); ++a) {
            if (!flags[a]) continue;
            kinds.push_back(a < call->args.size() ? settled(known_value_type(ctx_, call->args[a])) : ValueKind::I64);
          }
          common::Result<std::size_t> copy = copy_for(base, std::move(kinds));
          if (!copy) return std::move(copy).take_error();
          target = *copy;
        }
        sites.push_back(CallSite{b, k, target});
      }
    }
    return sites;
  }

  // The function that calls of `base` with unannotated parameters of
  // `kinds` reach: `base` itself when all are integers, else its copy for
  // them, made on first need. Calls that pass each parameter on with more
  // than one type can double the copies at every level of a chain of
  // functions, so the sets of types one function is called with are capped
  // (`base` itself standing for the set of integers) and the build refused
  // past the cap, before the work grows out of bounds.
  common::Result<std::size_t> copy_for(std::size_t base, std::vector<ValueKind> kinds) {
    bool all_integers = true;
    for (ValueKind kind : kinds) all_integers = all_integers && kind == ValueKind::I64;
    if (all_integers) {
      if (integer_sets_.contains(base)) return base;
      if (!within_cap(base)) return too_many(base);
      integer_sets_.insert(base);
      return base;
    }
    auto key = std::make_pair(base, kinds);
    if (auto found = copies_.find(key); found != copies_.end()) return found->second;
    if (!within_cap(base)) return too_many(base);
    ++copy_count_[base];

    MirFunction copy = module_.functions[base];
    std::string suffix = "__";
    std::size_t next = 0;
    auto& entry = copy.cfg.blocks[copy.cfg.entry].instructions;
    for (std::size_t p = 0; p < marks_[base].params.size(); ++p) {
      if (!marks_[base].params[p]) continue;
      const ValueKind kind = kinds[next++];
      suffix += letter_of(kind);
      copy.params[p] = mir_type_of(kind);
      // Each parameter's variable is declared at the head of the entry
      // block, in parameter order, and its argument stored right after.
      if (2 * p < entry.size()) {
        if (auto* declare = std::get_if<MirInst::DeclareVar>(&entry[2 * p].value)) declare->ty = mir_type_of(kind);
      }
    }
    copy.name = common::ShortString(unique_name(std::string(copy.name.view()) + suffix));

    const std::size_t position = module_.functions.size();
    module_.functions.push_back(std::move(copy));
    enter_function(ctx_, position);
    base_.push_back(base);
    state_.push_back(State::Waiting);
    copies_.emplace(std::move(key), position);
    return position;
  }

  // Whether `base` may be called with one more set of argument types.
  bool within_cap(std::size_t base) {
    return copy_count_[base] + (integer_sets_.contains(base) ? 1 : 0) < max_copies_per_function;
  }

  common::Error too_many(std::size_t base) const {
    return common::Error{typeck::infer::too_many_copies(module_.functions[base].name.view())};
  }

  // `wanted`, or with a number after it when some function has that name.
  std::string unique_name(std::string wanted) {
    std::string name = wanted;
    for (std::size_t n = 2; names_.contains(name); ++n) name = wanted + "_" + std::to_string(n);
    names_.insert(name);
    return name;
  }

  // Whether a value of type `from` used as type `to` would have its bits
  // taken for the other type: a text for a number or a number for a text.
  static bool reinterprets(ValueKind from, ValueKind to) {
    auto known = [](ValueKind kind) { return kind != ValueKind::Unknown && kind != ValueKind::Void; };
    return known(from) && known(to) && (from == ValueKind::Text) != (to == ValueKind::Text);
  }

  // Type checking lets an unannotated parameter be used as a text in the
  // body and be given a number by a call (or the other way round), and lets
  // the result of a function without a written result type be used as
  // either. The C text would take the number's bits for a text's address,
  // so the build stops instead, naming the function and, where the
  // offending value is read straight from one, the parameter.
  common::Status check_types_meet(std::size_t f) {
    type_values(ctx_, f);
    const MirFunction& function = module_.functions[f];
    const Unannotated& marks = marks_[base_[f]];
    const auto& entry = function.cfg.blocks[function.cfg.entry].instructions;
    // The parameter each parameter variable stands for, and the variable
    // each load reads.
    std::map<mir::ir::MirValue, std::size_t> param_of_var;
    for (std::size_t p = 0; p < function.params.size() && 2 * p < entry.size(); ++p) {
      if (const auto* declare = std::get_if<MirInst::DeclareVar>(&entry[2 * p].value)) param_of_var[declare->var] = p;
    }
    std::map<mir::ir::MirValue, mir::ir::MirValue> loaded_from;
    // A value used as a type it does not have, and the value it meets.
    struct Clash {
      mir::ir::MirValue value;
      mir::ir::MirValue other;
      ValueKind from;
      ValueKind to;
    };
    std::vector<Clash> clashes;
    auto clash_if = [&](mir::ir::MirValue value, ValueKind to, mir::ir::MirValue other) {
      const ValueKind from = known_value_type(ctx_, value);
      if (reinterprets(from, to)) clashes.push_back(Clash{value, other, from, to});
    };
    for (const auto& block : function.cfg.blocks) {
      for (const auto& inst : block.instructions) {
        if (const auto* load = std::get_if<MirInst::Load>(&inst.value)) loaded_from[load->dest] = load->var;
        if (const auto* binary = std::get_if<MirInst::Binary>(&inst.value)) {
          clash_if(binary->lhs, known_value_type(ctx_, binary->rhs), binary->rhs);
        }
        if (const auto* call = std::get_if<MirInst::Call>(&inst.value)) {
          std::vector<ValueKind> params = parameter_kinds(call->func);
          for (std::size_t a = 0; a < call->args.size() && a < params.size(); ++a) {
            clash_if(call->args[a], params[a], call->args[a]);
          }
        }
      }
      const auto* ret = std::get_if<mir::ir::Terminator::Return>(&block.terminator.value);
      if (ret != nullptr && ret->value && !marks.result) {
        clash_if(*ret->value, mir_kind(function.ret_type), *ret->value);
      }
    }
    if (clashes.empty()) return {};
    const std::string_view name = module_.functions[base_[f]].name.view();
    for (const Clash& clash : clashes) {
      for (mir::ir::MirValue value : {clash.value, clash.other}) {
        auto var = loaded_from.find(value);
        if (var == loaded_from.end()) continue;
        auto param = param_of_var.find(var->second);
        if (param == param_of_var.end() || !marks.params[param->second]) continue;
        const auto& declare = std::get<MirInst::DeclareVar>(entry[2 * param->second].value);
        return common::Error{fmt::format("Function {} cannot take {} for parameter {}", name,
                                         type_name(mir_kind(function.params[param->second])), declare.name.view())};
      }
    }
    const Clash& first = clashes.front();
    return common::Error{
        fmt::format("Function {} uses {} where {} is needed", name, type_name(first.from), type_name(first.to))};
  }

  // The parameter types of what calls of `name` reach, as the call passes
  // its arguments; empty for anything else.
  std::vector<ValueKind> parameter_kinds(const common::ShortString& name) {
    std::vector<ValueKind> kinds;
    if (std::optional<std::size_t> callee = user_callee(ctx_, name)) {
      for (const MirType& param : module_.functions[*callee].params) kinds.push_back(mir_kind(param));
      return kinds;
    }
    if (std::optional<BuiltinSignature> builtin = builtin_signature(name.view())) {
      for (const CMirType& param : builtin->params) kinds.push_back(kind_of(param));
    }
    return kinds;
  }

  // Gives an unannotated result the type of the values `f` returns, from
  // the value types `type_values` left for `f`.
  common::Status settle_result(std::size_t f) {
    const std::size_t base = base_[f];
    if (!marks_[base].result) return {};
    MirFunction& function = module_.functions[f];
    std::optional<ValueKind> result;
    for (const auto& block : function.cfg.blocks) {
      const auto* ret = std::get_if<mir::ir::Terminator::Return>(&block.terminator.value);
      if (ret == nullptr || !ret->value) continue;
      const ValueKind kind = settled(known_value_type(ctx_, *ret->value));
      if (!result) {
        result = kind;
        continue;
      }
      std::optional<ValueKind> met = meet(*result, kind);
      if (!met) {
        return common::Error{fmt::format("Function {} returns values of different types: {} vs {}",
                                         module_.functions[base].name.view(), type_name(*result), type_name(kind))};
      }
      result = met;
    }
    if (result) function.ret_type = mir_type_of(*result);
    return {};
  }

  mir::ir::MirModule& module_;
  NamingContext ctx_;
  std::vector<Unannotated> marks_;  // by position of the original functions
  std::vector<std::size_t> base_;   // the original function of each position
  std::vector<State> state_;
  std::map<std::pair<std::size_t, std::vector<ValueKind>>, std::size_t> copies_;
  std::map<std::size_t, std::size_t> copy_count_;  // copies made of each original function
  std::set<std::size_t> integer_sets_;             // the original functions some call passes only integers
  std::unordered_set<std::string> names_;
};

}  // namespace

Unannotated unannotated_parts(const hir::ir::HirFunction& function) {
  auto unwritten = [](const hir::ir::HirType& type) {
    return std::holds_alternative<hir::ir::HirType::Infer>(type.value);
  };
  Unannotated parts;
  for (const hir::ir::HirParam& param : function.params) parts.params.push_back(unwritten(param.ty));
  parts.result = unwritten(function.ret_type);
  return parts;
}

common::Status check_entry_result(const mir::ir::MirModule& module, typeck::infer::EntryResult result) {
  if (module.functions.empty()) return {};
  const MirFunction& entry = module.functions.front();
  auto refuse = [&entry, result](ValueKind kind) -> common::Status {
    if (kind != ValueKind::F64 && kind != ValueKind::Text) return {};
    if (kind == ValueKind::F64 && result == typeck::infer::EntryResult::KernelElement) return {};
    return common::Error{fmt::format("Function {} result mismatch: {} vs Int", entry.name.view(), type_name(kind))};
  };
  if (common::Status declared = refuse(mir_kind(entry.ret_type)); !declared) return declared;
  // A return inside a branch, a loop or a system or view body is not what
  // type checking compares with the declared result, yet it ends the
  // program all the same.
  NamingContext ctx;
  ctx.module = &module;
  for (std::size_t f = 0; f < module.functions.size(); ++f) enter_function(ctx, f);
  type_values(ctx, 0);
  for (const auto& block : entry.cfg.blocks) {
    const auto* ret = std::get_if<mir::ir::Terminator::Return>(&block.terminator.value);
    if (ret == nullptr || !ret->value) continue;
    if (common::Status returned = refuse(known_value_type(ctx, *ret->value)); !returned) return returned;
  }
  return {};
}

common::Status type_unannotated(mir::ir::MirModule& module, const std::vector<Unannotated>& unannotated) {
  bool any = false;
  for (const Unannotated& function : unannotated) {
    any = any || function.result;
    for (bool flag : function.params) any = any || flag;
  }
  if (!any) return {};
  return Specializer(module, unannotated).run();
}

}  // namespace codegen
