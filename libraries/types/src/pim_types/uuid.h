// `Uuid`: a 128-bit identifier as the device API sends it, two unsigned 64-bit halves.
//
// How an identifier splits into `lower` and `upper` is not fixed by the wire; nothing here
// converts between the two forms. `id` is kept beside the halves for the debug text only: it is
// never sent, a decoded `Uuid` has none, and nothing in the system sets it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "bilrost/schema.h"

namespace pim_types::uuid {

// A 128-bit identifier in its 16 bytes, shown in the hyphenated lower-case form
// (67e55044-10b1-426f-9247-bb680e5fe0c8).
struct Identifier {
  std::array<uint8_t, 16> bytes{};

  std::string to_string() const;
  friend auto operator<=>(const Identifier&, const Identifier&) = default;
};

// Debug text of an identifier: its hyphenated form, without quotes.
void bilrost_debug(std::string& out, const Identifier& id);

struct Uuid {
  uint64_t lower = 0;
  uint64_t upper = 0;
  std::optional<Identifier> id;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("Uuid",
                            field<0>("lower", &Uuid::lower),
                            field<1>("upper", &Uuid::upper),
                            bilrost::debug_only("id", &Uuid::id));
  }
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace pim_types::uuid
