// Feeds a byte stream to a Parser in chunks whose sizes the input chooses, and checks the result
// against one parser given the whole stream at once. The vector delimiter search must also find
// what the byte-by-byte one finds, from each of the stream's first sixteen positions.
//
// Input: one byte k (taken modulo 16), then k chunk sizes of one byte each (0 to 255, used in
// turn, over and over), then the stream. With k = 0 the stream goes in as one read; when a
// whole round of sizes is zero the rest goes in at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pim_api_comms/internal/delimiter_search.h"
#include "pim_api_comms/parser.h"
#include "pim_api_comms/testing/response_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pim_api_comms;
  if (size == 0) return 0;
  const size_t count = std::min<size_t>(data[0] % 16, size - 1);
  const std::span<const uint8_t> sizes(data + 1, count);
  const std::span<const uint8_t> stream(data + 1 + count, size - 1 - count);

  for (size_t from = 0; from < 16 && from <= stream.size(); ++from) {
    if (internal::find_delimiter(stream.data(), from, stream.size()) !=
        internal::find_delimiter_portable(stream.data(), from, stream.size())) {
      std::abort();
    }
  }

  parser::Parser chunked;
  std::vector<api::Response> received;
  bool all_ok = true;
  size_t offset = 0;
  size_t turn = 0;
  size_t empty_reads = 0;
  do {
    size_t want = sizes.empty() ? stream.size() : sizes[turn++ % sizes.size()];
    // Empty reads are part of the test, but a schedule of only zeros must still get through.
    empty_reads = want == 0 ? empty_reads + 1 : 0;
    if (empty_reads > sizes.size()) want = stream.size();
    const size_t take = std::min(want, stream.size() - offset);
    auto result = chunked.deserialize_messages(stream.subspan(offset, take));
    offset += take;
    if (!result.ok()) {
      (void)result.error().to_string();
      (void)result.error().debug_text();
      all_ok = false;
      break;
    }
    if (chunked.cursor() != 0) std::abort();
    for (api::Response& response : *result) received.push_back(std::move(response));
  } while (offset < stream.size());

  // Any split the parser accepted whole must see the frames one read of the stream sees.
  if (all_ok) {
    parser::Parser whole;
    auto result = whole.deserialize_messages(stream);
    if (!result.ok() || result->size() != received.size()) std::abort();
    for (size_t i = 0; i < received.size(); ++i) {
      if (!testing::responses_equal((*result)[i], received[i])) std::abort();
    }
    if (whole.buffered() != chunked.buffered()) std::abort();
  }
  return 0;
}
