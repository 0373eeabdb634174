#pragma once

// The C-level IR: a C-shaped form of a MIR module in which every value
// already carries its final C name and every instruction is one C statement
// in waiting. The conversion decides every name, type and cast; the C text
// writer only formats.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/short_string.hpp"
#include "mir/ir.hpp"

namespace codegen {

using common::ShortString;

struct CMirType {
  enum Tag : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, Bool, Void, Ptr };

  Tag tag = I64;
  std::unique_ptr<CMirType> pointee;  // set for Ptr only

  CMirType() = default;
  CMirType(Tag t) : tag(t) {}  // NOLINT: implicit, a tag names its type
  CMirType(const CMirType& other);
  CMirType& operator=(const CMirType& other);
  CMirType(CMirType&&) noexcept = default;
  CMirType& operator=(CMirType&&) noexcept = default;

  static CMirType ptr(CMirType pointee);
  // The type of texts: a pointer to bytes.
  static CMirType text() { return ptr(I8); }
};

bool operator==(const CMirType& a, const CMirType& b);

struct CMirInst {
  // A typed local of the function plus a statement giving it its first value.
  struct Declare {
    CMirType ty;
    ShortString name;
  };
  struct Assign {
    ShortString dest;
    ShortString src;
  };
  struct Store {
    ShortString dest;
    ShortString src;
  };
  // dest = lhs op rhs; with op "=", dest = lhs.
  struct Binary {
    std::string op;
    ShortString dest;
    ShortString lhs;
    ShortString rhs;
  };
  struct Call {
    std::string func;
    std::vector<ShortString> args;
    std::optional<ShortString> dest;
  };
  struct Return {
    std::optional<ShortString> value;
  };

  using Variant = std::variant<Declare, Assign, Store, Binary, Call, Return>;
  Variant value;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, CMirInst>)
  CMirInst(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, a variant converts to its union
};

struct CTerminator {
  struct Goto {
    ShortString label;
  };
  struct Branch {
    ShortString cond;
    ShortString then_label;
    ShortString else_label;
  };
  struct Return {
    std::optional<ShortString> value;
  };
  struct Unreachable {};

  using Variant = std::variant<Goto, Branch, Return, Unreachable>;
  Variant value;

  CTerminator() : value(Unreachable{}) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, CTerminator>)
  CTerminator(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, a variant converts to its union
};

struct CBasicBlock {
  std::vector<CMirInst> insts;
  ShortString label;  // "bb{}" with the MIR block's id
  CTerminator terminator;
};

struct CMirFunction {
  CMirType ret_type;
  // The name the C text uses; `source_name` is the Zelk function's name.
  std::string name;
  std::vector<std::pair<ShortString, CMirType>> params;
  std::vector<CBasicBlock> blocks;
  bool is_defined = true;
  std::string source_name;
  // The C type of every temporary whose type is not int64_t, by name. Every
  // temporary has the C type of the value it holds.
  std::map<ShortString, CMirType> temp_types;
};

struct CMirGlobal {
  CMirType ty;
  ShortString name;
  std::optional<std::string> init;
};

struct CMirModule {
  std::string name;
  std::vector<CMirFunction> functions;
  std::vector<CMirGlobal> globals;
  // (C value name, text), numbered "_s{}" by position: in the order in which
  // the walk over functions, blocks and instructions first meets them, so the
  // same module always gives the same C text.
  std::vector<std::pair<ShortString, ShortString>> strings;
  // The builtins the module calls, in order of first call: the writer gives
  // each a typed wrapper over its runtime function.
  std::vector<std::string> builtins_used;
};

// A value's identity in the module: (position of its function, MIR value).
using ValueKey = std::pair<std::size_t, mir::ir::MirValue>;

// What one conversion shares across its steps.
struct NamingContext {
  std::map<ValueKey, ShortString> names;
  std::uint32_t counter = 0;
  std::size_t function = 0;  // position of the function being converted
  // The module being converted, for the signatures of the functions it calls.
  const mir::ir::MirModule* module = nullptr;
  // For each Zelk function name, the position of the function that calls of
  // that name reach: the first of that name in module order.
  std::unordered_map<ShortString, std::size_t, common::FxHash, std::equal_to<>> callee_by_name;
  // The C name of the function at each position.
  std::vector<std::string> function_names;
  // The C type of every value of the current function whose type is known,
  // worked out before its instructions are converted.
  std::unordered_map<mir::ir::MirValue, CMirType> value_types;
  std::vector<std::string> builtins_used;
};

CMirModule convert_to_cmir(const mir::ir::MirModule& module);

// The C name of a value: "_v{}" with a module-wide counter, fixed at the
// value's first request.
ShortString cmir_value_name(NamingContext& ctx, ValueKey key);
CMirFunction cmir_function(NamingContext& ctx, const mir::ir::MirFunction& function);
std::vector<std::pair<ShortString, CMirType>> cmir_params(const std::vector<mir::ir::MirType>& params);
CBasicBlock cmir_block(NamingContext& ctx, const mir::ir::BasicBlock& block);
std::vector<ShortString> cmir_value_names(NamingContext& ctx, const std::vector<mir::ir::MirValue>& values);
std::vector<std::pair<ShortString, ShortString>> cmir_string_constants(
    NamingContext& ctx, const std::vector<std::pair<ValueKey, ShortString>>& constants);
CMirInst mir_to_cmir_inst(NamingContext& ctx, const mir::ir::MirInst& inst);
CTerminator mir_to_cmir_terminator(NamingContext& ctx, const mir::ir::Terminator& terminator);
CMirType mir_to_cmir_type(const mir::ir::MirType& type);

// The signature of a builtin function in C types: texts are pointers to
// bytes, Int int64_t, Float double, Bool bool. `returns_value` is false for
// builtins whose result is Void. Nothing for names that are not builtins, and
// for the two print builtins, which are print instructions.
struct BuiltinSignature {
  std::vector<CMirType> params;
  CMirType ret;
  bool returns_value = true;
};
std::optional<BuiltinSignature> builtin_signature(std::string_view name);

// `expr`, of C type `from`, as C type `to`: a cast where the two differ.
std::string c_convert(std::string_view expr, const CMirType& from, const CMirType& to);

// The float text of a constant: shortest round-trip digits in plain
// positional notation ("2.5", "1", "0.0000001", "-0", "NaN", "inf").
std::string float_text(double value);

// The C name of the Zelk function `name`: user functions live under a
// prefix of their own, so no name of the language can collide with a C
// keyword, a C library function or a runtime function. A module may hold
// several functions of one name; the later ones (`occurrence` 1, 2, ...) get
// names of their own so the C text stays valid, and calls reach the first.
std::string c_function_name(std::string_view name, std::size_t occurrence = 0);

// The C type text of a type ("int64_t", "int8_t*", ...).
std::string c_type_text(const CMirType& type);

}  // namespace codegen
