// The device's replies to priority requests (status, apps, device information, tokens, set-up,
// firmware, shell commands, network configuration) as one message-enum, and the small payloads
// that only these replies carry. Reply tags are numbered on their own: 13 is unused, and several
// replies do not share the tag of the request they answer.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "bilrost/schema.h"
#include "pim_api_comms/api/priority/apps.h"
#include "pim_api_comms/api/priority/device_info.h"
#include "pim_api_comms/api/priority/firmware.h"
#include "pim_api_comms/api/priority/network.h"
#include "pim_api_comms/api/priority/shell.h"

namespace pim_api_comms::api::priority {

// Acknowledgements that carry nothing; whatever fields arrive inside them are skipped.
struct Status {
  // The reply to tag 1. Its schema lists no fields, so "05 02 04 01" decodes to the same value as
  // "05 00", and the defaulted equality makes any two Status values equal.
  static constexpr auto bilrost_schema() { return bilrost::message("Status"); }
  friend bool operator==(const Status&, const Status&) = default;
};

// The reply to Reboot, tag 6 (key 19), with nothing to read inside it.
struct RebootStarted {
  static constexpr auto bilrost_schema() { return bilrost::message("RebootStarted"); }
  friend bool operator==(const RebootStarted&, const RebootStarted&) = default;
};

// The reply to UnlockDevice, tag 11 (key 2D); like Status, it drops any fields it is sent.
struct UnlockDeviceResp {
  static constexpr auto bilrost_schema() { return bilrost::message("UnlockDeviceResp"); }
  friend bool operator==(const UnlockDeviceResp&, const UnlockDeviceResp&) = default;
};

// The reply to SelfHostedUpdate, tag 16 (key 41), again without fields.
struct SelfHostedUpdateOutput {
  static constexpr auto bilrost_schema() { return bilrost::message("SelfHostedUpdateOutput"); }
  friend bool operator==(const SelfHostedUpdateOutput&, const SelfHostedUpdateOutput&) = default;
};

struct Token {
  // A plain string, so an absent token and an empty one both decode to "", and the two cases
  // cannot be told apart.
  std::string token;

  static constexpr auto bilrost_schema() {
    return bilrost::message("Token", bilrost::field<1>("token", &Token::token));
  }
  friend bool operator==(const Token&, const Token&) = default;
};

struct ClientId {
  // Optional, unlike Token's field: "1D 00" decodes to None, and "1D 02 05 00" (tag 1 sent with
  // length 0) to Some(""), so callers check presence before reading.
  std::optional<std::string> client_id;

  static constexpr auto bilrost_schema() {
    return bilrost::message("ClientId", bilrost::field<1>("client_id", &ClientId::client_id));
  }
  friend bool operator==(const ClientId&, const ClientId&) = default;
};

// The three set-up replies keep a sent-but-empty `msg` apart from none at all.
struct QXCSetupOutput {
  std::optional<std::string> msg;

  static constexpr auto bilrost_schema() {
    return bilrost::message("QXCSetupOutput", bilrost::field<1>("msg", &QXCSetupOutput::msg));
  }
  friend bool operator==(const QXCSetupOutput&, const QXCSetupOutput&) = default;
};

struct QXCStartSetupOutput {
  std::optional<std::string> msg;

  static constexpr auto bilrost_schema() {
    return bilrost::message("QXCStartSetupOutput",
                            bilrost::field<1>("msg", &QXCStartSetupOutput::msg));
  }
  friend bool operator==(const QXCStartSetupOutput&, const QXCStartSetupOutput&) = default;
};

struct QXCFactoryResetOutput {
  // Only tag 1 is read; a second copy fails as UnexpectedlyRepeated and never overwrites the
  // first.
  std::optional<std::string> msg;

  static constexpr auto bilrost_schema() {
    return bilrost::message("QXCFactoryResetOutput",
                            bilrost::field<1>("msg", &QXCFactoryResetOutput::msg));
  }
  friend bool operator==(const QXCFactoryResetOutput&, const QXCFactoryResetOutput&) = default;
};

namespace app_connection {

// Both fields are plain strings, and either may be left out: "15 03 09 01 74" sends only tag 2,
// and client_id stays empty.
struct AppConnection {
  std::string client_id;
  std::string token;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("AppConnection",
                            field<1>("client_id", &AppConnection::client_id),
                            field<2>("token", &AppConnection::token));
  }
  friend bool operator==(const AppConnection&, const AppConnection&) = default;
};

}  // namespace app_connection

// Decodes as a oneof, in which at most one variant tag may appear. A second, different tag fails
// as ConflictingFields, and the same tag twice as UnexpectedlyRepeated. Tags naming no variant (0,
// 13, 18 and 19 in the tests) are skipped, so a reply carrying only those stays Unknown.
struct Response {
  // Unknown, then one alternative per tagged variant in tag order (see bilrost_schema).
  std::variant<std::monostate, Status, get_apps_list::AppsList, get_info::Info, Token,
               app_connection::AppConnection, RebootStarted, ClientId,
               firmware_update::FirmwareUpdateOutput, firmware_update::FirmwareUpdateAborted,
               QXCSetupOutput, UnlockDeviceResp, QXCStartSetupOutput, QXCFactoryResetOutput,
               shell_command::ShellCommandOutcome, SelfHostedUpdateOutput,
               get_network_config::NetworkConfig>
      value;

  // Each variant entry pairs with the alternative of value at the same position after monostate. A
  // new reply therefore needs its type and its entry inserted at matching places.
  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("Response", &Response::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("GetStatus"),
                          variant<2>("GetAppsList"),
                          variant<3>("GetInfo"),
                          variant<4>("GetToken"),
                          variant<5>("GetAppConnection"),
                          variant<6>("Reboot"),
                          variant<7>("GetClientId"),
                          variant<8>("FirmwareUpdate"),
                          variant<9>("FirmwareUpdateAbort"),
                          variant<10>("QXCSetup"),
                          variant<11>("UnlockDevice"),
                          variant<12>("QXCStartSetup"),
                          variant<14>("QXCFactoryReset"),
                          variant<15>("ShellCommand"),
                          variant<16>("SelfHostedUpdate"),
                          variant<17>("GetNetworkConfig"));
  }
  // std::variant equality compares the active alternative first, so two replies whose payloads
  // look alike, such as two empty acknowledgements, are unequal when their tags differ.
  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace pim_api_comms::api::priority
