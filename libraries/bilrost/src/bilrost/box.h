// `Box<T>`: a value of T held out of line, behind an owning pointer.
//
// A message or one-of declares a member as `Box<T>` where T is large and rarely present, so that
// the enclosing value stays small: a one-of is as large as its largest alternative, and a list of
// envelopes would otherwise pay for the largest reply in every element. The engine treats a
// `Box<T>` exactly as a T: same bytes, same debug text, same equality, same error paths.
//
// A Box always holds a value; only a moved-from Box is empty, and it may only be destroyed or
// assigned to.
#pragma once

#include <memory>
#include <utility>

namespace bilrost {

template <class T>
class Box {
 public:
  using element_type = T;

  Box() : value_(std::make_unique<T>()) {}
  Box(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit, like T
  Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) value_ = std::make_unique<T>(*other.value_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace bilrost
