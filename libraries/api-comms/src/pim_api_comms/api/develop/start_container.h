// The request that starts a development container on the device.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "bilrost/schema.h"
#include "pim_types/path.h"

namespace pim_api_comms::api::develop::start_container {

// Tags 1 and 4 are unused.
struct StartContainer {
  // Aggregate initialisation follows declaration order, so a braced StartContainer lists flag_2,
  // map_3, path_5, map_6. The wire tags come from the schema, not from position. Each optional is
  // written when present, even if empty, and left out when nullopt.
  bool flag_2 = false;
  std::optional<std::map<std::string, std::string>> map_3;
  std::optional<pim_types::path::PathBuf> path_5;
  std::optional<std::map<std::string, std::string>> map_6;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("StartContainer",
                            field<2>("flag_2", &StartContainer::flag_2),
                            field<3>("map_3", &StartContainer::map_3),
                            field<5>("path_5", &StartContainer::path_5),
                            field<6>("map_6", &StartContainer::map_6));
  }
  friend bool operator==(const StartContainer&, const StartContainer&) = default;
};

}  // namespace pim_api_comms::api::develop::start_container
