// The develop family: package builds and development containers on the device. Requests are
// only encoded; replies are only decoded, and their debug text can reach the log.
#pragma once

#include <string>
#include <variant>

#include "bilrost/schema.h"
#include "pim_api_comms/api/develop/build_package.h"
#include "pim_api_comms/api/develop/start_container.h"
#include "pim_types/uuid.h"

namespace pim_api_comms::api::develop {

// Sent as variant 3 of Request, with its one field at tag 1. The tests expect a false flag_1 to
// add nothing to the encoded body, so only a set flag shows on the wire.
struct Unpaired3Request {
  bool flag_1 = false;

  static constexpr auto bilrost_schema() {
    return bilrost::message("Unpaired3Request",
                            bilrost::field<1>("flag_1", &Unpaired3Request::flag_1));
  }
  friend bool operator==(const Unpaired3Request&, const Unpaired3Request&) = default;
};

// The variant's alternatives and the oneof's entries pair up by position. Index 0 is the empty
// Unknown case, and indexes 1 to 3 carry tags 1 to 3, so reordering either list changes what goes
// on the wire. A default Request holds monostate and encodes to no bytes at all.
struct Request {
  std::variant<std::monostate, build_package::BuildPackage, start_container::StartContainer,
               Unpaired3Request>
      value;

  static constexpr auto bilrost_schema() {
    return bilrost::oneof("Request", &Request::value,
                          bilrost::empty_variant("Unknown"),
                          bilrost::variant<1>("BuildPackage"),
                          bilrost::variant<2>("StartContainer"),
                          bilrost::variant<3>("Unpaired3"));
  }
  friend bool operator==(const Request&, const Request&) = default;
};

// Reported when a build finishes. When decoded, kivapp_package must be valid UTF-8, and either
// field arriving twice is a decode error, as the tests check.
struct ContainerBuilt {
  pim_types::uuid::Uuid container_id;
  std::string kivapp_package;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("ContainerBuilt",
                            field<1>("container_id", &ContainerBuilt::container_id),
                            field<2>("kivapp_package", &ContainerBuilt::kivapp_package));
  }
  friend bool operator==(const ContainerBuilt&, const ContainerBuilt&) = default;
};

// The four container events carry nothing; whatever fields arrive inside them are skipped.
struct ContainerPackaging {
  static constexpr auto bilrost_schema() { return bilrost::message("ContainerPackaging"); }
  friend bool operator==(const ContainerPackaging&, const ContainerPackaging&) = default;
};

struct ContainerSpawned {
  static constexpr auto bilrost_schema() { return bilrost::message("ContainerSpawned"); }
  friend bool operator==(const ContainerSpawned&, const ContainerSpawned&) = default;
};

struct ContainerFailed {
  static constexpr auto bilrost_schema() { return bilrost::message("ContainerFailed"); }
  friend bool operator==(const ContainerFailed&, const ContainerFailed&) = default;
};

struct ContainerStopped {
  static constexpr auto bilrost_schema() { return bilrost::message("ContainerStopped"); }
  friend bool operator==(const ContainerStopped&, const ContainerStopped&) = default;
};

// Decoded only. Alternatives map by position to tags 1 to 6, with index 0 (monostate) as Unknown
// for an empty input. One input may hold just one variant field. A second, different variant is
// reported as ConflictingFields on the later one, and the same tag twice as UnexpectedlyRepeated.
// Tags outside the schema are skipped wherever they appear.
struct Response {
  std::variant<std::monostate, ContainerBuilt, ContainerPackaging, ContainerSpawned,
               ContainerFailed, ContainerStopped, build_package::ContainerBuildProgress>
      value;

  static constexpr auto bilrost_schema() {
    return bilrost::oneof("Response", &Response::value,
                          bilrost::empty_variant("Unknown"),
                          bilrost::variant<1>("ContainerBuilt"),
                          bilrost::variant<2>("ContainerPackaging"),
                          bilrost::variant<3>("ContainerSpawned"),
                          bilrost::variant<4>("ContainerFailed"),
                          bilrost::variant<5>("ContainerStopped"),
                          bilrost::variant<6>("ContainerBuildProgress"));
  }
  // Defaulted equality compares the active alternative and its contents; the decode tests rely on
  // it to check each result.
  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace pim_api_comms::api::develop
