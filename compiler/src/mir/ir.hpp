#pragma once

// The mid-level IR: every function as a control-flow graph of basic blocks,
// each a list of flat instructions over numbered values, closed by one
// terminator. The MIR lowering produces it, the optimiser changes it in place
// and the backends read it. Everything is owned by value: a module owns its
// functions, a function its graph, a graph its blocks, a block its
// instructions; nothing is shared and nothing refers back.
//
// Tagged unions follow the HIR's form: a struct holding
// `std::variant<...> value` whose alternatives are plain structs named as the
// variants, in variant order, so `value.index()` is the variant's number.
//
// Invariants every producer keeps and every reader may rely on:
// - A block index is a position in `ControlFlowGraph::blocks`; terminator
//   targets and the blocks of Phi entries are block indices.
// - Each block's `id` equals its position; the backends print labels "bb{id}".
// - `entry` is 0.
// - Values and variables of one function share one counter from 0, so a
//   number is never both; each value is the destination of at most one
//   instruction. Values that live across blocks travel through variables.
// - Every variable a Load or Store names is declared by one DeclareVar of the
//   same function, appended before that Load or Store.
// - Incoming arguments: for the parameter at position i the lowering declares
//   a variable and stores into it a value that no instruction defines; that
//   value stands for the argument the caller passed at position i.
//   `argument_values` finds these values, so a backend binds each one to its
//   parameter "p{i}" (see there).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/short_string.hpp"
#include "driver/target.hpp"
#include "hir/ir.hpp"

namespace mir::ir {

using common::ShortString;
using hir::ir::HirBinOp;
using hir::ir::HirUnaryOp;

// The number of a value (the result of one instruction) or of a variable (a
// mutable slot declared by DeclareVar, read by Load, written by Store).
using MirValue = std::uint32_t;

// A block's position in its graph's block list.
using BlockIndex = std::size_t;

namespace detail {
// True when T is one of the listed types; limits the converting constructors
// below to the variant's own alternatives.
template <class T, class... Alternatives>
concept OneOf = (std::is_same_v<T, Alternatives> || ...);
}  // namespace detail

// The text form of a value: "v{}" with the number in decimal.
std::string value_text(MirValue value);

// A mid-level type. Copying deep-copies: Ptr and Array get a fresh pointee.
// Copying, comparing and destroying walk nested pointers without recursion,
// so a deeply nested type cannot exhaust the stack.
struct MirType {
  // 64-bit signed integer; also the type of everything without a better one.
  struct I64 {};
  struct F64 {};
  struct Bool {};
  // A string; the backends treat it as a pointer to bytes.
  struct Str {};
  struct Ptr {
    std::unique_ptr<MirType> pointee;

    Ptr() = default;
    explicit Ptr(MirType pointee_type);
    Ptr(const Ptr& other);
    Ptr& operator=(const Ptr& other);
    Ptr(Ptr&&) noexcept = default;
    Ptr& operator=(Ptr&&) noexcept = default;
    ~Ptr();
  };
  struct Array {
    std::size_t size = 0;
    std::unique_ptr<MirType> element;

    Array() = default;
    Array(std::size_t count, MirType element_type);
    Array(const Array& other);
    Array& operator=(const Array& other);
    Array(Array&&) noexcept = default;
    Array& operator=(Array&&) noexcept = default;
    ~Array();
  };
  // No value; the lowering never makes it.
  struct Void {};

  using Variant = std::variant<I64, F64, Bool, Str, Ptr, Array, Void>;
  Variant value;

  MirType() : value(I64{}) {}
  template <class T>
    requires detail::OneOf<std::remove_cvref_t<T>, I64, F64, Bool, Str, Ptr, Array, Void>
  MirType(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, a variant converts to its union
  MirType(const MirType& other);
  MirType& operator=(const MirType& other);
  // Moves and the destructor are defined out of line: inlined, the moves of
  // the variant trip the compiler's maybe-uninitialized warning in optimised
  // sanitizer builds.
  MirType(MirType&&) noexcept;
  MirType& operator=(MirType&&) noexcept;
  ~MirType();

  // Shorthands for the composite variants.
  static MirType ptr(MirType pointee);
  static MirType array(std::size_t size, MirType element);
};

// The deep copy of a type (what the copy constructor does).
MirType clone(const MirType& type);

// Structural equality: same variants, same sizes, same nested types.
bool operator==(const MirType& a, const MirType& b);

// A mid-level instruction. "dest" fields name the value an instruction
// defines, "var" fields name variables.
struct MirInst {
  // Declares variable `var` of type `ty` under the source name `name`.
  struct DeclareVar {
    MirValue var = 0;
    ShortString name;
    MirType ty;
  };
  // dest := current content of variable `var`.
  struct Load {
    MirValue dest = 0;
    MirValue var = 0;
  };
  // Variable `var` := `value`.
  struct Store {
    MirValue var = 0;
    MirValue value = 0;
  };
  struct Binary {
    HirBinOp op = HirBinOp::Add;
    MirValue dest = 0;
    MirValue lhs = 0;
    MirValue rhs = 0;
  };
  struct Unary {
    HirUnaryOp op = HirUnaryOp::Neg;
    MirValue dest = 0;
    MirValue operand = 0;
  };
  // A call of the function named `func`; the result goes to `dest` when set.
  struct Call {
    std::optional<MirValue> dest;
    ShortString func;
    std::vector<MirValue> args;
  };
  struct ConstInt {
    MirValue dest = 0;
    std::int64_t value = 0;
  };
  struct ConstFloat {
    MirValue dest = 0;
    double value = 0.0;
  };
  // The text without quotes.
  struct ConstString {
    MirValue dest = 0;
    ShortString value;
  };
  struct ConstBool {
    MirValue dest = 0;
    bool value = false;
  };
  // An SSA join: (value, predecessor block) pairs. No pass creates one; the
  // SSA construction appends entries to existing ones.
  struct Phi {
    MirValue dest = 0;
    std::vector<std::pair<MirValue, BlockIndex>> incoming;
  };
  // An annotation at the head of a loop header; computes nothing.
  struct VectorHint {
    std::uint32_t width = 4;
    std::uint32_t mem_op_count = 0;
    std::uint64_t trip_count = 0;  // 0: no known count
  };
  // Prints `arg`, whose type is `ty`, and a line break when `newline` is set.
  struct Print {
    bool newline = false;
    MirValue arg = 0;
    std::optional<MirValue> dest;
    MirType ty;
  };
  // Marks a call site that the inliner replaced.
  struct Inlined {
    std::optional<MirValue> dest;
    std::vector<MirValue> args;
  };

  using Variant = std::variant<DeclareVar, Load, Store, Binary, Unary, Call, ConstInt, ConstFloat, ConstString,
                               ConstBool, Phi, VectorHint, Print, Inlined>;
  Variant value;

  template <class T>
    requires detail::OneOf<std::remove_cvref_t<T>, DeclareVar, Load, Store, Binary, Unary, Call, ConstInt, ConstFloat,
                           ConstString, ConstBool, Phi, VectorHint, Print, Inlined>
  MirInst(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, a variant converts to its union
};

// The end of a basic block. A new block starts with Unreachable.
struct Terminator {
  struct Goto {
    BlockIndex target = 0;
  };
  // Control goes to `then_block` when `cond` is true, else to `else_block`.
  struct Branch {
    MirValue cond = 0;
    BlockIndex then_block = 0;
    BlockIndex else_block = 0;
  };
  struct Return {
    std::optional<MirValue> value;
  };
  struct Unreachable {};

  using Variant = std::variant<Goto, Branch, Return, Unreachable>;
  Variant value;

  Terminator() : value(Unreachable{}) {}
  template <class T>
    requires detail::OneOf<std::remove_cvref_t<T>, Goto, Branch, Return, Unreachable>
  Terminator(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, a variant converts to its union
};

struct BasicBlock {
  std::vector<MirInst> instructions;  // executed in order
  Terminator terminator;
  BlockIndex id = 0;  // equals the block's position in its graph
};

struct ControlFlowGraph {
  std::vector<BasicBlock> blocks;
  BlockIndex entry = 0;

  // Goto gives [target]; Branch gives [then, else], both even when equal;
  // Return and Unreachable give []. `block` must name an existing block.
  std::vector<BlockIndex> successors(BlockIndex block) const;

  // The positions, in block order, of every block whose Goto or Branch leads
  // to `block`, each listed once. `block` need not exist.
  std::vector<BlockIndex> predecessors(BlockIndex block) const;

  // Appends `block` unchanged (its id is not adjusted) and returns the index
  // it received.
  BlockIndex add_block(BasicBlock block);
};

struct MirFunction {
  ShortString name;              // the source function name
  std::vector<MirType> params;   // one per parameter, in declaration order
  MirType ret_type;
  ControlFlowGraph cfg;
};

struct MirModule {
  ShortString name;                      // the session always gives "main"
  std::vector<MirFunction> functions;    // the entry function "main" first
  driver::target::Target target;
};

// The value standing for each incoming argument, by parameter position: the
// lowering opens the entry block with, for each parameter in order,
// DeclareVar {variable, name, type} then Store {variable, argument}, where no
// instruction defines the argument value. Parameter i therefore gets variable
// 2i and argument value 2i+1. This reads those pairs back from the entry
// block; a backend names the parameters "p0", "p1", ... and binds each
// returned value to the parameter at the same position before the body
// runs. The list is shorter than `params` only for a function not made by the
// lowering whose entry block does not open with such pairs.
std::vector<MirValue> argument_values(const MirFunction& function);

// Calls `visit` with every value and variable number that `inst` reads, as a
// reference into the instruction (`Inst` is MirInst or const MirInst), so a
// pass may renumber through it.
template <class Inst, class Visit>
  requires std::is_same_v<std::remove_const_t<Inst>, MirInst>
void for_each_operand(Inst& inst, Visit&& visit) {
  std::visit(
      [&](auto& i) {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, MirInst::Load>) {
          visit(i.var);
        } else if constexpr (std::is_same_v<I, MirInst::Store>) {
          visit(i.value);
        } else if constexpr (std::is_same_v<I, MirInst::Binary>) {
          visit(i.lhs);
          visit(i.rhs);
        } else if constexpr (std::is_same_v<I, MirInst::Unary>) {
          visit(i.operand);
        } else if constexpr (std::is_same_v<I, MirInst::Call> || std::is_same_v<I, MirInst::Inlined>) {
          for (auto& arg : i.args) visit(arg);
        } else if constexpr (std::is_same_v<I, MirInst::Phi>) {
          for (auto& entry : i.incoming) visit(entry.first);
        } else if constexpr (std::is_same_v<I, MirInst::Print>) {
          visit(i.arg);
        }
      },
      inst.value);
}

// Calls `visit` with every number `inst` names: what it defines, the
// variable a store writes, and what it reads.
template <class Inst, class Visit>
  requires std::is_same_v<std::remove_const_t<Inst>, MirInst>
void for_each_value(Inst& inst, Visit&& visit) {
  std::visit(
      [&](auto& i) {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, MirInst::DeclareVar> || std::is_same_v<I, MirInst::Store>) {
          visit(i.var);
        } else if constexpr (requires { i.dest.has_value(); }) {
          if (i.dest) visit(*i.dest);  // calls, prints and inlined marks may define nothing
        } else if constexpr (requires { i.dest; }) {
          visit(i.dest);
        }
      },
      inst.value);
  for_each_operand(inst, visit);
}

// Calls `visit` with the value a terminator reads, if any.
template <class End, class Visit>
  requires std::is_same_v<std::remove_const_t<End>, Terminator>
void for_each_value(End& end, Visit&& visit) {
  if (auto* branch = std::get_if<Terminator::Branch>(&end.value)) visit(branch->cond);
  if (auto* ret = std::get_if<Terminator::Return>(&end.value); ret && ret->value) visit(*ret->value);
}

// One past the highest number `function` names anywhere, so that numbers
// from there on are fresh; 0 for a function that names none.
MirValue value_limit(const MirFunction& function);

// Debug texts by the toolchain's one scheme (common/debug_text.hpp).
void debug_write(std::string& out, const MirType& type);
void debug_write(std::string& out, const MirInst& inst);
void debug_write(std::string& out, const Terminator& terminator);
void debug_write(std::string& out, const BasicBlock& block);
void debug_write(std::string& out, const ControlFlowGraph& cfg);
void debug_write(std::string& out, const MirFunction& function);
void debug_write(std::string& out, const MirModule& module);

// Readable one-line texts, as used by the dump below: a type as "i64",
// "f64", "bool", "str", "void", "ptr<T>" or "array<T; N>"; an instruction as
// e.g. "v3 = add v1, v2"; a terminator as e.g. "branch v4, bb1, bb2".
std::string type_text(const MirType& type);
std::string inst_text(const MirInst& inst);
std::string terminator_text(const Terminator& terminator);

// A readable listing of a function for tests and people:
//   fn add(i64, i64) -> i64 {
//   bb0:
//     declare v0 a: i64
//     store v0, v1
//     ...
//     return v7
//   }
// Each block prints its label from its id, its instructions indented by two
// spaces, then its terminator. A module prints its functions one after the
// other, separated by blank lines.
std::string dump_function(const MirFunction& function);
std::string dump_module(const MirModule& module);

}  // namespace mir::ir
