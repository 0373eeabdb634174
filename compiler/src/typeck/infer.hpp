#pragma once

// Type inference: checks a parsed program against the type environment. The
// check is shallow: some node kinds are not looked into, types are compared
// as inferred (type variables are not resolved first), and variables live in
// one flat table for the whole program.

#include "parser/ast.hpp"
#include "typeck/context.hpp"
#include "typeck/unify.hpp"

namespace typeck::infer {

using context::Type;
using context::TypeEnv;
using unify::TypeError;
using unify::TypeResult;

// The type of `node` (a new value) or the first type error, which ends
// inference; bindings made before an error stay in `env`. Called once on the
// root of a program, it walks the whole tree.
TypeResult<Type> infer_expr(const parser::ast::AstArena& arena, parser::ast::NodeId node, TypeEnv& env);

// The type a written annotation stands for; "_" takes a fresh type variable.
// Never fails.
Type type_expr_to_type(const parser::ast::TypeExpr& annotation, TypeEnv& env);

}  // namespace typeck::infer
