#include "typeck/unify.hpp"

#include <fmt/format.h>

#include <ostream>
#include <vector>

#include "common/debug_text.hpp"

namespace typeck::unify {

namespace {

using context::Binding;

// Errors are built out of line so that the recursion over deep types keeps
// small frames.
[[gnu::noinline, gnu::cold]] TypeError type_error(std::string message) {
  return TypeError{std::nullopt, std::move(message)};
}

template <class... A>
[[gnu::noinline, gnu::cold]] TypeError format_error(fmt::format_string<A...> format, A&&... args) {
  return type_error(fmt::format(format, std::forward<A>(args)...));
}

[[gnu::noinline, gnu::cold]] TypeError mismatch(const Type& left, const Type& right) {
  return format_error("Type mismatch: {} vs {}", common::debug_text(left), common::debug_text(right));
}

[[gnu::noinline, gnu::cold]] TypeError occurs_error(std::uint32_t var, const Type& shown) {
  return format_error("Occurs check failed: type variable {} appears in {}", var, common::debug_text(shown));
}

const Type& child(const std::unique_ptr<Type>& box) {
  if (!box) common::fatal("internal error: an inference type is missing an owned part");
  return *box;
}

// Binds variable `var` to `type` and gives `type` as given. A type that
// resolves to the variable itself (it was unified with a variable bound to
// it) binds nothing, as a variable unified with itself does; a type whose
// resolved form contains the variable is refused like a direct occurrence,
// since recording it would make resolution endless.
TypeResult<Type> bind(std::uint32_t var, const Type& type, TypeEnv& env) {
  if (occurs_check(var, type)) {
    return occurs_error(var, type);
  }
  switch (env.bind_type_var(var, type)) {
    case Binding::Recorded:
    case Binding::Itself:
      return type;
    case Binding::Cycle:
      break;
  }
  return occurs_error(var, env.resolve(type));
}

// Unifies two parameter lists of equal length pairwise, left's element on the
// left, stopping at the first failure.
TypeResult<std::vector<Type>> unify_params(const std::vector<Type>& left, const std::vector<Type>& right,
                                           TypeEnv& env) {
  std::vector<Type> out;
  out.reserve(left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    TypeResult<Type> pair = unify(left[i], right[i], env);
    if (!pair) return std::move(pair).take_error();
    out.push_back(std::move(pair).value());
  }
  return out;
}

TypeResult<Type> unify_tensor(const Type::Tensor& left, const Type::Tensor& right, TypeEnv& env) {
  if (left.dims != right.dims) {
    return format_error("Tensor dimension mismatch: {} vs {}", left.dims, right.dims);
  }
  TypeResult<Type> element = unify(child(left.element), child(right.element), env);
  if (!element) return element;
  return context::tensor_type(std::move(element).value(), left.dims);
}

// The result types are unified even when a parameter pair failed, and their
// error wins over the parameters' one.
TypeResult<Type> unify_function(const Type::Function& left, const Type::Function& right, TypeEnv& env) {
  if (left.params.size() != right.params.size()) {
    return format_error("Function parameter count mismatch: {} vs {}", left.params.size(), right.params.size());
  }
  TypeResult<std::vector<Type>> params = unify_params(left.params, right.params, env);
  TypeResult<Type> ret = unify(child(left.ret), child(right.ret), env);
  if (!ret) return ret;
  if (!params) return std::move(params).take_error();
  return context::function_type(std::move(params).value(), std::move(ret).value());
}

TypeResult<Type> unify_generic(const Type::Generic& left, const Type::Generic& right, TypeEnv& env) {
  if (left.name != right.name) {
    return format_error("Generic type mismatch: {} vs {}", left.name.view(), right.name.view());
  }
  if (left.params.size() != right.params.size()) return type_error("Generic parameter count mismatch");
  TypeResult<std::vector<Type>> params = unify_params(left.params, right.params, env);
  if (!params) return std::move(params).take_error();
  return Type{Type::Generic{left.name, std::move(params).value()}};
}

TypeResult<Type> unify_custom(const Type::Custom& left, const Type::Custom& right, TypeEnv& env) {
  if (left.name != right.name) {
    return format_error("Custom type mismatch: {} vs {}", left.name.view(), right.name.view());
  }
  if (left.params.size() != right.params.size()) return type_error("Custom type parameter count mismatch");
  TypeResult<std::vector<Type>> params = unify_params(left.params, right.params, env);
  if (!params) return std::move(params).take_error();
  return Type{Type::Custom{left.name, std::move(params).value()}};
}

// Rule 5: by the variant of `right`, which is neither a variable nor a
// primitive here.
TypeResult<Type> unify_structure(const Type& left, const Type& right, TypeEnv& env) {
  if (const auto* r = right.as<Type::Tensor>()) {
    const auto* l = left.as<Type::Tensor>();
    return l ? unify_tensor(*l, *r, env) : mismatch(left, right);
  }
  if (const auto* r = right.as<Type::Function>()) {
    const auto* l = left.as<Type::Function>();
    return l ? unify_function(*l, *r, env) : mismatch(left, right);
  }
  if (const auto* r = right.as<Type::Generic>()) {
    const auto* l = left.as<Type::Generic>();
    return l ? unify_generic(*l, *r, env) : mismatch(left, right);
  }
  if (const auto* r = right.as<Type::Optional>()) {
    const auto* l = left.as<Type::Optional>();
    if (!l) return mismatch(left, right);
    TypeResult<Type> inner = unify(child(l->inner), child(r->inner), env);
    if (!inner) return inner;
    return context::optional_type(std::move(inner).value());
  }
  if (const auto* r = right.as<Type::Entity>()) {
    const auto* l = left.as<Type::Entity>();
    if (!l || l->name != r->name) return mismatch(left, right);
    return right;
  }
  if (const auto* r = right.as<Type::Custom>()) {
    const auto* l = left.as<Type::Custom>();
    return l ? unify_custom(*l, *r, env) : mismatch(left, right);
  }
  if (right.is<Type::Infer>()) return left;
  common::fatal("internal error: unification met a type variant it has no rule for");
}

}  // namespace

TypeResult<Type> unify(const Type& left, const Type& right, TypeEnv& env) {
  if (const auto* v = left.as<Type::TypeVar>()) {
    const auto* w = right.as<Type::TypeVar>();
    if (w && w->id == v->id) return left;
    return bind(v->id, right, env);
  }
  if (const auto* w = right.as<Type::TypeVar>()) return bind(w->id, left, env);
  if (left.is<Type::Infer>()) return right;
  if (context::is_primitive(right)) {
    if (left.kind.index() == right.kind.index()) return right;
    return mismatch(left, right);
  }
  return unify_structure(left, right, env);
}

bool occurs_check(std::uint32_t var, const Type& type) { return context::contains_type_var(var, type); }

std::string display_text(const TypeError& error) { return "Type error: " + error.message; }

std::ostream& operator<<(std::ostream& out, const TypeError& error) {
  return common::write_display(out, display_text(error));
}

}  // namespace typeck::unify
