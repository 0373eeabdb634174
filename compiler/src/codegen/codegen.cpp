/*
 * Checks every call in the module before any backend runs, then picks the backend by target: Game
 * goes through the game conversion and writer, Gpu through the GPU conversion and SPIR-V writer,
 * and every other target through the C-level conversion and the C backend. Any failure is passed
 * back as the backend's own error, and success is wrapped in the result variant that matches what
 * was produced.
 */
#include "codegen/codegen.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "codegen/c_backend.hpp"
#include "codegen/cmir.hpp"
#include "codegen/game.hpp"
#include "codegen/gpu/gpu.hpp"
#include "common/debug_text.hpp"

namespace codegen {

namespace {

// Calls reach the generated code by name, so a callee that is neither a
// function of the module nor a builtin would bind to whatever the C library
// or the runtime defines under that name. Type checking refuses such calls;
// this keeps one that slipped through from reaching the compiler.
std::optional<std::string_view> unknown_callee(const mir::ir::MirModule& module) {
  // All function names are gathered before any call is checked, so a call to a function defined
  // later in the module still counts as known.
  std::unordered_set<std::string_view> functions;
  for (const auto& function : module.functions) functions.insert(function.name.view());
  for (const auto& function : module.functions) {
    for (const auto& block : function.cfg.blocks) {
      for (const auto& inst : block.instructions) {
        const auto* call = std::get_if<mir::ir::MirInst::Call>(&inst.value);
        if (call == nullptr || functions.contains(call->func.view())) continue;
        // Stops at the first unknown name in module order; the view points into the module's own
        // call data.
        if (!builtin_signature(call->func.view())) return call->func.view();
      }
    }
  }
  return std::nullopt;
}

}  // namespace

const std::string& CodegenResult::path() const {
  return std::visit([](const auto& v) -> const std::string& { return v.path; }, value);
}

void debug_write(std::string& out, const CodegenResult& result) {
  // Indexed by the variant's alternative index, so this order must match Native, Object, SpirV in
  // CodegenResult::Variant.
  static constexpr const char* names[] = {"Native", "Object", "SpirV"};
  common::Tuple(out, names[result.value.index()]).field(result.path()).finish();
}

common::Result<CodegenResult> generate(const mir::ir::MirModule& module, std::string_view output,
                                       const std::vector<std::string>& link_libs, std::string_view opt_level,
                                       bool cpp) {
  using driver::target::Target;
  // Runs before the switch, so game and GPU targets are checked too.
  if (std::optional<std::string_view> callee = unknown_callee(module)) {
    return common::Error{"call of unknown function '" + std::string(*callee) + "'"};
  }
  switch (module.target.value) {
    case Target::Game: {
      auto path = game::generate(game::convert_module(module), output);
      if (!path) return std::move(path).take_error();
      return CodegenResult{CodegenResult::Native{std::move(path).value()}};
    }
    case Target::Gpu: {
      auto converted = gpu::convert_module(module);
      if (!converted) return std::move(converted).take_error();
      auto path = gpu::generate(*converted, output);
      if (!path) return std::move(path).take_error();
      return CodegenResult{CodegenResult::SpirV{std::move(path).value()}};
    }
    // These targets leave the switch and reach the C path below.
    case Target::Native:
    case Target::Wasm:
    case Target::Kernel:
    case Target::Server:
    case Target::Desktop:
    case Target::Mobile:
      break;
  }
  CMirModule cmir = convert_to_cmir(module);
  auto executable = c_backend::generate(cmir, output, link_libs, opt_level, cpp);
  if (!executable) return std::move(executable).take_error();
  return CodegenResult{CodegenResult::Native{std::move(executable).value()}};
}

}  // namespace codegen
