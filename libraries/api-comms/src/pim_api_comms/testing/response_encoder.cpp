/*
 * Forwards to the bilrost engine: encode_response gives a response's exact encoded bytes, and
 * responses_equal compares two responses at wire level.
 */
#include "pim_api_comms/testing/response_encoder.h"

#include "bilrost/codec.h"

namespace pim_api_comms::testing {

std::vector<uint8_t> encode_response(const api::Response& response) {
  return bilrost::encode(response);
}

bool responses_equal(const api::Response& a, const api::Response& b) {
  return bilrost::equal(a, b);
}

}  // namespace pim_api_comms::testing
