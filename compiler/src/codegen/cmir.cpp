#include "codegen/cmir.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <algorithm>
#include <set>

#include "common/fatal.hpp"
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

namespace {

bool is_text(const CMirType& type) { return type.tag == CMirType::Ptr; }
bool is_float(const CMirType& type) { return type.tag == CMirType::F64 || type.tag == CMirType::F32; }

// A float constant as a C expression: the float text, made a floating literal
// where the plain digits would not fit an integer literal, and the C library's
// names for the values that have no digits.
std::string float_literal(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "(-INFINITY)" : "INFINITY";
  std::string text = float_text(value);
  if (text.find('.') == std::string::npos && text.size() > 18) text += ".0";
  return text;
}

std::string int_literal(std::int64_t value) {
  // The most negative value has no literal of its own in C.
  if (value == std::numeric_limits<std::int64_t>::min()) return "(-9223372036854775807LL - 1)";
  return std::to_string(value) + "LL";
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

const mir::ir::MirFunction* find_function(const NamingContext& ctx, std::string_view name) {
  auto it = ctx.callee_by_name.find(name);
  return it == ctx.callee_by_name.end() ? nullptr : &ctx.module->functions[it->second];
}

// Works out the C type of each value of `function` from what defines it.
// Variables declared with the MIR's catch-all integer type take the one type
// of the values stored into them, so an unannotated `var s = "hi"` holds a
// text. Repeated until nothing changes, since a value may be used in an
// earlier block than the one that defines it.
std::unordered_map<MirValue, CMirType> infer_value_types(const NamingContext& ctx,
                                                         const mir::ir::MirFunction& function) {
  struct Variable {
    CMirType declared;
    bool refinable = false;  // declared with the catch-all integer type
    std::optional<CMirType> stored;
    bool conflicting = false;
    CMirType current() const {
      if (refinable && stored && !conflicting) return *stored;
      return declared;
    }
  };
  std::unordered_map<MirValue, Variable> variables;
  std::unordered_map<MirValue, CMirType> types;

  const auto& blocks = function.cfg.blocks;
  for (const auto& block : blocks) {
    for (const auto& inst : block.instructions) {
      if (const auto* d = std::get_if<MirInst::DeclareVar>(&inst.value)) {
        Variable v;
        v.declared = mir_to_cmir_type(d->ty);
        v.refinable = std::holds_alternative<mir::ir::MirType::I64>(d->ty.value);
        variables.emplace(d->var, std::move(v));
      }
    }
  }
  auto arguments = mir::ir::argument_values(function);
  for (std::size_t i = 0; i < arguments.size() && i < function.params.size(); ++i)
    types[arguments[i]] = mir_to_cmir_type(function.params[i]);

  auto type_of = [&](MirValue v) -> const CMirType* {
    auto it = types.find(v);
    return it == types.end() ? nullptr : &it->second;
  };
  bool changed = true;
  auto set = [&](MirValue v, CMirType t) {
    auto [it, inserted] = types.try_emplace(v, t);
    if (inserted || it->second == t) {
      changed |= inserted;
      return;
    }
    it->second = std::move(t);
    changed = true;
  };

  std::size_t rounds = 0;
  std::size_t limit = 4;
  for (const auto& block : blocks) limit += block.instructions.size();
  while (changed && rounds++ < limit) {
    changed = false;
    for (const auto& block : blocks) {
      for (const auto& inst : block.instructions) {
        std::visit(
            [&](const auto& i) {
              using I = std::decay_t<decltype(i)>;
              if constexpr (std::is_same_v<I, MirInst::Load>) {
                auto var = variables.find(i.var);
                if (var != variables.end()) set(i.dest, var->second.current());
              } else if constexpr (std::is_same_v<I, MirInst::Store>) {
                auto var = variables.find(i.var);
                const CMirType* stored = type_of(i.value);
                if (var == variables.end() || !stored || !var->second.refinable) return;
                Variable& v = var->second;
                if (!v.stored) {
                  v.stored = *stored;
                  changed = true;
                } else if (!(*v.stored == *stored) && !v.conflicting) {
                  v.conflicting = true;
                  changed = true;
                }
              } else if constexpr (std::is_same_v<I, MirInst::Binary>) {
                using hir::ir::HirBinOp;
                if (is_comparison(i.op) || i.op == HirBinOp::And || i.op == HirBinOp::Or) {
                  set(i.dest, CMirType::Bool);
                } else if (const CMirType* lhs = type_of(i.lhs)) {
                  set(i.dest, *lhs);
                }
              } else if constexpr (std::is_same_v<I, MirInst::Unary>) {
                if (i.op == hir::ir::HirUnaryOp::Not) {
                  set(i.dest, CMirType::Bool);
                } else if (const CMirType* operand = type_of(i.operand)) {
                  set(i.dest, *operand);
                }
              } else if constexpr (std::is_same_v<I, MirInst::Call>) {
                if (!i.dest) return;
                if (const auto* callee = find_function(ctx, i.func.view())) {
                  set(*i.dest, mir_to_cmir_type(callee->ret_type));
                } else if (auto builtin = builtin_signature(i.func.view())) {
                  set(*i.dest, builtin->ret);
                }
              } else if constexpr (std::is_same_v<I, MirInst::ConstInt>) {
                set(i.dest, CMirType::I64);
              } else if constexpr (std::is_same_v<I, MirInst::ConstFloat>) {
                set(i.dest, CMirType::F64);
              } else if constexpr (std::is_same_v<I, MirInst::ConstString>) {
                set(i.dest, CMirType::text());
              } else if constexpr (std::is_same_v<I, MirInst::ConstBool>) {
                set(i.dest, CMirType::Bool);
              } else if constexpr (std::is_same_v<I, MirInst::Phi>) {
                if (i.incoming.empty()) return;
                if (const CMirType* first = type_of(i.incoming.front().first)) set(i.dest, *first);
              } else if constexpr (std::is_same_v<I, MirInst::Print>) {
                if (i.dest) set(*i.dest, CMirType::I64);
              }
            },
            inst.value);
      }
    }
  }
  for (const auto& [var, v] : variables) types[var] = v.current();
  return types;
}

CMirType value_type(const NamingContext& ctx, MirValue value) {
  auto it = ctx.value_types.find(value);
  return it == ctx.value_types.end() ? CMirType(CMirType::I64) : it->second;
}

// The name of `value` converted to `to`.
ShortString converted(NamingContext& ctx, MirValue value, const CMirType& to) {
  ShortString name = cmir_value_name(ctx, {ctx.function, value});
  return ShortString(c_convert(name.view(), value_type(ctx, value), to));
}

// The print function for a value: by the value's known type, else by the
// type the print instruction carries.
std::string print_function(const NamingContext& ctx, const MirInst::Print& print) {
  CMirType type = ctx.value_types.count(print.arg) ? value_type(ctx, print.arg) : mir_to_cmir_type(print.ty);
  if (ctx.value_types.count(print.arg) == 0 && std::holds_alternative<mir::ir::MirType::Void>(print.ty.value))
    return "_zk_print_int";
  if (is_text(type)) return "_zk_print_str";
  if (is_float(type) || type.tag == CMirType::Bool) return "_zk_print_float";
  return "_zk_print_int";
}

CMirType print_parameter_type(std::string_view function) {
  if (function == "_zk_print_str") return CMirType::text();
  if (function == "_zk_print_float") return CMirType::F64;
  return CMirType::I64;
}

}  // namespace

std::string c_convert(std::string_view expr, const CMirType& from, const CMirType& to) {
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

CMirType mir_to_cmir_type(const mir::ir::MirType& type) {
  using T = mir::ir::MirType;
  switch (type.value.index()) {
    case 0: return CMirType::I64;
    case 1: return CMirType::F64;
    case 2: return CMirType::Bool;
    case 6: return CMirType::Void;
    default: return CMirType::text();  // Str, Ptr and Array are all pointers to bytes
  }
  static_assert(std::variant_size_v<T::Variant> == 7);
}

ShortString cmir_value_name(NamingContext& ctx, ValueKey key) {
  auto it = ctx.names.find(key);
  if (it != ctx.names.end()) return it->second;
  ShortString name("_v" + std::to_string(ctx.counter++));
  ctx.names.emplace(key, name);
  return name;
}

std::vector<ShortString> cmir_value_names(NamingContext& ctx, const std::vector<MirValue>& values) {
  std::vector<ShortString> names;
  names.reserve(values.size());
  for (MirValue v : values) names.push_back(cmir_value_name(ctx, {ctx.function, v}));
  return names;
}

std::vector<std::pair<ShortString, CMirType>> cmir_params(const std::vector<mir::ir::MirType>& params) {
  std::vector<std::pair<ShortString, CMirType>> result;
  for (std::size_t i = 0; i < params.size(); ++i)
    result.emplace_back(ShortString("p" + std::to_string(i)), mir_to_cmir_type(params[i]));
  return result;
}

CMirInst mir_to_cmir_inst(NamingContext& ctx, const MirInst& inst) {
  auto name = [&](MirValue v) { return cmir_value_name(ctx, {ctx.function, v}); };
  return std::visit(
      [&](const auto& i) -> CMirInst {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, MirInst::DeclareVar>) {
          return CMirInst::Declare{value_type(ctx, i.var), name(i.var)};
        } else if constexpr (std::is_same_v<I, MirInst::Load>) {
          ShortString dest = name(i.dest);
          return CMirInst::Assign{dest, converted(ctx, i.var, value_type(ctx, i.dest))};
        } else if constexpr (std::is_same_v<I, MirInst::Store>) {
          ShortString var = name(i.var);
          return CMirInst::Store{var, converted(ctx, i.value, value_type(ctx, i.var))};
        } else if constexpr (std::is_same_v<I, MirInst::Binary>) {
          ShortString dest = name(i.dest);
          ShortString lhs = name(i.lhs);
          ShortString rhs = name(i.rhs);
          CMirType lt = value_type(ctx, i.lhs);
          CMirType rt = value_type(ctx, i.rhs);
          using hir::ir::HirBinOp;
          bool texts = is_text(lt) || is_text(rt);
          auto as_text = [&](MirValue v, const ShortString& n) {
            return c_convert(n.view(), value_type(ctx, v), CMirType::text());
          };
          // Texts join and compare by their bytes, not by their addresses.
          if (texts && i.op == HirBinOp::Add)
            return CMirInst::Binary{"=", dest, ShortString("_zk_str_concat(" + as_text(i.lhs, lhs) + ", " +
                                                           as_text(i.rhs, rhs) + ")"), "0"};
          if (texts && is_comparison(i.op))
            return CMirInst::Binary{binary_operator_text(i.op), dest,
                                    ShortString("_zk_str_cmp(" + as_text(i.lhs, lhs) + ", " + as_text(i.rhs, rhs) + ")"),
                                    "0"};
          if (i.op == HirBinOp::Mod && (is_float(lt) || is_float(rt)))
            return CMirInst::Binary{"=", dest, ShortString("fmod(" + std::string(lhs.view()) + ", " +
                                                           std::string(rhs.view()) + ")"), "0"};
          return CMirInst::Binary{binary_operator_text(i.op), dest, lhs, rhs};
        } else if constexpr (std::is_same_v<I, MirInst::Unary>) {
          ShortString dest = name(i.dest);
          ShortString operand = name(i.operand);
          const char* op = i.op == hir::ir::HirUnaryOp::Neg ? "-" : "==";
          return CMirInst::Binary{op, dest, "0", operand};
        } else if constexpr (std::is_same_v<I, MirInst::Call>) {
          std::optional<ShortString> dest;
          if (i.dest) dest = name(*i.dest);
          std::vector<ShortString> args = cmir_value_names(ctx, i.args);
          std::vector<CMirType> param_types;
          std::string func(i.func.view());
          if (auto it = ctx.callee_by_name.find(i.func.view()); it != ctx.callee_by_name.end()) {
            const auto* callee = &ctx.module->functions[it->second];
            func = ctx.function_names[it->second];
            for (const auto& p : callee->params) param_types.push_back(mir_to_cmir_type(p));
          } else if (auto builtin = builtin_signature(i.func.view())) {
            func = "_zk_b_" + func;
            if (std::find(ctx.builtins_used.begin(), ctx.builtins_used.end(), std::string(i.func.view())) ==
                ctx.builtins_used.end())
              ctx.builtins_used.emplace_back(i.func.view());
            param_types = builtin->params;
          }
          for (std::size_t a = 0; a < args.size() && a < param_types.size(); ++a)
            args[a] = ShortString(c_convert(args[a].view(), value_type(ctx, i.args[a]), param_types[a]));
          return CMirInst::Call{func, std::move(args), dest};
        } else if constexpr (std::is_same_v<I, MirInst::ConstInt>) {
          return CMirInst::Binary{"=", name(i.dest), ShortString(int_literal(i.value)), "0"};
        } else if constexpr (std::is_same_v<I, MirInst::ConstFloat>) {
          return CMirInst::Binary{"=", name(i.dest), ShortString(float_literal(i.value)), "0.0"};
        } else if constexpr (std::is_same_v<I, MirInst::ConstString>) {
          return CMirInst::Declare{CMirType::text(), name(i.dest)};
        } else if constexpr (std::is_same_v<I, MirInst::ConstBool>) {
          return CMirInst::Binary{"=", name(i.dest), i.value ? "1" : "0", "0"};
        } else if constexpr (std::is_same_v<I, MirInst::Phi>) {
          ShortString dest = name(i.dest);
          ShortString src = i.incoming.empty() ? ShortString() : name(i.incoming.front().first);
          return CMirInst::Assign{dest, src};
        } else if constexpr (std::is_same_v<I, MirInst::Print>) {
          std::optional<ShortString> dest;
          if (i.dest) dest = name(*i.dest);
          std::string func = print_function(ctx, i);
          ShortString arg = converted(ctx, i.arg, print_parameter_type(func));
          if (i.newline) func += "_nl";
          return CMirInst::Call{func, {arg}, dest};
        } else {
          // Vector hints and inlined-call markers compute nothing.
          return CMirInst::Declare{CMirType::Void, ShortString()};
        }
      },
      inst.value);
}

CTerminator mir_to_cmir_terminator(NamingContext& ctx, const Terminator& terminator) {
  auto label = [](std::size_t block) { return ShortString("bb" + std::to_string(block)); };
  return std::visit(
      [&](const auto& t) -> CTerminator {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, Terminator::Goto>) {
          return CTerminator::Goto{label(t.target)};
        } else if constexpr (std::is_same_v<T, Terminator::Branch>) {
          return CTerminator::Branch{cmir_value_name(ctx, {ctx.function, t.cond}), label(t.then_block),
                                     label(t.else_block)};
        } else if constexpr (std::is_same_v<T, Terminator::Return>) {
          if (!t.value) return CTerminator::Return{};
          const auto& function = ctx.module->functions[ctx.function];
          return CTerminator::Return{converted(ctx, *t.value, mir_to_cmir_type(function.ret_type))};
        } else {
          return CTerminator::Unreachable{};
        }
      },
      terminator.value);
}

CBasicBlock cmir_block(NamingContext& ctx, const mir::ir::BasicBlock& block) {
  CBasicBlock result;
  result.label = ShortString("bb" + std::to_string(block.id));
  result.insts.reserve(block.instructions.size());
  for (const auto& inst : block.instructions) result.insts.push_back(mir_to_cmir_inst(ctx, inst));
  result.terminator = mir_to_cmir_terminator(ctx, block.terminator);
  return result;
}

CMirFunction cmir_function(NamingContext& ctx, const mir::ir::MirFunction& function) {
  CMirFunction result;
  result.source_name = std::string(function.name.view());
  result.name = ctx.function_names[ctx.function];
  result.params = cmir_params(function.params);
  result.ret_type = mir_to_cmir_type(function.ret_type);
  ctx.value_types = infer_value_types(ctx, function);
  for (const auto& block : function.cfg.blocks) result.blocks.push_back(cmir_block(ctx, block));
  result.is_defined = true;

  // Each parameter reaches the body through the value its variable is
  // initialised from on entry: bind that value to "p{}" before anything runs.
  if (!result.blocks.empty()) {
    auto arguments = mir::ir::argument_values(function);
    std::vector<CMirInst> bindings;
    for (std::size_t i = 0; i < arguments.size() && i < result.params.size(); ++i) {
      ShortString value = cmir_value_name(ctx, {ctx.function, arguments[i]});
      bindings.push_back(CMirInst::Assign{value, result.params[i].first});
    }
    auto& entry = result.blocks[function.cfg.entry < result.blocks.size() ? function.cfg.entry : 0].insts;
    entry.insert(entry.begin(), bindings.begin(), bindings.end());
  }

  for (const auto& [value, type] : ctx.value_types) {
    auto it = ctx.names.find({ctx.function, value});
    if (it != ctx.names.end() && type.tag != CMirType::I64) result.temp_types[it->second] = type;
  }
  return result;
}

std::vector<std::pair<ShortString, ShortString>> cmir_string_constants(
    NamingContext& ctx, const std::vector<std::pair<ValueKey, ShortString>>& constants) {
  std::vector<std::pair<ShortString, ShortString>> strings;
  strings.reserve(constants.size());
  for (const auto& [key, text] : constants) strings.emplace_back(cmir_value_name(ctx, key), text);
  return strings;
}

CMirModule convert_to_cmir(const mir::ir::MirModule& module) {
  NamingContext ctx;
  ctx.module = &module;

  // String constants in walk order; a value keeps the first text recorded for it.
  std::vector<std::pair<ValueKey, ShortString>> constants;
  std::set<ValueKey> seen;
  for (std::size_t f = 0; f < module.functions.size(); ++f) {
    for (const auto& block : module.functions[f].cfg.blocks) {
      for (const auto& inst : block.instructions) {
        const auto* s = std::get_if<MirInst::ConstString>(&inst.value);
        if (s && seen.insert({f, s->dest}).second) constants.emplace_back(ValueKey{f, s->dest}, s->value);
      }
    }
  }

  std::unordered_map<ShortString, std::size_t, common::FxHash, std::equal_to<>> occurrences;
  for (std::size_t f = 0; f < module.functions.size(); ++f) {
    const ShortString& name = module.functions[f].name;
    ctx.callee_by_name.try_emplace(name, f);
    ctx.function_names.push_back(c_function_name(name.view(), occurrences[name]++));
  }

  CMirModule result;
  result.name = std::string(module.name.view());
  for (std::size_t f = 0; f < module.functions.size(); ++f) {
    ctx.function = f;
    result.functions.push_back(cmir_function(ctx, module.functions[f]));
  }
  result.strings = cmir_string_constants(ctx, constants);
  result.builtins_used = std::move(ctx.builtins_used);
  return result;
}

}  // namespace codegen
