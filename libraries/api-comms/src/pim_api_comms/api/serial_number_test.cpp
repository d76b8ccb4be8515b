/*
 * Checks that SerialNumberDevice decodes each platform tag into its own alternative with the
 * serial text intact, and that malformed input fails with the kind and the variant it names. Three
 * alternatives share std::string, so cases are built by index and compared by index as well as by
 * value.
 */
#include "pim_api_comms/api/serial_number.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/codec_cases.h"
#include "bilrost/testing/hex.h"

namespace pim_api_comms::api::serial_number {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::testing::DecodeCase;
using bilrost::testing::DecodeErrorCase;
using bilrost::testing::expect_decode_errors;
using bilrost::testing::from_hex;

// emplace<I> picks the alternative by index; constructing from a string alone would be ambiguous
// among the three std::string alternatives.
template <size_t I>
SerialNumberDevice serial(std::string text) {
  SerialNumberDevice s;
  s.value.emplace<I>(std::move(text));
  return s;
}

TEST(SerialNumberDeviceTest, DecodesEachVariant) {
  using S = SerialNumberDevice;
  const DecodeCase<SerialNumberDevice> cases[] = {
      {"no field", "", S{}, "Unknown"},
      {"qxc4", "05 03 61 62 63", serial<S::kQXC4>("abc"), "QXC4(\"abc\")"},
      {"qxc3", "09 03 61 62 63", serial<S::kQXC3>("abc"), "QXC3(\"abc\")"},
      {"self-hosted", "0D 03 61 62 63", serial<S::kSelfHosted>("abc"), "SelfHosted(\"abc\")"},
      {"empty serial", "05 00", serial<S::kQXC4>(""), "QXC4(\"\")"},
      {"escaped", "09 05 61 22 5C 0A 01", serial<S::kQXC3>("a\"\\\n\x01"),
       "QXC3(\"a\\\"\\\\\\n\\u{1}\")"},
      {"tag 4 skipped", "11 01 7A", S{}, "Unknown"},
      {"tag 4 after a serial", "05 01 61 0C 07", serial<S::kQXC4>("a"), "QXC4(\"a\")"},
  };
  for (const DecodeCase<SerialNumberDevice>& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = bilrost::decode<SerialNumberDevice>(from_hex(c.hex));
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.value);
    // EXPECT_EQ on the whole value already fails when the indices differ; this line prints the two
    // indices, so a wrong variant shows at once.
    EXPECT_EQ(decoded->value.index(), c.value.value.index());
    EXPECT_EQ(bilrost::debug_text(*decoded), c.debug);
  }
}

TEST(SerialNumberDeviceTest, ReportsErrorsWithTheirPath) {
  // "qxc4 twice" uses key 01 (delta 0), so tag 1 repeats; "past the end" declares five bytes but
  // holds one.
  const DecodeErrorCase cases[] = {
      {"qxc4 then qxc3", "05 01 61 05 01 62", DecodeErrorKind::ConflictingFields,
       {{"SerialNumberDevice", "QXC3"}}},
      {"qxc4 twice", "05 01 61 01 01 62", DecodeErrorKind::UnexpectedlyRepeated,
       {{"SerialNumberDevice", "QXC4"}}},
      {"as varint", "04 01", DecodeErrorKind::WrongWireType, {{"SerialNumberDevice", "QXC4"}}},
      {"not utf-8", "09 02 C3 28", DecodeErrorKind::InvalidValue,
       {{"SerialNumberDevice", "QXC3"}}},
      {"past the end", "0D 05 61", DecodeErrorKind::Truncated,
       {{"SerialNumberDevice", "SelfHosted"}}},
  };
  expect_decode_errors<SerialNumberDevice>(cases);
}

}  // namespace
}  // namespace pim_api_comms::api::serial_number
