#pragma once

// Code generation's one entry point: the module's target chooses the C
// backend, the game backend or the GPU backend.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "mir/ir.hpp"

namespace codegen {

// The file a build produced.
struct CodegenResult {
  // A program (the C backend's executable) or a source file (the game
  // backend's C++ file).
  struct Native {
    std::string path;
  };
  // An object file; no backend produces one.
  struct Object {
    std::string path;
  };
  // A SPIR-V module.
  struct SpirV {
    std::string path;
  };

  using Variant = std::variant<Native, Object, SpirV>;
  Variant value;

  const std::string& path() const;
};

void debug_write(std::string& out, const CodegenResult& result);

// Runs the backend of `module.target` and gives what it produced, or the
// backend's error message unchanged. `link_libs`, `opt_level` and `cpp` reach
// only the C backend.
common::Result<CodegenResult> generate(const mir::ir::MirModule& module, std::string_view output,
                                       const std::vector<std::string>& link_libs, std::string_view opt_level,
                                       bool cpp);

}  // namespace codegen
