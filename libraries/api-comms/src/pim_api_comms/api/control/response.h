// The app-control reply family: what the device answers to app-control requests (install, start,
// stop, attach, logs, configuration, downloads, containers, terminals, storage), plus the app
// output and frontend notices it sends on its own.
//
// Replies are only ever decoded and printed; the type, variant and field names below show in
// their debug text and error paths, so they are part of what the log says.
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

namespace attach_app {

// One piece of app output: a line, an error text, or the end of the stream.
struct Message {
  // EOF, Line, Error.
  std::variant<std::monostate, std::string, std::string> value;

  // EOF is the empty alternative, so an absent message and one with an unknown tag both read as
  // EOF. Line and Error are both std::string, so reach them with std::get<1> or std::get<2>, never
  // by type. A Line followed by an Error in one message fails as conflicting fields.
  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("Message", &Message::value,
                          bilrost::empty_variant("EOF"),
                          variant<1>("Line"),
                          variant<2>("Error"));
  }
  friend bool operator==(const Message&, const Message&) = default;
};

// Only 0 and 1 decode; any other number, even 2^32, fails as out of domain.
enum class OutputType : uint32_t { StdOut = 0, StdErr = 1 };

constexpr auto bilrost_schema(bilrost::type_tag<OutputType>) {
  using enum OutputType;
  // These names are what the debug text prints for output_type.
  return bilrost::enumeration<OutputType>({{StdOut, "StdOut"},
                                           {StdErr, "StdErr"}});
}

}  // namespace attach_app

// The payload of the `AppOutput` reply and each row of an app's logs.
struct AppOutput {
  // Tag 1, a nested message with lower at tag 0 and upper at tag 1; when the field is absent the
  // zero Uuid remains.
  pim_types::uuid::Uuid container_id;
  // Tag 2; when it is missing the message stays at EOF.
  attach_app::Message message;
  attach_app::OutputType output_type = attach_app::OutputType::StdOut;
  // Tag 4, zigzag-coded on the wire, so -1 arrives as 01 and 11,000 as F0 AA 00 (22,000).
  int64_t timestamp_ms = 0;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("AppOutput",
                            field<1>("container_id", &AppOutput::container_id),
                            field<2>("message", &AppOutput::message),
                            field<3>("output_type", &AppOutput::output_type),
                            field<4>("timestamp_ms", &AppOutput::timestamp_ms));
  }
  friend bool operator==(const AppOutput&, const AppOutput&) = default;
};

namespace app_logs {

struct AppLogsResponse {
  // Each row is its own tag-1 field holding an AppOutput payload, decoded exactly as the AppOutput
  // reply is. Errors inside a row carry this field in their path.
  std::vector<AppOutput> rows;  // in wire order

  static constexpr auto bilrost_schema() {
    return bilrost::message("AppLogsResponse", bilrost::field<1>("rows", &AppLogsResponse::rows));
  }
  friend bool operator==(const AppLogsResponse&, const AppLogsResponse&) = default;
};

}  // namespace app_logs

namespace install_app {

struct Started {
  // Carries no fields; a known tag inside it still counts for the AppInstall one-of.
  static constexpr auto bilrost_schema() { return bilrost::message("Started"); }
  friend bool operator==(const Started&, const Started&) = default;
};

// Note the order: `total` comes first here, unlike download::DownloadProgress.
struct Progress {
  uint64_t total = 0;
  uint64_t current = 0;

  // Both counts are unsigned varints; a length-delimited value fails as the wrong wire type, and a
  // second value at the same tag fails as repeated.
  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("Progress",
                            field<1>("total", &Progress::total),
                            field<2>("current", &Progress::current));
  }
  friend bool operator==(const Progress&, const Progress&) = default;
};

struct App {
  pim_types::uuid::Uuid app_id;

  static constexpr auto bilrost_schema() {
    // The Uuid is nested one level deeper, so its errors name Uuid, then App.app_id, then the
    // variant.
    return bilrost::message("App", bilrost::field<1>("app_id", &App::app_id));
  }
  friend bool operator==(const App&, const App&) = default;
};

// Progress of an installation.
struct AppInstall {
  // Unknown, Started, Downloading, Installed.
  std::variant<std::monostate, Started, Progress, App> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    // Alternative N matches wire tag N. A tag beyond 3 is skipped and leaves Unknown, while two
    // known tags in one payload fail as conflicting fields.
    return bilrost::oneof("AppInstall", &AppInstall::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("Started"),
                          variant<2>("Downloading"),
                          variant<3>("Installed"));
  }
  friend bool operator==(const AppInstall&, const AppInstall&) = default;
};

}  // namespace install_app

namespace download {

struct FileInfo {
  // A nested message whose text sits at tag 1; invalid UTF-8 there fails with PathBuf.path_str at
  // the head of the error path.
  pim_types::path::PathBuf file_path;

  static constexpr auto bilrost_schema() {
    return bilrost::message("FileInfo", bilrost::field<1>("file_path", &FileInfo::file_path));
  }
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// Note the order: `downloaded` comes first here, unlike install_app::Progress.
struct DownloadProgress {
  uint64_t downloaded = 0;
  uint64_t total = 0;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("DownloadProgress",
                            field<1>("downloaded", &DownloadProgress::downloaded),
                            field<2>("total", &DownloadProgress::total));
  }
  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// Progress of a file download.
struct DownloadOutput {
  // Unknown, Started, Success, Downloading.
  std::variant<std::monostate, FileInfo, FileInfo, DownloadProgress> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    // A tag beyond 3 leaves Unknown, and a variant given twice at the same tag fails as repeated.
    return bilrost::oneof("DownloadOutput", &DownloadOutput::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("Started"),
                          variant<2>("Success"),
                          variant<3>("Downloading"));
  }
  friend bool operator==(const DownloadOutput&, const DownloadOutput&) = default;
};

}  // namespace download

namespace get_containers_list {

struct ContainersListItem {
  // Both strings are checked as UTF-8 while decoding; an empty one is simply left out on the wire.
  std::string id;
  std::string status;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("ContainersListItem",
                            field<1>("id", &ContainersListItem::id),
                            field<2>("status", &ContainersListItem::status));
  }
  friend bool operator==(const ContainersListItem&, const ContainersListItem&) = default;
};

struct ContainersList {
  // Every item is a repeated tag-1 field, and empty items stay in the list, so positions follow
  // the wire.
  std::vector<ContainersListItem> items;  // in wire order

  static constexpr auto bilrost_schema() {
    return bilrost::message("ContainersList", bilrost::field<1>("items", &ContainersList::items));
  }
  friend bool operator==(const ContainersList&, const ContainersList&) = default;
};

}  // namespace get_containers_list

namespace container_pty {

struct PtyDeviceOutPayload {
  // The debug text prints these as a list of numbers, for example [104, 105].
  std::vector<uint8_t> payload;  // terminal output, raw bytes

  static constexpr auto bilrost_schema() {
    return bilrost::message("PtyDeviceOutPayload",
                            bilrost::field<1>("payload", &PtyDeviceOutPayload::payload));
  }
  friend bool operator==(const PtyDeviceOutPayload&, const PtyDeviceOutPayload&) = default;
};

struct PtyCmdOut {
  // Read as a zigzag varint and range-checked against int32; 2^31 or more fails as out of domain.
  std::optional<int32_t> exit_status;  // a present 0 is a real exit status

  static constexpr auto bilrost_schema() {
    return bilrost::message("PtyCmdOut", bilrost::field<1>("exit_status", &PtyCmdOut::exit_status));
  }
  friend bool operator==(const PtyCmdOut&, const PtyCmdOut&) = default;
};

// Output of a container terminal.
struct ContainerPtyFromDevice {
  // Unknown, PtyOut, PtyCmdOut.
  std::variant<std::monostate, PtyDeviceOutPayload, PtyCmdOut> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("ContainerPtyFromDevice", &ContainerPtyFromDevice::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("PtyOut"),
                          variant<2>("PtyCmdOut"));
  }
  friend bool operator==(const ContainerPtyFromDevice&, const ContainerPtyFromDevice&) = default;
};

}  // namespace container_pty

// Replies that carry nothing but their arrival; whatever fields come inside them are skipped.

struct AppStarted {
  static constexpr auto bilrost_schema() { return bilrost::message("AppStarted"); }
  friend bool operator==(const AppStarted&, const AppStarted&) = default;
};

struct AppDetached {
  static constexpr auto bilrost_schema() { return bilrost::message("AppDetached"); }
  friend bool operator==(const AppDetached&, const AppDetached&) = default;
};

struct AppStopped {
  static constexpr auto bilrost_schema() { return bilrost::message("AppStopped"); }
  friend bool operator==(const AppStopped&, const AppStopped&) = default;
};

struct AppDeleted {
  static constexpr auto bilrost_schema() { return bilrost::message("AppDeleted"); }
  friend bool operator==(const AppDeleted&, const AppDeleted&) = default;
};

struct Registered {
  static constexpr auto bilrost_schema() { return bilrost::message("Registered"); }
  friend bool operator==(const Registered&, const Registered&) = default;
};

struct AppEnabled {
  static constexpr auto bilrost_schema() { return bilrost::message("AppEnabled"); }
  friend bool operator==(const AppEnabled&, const AppEnabled&) = default;
};

struct AppDisabled {
  static constexpr auto bilrost_schema() { return bilrost::message("AppDisabled"); }
  friend bool operator==(const AppDisabled&, const AppDisabled&) = default;
};

struct AppRestarted {
  static constexpr auto bilrost_schema() { return bilrost::message("AppRestarted"); }
  friend bool operator==(const AppRestarted&, const AppRestarted&) = default;
};

struct SetAppConfigResponse {
  static constexpr auto bilrost_schema() { return bilrost::message("SetAppConfigResponse"); }
  friend bool operator==(const SetAppConfigResponse&, const SetAppConfigResponse&) = default;
};

struct AppUpdated {
  static constexpr auto bilrost_schema() { return bilrost::message("AppUpdated"); }
  friend bool operator==(const AppUpdated&, const AppUpdated&) = default;
};

struct PrunedStorage {
  static constexpr auto bilrost_schema() { return bilrost::message("PrunedStorage"); }
  friend bool operator==(const PrunedStorage&, const PrunedStorage&) = default;
};

struct AppAttached {
  // Tag 1, checked as UTF-8, and read only as length-delimited; a varint there fails as the wrong
  // wire type.
  std::optional<std::string> listener_id;  // present and empty differs from absent

  static constexpr auto bilrost_schema() {
    return bilrost::message("AppAttached",
                            bilrost::field<1>("listener_id", &AppAttached::listener_id));
  }
  friend bool operator==(const AppAttached&, const AppAttached&) = default;
};

// Answers no request: the device sends it on its own.
struct FrontendReady {
  pim_types::uuid::Uuid container_id;
  // Tag 2, range-checked, so 65,536 fails as out of domain instead of wrapping.
  uint16_t port = 0;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("FrontendReady",
                            field<1>("container_id", &FrontendReady::container_id),
                            field<2>("port", &FrontendReady::port));
  }
  friend bool operator==(const FrontendReady&, const FrontendReady&) = default;
};

struct ExecResult {
  // Tag 1; an empty output is left out on the wire and reads back as "".
  std::string output;
  std::optional<pim_types::uuid::Uuid> interactive_channel;  // present and zero differs from absent

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("ExecResult",
                            field<1>("output", &ExecResult::output),
                            field<2>("interactive_channel", &ExecResult::interactive_channel));
  }
  friend bool operator==(const ExecResult&, const ExecResult&) = default;
};

struct GetAppConfigResponse {
  // Present and empty differs from absent. Ordered, so the debug text lists keys sorted.
  std::optional<std::map<std::string, std::string>> env;

  // Entries arrive as a bare key string and then its value; a key that repeats, or a value that is
  // not UTF-8, fails the whole reply.
  static constexpr auto bilrost_schema() {
    return bilrost::message("GetAppConfigResponse",
                            bilrost::field<1>("env", &GetAppConfigResponse::env));
  }
  friend bool operator==(const GetAppConfigResponse&, const GetAppConfigResponse&) = default;
};

struct Response {
  // Alternative N carries wire tag N, from AppStarted at 1 (key 05) to AppLogsResponse at 21 (key
  // 55); the monostate stands for no variant at all.
  std::variant<std::monostate, AppStarted, AppAttached, AppDetached, AppStopped,
               install_app::AppInstall, AppDeleted, AppOutput, Registered, AppEnabled, AppDisabled,
               download::DownloadOutput, FrontendReady, get_containers_list::ContainersList,
               AppRestarted, ExecResult, container_pty::ContainerPtyFromDevice,
               SetAppConfigResponse, GetAppConfigResponse, AppUpdated, PrunedStorage,
               app_logs::AppLogsResponse>
      value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    // The variant names follow the requests, not the payload types, and the debug text prints
    // them, as in StartApp(AppStarted). A tag above 21 is skipped, leaving Unknown if nothing else
    // came. Two known tags fail as conflicting fields, and one tag twice fails as repeated.
    return bilrost::oneof("Response", &Response::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("StartApp"),
                          variant<2>("AttachApp"),
                          variant<3>("DetachApp"),
                          variant<4>("StopApp"),
                          variant<5>("InstallApp"),
                          variant<6>("DeleteApp"),
                          variant<7>("AppOutput"),
                          variant<8>("RegisterWebrtcConnection"),
                          variant<9>("EnableApp"),
                          variant<10>("DisableApp"),
                          variant<11>("Download"),
                          variant<12>("FrontendReady"),
                          variant<13>("GetContainersList"),
                          variant<14>("RestartApp"),
                          variant<15>("ExecCommand"),
                          variant<16>("ContainerPtyFromDevice"),
                          variant<17>("SetAppConfig"),
                          variant<18>("GetAppConfig"),
                          variant<19>("UpdateApp"),
                          variant<20>("PruneStorage"),
                          variant<21>("AppLogs"));
  }
  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace pim_api_comms::api::control
