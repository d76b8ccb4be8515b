/*
 * Checks how raw bytes decode into a priority Response. It covers each tag reaching its variant
 * and debug text, tags selecting the right alternative when payloads print alike, every prefix of
 * a long reply failing as truncated, and each decode error with the field path that reports it.
 * from_hex turns the hex strings into bytes. Each key byte is the tag's distance from the previous
 * field's tag, times four, plus the wire type (0 varint, 1 length-delimited, 2 fixed 32-bit). So
 * 05 is tag 1 with a length, and 35 is tag 13.
 */
#include "pim_api_comms/api/priority/response.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/codec_cases.h"
#include "bilrost/testing/hex.h"

namespace pim_api_comms::api::priority {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::testing::DecodeErrorCase;
using bilrost::testing::expect_decode_errors;
using bilrost::testing::expect_decodes_to_text;
using bilrost::testing::from_hex;
using bilrost::testing::TextCase;

// Cases pair hex input with the expected debug text; an empty buffer and tags that name no variant
// all end as Unknown.
TEST(ResponseTest, DecodesEachVariant) {
  // "05 02 04 01" shows Status dropping an inner varint, and "15 03 09 01 74" jumps straight to
  // tag 2, leaving client_id empty. "21 05 16 00 00 00 3F" holds key 16 (tag 5, fixed 32-bit) with
  // the little-endian float 0x3F000000, printed as 0.5.
  const TextCase cases[] = {
      {"", "Unknown"},
      {"35 00", "Unknown"},  // tag 13 belongs to no variant
      {"49 00", "Unknown"},  // nor does tag 18
      {"05 00", "GetStatus(Status)"},
      {"05 02 04 01", "GetStatus(Status)"},
      {"09 00", "GetAppsList(AppsList { items: [] })"},
      {"0D 02 08 02",
       "GetInfo(Info { agent_version: \"\", agent_target: Some(QXC4), os: None, os_id: \"\", "
       "os_version: None, os_version_id: \"\", flavor: None, serial_number: Unknown, model: None, "
       "architecture: \"\", is_pre_setup: false, internet_available: Unchecked, "
       "is_adopted_to_hub: None, gpu_support: NotSupported, is_dockerized: None, "
       "docker_installer_version: None, network_config: None, http_api_port: None, local_time: "
       "None })"},
      {"11 00", "GetToken(Token { token: \"\" })"},
      {"11 03 05 01 74", "GetToken(Token { token: \"t\" })"},
      {"15 06 05 01 63 05 01 74", "GetAppConnection(AppConnection { client_id: \"c\", token: \"t\" })"},
      {"15 03 09 01 74", "GetAppConnection(AppConnection { client_id: \"\", token: \"t\" })"},
      {"19 00", "Reboot(RebootStarted)"},
      {"1D 00", "GetClientId(ClientId { client_id: None })"},
      {"1D 02 05 00", "GetClientId(ClientId { client_id: Some(\"\") })"},
      {"21 05 16 00 00 00 3F", "FirmwareUpdate(Progress(0.5))"},
      {"21 00", "FirmwareUpdate(Unknown)"},
      {"25 00", "FirmwareUpdateAbort(FirmwareUpdateAborted)"},
      {"29 00", "QXCSetup(QXCSetupOutput { msg: None })"},
      {"29 03 05 01 6D", "QXCSetup(QXCSetupOutput { msg: Some(\"m\") })"},
      {"2D 02 04 01", "UnlockDevice(UnlockDeviceResp)"},
      {"31 02 05 00", "QXCStartSetup(QXCStartSetupOutput { msg: Some(\"\") })"},
      {"39 00", "QXCFactoryReset(QXCFactoryResetOutput { msg: None })"},
      {"39 02 05 00", "QXCFactoryReset(QXCFactoryResetOutput { msg: Some(\"\") })"},
      {"3D 00", "ShellCommand(Timeout)"},
      {"3D 02 05 00",
       "ShellCommand(Terminated(ShellCommandTerminatedOutcome { exit_code: 0, output: None }))"},
      {"41 00", "SelfHostedUpdate(SelfHostedUpdateOutput)"},
      {"45 00",
       "GetNetworkConfig(NetworkConfig { interfaces: [], default_gateways: [], dns_servers: [] })"},
      {"00 01 05 00 49 00", "GetStatus(Status)"},  // tags 0 and 19 around it are skipped
  };
  expect_decodes_to_text<Response>(cases);
}

// Replies that are told apart only by their tag, since their payloads print alike.
TEST(ResponseTest, TagsSelectTheirOwnVariant) {
  // 39 is tag 14 and 25 is tag 9. Both payloads are empty, so only holds_alternative shows that
  // each tag reached its own alternative and not a neighbour's.
  auto reset = bilrost::decode<Response>(from_hex("39 00"));
  ASSERT_TRUE(reset.ok());
  EXPECT_TRUE(std::holds_alternative<QXCFactoryResetOutput>(reset->value));
  auto aborted = bilrost::decode<Response>(from_hex("25 00"));
  ASSERT_TRUE(aborted.ok());
  EXPECT_TRUE(std::holds_alternative<firmware_update::FirmwareUpdateAborted>(aborted->value));
}

// The reply is one top-level field, so wherever it is cut (inside a key, a length, a string or a
// nested message) the decode fails as truncated: it never reads past the end or yields a value.
TEST(ResponseTest, EveryCutOfARichReplyDecodesOrIsTruncated) {
  // A GetInfo reply whose declared length, 0x48 (72), is met only by the full buffer, so any
  // shorter prefix leaves that length or an inner one unmet.
  const std::vector<uint8_t> whole = from_hex(
      "0D 48 05 03 31 2E 32 04 03 05 05 6C 69 6E 75 78 05 03 64 65 62 05 02 31 32 05 04 31 32 2E "
      "31 05 01 66 05 03 09 01 73 05 01 6D 05 05 61 72 6D 36 34 04 01 05 02 09 00 04 00 05 02 05 "
      "00 04 01 05 00 05 00 04 FF FE 02 05 01 74");
  ASSERT_TRUE(bilrost::decode<Response>(whole).ok());
  // Sizes run from 1, a lone key byte, up to one byte short of the whole; size 0 is left out
  // because an empty buffer decodes to Unknown.
  for (size_t size = 1; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    auto decoded = bilrost::decode<Response>(std::span(whole).first(size));
    ASSERT_FALSE(decoded.ok());
    // Only the kind is checked; the path changes with where the cut falls, inside a key, a length
    // or a nested message.
    EXPECT_EQ(decoded.error().description, DecodeErrorKind::Truncated);
  }
}

// The last case nests four levels: Info's tag 17 (key 45) holds a NetworkConfig whose interface
// repeats tag 4 (key 10, then 00), so the path climbs from NetworkInterface index out to Response.
TEST(ResponseTest, ReportsErrorsWithTheirPath) {
  // Each case gives a name, hex, the expected kind and the field path, innermost first. "05 00 05
  // 00" is tag 1 then tag 2, so the conflict is reported at the second; "31 00 09 00" is tags 12
  // and 14, which conflict across the unused 13.
  const DecodeErrorCase cases[] = {
      {"two variants", "05 00 05 00", DecodeErrorKind::ConflictingFields,
       {{"Response", "GetAppsList"}}},
      {"variant around the gap", "31 00 09 00", DecodeErrorKind::ConflictingFields,
       {{"Response", "QXCFactoryReset"}}},
      {"same variant twice", "05 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"Response", "GetStatus"}}},
      {"status as varint", "04 00", DecodeErrorKind::WrongWireType, {{"Response", "GetStatus"}}},
      {"status past the message", "05 05 00", DecodeErrorKind::Truncated,
       {{"Response", "GetStatus"}}},
      {"token twice", "11 04 05 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"Token", "token"}, {"Response", "GetToken"}}},
      {"client id not utf-8", "1D 04 05 02 C3 28", DecodeErrorKind::InvalidValue,
       {{"ClientId", "client_id"}, {"Response", "GetClientId"}}},
      {"app connection token as varint", "15 02 08 00", DecodeErrorKind::WrongWireType,
       {{"AppConnection", "token"}, {"Response", "GetAppConnection"}}},
      {"factory reset msg twice", "39 04 05 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"QXCFactoryResetOutput", "msg"}, {"Response", "QXCFactoryReset"}}},
      {"agent target 0", "0D 02 08 00", DecodeErrorKind::OutOfDomainValue,
       {{"Info", "agent_target"}, {"Response", "GetInfo"}}},
      {"agent target 4", "0D 02 08 04", DecodeErrorKind::OutOfDomainValue,
       {{"Info", "agent_target"}, {"Response", "GetInfo"}}},
      {"app status 11", "09 04 05 02 14 0B", DecodeErrorKind::OutOfDomainValue,
       {{"AppsListItem", "status"}, {"AppsList", "items"}, {"Response", "GetAppsList"}}},
      {"firmware progress cut short", "21 03 16 00 00", DecodeErrorKind::Truncated,
       {{"FirmwareUpdateOutput", "Progress"}, {"Response", "FirmwareUpdate"}}},
      {"shell exit code length-delimited", "3D 04 05 02 05 00", DecodeErrorKind::WrongWireType,
       {{"ShellCommandTerminatedOutcome", "exit_code"},
        {"ShellCommandOutcome", "Terminated"},
        {"Response", "ShellCommand"}}},
      {"network interface as varint", "45 02 04 00", DecodeErrorKind::WrongWireType,
       {{"NetworkConfig", "interfaces"}, {"Response", "GetNetworkConfig"}}},
      {"info network config nested", "0D 08 45 06 05 04 10 01 00 02",
       DecodeErrorKind::UnexpectedlyRepeated,
       {{"NetworkInterface", "index"},
        {"NetworkConfig", "interfaces"},
        {"Info", "network_config"},
        {"Response", "GetInfo"}}},
  };
  expect_decode_errors<Response>(cases);
}

}  // namespace
}  // namespace pim_api_comms::api::priority
