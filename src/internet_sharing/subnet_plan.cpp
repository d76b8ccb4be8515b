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
#include <numeric>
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
  std::string_view text = support::trim_unicode_whitespace(serial);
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

  std::vector<size_t> placement(targets.size());
  std::iota(placement.begin(), placement.end(), size_t{0});
  std::stable_sort(placement.begin(), placement.end(), [&](size_t a, size_t b) {
    const auto& ta = targets[a];
    const auto& tb = targets[b];
    // std::string compares as unsigned bytes through char_traits<char>.
    int order = ta.serial.compare(tb.serial);
    return order != 0 ? order < 0 : ta.index < tb.index;
  });

  struct Placed {
    size_t target;
    uint32_t network;
  };
  std::vector<Placed> placed;
  placed.reserve(targets.size());
  internal::SlotAllocator slots(free_list.size());
  for (size_t t : placement) {
    const auto& serial = targets[t].serial;
    auto key = parse_serial_key(serial);
    if (!key.ok()) return bad_serial(serial, std::move(key).error());
    auto slot = slots.take(*key, serial);
    if (!slot.ok()) return std::move(slot).error();
    uint32_t network = free_list.network_at(*slot);
    if (p == 32) {
      return support::Error(fmt::format("allocated subnet {}/{} does not have two host addresses",
                                        support::Ipv4Address::from_u32(network), p));
    }
    placed.push_back({t, network});
  }

  std::stable_sort(placed.begin(), placed.end(), [&](const Placed& a, const Placed& b) {
    return targets[a.target].index < targets[b.target].index;
  });
  std::vector<DownstreamNetworkAssignment> assignments;
  assignments.reserve(placed.size());
  const uint32_t first_host = p <= 30 ? 1 : 0;
  for (const Placed& entry : placed) {
    assignments.push_back({targets[entry.target], support::Ipv4Address::from_u32(entry.network),
                           support::Ipv4Address::from_u32(entry.network + first_host),
                           support::Ipv4Address::from_u32(entry.network + first_host + 1), p});
  }
  return assignments;
}

}  // namespace dazovo_usbd::internet_sharing
