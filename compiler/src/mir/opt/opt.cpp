/*
 * Runs the four passes on each function in a fixed order, so each pass sees what the one before it
 * left; only the folding widths depend on the target.
 */
#include "mir/opt/opt.hpp"

#include "mir/opt/const_fold.hpp"
#include "mir/opt/loop_opt.hpp"
#include "mir/opt/reorder.hpp"
#include "mir/opt/vectorize.hpp"

namespace mir::opt {

void optimize_function(mir::ir::MirFunction& function, driver::target::Target target) {
  // On the GPU, Int and Float are 32 bits wide.
  const_fold::fold_constants(function, target == driver::target::Target::Gpu ? const_fold::Widths::Bits32
                                                                             : const_fold::Widths::Bits64);
  loop_opt::optimize_loops(function);
  vectorize::vectorize(function);
  // Layout runs last because it renumbers every block and rewrites each terminator to the new
  // positions.
  reorder::optimize_layout(function);
}

void optimize(mir::ir::MirModule& module) {
  for (mir::ir::MirFunction& function : module.functions) optimize_function(function, module.target);
}

}  // namespace mir::opt
