// Package builds on the device: the request that starts one, and the progress the device reports
// while the build's container image is assembled.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "bilrost/schema.h"
#include "pim_types/path.h"
#include "pim_types/uuid.h"

namespace pim_api_comms::api::develop::build_package {

// Positional aggregate order is flag_1, flag_2, path_3, map_4, matching tags 1 to 4. For the two
// optionals, an empty value is not the same as nullopt: a present empty path or map is still
// written, while nullopt writes nothing. Map entries go out in std::map key order, whatever order
// they were inserted in.
struct BuildPackage {
  bool flag_1 = false;
  bool flag_2 = false;
  std::optional<pim_types::path::PathBuf> path_3;
  std::optional<std::map<std::string, std::string>> map_4;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("BuildPackage",
                            field<1>("flag_1", &BuildPackage::flag_1),
                            field<2>("flag_2", &BuildPackage::flag_2),
                            field<3>("path_3", &BuildPackage::path_3),
                            field<4>("map_4", &BuildPackage::map_4));
  }
  friend bool operator==(const BuildPackage&, const BuildPackage&) = default;
};

// First progress event of a build. A default Uuid here shows as lower 0, upper 0 in the debug
// text.
struct BuildStarted {
  pim_types::uuid::Uuid container_id;

  static constexpr auto bilrost_schema() {
    return bilrost::message("BuildStarted",
                            bilrost::field<1>("container_id", &BuildStarted::container_id));
  }
  friend bool operator==(const BuildStarted&, const BuildStarted&) = default;
};

// The base image the build downloads, as its name and tag.
struct BaseImage {
  std::string name;
  std::string tag;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("BaseImage",
                            field<1>("name", &BaseImage::name),
                            field<2>("tag", &BaseImage::tag));
  }
  friend bool operator==(const BaseImage&, const BaseImage&) = default;
};

// Both counters are plain uint64 values; nothing here checks that downloaded stays at or below
// total. When decoded, layer_hash must be valid UTF-8, and a repeated total is an error.
struct BaseImageDownloadProgress {
  std::string layer_hash;
  uint64_t downloaded = 0;
  uint64_t total = 0;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("BaseImageDownloadProgress",
                            field<1>("layer_hash", &BaseImageDownloadProgress::layer_hash),
                            field<2>("downloaded", &BaseImageDownloadProgress::downloaded),
                            field<3>("total", &BaseImageDownloadProgress::total));
  }
  friend bool operator==(const BaseImageDownloadProgress&,
                         const BaseImageDownloadProgress&) = default;
};

// Alternatives pair with the oneof entries by position, so index 2 (BaseImage) is
// BaseImageDownload and index 3 (std::string) is LayerProcessing. Every alternative type is
// distinct, so constructing from a std::string selects LayerProcessing, and its debug text is
// quoted with escapes. A second variant field is a ConflictingFields error, while unknown tags
// such as 6 are skipped.
struct ContainerBuildProgress {
  // LayerProcessing carries its text directly as the variant's field, not inside a message.
  std::variant<std::monostate, BuildStarted, BaseImage, std::string, BaseImageDownloadProgress>
      value;

  static constexpr auto bilrost_schema() {
    return bilrost::oneof("ContainerBuildProgress", &ContainerBuildProgress::value,
                          bilrost::empty_variant("Unknown"),
                          bilrost::variant<1>("BuildStarted"),
                          bilrost::variant<2>("BaseImageDownload"),
                          bilrost::variant<3>("LayerProcessing"),
                          bilrost::variant<4>("BaseImageDownloadProgress"));
  }
  friend bool operator==(const ContainerBuildProgress&, const ContainerBuildProgress&) = default;
};

}  // namespace pim_api_comms::api::develop::build_package
