// `Box<T>`: a value of T held out of line, behind an owning pointer.
//
// A message or one-of declares a member as `Box<T>` where T is large and rarely present, so that
// the enclosing value stays small: a one-of is as large as its largest alternative, and a list of
// envelopes would otherwise pay for the largest reply in every element. The engine treats a
// `Box<T>` exactly as a T: same bytes, same debug text, same equality, same error paths.
//
// Moving a Box hands its pointer over: no allocation, no exception. The moved-from Box is still a
// value like any moved-from standard type: it reads as a default T (copies, comparisons, debug
// text and bytes are those of `T{}`), and the first write through it gives it a T of its own.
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
  Box(const Box& other) : value_(std::make_unique<T>(*other)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) value_ = std::make_unique<T>(*other);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *writable(); }
  const T& operator*() const { return value_ != nullptr ? *value_ : empty_value(); }
  T* operator->() { return writable(); }
  const T* operator->() const { return &**this; }

  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  T* writable() {
    if (value_ == nullptr) value_ = std::make_unique<T>();
    return value_.get();
  }

  // What a moved-from Box reads as. Shared and never written.
  static const T& empty_value() {
    static const T value{};
    return value;
  }

  std::unique_ptr<T> value_;
};

}  // namespace bilrost
