/*
 * Exposes the bilrost request decoder as one function that returns either the request or the
 * decode error.
 */
#include "pim_api_comms/testing/request_decoder.h"

#include "bilrost/codec.h"

namespace pim_api_comms::testing {

support::Result<api::Request, bilrost::DecodeError> decode_request(std::span<const uint8_t> bytes) {
  return bilrost::decode<api::Request>(bytes);
}

}  // namespace pim_api_comms::testing
