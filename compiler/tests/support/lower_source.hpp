#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "driver/target.hpp"
#include "hir/lower.hpp"
#include "mir/ir.hpp"
#include "mir/lower.hpp"
#include "mir/opt/opt.hpp"
#include "parser/grammar.hpp"

namespace test_support {

// A source program through the parser, both lowerings and the optimiser
// (unless `optimised` is false), as a build does it: the first function
// named "main" goes first, the others keep their order. A failing stage is
// reported to the running test and leaves out what it could not make.
inline mir::ir::MirModule lower_source(const std::string& source, driver::target::Target target,
                                       bool optimised = true) {
  mir::ir::MirModule module;
  module.name = "main";
  module.target = target;
  auto parsed = parser::grammar::parse_program(source);
  if (!parsed.ok()) {
    ADD_FAILURE() << parsed.error();
    return module;
  }
  auto converted = hir::lower::from_parser_ast(parsed->arena);
  if (!converted.ok()) {
    ADD_FAILURE() << converted.error();
    return module;
  }
  bool entry_placed = false;
  for (const auto& function : converted->functions) {
    auto lowered = mir::lower::lower_function(function);
    if (!lowered.ok()) {
      ADD_FAILURE() << lowered.error();
      continue;
    }
    if (optimised) mir::opt::optimize_function(*lowered);
    if (!entry_placed && function.name == "main") {
      entry_placed = true;
      module.functions.insert(module.functions.begin(), std::move(*lowered));
    } else {
      module.functions.push_back(std::move(*lowered));
    }
  }
  return module;
}

}  // namespace test_support
