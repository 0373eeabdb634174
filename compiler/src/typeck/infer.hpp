#pragma once

// Type inference: checks a parsed program against the type environment. The
// check is shallow: some node kinds are not looked into, types are compared
// as inferred (type variables are not resolved first), and variables live in
// one flat table for the whole program.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// How a call of a function's own name inside its body is refused when no
// earlier function has that name (the name is bound only after the body):
// as an undefined name, "Undefined variable: {}", as the rules say; or, for
// the GPU, which refuses what it cannot run by naming the construct, as
// "recursion cannot run on the GPU: function {} calls itself".
enum class SelfCall : std::uint8_t { Undefined, GpuRecursion };

// `infer_expr` on a program's root, with its own calls refused as `self_call`
// says, and typed as the generated code types it: a function without a
// written result returns the type its returns give (numbers and truth values
// meeting as Float when one is a Float, else as Int; a text only with texts;
// anything else left a type variable), and Int arithmetic with an operand
// that is a type variable gives a fresh type variable rather than Int.
TypeResult<Type> infer_program(const parser::ast::AstArena& arena, parser::ast::NodeId root, TypeEnv& env,
                               SelfCall self_call);

// What the entry function's result becomes, which decides the results it
// may have: on a CPU it is the exit status (an Int, a Bool or nothing); in a
// GPU kernel it is the element each invocation writes, which holds a Float
// as well.
enum class EntryResult : std::uint8_t { ExitStatus, KernelElement };

// A second look at a program that `infer_expr` accepted, with an environment
// prepared as for it, before anything is generated from the program: the
// entry function "main" must take no parameters and have a result that
// `entry` allows; then the rules of `infer_expr` run again over the whole
// tree, also inside the nodes they do not look into (method calls, field
// accesses, indexing, for-loops, tensor literals, and the bodies of
// entities, systems, actors, handlers, views and states). On this look a
// method call is a call of the named function with the object as its first
// argument, only named functions can be called, and a declaration annotated
// with a primitive type must agree with its initialiser. A function with
// parameters written without a type is checked again for each call that
// gives them types, with those types and with the definitions in force where
// the function stands; a call of it whose copy's returns decide the result
// has that result's type. Results and arithmetic are typed as for
// `infer_program`. Its errors carry the line and column of the nearest
// enclosing call, declaration or function.
TypeResult<Type> check_program(const parser::ast::AstArena& arena, parser::ast::NodeId root, TypeEnv& env,
                               EntryResult entry, SelfCall self_call = SelfCall::Undefined);

// A function with parameters written without a type runs as one copy for
// each distinct set of types its calls pass them (Float, Bool, String, and
// Int for anything else); a program that needs more copies of one function
// than this is refused.
inline constexpr std::size_t max_copies_per_function = 64;

// The refusal of a call that asks for one copy of `function` too many.
std::string too_many_copies(std::string_view function);

// The type a written annotation stands for; "_" takes a fresh type variable.
// Never fails.
Type type_expr_to_type(const parser::ast::TypeExpr& annotation, TypeEnv& env);

}  // namespace typeck::infer
