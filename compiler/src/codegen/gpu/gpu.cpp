/*
 * Turns a GPU MIR module into a SPIR-V compute module and writes it, low byte first, to a `.spv`
 * file. `Writer` fills the separate streams of an `SpvBuilder`: ext-inst imports, annotations,
 * `words` for types, constants and globals, and `code` for function bodies. `module_words` then
 * joins these streams behind a header, in the section order the module format requires. The
 * prelude must run first on a new builder, because the rest of the file uses its fixed ids as
 * constants. Next come the function ids, the names, the result buffer, the bodies and finally the
 * kernel entry point. The kernel passes each invocation's x index to the first function and stores
 * its result.
 */
#include "codegen/gpu/gpu.hpp"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "codegen/gpu/structure.hpp"
#include "common/debug_text.hpp"
#include "platform/files.hpp"

namespace codegen::gpu {

namespace {

// Opcodes with their word counts in the high half, as the module writes them.
constexpr std::uint32_t op_undef = 0x00030001;
constexpr std::uint32_t op_name = 0x00000005;  // the word count depends on the name
constexpr std::uint32_t op_capability = 0x00020011;
constexpr std::uint32_t op_ext_inst_import = 0x0006000B;
constexpr std::uint32_t op_memory_model = 0x0003000E;
constexpr std::uint32_t op_entry_point = 0x0000000F;  // the word count depends on the interface
constexpr std::uint32_t op_execution_mode = 0x00060010;
constexpr std::uint32_t op_type_void = 0x00020013;
constexpr std::uint32_t op_type_bool = 0x00020014;
constexpr std::uint32_t op_type_float = 0x00030016;
constexpr std::uint32_t op_type_int = 0x00040015;
constexpr std::uint32_t op_type_vector = 0x00040017;
constexpr std::uint32_t op_type_matrix = 0x00040018;
constexpr std::uint32_t op_type_runtime_array = 0x0003001D;
constexpr std::uint32_t op_type_struct = 0x0003001E;
constexpr std::uint32_t op_type_pointer = 0x00040020;
constexpr std::uint32_t op_type_function = 0x00000021;  // the word count depends on the parameters
constexpr std::uint32_t op_constant_true = 0x00030029;
constexpr std::uint32_t op_constant_false = 0x0003002A;
constexpr std::uint32_t op_constant = 0x0004002B;
constexpr std::uint32_t op_function = 0x00050036;
constexpr std::uint32_t op_function_parameter = 0x00030037;
constexpr std::uint32_t op_function_end = 0x00010038;
constexpr std::uint32_t op_function_call = 0x00000039;  // the word count depends on the arguments
constexpr std::uint32_t op_variable = 0x0004003B;
constexpr std::uint32_t op_load = 0x0004003D;
constexpr std::uint32_t op_store = 0x0003003E;
constexpr std::uint32_t op_access_chain = 0x00060041;
constexpr std::uint32_t op_decorate = 0x00040047;
constexpr std::uint32_t op_member_decorate = 0x00050048;
constexpr std::uint32_t op_composite_extract = 0x00050051;
constexpr std::uint32_t op_ext_inst = 0x0000000C;  // the word count depends on the operands
constexpr std::uint32_t op_fmul = 0x00050085;
constexpr std::uint32_t op_umod = 0x00050089;
constexpr std::uint32_t op_dot = 0x00050094;
constexpr std::uint32_t op_select = 0x000600A9;
constexpr std::uint32_t op_control_barrier = 0x000400E0;
constexpr std::uint32_t op_loop_merge = 0x000400F6;
constexpr std::uint32_t op_selection_merge = 0x000300F7;
constexpr std::uint32_t op_label = 0x000200F8;
constexpr std::uint32_t op_branch = 0x000200F9;
constexpr std::uint32_t op_branch_conditional = 0x000400FA;
constexpr std::uint32_t op_return = 0x000100FD;
constexpr std::uint32_t op_return_value = 0x000200FE;
constexpr std::uint32_t op_unreachable = 0x000100FF;

// Enumerant values written as operands of the capability, memory model, entry point and execution
// mode instructions.
constexpr std::uint32_t capability_shader = 1;
constexpr std::uint32_t capability_image_1d = 44;
constexpr std::uint32_t addressing_logical = 0;
constexpr std::uint32_t memory_model_glsl450 = 1;
constexpr std::uint32_t execution_model_gl_compute = 5;
constexpr std::uint32_t execution_mode_local_size = 17;

// Storage classes used in pointer types and in the last operand of each variable.
constexpr std::uint32_t storage_input = 1;
constexpr std::uint32_t storage_uniform = 2;
constexpr std::uint32_t storage_output = 3;
constexpr std::uint32_t storage_function = 7;
constexpr std::uint32_t storage_buffer = 12;

// Decorations written into the annotations stream.
constexpr std::uint32_t decoration_block = 2;
constexpr std::uint32_t decoration_array_stride = 6;
constexpr std::uint32_t decoration_builtin = 11;
constexpr std::uint32_t decoration_binding = 33;
constexpr std::uint32_t decoration_descriptor_set = 34;
constexpr std::uint32_t decoration_offset = 35;
constexpr std::uint32_t decoration_no_contraction = 42;
constexpr std::uint32_t builtin_global_invocation_id = 28;

// Scope Workgroup; semantics WorkgroupMemory with AcquireRelease, the
// ordering a Vulkan barrier over workgroup memory needs.
constexpr std::uint32_t scope_workgroup = 2;
constexpr std::uint32_t semantics_workgroup_acquire_release = 0x108;

// The prelude's ids, fixed by the order in which it takes them.
constexpr std::uint32_t id_glsl = 1;
// Tracing the prelude, `id_glsl` is 1, the seven types are 2 to 8, the six pointers 9 to 14, and
// float 0 and 1 are 15 and 16. The i32 constants 0, 1, 64 and 256 are 17 to 20, and the three size
// constants 21 to 23. This numbering only holds if a new builder's first fresh id is 1.
constexpr std::uint32_t id_void = 2;
constexpr std::uint32_t id_bool = 3;
constexpr std::uint32_t id_f32 = 4;
constexpr std::uint32_t id_u32 = 5;
constexpr std::uint32_t id_i32 = 6;
constexpr std::uint32_t id_vec4 = 7;
constexpr std::uint32_t id_i32_zero = 17;
// The invocation variable takes 24 before its vector type and pointer are made, so those two get
// 25 and 26.
constexpr std::uint32_t id_global_invocation_id = 24;

// Replaces the count half of a preset opcode word, e.g. `words_opcode(op_decorate, 3)` turns
// 0x00040047 into 0x00030047.
std::uint32_t words_opcode(std::uint32_t opcode, std::size_t count) {
  return static_cast<std::uint32_t>(count << 16) | (opcode & 0xFFFF);
}

// A literal string operand: its bytes and a terminating zero, four to a word,
// low byte first, the last word padded with zeros.
void append_string(std::vector<std::uint32_t>& words, std::string_view text) {
  // For example, "main" fills one word exactly and then gets a whole zero word, while "abc" fits
  // in one word with the terminator as its top byte.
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

// Float arithmetic is computed as written, each operation rounded on its
// own as on the CPU targets: a driver may otherwise fuse a product into a
// sum, or replace a formula by one of its own instructions (a + (b - a) * t
// by its interpolation, x - trunc(x) by its fraction), whose results differ
// for infinities, NaNs and the sign of a zero.
bool float_arithmetic(std::uint32_t opcode) {
  constexpr std::uint32_t f_negate = 127, f_add = 129, f_sub = 131, f_mul = 133, f_div = 136, f_rem = 140;
  // Only `Op` instructions are checked here, against their raw opcode.
  return opcode == f_negate || opcode == f_add || opcode == f_sub || opcode == f_mul || opcode == f_div ||
         opcode == f_rem;
}

// `Void`, and any value not listed, maps to the void type id.
std::uint32_t type_id(GpuMirType type) {
  switch (type) {
    case GpuMirType::Float: return id_f32;
    case GpuMirType::Int: return id_i32;
    case GpuMirType::Bool: return id_bool;
    case GpuMirType::Void: break;
  }
  return id_void;
}

// Emits into `b`. `function_ids` follows the order of `module.functions` by index, and
// `function_by_name` is used to resolve calls.
struct Writer {
  SpvBuilder& b;
  std::unordered_map<std::string, std::uint32_t> function_by_name;  // the first function of each name
  std::vector<std::uint32_t> function_ids;

  // A type made once: `key` is its opcode word and its operands.
  std::uint32_t type(std::vector<std::uint32_t> key) {
    auto found = b.made.find(key);
    if (found != b.made.end()) return found->second;
    std::uint32_t id = b.fresh_id();
    b.words.push_back(key[0]);
    b.words.push_back(id);
    b.words.insert(b.words.end(), key.begin() + 1, key.end());
    b.made.emplace(std::move(key), id);
    return id;
  }

  // Prelude pointers are registered in `made`, so e.g. `pointer(storage_function, id_f32)` returns
  // 9 rather than a new type.
  std::uint32_t pointer(std::uint32_t storage_class, std::uint32_t pointee) {
    return type({op_type_pointer, storage_class, pointee});
  }

  // Example: return i32 with parameters {f32, i32} gives the key {count 5 | 0x21, 6, 4, 6}, i.e.
  // opcode, result, return type and two parameters.
  std::uint32_t function_type(std::uint32_t ret, const std::vector<std::uint32_t>& params) {
    std::vector<std::uint32_t> key{words_opcode(op_type_function, 3 + params.size()), ret};
    key.insert(key.end(), params.begin(), params.end());
    return type(std::move(key));
  }

  // A constant made once, or an undefined value of a type.
  std::uint32_t constant(std::uint32_t opcode, std::uint32_t type_id, std::optional<std::uint32_t> value) {
    std::vector<std::uint32_t> key{opcode, type_id};
    if (value) key.push_back(*value);
    auto found = b.made.find(key);
    if (found != b.made.end()) return found->second;
    std::uint32_t id = b.fresh_id();
    b.words.insert(b.words.end(), {opcode, type_id, id});
    if (value) b.words.push_back(*value);
    b.made.emplace(std::move(key), id);
    return id;
  }

  // Text that does not parse yields 0. Bool text other than "true" gives false, and `Void` falls
  // through to the int path. As an example, "-1" is stored as 0xFFFFFFFF, and a value outside the
  // int32 range wraps modulo 2^32.
  std::uint32_t constant_of(GpuMirType type, std::string_view text) {
    std::string digits(text);
    switch (type) {
      case GpuMirType::Bool: return constant(text == "true" ? op_constant_true : op_constant_false, id_bool, {});
      case GpuMirType::Float: {
        float value = static_cast<float>(std::strtod(digits.c_str(), nullptr));
        return constant(op_constant, id_f32, std::bit_cast<std::uint32_t>(value));
      }
      case GpuMirType::Int:
      case GpuMirType::Void: break;
    }
    auto value = static_cast<std::int32_t>(std::strtoll(digits.c_str(), nullptr, 10));
    return constant(op_constant, id_i32, std::bit_cast<std::uint32_t>(value));
  }

  // Registers a type or constant of the prelude, so later requests reuse it.
  void known(std::vector<std::uint32_t> key, std::uint32_t id) { b.made.emplace(std::move(key), id); }

  // Must be the first thing done on a new builder; otherwise the fixed ids above no longer match.
  void prelude(WorkgroupSize size) {
    auto& w = b.words;
    std::uint32_t glsl = b.fresh_id();
    b.ext_inst_imports.emplace_back(glsl, "GLSL.std.450");

    // The types in the prelude's order. The fifth id is an unsigned 32-bit
    // integer, the component type of the invocation id; a 64-bit float would
    // need a capability that many devices lack.
    const std::vector<std::vector<std::uint32_t>> types = {
        {op_type_void}, {op_type_bool}, {op_type_float, 32}, {op_type_int, 32, 0}, {op_type_int, 32, 1},
        {op_type_vector, id_f32, 4}, {op_type_matrix, id_vec4, 4}};
    // The order matters: the vector key refers to `id_f32` and the matrix key to `id_vec4`, so
    // both of those must already hold these ids.
    for (const auto& key : types) type(key);

    // Pointer types in the prelude's order. Variables of a function live in
    // the Function storage class, so the first two pointers point there.
    for (auto [storage_class, pointee] : {std::pair{storage_function, id_f32}, std::pair{storage_function, id_vec4},
                                          std::pair{storage_uniform, id_f32}, std::pair{storage_buffer, id_f32},
                                          std::pair{storage_input, id_f32}, std::pair{storage_output, id_f32}}) {
      // `type_pointer` bypasses the dedup map, so the id it just took (`next_id - 1`) is
      // registered by hand.
      b.type_pointer(storage_class, pointee);
      known({op_type_pointer, storage_class, pointee}, b.next_id - 1);
    }

    std::uint32_t zero_f = b.constant_float(id_f32, 0.0);
    // The value 0 as key is the bit pattern of +0.0f, so a later request for 0.0 reuses 15.
    known({op_constant, id_f32, 0}, zero_f);
    std::uint32_t one_f = b.constant_float(id_f32, 1.0);
    known({op_constant, id_f32, std::bit_cast<std::uint32_t>(1.0f)}, one_f);
    // Registered so that, e.g., `constant_of(Int, "1")` in the kernel returns 18 and makes no new
    // constant.
    for (std::uint32_t value : {0u, 1u, 64u, 256u}) known({op_constant, id_i32, value}, b.constant_int(id_i32, value));
    // These are not registered; they take ids 21 to 23, which keeps the invocation variable at 24.
    for (std::uint32_t value : {size.x, size.y, size.z}) b.constant_int(id_i32, value);

    // The invocation's global id: an input vector of three unsigned
    // integers. Its id is the prelude's last; the types it needs come after.
    std::uint32_t variable = b.fresh_id();
    // Made through `type`, so the kernel's later request for the same vector gets this id back.
    std::uint32_t uvec3 = type({op_type_vector, id_u32, 3});
    // The pointer type goes into `w` itself, so it is made before the
    // variable's words are placed after it.
    std::uint32_t input_pointer = pointer(storage_input, uvec3);
    w.insert(w.end(), {op_variable, input_pointer, variable, storage_input});
    b.annotations.insert(b.annotations.end(),
                         {op_decorate, variable, decoration_builtin, builtin_global_invocation_id});
    (void)glsl;
  }

  // The storage buffer the kernel writes to: a runtime array of 32-bit
  // elements of `element` (a type id) in descriptor set 0, binding 0.
  std::uint32_t results_buffer(std::uint32_t element) {
    // None of these types are deduplicated, and `module_words` calls this once.
    auto& w = b.words;
    std::uint32_t array = b.fresh_id();
    w.insert(w.end(), {op_type_runtime_array, array, element});
    std::uint32_t block = b.fresh_id();
    w.insert(w.end(), {op_type_struct, block, array});
    std::uint32_t variable = b.fresh_id();
    std::uint32_t buffer_pointer = pointer(storage_buffer, block);
    w.insert(w.end(), {op_variable, buffer_pointer, variable, storage_buffer});
    // Elements are 4 bytes apart, the struct is a Block, its only member starts at offset 0, and
    // the variable sits in descriptor set 0, binding 0.
    b.annotations.insert(b.annotations.end(), {op_decorate, array, decoration_array_stride, 4});
    // Block has no operand, so the preset count of 4 is cut to 3.
    b.annotations.insert(b.annotations.end(), {words_opcode(op_decorate, 3), block, decoration_block});
    b.annotations.insert(b.annotations.end(), {op_member_decorate, block, 0, decoration_offset, 0});
    b.annotations.insert(b.annotations.end(), {op_decorate, variable, decoration_descriptor_set, 0});
    b.annotations.insert(b.annotations.end(), {op_decorate, variable, decoration_binding, 0});
    return variable;
  }

  // `insert_or_assign` lets a later binding of the same name replace an earlier one, so a `Copy`
  // makes its destination share the source's id and writes no instruction.
  void bind(const ShortString& name, std::uint32_t id) { b.value_ids.insert_or_assign(name, id); }

  // An empty result name, e.g. for a call whose value is unused, gets an id that no name can
  // reach.
  std::uint32_t id_or_fresh(const ShortString& name) { return name.empty() ? b.fresh_id() : b.id_of(name); }

  // Names resolve through `id_of`, which creates an id on first mention, so a use that comes
  // before its definition still gets the id the definition writes.
  void instruction(const GpuMirInst& inst) {
    auto& c = b.code;
    // Operands are `b`, then `c` when they are not empty, then every name in `more`.
    auto operands = [&]() {
      std::vector<std::uint32_t> ids;
      for (const ShortString* name : {&inst.b, &inst.c})
        if (!name->empty()) ids.push_back(b.id_of(*name));
      for (const ShortString& name : inst.more) ids.push_back(b.id_of(name));
      return ids;
    };
    auto binary = [&](std::uint32_t opcode, std::uint32_t type) {
      // Ids are taken in operand order: dest, lhs, rhs.
      std::uint32_t dest = b.id_of(inst.a);
      std::uint32_t lhs = b.id_of(inst.b);
      std::uint32_t rhs = b.id_of(inst.c);
      c.insert(c.end(), {opcode, type, dest, lhs, rhs});
    };
    switch (inst.tag) {
      // Copies, constants and undefined values only name an id.
      case GpuMirInst::Copy: return bind(inst.a, b.id_of(inst.b));
      case GpuMirInst::Const: return bind(inst.a, constant_of(inst.ty, inst.b.view()));
      case GpuMirInst::Undef: return bind(inst.a, constant(op_undef, type_id(inst.ty), {}));
      case GpuMirInst::Op: {
        std::uint32_t dest = b.id_of(inst.a);
        std::vector<std::uint32_t> ids = operands();
        // E.g. an opcode with two operands is written as count 5: opcode, type, result and the two
        // operand ids.
        c.insert(c.end(), {words_opcode(inst.code, 3 + ids.size()), type_id(inst.ty), dest});
        c.insert(c.end(), ids.begin(), ids.end());
        // The decoration targets the result id and goes into the annotations stream, which is
        // placed ahead of all code.
        if (float_arithmetic(inst.code)) {
          b.annotations.insert(b.annotations.end(),
                               {words_opcode(op_decorate, 3), dest, decoration_no_contraction});
        }
        return;
      }
      case GpuMirInst::Ext: {
        std::uint32_t dest = b.id_of(inst.a);
        std::vector<std::uint32_t> ids = operands();
        // `inst.code` here is an instruction number in the imported set `id_glsl`, not a core
        // opcode; the count is 5 plus the operands.
        c.insert(c.end(), {words_opcode(op_ext_inst, 5 + ids.size()), type_id(inst.ty), dest, id_glsl, inst.code});
        c.insert(c.end(), ids.begin(), ids.end());
        return;
      }
      case GpuMirInst::Call: {
        // The arguments are only `more`; `b` holds the callee's name.
        std::uint32_t dest = id_or_fresh(inst.a);
        std::vector<std::uint32_t> ids;
        for (const ShortString& name : inst.more) ids.push_back(b.id_of(name));
        auto callee = function_by_name.find(std::string(inst.b.view()));
        std::uint32_t function = callee == function_by_name.end() ? 0 : callee->second;
        c.insert(c.end(), {words_opcode(op_function_call, 4 + ids.size()), type_id(inst.ty), dest, function});
        c.insert(c.end(), ids.begin(), ids.end());
        return;
      }
      case GpuMirInst::FMul: return binary(op_fmul, type_id(inst.ty));
      case GpuMirInst::UMod: return binary(op_umod, type_id(inst.ty));
      // The vector forms always use the vec4 result type, and `Dot` always produces f32, whatever
      // `inst.ty` says.
      case GpuMirInst::VecFMul: return binary(op_fmul, id_vec4);
      case GpuMirInst::VecUMod: return binary(op_umod, id_vec4);
      case GpuMirInst::Dot: return binary(op_dot, id_f32);
      case GpuMirInst::Load: {
        std::uint32_t dest = b.id_of(inst.a);
        std::uint32_t src = b.id_of(inst.b);
        c.insert(c.end(), {op_load, type_id(inst.ty), dest, src});
        return;
      }
      case GpuMirInst::Store: {
        std::uint32_t dest = b.id_of(inst.a);
        std::uint32_t src = b.id_of(inst.b);
        c.insert(c.end(), {op_store, dest, src});
        return;
      }
      case GpuMirInst::Barrier: {
        // Scope and semantics are operands by id.
        std::uint32_t scope = constant(op_constant, id_i32, scope_workgroup);
        std::uint32_t semantics = constant(op_constant, id_i32, semantics_workgroup_acquire_release);
        c.insert(c.end(), {op_control_barrier, scope, scope, semantics});
        return;
      }
      default:
        // Nop, Declare (its variable stands at the function's start) and the
        // tags nothing produces write nothing.
        return;
    }
  }

  // Steps: the block graph is checked and restructured first, then the header, the parameters and
  // an entry block holding the variables are written, followed by every structured node in
  // `s.order`.
  common::Result<void> function(const GpuMirFunction& function, std::uint32_t function_id) {
    // `Return` and `Unreachable` blocks have no successors.
    std::vector<std::vector<std::size_t>> successors(function.blocks.size());
    for (std::size_t i = 0; i < function.blocks.size(); ++i) {
      const GpuTerminator& t = function.blocks[i].terminator;
      if (t.kind == GpuTerminator::Goto) successors[i] = {t.then_block};
      if (t.kind == GpuTerminator::Branch) successors[i] = {t.then_block, t.else_block};
      for (std::size_t target : successors[i]) {
        // Every target is checked before `structure` runs, so it only sees valid indices.
        if (target >= function.blocks.size())
          return common::Error{"block " + function.blocks[i].label.str() + " of function " + function.name +
                               " jumps to a block that does not exist"};
      }
    }
    common::Result<structure::Structure> structured = structure::structure(successors);
    if (!structured) {
      return common::Error{"the control flow of function " + function.name +
                           " cannot be put in structured form: " + structured.error()};
    }
    const structure::Structure& s = *structured;

    // Names are scoped to one function, but `next_id` is never reset, so no two functions share an
    // id.
    b.value_ids.clear();
    auto& c = b.code;
    std::uint32_t ret = type_id(function.ret_type);
    std::vector<std::uint32_t> param_types;
    for (const auto& param : function.params) param_types.push_back(type_id(param.second));
    std::uint32_t signature = function_type(ret, param_types);
    // The function control operand is 0, meaning none.
    c.insert(c.end(), {op_function, ret, function_id, 0, signature});
    // Parameters take their ids before the body, so the body's uses of the same names resolve to
    // them.
    for (const auto& [name, type] : function.params)
      c.insert(c.end(), {op_function_parameter, type_id(type), b.id_of(name)});

    // A block of its own opens the function: it holds every variable, and
    // no branch may lead back to a function's first block.
    c.insert(c.end(), {op_label, b.fresh_id()});
    for (const auto& block : function.blocks) {
      for (const auto& inst : block.insts) {
        // A Declare from any block is placed in the entry block. Repeated names, and names already
        // bound such as parameters, are skipped.
        if (inst.tag != GpuMirInst::Declare || b.value_ids.contains(inst.a)) continue;
        std::uint32_t id = b.id_of(inst.a);
        std::uint32_t variable_pointer = pointer(storage_function, type_id(inst.ty));
        c.insert(c.end(), {op_variable, variable_pointer, id, storage_function});
      }
    }
    // 0 marks a label not yet given; ids are handed out on first reference, so a branch may name a
    // block written later.
    std::vector<std::uint32_t> labels(s.nodes.size(), 0);
    auto label = [&](std::size_t node) {
      if (labels[node] == 0) labels[node] = b.fresh_id();
      return labels[node];
    };
    // The entry label has already been written, so even an empty function needs a terminator
    // there.
    if (function.blocks.empty()) {
      c.push_back(op_unreachable);
      c.push_back(op_function_end);
      return {};
    }
    // The entry block, which holds the variables, jumps to the structured entry node.
    c.insert(c.end(), {op_branch, label(s.entry)});

    for (std::size_t n : s.order) {
      const structure::Node& node = s.nodes[n];
      c.insert(c.end(), {op_label, label(n)});
      switch (node.kind) {
        case structure::Node::LoopHead:
          // Written as merge block, continue target, then loop control 0 (none), directly after
          // the header's label.
          c.insert(c.end(), {op_loop_merge, label(node.merge), label(node.cont), 0});
          c.insert(c.end(), {op_branch, label(node.next)});
          continue;
        case structure::Node::Continue:
        case structure::Node::Bridge:
          c.insert(c.end(), {op_branch, label(node.next)});
          continue;
        case structure::Node::Dead:
          c.push_back(op_unreachable);
          continue;
        case structure::Node::Block:
          break;
      }
      // `node.block` indexes the original blocks; only `Block` nodes carry instructions.
      const GpuBasicBlock& block = function.blocks[node.block];
      for (const auto& inst : block.insts) instruction(inst);
      const GpuTerminator& t = block.terminator;
      switch (t.kind) {
        case GpuTerminator::Goto:
          // `s.edges` maps an original edge to the node that now stands for its target, which may
          // be a bridge or continue node. `at` throws if an edge is missing.
          c.insert(c.end(), {op_branch, label(s.edges.at({node.block, t.then_block}))});
          break;
        case GpuTerminator::Branch: {
          std::size_t yes = s.edges.at({node.block, t.then_block});
          std::size_t no = s.edges.at({node.block, t.else_block});
          // When both arms lead to the same node, a plain branch is written with no selection
          // merge.
          if (yes == no) {
            c.insert(c.end(), {op_branch, label(yes)});
            break;
          }
          if (node.has_merge) c.insert(c.end(), {op_selection_merge, label(node.merge), 0});
          c.insert(c.end(), {op_branch_conditional, b.id_of(t.value), label(yes), label(no)});
          break;
        }
        case GpuTerminator::Return:
          // An empty value means a void return.
          if (t.value.empty()) {
            c.push_back(op_return);
          } else {
            c.insert(c.end(), {op_return_value, b.id_of(t.value)});
          }
          break;
        case GpuTerminator::Unreachable:
          c.push_back(op_unreachable);
          break;
      }
    }
    c.push_back(op_function_end);
    return {};
  }

  // The kernel: each invocation calls the program's main and writes its
  // result to its own element of the storage buffer.
  void kernel(std::uint32_t entry, const GpuMirFunction& main, std::uint32_t main_id, std::uint32_t results,
              std::uint32_t element) {
    // Written after every function body and carrying no parameters, so it can call `main` with any
    // id it was given.
    auto& c = b.code;
    // A void() signature goes through `type`, so it is made only once.
    std::uint32_t signature = function_type(id_void, {});
    c.insert(c.end(), {op_function, id_void, entry, 0, signature});
    c.insert(c.end(), {op_label, b.fresh_id()});
    std::uint32_t uvec3 = type({op_type_vector, id_u32, 3});
    std::uint32_t invocation = b.fresh_id();
    // Loads the built-in at id 24 and takes component 0, the x index, as the buffer slot.
    c.insert(c.end(), {op_load, uvec3, invocation, id_global_invocation_id});
    std::uint32_t x = b.fresh_id();
    c.insert(c.end(), {op_composite_extract, id_u32, x, invocation, 0});
    std::uint32_t result = b.fresh_id();
    // Called with no arguments, so the count is 4: opcode, type, result and function.
    c.insert(c.end(), {words_opcode(op_function_call, 4), type_id(main.ret_type), result, main_id});
    // A void `main` stores nothing.
    if (main.ret_type != GpuMirType::Void) {
      // The element type is i32 here, so true and false are stored as 1 and 0 via a select.
      if (main.ret_type == GpuMirType::Bool) {
        std::uint32_t as_int = b.fresh_id();
        std::uint32_t one = constant_of(GpuMirType::Int, "1");
        c.insert(c.end(), {op_select, id_i32, as_int, result, one, id_i32_zero});
        result = as_int;
      }
      std::uint32_t slot = b.fresh_id();
      std::uint32_t element_pointer = pointer(storage_buffer, element);
      // The indexes are struct member 0, then element x.
      c.insert(c.end(), {op_access_chain, element_pointer, slot, results, id_i32_zero, x});
      c.insert(c.end(), {op_store, slot, result});
    }
    c.push_back(op_return);
    c.push_back(op_function_end);
  }
};

}  // namespace

// Post-increment returns the current id, so `next_id` always stays one past the largest id handed
// out, as the header's bound requires.
std::uint32_t SpvBuilder::fresh_id() { return next_id++; }

// Looks in the current function's name map; on a miss, the name gets a fresh id, which is
// recorded.
std::uint32_t SpvBuilder::id_of(const ShortString& name) {
  auto found = value_ids.find(name);
  if (found != value_ids.end()) return found->second;
  std::uint32_t id = fresh_id();
  value_ids.emplace(name, id);
  return id;
}

// Unlike `Writer::constant`, this does no deduplication; callers register the result with `known`
// themselves.
std::uint32_t SpvBuilder::constant_int(std::uint32_t type_id, std::uint32_t value) {
  std::uint32_t id = fresh_id();
  words.insert(words.end(), {op_constant, type_id, id, value});
  return id;
}

// The double is narrowed to float and stored as its bit pattern.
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

// The bodies fill `b.words`, `b.annotations` and `b.code` independently. They are joined only at
// the end, which lets a body add a type or decoration after earlier code has been written.
common::Result<std::vector<std::uint32_t>> module_words(const GpuMirModule& module) {
  SpvBuilder b;
  Writer writer{b, {}, {}};
  // All functions share the first function's workgroup size; an empty module uses 64×1×1.
  WorkgroupSize size = module.functions.empty() ? WorkgroupSize{64, 1, 1} : module.functions.front().workgroup_size;
  writer.prelude(size);

  // Every function's id is known before any body, so calls may go forward.
  for (const auto& function : module.functions) {
    // Allocated right after the prelude, so the first function gets id 27.
    std::uint32_t id = b.fresh_id();
    writer.function_ids.push_back(id);
    // `try_emplace` keeps the first function of a name, so calls to a repeated name resolve to
    // that first function.
    writer.function_by_name.try_emplace(function.name, id);
  }
  // Each function carries its Zelk name, so a disassembly reads like the
  // program.
  std::vector<std::uint32_t> names;
  for (std::size_t f = 0; f < module.functions.size(); ++f) {
    std::vector<std::uint32_t> name;
    append_string(name, module.functions[f].name);
    // The count is 2 plus the string words: opcode, target id, name.
    names.insert(names.end(), {words_opcode(op_name, 2 + name.size()), writer.function_ids[f]});
    names.insert(names.end(), name.begin(), name.end());
  }
  std::vector<std::uint32_t> entry_point;
  std::uint32_t entry = 0;
  std::uint32_t results = 0;
  std::uint32_t element = id_i32;
  if (!module.functions.empty()) {
    // A Float `main` gets an f32 buffer; every other return type uses i32.
    if (module.functions.front().ret_type == GpuMirType::Float) element = id_f32;
    results = writer.results_buffer(element);
    // The entry id is taken before the bodies, but the kernel's code is only written after them.
    entry = b.fresh_id();
  }
  for (std::size_t f = 0; f < module.functions.size(); ++f) {
    // The first failing function returns its error, and no words are produced.
    if (auto written = writer.function(module.functions[f], writer.function_ids[f]); !written)
      return std::move(written).take_error();
  }
  if (!module.functions.empty()) {
    writer.kernel(entry, module.functions.front(), writer.function_ids.front(), results, element);
    std::vector<std::uint32_t> name;
    append_string(name, "main");
    // 3 plus the name words plus the two interface variables.
    entry_point = {words_opcode(op_entry_point, 3 + name.size() + 2), execution_model_gl_compute, entry};
    entry_point.insert(entry_point.end(), name.begin(), name.end());
    entry_point.insert(entry_point.end(), {id_global_invocation_id, results});
    // The execution mode goes into the same vector so that it follows the entry point in the
    // output.
    entry_point.insert(entry_point.end(), {op_execution_mode, entry, execution_mode_local_size, size.x, size.y, size.z});
  }

  // The header words are magic, version, generator, id bound and a reserved zero. The bound is
  // read here, after every id has been taken.
  std::vector<std::uint32_t> words = {0x07230203, 0x00010600, 0x00010000, b.next_id, 0};
  for (std::uint32_t capability : {capability_shader, capability_image_1d})
    words.insert(words.end(), {op_capability, capability});
  for (const auto& [id, set] : b.ext_inst_imports) {
    std::vector<std::uint32_t> name;
    append_string(name, set);
    words.insert(words.end(), {words_opcode(op_ext_inst_import, 2 + name.size()), id});
    words.insert(words.end(), name.begin(), name.end());
  }
  words.insert(words.end(), {op_memory_model, addressing_logical, memory_model_glsl450});
  words.insert(words.end(), entry_point.begin(), entry_point.end());
  // The order is capabilities, imports, memory model, entry point, names, annotations, types and
  // globals, then functions, as the format requires.
  words.insert(words.end(), names.begin(), names.end());
  words.insert(words.end(), b.annotations.begin(), b.annotations.end());
  words.insert(words.end(), b.words.begin(), b.words.end());
  words.insert(words.end(), b.code.begin(), b.code.end());
  return words;
}

std::string spirv_path(std::string_view output) {
  // E.g. "out" becomes "out.spv", and "out.spv" is kept as it is.
  if (output.size() >= 4 && output.ends_with(".spv")) return std::string(output);
  return std::string(output) + ".spv";
}

common::Result<std::string> generate(const GpuMirModule& module, std::string_view output) {
  common::Result<std::vector<std::uint32_t>> words = module_words(module);
  if (!words) return std::move(words).take_error();
  std::string bytes;
  bytes.reserve(words->size() * 4);
  for (std::uint32_t word : *words) {
    // Low byte first: the word 0x11223344 becomes the bytes 44 33 22 11.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((word >> shift) & 0xFF));
  }
  std::string path = spirv_path(output);
  // A signal waits for the write, so that its temporary is never left.
  platform::RemovalOnInterrupt writing = platform::remove_on_interrupt({});
  common::Status written = platform::check_product_place(std::filesystem::path(path));
  // The file is written only if the place check succeeds; either failure is reported with the
  // path.
  if (written) written = platform::write_new_file(std::filesystem::path(path), bytes);
  if (!written) {
    return common::Error{fmt::format("failed to write SPIR-V '{}': {}", common::shown_text(path), written.error())};
  }
  return path;
}

}  // namespace codegen::gpu
