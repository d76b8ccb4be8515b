// Hex strings for byte-vector test tables: "29 24 05" and "292405" read alike.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bilrost::testing {

// Spaces are skipped anywhere, even inside a byte. Any other character that is not a hex digit
// throws invalid_argument.
inline std::vector<uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<uint8_t> out;
  // Holds the pending first digit of a byte, or -1 when none is pending. For "2 9", '2' sets it to
  // 2, then '9' emits 2*16+9 = 0x29.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int value = nibble(c);
    if (high < 0) {
      high = value;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + value));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// Uppercase digits with one space between bytes and none at the ends, so {0x29, 0x0a} gives "29
// 0A", which from_hex reads back.
inline std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace bilrost::testing
