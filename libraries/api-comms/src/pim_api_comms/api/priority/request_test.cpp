/*
 * Checks the bytes bilrost::encode writes for the priority requests and their payloads, compared
 * as hex text. Helpers build a Request or a Checksum by emplacing at an index, since several
 * alternatives share a payload type, and build QXCSetupArgs by applying a lambda to defaults. enc
 * encodes a message and checks encoded_len against the byte count, and expect_encodings compares
 * each case's hex under its name. The tests cover every Request tag, a two-byte length, the keys
 * each payload's fields produce, and which QXCSetupArgs values QXCSetup leaves out.
 */
#include "pim_api_comms/api/priority/request.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/hex.h"

namespace pim_api_comms::api::priority {
namespace {

using bilrost::testing::to_hex;
using firmware_update::Checksum;
using firmware_update::ChecksumValue;
using firmware_update::FirmwareUpdate;
using qxc_setup::QXCSetup;
using qxc_setup::QXCSetupArgs;
using qxc_setup::StaticIp;
using qxc_setup::StringList;
using qxc_setup::WifiCfg;
using shell_command::ShellCommand;

template <size_t I, class... Args>
Request request(Args&&... args) {
  Request r;
  r.value.emplace<I>(std::forward<Args>(args)...);
  return r;
}

// Puts a ChecksumValue holding text at alternative I, 1 for Kind1 and 2 for Kind2.
template <size_t I>
Checksum checksum(std::string text) {
  Checksum c;
  c.value.emplace<I>(ChecksumValue{std::move(text)});
  return c;
}

// Arguments at their defaults but for what `set` changes.
template <class F>
QXCSetupArgs args(F set) {
  QXCSetupArgs a;
  set(a);
  return a;
}

// One encoded message of any type of the family, with what it must be.
struct Case {
  std::string name;
  std::vector<uint8_t> bytes;  // bilrost::encode, which also checks encoded_len against them
  // Expected bytes as space-separated upper-case hex pairs; an empty string means no bytes.
  std::string hex;
};

// Failures do not stop the loop, and SCOPED_TRACE attaches the case's name to each one.
void expect_encodings(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(c.bytes), c.hex);
  }
}

template <class T>
std::vector<uint8_t> enc(const T& message) {
  const std::vector<uint8_t> bytes = bilrost::encode(message);
  // EXPECT_EQ is not fatal, so a length mismatch fails the test but the bytes are still returned
  // for the hex comparison.
  EXPECT_EQ(bilrost::encoded_len(message), bytes.size());
  return bytes;
}

TEST(PriorityRequestTest, EachVariantWritesItsOwnTag) {
  using R = Request;
  // One case per tag from 1 to 17 plus Unknown, which writes nothing; payload cases show that a
  // default payload gives length 0.
  expect_encodings({
      {"unknown", enc(Request{}), ""},
      {"get status", enc(request<R::kGetStatus>()), "05 00"},
      {"get apps list, flag false", enc(request<R::kGetAppsList>()), "09 00"},
      {"get apps list, flag true", enc(request<R::kGetAppsList>(GetAppsListRequest{true})),
       "09 02 04 01"},
      {"get info, flag true", enc(request<R::kGetInfo>(GetInfoRequest{true})), "0D 02 04 01"},
      {"get token absent", enc(request<R::kGetToken>()), "11 00"},
      {"get token empty", enc(request<R::kGetToken>(get_token::GetToken{""})), "11 02 05 00"},
      {"get token two bytes", enc(request<R::kGetToken>(get_token::GetToken{"hi"})),
       "11 04 05 02 68 69"},
      {"app connection, zero uuid", enc(request<R::kGetAppConnection>()), "15 00"},
      {"app connection, lower 1",
       enc(request<R::kGetAppConnection>(app_connection::GetAppConnection{{1, 0, {}}})),
       "15 04 05 02 00 01"},
      {"reboot", enc(request<R::kReboot>()), "19 00"},
      {"client id 3",
       enc(request<R::kGetClientId>(GetClientIdRequest{static_cast<ClientIdKind>(3)})),
       "1D 02 04 03"},
      {"client id 0", enc(request<R::kGetClientId>()), "1D 00"},
      {"unpaired 8", enc(request<R::kUnpaired8>()), "21 00"},
      {"firmware update, empty", enc(request<R::kFirmwareUpdate>()), "25 00"},
      {"firmware update abort", enc(request<R::kFirmwareUpdateAbort>()), "29 00"},
      {"qxc setup, default args", enc(request<R::kQXCSetup>()), "2D 00"},
      {"qxc setup, number_0 1",
       enc(request<R::kQXCSetup>(QXCSetup{args([](QXCSetupArgs& a) { a.number_0 = 1; })})),
       "2D 04 05 02 00 01"},
      {"unlock device", enc(request<R::kUnlockDevice>(unlock_device::UnlockDeviceReq{"k"})),
       "31 03 05 01 6B"},
      {"qxc start setup", enc(request<R::kQXCStartSetup>()), "35 00"},
      {"qxc factory reset", enc(request<R::kQXCFactoryReset>()), "39 00"},
      {"shell command, empty", enc(request<R::kShellCommand>()), "3D 00"},
      {"self-hosted update, text_2 v",
       enc(request<R::kSelfHostedUpdate>(self_hosted_update::SelfHostedUpdate{"", "v"})),
       "41 03 09 01 76"},
      {"get network config", enc(request<R::kGetNetworkConfig>()), "45 00"},
  });
}

// Lengths from 128 on take two bytes of the bijective varint: 200 is C8 00, 203 is CB 00.
TEST(PriorityRequestTest, LongPayloadLengthsUseTheBijectiveVarint) {
  // The token's length 200 takes C8 00, and the Request payload, key 05 plus two length bytes plus
  // 200 bytes, is 203 long, giving CB 00.
  const std::string token(200, 'a');
  std::string hex = "11 CB 00 05 C8 00";
  for (size_t i = 0; i < token.size(); ++i) hex += " 61";
  expect_encodings(
      {{"token of 200 bytes", enc(request<Request::kGetToken>(get_token::GetToken{token})), hex}});
}

// Each key holds the distance from the last field written: an empty text_1 shifts text_2's key
// from 05 to 09, and a repeated string's later elements take key 01.
TEST(PriorityRequestTest, PayloadKeysFollowTheFieldsWritten) {
  expect_encodings({
      {"self-hosted update, both texts", enc(self_hosted_update::SelfHostedUpdate{"u", "v"}),
       "05 01 75 05 01 76"},
      {"self-hosted update, only text_2", enc(self_hosted_update::SelfHostedUpdate{"", "v"}),
       "09 01 76"},
      {"firmware update, checksum unknown", enc(FirmwareUpdate{"", false, Checksum{}}), "0D 00"},
      {"firmware update, checksum kind2 ab", enc(FirmwareUpdate{"", false, checksum<2>("ab")}),
       "0D 06 09 04 05 02 61 62"},
      {"firmware update, checksum kind1 empty", enc(FirmwareUpdate{"", false, checksum<1>("")}),
       "0D 02 05 00"},
      {"firmware update, text and flag", enc(FirmwareUpdate{"x", true, {}}), "05 01 78 04 01"},
      {"firmware update, every field", enc(FirmwareUpdate{"x", true, checksum<1>("c")}),
       "05 01 78 04 01 05 05 05 03 05 01 63"},
      {"static ip, three texts", enc(StaticIp{"a", "b", "c"}), "01 01 61 05 01 62 05 01 63"},
      {"static ip, only text_2", enc(StaticIp{"", "", "c"}), "09 01 63"},
      {"wifi, text_0 only", enc(WifiCfg{"a", {}}), "01 01 61"},
      {"wifi, text_1 present and empty", enc(WifiCfg{"", ""}), "05 00"},
      {"shell command, text and list", enc(ShellCommand{"ls", {"-l", "/"}, {}, {}, false}),
       "05 02 6C 73 05 02 2D 6C 01 01 2F"},
      {"shell command, empty list element", enc(ShellCommand{"", {"", "a"}, {}, {}, false}),
       "09 00 01 01 61"},
      {"shell command, 2 s", enc(ShellCommand{"", {}, bilrost::Duration{2, 0}, {}, false}),
       "0D 01 02"},
      {"shell command, zero duration", enc(ShellCommand{"", {}, bilrost::Duration{}, {}, false}),
       "0D 00"},
      {"shell command, 5 ns", enc(ShellCommand{"", {}, bilrost::Duration{0, 5}, {}, false}),
       "0D 02 00 05"},
      {"shell command, 1.5 s",
       enc(ShellCommand{"", {}, bilrost::Duration{1, 500000000}, {}, false}),
       "0D 06 01 80 C9 B4 ED 00"},
      {"shell command, only flag_5", enc(ShellCommand{"", {}, {}, {}, true}), "14 01"},
      {"shell command, empty text_4 and flag_5", enc(ShellCommand{"", {}, {}, "", true}),
       "11 00 04 01"},
  });
}

TEST(PriorityRequestTest, QXCSetupArgsFields) {
  // Every member is set, several optionals present but empty, so each tag from 0 to 15 shows up in
  // the expected bytes.
  QXCSetupArgs every;
  every.number_0 = 1;
  every.text_1 = "a";
  every.static_ip = StaticIp{"a", "", ""};
  every.flag_3 = true;
  every.wifi_4 = WifiCfg{};
  every.wifi_5 = WifiCfg{"b", ""};
  every.text_6 = "";
  every.text_7 = "c";
  every.flag_8 = true;
  every.text_9 = "";
  every.flag_10 = true;
  every.list_11 = StringList{{"x"}};
  every.text_12 = "";
  every.text_13 = "";
  every.flag_14 = true;
  every.flag_15 = true;

  expect_encodings({
      {"only flag_15", enc(args([](QXCSetupArgs& a) { a.flag_15 = true; })), "3C 01"},
      {"flag_14 and flag_15", enc(args([](QXCSetupArgs& a) { a.flag_14 = a.flag_15 = true; })),
       "38 01 04 01"},
      {"list_11 a b", enc(args([](QXCSetupArgs& a) {
         a.list_11 = StringList{{"a", "b"}};
       })),
       "2D 06 01 01 61 01 01 62"},
      {"list_11 present and empty", enc(args([](QXCSetupArgs& a) { a.list_11 = StringList{}; })),
       "2D 00"},
      {"list_11 with an empty string",
       enc(args([](QXCSetupArgs& a) { a.list_11 = StringList{{""}}; })), "2D 02 01 00"},
      {"text_1 without number_0", enc(args([](QXCSetupArgs& a) { a.text_1 = "a"; })), "05 01 61"},
      {"every field", enc(every),
       "00 01 05 01 61 05 03 01 01 61 04 01 05 00 05 05 01 01 62 05 00 05 00 05 01 63 04 01 "
       "05 00 04 01 05 03 01 01 78 05 00 05 00 04 01 04 01"},
  });
}

// `args` is left out exactly when every field of it is at its default; a present optional that
// holds an empty value is not a default.
TEST(PriorityRequestTest, QXCSetupLeavesOutOnlyEmptyArgs) {
  // Pairs args with whether is_empty holds and the bytes QXCSetup writes; those are empty exactly
  // when is_empty is true.
  struct EmptinessCase {
    std::string name;
    QXCSetupArgs args;
    bool empty;
    std::string setup_hex;
  };
  const EmptinessCase cases[] = {
      {"defaults", {}, true, ""},
      {"number_0 1", args([](QXCSetupArgs& a) { a.number_0 = 1; }), false, "05 02 00 01"},
      {"empty text_1", args([](QXCSetupArgs& a) { a.text_1 = ""; }), false, "05 02 05 00"},
      {"empty static_ip", args([](QXCSetupArgs& a) { a.static_ip = StaticIp{}; }), false,
       "05 02 09 00"},
      {"empty list_11", args([](QXCSetupArgs& a) { a.list_11 = StringList{}; }), false,
       "05 02 2D 00"},
      {"flag_15", args([](QXCSetupArgs& a) { a.flag_15 = true; }), false, "05 02 3C 01"},
  };
  for (const EmptinessCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.args.is_empty(), c.empty);
    // args goes under key 05 (tag 1) around its own bytes, so flag_15 alone gives 05 02 3C 01.
    EXPECT_EQ(to_hex(enc(QXCSetup{c.args})), c.setup_hex);
  }
}

}  // namespace
}  // namespace pim_api_comms::api::priority
