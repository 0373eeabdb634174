#pragma once

// The MIR lowering: one HirFunction becomes one MirFunction. Expressions
// flatten into numbered values, structured control flow into basic blocks,
// source variables into MIR variables read by Load and written by Store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/short_string.hpp"
#include "hir/ir.hpp"
#include "mir/ir.hpp"

namespace mir::lower {

using common::ShortString;
using mir::ir::BlockIndex;
using mir::ir::MirValue;

// The message of the one lowering failure: a read or write of a name for
// which the function declared no variable.
inline constexpr const char* variable_not_declared = "variable not declared";

// The variables of one function by source name. A name means its newest
// declaration: a declaration inside a block stays visible after the block
// ends, and a later one of the same name takes its place. The names live in
// one flat list with an open-addressing index beside it, so a function's
// variables cost two allocations in all instead of one or two per name.
class VariableTable {
 public:
  struct Variable {
    ShortString name;
    MirValue var = 0;
    mir::ir::MirType ty;  // the type of the newest declaration
  };

  // The newest declaration of `name`, or null when there is none. The
  // pointer stays valid until the next `declare`.
  const Variable* find(std::string_view name) const;

  // Makes `var` of type `ty` the newest declaration of `name`.
  void declare(const ShortString& name, MirValue var, mir::ir::MirType ty);

 private:
  // The slot where `name` lives or would be placed.
  std::size_t slot_of(std::string_view name) const;
  void grow();

  std::vector<Variable> variables_;  // one per name, in order of first declaration
  // Power-of-two many slots, each 0 (empty) or a position in variables_ + 1;
  // kept at most half full.
  std::vector<std::uint32_t> slots_;
};

// The state of one function's lowering; it lives for one lower_function call.
struct MirBuilder {
  VariableTable vars;
  mir::ir::ControlFlowGraph cfg;
  // The block that receives instructions; it changes through enter_block.
  BlockIndex current_block = 0;
  // The current block's instructions so far. Each block is lowered in one
  // stretch, so they are gathered here and move into the block, in a list
  // of exactly their number, when the lowering leaves it: a whole program's
  // MIR stays in memory until the C text is written, and room left over by
  // regrowth would be much of it. (A block entered again would receive its
  // new instructions after its earlier ones.)
  std::vector<mir::ir::MirInst> pending;
  // Values and variables share this counter; a fresh number is its current
  // value, after which it goes up by one.
  std::uint32_t next_value = 0;

  // Runs the whole lowering of `function` on this builder (which should be
  // new) and returns the finished function; the builder's graph moves into
  // the result.
  common::Result<mir::ir::MirFunction> lower(const hir::ir::HirFunction& function);

  // Appends the node's instructions and blocks; returns its value, if any.
  // The instructions are in their blocks when it returns.
  // Works with an explicit stack, so deeply nested HIR cannot exhaust the
  // machine stack.
  common::Result<std::optional<MirValue>> lower_node(const hir::ir::HirNode& node);

  // Takes a fresh number v, appends DeclareVar {v, name, ty}, makes `ty` the
  // name's type and v its newest variable; returns v.
  MirValue declare_var(ShortString name, mir::ir::MirType ty);

  // Takes a fresh number v and appends DeclareVar {v, name, ty} without
  // making v what the name means; returns v.
  MirValue emit_declaration(ShortString name, mir::ir::MirType ty);

  // Appends Load {d, newest variable of name} with a fresh d; returns d.
  // Fails with "variable not declared" when the name has no variable.
  common::Result<MirValue> read_var(const ShortString& name);

  // Appends Store {newest variable of name, value}. Fails with "variable not
  // declared" when the name has no variable.
  common::Status write_var(const ShortString& name, MirValue value);

  // Appends `inst`, a MirInst or one of its variants, to the current block.
  // The instruction is built in its place in the list, not moved there.
  template <class Inst>
  void emit(Inst&& inst) {
    current_instructions().emplace_back(std::forward<Inst>(inst));
  }

  // Where the current block's next instruction goes (see `pending`).
  std::vector<mir::ir::MirInst>& current_instructions();

  // Moves the pending instructions into the current block, then makes
  // `block` the current one.
  void enter_block(BlockIndex block);
  // Moves the pending instructions to the end of the current block.
  void flush_pending();

  // Lowers each node in order and returns their values; a node without a
  // value gets a fresh d with ConstInt {d, 0} in its place.
  common::Result<std::vector<MirValue>> lower_args(const std::vector<hir::ir::HirNode>& args);

  // Takes a fresh number.
  MirValue fresh();
  // Appends an empty block (terminator Unreachable, id = position); returns
  // its index. Does not change the current block.
  BlockIndex new_block();
};

// Lowers one function with a fresh builder.
//
// Incoming arguments: for each parameter the entry block receives
// DeclareVar {v, name, type} and then Store {v, a}, where a is the next
// number and no instruction defines it: a stands for the argument at the
// parameter's position (see mir::ir::argument_values).
//
// Print and PrintLine without arguments: there is nothing to print, so the
// call prints the empty text: a fresh e with ConstString {e, ""}, then the
// call's own value d with Print {newline, e, d, Str}. PrintLine() therefore
// writes just a line break and Print() writes nothing.
common::Result<mir::ir::MirFunction> lower_function(const hir::ir::HirFunction& function);

// Float -> F64, Bool -> Bool, String -> Str, Tensor -> Array {dims, element},
// Optional -> Ptr(inner); Int, Null, Function, Named and Infer -> I64.
mir::ir::MirType lower_type(const hir::ir::HirType& type);

}  // namespace mir::lower
