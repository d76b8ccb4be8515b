/*
 * Gives the envelope functions declared in api.h their bodies, each one call into the matching
 * bilrost codec template. The codec templates are instantiated for Request and Response here, so
 * users of api.h need not include the codec header.
 */
#include "pim_api_comms/api.h"

#include "bilrost/codec.h"

namespace pim_api_comms::api {

size_t encoded_len(const Request& request) { return bilrost::encoded_len(request); }

uint8_t* encode_to(const Request& request, uint8_t* out) { return bilrost::encode_to(request, out); }

std::vector<uint8_t> encode(const Request& request) { return bilrost::encode(request); }

support::Result<Response, bilrost::DecodeError> decode_response(std::span<const uint8_t> bytes) {
  return bilrost::decode<Response>(bytes);
}

bool decode_response_into(Response& response, std::span<const uint8_t> bytes,
                          bilrost::DecodeError& err) {
  return bilrost::decode_into(response, bytes, err);
}

std::string debug_text(const Response& response) { return bilrost::debug_text(response); }

}  // namespace pim_api_comms::api
