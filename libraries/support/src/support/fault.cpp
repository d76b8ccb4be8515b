/*
 * Builds the text that InternalFault's what() returns from the message and its file:line, and
 * throws the fault through raise_fault, which VZ_FAULT expands to.
 */
#include "support/fault.h"

#include <fmt/format.h>

namespace support {

InternalFault::InternalFault(const std::string& message, const char* file, int line)
    : std::logic_error(fmt::format("internal fault at {}:{}:\n{}", file, line, message)),
      message_(message),
      location_(fmt::format("{}:{}", file, line)) {}

void raise_fault(const std::string& message, const char* file, int line) {
  throw InternalFault(message, file, line);
}

}  // namespace support
