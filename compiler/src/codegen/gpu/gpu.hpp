#pragma once

// The GPU backend: a MIR module as a binary SPIR-V module (version 1.6,
// 32-bit little-endian words). Every MIR function becomes one SPIR-V
// function with the local size 64 x 1 x 1 after a fixed prelude of
// capabilities, types, pointer types, constants and one decorated variable.
// Ids come from one counter; operand names get an id the first time they are
// seen, module-wide, so literal operands such as "0" are ids too. The module
// is not meant for a SPIR-V consumer (blocks have no branch instructions and
// there is no entry point); it only has to be well formed word by word.

#include <cstdint>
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

// A type tag; the writer only tells Void from everything else.
enum class GpuMirType : std::uint8_t { Float = 1, Void = 3 };

// A tag with up to three operand names. Tags without a name here (4, 6, 7,
// 11, 14, 15) belong to instructions nothing produces; the writer skips them.
struct GpuMirInst {
  enum Tag : std::uint8_t {
    Nop = 0,
    Declare = 1,   // name, type name
    Copy = 2,      // dest, src; writes nothing
    FMul = 3,      // dest, lhs, rhs
    UMod = 5,      // dest, lhs, rhs
    VecFMul = 8,   // dest, lhs, rhs
    VecUMod = 9,   // dest, lhs, rhs
    Dot = 10,      // dest, lhs, rhs
    Load = 12,     // dest, src
    Store = 13,    // dest, src
    Barrier = 16,  // no operands
  };

  std::uint8_t tag = Nop;
  ShortString a;
  ShortString b;
  ShortString c;
};

struct GpuBasicBlock {
  std::vector<GpuMirInst> insts;
  ShortString label;  // "bb{}" with the MIR block's id; not written
  // False when the MIR block ended in a return: the block then closes with
  // the return instruction.
  bool falls_through = true;
};

struct WorkgroupSize {
  std::uint32_t x = 64;
  std::uint32_t y = 1;
  std::uint32_t z = 1;
};

struct GpuMirFunction {
  GpuMirType ret_type = GpuMirType::Void;
  std::string name;
  std::vector<std::pair<ShortString, GpuMirType>> params;  // left empty
  std::vector<GpuBasicBlock> blocks;
  std::vector<ShortString> names;  // left empty
  WorkgroupSize workgroup_size;
};

struct GpuMirModule {
  std::string name;
  std::vector<GpuMirFunction> functions;
};

// The writer's state while one module is built.
struct SpvBuilder {
  std::vector<std::uint32_t> words;
  std::vector<std::pair<std::uint32_t, std::string>> ext_inst_imports;  // (id, set name)
  std::unordered_map<ShortString, std::uint32_t, common::FxHash, std::equal_to<>> value_ids;
  std::uint32_t next_id = 1;

  // Takes the current `next_id` and moves the counter on.
  std::uint32_t fresh_id();
  // The id of an operand name, given a fresh one the first time it is seen.
  std::uint32_t id_of(const ShortString& name);
  // OpConstant of `type_id` holding `value`; returns its fresh id.
  std::uint32_t constant_int(std::uint32_t type_id, std::uint32_t value);
  // OpConstant of `type_id` holding `value` as a single-precision pattern.
  std::uint32_t constant_float(std::uint32_t type_id, double value);
  // OpTypePointer of `storage_class` to `pointee`; returns its fresh id.
  std::uint32_t type_pointer(std::uint32_t storage_class, std::uint32_t pointee);
};

// The GPU form of a module; cannot fail.
GpuMirModule convert_module(const mir::ir::MirModule& module);

// Every word of the module, bound included.
std::vector<std::uint32_t> module_words(const GpuMirModule& module);

// The file name for an output path: `output` itself when it ends with
// ".spv", else `output` with ".spv" appended.
std::string spirv_path(std::string_view output);

// Writes the module's words to `spirv_path(output)` and returns that path, or
// "failed to write SPIR-V: {}" with the system's error text.
common::Result<std::string> generate(const GpuMirModule& module, std::string_view output);

}  // namespace codegen::gpu
