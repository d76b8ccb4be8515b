// The subnet plan: one subnet of 172.16.0.0/12 per device link, none overlapping a network of the
// host's other interfaces.
//
// The free list (every candidate subnet of the block in planning order, less the occupied ones)
// is never built: it is described by the blocked candidate positions, merged into sorted disjoint
// ranges, and its k-th entry is computed from them. A plan therefore costs time in the number of
// targets and occupied networks only, whatever the prefix length.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internet_sharing/internal/slot_allocator.h"
#include "internet_sharing/sharing.h"
#include "support/debug_text.h"
#include "support/fault.h"

namespace dazovo_usbd::internet_sharing {

namespace {

constexpr uint32_t kBlockAddress = 0xAC100000;  // 172.16.0.0
constexpr uint8_t kBlockPrefixLen = 12;
constexpr uint64_t kBlockSize = uint64_t{1} << (32 - kBlockPrefixLen);

uint32_t network_mask(uint8_t prefix_len) {
  return prefix_len == 0 ? 0 : ~uint32_t{0} << (32 - prefix_len);
}

// The device serial read as an unsigned 32-bit hexadecimal number, with the causes in which the
// service has always reported a bad one.
support::Result<uint32_t> parse_serial_key(std::string_view serial) {
  // Every white space character starts with a byte at or below ' ' or above 0x7F.
  auto plain = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  std::string_view text = !serial.empty() && plain(serial.front()) && plain(serial.back())
                              ? serial
                              : support::trim_unicode_whitespace(serial);
  if (text.empty()) return support::Error("cannot parse integer from empty string");
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return support::Error("invalid digit found in string");
  }
  uint32_t value = 0;
  for (char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return support::Error("invalid digit found in string");
    }
    if (value > (UINT32_MAX >> 4)) return support::Error("number too large to fit in target type");
    value = (value << 4) | digit;
  }
  return value;
}

// One target on its way through the plan.
struct Placement {
  uint64_t prefix;  // the serial's first eight bytes, big-endian, zero-padded
  std::string_view serial;
  uint32_t index;
  size_t position;  // in the targets as given
  uint32_t network = 0;
  size_t rank = 0;  // in placement order
};

// Orders serials as a byte-wise comparison would whenever two prefixes differ: the first
// differing byte decides, and a serial that ends early compares as zero bytes, below any byte
// of a longer one.
uint64_t serial_prefix(std::string_view serial) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i) {
    prefix = (prefix << 8) | (i < serial.size() ? static_cast<unsigned char>(serial[i]) : 0u);
  }
  return prefix;
}

support::Error bad_serial(const std::string& serial, support::Error cause) {
  std::string shown = support::is_valid_utf8(serial)
                          ? support::debug_str(serial)
                          : support::debug_str(support::utf8_lossy(serial));
  return std::move(cause).context(
      fmt::format("device serial {} is not a hexadecimal serial", shown));
}

// The candidates are the 2^(p-12) subnets of the block, numbered by ascending address. The
// planning order runs down from position P to 0, then up from P + 1 to the last position; the
// free list is that order without the blocked positions.
class FreeList {
 public:
  FreeList(uint8_t prefix_len, uint32_t preferred_position,
           std::vector<std::pair<uint32_t, uint32_t>> blocked)
      : shift_(32 - prefix_len) {
    uint32_t candidates = uint32_t{1} << (prefix_len - kBlockPrefixLen);
    std::sort(blocked.begin(), blocked.end());
    uint32_t blocked_total = 0;
    for (const auto& [first, last] : blocked) {
      if (!ranges_.empty() && first <= ranges_.back().last + 1) {
        if (last > ranges_.back().last) {
          blocked_total += last - ranges_.back().last;
          ranges_.back().last = last;
        }
        continue;
      }
      ranges_.push_back({first, last, blocked_total});
      blocked_total += last - first + 1;
    }
    free_count_ = candidates - blocked_total;

    uint32_t blocked_up_to_preferred = 0;
    for (const Range& r : ranges_) {
      if (r.first > preferred_position) break;
      blocked_up_to_preferred += std::min(r.last, preferred_position) - r.first + 1;
    }
    descending_count_ = preferred_position + 1 - blocked_up_to_preferred;
  }

  uint32_t size() const { return free_count_; }

  // The network address of the free list's entry at `slot` (< size()).
  uint32_t network_at(uint32_t slot) const {
    // The descending run holds the free positions up to P, which are the first
    // `descending_count_` free positions in ascending order, read backwards; the ascending run
    // holds the rest in ascending order.
    uint32_t rank = slot < descending_count_ ? descending_count_ - 1 - slot : slot;
    return kBlockAddress + (position_of_rank(rank) << shift_);
  }

 private:
  struct Range {
    uint32_t first;
    uint32_t last;
    uint32_t blocked_before;  // blocked positions in the ranges before this one
  };

  // The position of the free candidate with `rank` free candidates below it.
  uint32_t position_of_rank(uint32_t rank) const {
    // A range lies below the wanted position exactly when fewer than `rank` + 1 free positions
    // precede its first position.
    auto past = std::partition_point(ranges_.begin(), ranges_.end(), [rank](const Range& r) {
      return r.first - r.blocked_before <= rank;
    });
    if (past == ranges_.begin()) return rank;
    const Range& below = *(past - 1);
    return rank + below.blocked_before + (below.last - below.first + 1);
  }

  uint32_t shift_;
  std::vector<Range> ranges_;
  uint32_t free_count_ = 0;
  uint32_t descending_count_ = 0;
};

}  // namespace

Ipv4Net downstream_network(support::Ipv4Address address, uint8_t prefix_len) {
  if (prefix_len > 32) VZ_FAULT("downstream IPv4 prefix lengths should always be valid");
  return {support::Ipv4Address::from_u32(address.to_u32() & network_mask(prefix_len)), prefix_len};
}

bool same_assignment(const DownstreamNetworkAssignment& a, const DownstreamNetworkAssignment& b) {
  return a.target.serial == b.target.serial && a.target.name == b.target.name &&
         a.target.index == b.target.index && a.network == b.network && a.host == b.host &&
         a.device_ip == b.device_ip && a.prefix_len == b.prefix_len;
}

support::Result<std::vector<DownstreamNetworkAssignment>> SharingConfig::plan_networks(
    const std::vector<ResolvedTargetInterface>& targets,
    const platform::InterfaceMap& snapshot) const {
  if (targets.empty()) return std::vector<DownstreamNetworkAssignment>{};
  const uint8_t p = downstream_prefix_len;
  Ipv4Net preferred = downstream_network(preferred_downstream_start, p);
  if (p < kBlockPrefixLen) {
    VZ_FAULT("downstream link prefix should be within the RFC1918 172.16.0.0/12 block");
  }

  std::vector<uint32_t> target_indexes;
  target_indexes.reserve(targets.size());
  for (const auto& target : targets) target_indexes.push_back(target.index);
  std::sort(target_indexes.begin(), target_indexes.end());

  // Candidate positions that overlap an occupied network, one range per network.
  const uint32_t shift = 32u - p;
  std::vector<std::pair<uint32_t, uint32_t>> blocked;
  for (const auto& [index, interface] : snapshot) {
    if (std::binary_search(target_indexes.begin(), target_indexes.end(), index)) continue;
    for (const auto& record : interface.ips) {
      if (!record.ip.is_v4() || record.prefix_len > 32) continue;
      uint64_t first = record.ip.v4().to_u32() & network_mask(record.prefix_len);
      uint64_t last = first + (uint64_t{1} << (32 - record.prefix_len)) - 1;
      if (last < kBlockAddress || first >= kBlockAddress + kBlockSize) continue;
      first = std::max<uint64_t>(first, kBlockAddress) - kBlockAddress;
      last = std::min<uint64_t>(last, kBlockAddress + kBlockSize - 1) - kBlockAddress;
      blocked.emplace_back(static_cast<uint32_t>(first >> shift),
                           static_cast<uint32_t>(last >> shift));
    }
  }

  uint32_t candidates = uint32_t{1} << (p - kBlockPrefixLen);
  uint32_t preferred_address = preferred.address.to_u32();
  uint32_t preferred_position = (preferred_address & network_mask(kBlockPrefixLen)) == kBlockAddress
                                    ? (preferred_address - kBlockAddress) >> shift
                                    : candidates - 1;
  FreeList free_list(p, preferred_position, std::move(blocked));

  if (free_list.size() < targets.size()) {
    return support::Error(
        fmt::format("RFC1918 172.16.0.0/12 only has {} free /{} downstream links, but {} "
                    "interfaces were matched",
                    free_list.size(), p, targets.size()));
  }

  // Placement order: by serial byte-wise, then by index. Ties beyond that keep the input order,
  // so a plain sort with the input position as the last key gives the stable order.
  std::vector<Placement> placement;
  placement.reserve(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    placement.push_back({serial_prefix(targets[i].serial), targets[i].serial, targets[i].index, i});
  }
  std::sort(placement.begin(), placement.end(), [](const Placement& a, const Placement& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    // std::string_view compares as unsigned bytes through char_traits<char>.
    if (int order = a.serial.compare(b.serial); order != 0) return order < 0;
    if (a.index != b.index) return a.index < b.index;
    return a.position < b.position;
  });

  internal::SlotAllocator slots(free_list.size(), targets.size());
  for (size_t rank = 0; rank < placement.size(); ++rank) {
    Placement& entry = placement[rank];
    const auto& serial = targets[entry.position].serial;
    auto key = parse_serial_key(serial);
    if (!key.ok()) return bad_serial(serial, std::move(key).error());
    auto slot = slots.take(*key, serial);
    if (!slot.ok()) return std::move(slot).error();
    entry.network = free_list.network_at(*slot);
    if (p == 32) {
      return support::Error(fmt::format("allocated subnet {}/{} does not have two host addresses",
                                        support::Ipv4Address::from_u32(entry.network), p));
    }
    entry.rank = rank;
  }

  std::sort(placement.begin(), placement.end(), [](const Placement& a, const Placement& b) {
    return a.index != b.index ? a.index < b.index : a.rank < b.rank;
  });
  std::vector<DownstreamNetworkAssignment> assignments;
  assignments.reserve(placement.size());
  const uint32_t first_host = p <= 30 ? 1 : 0;
  for (const Placement& entry : placement) {
    assignments.push_back({targets[entry.position], support::Ipv4Address::from_u32(entry.network),
                           support::Ipv4Address::from_u32(entry.network + first_host),
                           support::Ipv4Address::from_u32(entry.network + first_host + 1), p});
  }
  return assignments;
}

}  // namespace dazovo_usbd::internet_sharing
