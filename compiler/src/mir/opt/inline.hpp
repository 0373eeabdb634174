#pragma once

// The inliner: a pass over a whole module, offered to programs that link the
// compiler library (neither tavc nor quib runs it; the optimiser's own four
// passes do not include it).
//
// Which calls it inlines: the call sites are listed for every function in
// list order, every block in index order and every instruction in order, and
// handled from the last to the first. A site is inlined when its callee is a
// function of the module (the first in list order with the call's name, so
// calls of builtins and of functions defined elsewhere stay calls), the
// inliner's depth is below 3, and the callee has at most 20 instructions
// over all its blocks. Sizes are those before the pass, and every inlined
// site receives the callee's body as it was before the pass, so the order of
// handling changes nothing and a small function that calls itself has that
// call inlined once, the copy calling the function again.
//
// How a site is inlined, keeping the program's meaning:
// - The block holding the call ends at the call and jumps to a copy of the
//   callee's blocks; the instructions after the call move into a new block
//   that continues the caller, with the block's old terminator.
// - The copy's values, variables and blocks get fresh numbers; the values
//   standing for the callee's incoming arguments become the call's
//   arguments, so each parameter variable is initialised from its argument.
// - When the call has a destination, a variable declared at the site receives
//   the result: it starts at 0 (what a return without a value gives), every
//   return of the copy stores its value into it and jumps to the continuing
//   block, which opens by loading it into the call's destination.
// - The call itself is replaced by `MirInst::Inlined` with the call's
//   arguments and without a destination, a record of where a call was
//   inlined; the destination now belongs to the load, so every value is still
//   defined once. The backends emit nothing for the record.
// - The new blocks are placed right after the block they split, so every
//   block id still equals its position, the entry stays block 0, and a
//   variable declared above its loads and stores in block order still is.
//   Phi entries that named the split block now name the block that ends
//   with its old terminator.
// A selected callee that cannot be copied soundly stays a call: a function
// without blocks, one whose entry block does not open by initialising each
// parameter from its incoming argument, or a call whose argument count
// differs from the callee's parameter count.
//
// The pass takes time linear in the size of the module and of the copies it
// makes (each at most 20 instructions).
//
// The names `inline_` (namespace and operation) carry a trailing underscore
// because `inline` is a C++ keyword.

#include <cstddef>
#include <cstdint>

#include "mir/ir.hpp"

namespace mir::opt::inline_ {

// Call sites whose callee has more instructions than this stay calls.
inline constexpr std::size_t max_callee_instructions = 20;

// No site is inlined once the nesting depth has reached this.
inline constexpr std::uint32_t max_depth = 3;

struct Inliner {
  // The nesting depth; `optimize_inline` starts at 0 and nothing changes it.
  std::uint32_t depth = 0;

  // The pass on `module`, in place (see the top of this header). Cannot fail.
  void inline_(mir::ir::MirModule& module) const;
};

// Runs an inliner of depth 0 on `module`.
void optimize_inline(mir::ir::MirModule& module);

}  // namespace mir::opt::inline_
