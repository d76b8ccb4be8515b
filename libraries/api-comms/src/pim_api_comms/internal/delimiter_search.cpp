#include "pim_api_comms/internal/delimiter_search.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pim_api_comms::internal {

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

// Bit k set when bytes k to k + 3 of the block are all zero: a delimiter starts there. The shifts
// bring in zeros from above the block, so a run cut off by the block's end is not taken for one.
uint64_t delimiter_starts(uint64_t zeros) { return zeros & (zeros >> 1) & (zeros >> 2) & (zeros >> 3); }

// How far the next block may start after a block of `width` bytes that holds no delimiter: past
// it, less the zero bytes it ends with (at most three), which may begin a delimiter that the next
// block then holds whole. No delimiter starts earlier.
size_t advance_past(uint64_t zeros, unsigned width) {
  return width - static_cast<size_t>(std::countl_one(zeros << (64 - width)));
}

}  // namespace

size_t find_delimiter(const uint8_t* data, size_t from, size_t end) {
  if (from > end || end - from < kDelimiterLen) return kDelimiterNotFound;
  // Frames follow each other directly, so the search usually starts on the delimiter itself.
  uint32_t head;
  std::memcpy(&head, data + from, sizeof head);
  if (head == 0) return from;

  size_t i = from;
  while (end - i >= 64) {
    const __m128i a = load16(data + i);
    const __m128i b = load16(data + i + 16);
    const __m128i c = load16(data + i + 32);
    const __m128i d = load16(data + i + 48);
    // A block without any zero byte, the common case in a long frame or long garbage, costs one
    // compare of the bytewise minimum.
    const __m128i lowest = _mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(lowest, _mm_setzero_si128())) == 0) {
      i += 64;
      continue;
    }
    const uint64_t zeros =
        zero_mask(a) | (zero_mask(b) << 16) | (zero_mask(c) << 32) | (zero_mask(d) << 48);
    if (const uint64_t starts = delimiter_starts(zeros); starts != 0) {
      return i + static_cast<size_t>(std::countr_zero(starts));
    }
    i += advance_past(zeros, 64);
  }
  while (end - i >= 16) {
    const uint64_t zeros = zero_mask(load16(data + i));
    if (const uint64_t starts = delimiter_starts(zeros); starts != 0) {
      return i + static_cast<size_t>(std::countr_zero(starts));
    }
    i += advance_past(zeros, 16);
  }
  // Fewer than sixteen bytes remain, and no delimiter starts before i.
  return find_delimiter_portable(data, i, end);
}

#else

size_t find_delimiter(const uint8_t* data, size_t from, size_t end) {
  return find_delimiter_portable(data, from, end);
}

#endif

}  // namespace pim_api_comms::internal
