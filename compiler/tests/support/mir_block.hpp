#pragma once

#include <utility>
#include <vector>

#include "mir/ir.hpp"

namespace test_support {

// A hand-made basic block with its id.
inline mir::ir::BasicBlock block(std::vector<mir::ir::MirInst> instructions, mir::ir::Terminator terminator,
                                 mir::ir::BlockIndex id) {
  mir::ir::BasicBlock b;
  b.instructions = std::move(instructions);
  b.terminator = std::move(terminator);
  b.id = id;
  return b;
}

}  // namespace test_support
