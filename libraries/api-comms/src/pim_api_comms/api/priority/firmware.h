// The device's report on a firmware update: the answer to a firmware-update request, and (as
// `FirmwareUpdateAborted`) the answer to aborting one.
#pragma once

#include <string>
#include <variant>

#include "bilrost/schema.h"

namespace pim_api_comms::api::priority::firmware_update {

// The four markers below carry nothing; whatever fields arrive inside them are skipped.
struct FirmwareUpdateStarted {
  static constexpr auto bilrost_schema() { return bilrost::message("FirmwareUpdateStarted"); }
  friend bool operator==(const FirmwareUpdateStarted&, const FirmwareUpdateStarted&) = default;
};

struct FirmwareUpdateSuccess {
  static constexpr auto bilrost_schema() { return bilrost::message("FirmwareUpdateSuccess"); }
  friend bool operator==(const FirmwareUpdateSuccess&, const FirmwareUpdateSuccess&) = default;
};

struct FirmwareUpdatePending {
  static constexpr auto bilrost_schema() { return bilrost::message("FirmwareUpdatePending"); }
  friend bool operator==(const FirmwareUpdatePending&, const FirmwareUpdatePending&) = default;
};

struct FirmwareUpdateAborted {
  static constexpr auto bilrost_schema() { return bilrost::message("FirmwareUpdateAborted"); }
  friend bool operator==(const FirmwareUpdateAborted&, const FirmwareUpdateAborted&) = default;
};

struct FirmwareUpdateRollback {
  std::string message;

  static constexpr auto bilrost_schema() {
    return bilrost::message("FirmwareUpdateRollback",
                            bilrost::field<1>("message", &FirmwareUpdateRollback::message));
  }
  friend bool operator==(const FirmwareUpdateRollback&, const FirmwareUpdateRollback&) = default;
};

struct FirmwareUpdateOutput {
  // Unknown, Started, Success, Rollback, Pending, Progress (as received, no range check), Error
  // (the device's text), Aborted, Idle.
  std::variant<std::monostate, FirmwareUpdateStarted, FirmwareUpdateSuccess,
               FirmwareUpdateRollback, FirmwareUpdatePending, float, std::string,
               FirmwareUpdateAborted, bilrost::Unit>
      value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("FirmwareUpdateOutput", &FirmwareUpdateOutput::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("Started"),
                          variant<2>("Success"),
                          variant<3>("Rollback"),
                          variant<4>("Pending"),
                          variant<5>("Progress", bilrost::fixed32),
                          variant<6>("Error"),
                          variant<7>("Aborted"),
                          variant<8>("Idle"));
  }
  friend bool operator==(const FirmwareUpdateOutput&, const FirmwareUpdateOutput&) = default;
};

}  // namespace pim_api_comms::api::priority::firmware_update
