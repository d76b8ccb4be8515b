// The API version message: sent as a request and answered in kind.
#pragma once

#include <cstdint>

#include "bilrost/schema.h"

namespace pim_api_comms::api::version {

struct ApiVersion {
  uint32_t version = 0;

  static constexpr auto bilrost_schema() {
    return bilrost::message("ApiVersion", bilrost::field<1>("version", &ApiVersion::version));
  }
  friend bool operator==(const ApiVersion&, const ApiVersion&) = default;
};

}  // namespace pim_api_comms::api::version
