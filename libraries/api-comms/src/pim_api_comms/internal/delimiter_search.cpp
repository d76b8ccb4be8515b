#include "pim_api_comms/internal/delimiter_search.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pim_api_comms::internal {

namespace {

constexpr size_t kDelimiterLen = 4;

}  // namespace

size_t find_delimiter_portable(const uint8_t* data, size_t from, size_t end) {
  if (from > end) return kDelimiterNotFound;
  size_t i = from;
  // i only advances past bytes known to rule out a delimiter, so it never passes end.
  while (end - i >= kDelimiterLen) {
    // A non-zero byte rules out every delimiter that would cover it, so jump past it.
    if (data[i + 3] != 0) {
      i += 4;
    } else if (data[i + 2] != 0) {
      i += 3;
    } else if (data[i + 1] != 0) {
      i += 2;
    } else if (data[i] != 0) {
      i += 1;
    } else {
      return i;
    }
  }
  return kDelimiterNotFound;
}

#if defined(__SSE2__)

namespace {

__m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Bit k set when byte k of the sixteen is zero.
uint64_t zero_mask(__m128i bytes) {
  return static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
}

struct BlockScan {
  size_t found;  // kDelimiterNotFound on a miss
  unsigned run;  // on a miss, the zero bytes the block ends with: at most three
};

// Looks for a delimiter among `width` bytes starting at `base`, whose zero bytes are the set bits
// of `zeros`, given that the `run` (0 to 3) bytes just before `base` are zero and no delimiter
// starts earlier.
BlockScan scan_block(uint64_t zeros, unsigned width, size_t base, unsigned run) {
  if (run != 0) {
    // Only the run's first byte can start a delimiter that straddles into this block: any later
    // start needs a superset of the same leading bytes here to be zero.
    const uint64_t needed = (uint64_t{1} << (kDelimiterLen - run)) - 1;
    if ((zeros & needed) == needed) return {base - run, 0};
  }
  // Bit k: bytes k to k + 3 are zero. The shifts bring in zeros from above the block, so a run
  // cut off by the block's end is not taken for a delimiter here; the next block completes it.
  const uint64_t starts = zeros & (zeros >> 1) & (zeros >> 2) & (zeros >> 3);
  if (starts != 0) return {base + static_cast<size_t>(std::countr_zero(starts)), 0};
  const uint64_t in_block = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  // Not every byte is zero (that would have held a delimiter), so a highest non-zero one exists.
  const uint64_t nonzero = ~zeros & in_block;
  const auto highest = static_cast<unsigned>(63 - std::countl_zero(nonzero));
  return {kDelimiterNotFound, width - 1 - highest};
}

}  // namespace

size_t find_delimiter(const uint8_t* data, size_t from, size_t end) {
  if (from > end || end - from < kDelimiterLen) return kDelimiterNotFound;
  // Frames follow each other directly, so the search usually starts on the delimiter itself.
  uint32_t head;
  std::memcpy(&head, data + from, sizeof head);
  if (head == 0) return from;

  size_t i = from;
  unsigned run = 0;
  while (end - i >= 64) {
    const __m128i a = load16(data + i);
    const __m128i b = load16(data + i + 16);
    const __m128i c = load16(data + i + 32);
    const __m128i d = load16(data + i + 48);
    // A block without any zero byte, the common case in a long frame or long garbage, costs one
    // compare of the bytewise minimum.
    const __m128i lowest = _mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(lowest, _mm_setzero_si128())) != 0) {
      const uint64_t zeros =
          zero_mask(a) | (zero_mask(b) << 16) | (zero_mask(c) << 32) | (zero_mask(d) << 48);
      const BlockScan scan = scan_block(zeros, 64, i, run);
      if (scan.found != kDelimiterNotFound) return scan.found;
      run = scan.run;
    } else {
      run = 0;
    }
    i += 64;
  }
  while (end - i >= 16) {
    const BlockScan scan = scan_block(zero_mask(load16(data + i)), 16, i, run);
    if (scan.found != kDelimiterNotFound) return scan.found;
    run = scan.run;
    i += 16;
  }
  // Fewer than sixteen bytes remain. No delimiter starts before the carried run (which lies at or
  // after from), so the byte search resumes at its first byte.
  return find_delimiter_portable(data, i - run, end);
}

#else

size_t find_delimiter(const uint8_t* data, size_t from, size_t end) {
  return find_delimiter_portable(data, from, end);
}

#endif

}  // namespace pim_api_comms::internal
