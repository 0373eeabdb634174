#pragma once

#include <string>
#include <utility>
#include <variant>

#include "common/fatal.hpp"

namespace common {

// The error value of every stage: one complete English message.
struct Error {
  std::string message;
};

// A stage's result: its product or an Error. Callers pass the first error on,
// sometimes with a prefix of their own.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : value_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return value_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    check_ok();
    return std::get<0>(value_);
  }
  const T& value() const& {
    check_ok();
    return std::get<0>(value_);
  }
  T&& value() && {
    check_ok();
    return std::get<0>(std::move(value_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // Without this a temporary result would bind to the const overload, and
  // moving out of it would silently copy.
  T&& operator*() && { return std::move(*this).value(); }

  const std::string& error() const& {
    if (ok()) fatal("internal error: reading the error of a successful result");
    return std::get<1>(value_).message;
  }
  Error take_error() && {
    if (ok()) fatal("internal error: reading the error of a successful result");
    return std::get<1>(std::move(value_));
  }

 private:
  void check_ok() const {
    if (!ok()) fatal("internal error: reading the value of a failed result: " + std::get<1>(value_).message);
  }
  std::variant<T, Error> value_;
};

// A result with no value: success or one message.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}  // NOLINT
  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const std::string& error() const& {
    if (ok()) fatal("internal error: reading the error of a successful result");
    return error_;
  }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Error make_error(std::string message) { return Error{std::move(message)}; }

}  // namespace common
