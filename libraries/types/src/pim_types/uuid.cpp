/*
 * Formats an Identifier as 32 lower-case hex digits in 8-4-4-4-12 groups, with hyphens placed
 * before bytes 4, 6, 8 and 10, and uses that as its debug text.
 */
#include "pim_types/uuid.h"

namespace pim_types::uuid {

std::string Identifier::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

void bilrost_debug(std::string& out, const Identifier& id) { out += id.to_string(); }

}  // namespace pim_types::uuid
