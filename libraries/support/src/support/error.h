// The chained error every fallible operation of the project returns.
//
// An error is a list of messages, outermost first: the message of whoever gave up last, then the
// context each inner layer added, down to the root cause. It may also carry the typed value it was
// built from (a decode error, a parser error), so callers can inspect the cause without parsing
// text. Three text forms are used: the outermost message, the whole chain joined by ": ", and the
// multi-line report printed when the process exits with an error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

namespace support {

class Error {
 public:
  explicit Error(std::string message) { messages_.push_back(std::move(message)); }

  // An error built from a typed value. `T` provides `std::vector<std::string> error_chain() const`:
  // its own display text followed by the texts of its sources.
  template <class T>
  static Error from_source(T source) {
    Error error(source.error_chain());
    error.source_ = std::make_shared<const T>(std::move(source));
    error.source_type_ = &typeid(T);
    return error;
  }

  // An operating-system error, printed like "Connection refused (os error 111)".
  static Error from_errno(int errno_value);
  static Error from_error_code(const std::error_code& code);

  // Adds `outer` as the new outermost message.
  Error context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  const std::string& message() const { return messages_.front(); }
  const std::vector<std::string>& messages() const { return messages_; }
  std::string chain() const;
  std::string report() const;

  // The typed value the innermost part of the chain was built from, when it is a `T`.
  template <class T>
  const T* source() const {
    if (source_ == nullptr || *source_type_ != typeid(T)) return nullptr;
    return static_cast<const T*>(source_.get());
  }

 private:
  explicit Error(std::vector<std::string> messages) : messages_(std::move(messages)) {
    if (messages_.empty()) messages_.emplace_back();
  }

  std::vector<std::string> messages_;
  std::shared_ptr<const void> source_;
  const std::type_info* source_type_ = nullptr;
};

}  // namespace support
