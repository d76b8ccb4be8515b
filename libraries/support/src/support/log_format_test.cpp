/*
 * Checks the line format byte for byte against fixed expectations. Timestamps truncate rather than
 * round, plain lines pad the level and indent continuation lines, and styled lines carry the
 * level's colour yet equal the plain line once the escapes are stripped. `append_line` must append
 * rather than replace. `line` fixes the time to `kTime` so that every expected string can be
 * written out literally.
 */
#include "support/log_format.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace support::logging {
namespace {

using namespace std::chrono;

// 2026-01-02T03:04:05.999Z: the fraction must be dropped, not rounded.
const system_clock::time_point kTime =
    sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{999};

// A fresh string per call, so each expectation holds exactly one line.
std::string line(Level level, std::string_view target, std::string_view message, bool styled) {
  std::string out;
  append_line(out, level, target, message, kTime, styled);
  return out;
}

// Removes every sequence of ESC, '[', digits or semicolons and 'm', which covers each escape
// `append_line` writes; the copy is edited in place and returned.
std::string strip_escapes(std::string text) {
  RE2::GlobalReplace(&text, "\x1b\\[[0-9;]*m", "");
  return text;
}

// The epoch gives the all-zero timestamp, and the leap day at 23:59:59.999999 proves the fraction
// is dropped even one microsecond before the next day.
TEST(LogFormatTest, Timestamps) {
  EXPECT_EQ(format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_timestamp(kTime), "2026-01-02T03:04:05Z");
  EXPECT_EQ(format_timestamp(sys_days{year{2000} / 2 / 29} + hours{23} + minutes{59} + seconds{59} +
                             microseconds{999'999}),
            "2000-02-29T23:59:59Z");
}

TEST(LogFormatTest, PlainLines) {
  struct Case {
    Level level;
    std::string target, message, expected;
  };
  // Covers each level's padding, an empty message and continuation lines; the empty message still
  // leaves the space after the bracket.
  const Case cases[] = {
      {Level::Error, "dazovo_usbd", "boom", "[2026-01-02T03:04:05Z ERROR dazovo_usbd] boom\n"},
      {Level::Warn, "dazovo_usbd", "careful", "[2026-01-02T03:04:05Z WARN  dazovo_usbd] careful\n"},
      {Level::Info, "dazovo_usbd", "service logging to /var/log/vizive-zezo.log",
       "[2026-01-02T03:04:05Z INFO  dazovo_usbd] service logging to /var/log/vizive-zezo.log\n"},
      {Level::Debug, "a::b", "x", "[2026-01-02T03:04:05Z DEBUG a::b] x\n"},
      {Level::Trace, "a", "x", "[2026-01-02T03:04:05Z TRACE a] x\n"},
      {Level::Info, "t", "", "[2026-01-02T03:04:05Z INFO  t] \n"},
      // Continuation lines are indented by four spaces, empty ones and a trailing one included.
      {Level::Info, "t", "first\nsecond", "[2026-01-02T03:04:05Z INFO  t] first\n    second\n"},
      {Level::Warn, "t", "a\n\n  b\n", "[2026-01-02T03:04:05Z WARN  t] a\n    \n      b\n    \n"},
      {Level::Info, "t", "cr\r\nlf", "[2026-01-02T03:04:05Z INFO  t] cr\r\n    lf\n"},
  };
  // The expected line doubles as the trace label, so a failure shows which row broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(line(c.level, c.target, c.message, false), c.expected);
  }
}

// The first two expectations pin the exact styled bytes; the loop then checks that each level's
// colour wraps its name and that a multi-line styled line strips back to the plain one.
TEST(LogFormatTest, StyledLineBytes) {
  EXPECT_EQ(
      line(Level::Info, "dazovo_usbd", "up", true),
      "\x1b[90m[\x1b[0m2026-01-02T03:04:05Z \x1b[32mINFO\x1b[0m  dazovo_usbd\x1b[90m]\x1b[0m up\n");
  EXPECT_EQ(
      line(Level::Error, "t", "a\nb", true),
      "\x1b[90m[\x1b[0m2026-01-02T03:04:05Z \x1b[1;31mERROR\x1b[0m t\x1b[90m]\x1b[0m a\n    b\n");

  struct Case {
    Level level;
    std::string colour;
  };
  const Case cases[] = {
      {Level::Error, "\x1b[1;31m"}, {Level::Warn, "\x1b[33m"},  {Level::Info, "\x1b[32m"},
      {Level::Debug, "\x1b[34m"},   {Level::Trace, "\x1b[36m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(level_name(c.level));
    std::string styled = line(c.level, "dazovo_usbd", "multi\nline", true);
    // The colour, the name and the reset must sit together, proving the padding stays outside the
    // colour.
    EXPECT_NE(styled.find(c.colour + std::string(level_name(c.level)) + "\x1b[0m"),
              std::string::npos);
    // What a terminal shows equals the plain line, padding included.
    EXPECT_EQ(strip_escapes(styled), line(c.level, "dazovo_usbd", "multi\nline", false));
  }
}

// "kept" stays in front, so the line is appended to existing text, not assigned over it.
TEST(LogFormatTest, AppendsToExistingText) {
  std::string out = "kept";
  append_line(out, Level::Info, "t", "m", kTime, false);
  EXPECT_EQ(out, "kept[2026-01-02T03:04:05Z INFO  t] m\n");
}

}  // namespace
}  // namespace support::logging
