// For tests and fuzzing only: the encoder of responses, which the product never needs, so that a
// decoded response can be encoded again and compared.
#pragma once

#include <cstdint>
#include <vector>

#include "pim_api_comms/api.h"

namespace pim_api_comms::testing {

std::vector<uint8_t> encode_response(const api::Response& response);
// Equality of the wire values (floats bit for bit).
bool responses_equal(const api::Response& a, const api::Response& b);

}  // namespace pim_api_comms::testing
