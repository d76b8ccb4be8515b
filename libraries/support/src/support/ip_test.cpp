/*
 * Tests IPv6 round-trip text forms, rejection of non-standard address text and the bracketed
 * scoped socket form.
 */
#include "support/ip.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(IpTest, Ipv6TextForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  Case cases[] = {
      {"fe80::1", "fe80::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:DB8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = Ipv6Address::parse(c.in);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->to_string(), c.out);
  }
}

TEST(IpTest, StrictParsing) {
  const char* rejected[] = {"01.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "fe80::1%eth0",
                            "fe80::1%3", "", "1..2.3", "+1.2.3.4", "::fffff"};
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(IpAddress::parse(text).has_value());
  }
  EXPECT_EQ(IpAddress::parse("0.0.0.0")->to_string(), "0.0.0.0");
  EXPECT_EQ(IpAddress::parse("172.31.255.254")->to_string(), "172.31.255.254");
  EXPECT_TRUE(IpAddress::parse("::ffff:127.0.0.1")->is_v6());
}

TEST(IpTest, ScopedSocketAddress) {
  EXPECT_EQ(scoped_socket_address(*Ipv6Address::parse("fe80::1"), 3, 9999), "[fe80::1%3]:9999");
}

}  // namespace
}  // namespace support
