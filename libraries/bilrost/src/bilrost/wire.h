// The byte-level pieces of the encoding: wire types, bijective varints, field keys carrying tag
// deltas, and the bounded reader through which every decoder consumes its input.
//
// Writers take a raw output pointer into a buffer already sized by the encoded-length pass and
// return the position after what they wrote; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "bilrost/decode_error.h"

namespace bilrost {

enum class WireType : uint8_t { Varint = 0, LengthDelimited = 1, Fixed32 = 2, Fixed64 = 3 };

inline constexpr size_t kMaxVarintLen = 9;

// The largest value of each varint length from 1 to 8 bytes.
inline constexpr uint64_t kVarintLimits[8] = {127u,
                                              16'511u,
                                              2'113'663u,
                                              270'549'119u,
                                              34'630'287'487u,
                                              4'432'676'798'591u,
                                              567'382'630'219'903u,
                                              72'624'976'668'147'839u};

constexpr size_t varint_len_from_3(uint64_t value) {
  size_t len = 3;
  while (len < kMaxVarintLen && value > kVarintLimits[len - 1]) ++len;
  return len;
}

// Bytes in the bijective varint form of `value`: 1 up to 127, 2 up to 16,511, ... 9 above
// 72,624,976,668,147,839. Sizes are mostly one or two bytes, so those two tests are inline.
[[gnu::always_inline]] constexpr size_t varint_len(uint64_t value) {
  if (value <= kVarintLimits[0]) return 1;
  if (value <= kVarintLimits[1]) return 2;
  return varint_len_from_3(value);
}

// The varint of a value of at least 128.
uint8_t* write_long_varint(uint8_t* out, uint64_t value);

// Keys and lengths are nearly always below 128: that case is inline.
[[gnu::always_inline]] inline uint8_t* write_varint(uint8_t* out, uint64_t value) {
  if (value < 0x80) {
    *out = static_cast<uint8_t>(value);
    return out + 1;
  }
  return write_long_varint(out, value);
}

inline constexpr uint64_t key_value(uint32_t tag, uint32_t previous_tag, WireType wire_type) {
  return (static_cast<uint64_t>(tag - previous_tag) << 2) | static_cast<uint64_t>(wire_type);
}

[[gnu::always_inline]] inline constexpr size_t key_len(uint32_t tag, uint32_t previous_tag,
                                                      WireType wire_type) {
  return varint_len(key_value(tag, previous_tag, wire_type));
}

// Writes the key of a field of `tag` after a field of `previous_tag` and makes `tag` the previous
// tag.
[[gnu::always_inline]] inline uint8_t* write_key(uint8_t* out, uint32_t tag, WireType wire_type,
                                                uint32_t& previous_tag) {
  out = write_varint(out, key_value(tag, previous_tag, wire_type));
  previous_tag = tag;
  return out;
}

inline uint8_t* write_bytes(uint8_t* out, const void* data, size_t size) {
  if (size != 0) std::memcpy(out, data, size);
  return out + size;
}

// For a length-delimited value whose `n` content bytes were written at out + 1 and whose length
// takes more than one byte: moves the content up behind the length, writes the length at `out`
// and returns the end of the value. Out of line: it is the rare path of nested encoding.
uint8_t* write_length_prefix_before(uint8_t* out, size_t n);

// True when `bytes` are valid UTF-8; for text that is not all ASCII.
bool is_valid_utf8_from_non_ascii(std::span<const uint8_t> bytes);

// True when `bytes` are valid UTF-8. Text is nearly always ASCII: that is tested here, eight bytes
// at a time, and only text with a byte above 0x7F goes to the full validator, from the start of the
// eight bytes that hold it (a character boundary, since all before it is ASCII).
inline bool is_valid_utf8(std::span<const uint8_t> bytes) {
  constexpr uint64_t kHighBits = 0x8080808080808080u;
  const uint8_t* data = bytes.data();
  const size_t size = bytes.size();
  uint64_t word;
  if (size >= 8) {
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::memcpy(&word, data + i, 8);
      if ((word & kHighBits) != 0) return is_valid_utf8_from_non_ascii(bytes.subspan(i));
    }
    // The last eight bytes, overlapping what was tested already.
    std::memcpy(&word, data + size - 8, 8);
    if ((word & kHighBits) == 0) return true;
    return is_valid_utf8_from_non_ascii(bytes.subspan(i));
  }
  uint8_t high = 0;
  for (size_t i = 0; i < size; ++i) high |= data[i];
  return high < 0x80 || is_valid_utf8_from_non_ascii(bytes);
}

// A region of input being decoded: a top-level message or the content of a length-delimited
// value. Every read is checked against the region's end; a read past it is `Truncated`.
class Reader {
 public:
  Reader() = default;
  Reader(const uint8_t* begin, const uint8_t* end) : pos_(begin), end_(end) {}
  explicit Reader(std::span<const uint8_t> bytes)
      : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool empty() const { return pos_ == end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  const uint8_t* position() const { return pos_; }

  [[gnu::always_inline]] bool read_varint(uint64_t& value, DecodeError& err) {
    if (pos_ != end_ && *pos_ < 0x80) {
      value = *pos_++;
      return true;
    }
    return read_varint_slow(value, err);
  }

  // Reads a length prefix and hands out the region it covers, which must lie within this one.
  [[gnu::always_inline]] bool read_region(Reader& region, DecodeError& err) {
    uint64_t len;
    if (!read_varint(len, err)) return false;
    if (len > remaining()) return err.fail(DecodeErrorKind::Truncated);
    region = Reader(pos_, pos_ + len);
    pos_ += len;
    return true;
  }

  bool read_fixed(void* out, size_t size, DecodeError& err) {
    if (size > remaining()) return err.fail(DecodeErrorKind::Truncated);
    std::memcpy(out, pos_, size);
    pos_ += size;
    return true;
  }

  // The rest of the region; consumes it.
  std::span<const uint8_t> take_rest() {
    std::span<const uint8_t> rest(pos_, remaining());
    pos_ = end_;
    return rest;
  }

  // Skips one value of an unknown field.
  bool skip(WireType wire_type, DecodeError& err);

  // How many values the run starting here holds: this value of `wire_type`, then one more for
  // each key of delta 0 and the same wire type that follows. Reads nothing; stops at the first
  // malformed value, which the decoder reports when it gets there. Sizes reservations only.
  size_t count_run(WireType wire_type) const;

 private:
  bool read_varint_slow(uint64_t& value, DecodeError& err);

  const uint8_t* pos_ = nullptr;
  const uint8_t* end_ = nullptr;
};

}  // namespace bilrost
