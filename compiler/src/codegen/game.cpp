#include "codegen/game.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "codegen/c_backend.hpp"
#include "codegen/cmir.hpp"
#include "common/overloaded.hpp"

namespace codegen::game {

namespace {

using mir::ir::BlockIndex;
using mir::ir::HirBinOp;
using mir::ir::HirUnaryOp;
using mir::ir::MirInst;
using mir::ir::MirValue;
using mir::ir::Terminator;

using common::Overloaded;

std::string value_name(MirValue value) { return "v" + std::to_string(value); }
std::string label_name(BlockIndex block) { return "bb" + std::to_string(block); }

std::string_view op_text(HirBinOp op) {
  static constexpr std::string_view texts[] = {"+",  "-",  "*",  "/",  "==", "!=", "<",
                                               ">",  "<=", ">=", "&&", "||", "%"};
  return texts[static_cast<std::size_t>(op)];
}

bool is_comparison_or_logic(HirBinOp op) {
  return op != HirBinOp::Add && op != HirBinOp::Sub && op != HirBinOp::Mul && op != HirBinOp::Div &&
         op != HirBinOp::Mod;
}

// A float constant as C++ source. The digits are the float text; a text
// without a point gets ".0" so that `auto` makes the value a double and not an
// int, and the values without digits use the names <cmath> gives them.
std::string float_literal(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INFINITY" : "INFINITY";
  std::string text = codegen::float_text(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// An unevaluated expression of the C++ type `type`, for decltype.
std::string expression_of(std::string_view type) { return "*static_cast<" + std::string(type) + "*>(nullptr)"; }

bool is_void(const GameMirType& type) { return std::holds_alternative<GameMirType::Void>(type.value); }

// What one function's conversion needs to know about the module and about
// the function's values.
struct FunctionContext {
  const std::unordered_map<std::string_view, const mir::ir::MirFunction*>& functions;
  // C++ type text of every value and variable whose type is known.
  std::map<MirValue, std::string> types;
  // The block that computes each value (variables excluded).
  std::unordered_map<MirValue, BlockIndex> defined_in;
  // Values read in a block other than their own.
  std::unordered_set<MirValue> shared;
  // The variables in declaration order, each once.
  std::vector<MirValue> variables;
  // The argument value bound to each parameter position.
  std::vector<MirValue> arguments;
};

const mir::ir::MirFunction* module_function(const FunctionContext& ctx, std::string_view name) {
  auto found = ctx.functions.find(name);
  return found == ctx.functions.end() ? nullptr : found->second;
}

std::string type_of(const FunctionContext& ctx, MirValue value) {
  auto found = ctx.types.find(value);
  return found == ctx.types.end() ? std::string("int64_t") : found->second;
}

// The C++ type of the value an instruction computes; empty when it computes
// none.
std::string result_type(const FunctionContext& ctx, const MirInst& inst) {
  return std::visit(
      Overloaded{
          [](const MirInst::DeclareVar&) { return std::string(); },
          [&](const MirInst::Load& i) { return type_of(ctx, i.var); },
          [](const MirInst::Store&) { return std::string(); },
          [&](const MirInst::Binary& i) {
            if (is_comparison_or_logic(i.op)) return std::string("bool");
            std::string l = type_of(ctx, i.lhs);
            std::string r = type_of(ctx, i.rhs);
            auto arithmetic = [](const std::string& t) { return t == "int64_t" || t == "bool" || t == "double"; };
            if (arithmetic(l) && arithmetic(r)) {
              return std::string(l == "double" || r == "double" ? "double" : "int64_t");
            }
            return "decltype(" + expression_of(l) + " " + std::string(op_text(i.op)) + " " + expression_of(r) + ")";
          },
          [&](const MirInst::Unary& i) {
            if (i.op == HirUnaryOp::Not) return std::string("bool");
            return std::string(type_of(ctx, i.operand) == "double" ? "double" : "int64_t");
          },
          [&](const MirInst::Call& i) {
            if (!i.dest) return std::string();
            if (const auto* callee = module_function(ctx, i.func.view())) {
              GameMirType ret = convert_type(callee->ret_type);
              return is_void(ret) ? std::string() : std::string(type_text(ret));
            }
            std::string args;
            for (std::size_t k = 0; k < i.args.size(); ++k) {
              if (k > 0) args += ", ";
              args += expression_of(type_of(ctx, i.args[k]));
            }
            return "decltype(" + i.func.str() + "(" + args + "))";
          },
          [](const MirInst::ConstInt&) { return std::string("int64_t"); },
          [](const MirInst::ConstFloat&) { return std::string("double"); },
          [](const MirInst::ConstString&) { return std::string("const char*"); },
          [](const MirInst::ConstBool&) { return std::string("bool"); },
          [](const MirInst::Phi&) { return std::string(); },
          [](const MirInst::VectorHint&) { return std::string(); },
          [&](const MirInst::Print& i) {
            if (!i.dest) return std::string();
            return "decltype(_zk_print(" + expression_of(type_of(ctx, i.arg)) + "))";
          },
          [](const MirInst::Inlined&) { return std::string(); },
      },
      inst.value);
}

std::optional<MirValue> defined_value(const MirInst& inst) {
  return std::visit(
      Overloaded{
          [](const MirInst::DeclareVar&) -> std::optional<MirValue> { return std::nullopt; },
          [](const MirInst::Store&) -> std::optional<MirValue> { return std::nullopt; },
          [](const MirInst::VectorHint&) -> std::optional<MirValue> { return std::nullopt; },
          [](const MirInst::Phi&) -> std::optional<MirValue> { return std::nullopt; },  // declared like a variable
          [](const MirInst::Call& i) -> std::optional<MirValue> { return i.dest; },
          [](const MirInst::Print& i) -> std::optional<MirValue> { return i.dest; },
          [](const MirInst::Inlined&) -> std::optional<MirValue> { return std::nullopt; },
          [](const auto& i) -> std::optional<MirValue> { return i.dest; },
      },
      inst.value);
}

// Calls `use` with every value an instruction reads.
template <class F>
void for_each_operand(const MirInst& inst, F&& use) {
  std::visit(Overloaded{
                 [&](const MirInst::Load& i) { use(i.var); },
                 [&](const MirInst::Store& i) {
                   use(i.var);
                   use(i.value);
                 },
                 [&](const MirInst::Binary& i) {
                   use(i.lhs);
                   use(i.rhs);
                 },
                 [&](const MirInst::Unary& i) { use(i.operand); },
                 [&](const MirInst::Call& i) {
                   for (MirValue a : i.args) use(a);
                 },
                 [&](const MirInst::Print& i) { use(i.arg); },
                 [](const auto&) {},
             },
             inst.value);
}

// The C++ type of a declared variable: its converted type, except that a
// variable without a better type than a 64-bit integer takes the type of the
// values stored into it when they all agree, as the C backend does; a float
// kept in an integer would lose its fraction and a text would not compile.
// Phi values and void variables stay int64_t.
void type_variables(FunctionContext& ctx, const mir::ir::MirFunction& function,
                    const std::map<MirValue, std::pair<const MirInst*, BlockIndex>>& definitions) {
  std::unordered_set<MirValue> refinable;
  for (const auto& block : function.cfg.blocks) {
    for (const auto& inst : block.instructions) {
      const auto* declare = std::get_if<MirInst::DeclareVar>(&inst.value);
      if (declare == nullptr) continue;
      GameMirType type = convert_type(declare->ty);
      ctx.types[declare->var] = is_void(type) ? std::string("int64_t") : std::string(type_text(type));
      if (std::holds_alternative<mir::ir::MirType::I64>(declare->ty.value)) refinable.insert(declare->var);
    }
  }
  // Until nothing changes: a refined variable changes the values loaded from
  // it, and a value numbered before its operand learns their type a round
  // late. The lowering numbers operands first, so two or three rounds do; the
  // bound only keeps a strangely numbered function from going round forever.
  std::size_t rounds_left = definitions.size() + refinable.size() + 2;
  for (bool changed = true; changed && rounds_left > 0; --rounds_left) {
    changed = false;
    for (const auto& [value, definition] : definitions) {
      std::string type = result_type(ctx, *definition.first);
      if (type.empty()) continue;
      std::string& known = ctx.types[value];
      if (known != type) {
        known = std::move(type);
        changed = true;
      }
    }
    std::unordered_map<MirValue, std::optional<std::string>> stored;  // nullopt: types disagree
    for (const auto& block : function.cfg.blocks) {
      for (const auto& inst : block.instructions) {
        const auto* store = std::get_if<MirInst::Store>(&inst.value);
        if (store == nullptr || !refinable.contains(store->var)) continue;
        std::string type = type_of(ctx, store->value);
        auto [entry, fresh] = stored.try_emplace(store->var, type);
        if (!fresh && entry->second != type) entry->second.reset();
      }
    }
    for (const auto& [var, type] : stored) {
      if (!type || *type == "int64_t") continue;
      ctx.types[var] = *type;
      refinable.erase(var);
      changed = true;
    }
  }
}

// Learns each value's type and block, and which values cross blocks.
void analyse(FunctionContext& ctx, const mir::ir::MirFunction& function, const std::vector<GameMirType>& param_types) {
  for (std::size_t i = 0; i < ctx.arguments.size(); ++i) {
    ctx.types[ctx.arguments[i]] = std::string(type_text(param_types[i]));
    ctx.defined_in[ctx.arguments[i]] = 0;
  }
  // Types in value order: the lowering numbers every operand before the value
  // computed from it, so an operand's type is known when it is needed.
  std::map<MirValue, std::pair<const MirInst*, BlockIndex>> definitions;
  std::unordered_set<MirValue> declared;
  for (const auto& block : function.cfg.blocks) {
    for (const auto& inst : block.instructions) {
      if (const auto* declare = std::get_if<MirInst::DeclareVar>(&inst.value)) {
        if (declared.insert(declare->var).second) ctx.variables.push_back(declare->var);
        continue;
      }
      if (const auto* phi = std::get_if<MirInst::Phi>(&inst.value)) {
        ctx.types[phi->dest] = "int64_t";
        if (declared.insert(phi->dest).second) ctx.variables.push_back(phi->dest);
        continue;
      }
      if (auto dest = defined_value(inst)) definitions.emplace(*dest, std::pair{&inst, block.id});
    }
  }
  type_variables(ctx, function, definitions);
  for (const auto& [value, definition] : definitions) ctx.defined_in[value] = definition.second;

  auto note_use = [&](MirValue value, BlockIndex block) {
    auto found = ctx.defined_in.find(value);
    if (found != ctx.defined_in.end() && found->second != block) ctx.shared.insert(value);
  };
  for (const auto& block : function.cfg.blocks) {
    for (const auto& inst : block.instructions) for_each_operand(inst, [&](MirValue v) { note_use(v, block.id); });
    std::visit(Overloaded{
                   [&](const Terminator::Branch& t) { note_use(t.cond, block.id); },
                   [&](const Terminator::Return& t) {
                     if (t.value) note_use(*t.value, block.id);
                   },
                   [](const auto&) {},
               },
               block.terminator.value);
  }
}

// The instruction that gives `dest` the value `expr`: "auto {} = {};" for a
// value of its own block, an assignment for one declared at the top.
GameMirInst define(const FunctionContext& ctx, MirValue dest, std::string expr) {
  if (ctx.shared.contains(dest)) return {GameMirInst::Assign{value_name(dest), std::move(expr)}};
  return {GameMirInst::Let{value_name(dest), std::move(expr)}};
}

GameMirInst define_binary(const FunctionContext& ctx, MirValue dest, std::string op, std::string lhs, std::string rhs) {
  if (ctx.shared.contains(dest)) {
    std::string expr = op == "/* lit */" ? lhs : lhs + " " + op + " " + rhs;
    return {GameMirInst::Assign{value_name(dest), std::move(expr)}};
  }
  return {GameMirInst::Binary{value_name(dest), std::move(op), std::move(lhs), std::move(rhs)}};
}

GameMirInst define_call(const FunctionContext& ctx, std::optional<MirValue> dest, const ShortString& func,
                        std::vector<ShortString> args) {
  // A function without a result gives no value to keep.
  if (dest) {
    if (const auto* callee = module_function(ctx, func.view()); callee && is_void(convert_type(callee->ret_type))) {
      dest.reset();
    }
  }
  if (dest && ctx.shared.contains(*dest)) {
    std::string expr = func.str() + "(";
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (k > 0) expr += ", ";
      expr += args[k].view();
    }
    expr += ")";
    return {GameMirInst::Assign{value_name(*dest), std::move(expr)}};
  }
  std::optional<ShortString> dest_name;
  if (dest) dest_name = value_name(*dest);
  return {GameMirInst::Call{std::move(dest_name), func, std::move(args)}};
}

GameMirInst convert_inst(const FunctionContext& ctx, const MirInst& inst) {
  return std::visit(
      Overloaded{
          // The variable itself is declared at the top of the function; here
          // it gets its value-initialised content back, as a declaration in
          // this place would give it.
          [](const MirInst::DeclareVar& i) { return GameMirInst{GameMirInst::Assign{value_name(i.var), "{}"}}; },
          [](const MirInst::Phi& i) { return GameMirInst{GameMirInst::Assign{value_name(i.dest), "{}"}}; },
          [&](const MirInst::Load& i) { return define(ctx, i.dest, value_name(i.var)); },
          [](const MirInst::Store& i) {
            return GameMirInst{GameMirInst::Assign{value_name(i.var), value_name(i.value)}};
          },
          [&](const MirInst::Binary& i) {
            return define_binary(ctx, i.dest, std::string(op_text(i.op)), value_name(i.lhs), value_name(i.rhs));
          },
          [&](const MirInst::Unary& i) {
            return define_binary(ctx, i.dest, i.op == HirUnaryOp::Neg ? "-" : "==", "0", value_name(i.operand));
          },
          [&](const MirInst::Call& i) { return define_call(ctx, i.dest, i.func, value_names(i.args)); },
          [&](const MirInst::ConstInt& i) {
            return define_binary(ctx, i.dest, "/* lit */", std::to_string(i.value), "0");
          },
          [&](const MirInst::ConstFloat& i) {
            return define_binary(ctx, i.dest, "/* lit */", float_literal(i.value), "0.0");
          },
          [&](const MirInst::ConstBool& i) {
            return define_binary(ctx, i.dest, "/* lit */", i.value ? "true" : "false", "false");
          },
          [&](const MirInst::ConstString& i) {
            return define(ctx, i.dest, "\"" + c_backend::escape_c_string(i.value.view()) + "\"");
          },
          [&](const MirInst::Print& i) {
            return define_call(ctx, i.dest, "_zk_print", {ShortString(value_name(i.arg))});
          },
          [](const MirInst::VectorHint&) { return GameMirInst{GameMirInst::Placeholder{}}; },
          [](const MirInst::Inlined&) { return GameMirInst{GameMirInst::Placeholder{}}; },
      },
      inst.value);
}

GameTerminator convert_terminator(const Terminator& terminator, bool returns_value) {
  return std::visit(
      Overloaded{
          [](const Terminator::Goto& t) { return GameTerminator{GameTerminator::Goto{label_name(t.target)}}; },
          [](const Terminator::Branch& t) {
            return GameTerminator{
                GameTerminator::Branch{value_name(t.cond), label_name(t.then_block), label_name(t.else_block)}};
          },
          [&](const Terminator::Return& t) {
            GameTerminator::Return out;
            if (t.value && returns_value) out.value = value_name(*t.value);
            return GameTerminator{out};
          },
          [](const Terminator::Unreachable&) { return GameTerminator{GameTerminator::Unreachable{}}; },
      },
      terminator.value);
}

GameMirFunction convert_function(const mir::ir::MirFunction& function,
                                 const std::unordered_map<std::string_view, const mir::ir::MirFunction*>& functions) {
  GameMirFunction out;
  out.ret_type = convert_type(function.ret_type);
  out.name = function.name.str();
  out.params = game_params(function.params);

  FunctionContext ctx{functions, {}, {}, {}, {}, mir::ir::argument_values(function)};
  std::vector<GameMirType> param_types;
  for (const auto& param : out.params) param_types.push_back(param.second);
  analyse(ctx, function, param_types);

  for (MirValue var : ctx.variables) out.locals.push_back(GameLocal{value_name(var), type_of(ctx, var)});
  for (const auto& [value, type] : ctx.types) {
    if (ctx.shared.contains(value)) out.locals.push_back(GameLocal{value_name(value), type});
  }

  for (const auto& block : function.cfg.blocks) {
    GameBasicBlock game_block;
    game_block.label = label_name(block.id);
    // Each argument is bound to its parameter before the body runs.
    if (block.id == function.cfg.entry) {
      for (std::size_t i = 0; i < ctx.arguments.size(); ++i) {
        game_block.insts.push_back(define(ctx, ctx.arguments[i], "p" + std::to_string(i)));
      }
    }
    for (const auto& inst : block.instructions) game_block.insts.push_back(convert_inst(ctx, inst));
    game_block.terminator = convert_terminator(block.terminator, !is_void(out.ret_type));
    out.blocks.push_back(std::move(game_block));
  }
  return out;
}

std::string joined(const std::vector<ShortString>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i].view();
  }
  return out;
}

std::string signature(const GameMirFunction& function) {
  std::string out = std::string(type_text(function.ret_type)) + " " + function.name + "(";
  for (std::size_t i = 0; i < function.params.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::string(type_text(function.params[i].second)) + " " + function.params[i].first.str();
  }
  return out + ") noexcept";
}

constexpr std::string_view header =
    "// Generated by Tavrin Game Backend \xE2\x80\x94 Ultra-Optimized C++20\n"
    "#include <tav_runtime.h>\n"
    "#include <cmath>\n"
    "#include <vector>\n"
    "#include <array>\n"
    "\n"
    "using namespace tav;\n"
    "\n";

constexpr std::string_view entry_function =
    "int main(int argc, char** argv) {\n"
    "    tav::Engine engine;\n"
    "    engine.init(argc, argv);\n"
    "\n"
    "    // Main game loop\n"
    "    while (engine.running()) {\n"
    "        float dt = engine.delta_time();\n"
    "\n"
    "        // ECS systems\n"
    "        engine.update_ecs(dt);\n"
    "\n"
    "        // Physics\n"
    "        engine.physics_step(dt);\n"
    "\n"
    "        // Render graph\n"
    "        engine.render();\n"
    "    }\n"
    "\n"
    "    engine.shutdown();\n"
    "    return 0;\n"
    "}\n";

}  // namespace

std::string_view type_text(const GameMirType& type) {
  static constexpr std::string_view texts[] = {"int64_t", "double",      "bool",           "void",
                                               "void*",   "tav::float4", "tav::float4x4", "tav::Quat"};
  return texts[type.value.index()];
}

std::string inst_text(const GameMirInst& inst) {
  return std::visit(
      Overloaded{
          [](const GameMirInst::Placeholder&) { return std::string("/* placeholder */"); },
          [](const GameMirInst::Declare& i) { return std::string(type_text(i.ty)) + " " + i.name.str() + " {};"; },
          [](const GameMirInst::Let& i) { return "auto " + i.dest.str() + " = " + i.src.str() + ";"; },
          [](const GameMirInst::Assign& i) { return i.dest.str() + " = " + i.src.str() + ";"; },
          [](const GameMirInst::Binary& i) {
            if (i.op == "/* lit */") return "auto " + i.dest.str() + " = " + i.lhs.str() + ";";
            return "auto " + i.dest.str() + " = " + i.lhs.str() + " " + i.op.str() + " " + i.rhs.str() + ";";
          },
          [](const GameMirInst::Call& i) {
            std::string call = i.func.str() + "(" + joined(i.args) + ");";
            return i.dest ? "auto " + i.dest->str() + " = " + call : call;
          },
          [](const GameMirInst::Query& i) {
            return "auto " + i.dest.str() + " = world.query<" + joined(i.components) + ">();";
          },
          [](const GameMirInst::RenderPass& i) {
            return "render_pass(\"" + i.name.str() + "\", \"" + i.target.str() + "\", {" + joined(i.inputs) + "});";
          },
          [](const GameMirInst::PhysicsStep& i) { return "physics_step(" + float_literal(i.dt) + ");"; },
          [](const GameMirInst::Float4Op& i) {
            return "auto " + i.dest.str() + " = tav::float4::" + i.op.str() + "(" + i.a.str() + ", " + i.b.str() + ");";
          },
      },
      inst.value);
}

std::string terminator_text(const GameTerminator& terminator, const GameMirType& ret_type) {
  return std::visit(Overloaded{
                        [](const GameTerminator::Goto& t) { return "goto " + t.label.str() + ";"; },
                        [](const GameTerminator::Branch& t) {
                          return "if (" + t.cond.str() + ") goto " + t.then_label.str() + "; else goto " +
                                 t.else_label.str() + ";";
                        },
                        [&](const GameTerminator::Return& t) {
                          if (is_void(ret_type)) return std::string("return;");
                          if (!t.value) return std::string("return {};");
                          return "return " + t.value->str() + ";";
                        },
                        [](const GameTerminator::Unreachable&) { return std::string("__builtin_unreachable();"); },
                    },
                    terminator.value);
}

GameMirType convert_type(const mir::ir::MirType& type) {
  using mir::ir::MirType;
  return std::visit(Overloaded{
                        [](const MirType::I64&) { return GameMirType{GameMirType::I64{}}; },
                        [](const MirType::F64&) { return GameMirType{GameMirType::F64{}}; },
                        [](const MirType::Bool&) { return GameMirType{GameMirType::Bool{}}; },
                        [](const MirType::Void&) { return GameMirType{GameMirType::Void{}}; },
                        [](const auto&) {
                          // Texts, pointers and arrays all become a pointer to int64_t.
                          return GameMirType{GameMirType::Ptr{{GameMirType{GameMirType::I64{}}}}};
                        },
                    },
                    type.value);
}

std::vector<std::pair<ShortString, GameMirType>> game_params(const std::vector<mir::ir::MirType>& params) {
  std::vector<std::pair<ShortString, GameMirType>> out;
  out.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) out.emplace_back("p" + std::to_string(i), convert_type(params[i]));
  return out;
}

std::vector<ShortString> value_names(const std::vector<mir::ir::MirValue>& values) {
  std::vector<ShortString> out;
  out.reserve(values.size());
  for (MirValue value : values) out.emplace_back(value_name(value));
  return out;
}

GameMirModule convert_module(const mir::ir::MirModule& module) {
  // Calls find their callee by name; the first function of a name wins.
  std::unordered_map<std::string_view, const mir::ir::MirFunction*> functions;
  for (const auto& function : module.functions) functions.emplace(function.name.view(), &function);

  GameMirModule out;
  out.name = module.name.str();
  out.functions.reserve(module.functions.size());
  for (const auto& function : module.functions) out.functions.push_back(convert_function(function, functions));
  return out;
}

std::string cpp_path(std::string_view output) {
  if (output.size() >= 4 && output.ends_with(".cpp")) return std::string(output);
  return std::string(output) + ".cpp";
}

std::string cpp_text(const GameMirModule& module) {
  std::string out(header);
  // The program's functions live in a namespace of their own, so that its
  // "main" does not collide with the entry function below.
  out += "namespace zk {\n\n";
  for (const auto& function : module.functions) out += signature(function) + ";\n";
  if (!module.functions.empty()) out += "\n";

  if (!module.archetypes.empty()) {
    out += "// ECS Archetypes\n";
    for (const auto& arch : module.archetypes) {
      out += "using Arch_" + arch.str() + " = ecs::Archetype<" + arch.str() + ">;\n";
    }
    out += "\n";
  }
  if (!module.render_passes.empty()) {
    out += "// Render Graph\n";
    out += "static constexpr auto render_graph = std::array{\n";
    for (const auto& [name, target] : module.render_passes) {
      out += "    render::Pass{\"" + name.str() + "\", \"" + target.str() + "\"},\n";
    }
    out += "};\n\n";
  }

  for (const auto& function : module.functions) {
    out += signature(function) + " {\n";
    for (const auto& [name, components] : function.queries) {
      out += "    auto " + name.str() + " = world.query<" + joined(components) + ">();\n";
    }
    for (const auto& local : function.locals) out += "    " + local.type + " " + local.name.str() + " {};\n";
    for (const auto& block : function.blocks) {
      out += block.label.str() + ": {\n";
      for (const auto& inst : block.insts) out += "    " + inst_text(inst) + "\n";
      out += "    " + terminator_text(block.terminator, function.ret_type) + "\n";
      out += "}\n";
    }
    out += "}\n\n";
  }
  out += "}  // namespace zk\n\n";
  out += entry_function;
  return out;
}

common::Result<std::string> generate(const GameMirModule& module, std::string_view output) {
  std::string path = cpp_path(output);
  std::string text = cpp_text(module);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return common::Error{"failed to write game C++: " + std::string(std::strerror(errno))};
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  if (!file) return common::Error{"failed to write game C++: " + std::string(std::strerror(errno))};
  return path;
}

}  // namespace codegen::game
