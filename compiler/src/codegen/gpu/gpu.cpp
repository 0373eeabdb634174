#include "codegen/gpu/gpu.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "codegen/cmir.hpp"

namespace codegen::gpu {

namespace {

using mir::ir::MirInst;
using mir::ir::Terminator;

// Opcodes with their word counts in the high half, as the module writes them.
constexpr std::uint32_t op_capability = 0x00020011;
constexpr std::uint32_t op_ext_inst_import = 0x0006000B;
constexpr std::uint32_t op_memory_model = 0x0003000E;
constexpr std::uint32_t op_type_void = 0x00020013;
constexpr std::uint32_t op_type_bool = 0x00020014;
constexpr std::uint32_t op_type_float = 0x00030016;
constexpr std::uint32_t op_type_int = 0x00040015;
constexpr std::uint32_t op_type_vector = 0x00040017;
constexpr std::uint32_t op_type_matrix = 0x00040018;
constexpr std::uint32_t op_type_pointer = 0x00040020;
constexpr std::uint32_t op_constant = 0x0004002B;
constexpr std::uint32_t op_variable = 0x0004003B;
constexpr std::uint32_t op_decorate = 0x00040047;
constexpr std::uint32_t op_type_function = 0x00030021;
constexpr std::uint32_t op_function = 0x00050036;
constexpr std::uint32_t op_execution_mode = 0x00060010;
constexpr std::uint32_t op_label = 0x000200F8;
constexpr std::uint32_t op_return = 0x000100FD;
constexpr std::uint32_t op_function_end = 0x00010038;
constexpr std::uint32_t op_fmul = 0x00050085;
constexpr std::uint32_t op_umod = 0x00050089;
constexpr std::uint32_t op_dot = 0x00050094;
constexpr std::uint32_t op_load = 0x0004003D;
constexpr std::uint32_t op_store = 0x0003003E;
constexpr std::uint32_t op_control_barrier = 0x000400E0;

constexpr std::uint32_t decoration_builtin = 11;
constexpr std::uint32_t builtin_global_invocation_id = 28;

// The prelude's ids, fixed by the order in which it takes them.
constexpr std::uint32_t id_void = 2;
constexpr std::uint32_t id_f32 = 4;
constexpr std::uint32_t id_vec4 = 7;
constexpr std::uint32_t id_ptr_function_f32 = 9;  // P0
constexpr std::uint32_t id_ptr_input_f32 = 13;    // P1

std::string value_name(mir::ir::MirValue value) { return "v" + std::to_string(value); }

GpuMirInst make(std::uint8_t tag, ShortString a = {}, ShortString b = {}, ShortString c = {}) {
  return GpuMirInst{tag, std::move(a), std::move(b), std::move(c)};
}

GpuMirInst convert_inst(const MirInst& inst) {
  return std::visit(
      [](const auto& i) -> GpuMirInst {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, MirInst::DeclareVar>) {
          return make(GpuMirInst::Declare, value_name(i.var), "Float");
        } else if constexpr (std::is_same_v<T, MirInst::Load>) {
          return make(GpuMirInst::Copy, value_name(i.dest), value_name(i.var));
        } else if constexpr (std::is_same_v<T, MirInst::Store>) {
          return make(GpuMirInst::Store, value_name(i.var), value_name(i.value));
        } else if constexpr (std::is_same_v<T, MirInst::Binary>) {
          return make(GpuMirInst::FMul, value_name(i.dest), value_name(i.lhs), value_name(i.rhs));
        } else if constexpr (std::is_same_v<T, MirInst::Unary>) {
          const char* lhs = i.op == mir::ir::HirUnaryOp::Neg ? "0" : "~0";
          return make(GpuMirInst::FMul, value_name(i.dest), lhs, value_name(i.operand));
        } else if constexpr (std::is_same_v<T, MirInst::ConstInt>) {
          return make(GpuMirInst::FMul, value_name(i.dest), std::to_string(i.value), "0");
        } else if constexpr (std::is_same_v<T, MirInst::ConstFloat>) {
          return make(GpuMirInst::FMul, value_name(i.dest), codegen::float_text(i.value), "0.0");
        } else if constexpr (std::is_same_v<T, MirInst::ConstBool>) {
          return make(GpuMirInst::FMul, value_name(i.dest), i.value ? "1.0" : "0.0", "0.0");
        } else {
          // Calls, strings, phis, hints, prints and inlining marks have no GPU
          // form.
          return make(GpuMirInst::Nop);
        }
      },
      inst.value);
}

// A literal string operand: its bytes and a terminating zero, four to a word,
// low byte first, the last word padded with zeros.
void append_string(std::vector<std::uint32_t>& words, std::string_view text) {
  std::uint32_t word = 0;
  std::size_t filled = 0;
  for (char c : text) {
    word |= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << (8 * filled);
    if (++filled == 4) {
      words.push_back(word);
      word = 0;
      filled = 0;
    }
  }
  // The zero terminator falls into the word being filled (a fresh one when the
  // text filled its last word exactly).
  words.push_back(word);
}

void append_inst(SpvBuilder& b, const GpuMirInst& inst) {
  auto binary = [&](std::uint32_t opcode, std::uint32_t type) {
    // Ids are taken in operand order: dest, lhs, rhs.
    std::uint32_t dest = b.id_of(inst.a);
    std::uint32_t lhs = b.id_of(inst.b);
    std::uint32_t rhs = b.id_of(inst.c);
    b.words.insert(b.words.end(), {opcode, type, dest, lhs, rhs});
  };
  switch (inst.tag) {
    case GpuMirInst::Declare: {
      std::uint32_t id = b.id_of(inst.a);
      b.words.insert(b.words.end(), {op_variable, id_ptr_function_f32, id, 0});
      return;
    }
    case GpuMirInst::FMul: return binary(op_fmul, id_f32);
    case GpuMirInst::UMod: return binary(op_umod, id_f32);
    case GpuMirInst::VecFMul: return binary(op_fmul, id_vec4);
    case GpuMirInst::VecUMod: return binary(op_umod, id_vec4);
    case GpuMirInst::Dot: return binary(op_dot, id_f32);
    case GpuMirInst::Load: {
      std::uint32_t dest = b.id_of(inst.a);
      std::uint32_t src = b.id_of(inst.b);
      b.words.insert(b.words.end(), {op_load, id_f32, dest, src});
      return;
    }
    case GpuMirInst::Store: {
      std::uint32_t dest = b.id_of(inst.a);
      std::uint32_t src = b.id_of(inst.b);
      b.words.insert(b.words.end(), {op_store, dest, src});
      return;
    }
    case GpuMirInst::Barrier: b.words.insert(b.words.end(), {op_control_barrier, 2, 2, 0x100}); return;
    default:
      // Nop, Copy and the tags nothing produces write nothing.
      return;
  }
}

void append_function(SpvBuilder& b, const GpuMirFunction& function) {
  std::uint32_t ret = function.ret_type == GpuMirType::Void ? id_void : id_f32;
  std::uint32_t type_id = b.fresh_id();
  b.words.insert(b.words.end(), {op_type_function, type_id, ret});
  std::uint32_t function_id = b.fresh_id();
  b.words.insert(b.words.end(), {op_function, ret, function_id, 0, type_id});
  // One id is taken and written nowhere.
  b.fresh_id();
  const auto& size = function.workgroup_size;
  b.words.insert(b.words.end(), {op_execution_mode, function_id, 17, size.x, size.y, size.z});
  for (const auto& block : function.blocks) {
    // The label takes the second of two ids; the first is never used.
    std::uint32_t label = b.next_id + 1;
    b.next_id += 2;
    b.words.insert(b.words.end(), {op_label, label});
    for (const auto& inst : block.insts) append_inst(b, inst);
    if (!block.falls_through) b.words.push_back(op_return);
  }
  b.words.push_back(op_function_end);
}

}  // namespace

std::uint32_t SpvBuilder::fresh_id() { return next_id++; }

std::uint32_t SpvBuilder::id_of(const ShortString& name) {
  auto found = value_ids.find(name);
  if (found != value_ids.end()) return found->second;
  std::uint32_t id = fresh_id();
  value_ids.emplace(name, id);
  return id;
}

std::uint32_t SpvBuilder::constant_int(std::uint32_t type_id, std::uint32_t value) {
  std::uint32_t id = fresh_id();
  words.insert(words.end(), {op_constant, type_id, id, value});
  return id;
}

std::uint32_t SpvBuilder::constant_float(std::uint32_t type_id, double value) {
  std::uint32_t id = fresh_id();
  words.insert(words.end(), {op_constant, type_id, id, std::bit_cast<std::uint32_t>(static_cast<float>(value))});
  return id;
}

std::uint32_t SpvBuilder::type_pointer(std::uint32_t storage_class, std::uint32_t pointee) {
  std::uint32_t id = fresh_id();
  words.insert(words.end(), {op_type_pointer, id, storage_class, pointee});
  return id;
}

GpuMirModule convert_module(const mir::ir::MirModule& module) {
  GpuMirModule out;
  out.name = module.name.str();
  out.functions.reserve(module.functions.size());
  for (const auto& function : module.functions) {
    GpuMirFunction converted;
    converted.ret_type = GpuMirType::Void;
    converted.name = function.name.str();
    converted.workgroup_size = WorkgroupSize{64, 1, 1};
    converted.blocks.reserve(function.cfg.blocks.size());
    for (const auto& block : function.cfg.blocks) {
      GpuBasicBlock gpu_block;
      gpu_block.label = "bb" + std::to_string(block.id);
      gpu_block.falls_through = !std::holds_alternative<Terminator::Return>(block.terminator.value);
      gpu_block.insts.reserve(block.instructions.size());
      for (const auto& inst : block.instructions) gpu_block.insts.push_back(convert_inst(inst));
      converted.blocks.push_back(std::move(gpu_block));
    }
    out.functions.push_back(std::move(converted));
  }
  return out;
}

std::vector<std::uint32_t> module_words(const GpuMirModule& module) {
  SpvBuilder b;
  auto& w = b.words;
  // Header; word 3 (the bound) is filled in at the end.
  w.insert(w.end(), {0x07230203, 0x00010600, 0x00010000, 0, 0});
  for (std::uint32_t capability : {1u, 9u, 10u, 11u, 44u}) w.insert(w.end(), {op_capability, capability});

  std::uint32_t glsl = b.fresh_id();
  w.insert(w.end(), {op_ext_inst_import, glsl});
  append_string(w, "GLSL.std.450");
  b.ext_inst_imports.emplace_back(glsl, "GLSL.std.450");
  w.insert(w.end(), {op_memory_model, 1, 0});

  std::uint32_t void_id = b.fresh_id();
  w.insert(w.end(), {op_type_void, void_id});
  std::uint32_t bool_id = b.fresh_id();
  w.insert(w.end(), {op_type_bool, bool_id});
  std::uint32_t f32 = b.fresh_id();
  w.insert(w.end(), {op_type_float, f32, 32});
  std::uint32_t f64 = b.fresh_id();
  w.insert(w.end(), {op_type_float, f64, 64});
  std::uint32_t i32 = b.fresh_id();
  w.insert(w.end(), {op_type_int, i32, 32, 1});
  std::uint32_t vec4 = b.fresh_id();
  w.insert(w.end(), {op_type_vector, vec4, f32, 4});
  std::uint32_t mat4 = b.fresh_id();
  w.insert(w.end(), {op_type_matrix, mat4, vec4, 4});

  b.type_pointer(0, f32);
  b.type_pointer(0, vec4);
  b.type_pointer(2, f32);
  b.type_pointer(12, f32);
  std::uint32_t p1 = b.type_pointer(1, f32);
  b.type_pointer(3, f32);

  b.constant_float(f32, 0.0);
  b.constant_float(f32, 1.0);
  for (std::uint32_t value : {0u, 1u, 64u, 256u}) b.constant_int(i32, value);
  WorkgroupSize size = module.functions.empty() ? WorkgroupSize{64, 1, 1} : module.functions.front().workgroup_size;
  for (std::uint32_t value : {size.x, size.y, size.z}) b.constant_int(i32, value);

  std::uint32_t variable = b.fresh_id();
  w.insert(w.end(), {op_variable, p1, variable, 7});
  // The variable is the invocation's global id: decoration BuiltIn (11) with
  // GlobalInvocationId (28). A decoration that takes no operand here would
  // leave the word 28 over and make the module unreadable.
  w.insert(w.end(), {op_decorate, variable, decoration_builtin, builtin_global_invocation_id});

  for (const auto& function : module.functions) append_function(b, function);
  w[3] = b.next_id;
  return std::move(b.words);
}

std::string spirv_path(std::string_view output) {
  if (output.size() >= 4 && output.ends_with(".spv")) return std::string(output);
  return std::string(output) + ".spv";
}

common::Result<std::string> generate(const GpuMirModule& module, std::string_view output) {
  std::vector<std::uint32_t> words = module_words(module);
  std::string bytes;
  bytes.reserve(words.size() * 4);
  for (std::uint32_t word : words) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((word >> shift) & 0xFF));
  }
  std::string path = spirv_path(output);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return common::Error{"failed to write SPIR-V: " + std::string(std::strerror(errno))};
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) return common::Error{"failed to write SPIR-V: " + std::string(std::strerror(errno))};
  return path;
}

}  // namespace codegen::gpu
