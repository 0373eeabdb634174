#pragma once

// The MIR optimiser: four passes that change each function in place, always
// in the same order, whatever optimisation level the command line gave (the
// level only reaches the C compiler). No pass can fail. Afterwards every
// block's id equals its position again and the entry is block 0.

#include "driver/target.hpp"
#include "mir/ir.hpp"

namespace mir::opt {

// Constant folding, loop-invariant hoisting, vectorisation hints, block
// layout, in this order, on one function built for `target`: folding
// computes in the widths the target's program computes in.
void optimize_function(mir::ir::MirFunction& function,
                       driver::target::Target target = driver::target::Target::Native);

// The same four passes on every function of the module, in list order, for
// the module's target.
void optimize(mir::ir::MirModule& module);

}  // namespace mir::opt
