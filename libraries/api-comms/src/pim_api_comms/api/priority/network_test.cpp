/*
 * Checks decoding of the network configuration types against hex input. Each case gives bytes and
 * either the text the decoded value must print as, or the error kind and field path the decoder
 * must report. Reading the hex: a key byte is the distance from the previous tag times four plus
 * the wire type (0 varint, 1 length-delimited, 2 fixed32), so 05 is tag 1 length-delimited, 09 tag
 * 3 after tag 1, and 0E tag 3 as fixed32.
 */
#include "pim_api_comms/api/priority/network.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/codec_cases.h"
#include "bilrost/testing/hex.h"

namespace pim_api_comms::api::priority::get_network_config {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::FieldName;
using bilrost::testing::DecodeErrorCase;
using bilrost::testing::expect_decode_errors;
using bilrost::testing::expect_decodes_to_text;
using bilrost::testing::NamedTextCase;
using bilrost::testing::TextCase;

// Printed form of an Ipv6Addr at its default, all 16 octets zero, shared by the cases whose V6 ip
// is absent or empty.
const std::string kZeroV6 = "Ipv6Addr { octets: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] }";

TEST(NetworkConfigTest, DecodesEveryList) {
  // In the last case key 00 (tag 0) and key 08 (tag 5) are unknown and skipped, while the empty
  // tag-1 and tag-3 payloads still add a default interface and an Unknown name server.
  const NamedTextCase cases[] = {
      {"no field", "", "NetworkConfig { interfaces: [], default_gateways: [], dns_servers: [] }"},
      {"interface with both address kinds",
       "05 1B 05 04 65 74 68 30 05 09 05 07 05 05 06 0A 00 00 02 01 02 09 00 05 02 61 61 04 02",
       "NetworkConfig { interfaces: [NetworkInterface { name: \"eth0\", addr: [V4(V4IfAddr { ip: "
       "Ipv4Addr { octets: [10, 0, 0, 2] }, broadcast: None, netmask: None }), V6(V6IfAddr { ip: " +
           kZeroV6 +
           ", broadcast: None, netmask: None })], mac_addr: Some(\"aa\"), index: 2 }], "
           "default_gateways: [], dns_servers: [] }"},
      {"routes with and without device",
       "09 0B 04 03 05 07 05 05 06 0A 00 00 01 01 09 09 07 05 05 06 0A 00 00 01",
       "NetworkConfig { interfaces: [], default_gateways: [DefaultRoute { device: Some(3), addr: "
       "V4(Ipv4Addr { octets: [10, 0, 0, 1] }) }, DefaultRoute { device: None, addr: V4(Ipv4Addr "
       "{ octets: [10, 0, 0, 1] }) }], dns_servers: [] }"},
      {"dns servers of both families in order",
       "0D 07 05 05 06 01 01 01 01 01 14 09 12 05 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 "
       "01",
       "NetworkConfig { interfaces: [], default_gateways: [], dns_servers: [V4(Ipv4Addr { octets: "
       "[1, 1, 1, 1] }), V6(Ipv6Addr { octets: [32, 1, 13, 184, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "1] })] }"},
      {"unknown tags around lists", "00 07 05 00 09 00 08 05",
       "NetworkConfig { interfaces: [NetworkInterface { name: \"\", addr: [], mac_addr: None, "
       "index: 0 }], default_gateways: [], dns_servers: [Unknown] }"},
  };
  expect_decodes_to_text<NetworkConfig>(cases);
}

TEST(AddrTest, VariantsStartFromTheEmptyInterfaceAddress) {
  // With tag 1 or 2 present, even an empty inner message gives V4 or V6 with a zero ip; a present
  // netmask or broadcast with no bytes holds the zero address, not None.
  const TextCase cases[] = {
      {"", "Unknown"},
      {"0D 00", "Unknown"},  // tag 3 is no variant
      {"05 00",
       "V4(V4IfAddr { ip: Ipv4Addr { octets: [0, 0, 0, 0] }, broadcast: None, netmask: None })"},
      {"05 02 0D 00",
       "V4(V4IfAddr { ip: Ipv4Addr { octets: [0, 0, 0, 0] }, broadcast: None, netmask: "
       "Some(Ipv4Addr { octets: [0, 0, 0, 0] }) })"},
      {"05 0E 05 05 06 0A 00 00 02 05 05 06 0A 00 00 FF",
       "V4(V4IfAddr { ip: Ipv4Addr { octets: [10, 0, 0, 2] }, broadcast: Some(Ipv4Addr { octets: "
       "[10, 0, 0, 255] }), netmask: None })"},
      {"09 04 09 00 05 00",
       "V6(V6IfAddr { ip: " + kZeroV6 + ", broadcast: Some(" + kZeroV6 + "), netmask: Some(" +
           kZeroV6 + ") })"},
  };
  expect_decodes_to_text<Addr>(cases);
}

// Each expected path lists fields innermost first and ends at the NetworkConfig field where
// decoding entered, one entry per nested message.
TEST(NetworkConfigTest, ReportsErrorsWithTheirPath) {
  const FieldName interfaces{"NetworkConfig", "interfaces"};
  const FieldName addr{"NetworkInterface", "addr"};
  // The index and route-device cases share the value bytes after their keys, which exceed 32 bits;
  // the last case sends field 3 as fixed32, which a list of addresses does not accept.
  const DecodeErrorCase cases[] = {
      {"interface as varint", "04 00", DecodeErrorKind::WrongWireType, {interfaces}},
      {"index above 32 bits", "05 06 10 80 FF FE FE 0E", DecodeErrorKind::OutOfDomainValue,
       {{"NetworkInterface", "index"}, interfaces}},
      {"name twice", "05 04 05 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"NetworkInterface", "name"}, interfaces}},
      {"mac address not utf-8", "05 04 0D 02 C3 28", DecodeErrorKind::InvalidValue,
       {{"NetworkInterface", "mac_addr"}, interfaces}},
      {"address as varint", "05 02 08 00", DecodeErrorKind::WrongWireType, {addr, interfaces}},
      {"address of both families", "05 06 09 04 05 00 05 00", DecodeErrorKind::ConflictingFields,
       {{"Addr", "V6"}, addr, interfaces}},
      {"netmask octets as varint", "05 08 09 06 05 04 0D 02 04 00",
       DecodeErrorKind::WrongWireType,
       {{"Ipv4Addr", "octets"}, {"V4IfAddr", "netmask"}, {"Addr", "V4"}, addr, interfaces}},
      {"v6 ip of 15 octets",
       "05 17 09 15 09 13 05 11 05 0F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       DecodeErrorKind::InvalidValue,
       {{"Ipv6Addr", "octets"}, {"V6IfAddr", "ip"}, {"Addr", "V6"}, addr, interfaces}},
      {"broadcast twice", "05 08 09 06 05 04 09 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"V4IfAddr", "broadcast"}, {"Addr", "V4"}, addr, interfaces}},
      {"route device above 32 bits", "09 06 04 80 FF FE FE 0E", DecodeErrorKind::OutOfDomainValue,
       {{"DefaultRoute", "device"}, {"NetworkConfig", "default_gateways"}}},
      {"route address as varint", "09 02 08 00", DecodeErrorKind::WrongWireType,
       {{"DefaultRoute", "addr"}, {"NetworkConfig", "default_gateways"}}},
      {"route address twice", "09 04 09 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"DefaultRoute", "addr"}, {"NetworkConfig", "default_gateways"}}},
      {"dns server of both families", "0D 04 05 00 05 00", DecodeErrorKind::ConflictingFields,
       {{"IpAddr", "V6"}, {"NetworkConfig", "dns_servers"}}},
      {"dns server as fixed32", "0E 01 01 01 01", DecodeErrorKind::WrongWireType,
       {{"NetworkConfig", "dns_servers"}}},
  };
  expect_decode_errors<NetworkConfig>(cases);
}

}  // namespace
}  // namespace pim_api_comms::api::priority::get_network_config
