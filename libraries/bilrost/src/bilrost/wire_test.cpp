/*
 * Checks bilrost's wire primitives against exact bytes: varints, field keys and UTF-8 validation.
 * Each varint value goes through write_varint, varint_len and Reader::read_varint, so the writer,
 * the size and the reader must agree, and the reader must consume every byte.
 */
#include "bilrost/wire.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bilrost/testing/hex.h"

namespace bilrost {
namespace {

using testing::from_hex;
using testing::to_hex;

// Encodes into a buffer sized for the longest varint and renders only the bytes up to the end that
// write_varint returns.
std::string varint_hex(uint64_t value) {
  std::array<uint8_t, kMaxVarintLen> buffer{};
  uint8_t* end = write_varint(buffer.data(), value);
  return to_hex({buffer.data(), static_cast<size_t>(end - buffer.data())});
}

TEST(VarintTest, EncodesAndDecodesExactForms) {
  struct Case {
    uint64_t value;
    std::string hex;
  };
  // Byte i adds its whole value times 128^i, and a byte below 0x80 ends the number. For example,
  // 300 is AC 01, which is 172 + 1 × 128, and 128 is 80 00. So each length begins one past the
  // largest value of the length before it.
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "80 00"},
      {129, "81 00"},
      {255, "FF 00"},
      {256, "80 01"},
      {300, "AC 01"},
      {16'511, "FF 7F"},
      {16'512, "80 80 00"},
      {2'113'663, "FF FF 7F"},
      {2'113'664, "80 80 80 00"},
      {72'624'976'668'147'839u, "FF FF FF FF FF FF FF 7F"},
      {72'624'976'668'147'840u, "80 80 80 80 80 80 80 80 00"},
      {UINT64_MAX, "FF FE FE FE FE FE FE FE FE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(varint_hex(c.value), c.hex);
    const std::vector<uint8_t> bytes = from_hex(c.hex);
    EXPECT_EQ(varint_len(c.value), bytes.size());
    Reader in(bytes);
    DecodeError err;
    uint64_t decoded = 0;
    ASSERT_TRUE(in.read_varint(decoded, err));
    EXPECT_EQ(decoded, c.value);
    EXPECT_TRUE(in.empty());
  }
}

TEST(VarintTest, SizeBoundaries) {
  // The largest value of each length from one to eight bytes. limits[i] takes i + 1 bytes and
  // limits[i] + 1 takes one more; the last entry plus one is the smallest nine-byte value.
  const uint64_t limits[] = {127u,
                             16'511u,
                             2'113'663u,
                             270'549'119u,
                             34'630'287'487u,
                             4'432'676'798'591u,
                             567'382'630'219'903u,
                             72'624'976'668'147'839u};
  for (size_t i = 0; i < std::size(limits); ++i) {
    SCOPED_TRACE(limits[i]);
    EXPECT_EQ(varint_len(limits[i]), i + 1);
    EXPECT_EQ(varint_len(limits[i] + 1), i + 2);
    for (uint64_t value : {limits[i], limits[i] + 1}) {
      std::array<uint8_t, kMaxVarintLen> buffer{};
      uint8_t* end = write_varint(buffer.data(), value);
      EXPECT_EQ(static_cast<size_t>(end - buffer.data()), varint_len(value));
      Reader in(buffer.data(), end);
      DecodeError err;
      uint64_t decoded = 0;
      ASSERT_TRUE(in.read_varint(decoded, err));
      EXPECT_EQ(decoded, value);
    }
  }
}

TEST(VarintTest, NinthByteCountsWholeAndEndsTheVarint) {
  // The ninth byte has no continuation meaning: 80 in the ninth place adds 128 * 2^56.
  const std::vector<uint8_t> bytes = from_hex("80 80 80 80 80 80 80 80 80 01");
  Reader in(bytes);
  DecodeError err;
  uint64_t value = 0;
  ASSERT_TRUE(in.read_varint(value, err));
  // Eight 0x80 bytes give the smallest nine-byte value, and the ninth 0x80 adds 128 << 56. The
  // trailing 01 stays unread.
  EXPECT_EQ(value, 72'624'976'668'147'840u + (uint64_t{128} << 56));
  EXPECT_EQ(in.remaining(), 1u);
}

TEST(VarintTest, RejectsOverflowAndTruncation) {
  struct Case {
    std::string hex;
    DecodeErrorKind kind;
  };
  // Values past 64 bits are InvalidVarint, including UINT64_MAX's form with its last byte raised
  // by one. Input that ends after a byte of 0x80 or above, or before any byte, is Truncated.
  const Case cases[] = {
      {"FF FF FF FF FF FF FF FF FF", DecodeErrorKind::InvalidVarint},
      {"FF FE FE FE FE FE FE FE FF", DecodeErrorKind::InvalidVarint},
      {"", DecodeErrorKind::Truncated},
      {"80", DecodeErrorKind::Truncated},
      {"FF FF", DecodeErrorKind::Truncated},
      {"80 80 80 80 80 80 80 80", DecodeErrorKind::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<uint8_t> bytes = from_hex(c.hex);
    Reader in(bytes);
    DecodeError err;
    uint64_t value = 0;
    EXPECT_FALSE(in.read_varint(value, err));
    EXPECT_EQ(err.description, c.kind);
  }
}

TEST(KeyTest, CarriesTheTagDeltaAndWireType) {
  struct Case {
    uint32_t tag;
    uint32_t previous;
    WireType wire_type;
    std::string hex;
  };
  // A key is the tag's distance from the previous tag times four plus the wire type, written as a
  // varint. Tag 3 after tag 1 as Fixed32 is 2 × 4 + 2 = 0A, and tag 32 after 0 is 128, which takes
  // two bytes.
  const Case cases[] = {
      {0, 0, WireType::Varint, "00"},
      {0, 0, WireType::LengthDelimited, "01"},
      {1, 1, WireType::Fixed64, "03"},
      {3, 1, WireType::Fixed32, "0A"},
      {2, 0, WireType::Varint, "08"},
      {11, 0, WireType::LengthDelimited, "2D"},
      {32, 0, WireType::Varint, "80 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    std::array<uint8_t, kMaxVarintLen> buffer{};
    uint32_t previous = c.previous;
    uint8_t* end = write_key(buffer.data(), c.tag, c.wire_type, previous);
    EXPECT_EQ(to_hex({buffer.data(), static_cast<size_t>(end - buffer.data())}), c.hex);
    EXPECT_EQ(key_len(c.tag, c.previous, c.wire_type), static_cast<size_t>(end - buffer.data()));
    // write_key moves the caller's previous tag to the tag it wrote, so the next key's delta
    // starts from it.
    EXPECT_EQ(previous, c.tag);
  }
}

TEST(Utf8Test, AcceptsTextAndRejectsBadSequences) {
  struct Case {
    std::string hex;
    bool valid;
  };
  // The rejected texts are a lead byte without its continuation, a lone continuation byte, an
  // encoded surrogate, an overlong NUL and a code point above U+10FFFF.
  const Case cases[] = {
      {"", true},
      {"61 62 63 64 65 66 67 68 69 6A", true},
      {"61 62 63 64 65 66 67 68 C3 A9", true},
      {"E2 82 AC F0 9F 98 80", true},
      {"C3 28", false},
      // Short texts are tested by the OR of their bytes: a lone 0x80 must not pass for ASCII.
      {"80", false},
      {"00 80 00", false},
      {"61 62 63 64 65 66 67 68 69 6A 80", false},
      {"ED A0 80", false},
      {"C0 80", false},
      {"F4 90 80 80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(is_valid_utf8(from_hex(c.hex)), c.valid);
  }
}

}  // namespace
}  // namespace bilrost
