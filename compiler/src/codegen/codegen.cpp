#include "codegen/codegen.hpp"

#include "codegen/c_backend.hpp"
#include "codegen/cmir.hpp"
#include "codegen/game.hpp"
#include "codegen/gpu/gpu.hpp"
#include "common/debug_text.hpp"

namespace codegen {

const std::string& CodegenResult::path() const {
  return std::visit([](const auto& v) -> const std::string& { return v.path; }, value);
}

void debug_write(std::string& out, const CodegenResult& result) {
  static constexpr const char* names[] = {"Native", "Object", "SpirV"};
  common::Tuple(out, names[result.value.index()]).field(result.path()).finish();
}

common::Result<CodegenResult> generate(const mir::ir::MirModule& module, std::string_view output,
                                       const std::vector<std::string>& link_libs, std::string_view opt_level,
                                       bool cpp) {
  using driver::target::Target;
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
