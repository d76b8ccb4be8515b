/*
 * Tests Uuid's encoding and round trip, its decode errors, the skipping of undeclared tags and its
 * debug text, and checks that the debug-only id is neither sent nor decoded.
 */
#include "pim_types/uuid.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/hex.h"

namespace pim_types::uuid {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::FieldName;
using bilrost::testing::from_hex;
using bilrost::testing::to_hex;

// Puts a Uuid in an optional field to show that a present all-zero Uuid still produces bytes.
struct Holder {
  std::optional<Uuid> maybe;
  static constexpr auto bilrost_schema() {
    return bilrost::message("Holder", bilrost::field<1>("maybe", &Holder::maybe));
  }
};

TEST(UuidTest, EncodesTheHalvesOmittingZeros) {
  struct Case {
    Uuid uuid;
    std::string hex;
  };
  // Zero halves are left out, so the all-zero Uuid encodes to nothing; the maximum values check
  // both halves at full width.
  const Case cases[] = {
      {{0, 0, {}}, ""},
      {{1, 2, {}}, "00 01 04 02"},
      {{0, 300, {}}, "04 AC 01"},
      {{5, 0, {}}, "00 05"},
      {{UINT64_MAX, UINT64_MAX, {}},
       "00 FF FE FE FE FE FE FE FE FE 04 FF FE FE FE FE FE FE FE FE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(to_hex(bilrost::encode(c.uuid)), c.hex);
    auto decoded = bilrost::decode<Uuid>(from_hex(c.hex));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, c.uuid);
    // The id is debug-only, so decoding never fills it in.
    EXPECT_FALSE(decoded->id.has_value());
  }
}

TEST(UuidTest, TheIdentifierIsNeverSent) {
  // Setting the id does not change the encoding.
  Uuid uuid{1, 2, Identifier{}};
  EXPECT_EQ(to_hex(bilrost::encode(uuid)), "00 01 04 02");
}

TEST(UuidTest, PresentZeroUuidIsKeyAndEmptyLength) {
  EXPECT_EQ(to_hex(bilrost::encode(Holder{Uuid{}})), "05 00");
  EXPECT_EQ(to_hex(bilrost::encode(Holder{})), "");
}

TEST(UuidTest, DecodeErrorsNameTheHalf) {
  struct Case {
    std::string hex;
    DecodeErrorKind kind;
    std::vector<FieldName> path;
  };
  // Each case expects the error's field stack to name the half that failed.
  const Case cases[] = {
      {"00 01 00 02", DecodeErrorKind::UnexpectedlyRepeated, {{"Uuid", "lower"}}},
      {"04 01 00 02", DecodeErrorKind::UnexpectedlyRepeated, {{"Uuid", "upper"}}},
      {"01 00", DecodeErrorKind::WrongWireType, {{"Uuid", "lower"}}},
      {"00 01 06 00 00 00 00", DecodeErrorKind::WrongWireType, {{"Uuid", "upper"}}},
      {"00", DecodeErrorKind::Truncated, {{"Uuid", "lower"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto decoded = bilrost::decode<Uuid>(from_hex(c.hex));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().description, c.kind);
    EXPECT_EQ(decoded.error().stack, c.path);
  }
}

TEST(UuidTest, SkipsOtherTags) {
  // Decoding skips a tag that Uuid does not declare and keeps both halves.
  auto decoded = bilrost::decode<Uuid>(from_hex("00 01 04 02 05 01 FF 04 07"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, (Uuid{1, 2, {}}));
}

TEST(UuidTest, DebugText) {
  // An absent id prints as None, and a present one prints inside Some in Identifier's hyphenated
  // form.
  EXPECT_EQ(bilrost::debug_text(Uuid{1, 2, {}}), "Uuid { lower: 1, upper: 2, id: None }");
  Identifier id{{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e,
                 0x5f, 0xe0, 0xc8}};
  EXPECT_EQ(bilrost::debug_text(Uuid{0, 0, id}),
            "Uuid { lower: 0, upper: 0, id: Some(67e55044-10b1-426f-9247-bb680e5fe0c8) }");
}

}  // namespace
}  // namespace pim_types::uuid
