// SipHash, fed incrementally. Paths arriving from a device are hashed into sets; a keyed hash
// keeps a hostile peer from choosing paths that all collide.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pim_types::internal {

template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
 public:
  SipHasher(uint64_t k0, uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575u),
        v1_(k1 ^ 0x646f72616e646f6du),
        v2_(k0 ^ 0x6c7967656e657261u),
        v3_(k1 ^ 0x7465646279746573u) {}

  // Bytes fill tail_ little-endian at position length_ % 8, and every eighth byte compresses the
  // full word and clears tail_. The state therefore depends only on the byte sequence, not on how
  // it is split across calls. For example, after 3 bytes tail_ holds them in its low 24 bits.
  void write(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
      tail_ |= static_cast<uint64_t>(bytes[i]) << (8 * (length_ % 8));
      ++length_;
      if (length_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }

  // Works on a copy, so the hasher can still be fed after finishing. With 15 bytes written, the
  // last block is the 7 leftover tail bytes with 15 << 56 in the top byte.
  uint64_t finish() const {
    SipHasher h = *this;
    h.compress(h.tail_ | (static_cast<uint64_t>(h.length_ & 0xFF) << 56));
    h.v2_ ^= 0xFF;
    for (int i = 0; i < FinalizationRounds; ++i) h.round();
    return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
  }

 private:
  // b is only ever 13, 16, 17, 21 or 32 here, never 0 or 64, so both shifts stay defined.
  static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }

  // Each 8-byte word is mixed into v3 before the rounds and into v0 after them.
  void compress(uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < CompressionRounds; ++i) round();
    v0_ ^= m;
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;

}  // namespace pim_types::internal
