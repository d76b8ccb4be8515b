// What the simulator writes down about each request it receives.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace device_simulator {

// A readable summary of one request envelope: for a provisioning request
// "ProvisionNetwork device_ip=A prefix_len=N gateway=A dns_servers=[A, B]", for any other request
// its variant name, and `undecodable error="..."` when the bytes do not decode.
std::string summarize_request(std::span<const uint8_t> content);

// "connection=N content=HEX request=SUMMARY" (no line feed), HEX upper case without spaces.
std::string record_line(unsigned connection, std::span<const uint8_t> content);
// The same with a summary of the caller's (for bytes that are not a frame's content).
std::string record_line(unsigned connection, std::span<const uint8_t> content,
                        std::string_view summary);

}  // namespace device_simulator
