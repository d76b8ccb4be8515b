// The device API's envelope. Every message from host to device is one `Request`, every message
// from device to host one `Response`; the variant held names the message family and carries the
// family's own message-enum as its payload.
//
// Requests are only ever encoded and responses only ever decoded and printed, so this header
// offers exactly that. Response tags of families not declared here are skipped as unknown fields
// and such a reply decodes as `Unknown`; a family is added by declaring its variant (the payload
// type as a new alternative of `value`, and its `bilrost::variant<tag>("Name")`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bilrost/decode_error.h"
#include "bilrost/expected.h"
#include "bilrost/schema.h"
#include "pim_api_comms/api/usb.h"
#include "pim_api_comms/api/version.h"

namespace pim_api_comms::api {

struct Request {
  // Unknown, SerialNumber (nothing to carry), ApiVersion, Usb.
  std::variant<std::monostate, bilrost::Unit, version::ApiVersion, usb::Request> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("Request", &Request::value, bilrost::empty_variant("Unknown"),
                          variant<4>("SerialNumber"), variant<7>("ApiVersion"),
                          variant<10>("Usb"));
  }
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  // Unknown, Error (the device's error message), ApiVersion, LegacyResponse (bytes exactly as
  // received), Usb.
  std::variant<std::monostate, std::string, version::ApiVersion, std::vector<uint8_t>,
               usb::Response>
      value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("Response", &Response::value, bilrost::empty_variant("Unknown"),
                          variant<4>("Error"), variant<7>("ApiVersion"),
                          variant<10>("LegacyResponse"), variant<11>("Usb"));
  }
  friend bool operator==(const Response&, const Response&) = default;
};

// Exact size of the request's encoding.
size_t encoded_len(const Request& request);
// Writes the request at `out`, which has room for encoded_len(request) bytes; returns the end.
uint8_t* encode_to(const Request& request, uint8_t* out);
std::vector<uint8_t> encode(const Request& request);

// Decodes a whole envelope; `bytes` is exactly the message.
bilrost::Expected<Response, bilrost::DecodeError> decode_response(std::span<const uint8_t> bytes);
// The same into a default-constructed `response`, for callers that place results themselves. On
// failure `response` is partly filled and must be discarded.
bool decode_response_into(Response& response, std::span<const uint8_t> bytes,
                          bilrost::DecodeError& err);

// Unknown, Error("text"), ApiVersion(ApiVersion { version: 3 }), LegacyResponse([1, 2]),
// Usb(ProvisionNetwork(UsbProvisionNetworkResponse)), Usb(Unknown).
std::string debug_text(const Response& response);

}  // namespace pim_api_comms::api
