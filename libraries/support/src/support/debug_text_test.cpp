/*
 * Table tests for the text helpers: each escape class of debug_str, both sequence layouts, UTF-8
 * checking and lossy repair, and trimming and splitting, including inputs with invalid bytes.
 */
#include "support/debug_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace support {
namespace {

TEST(DebugTextTest, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\x1b\x00\x7f", 3), "\"\\u{1b}\\u{0}\\u{7f}\""},
      {"é", "\"é\""},
      // C1 controls are two bytes in UTF-8; U+009B would start a terminal escape sequence.
      {"\xC2\x80\xC2\x85\xC2\x9B[2J\xC2\x9F", "\"\\u{80}\\u{85}\\u{9b}[2J\\u{9f}\""},
      // Their neighbours print as themselves: U+007E, U+00A0 (no-break space), U+00BF.
      {"~\xC2\xA0\xC2\xBF", "\"~\xC2\xA0\xC2\xBF\""},
  };
  for (const auto& c : cases) {
    // The expected output names the failing case in the test log.
    SCOPED_TRACE(c.out);
    EXPECT_EQ(debug_str(c.in), c.out);
  }
}

TEST(DebugTextTest, Sequences) {
  std::vector<int> v{5, 9};
  auto render = [](std::string& out, int x) { out += std::to_string(x); };
  EXPECT_EQ(debug_seq(v, render), "[5, 9]");
  EXPECT_EQ(debug_seq(v, render, '{', '}'), "{5, 9}");
  // The pretty form puts a comma after every element, the last one included.
  EXPECT_EQ(pretty_debug_seq(v, render), "[\n    5,\n    9,\n]");
  EXPECT_EQ(pretty_debug_seq(std::vector<int>{}, render), "[]");
}

TEST(DebugTextTest, Utf8) {
  EXPECT_TRUE(is_valid_utf8("abc é"));
  EXPECT_FALSE(is_valid_utf8("\xC3\x28"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  // The ill-formed pair becomes a single replacement, and the '(' after it survives.
  EXPECT_EQ(utf8_lossy("a\xC3\x28"), "a\xEF\xBF\xBD(");
}

TEST(DebugTextTest, TrimUnicodeWhitespace) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\nabc \xC2\xA0"), "abc");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80 a b \xE2\x80\x83"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  // The truncated trailing byte is not white space, so trimming keeps it.
  EXPECT_EQ(trim_unicode_whitespace("x\xC3"), "x\xC3");
}

TEST(DebugTextTest, SplitUnicodeWhitespace) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_unicode_whitespace(""), Pieces{});
  EXPECT_EQ(split_unicode_whitespace(" \t "), Pieces{});
  EXPECT_EQ(split_unicode_whitespace("a"), Pieces{"a"});
  EXPECT_EQ(split_unicode_whitespace("  a \t\t bc  "), (Pieces{"a", "bc"}));
  // No-break space, ideographic space and line separator separate; a zero-width space does not.
  EXPECT_EQ(split_unicode_whitespace("a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d\xE2\x80\x8B" "e"),
            (Pieces{"a", "b", "c", "d\xE2\x80\x8B" "e"}));
  // Invalid bytes stay inside their pieces, while the ASCII space still separates them.
  EXPECT_EQ(split_unicode_whitespace("x\xC3 \xFF"), (Pieces{"x\xC3", "\xFF"}));
}

}  // namespace
}  // namespace support
