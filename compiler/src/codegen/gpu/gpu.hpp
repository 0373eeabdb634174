#pragma once

// The GPU backend: a MIR module as a binary SPIR-V module (version 1.6,
// 32-bit little-endian words) that a Vulkan implementation accepts as a
// compute shader.
//
// On the GPU, Int is a signed 32-bit integer, Float a 32-bit float and Bool a
// truth value: the types every Vulkan device has. Every MIR function becomes
// one SPIR-V function with its own parameters and result, its branches and
// loops in structured form. The module's entry point "main" is a GLCompute
// kernel of local size 64 x 1 x 1 (the first function's size): each
// invocation calls the program's main and writes its result to element
// GlobalInvocationId.x of the one storage buffer (descriptor set 0, binding
// 0), a runtime array of 32-bit elements: Float as a float, Int as a signed
// integer, Bool as 0 or 1.
//
// What cannot run on a GPU (texts, printing, builtins without a GPU
// counterpart, recursion) ends the conversion with a message naming the
// construct and the function it stands in.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/short_string.hpp"
#include "mir/ir.hpp"

namespace codegen::gpu {

using common::ShortString;

// The type of a value on the GPU.
enum class GpuMirType : std::uint8_t { Float = 1, Int = 2, Void = 3, Bool = 4 };

// A tag with up to three operand names: `a` is the name an instruction
// defines (or the variable it writes), `b` and `c` its first two operands.
// Tags 4, 6, 7, 11, 14 and 15 are kept free; the writer skips them.
struct GpuMirInst {
  enum Tag : std::uint8_t {
    Nop = 0,
    Declare = 1,   // variable a of type `ty`
    Copy = 2,      // a names the same value as b; writes nothing
    FMul = 3,      // a = b * c, as floats of type `ty`
    UMod = 5,      // a = b % c, unsigned, of type `ty`
    VecFMul = 8,   // a = b * c, four floats
    VecUMod = 9,   // a = b % c, four floats
    Dot = 10,      // a = dot(b, c)
    Load = 12,     // a = the content of variable b, of type `ty`
    Store = 13,    // variable a := b
    Barrier = 16,  // no operands
    Op = 17,       // a = the SPIR-V instruction `code` of type `ty` over b, c and `more`
    Ext = 18,      // a = the GLSL.std.450 instruction `code` of type `ty` over b, c and `more`
    Call = 19,     // a = the function named b (the first of that name) called with `more`; type `ty`
    Const = 20,    // a = the constant of type `ty` whose value b reads as text ("5", "2.5", "true")
    Undef = 21,    // a = an undefined value of type `ty`: a value that nothing defines
  };

  std::uint8_t tag = Nop;
  ShortString a;
  ShortString b;
  ShortString c;
  GpuMirType ty = GpuMirType::Float;
  std::uint16_t code = 0;
  std::vector<ShortString> more;  // operands after b and c; all arguments of a call
};

// How a block ends. Block targets are positions in the function's block list.
struct GpuTerminator {
  enum Kind : std::uint8_t { Goto, Branch, Return, Unreachable };
  Kind kind = Unreachable;
  // The condition of a Branch (a Bool) or the returned value (empty: none).
  ShortString value;
  std::size_t then_block = 0;  // also the target of a Goto
  std::size_t else_block = 0;
};

struct GpuBasicBlock {
  std::vector<GpuMirInst> insts;
  ShortString label;  // "bb{}" with the MIR block's id; not written
  // False when the MIR block ended in a return.
  bool falls_through = true;
  GpuTerminator terminator;
};

struct WorkgroupSize {
  std::uint32_t x = 64;
  std::uint32_t y = 1;
  std::uint32_t z = 1;
};

struct GpuMirFunction {
  GpuMirType ret_type = GpuMirType::Void;
  std::string name;
  // The value that stands for each argument, with its type.
  std::vector<std::pair<ShortString, GpuMirType>> params;
  std::vector<GpuBasicBlock> blocks;  // the entry is block 0
  std::vector<ShortString> names;     // left empty
  WorkgroupSize workgroup_size;
};

struct GpuMirModule {
  std::string name;
  std::vector<GpuMirFunction> functions;  // the program's main first
};

// The writer's state while one module is built. `words` collects the
// module's types, constants and global variables; the other sections of
// the module are kept apart until the module is put together.
struct SpvBuilder {
  std::vector<std::uint32_t> words;
  std::vector<std::uint32_t> annotations;
  std::vector<std::uint32_t> code;
  std::vector<std::pair<std::uint32_t, std::string>> ext_inst_imports;  // (id, set name)
  // The ids of the value names of the function being written.
  std::unordered_map<ShortString, std::uint32_t, common::FxHash, std::equal_to<>> value_ids;
  // Types and constants made on demand, each once: keyed by their words
  // after the result id.
  std::map<std::vector<std::uint32_t>, std::uint32_t> made;
  std::uint32_t next_id = 1;

  // Takes the current `next_id` and moves the counter on.
  std::uint32_t fresh_id();
  // The id of a value name of the current function, given a fresh one the
  // first time it is seen.
  std::uint32_t id_of(const ShortString& name);
  // OpConstant of `type_id` holding `value`; returns its fresh id.
  std::uint32_t constant_int(std::uint32_t type_id, std::uint32_t value);
  // OpConstant of `type_id` holding `value` as a single-precision pattern.
  std::uint32_t constant_float(std::uint32_t type_id, double value);
  // OpTypePointer of `storage_class` to `pointee`; returns its fresh id.
  std::uint32_t type_pointer(std::uint32_t storage_class, std::uint32_t pointee);
};

// The GPU form of a module, or a message naming the first construct that
// cannot run on a GPU and the function it stands in.
common::Result<GpuMirModule> convert_module(const mir::ir::MirModule& module);

// Every word of the module, bound included; an error when a function's
// branches cannot be put in structured form (control flow entering a loop
// elsewhere than at its head, or a loop left for two different places),
// which no Zelk program produces.
common::Result<std::vector<std::uint32_t>> module_words(const GpuMirModule& module);

// The file name for an output path: `output` itself when it ends with
// ".spv", else `output` with ".spv" appended.
std::string spirv_path(std::string_view output);

// Writes the module's words to `spirv_path(output)` and returns that path, or
// "failed to write SPIR-V: {}" with the system's error text.
common::Result<std::string> generate(const GpuMirModule& module, std::string_view output);

}  // namespace codegen::gpu
