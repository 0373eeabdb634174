#pragma once

// Forward-mode differentiation of one MIR function. Neither program calls
// it: it belongs to the compiler library's interface, for programs that link
// `tavc_compiler` and add the function it builds to their module.
//
// For a function f the pass builds a new, separate function "{f}_grad" with
// f's parameter types and the result type F64. Called with the arguments of
// f, it returns the derivative of f's result at those arguments along one
// direction, the seeds (see `AutodiffPass`). f itself is only read.
//
// How the gradient function computes. It runs f's own instructions, effects
// included, with f's own blocks and branches, so loops and branches follow
// f's values; beside every F64 value that depends on a seeded parameter it
// computes that value's tangent (its derivative along the direction), and
// beside every variable that can hold such a value a tangent variable. It
// returns the tangent of the value f returns. Integer, truth and string
// values have tangent 0, and so has every value that does not depend on a
// seeded parameter. A function whose result type is not F64 converts the
// value it returns, so its gradient function returns 0; a store into a
// truth or text variable converts likewise, so such a variable's tangent is
// 0. Rules exist for F64 constants, variables, loads and stores, +, -, *, /,
// % and negation, and for the math builtins with a derivative: AbsF, MinF,
// MaxF, ClampF, Sin, Cos, Tan, Asin, Acos, Atan, Atan2, Sqrt, Pow, Exp, Log,
// Log2, Log10, Frac, Lerp, DegToRad, RadToDeg, Hypot and ToFloat. SignF and the builtins with an integer result (Floor,
// Ceil, Round, Trunc, ...) are constant wherever they have a derivative, so
// their tangent is 0. Where two pieces of a builtin meet (AbsF at 0, MinF and
// MaxF at equal arguments, ClampF at its bounds) the tangent is that of the
// piece the builtin itself returns there. An argument whose tangent is 0
// contributes exactly 0, also where the builtin's partial derivative by it
// is infinite or undefined (Sqrt at 0, Atan2 and Hypot at the origin, Pow at
// base 0, ...); Pow(0, y) by y is 0 for y > 0.
//
// A quiet NaN says that the derivative cannot be computed:
// - the result depends on a call of a user function, or of a builtin
//   without a rule (RandomRange, ...), whose arguments depend on a seeded
//   parameter: such calls are not differentiated, their tangent is NaN;
// - f has no blocks, or returns without a value;
// - Pow(0, y) by y with y <= 0, where 0^y jumps or is infinite.
// Calls are recognised by name: a call of a builtin's name is differentiated
// as that builtin.
//
// The result keeps every invariant of the MIR: f's blocks keep their
// positions and ids, blocks the rules need (a choice between two tangents)
// are appended after them, each value is defined once, f's values and
// variables keep their numbers and new ones are numbered past f's highest,
// and every tangent variable is declared next to its variable, before any
// load or store of it. The entry block still opens with f's parameter
// pairs, so `mir::ir::argument_values` binds the arguments as for f. A
// program function with its own Phi instructions gets a Phi for each
// tangent beside them.

#include <cstddef>
#include <cstdint>
#include <map>

#include "common/short_string.hpp"
#include "mir/ir.hpp"

namespace mir::ad {

// The differentiation pass and its direction.
struct AutodiffPass {
  // The seed of each parameter, by its source name, as recorded by
  // `with_seed`. The tangent of an F64 parameter starts at its seed, and at 0
  // when it has none. When no parameter of the function has a seed, the
  // first F64 parameter starts at 1 and every other at 0, which gives the
  // partial derivative along that parameter. Seeds of parameters that are
  // not F64 are ignored, as are seeds of names that are not parameters.
  std::map<common::ShortString, std::uint32_t> seeds;
  // Set to 1 by `differentiate`; forward mode is the only mode, so the pass
  // does not read it.
  std::size_t mode = 0;

  // Records `seed` for `name`, replacing an earlier seed of that name, and
  // hands the pass back.
  AutodiffPass with_seed(common::ShortString name, std::uint32_t seed) &&;
  AutodiffPass with_seed(common::ShortString name, std::uint32_t seed) const&;

  // Builds the gradient function of `function` (see the top of this file).
  // Does not change the pass.
  mir::ir::MirFunction run(const mir::ir::MirFunction& function) const;
};

// `run` of a pass without seeds and with `mode` 1: the derivative along the
// first F64 parameter.
mir::ir::MirFunction differentiate(const mir::ir::MirFunction& function);

}  // namespace mir::ad
