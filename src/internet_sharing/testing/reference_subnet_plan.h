// A straightforward subnet plan that builds every list the arithmetic planner avoids: all
// candidates of the block, their planning order, the free list filtered by pairwise overlap
// checks, and one flag per free slot. Tests compare the planner with it and benchmarks measure
// against it; it is never linked into the service.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internet_sharing/sharing.h"
#include "support/debug_text.h"
#include "support/fault.h"

namespace dazovo_usbd::internet_sharing::testing {

// A network as its base address and prefix length. first() and last() return 64-bit values, so a
// /0 network's last address, 2^32 - 1, does not wrap. For a /32, last() equals the address.
struct ReferenceNet {
  uint32_t address;
  uint8_t prefix_len;

  uint64_t first() const { return address; }
  uint64_t last() const { return uint64_t{address} + (uint64_t{1} << (32 - prefix_len)) - 1; }
};

inline ReferenceNet reference_truncate(uint32_t address, uint8_t prefix_len) {
  if (prefix_len > 32) VZ_FAULT("downstream IPv4 prefix lengths should always be valid");
  uint32_t host_bits = prefix_len == 0 ? ~uint32_t{0} : (uint32_t{1} << (32 - prefix_len)) - 1;
  return {address & ~host_bits, prefix_len};
}

// Inclusive range test: two nets overlap when each starts no later than the other ends. This also
// catches one net lying entirely inside the other.
inline bool reference_overlap(const ReferenceNet& a, const ReferenceNet& b) {
  return a.first() <= b.last() && b.first() <= a.last();
}

// Returns the key, or fills `cause`.
inline bool reference_parse_key(std::string_view serial, uint32_t& key, std::string& cause) {
  // Reads the serial as hexadecimal after trimming Unicode whitespace. Letters in either case are
  // accepted, and any number of leading zeros passes. The value is checked after every digit, so
  // nine significant digits such as "100000000" fail with the too-large cause.
  std::string_view text = support::trim_unicode_whitespace(serial);
  if (text.empty()) {
    cause = "cannot parse integer from empty string";
    return false;
  }
  // At most one leading '+' is dropped. A lone "+" therefore gets the invalid-digit cause, not the
  // empty-string one.
  if (text[0] == '+') text = text.substr(1);
  if (text.empty()) {
    cause = "invalid digit found in string";
    return false;
  }
  uint64_t value = 0;
  for (char c : text) {
    std::string_view digits = "0123456789abcdef";
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    size_t digit = digits.find(lower);
    if (digit == std::string_view::npos) {
      cause = "invalid digit found in string";
      return false;
    }
    value = value * 16 + digit;
    if (value > 0xFFFFFFFFu) {
      cause = "number too large to fit in target type";
      return false;
    }
  }
  key = static_cast<uint32_t>(value);
  return true;
}

inline support::Result<std::vector<DownstreamNetworkAssignment>> reference_plan_networks(
    const SharingConfig& config, const std::vector<ResolvedTargetInterface>& targets,
    const platform::InterfaceMap& snapshot) {
  using Assignments = std::vector<DownstreamNetworkAssignment>;
  // With no targets the result is empty, and the config is never examined.
  if (targets.empty()) return Assignments{};

  std::set<uint32_t> target_indexes;
  for (const auto& target : targets) target_indexes.insert(target.index);

  std::vector<ReferenceNet> occupied;
  for (const auto& [index, interface] : snapshot) {
    // Addresses already on the target interfaces are not counted as occupied, so they do not make
    // a subnet unavailable.
    if (target_indexes.count(index) != 0) continue;
    for (const auto& record : interface.ips) {
      if (record.ip.is_v4() && record.prefix_len <= 32) {
        occupied.push_back(reference_truncate(record.ip.v4().to_u32(), record.prefix_len));
      }
    }
  }

  const uint8_t p = config.downstream_prefix_len;
  ReferenceNet preferred = reference_truncate(config.preferred_downstream_start.to_u32(), p);

  // The prefix must be at least 12 so that every candidate fits inside the /12 block. A /30 yields
  // 2^18 candidates.
  if (p < 12) VZ_FAULT("downstream link prefix should be within the RFC1918 172.16.0.0/12 block");
  std::vector<ReferenceNet> candidates;
  candidates.reserve(size_t{1} << (p - 12));
  const uint64_t block_first = 0xAC100000, block_last = 0xAC1FFFFF;
  for (uint64_t address = block_first; address <= block_last; address += uint64_t{1} << (32 - p)) {
    candidates.push_back({static_cast<uint32_t>(address), p});
  }

  // When the preferred network is not a candidate, the last candidate is used, and the order
  // becomes plain descending.
  size_t preferred_position = candidates.size() - 1;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].address == preferred.address &&
        candidates[i].prefix_len == preferred.prefix_len) {
      preferred_position = i;
      break;
    }
  }
  std::vector<ReferenceNet> ordered;
  ordered.reserve(candidates.size());
  // The order is the preferred candidate, then downward to the block start, then upward past the
  // preferred one. With 4 candidates and the preferred one at index 1, the order is 1, 0, 2, 3.
  for (size_t i = preferred_position + 1; i-- > 0;) ordered.push_back(candidates[i]);
  for (size_t i = preferred_position + 1; i < candidates.size(); ++i)
    ordered.push_back(candidates[i]);

  std::vector<ReferenceNet> free_list;
  free_list.reserve(ordered.size());
  // The free list keeps the planning order and drops any candidate that overlaps an occupied
  // network.
  for (const auto& candidate : ordered) {
    bool overlaps = false;
    for (const auto& net : occupied) overlaps = overlaps || reference_overlap(candidate, net);
    if (!overlaps) free_list.push_back(candidate);
  }
  const size_t n = free_list.size();
  // When there are fewer free slots than targets, planning fails before any slot is assigned.
  if (n < targets.size()) {
    return support::Error(
        fmt::format("RFC1918 172.16.0.0/12 only has {} free /{} downstream links, but {} "
                    "interfaces were matched",
                    n, p, targets.size()));
  }

  std::vector<ResolvedTargetInterface> placement = targets;
  // Targets are sorted by serial bytes, compared as unsigned, with ties broken by index. This
  // makes the order in which targets claim slots independent of the input order.
  std::stable_sort(placement.begin(), placement.end(), [](const auto& a, const auto& b) {
    if (a.serial != b.serial) {
      return std::lexicographical_compare(
          a.serial.begin(), a.serial.end(), b.serial.begin(), b.serial.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
          });
    }
    return a.index < b.index;
  });

  std::vector<bool> taken(n, false);
  Assignments assignments;
  for (const auto& target : placement) {
    uint32_t key = 0;
    std::string cause;
    if (!reference_parse_key(target.serial, key, cause)) {
      return support::Error(cause).context(
          fmt::format("device serial {} is not a hexadecimal serial",
                      support::debug_str(support::utf8_lossy(target.serial))));
    }
    // Linear probing from the serial's key modulo n. For example, with n = 5, keys 7 and 12 both
    // start at slot 2: the first target placed gets slot 2, the second gets slot 3.
    size_t home = key % n;
    size_t slot = n;
    for (size_t probe = 0; probe < n; ++probe) {
      if (!taken[(home + probe) % n]) {
        slot = (home + probe) % n;
        break;
      }
    }
    if (slot == n) {
      return support::Error(fmt::format("subnet allocator exhausted all {} slots", n))
          .context(fmt::format("failed to allocate subnet for {}", target.serial));
    }
    taken[slot] = true;

    const ReferenceNet& subnet = free_list[slot];
    std::vector<uint64_t> hosts;
    uint64_t range_first = p <= 30 ? subnet.first() + 1 : subnet.first();
    uint64_t range_last = p <= 30 ? subnet.last() - 1 : subnet.last();
    for (uint64_t a = range_first; a <= range_last && hosts.size() < 2; ++a) hosts.push_back(a);
    if (hosts.size() < 2) {
      return support::Error(fmt::format("allocated subnet {}/{} does not have two host addresses",
                                        support::Ipv4Address::from_u32(subnet.address),
                                        subnet.prefix_len));
    }
    assignments.push_back({target, support::Ipv4Address::from_u32(subnet.address),
                           support::Ipv4Address::from_u32(static_cast<uint32_t>(hosts[0])),
                           support::Ipv4Address::from_u32(static_cast<uint32_t>(hosts[1])), p});
  }
  // The result is returned in interface-index order.
  std::stable_sort(assignments.begin(), assignments.end(),
                   [](const auto& a, const auto& b) { return a.target.index < b.target.index; });
  return assignments;
}

}  // namespace dazovo_usbd::internet_sharing::testing
