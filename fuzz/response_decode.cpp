// Decodes the input as one response envelope. Whatever decodes must encode again (with the
// test-only response encoder) into bytes that decode to an equal value; whatever fails must
// produce its error texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pim_api_comms/api.h"
#include "pim_api_comms/testing/response_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pim_api_comms;
  auto decoded = api::decode_response(std::span(data, size));
  if (!decoded.ok()) {
    (void)decoded.error().to_string();
    (void)decoded.error().debug_text();
    return 0;
  }
  (void)api::debug_text(*decoded);
  const std::vector<uint8_t> encoded = testing::encode_response(*decoded);
  auto again = api::decode_response(encoded);
  if (!again.ok() || !testing::responses_equal(*decoded, *again)) std::abort();
  return 0;
}
