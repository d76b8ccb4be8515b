// The file-sync request: the host's side of exchanging sets of paths with the device. Only ever
// encoded; it has no decoder in product code and no debug text.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bilrost/schema.h"
#include "pim_types/path.h"

namespace pim_file_sync::comms::request {

// Map entries are written in the map's iteration order, which is not sorted.
using PathNumbers = std::unordered_map<pim_types::path::PathBuf, uint64_t>;

// Tags 1 to 4 are unused.
struct StatusKind2 {
  PathNumbers map_5;
  std::vector<pim_types::path::PathBuf> list_6;
  bool flag_7 = false;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("StatusKind2",
                            field<5>("map_5", &StatusKind2::map_5),
                            field<6>("list_6", &StatusKind2::list_6),
                            field<7>("flag_7", &StatusKind2::flag_7));
  }
  friend bool operator==(const StatusKind2&, const StatusKind2&) = default;
};

struct StatusKind3 {
  PathNumbers map_1;

  static constexpr auto bilrost_schema() {
    return bilrost::message("StatusKind3", bilrost::field<1>("map_1", &StatusKind3::map_1));
  }
  friend bool operator==(const StatusKind3&, const StatusKind3&) = default;
};

// No variant owns tag 1. Kind4 and Kind5 carry nothing and both hold a `bilrost::Unit`, so they
// are told apart by index: build them with std::in_place_index<3> and <4>.
struct Status {
  std::variant<std::monostate, StatusKind2, StatusKind3, bilrost::Unit, bilrost::Unit> value;

  static constexpr auto bilrost_schema() {
    return bilrost::oneof("Status", &Status::value,
                          bilrost::empty_variant("Unknown"),
                          bilrost::variant<2>("Kind2"),
                          bilrost::variant<3>("Kind3"),
                          bilrost::variant<4>("Kind4"),
                          bilrost::variant<5>("Kind5"));
  }
  friend bool operator==(const Status&, const Status&) = default;
};

struct RequestKind2 {
  pim_types::path::PathBuf path_1;
  std::vector<uint8_t> data_2;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("RequestKind2",
                            field<1>("path_1", &RequestKind2::path_1),
                            field<2>("data_2", &RequestKind2::data_2));
  }
  friend bool operator==(const RequestKind2&, const RequestKind2&) = default;
};

struct Request {
  std::variant<std::monostate, Status, RequestKind2> value;

  static constexpr auto bilrost_schema() {
    return bilrost::oneof("Request", &Request::value,
                          bilrost::empty_variant("Unknown"),
                          bilrost::variant<1>("Status"),
                          bilrost::variant<2>("Kind2"));
  }
  friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace pim_file_sync::comms::request
