// The identifier of a process on the device, shared by the process-control request and reply and
// by the control family's replies.
#pragma once

#include "bilrost/schema.h"
#include "pim_types/uuid.h"

namespace pim_api_comms::api::process_control {

struct ProcessId {
  pim_types::uuid::Uuid id;

  static constexpr auto bilrost_schema() {
    return bilrost::message("ProcessId", bilrost::field<1>("id", &ProcessId::id));
  }
  friend bool operator==(const ProcessId&, const ProcessId&) = default;
};

}  // namespace pim_api_comms::api::process_control
