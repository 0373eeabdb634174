#pragma once

// The builtin function table: the functions every Zelk program may call
// without declaring them, bound into the type environment before inference.

#include <vector>

#include "common/short_string.hpp"
#include "typeck/context.hpp"

namespace driver::session {

// Binds the 134 builtin signatures into `env`, one `bind_fn` per entry, in
// the table's order. Print and then PrintLine take a type variable of their
// own, drawn from the environment's counter (0 and 1 on a fresh one).
void register_builtins(typeck::context::TypeEnv& env);

// The names `register_builtins` binds, in the same order.
std::vector<common::ShortString> builtin_names();

}  // namespace driver::session
