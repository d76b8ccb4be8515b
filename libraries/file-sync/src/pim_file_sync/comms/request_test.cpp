/*
 * Checks that Request encodes to exact bytes for each variant and field combination, and that a
 * large map survives encoding, sizing and decoding. A path is a nested message holding its text as
 * field 1, and an empty field is left out.
 */
#include "pim_file_sync/comms/request.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/codec_cases.h"
#include "bilrost/testing/hex.h"

namespace pim_file_sync::comms::request {
namespace {

using bilrost::testing::EncodeCase;
using bilrost::testing::expect_encodes;
using pim_types::path::PathBuf;

Request status(Status s) { return Request{std::move(s)}; }

// Picks the Status alternative by index, the only way to choose Kind4 (index 3) or Kind5 (index
// 4), since both hold bilrost::Unit.
template <size_t I>
Request empty_status_kind() {
  return status(Status{decltype(Status::value)(std::in_place_index<I>)});
}

std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(FileSyncRequestTest, EncodesEachVariant) {
  // Reading 05 09 0D 07 05 05 03 05 01 61 05: 05 is tag 1 length-delimited (1 × 4 + 1) with nine
  // bytes, and 0D is tag 3 (Kind3) with seven. Next, 05 05 is the map with five bytes, then the
  // path a as 03 05 01 61 and its number 5. A list element that follows another repeats the tag as
  // key 01, and 08 is flag_7, two tags after map_5, as a varint.
  const EncodeCase<Request> cases[] = {
      {"unknown", Request{}, ""},
      {"status unknown", status(Status{}), "05 00"},
      {"status kind 4", empty_status_kind<3>(), "05 02 11 00"},
      {"status kind 5", empty_status_kind<4>(), "05 02 15 00"},
      {"status kind 3, empty map", status(Status{StatusKind3{}}), "05 02 0D 00"},
      {"status kind 3, one entry", status(Status{StatusKind3{{{PathBuf("a"), 5}}}}),
       "05 09 0D 07 05 05 03 05 01 61 05"},
      {"status kind 3, empty path to 0", status(Status{StatusKind3{{{PathBuf(), 0}}}}),
       "05 06 0D 04 05 02 00 00"},
      {"status kind 2, empty", status(Status{StatusKind2{}}), "05 02 09 00"},
      {"status kind 2, only flag_7", status(Status{StatusKind2{{}, {}, true}}),
       "05 04 09 02 1C 01"},
      {"status kind 2, only list_6", status(Status{StatusKind2{{}, {PathBuf("a")}, false}}),
       "05 07 09 05 19 03 05 01 61"},
      {"status kind 2, map_5 and flag_7",
       status(Status{StatusKind2{{{PathBuf("a"), 5}}, {}, true}}),
       "05 0B 09 09 15 05 03 05 01 61 05 08 01"},
      {"status kind 2, every field",
       status(Status{StatusKind2{{{PathBuf("a"), 0}}, {PathBuf(), PathBuf("b")}, true}}),
       "05 12 09 10 15 05 03 05 01 61 00 05 00 01 03 05 01 62 04 01"},
      {"status kind 2, list_6 then flag_7",
       status(Status{StatusKind2{{}, {PathBuf("a"), PathBuf("a")}, true}}),
       "05 0E 09 0C 19 03 05 01 61 01 03 05 01 61 04 01"},
      {"kind 2, path and data", Request{RequestKind2{PathBuf("a"), bytes_of("xy")}},
       "09 09 05 03 05 01 61 05 02 78 79"},
      {"kind 2, data only", Request{RequestKind2{PathBuf(), bytes_of("xy")}},
       "09 04 09 02 78 79"},
      {"kind 2, path only", Request{RequestKind2{PathBuf("/"), {}}}, "09 05 05 03 05 01 2F"},
      {"kind 2, both empty", Request{RequestKind2{}}, "09 00"},
  };
  expect_encodes<Request>(cases);
}

// Map entries follow the map's iteration order, so a map of several entries is checked by its
// length and by reading it back.
TEST(FileSyncRequestTest, EncodesEveryEntryOfALargerMap) {
  PathNumbers map;
  for (uint64_t i = 0; i < 200; ++i) map.emplace(PathBuf("dir/file" + std::to_string(i)), i * 1000);
  const Request requests[] = {
      status(Status{StatusKind3{map}}),
      status(Status{StatusKind2{map, {PathBuf("x"), PathBuf("y/z")}, true}}),
  };
  for (const Request& request : requests) {
    const std::vector<uint8_t> bytes = bilrost::encode(request);
    EXPECT_EQ(bilrost::encoded_len(request), bytes.size());
    // The map field alone exceeds 127 bytes: lengths take more than one byte on every level.
    EXPECT_GT(bytes.size(), 2000u);
    auto decoded = bilrost::decode<Request>(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, request);
  }
  // The Status payload is over 127 bytes but under 16,512, so Request adds a one-byte key and a
  // two-byte length.
  EXPECT_EQ(bilrost::encoded_len(Status{StatusKind3{map}}) + 2 + 1,
            bilrost::encoded_len(requests[0]));
}

}  // namespace
}  // namespace pim_file_sync::comms::request
