// The process-control family: a request naming a process on the device, and the device's report
// of a process's state or of an abort. Requests are only encoded; replies are only decoded, and
// their debug text can reach the log.
#pragma once

#include <cstdint>
#include <variant>

#include "bilrost/schema.h"
#include "pim_api_comms/api/process_control/process_id.h"

namespace pim_api_comms::api::process_control {

// The only request payload, sent as tag 1 of Request. A default ProcessId encodes to nothing
// inside it, so such a request is just "05 00".
struct ProcessControlKind1 {
  ProcessId process_id;

  static constexpr auto bilrost_schema() {
    return bilrost::message("ProcessControlKind1",
                            bilrost::field<1>("process_id", &ProcessControlKind1::process_id));
  }
  friend bool operator==(const ProcessControlKind1&, const ProcessControlKind1&) = default;
};

struct Request {
  // monostate is Unknown and encodes to no bytes at all.
  std::variant<std::monostate, ProcessControlKind1> value;

  static constexpr auto bilrost_schema() {
    return bilrost::oneof("Request", &Request::value,
                          bilrost::empty_variant("Unknown"),
                          bilrost::variant<1>("Kind1"));
  }
  friend bool operator==(const Request&, const Request&) = default;
};

// Decoding rejects any number outside these six, such as 6 or a value above 32 bits, as
// OutOfDomainValue.
enum class ProcessState : uint32_t {
  Unknown = 0,
  Waiting = 1,
  Running = 2,
  Completed = 3,
  Cancelled = 4,
  Aborted = 5,
};

// Found through the type_tag overload; each pair gives the name that debug text prints, such as
// status: Running.
constexpr auto bilrost_schema(bilrost::type_tag<ProcessState>) {
  using enum ProcessState;
  return bilrost::enumeration<ProcessState>({{Unknown, "Unknown"},
                                             {Waiting, "Waiting"},
                                             {Running, "Running"},
                                             {Completed, "Completed"},
                                             {Cancelled, "Cancelled"},
                                             {Aborted, "Aborted"}});
}

struct ProcessStatus {
  ProcessId id;
  // Stays Unknown when a reply leaves the field out, as "09 00" decodes.
  ProcessState status = ProcessState::Unknown;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("ProcessStatus",
                            field<1>("id", &ProcessStatus::id),
                            field<2>("status", &ProcessStatus::status));
  }
  friend bool operator==(const ProcessStatus&, const ProcessStatus&) = default;
};

// Carries nothing; whatever fields arrive inside it are skipped.
struct AbortResponse {
  // The reply to an abort, tag 1; "05 02 04 01" decodes to it too, and its varint is dropped.
  static constexpr auto bilrost_schema() { return bilrost::message("AbortResponse"); }
  friend bool operator==(const AbortResponse&, const AbortResponse&) = default;
};

struct Response {
  // At most one of Abort (tag 1) and Status (tag 2) may arrive. Sending both fails as
  // ConflictingFields, and a reply of only unknown tags stays at monostate, Unknown.
  std::variant<std::monostate, AbortResponse, ProcessStatus> value;

  static constexpr auto bilrost_schema() {
    return bilrost::oneof("Response", &Response::value,
                          bilrost::empty_variant("Unknown"),
                          bilrost::variant<1>("Abort"),
                          bilrost::variant<2>("Status"));
  }
  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace pim_api_comms::api::process_control
