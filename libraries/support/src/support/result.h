// `Result<T, E>`: a value or an error, the return type of every fallible operation.
//
// The error is the chained `Error` unless a caller needs to inspect a typed one (the codec's
// `DecodeError`, the parser's error); `chained()` then turns the typed error into a chained
// `Error` that carries it as its source.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/error.h"
#include "support/fault.h"

namespace support {

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check_ok(); return *std::get_if<0>(&state_); }
  const T& value() const& { check_ok(); return *std::get_if<0>(&state_); }
  T&& value() && { check_ok(); return std::move(*std::get_if<0>(&state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { check_error(); return *std::get_if<1>(&state_); }
  E&& error() && { check_error(); return std::move(*std::get_if<1>(&state_)); }

  // On error, adds `outer` as the outermost message.
  Result context(std::string outer) &&
    requires std::is_same_v<E, Error>
  {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

  // The same outcome with the typed error as the source of a chained one. `E` provides
  // `std::vector<std::string> error_chain() const`.
  Result<T> chained() &&
    requires(!std::is_same_v<E, Error>)
  {
    if (ok()) return std::move(*this).value();
    return Error::from_source(std::move(*this).error());
  }

 private:
  void check_ok() const {
    if (ok()) return;
    if constexpr (std::is_same_v<E, Error>) {
      VZ_FAULT("called value() on an error result: " + error().chain());
    } else {
      VZ_FAULT("called value() on an error result");
    }
  }
  void check_error() const { if (ok()) VZ_FAULT("called error() on a successful result"); }

  std::variant<T, E> state_;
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
