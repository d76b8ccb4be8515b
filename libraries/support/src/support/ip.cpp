/*
 * Parses and prints IP addresses: IPv4 with a strict hand-written parser, IPv6 parsed by inet_pton
 * and printed in compressed form by its own code, and IpAddress trying IPv4 before IPv6.
 */
#include "support/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace support {

std::string Ipv4Address::to_string() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  Ipv4Address out;
  size_t part = 0;
  size_t pos = 0;
  while (true) {
    size_t digits = 0;
    unsigned value = 0;
    // The loop stops after four digits, so a long run of digits cannot overflow `value` and is
    // rejected below.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    if (digits > 1 && text[pos - digits] == '0') return std::nullopt;
    out.octets[part++] = static_cast<uint8_t>(value);
    if (part == 4) break;
    // Every part except the fourth must be followed by a dot.
    if (pos >= text.size() || text[pos] != '.') return std::nullopt;
    ++pos;
  }
  // Text after the fourth part, such as a trailing space, is rejected.
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::string Ipv6Address::to_string() const {
  uint16_t words[8];
  for (int i = 0; i < 8; ++i) {
    words[i] = static_cast<uint16_t>((octets[size_t(2 * i)] << 8) | octets[size_t(2 * i + 1)]);
  }
  bool mapped = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0 &&
                words[4] == 0 && words[5] == 0xFFFF;
  if (mapped) {
    return fmt::format("::ffff:{}.{}.{}.{}", octets[12], octets[13], octets[14], octets[15]);
  }
  // Longest run of zero words (at least two), the first one on a tie (RFC 5952 section 4.2).
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // Only a strictly longer run replaces the best one, so ties keep the first; for
    // 2001:db8:0:0:1:0:0:1 both runs have length 2 and the one at word 2 is compressed.
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  // A single zero word prints as "0", never as "::".
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8;) {
    if (i == best_start) {
      out += "::";
      i += best_len;
      continue;
    }
    // No separator at the start or right after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", words[i]);
    ++i;
  }
  return out;
}

std::optional<Ipv6Address> Ipv6Address::parse(std::string_view text) {
  // inet_pton accepts exactly the RFC 4291 text forms (with an embedded IPv4 tail) and no zone.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Ipv6Address out;
  // inet_pton returns 1 only on success.
  if (inet_pton(AF_INET6, buffer, out.octets.data()) != 1) return std::nullopt;
  return out;
}

bool Ipv6Address::is_loopback() const {
  for (size_t i = 0; i < 15; ++i) {
    if (octets[i] != 0) return false;
  }
  return octets[15] == 1;
}

bool Ipv6Address::is_unspecified() const {
  for (uint8_t o : octets) {
    if (o != 0) return false;
  }
  return true;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (auto v4 = Ipv4Address::parse(text)) return IpAddress(*v4);
  if (auto v6 = Ipv6Address::parse(text)) return IpAddress(*v6);
  return std::nullopt;
}

std::string scoped_socket_address(const Ipv6Address& address, uint32_t scope, uint16_t port) {
  return fmt::format("[{}%{}]:{}", address.to_string(), scope, port);
}

}  // namespace support
