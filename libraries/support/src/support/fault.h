// Internal faults: programming errors the system treats as fatal.
//
// `VZ_FAULT(message)` throws an `InternalFault` naming the message and the source location. Inside
// a task the fault ends that task (its owner reports it); on the main thread `main` prints it and
// exits with status 101. Faults are never used for expected failures; those are `Error` values.
#pragma once

#include <stdexcept>
#include <string>

namespace support {

class InternalFault : public std::logic_error {
 public:
  InternalFault(const std::string& message, const char* file, int line);
  const std::string& message() const { return message_; }
  const std::string& location() const { return location_; }

 private:
  std::string message_;
  std::string location_;
};

[[noreturn]] void raise_fault(const std::string& message, const char* file, int line);

}  // namespace support

#define VZ_FAULT(message) ::support::raise_fault((message), __FILE__, __LINE__)
#define VZ_ASSERT(condition, message)          \
  do {                                         \
    if (!(condition)) VZ_FAULT(message);       \
  } while (false)
