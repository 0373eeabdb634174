#pragma once

// Types for what the program leaves unwritten. A parameter without a type
// annotation lowers to the MIR's catch-all integer, and so does a result
// without one; passing a text or a float through them would reinterpret its
// bits. Here every call of a function with unannotated parameters reaches a
// copy of that function made for the types of its arguments, and every
// unannotated result takes the type of the values the function returns. The
// types are the ones the C text gives the values, so the copies and the
// calls agree with what the backends write.

#include <cstddef>
#include <vector>

#include "common/result.hpp"
#include "hir/ir.hpp"
#include "mir/ir.hpp"
#include "typeck/infer.hpp"

namespace codegen {

// What a function leaves unwritten: one flag per parameter, in order, and
// one for the result.
struct Unannotated {
  std::vector<bool> params;
  bool result = false;
};

// What `function` leaves unwritten.
Unannotated unannotated_parts(const hir::ir::HirFunction& function);

// Works on `module` in place; `unannotated` describes its functions by
// position. A function called with the integer type (or nothing better) in
// every unannotated parameter is that call's target itself; each other
// distinct set of argument types gets one copy, appended to the module,
// named after the function and the types (e.g. "show__s" for a text) and
// made unique among the module's names. Functions nobody calls keep the
// integer type. Fails when one function returns a text in one place and a
// number in another, or would need more than `max_copies_per_function`
// copies, with a message naming the function.
//
// Calls only ever reach functions declared before their caller (type
// checking sees to it), so making the copies comes to an end.
common::Status type_unannotated(mir::ir::MirModule& module, const std::vector<Unannotated>& unannotated);

// The most copies one function gets, the function itself for calls that
// pass only integers counting as one; a program that needs more is refused
// with a message asking for type annotations. Type checking refuses such a
// program first, at the call; this holds where it could not see the types.
inline constexpr std::size_t max_copies_per_function = typeck::infer::max_copies_per_function;

// The entry function's result is the program's exit status, so the result
// of the module's first function (written, or taken from what it returns),
// and every value it returns, must be a whole number, a truth value or
// nothing as an exit status, and a float as well as a kernel's element; any
// other is refused with a message naming its type. The synthetic entry made
// of a program's top level is checked the same way.
common::Status check_entry_result(const mir::ir::MirModule& module, typeck::infer::EntryResult result);

}  // namespace codegen
