/*
 * Tests the bilrost codec end to end. Each case encodes a message, checks the exact hex bytes, and
 * checks that encoded_len agrees with the size. It then decodes those bytes and compares the
 * result using both the defaulted operator== and the library's bitwise equal. The schemas at the
 * top cover every value encoding, sparse tags, tag zero, self-nesting, durations, boxed payloads
 * and a debug-only field. Each key is the tag delta from the previous field shifted left by two,
 * ORed with the wire type (0 varint, 1 length-delimited, 2 fixed32, 3 fixed64), so a lone u32 at
 * tag 2 gets key 08.
 */
#include "bilrost/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "bilrost/testing/hex.h"

namespace bilrost_codec_test {

// The values are not contiguous, so 2 and 3 decode as OutOfDomainValue. Blue travels as its number
// 5 (key 1C, value 05 at tag 7).
enum class Color : uint32_t { Red = 0, Green = 1, Blue = 5 };
constexpr auto bilrost_schema(bilrost::type_tag<Color>) {
  using enum Color;
  // The listed names are what debug_text prints for each value, as in "color: Blue".
  return bilrost::enumeration<Color>({{Red, "Red"},
                                      {Green, "Green"},
                                      {Blue, "Blue"}});
}

// Two plain fields at tags 1 and 2. It is used as a nested message, a one-of payload and a boxed
// value.
struct Inner {
  uint32_t a = 0;
  std::string s;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("Inner",
                            field<1>("a", &Inner::a),
                            field<2>("s", &Inner::s));
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// A message with no fields: it encodes as zero bytes, prints as its bare name, and skips any
// fields it is sent.
struct Empty {
  static constexpr auto bilrost_schema() { return bilrost::message("Empty"); }
  friend bool operator==(const Empty&, const Empty&) = default;
};

struct Choice {
  // Alternative 0 (monostate) is the empty one-of and writes nothing. Each other alternative is
  // written as a nested field whose tag matches its index here, so Number holding 0 gives 04 00
  // inside the one-of's length prefix.
  std::variant<std::monostate, uint32_t, std::string, Inner, bilrost::Unit, float, Empty> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("Choice", &Choice::value,
                          bilrost::empty_variant("Nothing"),
                          variant<1>("Number"),
                          variant<2>("Text"),
                          variant<3>("Nested"),
                          variant<4>("Idle"),
                          variant<5>("Ratio"),
                          variant<6>("Blank"));
  }
  friend bool operator==(const Choice&, const Choice&) = default;
};

// One field of every value encoding, tags 1 to 22.
struct All {
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  bool flag = false;
  Color color = Color::Red;
  float ratio = 0;
  std::string text;
  std::vector<uint8_t> bytes;
  // A fixed-size byte array travels length-delimited and must decode to exactly three bytes; two
  // or four bytes give InvalidValue.
  std::array<uint8_t, 3> fixed{};
  Inner inner;
  std::optional<uint32_t> maybe_number;
  std::optional<Inner> maybe_inner;
  std::vector<uint32_t> numbers;
  std::vector<std::string> texts;
  std::set<std::string> names;
  std::map<std::string, std::string> env;
  // Marked fixed32 at tag 19, so its four bytes go out raw under wire type 2 with no length
  // prefix: key 4E, then AC 1F FF FE.
  std::array<uint8_t, 4> quad{};
  Choice choice;
  // Being optional, false is still written (54 00), unlike the plain flag, whose false is omitted.
  std::optional<bool> maybe_flag;
  std::optional<std::map<std::string, uint64_t>> maybe_counts;

  // Field order here sets both the encoding order and the debug_text order. Each key carries the
  // distance from the previously written tag, so tags skipped as defaults widen the next delta.
  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("All",
                            field<1>("u16", &All::u16),
                            field<2>("u32", &All::u32),
                            field<3>("u64", &All::u64),
                            field<4>("i32", &All::i32),
                            field<5>("i64", &All::i64),
                            field<6>("flag", &All::flag),
                            field<7>("color", &All::color),
                            field<8>("ratio", &All::ratio),
                            field<9>("text", &All::text),
                            field<10>("bytes", &All::bytes),
                            field<11>("fixed", &All::fixed),
                            field<12>("inner", &All::inner),
                            field<13>("maybe_number", &All::maybe_number),
                            field<14>("maybe_inner", &All::maybe_inner),
                            field<15>("numbers", &All::numbers),
                            field<16>("texts", &All::texts),
                            field<17>("names", &All::names),
                            field<18>("env", &All::env),
                            field<19>("quad", &All::quad, bilrost::fixed32),
                            field<20>("choice", &All::choice),
                            field<21>("maybe_flag", &All::maybe_flag),
                            field<22>("maybe_counts", &All::maybe_counts));
  }
  friend bool operator==(const All&, const All&) = default;
};

// Fields at tag 1 and 10 only; everything between is unknown to it.
struct Sparse {
  uint32_t a = 0;
  uint32_t b = 0;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("Sparse",
                            field<1>("a", &Sparse::a),
                            field<10>("b", &Sparse::b));
  }
  friend bool operator==(const Sparse&, const Sparse&) = default;
};

// Has no operator==, so its tests check each field. Tag 2 is left unused, so the second key must
// carry a delta of 2.
struct Pair {
  uint32_t a = 0;
  float c = 0;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("Pair",
                            field<1>("a", &Pair::a),
                            field<3>("c", &Pair::c));
  }
};

// Starts at tag 0 and nests itself, for key and depth tests.
struct Node {
  uint32_t id = 0;
  std::vector<Node> children;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("Node",
                            field<0>("id", &Node::id),
                            field<1>("children", &Node::children));
  }
  friend bool operator==(const Node&, const Node&) = default;
};

// Durations travel only in requests; tools read them back.
struct Timed {
  // Written even when zero: Duration{} as timeout gives 05 00, while a zero plain duration is
  // omitted.
  std::optional<bilrost::Duration> timeout;
  bilrost::Duration plain;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("Timed",
                            field<1>("timeout", &Timed::timeout),
                            field<2>("plain", &Timed::plain));
  }
};

// Payloads held out of line.
struct Boxed {
  // The Inner payload sits behind a Box; its encoding, equality and error path are those of a
  // plain Inner.
  std::variant<std::monostate, uint32_t, bilrost::Box<Inner>> value;

  static constexpr auto bilrost_schema() {
    using bilrost::variant;
    return bilrost::oneof("Boxed", &Boxed::value,
                          bilrost::empty_variant("Nothing"),
                          variant<1>("Number"),
                          variant<2>("Nested"));
  }
  friend bool operator==(const Boxed&, const Boxed&) = default;
};

struct HoldsBoxes {
  Boxed choice;
  // Box<Inner>() holds a default Inner, which prints as Some(Inner { a: 0, s: "" }) and encodes as
  // 05 00.
  std::optional<bilrost::Box<Inner>> maybe_inner;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("HoldsBoxes",
                            field<1>("choice", &HoldsBoxes::choice),
                            field<2>("maybe_inner", &HoldsBoxes::maybe_inner));
  }
  friend bool operator==(const HoldsBoxes&, const HoldsBoxes&) = default;
};

struct Shown {
  uint32_t n = 0;
  std::optional<std::string> note;  // debug only

  static constexpr auto bilrost_schema() {
    // The debug_only field has no tag: debug_text shows it but encode leaves it out, so Shown with
    // text in note still encodes as just 04 03.
    return bilrost::message("Shown",
                            bilrost::field<1>("n", &Shown::n),
                            bilrost::debug_only("note", &Shown::note));
  }
};

}  // namespace bilrost_codec_test

namespace bilrost {
namespace {

using namespace bilrost_codec_test;
using testing::from_hex;
using testing::to_hex;

// Encodes value with the library's varint writer and returns its hex, for keys too large to write
// by hand. write_varint returns one past the last byte written.
std::string varint_hex(uint64_t value) {
  uint8_t buffer[kMaxVarintLen];
  uint8_t* end = write_varint(buffer, value);
  return to_hex({buffer, static_cast<size_t>(end - buffer)});
}

template <class T>
std::string encode_hex(const T& message) {
  std::vector<uint8_t> bytes = encode(message);
  // Every expected-hex check made through this helper also checks that encoded_len predicts the
  // size encode produced.
  EXPECT_EQ(bytes.size(), encoded_len(message));
  return to_hex(bytes);
}

// One row of the value-encoding table: a trace name, a mutator applied to a default All, and the
// exact hex expected.
struct AllCase {
  std::string name;
  std::function<void(All&)> set;
  std::string hex;
};

TEST(CodecTest, EachValueEncodingWritesItsBytesAndDecodesBack) {
  // Worked keys: u32 = 300 is tag 2, delta 2, varint, so key 08 with value AC 01. i32 -1 zigzags
  // to 01 and 1 to 02. text is 9<<2|1 = 25. In "first and last" the jump from tag 1 to 21 is delta
  // 20, key 50. Repeated elements and set members after the first use key delta 0, so numbers 1,
  // 0, 300 are 3C 01, 00 00, 00 AC 01, and zero elements are still written.
  const AllCase cases[] = {
      {"all defaults", [](All&) {}, ""},
      {"u16", [](All& m) { m.u16 = 65535; }, "04 FF FE 02"},
      {"u32", [](All& m) { m.u32 = 300; }, "08 AC 01"},
      {"u64 max", [](All& m) { m.u64 = UINT64_MAX; }, "0C FF FE FE FE FE FE FE FE FE"},
      {"i32 -1", [](All& m) { m.i32 = -1; }, "10 01"},
      {"i32 1", [](All& m) { m.i32 = 1; }, "10 02"},
      {"i32 min", [](All& m) { m.i32 = std::numeric_limits<int32_t>::min(); },
       "10 FF FE FE FE 0E"},
      {"i64 -2", [](All& m) { m.i64 = -2; }, "14 03"},
      {"i64 max", [](All& m) { m.i64 = std::numeric_limits<int64_t>::max(); },
       "14 FE FE FE FE FE FE FE FE FE"},
      {"bool", [](All& m) { m.flag = true; }, "18 01"},
      {"enum", [](All& m) { m.color = Color::Blue; }, "1C 05"},
      {"float", [](All& m) { m.ratio = 0.5f; }, "22 00 00 00 3F"},
      {"negative zero float", [](All& m) { m.ratio = -0.0f; }, "22 00 00 00 80"},
      {"text", [](All& m) { m.text = "hi"; }, "25 02 68 69"},
      {"bytes", [](All& m) { m.bytes = {0, 255}; }, "29 02 00 FF"},
      {"fixed array", [](All& m) { m.fixed = {0, 0, 1}; }, "2D 03 00 00 01"},
      {"nested", [](All& m) { m.inner.a = 1; }, "31 02 04 01"},
      {"nested gap", [](All& m) { m.inner.s = "x"; }, "31 03 09 01 78"},
      {"optional zero", [](All& m) { m.maybe_number = 0; }, "34 00"},
      {"optional empty message", [](All& m) { m.maybe_inner = Inner{}; }, "39 00"},
      {"list", [](All& m) { m.numbers = {1, 0, 300}; }, "3C 01 00 00 00 AC 01"},
      {"list of empty texts", [](All& m) { m.texts = {"", "a"}; }, "41 00 01 01 61"},
      {"set", [](All& m) { m.names = {"a", "b"}; }, "45 01 61 01 01 62"},
      {"map", [](All& m) { m.env = {{"a", "b"}, {"cd", ""}}; }, "49 08 01 61 01 62 02 63 64 00"},
      {"fixed32 array", [](All& m) { m.quad = {172, 31, 255, 254}; }, "4E AC 1F FF FE"},
      {"one-of number", [](All& m) { m.choice.value.emplace<1>(0u); }, "51 02 04 00"},
      {"one-of text", [](All& m) { m.choice.value.emplace<2>("ok"); }, "51 04 09 02 6F 6B"},
      {"one-of empty message", [](All& m) { m.choice.value.emplace<3>(); }, "51 02 0D 00"},
      {"one-of unit", [](All& m) { m.choice.value.emplace<4>(); }, "51 02 11 00"},
      {"one-of float", [](All& m) { m.choice.value.emplace<5>(1.0f); }, "51 05 16 00 00 80 3F"},
      {"optional false", [](All& m) { m.maybe_flag = false; }, "54 00"},
      {"optional empty map", [](All& m) { m.maybe_counts.emplace(); }, "59 00"},
      {"optional map", [](All& m) { m.maybe_counts = {{{"a", 0}}}; }, "59 03 01 61 00"},
      {"two fields", [](All& m) { m.u16 = 1, m.u64 = 2; }, "04 01 08 02"},
      {"first and last", [](All& m) { m.u16 = 1, m.maybe_flag = true; }, "04 01 50 01"},
  };
  // Each case starts from a default All, so only the fields the mutator sets appear in the bytes.
  for (const AllCase& c : cases) {
    SCOPED_TRACE(c.name);
    All message;
    c.set(message);
    EXPECT_EQ(encode_hex(message), c.hex);
    // Decoding the expected hex rather than the encoder's output keeps the decode check meaningful
    // even when the encode check fails.
    auto decoded = decode<All>(from_hex(c.hex));
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    // operator== compares floats by value, so -0.0 equals 0.0 there, while equal compares them bit
    // for bit; that is why both checks are made.
    EXPECT_EQ(*decoded, message);
    EXPECT_TRUE(equal(*decoded, message));
  }
}

TEST(CodecTest, LenientDecodingAcceptsExplicitDefaults) {
  // Trace: 04 00 sets u16 to 0 at tag 1; 04 00 steps to tag 2, u32 = 0; 29 00 is delta 10 to tag
  // 12, an empty inner; 0C 00 is delta 3 to tag 15, one numbers element of 0. The encoder would
  // write none of these zeros, yet decoding accepts them.
  auto decoded = decode<All>(from_hex("04 00 04 00 29 00 0C 00"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  // A repeated field keeps an explicit zero as an element, unlike a scalar, where zero just means
  // the default.
  EXPECT_EQ(decoded->numbers, std::vector<uint32_t>{0});
  EXPECT_EQ(decoded->u16, 0);
  EXPECT_EQ(decoded->inner, Inner{});
}

TEST(CodecTest, DurationsWriteSecondsThenNanosecondsWhenNeeded) {
  struct Case {
    std::optional<Duration> timeout;
    Duration plain;
    std::string hex;
  };
  // A duration is length-delimited: seconds, then nanoseconds only when nonzero. Duration{90, 0}
  // is 05 01 5A. Duration{0, 5} needs seconds 00 before nanos 05. An empty optional writes
  // nothing, and a present zero writes a zero-length value.
  const Case cases[] = {
      {std::nullopt, {}, ""},
      {Duration{}, {}, "05 00"},
      {Duration{90, 0}, {}, "05 01 5A"},
      {Duration{1, 500'000'000}, {}, "05 06 01 80 C9 B4 ED 00"},
      {Duration{0, 5}, {}, "05 02 00 05"},
      {std::nullopt, Duration{2, 0}, "09 01 02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(encode_hex(Timed{c.timeout, c.plain}), c.hex);
    auto decoded = bilrost::decode<Timed>(from_hex(c.hex));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->timeout, c.timeout);
    EXPECT_EQ(decoded->plain, c.plain);
  }
  // Nanoseconds of a whole second or more, or a third value, are not a duration.
  for (const char* hex : {"05 06 00 80 94 EB DC 03", "05 03 01 02 03"}) {
    // Each hex here is a length-delimited timeout whose content is not a valid duration, so
    // decoding must fail with InvalidValue.
    SCOPED_TRACE(hex);
    auto decoded = bilrost::decode<Timed>(from_hex(hex));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().description, bilrost::DecodeErrorKind::InvalidValue);
  }
}

TEST(CodecTest, KeysAccountForOmittedFieldsAndTagZero) {
  struct Case {
    Node node;
    std::string hex;
  };
  // Node's id sits at tag 0, so its key is 00 with delta 0 from the start. A lone child is delta
  // 1, length-delimited, key 05, and each later child repeats tag 1 with key 01. In the last case
  // the second child is 01 02 00 02: length 2, then id 2.
  const Case cases[] = {
      {Node{}, ""},
      {Node{7, {}}, "00 07"},
      {Node{0, {Node{}}}, "05 00"},
      {Node{1, {Node{}, Node{2, {}}}}, "00 01 05 00 01 02 00 02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(encode_hex(c.node), c.hex);
    auto decoded = decode<Node>(from_hex(c.hex));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, c.node);
  }
}

TEST(CodecTest, KeyDeltasAccumulate) {
  // 0x0A after a field of tag 1: delta 2, fixed32, so tag 3.
  auto decoded = decode<Pair>(from_hex("04 07 0A 00 00 80 3F"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(decoded->a, 7u);
  EXPECT_EQ(decoded->c, 1.0f);
}

TEST(CodecTest, TagsUpToTheLastThirtyTwoBitValueAreFine) {
  // Tag 1, then an unknown varint field at tag 2^32 - 1.
  auto decoded = decode<Pair>(from_hex("04 05 " + varint_hex(uint64_t{0xFFFFFFFE} << 2) + " 00"));
  // The delta 0xFFFFFFFE added to tag 1 lands exactly on 0xFFFFFFFF, the largest tag accepted; one
  // more is TagOverflowed in the error table. The unknown field is skipped and a is kept.
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(decoded->a, 5u);
}

TEST(CodecTest, SkipsUnknownFieldsOfEveryWireType) {
  struct Case {
    std::string name;
    std::string hex;
  };
  // Known: a (tag 1) = 1 and b (tag 10) = 2; tags 2..9 are unknown.
  const Case cases[] = {
      {"varint", "04 01 04 FF FF 7F 00 05 20 02"},
      {"length-delimited", "04 01 05 03 01 02 03 01 00 20 02"},
      {"fixed32", "04 01 06 01 02 03 04 02 05 06 07 08 20 02"},
      {"fixed64", "04 01 07 01 02 03 04 05 06 07 08 03 01 02 03 04 05 06 07 08 20 02"},
      {"mixed wire types under one tag", "04 01 04 00 01 00 02 00 00 00 00 20 02"},
      {"before the first known field", "02 00 00 00 00 04 01 24 02"},
      {"after the last known field", "04 01 24 02 05 01 00"},
      {"far tag", "04 01 24 02 FD FF 7F 00"},
  };
  // Trace of the varint case: 04 01 sets a; 04 FF FF 7F is an unknown varint at tag 2; 00 05 is
  // another at tag 2 with delta 0; then 20 jumps delta 8 to tag 10 for b = 2. Every row must yield
  // exactly a = 1 and b = 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode<Sparse>(from_hex(c.hex));
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, (Sparse{1, 2}));
  }
}

TEST(CodecTest, NestedMessagesSkipUnknownFieldsToo) {
  // Inner (tag 12 of All) with an unknown tag-5 fixed64 field between a and nothing else.
  auto decoded = decode<All>(from_hex("31 0B 04 09 13 01 02 03 04 05 06 07 08"));
  // Length 0B covers 04 09 (a = 9) and key 13, which is delta 4 to tag 5, fixed64, with its eight
  // bytes. The skip must therefore end exactly at the region's end.
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(decoded->inner.a, 9u);
}

// An expected failure: the bytes decoded as All, the error kind, and the field path from innermost
// to outermost.
struct ErrorCase {
  std::string name;
  std::string hex;
  DecodeErrorKind kind;
  // An empty path means the error was found among All's own keys before any field was reached.
  std::vector<FieldName> path;
};

TEST(CodecTest, ReportsErrorKindsWithTheirPath) {
  using K = DecodeErrorKind;
  // Rows to note: 04 80 FF 02 is one past 65535 (FF FE 02) for u16. 05 00 sends u16 as
  // length-delimited. In "nested skip error", 0F is an unknown fixed64 at tag 3 needing eight
  // bytes in a two-byte region, and the unknown field adds no path entry. In "one-of conflicting",
  // Number is read first and the later Text key 05 is the one reported.
  const ErrorCase cases[] = {
      {"key truncated", "04 01 80", K::Truncated, {}},
      {"key invalid varint", "FF FF FF FF FF FF FF FF FF", K::InvalidVarint, {}},
      {"tag sum overflows", "04 01 " + varint_hex(uint64_t{0xFFFFFFFF} << 2) + " 00", K::TagOverflowed, {}},
      {"delta beyond 32 bits", varint_hex(uint64_t{1} << 34) + " 00", K::TagOverflowed, {}},
      {"value truncated", "08", K::Truncated, {{"All", "u32"}}},
      {"varint value invalid", "08 FF FF FF FF FF FF FF FF FF", K::InvalidVarint, {{"All", "u32"}}},
      {"u16 out of domain", "04 80 FF 02", K::OutOfDomainValue, {{"All", "u16"}}},
      {"u32 out of domain", "08 80 FF FE FE 0E", K::OutOfDomainValue, {{"All", "u32"}}},
      {"i32 out of domain", "10 80 FF FE FE 0E", K::OutOfDomainValue, {{"All", "i32"}}},
      {"bool 2", "18 02", K::OutOfDomainValue, {{"All", "flag"}}},
      {"enum without value", "1C 02", K::OutOfDomainValue, {{"All", "color"}}},
      {"enum above 32 bits", "1C 80 FF FE FE 0E", K::OutOfDomainValue, {{"All", "color"}}},
      {"wrong wire type", "05 00", K::WrongWireType, {{"All", "u16"}}},
      {"float truncated", "22 00 00", K::Truncated, {{"All", "ratio"}}},
      {"float as varint", "20 00", K::WrongWireType, {{"All", "ratio"}}},
      {"bad utf-8", "25 02 C3 28", K::InvalidValue, {{"All", "text"}}},
      {"text past region", "25 03 61", K::Truncated, {{"All", "text"}}},
      {"fixed array short", "2D 02 00 01", K::InvalidValue, {{"All", "fixed"}}},
      {"fixed array long", "2D 04 00 01 02 03", K::InvalidValue, {{"All", "fixed"}}},
      {"fixed array missing bytes", "2D 03 00", K::Truncated, {{"All", "fixed"}}},
      {"nested past parent", "31 05 04 01", K::Truncated, {{"All", "inner"}}},
      {"nested field error", "31 02 05 00", K::WrongWireType, {{"Inner", "a"}, {"All", "inner"}}},
      {"nested key error", "31 01 80", K::Truncated, {{"All", "inner"}}},
      {"nested skip error", "31 02 0F 00", K::Truncated, {{"All", "inner"}}},
      {"field repeated", "08 01 00 02", K::UnexpectedlyRepeated, {{"All", "u32"}}},
      {"optional repeated", "34 00 00 00", K::UnexpectedlyRepeated, {{"All", "maybe_number"}}},
      {"repeated element of other wire type", "3C 01 01 00", K::WrongWireType,
       {{"All", "numbers"}}},
      {"set duplicate", "45 01 61 01 01 61", K::UnexpectedlyRepeated, {{"All", "names"}}},
      {"map duplicate key", "49 06 01 61 00 01 61 00", K::UnexpectedlyRepeated, {{"All", "env"}}},
      {"map value cut", "49 02 01 61", K::Truncated, {{"All", "env"}}},
      {"map bad utf-8", "49 04 01 FF 01 61", K::InvalidValue, {{"All", "env"}}},
      {"map value invalid varint", "59 0B 01 61 FF FE FE FE FE FE FE FE FF", K::InvalidVarint,
       {{"All", "maybe_counts"}}},
      {"fixed32 truncated", "4E AC 1F", K::Truncated, {{"All", "quad"}}},
      {"one-of conflicting", "51 04 04 01 05 00", K::ConflictingFields,
       {{"Choice", "Text"}, {"All", "choice"}}},
      {"one-of repeated", "51 04 0D 00 01 00", K::UnexpectedlyRepeated,
       {{"Choice", "Nested"}, {"All", "choice"}}},
      {"one-of wrong wire type", "51 02 0C 00", K::WrongWireType,
       {{"Choice", "Nested"}, {"All", "choice"}}},
      // A one-of that holds a variant rejects the next field before looking at its wire type.
      {"one-of repeated with another wire type", "51 04 0D 00 00 00", K::UnexpectedlyRepeated,
       {{"Choice", "Nested"}, {"All", "choice"}}},
      {"one-of conflicting with another wire type", "51 04 09 00 04 00", K::ConflictingFields,
       {{"Choice", "Nested"}, {"All", "choice"}}},
      {"one-of payload error", "51 06 0D 04 04 01 00 02", K::UnexpectedlyRepeated,
       {{"Inner", "a"}, {"Choice", "Nested"}, {"All", "choice"}}},
      {"one-of bad utf-8", "51 03 09 01 FF", K::InvalidValue, {{"Choice", "Text"}, {"All", "choice"}}},
      {"one-of float truncated", "51 03 16 00 00", K::Truncated,
       {{"Choice", "Ratio"}, {"All", "choice"}}},
      {"unit content skip error", "51 03 11 01 80", K::Truncated,
       {{"Choice", "Idle"}, {"All", "choice"}}},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode<All>(from_hex(c.hex));
    ASSERT_FALSE(decoded.ok());
    // Both the kind and the stack must match, so a change that reports the right error at the
    // wrong level fails.
    EXPECT_EQ(decoded.error().description, c.kind);
    EXPECT_EQ(decoded.error().stack, c.path);
  }
}

// A boxed payload has the bytes, text, equality and error path of the value it holds.
TEST(CodecTest, BoxedPayloadsBehaveAsTheirValues) {
  HoldsBoxes value;
  value.choice.value = Box<Inner>(Inner{1, "x"});
  // A present box holding a default Inner is still written, as a zero-length field.
  value.maybe_inner = Box<Inner>();
  // Trace: 05 07 is choice at tag 1 with seven bytes, holding 09 05 (variant tag 2, length 5),
  // then 04 01 for a and 05 01 78 for s. The final 05 00 is maybe_inner at tag 2.
  const std::string hex = "05 07 09 05 04 01 05 01 78 05 00";
  EXPECT_EQ(encode_hex(value), hex);

  auto decoded = decode<HoldsBoxes>(from_hex(hex));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(*decoded, value);
  EXPECT_TRUE(equal(*decoded, value));
  EXPECT_EQ(debug_text(*decoded),
            "HoldsBoxes { choice: Nested(Inner { a: 1, s: \"x\" }), maybe_inner: "
            "Some(Inner { a: 0, s: \"\" }) }");

  HoldsBoxes copy = *decoded;
  // Changing the copy's boxed value must leave the decoded original at 1, so a copied HoldsBoxes
  // has its own Inner, and equal sees the difference.
  std::get<Box<Inner>>(copy.choice.value)->a = 2;
  EXPECT_FALSE(equal(copy, *decoded));
  EXPECT_EQ(std::get<Box<Inner>>(decoded->choice.value)->a, 1u);

  // Sends Inner's a as length-delimited. The path runs through the boxed variant as if Inner were
  // held directly.
  auto failed = decode<HoldsBoxes>(from_hex("05 04 09 02 05 00"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().stack,
            (std::vector<FieldName>{{"Inner", "a"}, {"Boxed", "Nested"}, {"HoldsBoxes", "choice"}}));
}

// Elements of a repeated field stand together, so the list is sized once for the whole run.
TEST(CodecTest, RepeatedFieldsAreSizedOnceForTheirRun) {
  Node tree;
  // Fifty children, each with one grandchild, all at tag 1 in one unbroken run.
  for (uint32_t i = 1; i <= 50; ++i) tree.children.push_back(Node{i, {Node{i * 100, {}}}});
  auto decoded = decode<Node>(encode(tree));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(*decoded, tree);
  // A capacity equal to the element count shows the vector was sized once for the run instead of
  // growing element by element; the same holds for a single grandchild.
  EXPECT_EQ(decoded->children.capacity(), 50u);
  EXPECT_EQ(decoded->children[7].children.capacity(), 1u);

  // The run ends where another field begins; a cut element still fails where it is met.
  auto texts = decode<All>(from_hex("41 01 61 01 01 62 01 00 44 01"));
  // The bytes hold the texts a, b and empty, then key 44: delta 17 to tag 33, an unknown varint
  // that ends the run, and decoding still succeeds.
  ASSERT_TRUE(texts.ok()) << texts.error().to_string();
  EXPECT_EQ(texts->texts, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(texts->texts.capacity(), 3u);
  // The third element claims five bytes but only one is left, so the error is Truncated at
  // All.texts even though the run was counted first.
  auto cut = decode<All>(from_hex("41 01 61 01 01 62 01 05 61"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().description, DecodeErrorKind::Truncated);
  EXPECT_EQ(cut.error().stack, (std::vector<FieldName>{{"All", "texts"}}));
}

TEST(CodecTest, UnitAndEmptyMessagesSkipWhatTheyHold) {
  // Idle (tag 4) is a Unit holding four bytes of fields. They are skipped, not rejected, and the
  // one-of lands on index 4.
  auto decoded = decode<All>(from_hex("51 06 11 04 04 01 00 02"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(decoded->choice.value.index(), 4u);
  // Blank (tag 6, key 19) is an Empty holding the bytes 04 01, which are also skipped, giving
  // index 6.
  decoded = decode<All>(from_hex("51 04 19 02 04 01"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(decoded->choice.value.index(), 6u);
}

// Builds the chain from the innermost node outward. Depth 1 is 05 00 and depth 2 is 05 02 05 00,
// each level wrapping the previous bytes with key 05 and their length; depth 0 gives no bytes.
std::vector<uint8_t> nested_nodes(size_t depth) {
  // Level `depth` is an empty node; each level above holds the one below as its only child.
  std::vector<uint8_t> bytes;
  for (size_t level = 0; level < depth; ++level) {
    std::vector<uint8_t> outer = {0x05};
    uint8_t prefix[kMaxVarintLen];
    // The length prefix uses the library's varint, so levels past 127 bytes get longer prefixes.
    uint8_t* end = write_varint(prefix, bytes.size());
    outer.insert(outer.end(), prefix, end);
    outer.insert(outer.end(), bytes.begin(), bytes.end());
    // The wrapped bytes become the content for the next level.
    bytes = std::move(outer);
  }
  return bytes;
}

TEST(CodecTest, NestingAllowsOneHundredLevelsBelowTheTop) {
  // The top node plus 100 nested levels is the deepest chain the test expects to decode.
  auto ok = decode<Node>(nested_nodes(100));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  const Node* node = &*ok;
  size_t depth = 0;
  while (!node->children.empty()) node = &node->children.front(), ++depth;
  EXPECT_EQ(depth, 100u);

  // One more level trips RecursionLimitReached, and the path holds one Node.children entry per
  // level entered.
  auto too_deep = decode<Node>(nested_nodes(101));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().description, DecodeErrorKind::RecursionLimitReached);
  EXPECT_EQ(too_deep.error().stack.size(), 101u);
  EXPECT_EQ(too_deep.error().stack.front(), (FieldName{"Node", "children"}));
}

// Node's bytes built directly from the rules: its id at tag 0, then each child as a nested
// message at tag 1 (key 05 for the first, 01 for the rest).
std::vector<uint8_t> reference_node_bytes(const Node& node) {
  // Independent of encode: it writes keys and lengths straight from the rules, so matching it
  // checks the encoder's length prefixes.
  std::vector<uint8_t> out;
  uint8_t varint[kMaxVarintLen];
  auto append_varint = [&](uint64_t value) {
    out.insert(out.end(), varint, write_varint(varint, value));
  };
  // A zero id is the default and is omitted; the first child's key is still 05 because tag
  // counting starts at 0.
  if (node.id != 0) {
    out.push_back(0x00);
    append_varint(node.id);
  }
  for (size_t i = 0; i < node.children.size(); ++i) {
    const std::vector<uint8_t> child = reference_node_bytes(node.children[i]);
    // The first child is delta 1 from tag 0 with wire type 1; later children repeat tag 1 with
    // delta 0.
    out.push_back(i == 0 ? 0x05 : 0x01);
    // The child is fully encoded first, so its size is known before its prefix is written.
    append_varint(child.size());
    out.insert(out.end(), child.begin(), child.end());
  }
  return out;
}

TEST(CodecTest, NestedLengthPrefixesOfOneToThreeBytes) {
  // A leaf (id 300) is 3 bytes and 5 as a child; a small leaf (id 5) 2 and 4. A middle node of 60
  // leaves is 302 bytes (a 2-byte prefix), a top node of 60 middles 18,302 (3 bytes).
  const Node leaf{300, {}};
  const Node small{5, {}};
  const Node middle{7, std::vector<Node>(60, leaf)};
  const Node top{1, std::vector<Node>(60, middle)};
  // 22 leaves at 5 bytes each plus 4 small leaves at 4 each total 126 bytes, so one more wrapping
  // lands on exactly 128.
  Node children_126{0, std::vector<Node>(22, leaf)};
  children_126.children.insert(children_126.children.end(), 4, small);
  // 25 leaves make 125 bytes. Wrapped as a child with key 05 and a one-byte prefix, that is 127,
  // and id 0 adds nothing.
  const Node of_127{0, {Node{0, std::vector<Node>(25, leaf)}}};
  // 126 bytes plus key 05 and a one-byte length prefix make 128.
  const Node of_128{0, {children_126}};
  // These asserts pin down the sizes that the cases below depend on.
  ASSERT_EQ(encode(of_127).size(), 127u);
  ASSERT_EQ(encode(of_128).size(), 128u);

  const struct {
    std::string name;
    Node node;
  } cases[] = {
      {"127-byte child, last one-byte prefix", Node{0, {of_127}}},
      {"128-byte child, first two-byte prefix", Node{0, {of_128}}},
      {"three levels of long children", Node{0, {top}}},
      {"long children between short ones", Node{9, {leaf, top, middle, small}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = encode(c.node);
    // Comparing with the reference bytes checks every prefix length directly, not only that
    // decoding reverses encoding.
    EXPECT_EQ(bytes, reference_node_bytes(c.node));
    auto decoded = decode<Node>(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.node);
  }
}

TEST(CodecTest, DeepHostileNestingFailsWithoutExhaustingTheStack) {
  // A long run of "05 xx" prefixes that each claim the rest of the input.
  std::vector<uint8_t> bytes = nested_nodes(5000);
  // Every level is well formed, so the only error that can occur is the depth limit, the same one
  // met at 101 levels.
  auto decoded = decode<Node>(bytes);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().description, DecodeErrorKind::RecursionLimitReached);
}

TEST(CodecTest, DebugTextFollowsTheDeclaration) {
  All message;
  // Defaults are all printed, in declaration order: floats as 0.0, empty optionals as None, the
  // empty one-of by its empty_variant name, and fixed arrays by their elements.
  EXPECT_EQ(debug_text(message),
            "All { u16: 0, u32: 0, u64: 0, i32: 0, i64: 0, flag: false, color: Red, ratio: 0.0, "
            "text: \"\", bytes: [], fixed: [0, 0, 0], inner: Inner { a: 0, s: \"\" }, "
            "maybe_number: None, maybe_inner: None, numbers: [], texts: [], names: {}, env: {}, "
            "quad: [0, 0, 0, 0], choice: Nothing, maybe_flag: None, maybe_counts: None }");
  message.u16 = 1;
  message.i32 = -3;
  message.flag = true;
  message.color = Color::Blue;
  message.ratio = 42.5f;
  message.text = "a\"b\\c\td\r\ne\x1b";
  message.bytes = {1, 255};
  message.maybe_number = 0;
  message.maybe_inner = Inner{2, "x"};
  message.numbers = {3, 4};
  message.texts = {"p", ""};
  message.names = {"m", "n"};
  message.env = {{"k", "v"}, {"l", "w"}};
  message.quad = {172, 31, 255, 254};
  message.choice.value.emplace<3>(Inner{5, ""});
  message.maybe_flag = false;
  message.maybe_counts = {{{"c", 9}}};
  // Sets print in braces, maps as key: value pairs, optionals as Some(...), and the one-of as its
  // variant name wrapping the payload.
  EXPECT_EQ(debug_text(message),
            "All { u16: 1, u32: 0, u64: 0, i32: -3, i64: 0, flag: true, color: Blue, ratio: 42.5, "
            "text: \"a\\\"b\\\\c\\td\\r\\ne\\u{1b}\", bytes: [1, 255], fixed: [0, 0, 0], "
            "inner: Inner { a: 0, s: \"\" }, maybe_number: Some(0), "
            "maybe_inner: Some(Inner { a: 2, s: \"x\" }), numbers: [3, 4], texts: [\"p\", \"\"], "
            "names: {\"m\", \"n\"}, env: {\"k\": \"v\", \"l\": \"w\"}, quad: [172, 31, 255, 254], "
            "choice: Nested(Inner { a: 5, s: \"\" }), maybe_flag: Some(false), "
            "maybe_counts: Some({\"c\": 9}) }");
}

TEST(CodecTest, DebugTextOfOneOfsAndFieldlessMessages) {
  struct Case {
    Choice choice;
    std::string text;
  };
  // Unit prints as (), and a fieldless message prints as its bare name, including inside a one-of.
  Case cases[] = {
      {{}, "Nothing"},
      {{std::variant<std::monostate, uint32_t, std::string, Inner, Unit, float, Empty>(
           std::in_place_index<1>, 7u)},
       "Number(7)"},
      {{std::string("t")}, "Text(\"t\")"},
      {{Unit{}}, "Idle(())"},
      {{1.0f}, "Ratio(1.0)"},
      {{Empty{}}, "Blank(Empty)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(debug_text(c.choice), c.text);
  }
  EXPECT_EQ(debug_text(Empty{}), "Empty");
  // The debug-only note still appears in the debug text, as None when empty.
  EXPECT_EQ(debug_text(Shown{3, std::nullopt}), "Shown { n: 3, note: None }");
  // The same field holding text adds nothing to the wire.
  EXPECT_EQ(encode_hex(Shown{3, std::string("not on the wire")}), "04 03");
}

TEST(CodecTest, FloatsPrintShortestWithWholeNumbersDotZero) {
  struct Case {
    float value;
    std::string text;
  };
  // Each value prints the shortest digits that read back to the same float, without an exponent.
  // 123456790.0f is stored as 123456792 yet prints 123456790.0, and 1e-45f, the smallest
  // subnormal, prints a long run of zeros before a 1. Whole numbers get .0, and infinities and NaN
  // have their own words.
  const Case cases[] = {
      {1.0f, "1.0"},
      {42.5f, "42.5"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {-2.0f, "-2.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {123456790.0f, "123456790.0"},
      {16777216.0f, "16777216.0"},
      {1e15f, "1000000000000000.0"},
      {1e16f, "10000000000000000.0"},
      {1e20f, "100000000000000000000.0"},
      {3.4028235e38f, "340282350000000000000000000000000000000.0"},
      {1e-4f, "0.0001"},
      {1e-5f, "0.00001"},
      {1.5e-5f, "0.000015"},
      {-2.5e-7f, "-0.00000025"},
      {1e-45f, "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    // append_f32_debug appends to out, so out starts empty for each case.
    append_f32_debug(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(CodecTest, EqualityComparesFloatsBitForBit) {
  Choice nan_a{std::numeric_limits<float>::quiet_NaN()};
  Choice nan_b = nan_a;
  // The copy has the same NaN bits, so equal holds even though NaN never equals itself under ==.
  EXPECT_TRUE(equal(nan_a, nan_b));
  // 0.0 and -0.0 differ in the sign bit, so equal tells them apart even though they compare equal
  // as floats.
  EXPECT_FALSE(equal(Choice{0.0f}, Choice{-0.0f}));
  // A Number and a Text alternative are unequal, whatever their contents.
  EXPECT_FALSE(equal(Choice{1u}, Choice{std::string("1")}));
}

}  // namespace
}  // namespace bilrost
