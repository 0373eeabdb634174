#include "typeck/context.hpp"

#include <utility>

#include "common/debug_text.hpp"
#include "common/fatal.hpp"

namespace typeck::context {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::unique_ptr<Type> copy_box(const std::unique_ptr<Type>& child) {
  return child ? std::make_unique<Type>(*child) : nullptr;
}

Type::Kind copy_kind(const Type::Kind& kind) {
  return std::visit(Overloaded{
                        [](const Type::Tensor& t) -> Type::Kind { return Type::Tensor{copy_box(t.element), t.dims}; },
                        [](const Type::Function& t) -> Type::Kind { return Type::Function{t.params, copy_box(t.ret)}; },
                        [](const Type::Optional& t) -> Type::Kind { return Type::Optional{copy_box(t.inner)}; },
                        [](const auto& t) -> Type::Kind { return t; },
                    },
                    kind);
}

const Type& child(const std::unique_ptr<Type>& box) {
  if (!box) common::fatal("internal error: an inference type is missing an owned part");
  return *box;
}

std::vector<Type> resolve_all(const TypeEnv& env, const std::vector<Type>& types) {
  std::vector<Type> out;
  out.reserve(types.size());
  for (const Type& t : types) out.push_back(env.resolve(t));
  return out;
}

}  // namespace

Type::Type(const Type& other) : kind(copy_kind(other.kind)) {}

Type& Type::operator=(const Type& other) {
  if (this != &other) kind = copy_kind(other.kind);
  return *this;
}

Type::~Type() = default;

std::unique_ptr<Type> boxed(Type type) { return std::make_unique<Type>(std::move(type)); }

Type tensor_type(Type element, std::size_t dims) { return Type{Type::Tensor{boxed(std::move(element)), dims}}; }

Type function_type(std::vector<Type> params, Type ret) {
  return Type{Type::Function{std::move(params), boxed(std::move(ret))}};
}

Type optional_type(Type inner) { return Type{Type::Optional{boxed(std::move(inner))}}; }

Type type_var(std::uint32_t id) { return Type{Type::TypeVar{id}}; }

bool is_primitive(const Type& type) { return type.kind.index() <= 5; }

bool contains_type_var(std::uint32_t var, const Type& type) {
  return std::visit(Overloaded{
                        [&](const Type::TypeVar& t) { return t.id == var; },
                        [&](const Type::Tensor& t) { return contains_type_var(var, child(t.element)); },
                        [&](const Type::Function& t) {
                          for (const Type& p : t.params)
                            if (contains_type_var(var, p)) return true;
                          return contains_type_var(var, child(t.ret));
                        },
                        [&](const Type::Generic& t) {
                          for (const Type& p : t.params)
                            if (contains_type_var(var, p)) return true;
                          return false;
                        },
                        [&](const Type::Custom& t) {
                          for (const Type& p : t.params)
                            if (contains_type_var(var, p)) return true;
                          return false;
                        },
                        [&](const Type::Optional& t) { return contains_type_var(var, child(t.inner)); },
                        [](const auto&) { return false; },
                    },
                    type.kind);
}


void TypeEnv::bind_fn(const ShortString& name, FunctionType signature) {
  functions.insert_or_assign(name, std::move(signature));
}

void TypeEnv::bind_var(const ShortString& name, Type type) { variables.insert_or_assign(name, std::move(type)); }

const FunctionType* TypeEnv::lookup_fn(std::string_view name) const {
  auto it = functions.find(name);
  return it == functions.end() ? nullptr : &it->second;
}

const Type* TypeEnv::lookup_var(std::string_view name) const {
  auto it = variables.find(name);
  return it == variables.end() ? nullptr : &it->second;
}

Type TypeEnv::resolve(const Type& type) const {
  const Type* current = &type;
  if (!substitutions.empty()) {
    // The map holds no cycle (bind_type_var refuses one), so this ends.
    while (const Type::TypeVar* var = current->as<Type::TypeVar>()) {
      auto it = substitutions.find(var->id);
      if (it == substitutions.end()) break;
      current = &it->second;
    }
  }
  return std::visit(Overloaded{
                        [&](const Type::Tensor& t) { return tensor_type(resolve(child(t.element)), t.dims); },
                        [&](const Type::Function& t) {
                          std::vector<Type> params = resolve_all(*this, t.params);
                          return function_type(std::move(params), resolve(child(t.ret)));
                        },
                        [&](const Type::Generic& t) { return Type{Type::Generic{t.name, resolve_all(*this, t.params)}}; },
                        [&](const Type::Optional& t) { return optional_type(resolve(child(t.inner))); },
                        [&](const Type::Custom& t) { return Type{Type::Custom{t.name, resolve_all(*this, t.params)}}; },
                        [&](const auto&) { return *current; },
                    },
                    current->kind);
}

// Every type variable left in a resolved form has no substitution. So when
// the resolved form does not contain `var`, recording it cannot close a
// cycle: nothing it mentions leads anywhere.
Binding TypeEnv::bind_type_var(std::uint32_t var, const Type& type) {
  Type resolved = resolve(type);
  if (const Type::TypeVar* same = resolved.as<Type::TypeVar>(); same && same->id == var) return Binding::Itself;
  if (contains_type_var(var, resolved)) return Binding::Cycle;
  substitutions.insert_or_assign(var, std::move(resolved));
  return Binding::Recorded;
}

Type TypeEnv::fresh_type_var() { return type_var(next_type_var++); }

void debug_write(std::string& out, const Type& type) {
  std::visit(Overloaded{
                 [&](const Type::Int&) { out += "Int"; },
                 [&](const Type::Float&) { out += "Float"; },
                 [&](const Type::Bool&) { out += "Bool"; },
                 [&](const Type::String&) { out += "String"; },
                 [&](const Type::Null&) { out += "Null"; },
                 [&](const Type::Void&) { out += "Void"; },
                 [&](const Type::Tensor& t) {
                   common::Record(out, "Tensor").field("element", child(t.element)).field("dims", t.dims).finish();
                 },
                 [&](const Type::Function& t) {
                   common::Record(out, "Function").field("params", t.params).field("ret", child(t.ret)).finish();
                 },
                 [&](const Type::TypeVar& t) { common::Tuple(out, "TypeVar").field(t.id).finish(); },
                 [&](const Type::Generic& t) {
                   common::Record(out, "Generic").field("name", t.name).field("params", t.params).finish();
                 },
                 [&](const Type::Optional& t) { common::Tuple(out, "Optional").field(child(t.inner)).finish(); },
                 [&](const Type::Entity& t) { common::Tuple(out, "Entity").field(t.name).finish(); },
                 [&](const Type::Custom& t) { common::Tuple(out, "Custom").field(t.name).field(t.params).finish(); },
                 [&](const Type::Infer&) { out += "Infer"; },
             },
             type.kind);
}

void debug_write(std::string& out, const FunctionType& signature) {
  common::Record(out, "FunctionType")
      .field("params", signature.params)
      .field("ret", signature.ret)
      .field("is_differentiable", signature.is_differentiable)
      .finish();
}

}  // namespace typeck::context
