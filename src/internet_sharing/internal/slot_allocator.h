// The slot allocator of one plan: hands out positions of the free-subnet list by linear probing
// from a home slot, each position at most once.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace dazovo_usbd::internet_sharing::internal {

class SlotAllocator {
 public:
  // `expected_takes` only sizes the bookkeeping.
  explicit SlotAllocator(uint32_t slot_count, size_t expected_takes = 0) : slot_count_(slot_count) {
    taken_.reserve(std::min<size_t>(slot_count, expected_takes));
  }

  // The first slot not yet taken among key mod n, key mod n + 1, ... (wrapping); `serial` only
  // names the device in the error when every slot is taken.
  support::Result<uint32_t> take(uint32_t key, std::string_view serial) {
    if (taken_.size() >= slot_count_) {
      return support::Error(fmt::format("subnet allocator exhausted all {} slots", slot_count_))
          .context(fmt::format("failed to allocate subnet for {}", serial));
    }
    uint32_t slot = key % slot_count_;
    // `taken_` is sorted and holds fewer than n slots, so walking the run of taken slots that
    // starts at `slot` ends at a free one; `it` stays the insertion point of `slot`.
    auto it = std::lower_bound(taken_.begin(), taken_.end(), slot);
    while (it != taken_.end() && *it == slot) {
      ++it;
      if (++slot == slot_count_) {
        slot = 0;
        it = taken_.begin();
      }
    }
    taken_.insert(it, slot);
    return slot;
  }

 private:
  uint32_t slot_count_;
  std::vector<uint32_t> taken_;
};

}  // namespace dazovo_usbd::internet_sharing::internal
