// `Expected<T, E>`: a value or a typed error, for the codec's results whose error callers inspect
// (`DecodeError`, the parser's error). `to_result()` turns it into the project's chained
// `support::Result` with the error as its typed source.
#pragma once

#include <utility>
#include <variant>

#include "support/fault.h"
#include "support/result.h"

namespace bilrost {

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Expected(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check_ok(); return std::get<0>(state_); }
  const T& value() const& { check_ok(); return std::get<0>(state_); }
  T&& value() && { check_ok(); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { check_error(); return std::get<1>(state_); }
  E&& error() && { check_error(); return std::get<1>(std::move(state_)); }

  // `E` provides `std::vector<std::string> error_chain() const`.
  support::Result<T> to_result() && {
    if (ok()) return std::get<0>(std::move(state_));
    return support::Error::from_source(std::get<1>(std::move(state_)));
  }

 private:
  void check_ok() const { if (!ok()) VZ_FAULT("called value() on an error result"); }
  void check_error() const { if (ok()) VZ_FAULT("called error() on a successful result"); }

  std::variant<T, E> state_;
};

}  // namespace bilrost
