/*
 * Decodes Info from hex and checks the printed text of all nineteen fields, the separate numbering
 * of AgentTarget and SerialNumberDevice, the InternetAvailability and GpuSupport one-ofs, and the
 * error kind and field path for malformed input. Each key byte is the tag's step from the previous
 * tag times four plus the wire type. So 08 is tag 2 as a varint, 21 is tag 8 length-delimited, 31
 * is tag 12 and 39 is tag 14.
 */
#include "pim_api_comms/api/priority/device_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/codec_cases.h"
#include "bilrost/testing/hex.h"

namespace pim_api_comms::api::priority::get_info {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::testing::DecodeErrorCase;
using bilrost::testing::expect_decode_errors;
using bilrost::testing::expect_decodes_to_text;
using bilrost::testing::from_hex;
using bilrost::testing::NamedTextCase;

// The text when every field is absent: plain strings print an empty string, is_pre_setup prints
// false, the one-ofs print their empty variant and optionals print None. Cases that must leave
// Info untouched compare against it.
const std::string kEmptyInfoText =
    "Info { agent_version: \"\", agent_target: None, os: None, os_id: \"\", os_version: None, "
    "os_version_id: \"\", flavor: None, serial_number: Unknown, model: None, architecture: \"\", "
    "is_pre_setup: false, internet_available: Unchecked, is_adopted_to_hub: None, gpu_support: "
    "NotSupported, is_dockerized: None, docker_installer_version: None, network_config: None, "
    "http_api_port: None, local_time: None }";

// In "tags 0 and 20 skipped", 00 05 is tag 0 as a varint and 51 opens tag 20 with one byte, then
// 01 00 repeats tag 20. Unknown tags are skipped even when repeated, so the result equals an empty
// Info.
TEST(InfoTest, DecodesFieldsAndPrintsAllNineteen) {
  const NamedTextCase cases[] = {
      {"no field", "", kEmptyInfoText},
      {"tags 0 and 20 skipped", "00 05 51 01 78 01 00", kEmptyInfoText},
      {"every field",
       "05 03 31 2E 32 04 03 05 05 6C 69 6E 75 78 05 03 64 65 62 05 02 31 32 05 04 31 32 2E 31 05 "
       "01 66 05 03 09 01 73 05 01 6D 05 05 61 72 6D 36 34 04 01 05 02 09 00 04 00 05 02 05 00 04 "
       "01 05 00 05 00 04 FF FE 02 05 01 74",
       "Info { agent_version: \"1.2\", agent_target: Some(SelfHosted), os: Some(\"linux\"), os_id: "
       "\"deb\", os_version: Some(\"12\"), os_version_id: \"12.1\", flavor: Some(\"f\"), "
       "serial_number: QXC3(\"s\"), model: Some(\"m\"), architecture: \"arm64\", is_pre_setup: "
       "true, internet_available: Available(InternetAvailable), is_adopted_to_hub: Some(false), "
       "gpu_support: Disabled(GpuDisabled), is_dockerized: Some(true), docker_installer_version: "
       "Some(\"\"), network_config: Some(NetworkConfig { interfaces: [], default_gateways: [], "
       "dns_servers: [] }), http_api_port: Some(65535), local_time: Some(\"t\") }"},
  };
  expect_decodes_to_text<Info>(cases);
}

// The agent target and the serial number number the same platforms differently.
TEST(InfoTest, AgentTargetAndSerialNumberKeepTheirOwnNumbering) {
  struct Case {
    std::string hex;
    std::optional<AgentTarget> agent_target;
    std::string serial_number;
  };
  // 08 n sets agent_target to n directly. Inside 21, the inner key picks the serial-number
  // variant: tag 1 (05) is QXC4 and tag 2 (09) is QXC3, the reverse of AgentTarget, where 1 is
  // QXC3 and 2 is QXC4. An empty 21 00 stays Unknown.
  const Case cases[] = {
      {"08 01", AgentTarget::QXC3, "Unknown"},
      {"08 02", AgentTarget::QXC4, "Unknown"},
      {"08 03", AgentTarget::SelfHosted, "Unknown"},
      {"21 05 05 03 61 62 63", std::nullopt, "QXC4(\"abc\")"},
      {"21 05 09 03 61 62 63", std::nullopt, "QXC3(\"abc\")"},
      {"21 05 0D 03 61 62 63", std::nullopt, "SelfHosted(\"abc\")"},
      {"21 00", std::nullopt, "Unknown"},
      {"21 02 11 00", std::nullopt, "Unknown"},  // tag 4 inside is skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto decoded = bilrost::decode<Info>(from_hex(c.hex));
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(decoded->agent_target, c.agent_target);
    EXPECT_EQ(bilrost::debug_text(decoded->serial_number), c.serial_number);
  }
}

// In 31 04 09 02 04 01, a varint inside InternetAvailable is skipped. In the two-device case, 01
// 06 repeats tag 1 of GpuDevices for the second device, whose 05 01 75 steps to tag 2, uuid. In
// the last case, 09 00 gives uuid Some("") rather than None.
TEST(InfoTest, DecodesInternetAvailabilityAndGpuSupport) {
  struct Case {
    std::string hex;
    std::string internet;
    std::string gpu;
  };
  const Case cases[] = {
      {"31 00", "Unchecked", "NotSupported"},
      {"31 02 05 00", "Unavailable(InternetUnavailable)", "NotSupported"},
      {"31 04 09 02 04 01", "Available(InternetAvailable)", "NotSupported"},
      {"31 02 0D 00", "Unchecked", "NotSupported"},  // tag 3 inside is skipped
      {"39 02 05 00", "Unchecked", "Disabled(GpuDisabled)"},
      {"39 02 09 00", "Unchecked", "Enabled(GpuDevices { devices: [] })"},
      {"39 0F 09 0D 05 03 05 01 61 01 06 05 01 62 05 01 75", "Unchecked",
       "Enabled(GpuDevices { devices: [GpuDevice { name: \"a\", uuid: None }, GpuDevice { name: "
       "\"b\", uuid: Some(\"u\") }] })"},
      {"39 06 09 04 05 02 09 00", "Unchecked",
       "Enabled(GpuDevices { devices: [GpuDevice { name: \"\", uuid: Some(\"\") }] })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto decoded = bilrost::decode<Info>(from_hex(c.hex));
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(bilrost::debug_text(decoded->internet_available), c.internet);
    EXPECT_EQ(bilrost::debug_text(decoded->gpu_support), c.gpu);
  }
}

TEST(InfoTest, ReportsErrorsWithTheirPath) {
  // "agent target 0" fails because no AgentTarget is numbered 0. In "two serial numbers", 05 then
  // 05 steps from tag 1 to tag 2, so the conflict is reported at the later variant, QXC3. "serial
  // number repeated" uses 01 to stay on tag 1, QXC4. "optional os twice" shows that optional
  // fields also reject a second occurrence. In "network config past its parent", 45 announces 3
  // bytes but only 05 00 remain, so the decode is truncated.
  const DecodeErrorCase cases[] = {
      {"agent target 0", "08 00", DecodeErrorKind::OutOfDomainValue, {{"Info", "agent_target"}}},
      {"agent target 4", "08 04", DecodeErrorKind::OutOfDomainValue, {{"Info", "agent_target"}}},
      {"agent target length-delimited", "09 00", DecodeErrorKind::WrongWireType,
       {{"Info", "agent_target"}}},
      {"agent version twice", "05 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"Info", "agent_version"}}},
      {"optional os twice", "0D 00 01 00", DecodeErrorKind::UnexpectedlyRepeated, {{"Info", "os"}}},
      {"os not utf-8", "0D 02 C3 28", DecodeErrorKind::InvalidValue, {{"Info", "os"}}},
      {"pre-setup 2", "2C 02", DecodeErrorKind::OutOfDomainValue, {{"Info", "is_pre_setup"}}},
      {"adopted 2", "34 02", DecodeErrorKind::OutOfDomainValue, {{"Info", "is_adopted_to_hub"}}},
      {"port 65536", "48 80 FF 02", DecodeErrorKind::OutOfDomainValue,
       {{"Info", "http_api_port"}}},
      {"serial number as varint", "20 00", DecodeErrorKind::WrongWireType,
       {{"Info", "serial_number"}}},
      {"two serial numbers", "21 06 05 01 61 05 01 62", DecodeErrorKind::ConflictingFields,
       {{"SerialNumberDevice", "QXC3"}, {"Info", "serial_number"}}},
      {"serial number repeated", "21 06 05 01 61 01 01 62", DecodeErrorKind::UnexpectedlyRepeated,
       {{"SerialNumberDevice", "QXC4"}, {"Info", "serial_number"}}},
      {"serial number not utf-8", "21 04 0D 02 C3 28", DecodeErrorKind::InvalidValue,
       {{"SerialNumberDevice", "SelfHosted"}, {"Info", "serial_number"}}},
      {"internet both ways", "31 04 05 00 05 00", DecodeErrorKind::ConflictingFields,
       {{"InternetAvailability", "Available"}, {"Info", "internet_available"}}},
      {"internet unavailable as varint", "31 02 04 00", DecodeErrorKind::WrongWireType,
       {{"InternetAvailability", "Unavailable"}, {"Info", "internet_available"}}},
      {"gpu disabled twice", "39 04 05 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"GpuSupport", "Disabled"}, {"Info", "gpu_support"}}},
      {"gpu device name not utf-8", "39 08 09 06 05 04 05 02 C3 28",
       DecodeErrorKind::InvalidValue,
       {{"GpuDevice", "name"}, {"GpuDevices", "devices"}, {"GpuSupport", "Enabled"},
        {"Info", "gpu_support"}}},
      {"gpu device as varint", "39 04 09 02 04 00", DecodeErrorKind::WrongWireType,
       {{"GpuDevices", "devices"}, {"GpuSupport", "Enabled"}, {"Info", "gpu_support"}}},
      {"gpu device uuid twice", "39 08 09 06 05 04 09 00 01 00",
       DecodeErrorKind::UnexpectedlyRepeated,
       {{"GpuDevice", "uuid"}, {"GpuDevices", "devices"}, {"GpuSupport", "Enabled"},
        {"Info", "gpu_support"}}},
      {"network config as varint", "44 00", DecodeErrorKind::WrongWireType,
       {{"Info", "network_config"}}},
      {"network config past its parent", "45 03 05 00", DecodeErrorKind::Truncated,
       {{"Info", "network_config"}}},
  };
  expect_decode_errors<Info>(cases);
}

}  // namespace
}  // namespace pim_api_comms::api::priority::get_info
