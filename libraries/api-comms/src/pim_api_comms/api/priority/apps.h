// The device's list of installed apps: each app's identity, state, addresses and pending update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bilrost/schema.h"

namespace pim_api_comms::api::priority::get_apps_list {

// Markers that carry nothing; whatever fields arrive inside them are skipped.
struct EmptyStruct {
  // Fills three marker states in UpdateStatus.
  static constexpr auto bilrost_schema() { return bilrost::message("EmptyStruct"); }
  friend bool operator==(const EmptyStruct&, const EmptyStruct&) = default;
};

// Used as the Processing marker in InstallingDetail.
struct EmptyResponse {
  static constexpr auto bilrost_schema() { return bilrost::message("EmptyResponse"); }
  friend bool operator==(const EmptyResponse&, const EmptyResponse&) = default;
};

// Each state's number is set explicitly, so it is the number, not the position in this list, that
// defines the state; the schema below must name the same values.
enum class AppStatus : uint32_t {
  Unknown = 0,
  Installing = 1,
  Building = 2,
  Ready = 3,
  Starting = 4,
  Running = 5,
  Stopping = 6,
  Stopped = 7,
  Deleting = 8,
  Deleted = 9,
  Failed = 10,
};

// A free function taking a type_tag, since an enum cannot have a static bilrost_schema member. It
// pairs each AppStatus value with its name for the codec.
constexpr auto bilrost_schema(bilrost::type_tag<AppStatus>) {
  using enum AppStatus;
  return bilrost::enumeration<AppStatus>({{Unknown, "Unknown"},
                                          {Installing, "Installing"},
                                          {Building, "Building"},
                                          {Ready, "Ready"},
                                          {Starting, "Starting"},
                                          {Running, "Running"},
                                          {Stopping, "Stopping"},
                                          {Stopped, "Stopped"},
                                          {Deleting, "Deleting"},
                                          {Deleted, "Deleted"},
                                          {Failed, "Failed"}});
}

// percent is a plain uint32; nothing here limits it to 100.
struct Progress {
  uint32_t percent = 0;

  static constexpr auto bilrost_schema() {
    return bilrost::message("Progress", bilrost::field<1>("percent", &Progress::percent));
  }
  friend bool operator==(const Progress&, const Progress&) = default;
};

// code is optional, so a missing code stays distinct from a code of 0.
struct FailedDetail {
  std::string message;
  std::optional<uint32_t> code;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("FailedDetail",
                            field<1>("message", &FailedDetail::message),
                            field<2>("code", &FailedDetail::code));
  }
  friend bool operator==(const FailedDetail&, const FailedDetail&) = default;
};

struct InstallingDetail {
  // Unknown, Downloading, Processing.
  std::variant<std::monostate, Progress, EmptyResponse> value;

  // Entries pair with the alternatives by position: Progress is Downloading at tag 1 and
  // EmptyResponse is Processing at tag 2.
  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("InstallingDetail", &InstallingDetail::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("Downloading"),
                          variant<2>("Processing"));
  }
  friend bool operator==(const InstallingDetail&, const InstallingDetail&) = default;
};

struct AppStatusDetail {
  // Unknown, Installing, Failed.
  std::variant<std::monostate, InstallingDetail, FailedDetail> value;

  // Position pairs InstallingDetail with tag 1 and FailedDetail with tag 2. Both types are
  // distinct, so either can be constructed directly.
  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("AppStatusDetail", &AppStatusDetail::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("Installing"),
                          variant<2>("Failed"));
  }
  friend bool operator==(const AppStatusDetail&, const AppStatusDetail&) = default;
};

struct UpdateStatus {
  // Unknown, Updating, UpdateReady, Committed, Failed (the device's text), Downloading. The
  // three markers share one type, so they are told apart by index only.
  std::variant<std::monostate, EmptyStruct, EmptyStruct, EmptyStruct, std::string, Progress> value;

  // Because EmptyStruct repeats, the three markers can only be built with std::in_place_index (1,
  // 2 or 3) and read by index. Type-based std::get and holds_alternative on EmptyStruct do not
  // compile. The std::string at index 4 and Progress at index 5 are unique types and can be built
  // directly.
  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("UpdateStatus", &UpdateStatus::value,
                          bilrost::empty_variant("Unknown"),
                          variant<1>("Updating"),
                          variant<2>("UpdateReady"),
                          variant<3>("Committed"),
                          variant<4>("Failed"),
                          variant<5>("Downloading"));
  }
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// The update's status, paired with the app_version it reports.
struct Update {
  UpdateStatus status;
  std::string app_version;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("Update",
                            field<1>("status", &Update::status),
                            field<2>("app_version", &Update::app_version));
  }
  friend bool operator==(const Update&, const Update&) = default;
};

// Tags 1 to 10 follow declaration order, so positional initialisation and tag numbers line up. The
// optional fields keep absent apart from a zero or empty value. status defaults to Unknown.
struct AppsListItem {
  uint64_t id = 0;
  std::string app_id;
  std::string app_version;
  std::string identifier;
  AppStatus status = AppStatus::Unknown;
  // Kept in the order given, duplicates included.
  std::vector<std::string> public_urls;
  bool enabled = false;
  // Optional, so a missing port stays distinct from port 0.
  std::optional<uint16_t> frontend_port;
  // Absent, present without a variant (Unknown), or present with one: three distinct states.
  std::optional<AppStatusDetail> status_detail;
  // Absent when no update entry came with the item.
  std::optional<Update> update;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("AppsListItem",
                            field<1>("id", &AppsListItem::id),
                            field<2>("app_id", &AppsListItem::app_id),
                            field<3>("app_version", &AppsListItem::app_version),
                            field<4>("identifier", &AppsListItem::identifier),
                            field<5>("status", &AppsListItem::status),
                            field<6>("public_urls", &AppsListItem::public_urls),
                            field<7>("enabled", &AppsListItem::enabled),
                            field<8>("frontend_port", &AppsListItem::frontend_port),
                            field<9>("status_detail", &AppsListItem::status_detail),
                            field<10>("update", &AppsListItem::update));
  }
  friend bool operator==(const AppsListItem&, const AppsListItem&) = default;
};

// Each item is a nested message. An empty list and a default AppsList compare equal.
struct AppsList {
  std::vector<AppsListItem> items;  // in the device's order

  static constexpr auto bilrost_schema() {
    return bilrost::message("AppsList", bilrost::field<1>("items", &AppsList::items));
  }
  friend bool operator==(const AppsList&, const AppsList&) = default;
};

}  // namespace pim_api_comms::api::priority::get_apps_list
