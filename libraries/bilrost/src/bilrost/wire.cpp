/*
 * Holds the out-of-line slow paths of the wire layer: multi-byte varint writing and reading,
 * moving nested content behind a length prefix longer than one byte, skipping unknown values,
 * counting runs of repeated values, and full UTF-8 checking. Each reader method reports failure
 * through DecodeError::fail and moves its position only on success.
 */
#include "bilrost/wire.h"

#include <string_view>

#include "support/debug_text.h"

namespace bilrost {

// Each continuation step subtracts 1 after shifting, so no value has two encodings. For example,
// 128 writes 0x80 (low bits 0 plus the continuation bit), then 128>>7 = 1, minus 1, gives the
// final byte 0x00.
uint8_t* write_long_varint(uint8_t* out, uint64_t value) {
  size_t written = 0;
  while (value >= 0x80 && written < kMaxVarintLen - 1) {
    *out++ = static_cast<uint8_t>((value & 0x7F) | 0x80);
    value = (value >> 7) - 1;
    ++written;
  }
  // After eight continuation bytes the ninth holds the remainder (at most 255) whole.
  *out++ = static_cast<uint8_t>(value);
  return out;
}

// The caller reserved one byte at out for the length. For n = 200 the length takes two bytes, so
// the content moves from out+1 up to out+2. Since those ranges overlap, memmove is required.
uint8_t* write_length_prefix_before(uint8_t* out, size_t n) {
  const size_t prefix_len = varint_len(n);
  std::memmove(out + prefix_len, out + 1, n);
  write_varint(out, n);
  return out + prefix_len + n;
}

// Mirrors the writer by adding each byte whole. For example, 0x80 0x00 sums to 128 + 0 = 128. An
// empty region fails as Truncated on the first step.
bool Reader::read_varint_slow(uint64_t& value, DecodeError& err) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kMaxVarintLen - 1; ++i) {
    if (pos_ + i == end_) return err.fail(DecodeErrorKind::Truncated);
    uint8_t byte = pos_[i];
    // Each byte counts whole, its continuation bit included; eight bytes sum to less than 2^58.
    sum += static_cast<uint64_t>(byte) << (7 * i);
    if (byte < 0x80) {
      pos_ += i + 1;
      value = sum;
      return true;
    }
  }
  if (pos_ + (kMaxVarintLen - 1) == end_) return err.fail(DecodeErrorKind::Truncated);
  uint64_t high = static_cast<uint64_t>(pos_[kMaxVarintLen - 1]) << 56;
  // A ninth byte that would push the sum past 64 bits is rejected as InvalidVarint rather than
  // wrapping.
  if (sum > UINT64_MAX - high) return err.fail(DecodeErrorKind::InvalidVarint);
  pos_ += kMaxVarintLen;
  value = sum + high;
  return true;
}

bool Reader::skip(WireType wire_type, DecodeError& err) {
  switch (wire_type) {
    case WireType::Varint: {
      uint64_t ignored;
      return read_varint(ignored, err);
    }
    case WireType::LengthDelimited: {
      Reader ignored;
      return read_region(ignored, err);
    }
    case WireType::Fixed32:
    case WireType::Fixed64: {
      size_t size = wire_type == WireType::Fixed32 ? 4 : 8;
      if (size > remaining()) return err.fail(DecodeErrorKind::Truncated);
      pos_ += size;
      return true;
    }
  }
  // Reached only for a wire-type value outside the four enumerators.
  return err.fail(DecodeErrorKind::Other);
}

// Works on a copy, so this reader does not move, and the errors of the copy are discarded.
size_t Reader::count_run(WireType wire_type) const {
  Reader rest = *this;
  DecodeError ignored;
  size_t count = 0;
  while (rest.skip(wire_type, ignored)) {
    ++count;
    // A key of delta 0 is the one byte holding its wire type.
    if (rest.empty() || *rest.pos_ != static_cast<uint8_t>(wire_type)) break;
    ++rest.pos_;
  }
  return count;
}

bool is_valid_utf8_from_non_ascii(std::span<const uint8_t> bytes) {
  return support::is_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace bilrost
