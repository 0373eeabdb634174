#pragma once

#include <gtest/gtest.h>

#include <string>
#include <cstddef>
#include <utility>
#include <vector>

#include "driver/builtins.hpp"
#include "driver/target.hpp"
#include "hir/lower.hpp"
#include "mir/ir.hpp"
#include "mir/lower.hpp"
#include "mir/opt/opt.hpp"
#include "parser/grammar.hpp"

namespace test_support {

// A source program through the parser and both lowerings, as a build does
// it: the first function named "main" goes first, the others keep their
// order. `functions` holds the HIR of the module's functions, in the same
// order. A failing stage is reported to the running test and leaves out what
// it could not make.
struct LoweredProgram {
  mir::ir::MirModule module;
  std::vector<hir::ir::HirFunction> functions;
};

inline LoweredProgram lower_program(const std::string& source, driver::target::Target target) {
  LoweredProgram program;
  program.module.name = "main";
  program.module.target = target;
  auto parsed = parser::grammar::parse_program(source);
  if (!parsed.ok()) {
    ADD_FAILURE() << parsed.error();
    return program;
  }
  auto converted = hir::lower::from_parser_ast(parsed->arena, driver::session::builtin_names());
  if (!converted.ok()) {
    ADD_FAILURE() << converted.error();
    return program;
  }
  bool entry_placed = false;
  for (auto& function : converted->functions) {
    auto lowered = mir::lower::lower_function(function);
    if (!lowered.ok()) {
      ADD_FAILURE() << lowered.error();
      continue;
    }
    const bool entry = !entry_placed && function.name == "main";
    const auto at = entry ? 0 : program.functions.size();
    entry_placed = entry_placed || entry;
    program.module.functions.insert(program.module.functions.begin() + static_cast<std::ptrdiff_t>(at),
                                    std::move(*lowered));
    program.functions.insert(program.functions.begin() + static_cast<std::ptrdiff_t>(at), std::move(function));
  }
  return program;
}

// `lower_program`'s module, each function optimised unless `optimised` is
// false.
inline mir::ir::MirModule lower_source(const std::string& source, driver::target::Target target,
                                       bool optimised = true) {
  mir::ir::MirModule module = lower_program(source, target).module;
  if (!optimised) return module;
  for (mir::ir::MirFunction& function : module.functions) mir::opt::optimize_function(function, target);
  return module;
}

}  // namespace test_support
