#pragma once

// Unification: makes two inference types agree and records in the
// environment's substitution map what type variables stand for. Every error
// message of unification is made here.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/display.hpp"
#include "common/fatal.hpp"
#include "typeck/context.hpp"

namespace typeck::unify {

using context::Type;
using context::TypeEnv;

// The error value of unification and inference. Both always leave the span
// absent; when present it is a (line, column) source position.
struct TypeError {
  std::optional<std::pair<std::size_t, std::size_t>> span;
  std::string message;
};

// The display text, which fmt and streams write: "Type error: {}" with the
// message; the span is not shown.
std::string display_text(const TypeError& error);
std::ostream& operator<<(std::ostream& out, const TypeError& error);

// A type, or the first type error met.
template <class T>
class [[nodiscard]] TypeResult {
 public:
  TypeResult(T value) : value_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  TypeResult(TypeError error) : value_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return value_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<TypeResult*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  const TypeError& error() const& {
    if (ok()) common::fatal("internal error: reading the error of a successful type result");
    return std::get<1>(value_);
  }
  TypeError take_error() && {
    if (ok()) common::fatal("internal error: reading the error of a successful type result");
    return std::get<1>(std::move(value_));
  }

 private:
  T& checked_value() {
    if (!ok()) common::fatal("internal error: reading the type of a failed result: " + std::get<1>(value_).message);
    return std::get<0>(value_);
  }
  std::variant<T, TypeError> value_;
};

// Makes `left` and `right` agree, rules tried in a fixed order, and gives the
// unified type. The inputs are compared as given: they are not resolved
// first, and an existing substitution of a variable being bound is not
// consulted. Bindings made before a failure stay.
TypeResult<Type> unify(const Type& left, const Type& right, TypeEnv& env);

// True when the variable occurs in the type as given (substitutions are not
// followed).
bool occurs_check(std::uint32_t var, const Type& type);

}  // namespace typeck::unify

template <>
struct fmt::formatter<typeck::unify::TypeError> : common::DisplayFormatter<&typeck::unify::display_text> {};
