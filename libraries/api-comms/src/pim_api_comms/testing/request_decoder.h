// For tests and tools only: the decoder of requests, which the product never needs (it only
// encodes them), so that a device simulator can read what the service sent.
#pragma once

#include <cstdint>
#include <span>

#include "bilrost/decode_error.h"
#include "support/result.h"
#include "pim_api_comms/api.h"

namespace pim_api_comms::testing {

// Decodes a whole request envelope with the same rules as responses: unknown tags are skipped,
// a one-of meeting a second variant fails, nesting is bounded.
support::Result<api::Request, bilrost::DecodeError> decode_request(std::span<const uint8_t> bytes);

}  // namespace pim_api_comms::testing
