// Authentication with the device: the credential sent and the device's verdict.
//
// `Request` is only ever encoded; `Response` is only ever decoded and printed.
#pragma once

#include <string>
#include <variant>

#include "bilrost/schema.h"
#include "pim_types/uuid.h"

namespace pim_api_comms::api::auth {

struct Request {
  // Unknown, StringCredential, UuidCredential, NoCredential.
  std::variant<std::monostate, std::string, pim_types::uuid::Uuid, bilrost::Unit> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("Request", &Request::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("StringCredential"),
                          variant<2>("UuidCredential"),
                          variant<3>("NoCredential"));
  }
  friend bool operator==(const Request&, const Request&) = default;
};

// Carries nothing: whatever fields arrive inside it are skipped.
struct AuthResponseError {
  static constexpr auto bilrost_schema() { return bilrost::message("AuthResponseError"); }
  friend bool operator==(const AuthResponseError&, const AuthResponseError&) = default;
};

struct Response {
  // Unknown, Success, Error.
  std::variant<std::monostate, pim_types::uuid::Uuid, AuthResponseError> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("Response", &Response::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("Success"),
                          variant<2>("Error"));
  }
  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace pim_api_comms::api::auth
