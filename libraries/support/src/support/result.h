// `Result<T>`: a value or a chained `Error`, the return type of every fallible operation.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "support/error.h"
#include "support/fault.h"

namespace support {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check_ok(); return std::get<0>(state_); }
  const T& value() const& { check_ok(); return std::get<0>(state_); }
  T&& value() && { check_ok(); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { check_error(); return std::get<1>(state_); }
  Error&& error() && { check_error(); return std::get<1>(std::move(state_)); }

  // On error, adds `outer` as the outermost message.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  void check_ok() const { if (!ok()) VZ_FAULT("called value() on an error result: " + error().chain()); }
  void check_error() const { if (ok()) VZ_FAULT("called error() on a successful result"); }

  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const& { check_error(); return *error_; }
  Error&& error() && { check_error(); return std::move(*error_); }

  Result context(std::string outer) && {
    if (ok()) return {};
    return std::move(*error_).context(std::move(outer));
  }

 private:
  void check_error() const { if (ok()) VZ_FAULT("called error() on a successful result"); }

  std::optional<Error> error_;
};

inline Result<void> Ok() { return {}; }

}  // namespace support
