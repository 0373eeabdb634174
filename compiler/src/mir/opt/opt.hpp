#pragma once

// The MIR optimiser: four passes that change each function in place, always
// in the same order, whatever optimisation level the command line gave (the
// level only reaches the C compiler). No pass can fail. Afterwards every
// block's id equals its position again and the entry is block 0.

#include "mir/ir.hpp"

namespace mir::opt {

// Constant folding, loop-invariant hoisting, vectorisation hints, block
// layout, in this order, on one function.
void optimize_function(mir::ir::MirFunction& function);

// The same four passes on every function of the module, in list order.
void optimize(mir::ir::MirModule& module);

}  // namespace mir::opt
