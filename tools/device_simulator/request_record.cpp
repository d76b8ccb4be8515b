#include "request_record.h"

#include <fmt/format.h>

namespace device_simulator {

std::string summarize_request(std::span<const uint8_t> content) {
  // Filled in once the request decoder is available.
  return fmt::format("bytes={}", content.size());
}

std::string record_line(unsigned connection, std::span<const uint8_t> content) {
  std::string hex;
  hex.reserve(content.size() * 2);
  for (uint8_t byte : content) fmt::format_to(std::back_inserter(hex), "{:02X}", byte);
  return fmt::format("connection={} content={} request={}", connection, hex,
                     summarize_request(content));
}

}  // namespace device_simulator
