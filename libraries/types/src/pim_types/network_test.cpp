/*
 * Pins the bilrost encoding of the address messages through hex strings: the exact bytes written,
 * that decoding gives the same value back, and the debug text. An all-zero address encodes to
 * nothing, both on its own and inside a message. An IpAddr writes its chosen variant even when
 * that variant is zero, so zero V4 and Unknown stay apart. Malformed input is checked for its
 * error kind and for the field path it reports, innermost field first, and unknown tags are shown
 * to be skipped.
 */
#include "pim_types/network.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/hex.h"

namespace pim_types::network {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::FieldName;
using bilrost::testing::from_hex;
using bilrost::testing::to_hex;

// kV6Octets spells out the same octets as hex, and expected encodings splice that string in, so
// the two must stay in step.
const Ipv6Addr kV6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const std::string kV6Octets = "20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01";

// A plain address field, to see the nested forms.
struct Host {
  Ipv4Addr v4;
  Ipv6Addr v6;
  static constexpr auto bilrost_schema() {
    return bilrost::message("Host",
                            bilrost::field<1>("v4", &Host::v4),
                            bilrost::field<2>("v6", &Host::v6));
  }
};

TEST(NetworkTest, AddressesEncodeAndDecodeBack) {
  EXPECT_EQ(to_hex(bilrost::encode(Ipv4Addr{{172, 31, 255, 254}})), "06 AC 1F FF FE");
  // All zeros is the empty value, so nothing is written; the same holds for the sixteen zero
  // octets of Ipv6Addr below.
  EXPECT_EQ(to_hex(bilrost::encode(Ipv4Addr{})), "");
  EXPECT_EQ(to_hex(bilrost::encode(kV6)), "05 10 " + kV6Octets);
  EXPECT_EQ(to_hex(bilrost::encode(Ipv6Addr{})), "");
  // Host's v6 is left at zero and drops out, so only the nested v4 bytes appear; an all-zero Host
  // encodes to nothing.
  EXPECT_EQ(to_hex(bilrost::encode(Host{{{172, 31, 255, 254}}, {}})), "05 05 06 AC 1F FF FE");
  EXPECT_EQ(to_hex(bilrost::encode(Host{})), "");

  auto v4 = bilrost::decode<Ipv4Addr>(from_hex("06 AC 1F FF FE"));
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(*v4, (Ipv4Addr{{172, 31, 255, 254}}));
  auto v6 = bilrost::decode<Ipv6Addr>(from_hex("05 10 " + kV6Octets));
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(*v6, kV6);
}

TEST(NetworkTest, IpAddrWritesThePresentVariantEvenWhenZero) {
  struct Case {
    IpAddr address;
    std::string hex;
    std::string debug;
  };
  // Each case is encoded, decoded back and printed. IpAddr{Ipv4Addr{}} encodes to bytes here,
  // unlike the bare Ipv4Addr{} above.
  const Case cases[] = {
      {IpAddr{}, "", "Unknown"},
      {IpAddr{Ipv4Addr{}}, "05 00", "V4(Ipv4Addr { octets: [0, 0, 0, 0] })"},
      {IpAddr{Ipv4Addr{{1, 1, 1, 1}}}, "05 05 06 01 01 01 01",
       "V4(Ipv4Addr { octets: [1, 1, 1, 1] })"},
      {IpAddr{Ipv6Addr{}}, "09 00",
       "V6(Ipv6Addr { octets: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] })"},
      {IpAddr{kV6}, "09 12 05 10 " + kV6Octets,
       "V6(Ipv6Addr { octets: [32, 1, 13, 184, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1] })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(to_hex(bilrost::encode(c.address)), c.hex);
    auto decoded = bilrost::decode<IpAddr>(from_hex(c.hex));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, c.address);
    // debug_text names the variant and wraps the inner message, or prints Unknown for the empty
    // state.
    EXPECT_EQ(bilrost::debug_text(*decoded), c.debug);
  }
  EXPECT_EQ(bilrost::debug_text(Ipv4Addr{{172, 31, 255, 254}}),
            "Ipv4Addr { octets: [172, 31, 255, 254] }");
}

TEST(NetworkTest, DecodeErrors) {
  struct Case {
    std::string name;
    std::string hex;
    DecodeErrorKind kind;
    std::vector<FieldName> path;
    bool v6 = false;
  };
  const Case cases[] = {
      {"v4 as varint", "04 01", DecodeErrorKind::WrongWireType, {{"Ipv4Addr", "octets"}}},
      {"v4 cut", "06 AC 1F", DecodeErrorKind::Truncated, {{"Ipv4Addr", "octets"}}},
      {"v4 twice", "06 01 01 01 01 02 01 01 01 01", DecodeErrorKind::UnexpectedlyRepeated,
       {{"Ipv4Addr", "octets"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = bilrost::decode<Ipv4Addr>(from_hex(c.hex));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().description, c.kind);
    EXPECT_EQ(decoded.error().stack, c.path);
  }

  // Each octet takes three characters in kV6Octets, so the first 15 octets are 15 × 3 − 1 = 44
  // characters without the trailing space; the 17-octet case appends one more.
  const Case v6_cases[] = {
      {"15 octets", "05 0F " + kV6Octets.substr(0, 44), DecodeErrorKind::InvalidValue,
       {{"Ipv6Addr", "octets"}}},
      {"17 octets", "05 11 " + kV6Octets + " 00", DecodeErrorKind::InvalidValue,
       {{"Ipv6Addr", "octets"}}},
      {"octets missing", "05 10 20 01", DecodeErrorKind::Truncated, {{"Ipv6Addr", "octets"}}},
      {"fixed32", "06 01 02 03 04", DecodeErrorKind::WrongWireType, {{"Ipv6Addr", "octets"}}},
      {"twice", "05 10 " + kV6Octets + " 01 10 " + kV6Octets,
       DecodeErrorKind::UnexpectedlyRepeated, {{"Ipv6Addr", "octets"}}},
  };
  for (const Case& c : v6_cases) {
    SCOPED_TRACE(c.name);
    auto decoded = bilrost::decode<Ipv6Addr>(from_hex(c.hex));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().description, c.kind);
    EXPECT_EQ(decoded.error().stack, c.path);
  }

  // A second field for an IpAddr fails: two different variants give ConflictingFields, and the
  // same variant twice gives UnexpectedlyRepeated.
  const Case ip_cases[] = {
      {"both variants", "05 00 05 00", DecodeErrorKind::ConflictingFields, {{"IpAddr", "V6"}}},
      {"v4 twice", "05 00 01 00", DecodeErrorKind::UnexpectedlyRepeated, {{"IpAddr", "V4"}}},
      {"v4 as fixed32", "06 01 01 01 01", DecodeErrorKind::WrongWireType, {{"IpAddr", "V4"}}},
      {"inner error", "05 02 04 01", DecodeErrorKind::WrongWireType,
       {{"Ipv4Addr", "octets"}, {"IpAddr", "V4"}}},
  };
  // An error inside a variant's message lists the inner field first and the IpAddr variant after
  // it.
  for (const Case& c : ip_cases) {
    SCOPED_TRACE(c.name);
    auto decoded = bilrost::decode<IpAddr>(from_hex(c.hex));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().description, c.kind);
    EXPECT_EQ(decoded.error().stack, c.path);
  }
}

TEST(NetworkTest, UnknownTagsAreSkipped) {
  // The unknown fields in this input are passed over, and the address field still sets the octets.
  auto v4 = bilrost::decode<Ipv4Addr>(from_hex("00 07 06 0A 00 00 01 05 01 00"));
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(*v4, (Ipv4Addr{{10, 0, 0, 1}}));
  // A message holding only an unknown field decodes successfully to the empty Unknown state.
  auto ip = bilrost::decode<IpAddr>(from_hex("0C 09"));
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(*ip, IpAddr{});
}

}  // namespace
}  // namespace pim_types::network
