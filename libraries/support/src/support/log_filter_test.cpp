#include "support/log_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace support::logging {
namespace {

struct Probe {
  Level level;
  std::string target;
  bool passes;
};

struct FilterCase {
  std::string text;
  std::vector<Probe> probes;
};

TEST(LogFilterTest, DirectiveTable) {
  using enum Level;
  const FilterCase cases[] = {
      // A bare level applies to every target.
      {"info", {{Error, "a", true}, {Info, "a::b", true}, {Debug, "a", false}}},
      {"TRACE", {{Trace, "x", true}}},
      // Target and level; targets without a directive fall back to the bare level.
      {"warn,dazovo_usbd=debug",
       {{Debug, "dazovo_usbd", true},
        {Debug, "dazovo_usbd::worker", true},
        {Trace, "dazovo_usbd", false},
        {Warn, "other", true},
        {Info, "other", false}}},
      {"a=TrAcE", {{Trace, "a", true}, {Error, "b", false}}},
      // The longest matching prefix wins, whatever the order of the directives.
      {"dazovo_usbd=trace,dazovo_usbd::worker=error",
       {{Trace, "dazovo_usbd", true},
        {Trace, "dazovo_usbd::selector", true},
        {Warn, "dazovo_usbd::worker", false},
        {Error, "dazovo_usbd::worker", true},
        {Error, "other", false}}},
      {"dazovo_usbd::worker=error,dazovo_usbd=trace",
       {{Warn, "dazovo_usbd::worker", false}, {Trace, "dazovo_usbd", true}}},
      // A target matches by plain text prefix.
      {"dazovo=debug", {{Debug, "dazovo_usbd", true}, {Debug, "dazov", false}}},
      // Of two directives for the same target the later wins.
      {"a=debug,a=warn", {{Info, "a", false}, {Warn, "a", true}}},
      {"debug,warn", {{Info, "a", false}}},
      // Off, alone and per target.
      {"off", {{Error, "a", false}}},
      {"OFF", {{Error, "a", false}}},
      {"info,noisy=off",
       {{Error, "noisy", false}, {Error, "noisy::inner", false}, {Info, "quiet", true}}},
      {"noisy=off,noisy::inner=warn", {{Warn, "noisy::inner", true}, {Error, "noisy", false}}},
      // A bare target allows every level for it, and nothing for the others.
      {"dazovo_usbd::worker",
       {{Trace, "dazovo_usbd::worker", true}, {Error, "dazovo_usbd", false}}},
      {"warn,chatty", {{Trace, "chatty", true}, {Info, "calm", false}}},
      // Whitespace around directives and their parts is ignored, empty directives too.
      {" warn , a = debug ,, ", {{Debug, "a", true}, {Warn, "b", true}, {Info, "b", false}}},
      // Bad directives are skipped, the good ones stay.
      {"info,a=loud,=debug,b=c=d,debug=",
       {{Info, "a", true},
        {Debug, "a", false},
        {Info, "b", true},
        {Debug, "b", false},
        {Debug, "debug", false}}},
      // Nothing usable: only errors pass.
      {"", {{Error, "a", true}, {Warn, "a", false}}},
      {"a=loud", {{Error, "a", true}, {Warn, "a", false}}},
      {",,", {{Error, "x", true}, {Warn, "x", false}}},
      {"/needle", {{Error, "x", true}, {Warn, "x", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("filter \"" + c.text + "\"");
    Filter filter = Filter::parse(c.text);
    for (const auto& probe : c.probes) {
      SCOPED_TRACE(std::string(level_name(probe.level)) + " " + probe.target);
      EXPECT_EQ(filter.enabled(probe.level, probe.target), probe.passes);
    }
  }
}

TEST(LogFilterTest, MaxLevelCoversEveryDirective) {
  const std::pair<std::string, LevelFilter> cases[] = {
      {"off", LevelFilter::Off},
      {"warn", LevelFilter::Warn},
      {"warn,a=trace", LevelFilter::Trace},
      {"a=debug,b=off", LevelFilter::Debug},
      {"some::target", LevelFilter::Trace},
      {"", LevelFilter::Error},
  };
  for (const auto& [text, max] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Filter::parse(text).max_level(), max);
  }
}

TEST(LogFilterTest, MessageRegex) {
  struct Case {
    std::string text;
    std::string message;
    bool matches;
  };
  const Case cases[] = {
      {"info/needle", "hay needle hay", true},
      {"info/needle", "hay", false},
      {"info/^start", "start here", true},
      {"info/^start", "not at start", false},
      {"info/a,b", "x a,b y", true},  // commas after the slash belong to the regex
      {"info/a/b", "a/b", true},      // so do further slashes
      {"info/a/b", "ab", false},
      {"info/", "anything", true},   // an empty regex matches everything
      {"info/(", "anything", true},  // a bad regex means no message filter
      {"info/[z-a]", "anything", true},
      {"info", "anything", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " on " + c.message);
    Filter filter = Filter::parse(c.text);
    EXPECT_TRUE(filter.enabled(Level::Info, "t"));
    EXPECT_EQ(filter.message_matches(c.message), c.matches);
  }
  EXPECT_TRUE(Filter::parse("info/x").has_message_filter());
  EXPECT_FALSE(Filter::parse("info/(").has_message_filter());
  EXPECT_FALSE(Filter::parse("info").has_message_filter());
}

TEST(LogFilterTest, LevelNamesAnyCase) {
  EXPECT_EQ(parse_level_filter("Warn"), LevelFilter::Warn);
  EXPECT_EQ(parse_level_filter("oFf"), LevelFilter::Off);
  EXPECT_EQ(parse_level_filter("warning"), std::nullopt);
  EXPECT_EQ(parse_level_filter("3"), std::nullopt);
  EXPECT_EQ(parse_level_filter(""), std::nullopt);
}

}  // namespace
}  // namespace support::logging
