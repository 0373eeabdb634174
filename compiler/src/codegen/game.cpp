#include "codegen/game.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "codegen/c_backend.hpp"
#include "codegen/cmir.hpp"
#include "codegen/runtime/runtime_lib.hpp"
#include "common/debug_text.hpp"
#include "common/overloaded.hpp"
#include "platform/files.hpp"

namespace codegen::game {

namespace {

using common::Overloaded;

bool is_void(const GameMirType& type) { return std::holds_alternative<GameMirType::Void>(type.value); }

// The game type of a C-level type. The C conversion gives values only
// int64_t, double, bool, void and pointers to bytes.
GameMirType game_type(const CMirType& type) {
  switch (type.tag) {
    case CMirType::F64: return GameMirType{GameMirType::F64{}};
    case CMirType::Bool: return GameMirType{GameMirType::Bool{}};
    case CMirType::Void: return GameMirType{GameMirType::Void{}};
    case CMirType::Ptr: return GameMirType{GameMirType::Ptr{{GameMirType{GameMirType::I64{}}}}};
    default: return GameMirType{GameMirType::I64{}};
  }
}

std::string joined(const std::vector<ShortString>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i].view();
  }
  return out;
}

// The position of each string constant's value name; the first entry of a
// name wins, as in the C text.
using StringPositions = std::unordered_map<std::string_view, std::size_t>;

// Whether `name` is a value the C conversion typed as void: the result of
// a call of a function without one, which C++ cannot keep.
bool is_void_value(const CMirFunction& function, const ShortString& name) {
  auto typed = function.temp_types.find(name);
  return typed != function.temp_types.end() && typed->second.tag == CMirType::Void;
}

// A call whose result, when it has one, goes to a local declared at the top.
GameMirInst call_into(const std::optional<ShortString>& dest, std::string_view func, std::vector<ShortString> args) {
  if (dest) return GameMirInst{GameMirInst::Assign{*dest, std::string(func) + "(" + joined(args) + ")"}};
  return GameMirInst{GameMirInst::Call{std::nullopt, ShortString(func), std::move(args)}};
}

// The C target's print calls go to the engine's console, `_zk_print`, with
// the value the C print function would take (a truth value as a double, so
// it prints as the C program prints it, and a text as a C string); a
// print-line call is followed by a line end of its own, since `_zk_print`
// writes the value alone.
void convert_call(const CMirInst::Call& call, const CMirFunction& function, std::vector<GameMirInst>& out) {
  std::string_view func = call.func;
  constexpr std::string_view print_prefix = "_zk_print_";
  if (!func.starts_with(print_prefix) || call.args.size() != 1) {
    std::optional<ShortString> dest = call.dest;
    if (dest && is_void_value(function, *dest)) dest.reset();
    out.push_back(call_into(dest, func, call.args));
    return;
  }
  ShortString arg = call.args.front();
  if (func.starts_with("_zk_print_str")) arg = "(const char*)" + arg.str();
  out.push_back(call_into(call.dest, "_zk_print", {arg}));
  if (func.ends_with("_nl")) out.push_back(call_into(std::nullopt, "_zk_print", {ShortString("\"\\n\"")}));
}

// The zero a value of `type` starts at: value-initialisation, except for a
// text, whose zero is the empty text as on the C target rather than a null
// address.
std::string zero_of(const CMirType& type) {
  if (type.tag == CMirType::Ptr) return c_zero_text(type);
  return "{}";
}

void convert_inst(const CMirInst& inst, const CMirFunction& function, const StringPositions& strings,
                  std::vector<GameMirInst>& out) {
  std::visit(Overloaded{
                 [&](const CMirInst::Declare& i) {
                   // A hint or an inlined-call marker computes nothing.
                   if (i.ty.tag == CMirType::Void) {
                     out.push_back(GameMirInst{GameMirInst::Placeholder{}});
                     return;
                   }
                   auto s = strings.find(i.name.view());
                   std::string first = s == strings.end() ? zero_of(i.ty) : "(int8_t*)_s" + std::to_string(s->second);
                   out.push_back(GameMirInst{GameMirInst::Assign{i.name, std::move(first)}});
                 },
                 [&](const CMirInst::Assign& i) { out.push_back(GameMirInst{GameMirInst::Assign{i.dest, i.src}}); },
                 [&](const CMirInst::Store& i) { out.push_back(GameMirInst{GameMirInst::Assign{i.dest, i.src}}); },
                 [&](const CMirInst::Binary& i) {
                   std::string value = i.op == "=" ? i.lhs.str() : i.lhs.str() + " " + i.op + " " + i.rhs.str();
                   out.push_back(GameMirInst{GameMirInst::Assign{i.dest, std::move(value)}});
                 },
                 [&](const CMirInst::Call& i) { convert_call(i, function, out); },
                 // The C conversion makes no return instruction; a function
                 // returns through its blocks' terminators.
                 [&](const CMirInst::Return&) { out.push_back(GameMirInst{GameMirInst::Placeholder{}}); },
             },
             inst.value);
}

GameTerminator convert_terminator(const CTerminator& terminator) {
  return std::visit(Overloaded{
                        [](const CTerminator::Goto& t) { return GameTerminator{GameTerminator::Goto{t.label}}; },
                        [](const CTerminator::Branch& t) {
                          return GameTerminator{GameTerminator::Branch{t.cond, t.then_label, t.else_label}};
                        },
                        [](const CTerminator::Return& t) { return GameTerminator{GameTerminator::Return{t.value}}; },
                        [](const CTerminator::Unreachable&) { return GameTerminator{GameTerminator::Unreachable{}}; },
                    },
                    terminator.value);
}

// Every name the function's instructions set, declared variables first
// with their own types, then the other values with the types the C
// conversion worked out for them (int64_t when it lists none).
std::vector<GameLocal> function_locals(const CMirFunction& function) {
  std::vector<GameLocal> locals;
  std::unordered_set<std::string_view> seen;
  auto add = [&](const ShortString& name, const CMirType& type) {
    if (name.empty() || !seen.insert(name.view()).second) return;
    std::string zero = zero_of(type);
    locals.push_back(GameLocal{name, c_type_text(type), zero == "{}" ? zero : "{" + zero + "}"});
  };
  for (const auto& block : function.blocks) {
    for (const auto& inst : block.insts) {
      const auto* declare = std::get_if<CMirInst::Declare>(&inst.value);
      if (declare != nullptr && declare->ty.tag != CMirType::Void) add(declare->name, declare->ty);
    }
  }
  auto add_value = [&](const ShortString& name) {
    if (is_void_value(function, name)) return;
    auto typed = function.temp_types.find(name);
    add(name, typed == function.temp_types.end() ? CMirType(CMirType::I64) : typed->second);
  };
  for (const auto& block : function.blocks) {
    for (const auto& inst : block.insts) {
      std::visit(Overloaded{
                     [&](const CMirInst::Assign& i) { add_value(i.dest); },
                     [&](const CMirInst::Store& i) { add_value(i.dest); },
                     [&](const CMirInst::Binary& i) { add_value(i.dest); },
                     [&](const CMirInst::Call& i) {
                       if (i.dest) add_value(*i.dest);
                     },
                     [](const auto&) {},
                 },
                 inst.value);
    }
  }
  return locals;
}

GameMirFunction convert_function(const CMirFunction& function, const StringPositions& strings) {
  GameMirFunction out;
  out.ret_type = game_type(function.ret_type);
  out.name = function.name;
  for (const auto& [name, type] : function.params) out.params.emplace_back(name, game_type(type));
  out.locals = function_locals(function);
  out.blocks.reserve(function.blocks.size());
  for (const auto& block : function.blocks) {
    GameBasicBlock game_block;
    game_block.label = block.label;
    for (const auto& inst : block.insts) convert_inst(inst, function, strings, game_block.insts);
    game_block.terminator = convert_terminator(block.terminator);
    out.blocks.push_back(std::move(game_block));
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

// The labels some terminator of the function jumps to.
std::unordered_set<std::string_view> jump_targets(const GameMirFunction& function) {
  std::unordered_set<std::string_view> targets;
  for (const auto& block : function.blocks) {
    std::visit(Overloaded{
                   [&](const GameTerminator::Goto& t) { targets.insert(t.label.view()); },
                   [&](const GameTerminator::Branch& t) {
                     targets.insert(t.then_label.view());
                     targets.insert(t.else_label.view());
                   },
                   [](const auto&) {},
               },
               block.terminator.value);
  }
  return targets;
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

// The fixed entry function, in two parts: between them, each frame runs
// the program's own entry function after the engine's systems.
constexpr std::string_view entry_start =
    "int main(int argc, char** argv) {\n"
    "    tav::Engine engine;\n"
    "    engine.init(argc, argv);\n"
    "\n"
    "    // Main game loop\n"
    "    while (engine.running()) {\n"
    "        float dt = engine.delta_time();\n"
    "\n"
    "        // ECS systems\n"
    "        engine.update_ecs(dt);\n";

constexpr std::string_view entry_end =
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
                                               "int8_t*", "tav::float4", "tav::float4x4", "tav::Quat"};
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
          [](const GameMirInst::PhysicsStep& i) { return "physics_step(" + c_float_literal(i.dt) + ");"; },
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

GameMirType convert_type(const mir::ir::MirType& type) { return game_type(mir_to_cmir_type(type)); }

std::vector<std::pair<ShortString, GameMirType>> game_params(const std::vector<mir::ir::MirType>& params) {
  std::vector<std::pair<ShortString, GameMirType>> out;
  out.reserve(params.size());
  for (auto& [name, type] : cmir_params(params)) out.emplace_back(std::move(name), game_type(type));
  return out;
}

GameMirModule convert_module(const mir::ir::MirModule& module) {
  CMirModule c = convert_to_cmir(module);
  StringPositions strings;
  for (std::size_t s = 0; s < c.strings.size(); ++s) strings.try_emplace(c.strings[s].first.view(), s);

  GameMirModule out;
  out.name = module.name.str();
  out.functions.reserve(c.functions.size());
  for (const auto& function : c.functions) out.functions.push_back(convert_function(function, strings));
  if (const auto* entry = c_backend::entry_function(c)) out.entry = entry->name;
  out.strings = c.strings;
  out.builtins_used = std::move(c.builtins_used);
  return out;
}

std::string cpp_path(std::string_view output) {
  if (output.size() >= 4 && output.ends_with(".cpp")) return std::string(output);
  return std::string(output) + ".cpp";
}

std::string cpp_text(const GameMirModule& module) {
  std::string out(header);
  // The program's functions call the C target's runtime library, declared
  // here and defined after them.
  out += c_backend::runtime_declarations(module.builtins_used);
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
  out += c_backend::string_constants(module.strings);

  for (const auto& function : module.functions) {
    out += signature(function) + " {\n";
    for (const auto& [name, components] : function.queries) {
      out += "    auto " + name.str() + " = world.query<" + joined(components) + ">();\n";
    }
    // Every value is kept, read or not, as the MIR names it.
    for (const auto& local : function.locals) {
      out += "    [[maybe_unused]] " + local.type + " " + local.name.str() + " " + local.first + ";\n";
    }
    auto targets = jump_targets(function);
    for (const auto& block : function.blocks) {
      if (!targets.contains(block.label.view())) out += "[[maybe_unused]] ";
      out += block.label.str() + ":\n";
      for (const auto& inst : block.insts) out += "    " + inst_text(inst) + "\n";
      out += "    " + terminator_text(block.terminator, function.ret_type) + "\n";
    }
    out += "}\n\n";
  }
  out += "}  // namespace zk\n\n";
  out += runtime::RUNTIME_LIB;
  out += "\n\n";
  out += entry_start;
  if (!module.entry.empty()) out += "\n        // Program\n        zk::" + module.entry + "();\n";
  out += entry_end;
  return out;
}

common::Result<std::string> generate(const GameMirModule& module, std::string_view output) {
  std::string path = cpp_path(output);
  std::string text = cpp_text(module);
  // A signal waits for the write, so that its temporary is never left.
  platform::RemovalOnInterrupt writing = platform::remove_on_interrupt({});
  common::Status written = platform::check_product_place(std::filesystem::path(path));
  if (written) written = platform::write_new_file(std::filesystem::path(path), text);
  if (!written) {
    return common::Error{fmt::format("failed to write game C++ '{}': {}", common::shown_text(path), written.error())};
  }
  return path;
}

}  // namespace codegen::game
