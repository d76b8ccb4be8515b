// The device API's envelope. Every message from host to device is one `Request`, every message
// from device to host one `Response`; the variant held names the message family and carries the
// family's own message-enum as its payload.
//
// Requests are only ever encoded and responses only ever decoded and printed, so this header
// offers exactly that. Tags no variant owns are skipped as unknown fields; an envelope without a
// known field is `Unknown`.
//
// The priority replies are held out of line: the device information alone is larger than every
// other reply, and each `Response` in a list would otherwise pay for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bilrost/box.h"
#include "bilrost/decode_error.h"
#include "bilrost/schema.h"
#include "pim_api_comms/api/auth.h"
#include "pim_api_comms/api/control/request.h"
#include "pim_api_comms/api/control/response.h"
#include "pim_api_comms/api/develop.h"
#include "pim_api_comms/api/priority/request.h"
#include "pim_api_comms/api/priority/response.h"
#include "pim_api_comms/api/process_control.h"
#include "pim_api_comms/api/serial_number.h"
#include "pim_api_comms/api/usb.h"
#include "pim_api_comms/api/version.h"
#include "pim_file_sync/comms/request.h"
#include "pim_file_sync/comms/response.h"
#include "support/result.h"

namespace pim_api_comms::api {

struct Request {
  // SerialNumber carries nothing: it is written as its key and an empty message.
  std::variant<std::monostate, control::Request, develop::Request,
               pim_file_sync::comms::request::Request, bilrost::Unit, auth::Request,
               version::ApiVersion, priority::Request, process_control::Request, usb::Request>
      value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("Request", &Request::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("Control"),
                          variant<2>("Develop"),
                          variant<3>("FileSync"),
                          variant<4>("SerialNumber"),
                          variant<5>("Auth"),
                          variant<7>("ApiVersion"),
                          variant<8>("Priority"),
                          variant<9>("ProcessControl"),
                          variant<10>("Usb"));
  }
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  // Error carries the device's error message; LegacyResponse the bytes exactly as received.
  std::variant<std::monostate, control::Response, develop::Response,
               pim_file_sync::comms::response::Response, std::string,
               serial_number::SerialNumberDevice, auth::Response, version::ApiVersion,
               bilrost::Box<priority::Response>, process_control::Response,
               std::vector<uint8_t>, usb::Response>
      value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("Response", &Response::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("Control"),
                          variant<2>("Develop"),
                          variant<3>("FileSync"),
                          variant<4>("Error"),
                          variant<5>("SerialNumber"),
                          variant<6>("Auth"),
                          variant<7>("ApiVersion"),
                          variant<8>("Priority"),
                          variant<9>("ProcessControl"),
                          variant<10>("LegacyResponse"),
                          variant<11>("Usb"));
  }
  friend bool operator==(const Response&, const Response&) = default;
};

// Exact size of the request's encoding.
size_t encoded_len(const Request& request);
// Writes the request at `out`, which has room for encoded_len(request) bytes; returns the end.
uint8_t* encode_to(const Request& request, uint8_t* out);
std::vector<uint8_t> encode(const Request& request);

// Decodes a whole envelope; `bytes` is exactly the message.
support::Result<Response, bilrost::DecodeError> decode_response(std::span<const uint8_t> bytes);
// The same into a default-constructed `response`, for callers that place results themselves. On
// failure `response` is partly filled and must be discarded.
bool decode_response_into(Response& response, std::span<const uint8_t> bytes,
                          bilrost::DecodeError& err);

// Unknown, Error("text"), ApiVersion(ApiVersion { version: 3 }), LegacyResponse([1, 2]),
// Usb(ProvisionNetwork(UsbProvisionNetworkResponse)), Usb(Unknown).
std::string debug_text(const Response& response);

}  // namespace pim_api_comms::api
