// The app-control request family: start, attach to, detach from, stop, install, delete, enable,
// disable, restart and update an app, register a WebRTC connection, download a file, list
// containers, run a command, drive a container terminal, set and read an app's configuration,
// prune storage and read an app's logs. Requests are only ever encoded; the replies are
// `control::Response`.
//
// Payload fields are named after their kind and tag (`flag_3` is the boolean at tag 3); the
// device gives them their meaning. An optional field that is present is written even when it
// holds its default, so `std::nullopt` and a present empty value are different requests.
// String maps are `std::map`, so their entries go on the wire in key order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bilrost/schema.h"
#include "pim_types/path.h"
#include "pim_types/uuid.h"

namespace pim_api_comms::api::control {

namespace start_app {

// flag_3 is a plain bool, so false adds no bytes and is indistinguishable on the wire from leaving
// it unset. flag_2 can send an explicit false.
struct StartApp {
  pim_types::uuid::Uuid uuid;
  std::optional<bool> flag_2;
  bool flag_3 = false;
  // Two maps built from the same pairs in different insertion orders iterate identically, so they
  // encode to identical bytes.
  std::optional<std::map<std::string, std::string>> map_4;

  // Each field<N> binds a wire tag to a member pointer. Changing N changes what the device
  // receives even if the member keeps its name and position.
  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("StartApp",
                            field<1>("uuid", &StartApp::uuid),
                            field<2>("flag_2", &StartApp::flag_2),
                            field<3>("flag_3", &StartApp::flag_3),
                            field<4>("map_4", &StartApp::map_4));
  }
  // Defaulted member-wise comparison: optionals compare equal only when both are disengaged or
  // both hold equal values.
  friend bool operator==(const StartApp&, const StartApp&) = default;
};

}  // namespace start_app

namespace attach_app {

// An engaged number_2 of 0 is still sent; a plain integer field holding 0 would not be.
struct AttachApp {
  pim_types::uuid::Uuid uuid;
  std::optional<uint64_t> number_2;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("AttachApp",
                            field<1>("uuid", &AttachApp::uuid),
                            field<2>("number_2", &AttachApp::number_2));
  }
  friend bool operator==(const AttachApp&, const AttachApp&) = default;
};

}  // namespace attach_app

namespace detach_app {

// DetachApp and Register have the same fields and tags (uuid at 1, optional text at 2). Only the
// enclosing control tag, 3 versus 7, tells their bytes apart.
struct DetachApp {
  pim_types::uuid::Uuid uuid;
  std::optional<std::string> text_2;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("DetachApp",
                            field<1>("uuid", &DetachApp::uuid),
                            field<2>("text_2", &DetachApp::text_2));
  }
  friend bool operator==(const DetachApp&, const DetachApp&) = default;
};

}  // namespace detach_app

namespace stop_app {

// StopApp, DeleteApp, EnableApp, DisableApp and GetAppConfigRequest all encode as a lone uuid at
// tag 1. The device tells them apart only by the enclosing tag: 4, 6, 8, 9 or 16.
struct StopApp {
  pim_types::uuid::Uuid uuid;

  static constexpr auto bilrost_schema() {
    return bilrost::message("StopApp", bilrost::field<1>("uuid", &StopApp::uuid));
  }
  friend bool operator==(const StopApp&, const StopApp&) = default;
};

}  // namespace stop_app

namespace install_app {

// This is the only message in this family with a field at tag 0. flag_0 cannot move to tag 1
// without clashing with text_1.
struct PathTypeKind2 {
  bool flag_0 = false;
  std::string text_1;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("PathTypeKind2",
                            field<0>("flag_0", &PathTypeKind2::flag_0),
                            field<1>("text_1", &PathTypeKind2::text_1));
  }
  friend bool operator==(const PathTypeKind2&, const PathTypeKind2&) = default;
};

// An empty text_1 adds nothing, while text_2 set to an empty string is still written.
struct PathTypeKind3 {
  std::string text_1;
  std::optional<std::string> text_2;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("PathTypeKind3",
                            field<1>("text_1", &PathTypeKind3::text_1),
                            field<2>("text_2", &PathTypeKind3::text_2));
  }
  friend bool operator==(const PathTypeKind3&, const PathTypeKind3&) = default;
};

// Alternative i of value is variant<i> of the schema: 1 is a PathBuf (Kind1), 2 a PathTypeKind2, 3
// a PathTypeKind3. A default PathType holds monostate, which is Unknown.
struct PathType {
  std::variant<std::monostate, pim_types::path::PathBuf, PathTypeKind2, PathTypeKind3> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("PathType", &PathType::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("Kind1"),
                          variant<2>("Kind2"),
                          variant<3>("Kind3"));
  }
  friend bool operator==(const PathType&, const PathType&) = default;
};

// This is the only top-level control request whose uuid is optional; every other one with a uuid
// has a plain field.
struct InstallApp {
  PathType path_type;
  std::optional<pim_types::uuid::Uuid> uuid;
  bool flag_3 = false;
  // flag_4 to flag_6 are tri-state: nullopt, false and true each give different bytes. flag_3 and
  // flag_8 have only two states on the wire.
  std::optional<bool> flag_4;
  std::optional<bool> flag_5;
  std::optional<bool> flag_6;
  std::optional<std::map<std::string, std::string>> map_7;
  bool flag_8 = false;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("InstallApp",
                            field<1>("path_type", &InstallApp::path_type),
                            field<2>("uuid", &InstallApp::uuid),
                            field<3>("flag_3", &InstallApp::flag_3),
                            field<4>("flag_4", &InstallApp::flag_4),
                            field<5>("flag_5", &InstallApp::flag_5),
                            field<6>("flag_6", &InstallApp::flag_6),
                            field<7>("map_7", &InstallApp::map_7),
                            field<8>("flag_8", &InstallApp::flag_8));
  }
  friend bool operator==(const InstallApp&, const InstallApp&) = default;
};

}  // namespace install_app

namespace delete_app {

struct DeleteApp {
  pim_types::uuid::Uuid uuid;

  static constexpr auto bilrost_schema() {
    return bilrost::message("DeleteApp", bilrost::field<1>("uuid", &DeleteApp::uuid));
  }
  friend bool operator==(const DeleteApp&, const DeleteApp&) = default;
};

}  // namespace delete_app

namespace register_webrtc {

struct Register {
  pim_types::uuid::Uuid uuid;
  std::optional<std::string> text_2;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("Register",
                            field<1>("uuid", &Register::uuid),
                            field<2>("text_2", &Register::text_2));
  }
  friend bool operator==(const Register&, const Register&) = default;
};

}  // namespace register_webrtc

namespace enable_app {

struct EnableApp {
  pim_types::uuid::Uuid uuid;

  static constexpr auto bilrost_schema() {
    return bilrost::message("EnableApp", bilrost::field<1>("uuid", &EnableApp::uuid));
  }
  friend bool operator==(const EnableApp&, const EnableApp&) = default;
};

}  // namespace enable_app

namespace disable_app {

struct DisableApp {
  pim_types::uuid::Uuid uuid;

  static constexpr auto bilrost_schema() {
    return bilrost::message("DisableApp", bilrost::field<1>("uuid", &DisableApp::uuid));
  }
  friend bool operator==(const DisableApp&, const DisableApp&) = default;
};

}  // namespace disable_app

namespace download {

// This is the only top-level control request with a payload but no uuid. An empty text_1 is left
// out like any plain string.
struct Download {
  std::string text_1;
  std::optional<std::string> text_2;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("Download",
                            field<1>("text_1", &Download::text_1),
                            field<2>("text_2", &Download::text_2));
  }
  friend bool operator==(const Download&, const Download&) = default;
};

}  // namespace download

namespace restart_app {

struct RestartApp {
  pim_types::uuid::Uuid uuid;
  // With nullopt no duration is sent, and the device sees only the uuid, as for StopApp.
  std::optional<bilrost::Duration> duration_2;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("RestartApp",
                            field<1>("uuid", &RestartApp::uuid),
                            field<2>("duration_2", &RestartApp::duration_2));
  }
  friend bool operator==(const RestartApp&, const RestartApp&) = default;
};

}  // namespace restart_app

namespace exec_cmd {

// {"a", "", "b"} in list_2 sends three elements, in vector order.
struct ExecCommand {
  pim_types::uuid::Uuid uuid;
  std::vector<std::string> list_2;  // every element is sent, empty ones too
  bool flag_3 = false;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("ExecCommand",
                            field<1>("uuid", &ExecCommand::uuid),
                            field<2>("list_2", &ExecCommand::list_2),
                            field<3>("flag_3", &ExecCommand::flag_3));
  }
  friend bool operator==(const ExecCommand&, const ExecCommand&) = default;
};

}  // namespace exec_cmd

namespace container_pty {

// The bytes are carried as one value at tag 1. An empty payload adds no field, leaving a PtyIn
// with nothing inside.
struct PtyDeviceInPayload {
  std::vector<uint8_t> payload;

  static constexpr auto bilrost_schema() {
    return bilrost::message("PtyDeviceInPayload",
                            bilrost::field<1>("payload", &PtyDeviceInPayload::payload));
  }
  friend bool operator==(const PtyDeviceInPayload&, const PtyDeviceInPayload&) = default;
};

// Both numbers are uint16_t. Assigning a wider value wraps modulo 65536 by C++ conversion, so
// 70000 becomes 4464 before it ever reaches the encoder.
struct PtySizePayload {
  uint16_t number_1 = 0;
  uint16_t number_2 = 0;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("PtySizePayload",
                            field<1>("number_1", &PtySizePayload::number_1),
                            field<2>("number_2", &PtySizePayload::number_2));
  }
  friend bool operator==(const PtySizePayload&, const PtySizePayload&) = default;
};

// The default holds monostate (Unknown). Emplacing a PtyDeviceInPayload or a PtySizePayload
// selects tag 1 or 2 of this oneof.
struct ContainerPtyToDeviceAction {
  std::variant<std::monostate, PtyDeviceInPayload, PtySizePayload> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("ContainerPtyToDeviceAction", &ContainerPtyToDeviceAction::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("PtyIn"),
                          variant<2>("PtySize"));
  }
  friend bool operator==(const ContainerPtyToDeviceAction&,
                         const ContainerPtyToDeviceAction&) = default;
};

// action is an ordinary field at tag 2 that holds a oneof. Its bytes nest as ContainerPtyToDevice,
// then the action at tag 2, then a PtyIn or PtySize message inside it.
struct ContainerPtyToDevice {
  pim_types::uuid::Uuid uuid;
  ContainerPtyToDeviceAction action;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("ContainerPtyToDevice",
                            field<1>("uuid", &ContainerPtyToDevice::uuid),
                            field<2>("action", &ContainerPtyToDevice::action));
  }
  friend bool operator==(const ContainerPtyToDevice&, const ContainerPtyToDevice&) = default;
};

}  // namespace container_pty

namespace app_config {

// flag_3 and flag_4 are plain bools, so only a true value adds bytes.
struct SetAppConfigRequest {
  pim_types::uuid::Uuid uuid;
  std::map<std::string, std::string> map_2;  // left out when empty, unlike the optional maps
  bool flag_3 = false;
  bool flag_4 = false;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("SetAppConfigRequest",
                            field<1>("uuid", &SetAppConfigRequest::uuid),
                            field<2>("map_2", &SetAppConfigRequest::map_2),
                            field<3>("flag_3", &SetAppConfigRequest::flag_3),
                            field<4>("flag_4", &SetAppConfigRequest::flag_4));
  }
  friend bool operator==(const SetAppConfigRequest&, const SetAppConfigRequest&) = default;
};

struct GetAppConfigRequest {
  pim_types::uuid::Uuid uuid;

  static constexpr auto bilrost_schema() {
    return bilrost::message("GetAppConfigRequest",
                            bilrost::field<1>("uuid", &GetAppConfigRequest::uuid));
  }
  friend bool operator==(const GetAppConfigRequest&, const GetAppConfigRequest&) = default;
};

}  // namespace app_config

namespace update_app {

// Each kind carries nothing, so a kind is chosen by index: `value.emplace<2>()` selects Kind2.
struct UpdateAppKind {
  // Index 0 is monostate (Unknown) and indexes 1 to 3 are Kind1 to Kind3.
  // std::get<bilrost::Unit>(value) is ill-formed because the type occurs three times, so read the
  // kind through value.index().
  std::variant<std::monostate, bilrost::Unit, bilrost::Unit, bilrost::Unit> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("UpdateAppKind", &UpdateAppKind::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("Kind1"),
                          variant<2>("Kind2"),
                          variant<3>("Kind3"));
  }
  friend bool operator==(const UpdateAppKind&, const UpdateAppKind&) = default;
};

// A default kind_2 holds Unknown, so an UpdateApp sent without emplacing a kind carries no Kind1
// to Kind3 choice.
struct UpdateApp {
  pim_types::uuid::Uuid uuid;
  UpdateAppKind kind_2;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("UpdateApp",
                            field<1>("uuid", &UpdateApp::uuid),
                            field<2>("kind_2", &UpdateApp::kind_2));
  }
  friend bool operator==(const UpdateApp&, const UpdateApp&) = default;
};

}  // namespace update_app

namespace app_logs {

// AppLogs has the same shape as AttachApp (uuid, optional uint64 at tag 2). Only the enclosing
// tag, 19 versus 2, separates them.
struct AppLogs {
  pim_types::uuid::Uuid uuid;
  std::optional<uint64_t> number_2;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("AppLogs",
                            field<1>("uuid", &AppLogs::uuid),
                            field<2>("number_2", &AppLogs::number_2));
  }
  friend bool operator==(const AppLogs&, const AppLogs&) = default;
};

}  // namespace app_logs

struct Request {
  // The alternative at index i is the variant of tag i. `GetContainersList` (11) and
  // `PruneStorage` (18) carry nothing and share `bilrost::Unit`, so they are chosen by index:
  // `value.emplace<kGetContainersList>()`.
  static constexpr size_t kGetContainersList = 11;
  // Type-based std::get and emplace on bilrost::Unit are ill-formed here because the type occurs
  // twice, so kGetContainersList and kPruneStorage are the only way to reach these alternatives.
  static constexpr size_t kPruneStorage = 18;

  // An alternative inserted in the middle shifts every later index, so both constants above and
  // every variant<N> after it must move with it.
  std::variant<std::monostate, start_app::StartApp, attach_app::AttachApp, detach_app::DetachApp,
               stop_app::StopApp, install_app::InstallApp, delete_app::DeleteApp,
               register_webrtc::Register, enable_app::EnableApp, disable_app::DisableApp,
               download::Download, bilrost::Unit, restart_app::RestartApp,
               exec_cmd::ExecCommand, container_pty::ContainerPtyToDevice,
               app_config::SetAppConfigRequest, app_config::GetAppConfigRequest,
               update_app::UpdateApp, bilrost::Unit, app_logs::AppLogs>
      value;

  // Tags run from 1 to 19 with none skipped, unlike the envelope Request in api.h, which has no
  // tag 6. A default Request holds monostate, named Unknown here.
  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("Request", &Request::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("StartApp"),
                          variant<2>("AttachApp"),
                          variant<3>("DetachApp"),
                          variant<4>("StopApp"),
                          variant<5>("InstallApp"),
                          variant<6>("DeleteApp"),
                          variant<7>("RegisterWebrtcConnection"),
                          variant<8>("EnableApp"),
                          variant<9>("DisableApp"),
                          variant<10>("Download"),
                          variant<11>("GetContainersList"),
                          variant<12>("RestartApp"),
                          variant<13>("ExecCommand"),
                          variant<14>("ContainerPtyToDevice"),
                          variant<15>("SetAppConfig"),
                          variant<16>("GetAppConfig"),
                          variant<17>("UpdateApp"),
                          variant<18>("PruneStorage"),
                          variant<19>("AppLogs"));
  }
  friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace pim_api_comms::api::control
