// Runners for the case tables that message tests share: decode to a value and its text (or to
// the text alone), decode to an error at a field path, encode to exact bytes. Each row runs under
// SCOPED_TRACE of its name (or of its hex where rows have no name), and a decode that fails or
// succeeds unexpectedly ends that table at that row.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/hex.h"

namespace bilrost::testing {

template <class T>
struct DecodeCase {
  std::string name;
  std::string hex;
  T value;
  std::string debug;
};

template <class T>
void expect_decodes(std::span<const DecodeCase<T>> cases) {
  for (const DecodeCase<T>& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = bilrost::decode<T>(from_hex(c.hex));
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.value);
    EXPECT_EQ(bilrost::debug_text(*decoded), c.debug);
  }
}

// For values whose text is the whole expectation (no value to compare with).
struct TextCase {
  std::string hex;
  std::string debug;
};

struct NamedTextCase {
  std::string name;
  std::string hex;
  std::string debug;
};

template <class T>
void expect_decodes_to_text(std::span<const TextCase> cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.hex);
    auto decoded = bilrost::decode<T>(from_hex(c.hex));
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(bilrost::debug_text(*decoded), c.debug);
  }
}

template <class T>
void expect_decodes_to_text(std::span<const NamedTextCase> cases) {
  for (const NamedTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = bilrost::decode<T>(from_hex(c.hex));
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(bilrost::debug_text(*decoded), c.debug);
  }
}

struct DecodeErrorCase {
  std::string name;
  std::string hex;
  DecodeErrorKind kind;
  std::vector<FieldName> path;  // innermost field first
};

template <class T>
void expect_decode_errors(std::span<const DecodeErrorCase> cases) {
  for (const DecodeErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = bilrost::decode<T>(from_hex(c.hex));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().description, c.kind);
    EXPECT_EQ(decoded.error().stack, c.path);
  }
}

template <class T>
struct EncodeCase {
  std::string name;
  T value;
  std::string hex;
};

// Also holds every value to exactly the byte count it announces.
template <class T>
void expect_encodes(std::span<const EncodeCase<T>> cases) {
  for (const EncodeCase<T>& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = bilrost::encode(c.value);
    EXPECT_EQ(to_hex(bytes), c.hex);
    EXPECT_EQ(bilrost::encoded_len(c.value), bytes.size());
  }
}

}  // namespace bilrost::testing
