/*
 * Holds the inference type tree, its copying and release, the type environment and an append-only
 * substitution store that reads each variable as of a chosen moment. Every walk over a type (copy,
 * resolve, release, occurs check, debug text) keeps its own work list, so a deeply nested type
 * never recurses once per level. Substitutions stores bindings in order, position p being made at
 * moment p + 1, with history_ listing each variable's positions and current_ its latest.
 * TypeEnv::resolve rebuilds a type through those bindings as of now. bind_type_var first checks
 * through reach that the new binding cannot make a variable contain itself, then appends it.
 */
#include "typeck/context.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "common/debug_text.hpp"
#include "common/fatal.hpp"
#include "common/overloaded.hpp"
#include "common/work_list.hpp"

namespace typeck::context {

namespace {

using common::Overloaded;

// Every owned part is read through here, so an empty box ends the program with a message instead
// of being dereferenced.
const Type& child(const std::unique_ptr<Type>& box) {
  if (!box) common::fatal("internal error: an inference type is missing an owned part");
  return *box;
}

bool has_children(const Type& type) { return type.has_parts(); }

// Calls `visit` with each owned part of `type`, in no particular order.
template <class Visit>
void for_each_part(const Type& type, Visit visit) {
  if (!has_children(type)) return;
  // Only these five kinds own parts; any other kind was already turned away by the has_children
  // check.
  if (const auto* t = type.as<Type::Tensor>()) {
    visit(child(t->element));
  } else if (const auto* f = type.as<Type::Function>()) {
    for (const Type& param : f->params) visit(param);
    visit(child(f->ret));
  } else if (const auto* g = type.as<Type::Generic>()) {
    for (const Type& param : g->params) visit(param);
  } else if (const auto* c = type.as<Type::Custom>()) {
    for (const Type& param : c->params) visit(param);
  } else if (const auto* o = type.as<Type::Optional>()) {
    visit(child(o->inner));
  }
}

// A copy of a type without parts of its own.
Type::Kind copy_leaf(const Type& leaf) {
  // Chosen by variant index: 0 to 5 are the primitives, rebuilt empty; 8 and 11 carry an id or
  // name and are copied out; 13 is Infer. Any other index is a kind with parts and is fatal.
  // Reordering the alternatives of Type::Kind breaks this switch and is_primitive.
  switch (leaf.kind.index()) {
    case 0:
      return Type::Int{};
    case 1:
      return Type::Float{};
    case 2:
      return Type::Bool{};
    case 3:
      return Type::String{};
    case 4:
      return Type::Null{};
    case 5:
      return Type::Void{};
    case 8:
      return std::get<Type::TypeVar>(leaf.kind);
    case 11:
      return std::get<Type::Entity>(leaf.kind);
    case 13:
      return Type::Infer{};
  }
  common::fatal("internal error: a type with parts was copied as a leaf");
}

// A structural copy of `root` in which, when `substitutions` is given, every
// bound variable is replaced by what it stands for, `root` being seen from
// the horizon `last_moment` (see Substitutions::Horizon). Resolved forms grow
// as deep as the chain of functions a program compares with one another, so
// the walk keeps its own work list instead of recursing.
Type rebuild(const Type& root, const Substitutions* substitutions, std::uint64_t last_moment = 0) {
  // Most types are leaves (primitives, variables, names): they are copied
  // at once, without the work list.
  if (!has_children(root) && (root.kind.index() != 8 || substitutions == nullptr || substitutions->empty())) {
    // A type variable with substitutions to follow must still be chased, so only it falls through
    // to the work list.
    return copy_leaf(root);
  }
  // A pending copy: the source node, the already placed destination node, and the index into
  // `horizons` at which the source is read.
  struct Job {
    const Type* from;
    Type* to;
    std::int64_t horizon;
  };
  // Horizon 0 sees every binding made up to last_moment, and its outer of -1 ends lookup's chain.
  // With last_moment 0, as for a plain copy, lookup finds nothing.
  Substitutions::Horizons horizons{{last_moment, -1}};
  Type result;
  std::vector<Job> jobs{{&root, &result, 0}};
  std::int64_t horizon = 0;
  // Sizes the destination list first, then queues one job per element at the horizon where the
  // parent was read.
  auto shell = [&jobs, &horizon](const std::vector<Type>& from, std::vector<Type>& to) {
    to.resize(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) jobs.push_back({&from[i], &to[i], horizon});
  };
  // Allocates an empty destination, queues its filling, and returns the owner so it can be placed
  // into the new kind.
  auto box = [&jobs, &horizon](const std::unique_ptr<Type>& from) {
    auto to = std::make_unique<Type>();
    jobs.push_back({&child(from), to.get(), horizon});
    return to;
  };
  while (!jobs.empty()) {
    // Copied out before the pop, which would leave a reference dangling.
    const Job job = jobs.back();
    jobs.pop_back();
    const Type* from = job.from;
    // Children inherit the horizon at which their parent was finally read, which chasing below may
    // change.
    horizon = job.horizon;
    if (substitutions != nullptr && !substitutions->empty()) {
      // The map holds no cycle (bind_type_var refuses one), so this ends.
      while (const Type::TypeVar* var = from->as<Type::TypeVar>()) {
        const Substitutions::Record* next = substitutions->lookup(var->id, horizons, horizon);
        if (next == nullptr) break;
        from = &next->type;
        // Variables inside a bound type are read with that binding's own horizon, and then with
        // its outer ones.
        horizon = Substitutions::enter(*next, horizons, horizon);
      }
    }
    // Children are filled in later through `jobs`. A list is sized before
    // any job points into it, and moving a list keeps its elements where
    // they are, so those pointers stay valid.
    job.to->kind = std::visit(Overloaded{
                                  [&](const Type::Tensor& t) -> Type::Kind {
                                    return Type::Tensor{box(t.element), t.dims};
                                  },
                                  [&](const Type::Function& t) -> Type::Kind {
                                    Type::Function f{{}, box(t.ret)};
                                    shell(t.params, f.params);
                                    return f;
                                  },
                                  [&](const Type::Generic& t) -> Type::Kind {
                                    Type::Generic g{t.name, {}};
                                    shell(t.params, g.params);
                                    return g;
                                  },
                                  [&](const Type::Optional& t) -> Type::Kind { return Type::Optional{box(t.inner)}; },
                                  [&](const Type::Custom& t) -> Type::Kind {
                                    Type::Custom c{t.name, {}};
                                    shell(t.params, c.params);
                                    return c;
                                  },
                                  [](const auto& leaf) -> Type::Kind { return leaf; },
                              },
                              from->kind);
  }
  return result;
}

// Held by the work list in place before it needs more room.
constexpr std::size_t pending_in_place = 16;
using PendingTypes = common::WorkList<Type, pending_in_place>;

// Moves the owned parts of `type` that have parts of their own into `out`
// and releases the rest (leaves end without recursing), leaving `type`
// without children.
void take_children(Type& type, PendingTypes& out) {
  // Leaves are freed by reset directly, since they own nothing further.
  auto take_box = [&out](std::unique_ptr<Type>& box) {
    if (!box) return;
    if (has_children(*box)) out.push_back(std::move(*box));
    box.reset();
  };
  auto take_all = [&out](std::vector<Type>& list) {
    for (Type& item : list) {
      if (has_children(item)) out.push_back(std::move(item));
    }
    // Items moved out above are now empty, so clearing frees no deep tree here.
    list.clear();
  };
  std::visit(Overloaded{
                 [&](Type::Tensor& t) { take_box(t.element); },
                 [&](Type::Function& t) {
                   take_all(t.params);
                   take_box(t.ret);
                 },
                 [&](Type::Generic& t) { take_all(t.params); },
                 [&](Type::Optional& t) { take_box(t.inner); },
                 [&](Type::Custom& t) { take_all(t.params); },
                 [](auto&) {},
             },
             type.kind);
}

}  // namespace

// A leaf is copied directly; anything else is built by rebuild without substitutions, so a deep
// copy does not recurse.
Type::Type(const Type& other) : kind(other.has_parts() ? std::move(rebuild(other, nullptr).kind) : copy_leaf(other)) {}

Type& Type::operator=(const Type& other) {
  // The copy is finished before it replaces this value, so `other` is fully read even when it lies
  // inside this tree.
  if (this != &other) *this = rebuild(other, nullptr);
  return *this;
}

void Type::release_parts() noexcept {
  // Only parts that have parts of their own go on the work list.
  common::release_iteratively<pending_in_place>(*this, take_children);
}

std::unique_ptr<Type> boxed(Type type) { return std::make_unique<Type>(std::move(type)); }

Type tensor_type(Type element, std::size_t dims) { return Type{Type::Tensor{boxed(std::move(element)), dims}}; }

Type function_type(std::vector<Type> params, Type ret) {
  return Type{Type::Function{std::move(params), boxed(std::move(ret))}};
}

Type optional_type(Type inner) { return Type{Type::Optional{boxed(std::move(inner))}}; }

Type type_var(std::uint32_t id) { return Type{Type::TypeVar{id}}; }

// Relies on the six primitives being the first alternatives of Type::Kind, as in copy_leaf.
bool is_primitive(const Type& type) { return type.kind.index() <= 5; }

// Looks only for a literal occurrence; bound variables are not followed.
bool contains_type_var(std::uint32_t var, const Type& type) {
  std::vector<const Type*> pending{&type};
  while (!pending.empty()) {
    const Type* current = pending.back();
    pending.pop_back();
    if (const auto* v = current->as<Type::TypeVar>(); v && v->id == var) return true;
    for_each_part(*current, [&pending](const Type& inner) { pending.push_back(&inner); });
  }
  return false;
}

// A later signature for the same name replaces the earlier one.
void TypeEnv::bind_fn(const ShortString& name, FunctionType signature) {
  functions.insert_or_assign(name, std::move(signature));
}

void TypeEnv::bind_var(const ShortString& name, Type type) { variables.insert_or_assign(name, std::move(type)); }

const FunctionType* TypeEnv::lookup_fn(std::string_view name) const { return functions.find(name); }

const Type* TypeEnv::lookup_var(std::string_view name) const { return variables.find(name); }

// The stored form is built once and cached in the record. It is seen from moment - 1, so neither
// this binding nor any later one is applied.
const Type& Substitutions::at(std::uint32_t var) const {
  const Record* binding = current(var);
  if (binding == nullptr) common::fatal("internal error: the stored form of an unbound type variable was asked for");
  if (binding->as_stored) return binding->type;
  if (!binding->stored_form) binding->stored_form = rebuild(binding->type, this, binding->moment - 1);
  return *binding->stored_form;
}

// Only the first binding of a variable is kept; later calls for a bound variable are ignored.
void Substitutions::emplace(std::uint32_t var, Type type) {
  if (current(var) == nullptr) add(var, std::move(type), true);
}

// Appends even when `var` is already bound. The older record stays in history, where earlier
// horizons still find it.
void Substitutions::bind(std::uint32_t var, Type type) { add(var, std::move(type), false); }

void Substitutions::add(std::uint32_t var, Type type, bool as_stored) {
  std::vector<const Type*> pending{&type};
  while (!pending.empty()) {
    const Type* part = pending.back();
    pending.pop_back();
    // mentioned_ lets bind_type_var skip the occurs check for a variable that no binding names.
    if (const auto* v = part->as<Type::TypeVar>()) mentioned_.insert(v->id);
    for_each_part(*part, [&pending](const Type& inner) { pending.push_back(&inner); });
  }
  // Positions only grow, so each history list stays ascending, which the upper_bound in lookup
  // requires.
  const std::size_t position = bindings_.size();
  bindings_.push_back(Record{std::move(type), position + 1, as_stored, std::nullopt});
  history_[var].push_back(position);
  current_.insert_or_assign(var, position);
}

// The latest binding, whatever the horizon.
const Substitutions::Record* Substitutions::current(std::uint32_t var) const {
  auto it = current_.find(var);
  return it == current_.end() ? nullptr : &bindings_[it->second];
}

const Substitutions::Record* Substitutions::lookup(std::uint32_t var, const Horizons& horizons,
                                                    std::int64_t at) const {
  auto history = history_.find(var);
  if (history == history_.end()) return nullptr;
  const std::vector<std::size_t>& positions = history->second;
  // Tries the innermost horizon first, then each outer one. Example: var 2 is bound to Int at
  // position 0 and to Bool at position 3, and var 1 to TypeVar 2 at position 1. Resolving var 1
  // now finds position 1, and enter opens a horizon with last_moment 1. There var 2's positions
  // [0, 3] give position 0, so the result is Int, not Bool.
  for (; at >= 0; at = horizons[static_cast<std::size_t>(at)].outer) {
    // The binding at position p was made at moment p + 1.
    const std::uint64_t last = horizons[static_cast<std::size_t>(at)].last_moment;
    auto after = std::upper_bound(positions.begin(), positions.end(), last - 1,
                                  [](std::uint64_t bound, std::size_t p) { return bound < p; });
    // Finds the last position whose moment is at most `last`; a horizon with last_moment 0 sees
    // nothing.
    if (last > 0 && after != positions.begin()) return &bindings_[*(after - 1)];
  }
  return nullptr;
}

std::int64_t Substitutions::enter(const Record& record, Horizons& horizons, std::int64_t at) {
  // A stored record needs no horizon of its own, so reading stays at `at`.
  if (record.as_stored) return at;
  horizons.push_back(Horizon{record.moment - 1, at});
  return static_cast<std::int64_t>(horizons.size() - 1);
}

// Read as of now, so every binding made so far is visible at the outer horizon.
Type TypeEnv::resolve(const Type& type) const { return rebuild(type, &substitutions, substitutions.now()); }

namespace {

// Whether the resolved form of `type` is the unbound variable `var` itself,
// contains it, or neither, found without building that form.
Binding reach(const Substitutions& substitutions, std::uint32_t var, const Type& type) {
  Substitutions::Horizons horizons{{substitutions.now(), -1}};
  const Type* head = &type;
  std::int64_t horizon = 0;
  while (const Type::TypeVar* v = head->as<Type::TypeVar>()) {
    const Substitutions::Record* next = substitutions.lookup(v->id, horizons, horizon);
    // A chain ending on `var` itself is Itself; one ending on another unbound variable may be
    // bound to safely.
    if (next == nullptr) return v->id == var ? Binding::Itself : Binding::Recorded;
    head = &next->type;
    horizon = Substitutions::enter(*next, horizons, horizon);
  }
  std::vector<std::pair<const Type*, std::int64_t>> pending{{head, horizon}};
  while (!pending.empty()) {
    auto [part, from] = pending.back();
    pending.pop_back();
    if (const auto* v = part->as<Type::TypeVar>()) {
      const Substitutions::Record* next = substitutions.lookup(v->id, horizons, from);
      // `var` reached unbound inside a structure would make the binding contain itself.
      if (next == nullptr && v->id == var) return Binding::Cycle;
      if (next != nullptr) pending.emplace_back(&next->type, Substitutions::enter(*next, horizons, from));
      continue;
    }
    for_each_part(*part, [&pending, from = from](const Type& inner) { pending.emplace_back(&inner, from); });
  }
  return Binding::Recorded;
}

}  // namespace

// Every type variable left in a resolved form has no substitution. So a
// variable bound already cannot occur in it, nor can one that no binding
// mentions and the type does not contain; for those the binding is recorded
// at once, in the size of the type as given.
Binding TypeEnv::bind_type_var(std::uint32_t var, const Type& type) {
  if (substitutions.current(var) == nullptr && (substitutions.mentioned(var) || contains_type_var(var, type))) {
    const Binding reached = reach(substitutions, var, type);
    // Itself and Cycle are returned without recording anything.
    if (reached != Binding::Recorded) return reached;
  }
  substitutions.bind(var, type);
  return Binding::Recorded;
}

// Ids come from a counter that only grows, so each call gives a variable not given before.
Type TypeEnv::fresh_type_var() { return type_var(next_type_var++); }

void TypeEnv::register_custom_type(const ShortString& name, std::vector<ShortString> fields) {
  custom_types.insert_or_assign(name, std::move(fields));
}

const std::vector<ShortString>* TypeEnv::get_custom_fields(std::string_view name) const {
  return custom_types.find(name);
}

// A function with no parameters and a fresh variable as its result, to be filled in by inference.
Type TypeEnv::new_function_type() { return function_type({}, fresh_type_var()); }

// Written from a work list of pieces, last piece on top, so that a deep type
// does not recurse once per level.
void debug_write(std::string& out, const Type& type) {
  using Piece = std::variant<std::string_view, const Type*, std::uint64_t>;
  // A piece is literal text, a type still to write, or a number such as a tensor's dims.
  std::vector<Piece> pending{&type};
  // Pushes "[a, b]" so that it comes out in order.
  auto push_list = [&pending](const std::vector<Type>& list) {
    pending.emplace_back(std::string_view("]"));
    // Pushed in reverse, so [Int, Bool] leaves "]", Bool, ", ", Int and "[" with "[" on top, and
    // is written in order.
    for (std::size_t i = list.size(); i-- > 0;) {
      pending.emplace_back(&list[i]);
      if (i > 0) pending.emplace_back(std::string_view(", "));
    }
    pending.emplace_back(std::string_view("["));
  };
  while (!pending.empty()) {
    const Piece piece = pending.back();
    pending.pop_back();
    if (const auto* text = std::get_if<std::string_view>(&piece)) {
      out += *text;
      continue;
    }
    if (const auto* number = std::get_if<std::uint64_t>(&piece)) {
      common::debug_write(out, *number);
      continue;
    }
    const Type& t = *std::get<const Type*>(piece);
    std::visit(Overloaded{
                   [&](const Type::Int&) { out += "Int"; },
                   [&](const Type::Float&) { out += "Float"; },
                   [&](const Type::Bool&) { out += "Bool"; },
                   [&](const Type::String&) { out += "String"; },
                   [&](const Type::Null&) { out += "Null"; },
                   [&](const Type::Void&) { out += "Void"; },
                   [&](const Type::Tensor& v) {
                     // The opening is written now; the rest is pushed last part first, so element,
                     // dims and the closing brace come out in order.
                     out += "Tensor { element: ";
                     pending.emplace_back(std::string_view(" }"));
                     pending.emplace_back(static_cast<std::uint64_t>(v.dims));
                     pending.emplace_back(std::string_view(", dims: "));
                     pending.emplace_back(&child(v.element));
                   },
                   [&](const Type::Function& v) {
                     out += "Function { params: ";
                     pending.emplace_back(std::string_view(" }"));
                     pending.emplace_back(&child(v.ret));
                     pending.emplace_back(std::string_view(", ret: "));
                     push_list(v.params);
                   },
                   [&](const Type::TypeVar& v) {
                     out += "TypeVar(";
                     common::debug_write(out, v.id);
                     out += ')';
                   },
                   [&](const Type::Generic& v) {
                     out += "Generic { name: ";
                     common::debug_write(out, v.name);
                     out += ", params: ";
                     pending.emplace_back(std::string_view(" }"));
                     push_list(v.params);
                   },
                   [&](const Type::Optional& v) {
                     out += "Optional(";
                     pending.emplace_back(std::string_view(")"));
                     pending.emplace_back(&child(v.inner));
                   },
                   [&](const Type::Entity& v) {
                     out += "Entity(";
                     common::debug_write(out, v.name);
                     out += ')';
                   },
                   [&](const Type::Custom& v) {
                     out += "Custom(";
                     common::debug_write(out, v.name);
                     out += ", ";
                     pending.emplace_back(std::string_view(")"));
                     push_list(v.params);
                   },
                   [&](const Type::Infer&) { out += "Infer"; },
               },
               t.kind);
  }
}

// Writes the signature as a record with its three fields in this order.
void debug_write(std::string& out, const FunctionType& signature) {
  common::Record(out, "FunctionType")
      .field("params", signature.params)
      .field("ret", signature.ret)
      .field("is_differentiable", signature.is_differentiable)
      .finish();
}

}  // namespace typeck::context
