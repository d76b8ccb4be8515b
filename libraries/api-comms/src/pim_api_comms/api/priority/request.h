// The priority family's requests: status, apps list, device information, tokens, app
// connections, reboot, client id, firmware update and its abort, QXC set-up, start of set-up and
// factory reset, unlock, shell commands, self-hosted update and network configuration.
//
// Requests are only ever encoded (bilrost::encoded_len / bilrost::encode); nothing here is decoded
// or printed. Several variants carry the same payload type (every payload-less variant carries
// bilrost::Unit, both checksum kinds a ChecksumValue), so such a variant is chosen by its index:
// `request.value.emplace<Request::kReboot>()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bilrost/schema.h"
#include "pim_types/uuid.h"

namespace pim_api_comms::api::priority {

// Which client id is asked for. Only the empty value is named: the device defines the others,
// and every number it uses is below 128 (one varint byte); any such number may be cast to this
// type.
enum class ClientIdKind : uint8_t { Unknown = 0 };

// A namespace-level function taking a type_tag, because an enum cannot carry the static
// bilrost_schema the structs use; only Unknown is named, so numbers such as the 3 in the tests go
// out as their raw value.
constexpr auto bilrost_schema(bilrost::type_tag<ClientIdKind>) {
  return bilrost::enumeration<ClientIdKind>({{ClientIdKind::Unknown, "Unknown"}});
}

struct GetAppsListRequest {
  // A false flag is not written, so the default payload is empty: GetAppsList encodes to 09 00,
  // and with the flag set to 09 02 04 01, where 04 is tag 1 as varint and 01 the value.
  bool flag_1 = false;

  static constexpr auto bilrost_schema() {
    return bilrost::message("GetAppsListRequest",
                            bilrost::field<1>("flag_1", &GetAppsListRequest::flag_1));
  }
  friend bool operator==(const GetAppsListRequest&, const GetAppsListRequest&) = default;
};

struct GetInfoRequest {
  bool flag_1 = false;

  static constexpr auto bilrost_schema() {
    return bilrost::message("GetInfoRequest", bilrost::field<1>("flag_1", &GetInfoRequest::flag_1));
  }
  friend bool operator==(const GetInfoRequest&, const GetInfoRequest&) = default;
};

struct GetClientIdRequest {
  // Unknown (0) is not written, so the default request's payload is empty (1D 00); kind 3 gives
  // the payload 04 03.
  ClientIdKind kind_1 = ClientIdKind::Unknown;

  static constexpr auto bilrost_schema() {
    return bilrost::message("GetClientIdRequest",
                            bilrost::field<1>("kind_1", &GetClientIdRequest::kind_1));
  }
  friend bool operator==(const GetClientIdRequest&, const GetClientIdRequest&) = default;
};

namespace get_token {

struct GetToken {
  // Absent writes nothing, while a present empty string still writes key 05 and length 0, so the
  // two are distinct requests.
  std::optional<std::string> text_1;

  static constexpr auto bilrost_schema() {
    return bilrost::message("GetToken", bilrost::field<1>("text_1", &GetToken::text_1));
  }
  friend bool operator==(const GetToken&, const GetToken&) = default;
};

}  // namespace get_token

namespace unlock_device {

struct UnlockDeviceReq {
  std::optional<std::string> text_1;

  static constexpr auto bilrost_schema() {
    return bilrost::message("UnlockDeviceReq",
                            bilrost::field<1>("text_1", &UnlockDeviceReq::text_1));
  }
  friend bool operator==(const UnlockDeviceReq&, const UnlockDeviceReq&) = default;
};

}  // namespace unlock_device

namespace app_connection {

struct GetAppConnection {
  // At its default the uuid adds nothing, so the request payload is empty (15 00).
  pim_types::uuid::Uuid uuid;

  static constexpr auto bilrost_schema() {
    return bilrost::message("GetAppConnection", bilrost::field<1>("uuid", &GetAppConnection::uuid));
  }
  friend bool operator==(const GetAppConnection&, const GetAppConnection&) = default;
};

}  // namespace app_connection

namespace self_hosted_update {

struct SelfHostedUpdate {
  // A plain string, so an empty text_1 is left out and text_2 then gets key 09 (distance 2);
  // text_2 is optional, so present and empty it is still written.
  std::string text_1;
  std::optional<std::string> text_2;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("SelfHostedUpdate",
                            field<1>("text_1", &SelfHostedUpdate::text_1),
                            field<2>("text_2", &SelfHostedUpdate::text_2));
  }
  friend bool operator==(const SelfHostedUpdate&, const SelfHostedUpdate&) = default;
};

}  // namespace self_hosted_update

namespace firmware_update {

// Both checksum kinds carry this payload; an empty text_1 is left out, giving Kind1 of "" the
// payload 05 00.
struct ChecksumValue {
  std::string text_1;

  static constexpr auto bilrost_schema() {
    return bilrost::message("ChecksumValue", bilrost::field<1>("text_1", &ChecksumValue::text_1));
  }
  friend bool operator==(const ChecksumValue&, const ChecksumValue&) = default;
};

struct Checksum {
  // Alternative index and wire tag of each kind; index 0 is the empty Unknown.
  static constexpr size_t kKind1 = 1;
  static constexpr size_t kKind2 = 2;
  // The two ChecksumValue alternatives make emplace<ChecksumValue> ill-formed, so a kind is set by
  // index, emplace<kKind1> or emplace<kKind2>; Kind2 of "ab" encodes as 09 04 05 02 61 62.
  std::variant<std::monostate, ChecksumValue, ChecksumValue> value;

  static constexpr auto bilrost_schema() {
    return bilrost::oneof("Checksum", &Checksum::value,
                          bilrost::empty_variant("Unknown"),
                          bilrost::variant<1>("Kind1"),
                          bilrost::variant<2>("Kind2"));
  }
  friend bool operator==(const Checksum&, const Checksum&) = default;
};

// text_1 and flag_2 at their defaults are left out, so with both set and a Kind1 checksum of "c"
// the payload is 05 01 78 04 01 05 05 05 03 05 01 63.
struct FirmwareUpdate {
  std::string text_1;
  bool flag_2 = false;
  // Absent leaves tag 3 out; present and Unknown it still writes 0D 00.
  std::optional<Checksum> checksum;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("FirmwareUpdate",
                            field<1>("text_1", &FirmwareUpdate::text_1),
                            field<2>("flag_2", &FirmwareUpdate::flag_2),
                            field<3>("checksum", &FirmwareUpdate::checksum));
  }
  friend bool operator==(const FirmwareUpdate&, const FirmwareUpdate&) = default;
};

}  // namespace firmware_update

namespace qxc_setup {

// Tags start at 0, so text_0 is written with key 01 (distance 0, length-delimited), and a message
// with only text_2 set starts at key 09.
struct StaticIp {
  std::string text_0;
  std::string text_1;
  std::string text_2;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("StaticIp",
                            field<0>("text_0", &StaticIp::text_0),
                            field<1>("text_1", &StaticIp::text_1),
                            field<2>("text_2", &StaticIp::text_2));
  }
  friend bool operator==(const StaticIp&, const StaticIp&) = default;
};

struct WifiCfg {
  std::string text_0;
  // Optional, unlike text_0: present and empty it still writes key 05 and length 0.
  std::optional<std::string> text_1;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("WifiCfg",
                            field<0>("text_0", &WifiCfg::text_0),
                            field<1>("text_1", &WifiCfg::text_1));
  }
  friend bool operator==(const WifiCfg&, const WifiCfg&) = default;
};

// The wire carries `list_11` as a nested message whose strings are each a field of tag 0.
struct StringList {
  // Every string, empty or not, is written as its own tag-0 field with key 01, so {"a", "b"}
  // becomes 01 01 61 01 01 62 and {""} becomes 01 00.
  std::vector<std::string> items;

  static constexpr auto bilrost_schema() {
    return bilrost::message("StringList", bilrost::field<0>("items", &StringList::items));
  }
  friend bool operator==(const StringList&, const StringList&) = default;
};

// is_empty compares against a value-initialized QXCSetupArgs through the defaulted ==, which
// compares every member, so a member added here takes part in the emptiness check.
struct QXCSetupArgs {
  // Tag 0, so a value of 1 is written as 00 01 (key 00, varint).
  uint32_t number_0 = 0;
  std::optional<std::string> text_1;
  std::optional<StaticIp> static_ip;
  bool flag_3 = false;
  std::optional<WifiCfg> wifi_4;
  std::optional<WifiCfg> wifi_5;
  std::optional<std::string> text_6;
  std::optional<std::string> text_7;
  bool flag_8 = false;
  std::optional<std::string> text_9;
  bool flag_10 = false;
  // Present but empty it still writes key 2D and length 0, and it makes is_empty false.
  std::optional<StringList> list_11;
  std::optional<std::string> text_12;
  std::optional<std::string> text_13;
  bool flag_14 = false;
  bool flag_15 = false;

  // Every field at its default, so that the message encodes to nothing and `QXCSetup` leaves it
  // out.
  bool is_empty() const { return *this == QXCSetupArgs{}; }

  // Keys carry the distance from the last field written, so with only flag_15 set the key is 3C
  // (15 times four, varint) and with flag_14 too the keys are 38 then 04.
  static constexpr auto bilrost_schema() {
    using bilrost::field;
    using A = QXCSetupArgs;
    return bilrost::message("QXCSetupArgs",
                            field<0>("number_0", &A::number_0),
                            field<1>("text_1", &A::text_1),
                            field<2>("static_ip", &A::static_ip),
                            field<3>("flag_3", &A::flag_3),
                            field<4>("wifi_4", &A::wifi_4),
                            field<5>("wifi_5", &A::wifi_5),
                            field<6>("text_6", &A::text_6),
                            field<7>("text_7", &A::text_7),
                            field<8>("flag_8", &A::flag_8),
                            field<9>("text_9", &A::text_9),
                            field<10>("flag_10", &A::flag_10),
                            field<11>("list_11", &A::list_11),
                            field<12>("text_12", &A::text_12),
                            field<13>("text_13", &A::text_13),
                            field<14>("flag_14", &A::flag_14),
                            field<15>("flag_15", &A::flag_15));
  }
  friend bool operator==(const QXCSetupArgs&, const QXCSetupArgs&) = default;
};

struct QXCSetup {
  QXCSetupArgs args;  // left out when args.is_empty()

  // A non-empty args is written as field 1 with its own bytes inside: number_0 of 1 gives 05 02 00
  // 01.
  static constexpr auto bilrost_schema() {
    return bilrost::message("QXCSetup", bilrost::field<1>("args", &QXCSetup::args));
  }
  friend bool operator==(const QXCSetup&, const QXCSetup&) = default;
};

}  // namespace qxc_setup

namespace shell_command {

struct ShellCommand {
  std::string text_1;
  // Each argument is its own tag-2 field, the first keyed by its distance from the field before
  // and the rest by 01, and an empty argument is still written: {"", "a"} alone gives 09 00 01 01
  // 61.
  std::vector<std::string> list_2;
  // Absent writes nothing, but a present zero Duration still writes 0D 00; 2 s gives 0D 01 02.
  std::optional<bilrost::Duration> duration_3;
  std::optional<std::string> text_4;
  // Set alone it is written as 14 01, tag 5 as varint.
  bool flag_5 = false;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("ShellCommand",
                            field<1>("text_1", &ShellCommand::text_1),
                            field<2>("list_2", &ShellCommand::list_2),
                            field<3>("duration_3", &ShellCommand::duration_3),
                            field<4>("text_4", &ShellCommand::text_4),
                            field<5>("flag_5", &ShellCommand::flag_5));
  }
  friend bool operator==(const ShellCommand&, const ShellCommand&) = default;
};

}  // namespace shell_command

// Request tags run 1 to 17 without a gap and are fixed as listed; they are not the tags of the
// response variants that answer them (from FirmwareUpdate to QXCStartSetup the request's tag is
// one higher).
struct Request {
  // Index of each alternative of `value`, for std::in_place_index.
  static constexpr size_t kGetStatus = 1;
  static constexpr size_t kGetAppsList = 2;
  static constexpr size_t kGetInfo = 3;
  static constexpr size_t kGetToken = 4;
  static constexpr size_t kGetAppConnection = 5;
  static constexpr size_t kReboot = 6;
  static constexpr size_t kGetClientId = 7;
  static constexpr size_t kUnpaired8 = 8;
  static constexpr size_t kFirmwareUpdate = 9;
  static constexpr size_t kFirmwareUpdateAbort = 10;
  static constexpr size_t kQXCSetup = 11;
  static constexpr size_t kUnlockDevice = 12;
  static constexpr size_t kQXCStartSetup = 13;
  static constexpr size_t kQXCFactoryReset = 14;
  static constexpr size_t kShellCommand = 15;
  static constexpr size_t kSelfHostedUpdate = 16;
  static constexpr size_t kGetNetworkConfig = 17;

  std::variant<std::monostate, bilrost::Unit, GetAppsListRequest, GetInfoRequest,
               get_token::GetToken, app_connection::GetAppConnection, bilrost::Unit,
               GetClientIdRequest, bilrost::Unit, firmware_update::FirmwareUpdate, bilrost::Unit,
               qxc_setup::QXCSetup, unlock_device::UnlockDeviceReq, bilrost::Unit, bilrost::Unit,
               shell_command::ShellCommand, self_hosted_update::SelfHostedUpdate, bilrost::Unit>
      value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    // The oneof writes one length-delimited field keyed by the tag times four plus one, so
    // GetStatus is 05 and GetNetworkConfig 45; each Unit variant is followed by length 0.
    return bilrost::oneof("Request", &Request::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("GetStatus"),
                          variant<2>("GetAppsList"),
                          variant<3>("GetInfo"),
                          variant<4>("GetToken"),
                          variant<5>("GetAppConnection"),
                          variant<6>("Reboot"),
                          variant<7>("GetClientId"),
                          variant<8>("Unpaired8"),
                          variant<9>("FirmwareUpdate"),
                          variant<10>("FirmwareUpdateAbort"),
                          variant<11>("QXCSetup"),
                          variant<12>("UnlockDevice"),
                          variant<13>("QXCStartSetup"),
                          variant<14>("QXCFactoryReset"),
                          variant<15>("ShellCommand"),
                          variant<16>("SelfHostedUpdate"),
                          variant<17>("GetNetworkConfig"));
  }
  friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace pim_api_comms::api::priority
