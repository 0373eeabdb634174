#pragma once

// The C-level IR: a C-shaped form of a MIR module in which every value
// already carries its final C name and every instruction is one C statement
// in waiting. The conversion decides every name, type and cast; the C text
// writer only formats.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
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
  // Builds the alternative `T` in place from its fields, in field order.
  template <class T, class... Fields>
  explicit CMirInst(std::in_place_type_t<T> kind, Fields&&... fields) : value(kind, std::forward<Fields>(fields)...) {}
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

// Entries by value number for the values of one function. A function's
// counter hands out dense numbers from 0, so they index a vector; a number at
// or past `dense_limit` goes to a map instead, so that a stray huge number
// costs no memory. `get` gives `absent` for a value never set.
template <class T>
struct ValueTable {
  std::vector<T> dense;
  std::unordered_map<mir::ir::MirValue, T> sparse;
  mir::ir::MirValue dense_limit = 1u << 16;
  T absent{};

  T get(mir::ir::MirValue value) const {
    if (value < dense.size()) return dense[value];
    if (sparse.empty()) return absent;
    auto it = sparse.find(value);
    return it == sparse.end() ? absent : it->second;
  }
  // The entry of `value`, made `absent` when it was never set.
  T& at(mir::ir::MirValue value) {
    if (value < dense.size()) return dense[value];
    if (value < dense_limit) {
      dense.resize(std::size_t{value} + 1, absent);
      return dense[value];
    }
    return sparse.try_emplace(value, absent).first->second;
  }
  // Calls `f(value, entry)` for every entry that is not `absent`.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t v = 0; v < dense.size(); ++v)
      if (!(dense[v] == absent)) f(static_cast<mir::ir::MirValue>(v), dense[v]);
    for (const auto& [value, entry] : sparse)
      if (!(entry == absent)) f(value, entry);
  }
  // Empties the table, keeping its memory for the next function.
  void clear(mir::ir::MirValue limit) {
    dense.clear();
    sparse.clear();
    dense_limit = limit;
  }
};

// The C type of a value as the conversion works it out: the conversion only
// ever gives a value int64_t, double, bool, void or a pointer to bytes, so a
// small tag stands for the `CMirType` inside it. Unknown: nothing has
// defined the value.
enum class ValueKind : std::uint8_t { Unknown, I64, F64, Bool, Void, Text };

// Where calls of one name go: the user function at a position, else a
// builtin, else nowhere known (the call is written as it stands).
struct Callee {
  std::optional<std::size_t> function;
  std::optional<BuiltinSignature> builtin;
  bool listed = false;          // already in `NamingContext::builtins_used`
  std::size_t occurrences = 0;  // how many functions of the module carry the name
};

// A value's C name ("_v" and the decimal digits of a 32-bit number) held
// in a few bytes of its own: copied as plain bytes, and made a ShortString
// where an instruction keeps it, which never allocates for so short a text.
struct ValueName {
  // The text, then the length in the last byte (0: no name yet). One array,
  // so that a name is always moved as sixteen bytes at once.
  char bytes[16] = {};
  std::size_t size() const { return static_cast<unsigned char>(bytes[15]); }
  void set_size(std::size_t size) { bytes[15] = static_cast<char>(size); }
  std::string_view view() const { return {bytes, size()}; }
  operator ShortString() const { return ShortString(view()); }  // NOLINT: implicit, a name is a text
};

// What one conversion shares across its steps.
struct NamingContext {
  // The number of each value's "_v{}" name plus one; 0 for a value not
  // named yet. Function f's values below `name_ranges[f].size` sit in one
  // vector for the whole module from `name_ranges[f].start`; any other
  // value in `far_names`.
  struct NameRange {
    std::size_t start = 0;
    std::size_t size = 0;
    bool used = false;  // some value of the function has a number
  };
  std::vector<NameRange> name_ranges;
  std::vector<std::uint32_t> name_numbers;
  std::map<ValueKey, std::uint32_t> far_names;
  std::uint32_t counter = 0;
  std::size_t function = 0;  // position of the function being converted
  // The names already made for the values of function `named_function`, by
  // value number: a value's name is made once and copied afterwards.
  std::vector<ValueName> current_names;
  std::size_t named_function = SIZE_MAX;
  // The name of number `counter_name_number`, kept equal to `counter`: the
  // name the next new value gets.
  ValueName counter_name;
  std::uint32_t counter_name_number = 0;
  // The module being converted, for the signatures of the functions it calls.
  const mir::ir::MirModule* module = nullptr;
  // Where calls of each name go. Every user function is entered before the
  // conversion starts, the first of each name in module order; other names
  // are looked up among the builtins at their first call and kept.
  std::unordered_map<ShortString, Callee, common::FxHash, std::equal_to<>> callees;
  // The name last looked up in `callees` and where it led.
  ShortString last_callee_name;
  Callee* last_callee = nullptr;
  // The C name of the function at each position.
  std::vector<std::string> function_names;
  // The C type of every value of the current function whose type is known,
  // worked out before its instructions are converted.
  ValueTable<ValueKind> value_types;
  std::vector<std::string> builtins_used;
  // The string constants met so far, in walk order.
  std::vector<std::pair<ValueKey, ShortString>> constants;
};

CMirModule convert_to_cmir(const mir::ir::MirModule& module);

// Enters the function at position `f` of `ctx.module` among the callees
// (calls of a name reach the first function of that name) and gives it its
// C name.
void enter_function(NamingContext& ctx, std::size_t f);
// Works out the type of every value of the function at position `f` of
// `ctx.module` into `ctx.value_types`, from what defines each value, the
// function's parameter types and the result types of what it calls.
void type_values(NamingContext& ctx, std::size_t f);
// The kind of a MIR type: what `mir_to_cmir_type` gives, without building it.
ValueKind mir_kind(const mir::ir::MirType& type);
// The kind of one of the C types the conversion works with (those of the
// MIR types and of the builtin signatures).
ValueKind kind_of(const CMirType& type);
// The type `type_values` gave `value`; int64_t when nothing defines it.
ValueKind known_value_type(const NamingContext& ctx, mir::ir::MirValue value);
// The position of the user function that calls of `name` reach, if any.
std::optional<std::size_t> user_callee(NamingContext& ctx, const ShortString& name);
// The kind of every value and variable of the function at position `f` of
// `module`, worked out as the conversion to C does it (a variable declared
// with the catch-all integer type takes the one type stored into it); values
// that nothing defines stay Unknown. Other backends that need typed values
// read them from here, so every target agrees on a value's type.
ValueTable<ValueKind> value_kinds(const mir::ir::MirModule& module, std::size_t f);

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

// `expr`, of C type `from`, as C type `to`: a cast where the two differ.
std::string c_convert(std::string_view expr, const CMirType& from, const CMirType& to);

// The float text of a constant: shortest round-trip digits in plain
// positional notation ("2.5", "1", "0.0000001", "-0", "NaN", "inf").
std::string float_text(double value);

// A float constant as a C (and C++) expression of type double with exactly
// its value: the float text, made a floating literal where plain digits
// would not be exact, and the C library's NAN and INFINITY, signed, for the
// values without digits.
std::string c_float_literal(double value);

// The C name of the Zelk function `name`: user functions live under a
// prefix of their own, so no name of the language can collide with a C
// keyword, a C library function or a runtime function. A module may hold
// several functions of one name; the later ones (`occurrence` 1, 2, ...) get
// names of their own so the C text stays valid, and calls reach the first.
std::string c_function_name(std::string_view name, std::size_t occurrence = 0);

// The C type text of a type ("int64_t", "int8_t*", ...).
std::string c_type_text(const CMirType& type);

// The zero of a type as C text ("0", "0.0", the empty text): what a variable
// holds before anything is stored into it, on every C-based target.
std::string c_zero_text(const CMirType& type);

}  // namespace codegen
