#pragma once

// The values type inference works with: the inference type `Type`, the
// function signature `FunctionType` and the environment `TypeEnv` that holds
// every binding of one build.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "common/short_string.hpp"

namespace typeck::context {

using common::ShortString;

// An inference type. It owns all its parts: copying a Type copies them deeply.
// Two types are never compared as a whole; unification compares them variant
// by variant.
struct Type {
  // 0 to 5: the primitives.
  struct Int {};
  struct Float {};
  struct Bool {};
  struct String {};
  struct Null {};  // the null literal, an empty block, statements that yield nothing
  struct Void {};  // the result of builtins that return nothing
  // 6
  struct Tensor {
    std::unique_ptr<Type> element;
    std::size_t dims = 0;
  };
  // 7
  struct Function {
    std::vector<Type> params;
    std::unique_ptr<Type> ret;
  };
  // 8: the type-variable number.
  struct TypeVar {
    std::uint32_t id = 0;
  };
  // 9: array literals are Generic named "Array" with one parameter.
  struct Generic {
    ShortString name;
    std::vector<Type> params;
  };
  // 10: the inner type.
  struct Optional {
    std::unique_ptr<Type> inner;
  };
  // 11: the entity name.
  struct Entity {
    ShortString name;
  };
  // 12: the type name and its parameters.
  struct Custom {
    ShortString name;
    std::vector<Type> params;
  };
  // 13: a wildcard that unifies with anything.
  struct Infer {};

  using Kind = std::variant<Int, Float, Bool, String, Null, Void, Tensor, Function, TypeVar, Generic, Optional, Entity,
                            Custom, Infer>;
  Kind kind;

  Type() : kind(Null{}) {}
  Type(Kind k) : kind(std::move(k)) {}  // NOLINT: implicit so that `Type{Type::Int{}}` reads well
  // Builds the alternative in place, so no variant is moved.
  template <class Alt>
    requires(!std::is_same_v<std::decay_t<Alt>, Type> && !std::is_same_v<std::decay_t<Alt>, Kind> &&
             std::is_constructible_v<Kind, Alt &&>)
  Type(Alt&& alt) : kind(std::in_place_type<std::decay_t<Alt>>, std::forward<Alt>(alt)) {}  // NOLINT: implicit
  Type(const Type& other);
  Type(Type&& other) noexcept = default;
  Type& operator=(const Type& other);
  Type& operator=(Type&& other) noexcept = default;
  // Inference makes and drops leaf types all the time; only a type with
  // parts needs the out-of-line release.
  ~Type() {
    if (has_parts()) release_parts();
  }

  // True for Tensor, Function, Generic, Optional and Custom.
  bool has_parts() const noexcept {
    constexpr unsigned parts = (1u << 6) | (1u << 7) | (1u << 9) | (1u << 10) | (1u << 12);
    const std::size_t index = kind.index();
    return index < 14 && ((1u << index) & parts) != 0;
  }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(kind);
  }
  template <class V>
  const V* as() const {
    return std::get_if<V>(&kind);
  }

 private:
  // Releases the parts from a work list, so that a deep type does not
  // recurse once per level.
  void release_parts() noexcept;
};

static_assert(std::variant_size_v<Type::Kind> == 14);

// Builders for the composite variants.
std::unique_ptr<Type> boxed(Type type);
Type tensor_type(Type element, std::size_t dims);
Type function_type(std::vector<Type> params, Type ret);
Type optional_type(Type inner);
Type type_var(std::uint32_t id);

// True for Int, Float, Bool, String, Null and Void.
bool is_primitive(const Type& type);

// True when type variable `var` occurs in `type` as given (substitutions are
// not followed).
bool contains_type_var(std::uint32_t var, const Type& type);

// The signature stored in the function table.
struct FunctionType {
  std::vector<Type> params;
  Type ret;
  bool is_differentiable = false;  // copied from the declaration; inference never reads it
};

// What binding a type variable did.
enum class Binding {
  Recorded,  // the resolved type is now the variable's substitution
  Itself,    // the type resolves to the variable itself: nothing is recorded
  Cycle,     // the resolved type contains the variable: nothing is recorded
};

// A map from names to values under the toolchain's unseeded hash. Inference
// looks names up several times per line of source, so the map is built for
// that: open addressing over a power-of-two table of entry numbers, each
// entry's hash kept beside it, so a lookup is one hash and usually one probe
// with no pointer chasing. Entries stay in insertion order. References to
// values stay valid until the next insertion.
template <class V>
class NameMap {
 public:
  struct Entry {
    ShortString name;
    V value;
  };

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  typename std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
  typename std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }

  // The value stored under the name, or null.
  const V* find(std::string_view name) const { return find(name, common::fx_hash(name)); }
  // The same, for a name whose `common::fx_hash` is already known.
  const V* find(std::string_view name, std::uint64_t hash) const {
    if (slots_.empty()) return nullptr;
    const std::uint32_t slot = slots_[locate(name, hash)];
    return slot == 0 ? nullptr : &entries_[slot - 1].value;
  }

  // Stores the value under the name, replacing an earlier one.
  void insert_or_assign(const ShortString& name, V value) {
    const std::uint64_t hash = common::fx_hash(name.view());
    if (!slots_.empty()) {
      if (const std::uint32_t slot = slots_[locate(name.view(), hash)]; slot != 0) {
        entries_[slot - 1].value = std::move(value);
        return;
      }
    }
    // Kept at most half full, so probe runs stay short.
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    entries_.push_back(Entry{name, std::move(value)});
    hashes_.push_back(hash);
    slots_[locate(name.view(), hash)] = static_cast<std::uint32_t>(entries_.size());
  }

 private:
  // The slot holding the name, or the empty slot where it would go. The
  // hash's high bits pick the first slot: its last step is a multiplication,
  // which mixes into the high bits best.
  std::size_t locate(std::string_view name, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash >> shift_);; i = (i + 1) & mask) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) return i;
      if (hashes_[slot - 1] == hash && entries_[slot - 1].name.view() == name) return i;
    }
  }

  void grow() {
    const std::size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      slots_[locate(entries_[i].name.view(), hashes_[i])] = static_cast<std::uint32_t>(i + 1);
    }
  }

  std::vector<Entry> entries_;
  std::vector<std::uint64_t> hashes_;  // beside `entries_`
  std::vector<std::uint32_t> slots_;   // 0 for an empty slot, else an entry's position plus one
  unsigned shift_ = 64;
};

// The same unseeded multiply scheme as common::FxHash, for one type-variable
// number.
struct TypeVarHash {
  std::size_t operator()(std::uint32_t var) const noexcept {
    return static_cast<std::size_t>(var) * static_cast<std::size_t>(0x517cc1b727220a95ULL);
  }
};

// What each bound type variable stands for: for each variable, the resolved
// form of the type it was last bound to, resolved as the map stood at that
// moment. A binding keeps only the type as given and the moment it was made,
// and its variables are looked up when the binding is shown or resolved: a
// variable bound before that moment stands for its binding of then, one
// bound only later for its binding as of the moment the enclosing type is
// seen from. So a binding costs the size of the type as given, however deep
// the chain of bindings behind it, and resolved forms are built only when
// asked for.
class Substitutions {
 public:
  // One binding: the type as given, and the moment it was made (the number
  // of bindings made until then, itself included). The variables of a type
  // stored as it is (`emplace`) are looked up as seen from where it is met.
  struct Record {
    Type type;
    std::uint64_t moment = 0;
    bool as_stored = false;
    mutable std::optional<Type> stored_form;  // made on first request
  };

  // Where a type is seen from: the moments of the bindings it was reached
  // through, innermost first, each with the position of the next one out
  // (-1 for the outermost, the moment being resolved for). A variable is
  // looked up as of the innermost moment at which it had a binding.
  struct Horizon {
    std::uint64_t last_moment;
    std::int64_t outer;
  };
  using Horizons = std::vector<Horizon>;

  bool empty() const noexcept { return current_.empty(); }
  std::size_t size() const noexcept { return current_.size(); }
  std::size_t count(std::uint32_t var) const { return current_.count(var); }
  // The stored form: the resolved form of the variable's type as of its
  // binding. Stops the program for a variable without a substitution.
  const Type& at(std::uint32_t var) const;
  // Stores `type` as the stored form of an unbound variable as it is.
  void emplace(std::uint32_t var, Type type);
  // Binds `var` to `type`, to be resolved as the bindings stand now.
  void bind(std::uint32_t var, Type type);

  // The variable's current binding, or null.
  const Record* current(std::uint32_t var) const;
  // The binding `var` stands for in a type seen from `horizons[at]`, or null.
  const Record* lookup(std::uint32_t var, const Horizons& horizons, std::int64_t at) const;
  // The horizon to see the type of `record` from, met where `at` is seen
  // from: a new one pushed onto `horizons`, or `at` for a type stored as it is.
  static std::int64_t enter(const Record& record, Horizons& horizons, std::int64_t at);
  // Whether a variable occurs in some binding's type as given; a variable
  // that does not cannot be reached through the bindings.
  bool mentioned(std::uint32_t var) const { return mentioned_.count(var) != 0; }
  std::uint64_t now() const noexcept { return bindings_.size(); }

  // Iterates (variable, stored form) pairs in no particular order.
  class Iterator {
   public:
    Iterator(const Substitutions& owner, std::unordered_map<std::uint32_t, std::size_t, TypeVarHash>::const_iterator at)
        : owner_(&owner), at_(at) {}
    std::pair<std::uint32_t, const Type&> operator*() const { return {at_->first, owner_->at(at_->first)}; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const Substitutions* owner_;
    std::unordered_map<std::uint32_t, std::size_t, TypeVarHash>::const_iterator at_;
  };
  Iterator begin() const { return Iterator(*this, current_.begin()); }
  Iterator end() const { return Iterator(*this, current_.end()); }

 private:
  void add(std::uint32_t var, Type type, bool as_stored);

  std::deque<Record> bindings_;  // in the order made; a binding's moment is its position plus one
  std::unordered_map<std::uint32_t, std::vector<std::size_t>, TypeVarHash> history_;  // positions per variable
  std::unordered_map<std::uint32_t, std::size_t, TypeVarHash> current_;
  std::unordered_set<std::uint32_t, TypeVarHash> mentioned_;
};

// The environment of one build. Bindings are never removed; a later binding
// of a name replaces the earlier one. The substitution map never holds a
// cycle, so resolution always ends.
struct TypeEnv {
  NameMap<Type> variables;  // one flat table for the whole program
  NameMap<FunctionType> functions;
  NameMap<std::vector<ShortString>> custom_types;
  Substitutions substitutions;
  std::uint32_t next_type_var = 0;

  // Stores the signature under the name, replacing an earlier one.
  void bind_fn(const ShortString& name, FunctionType signature);
  // Stores the type under the name, replacing an earlier one.
  void bind_var(const ShortString& name, Type type);
  // The stored entry, or null; valid until the next change of that map.
  const FunctionType* lookup_fn(std::string_view name) const;
  const Type* lookup_var(std::string_view name) const;

  // A new type in which bound type variables are replaced by what they stand
  // for. Chains are followed but never shortened.
  Type resolve(const Type& type) const;

  // Records the resolved form of `type` as what `var` stands for, replacing
  // an earlier substitution. A form that is or contains `var` itself is not
  // recorded, since resolving it would never end; the result says which.
  Binding bind_type_var(std::uint32_t var, const Type& type);

  // A type variable with the next number; the counter only grows.
  Type fresh_type_var();

  // Stores the field names of a custom type, replacing an earlier list of
  // that name.
  void register_custom_type(const ShortString& name, std::vector<ShortString> fields);
  // The field names stored for a custom type, or null; valid until the next
  // registration.
  const std::vector<ShortString>* get_custom_fields(std::string_view name) const;
  // A function type with no parameters whose result is a fresh type variable.
  Type new_function_type();
};

// The debug text, e.g. Custom("Vec3", []) or Tensor { element: Float, dims: 0 }.
void debug_write(std::string& out, const Type& type);
void debug_write(std::string& out, const FunctionType& signature);

}  // namespace typeck::context
