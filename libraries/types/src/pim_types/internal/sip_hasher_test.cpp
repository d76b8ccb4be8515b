/*
 * Checks SipHasher, run as the 2-4 variant, against a known hash for a fixed key and message, and
 * shows that feeding the same bytes in pieces, including an empty piece, ends in the same hash.
 */
#include "pim_types/internal/sip_hasher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace pim_types::internal {
namespace {

// Packs eight consecutive byte values little-endian, so key_word(0) holds bytes 00..07 and
// key_word(8) holds 08..0f.
uint64_t key_word(int first) {
  uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word |= static_cast<uint64_t>(first + i) << (8 * i);
  return word;
}

TEST(SipHasherTest, MatchesTheReferenceVector) {
  // SipHash-2-4 with key 00..0f over the fifteen bytes 00..0e.
  uint8_t message[15];
  for (int i = 0; i < 15; ++i) message[i] = static_cast<uint8_t>(i);
  SipHasher<2, 4> whole(key_word(0), key_word(8));
  whole.write(message, sizeof message);
  EXPECT_EQ(whole.finish(), 0xa129ca6149be45e5u);

  SipHasher<2, 4> pieces(key_word(0), key_word(8));
  // The split 3 + 0 + 12 fills the first 8-byte word across two calls and includes an empty write.
  pieces.write(message, 3);
  pieces.write(message + 3, 0);
  pieces.write(message + 3, 12);
  EXPECT_EQ(pieces.finish(), whole.finish());
}

}  // namespace
}  // namespace pim_types::internal
