/*
 * Table tests for the style choice text and the automatic decision. The decision table builds each
 * environment from an empty `ColourEnvironment` through `term` and `with`, so any field a case
 * does not set stays nullopt, as if that variable were absent. Each case names the rule it
 * exercises.
 */
#include "support/log_style.h"

#include <gtest/gtest.h>

#include <string>

namespace support::logging {
namespace {

TEST(LogStyleTest, StyleChoiceText) {
  EXPECT_EQ(parse_style_choice("always"), StyleChoice::Always);
  EXPECT_EQ(parse_style_choice("never"), StyleChoice::Never);
  // Only the two exact lowercase words count; a different case, a trailing space or any other word
  // means automatic.
  for (const char* other : {"auto", "", "ALWAYS", "Never", "always ", "yes"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(parse_style_choice(other), StyleChoice::Auto);
  }
}

TEST(LogStyleTest, AutomaticDecisionTable) {
  struct Case {
    std::string name;
    ColourEnvironment environment;
    bool terminal;
    bool styled;
  };
  const auto term = [](std::string value) {
    ColourEnvironment e;
    e.term = std::move(value);
    return e;
  };
  // A pointer to one optional member lets a single helper set any variable, and nesting calls sets
  // several, as in the NO_COLOR and CLICOLOR_FORCE case.
  const auto with = [](ColourEnvironment e, std::optional<std::string> ColourEnvironment::*field,
                       std::string value) {
    e.*field = std::move(value);
    return e;
  };
  using E = ColourEnvironment;
  // Neighbouring cases differ in one input to show where an earlier rule stops deciding, e.g.
  // "CLICOLOR=1 on a terminal" and "CLICOLOR=1 does not force" differ only in the terminal flag.
  const Case cases[] = {
      {"terminal with a TERM", term("xterm-256color"), true, true},
      {"not a terminal", term("xterm"), false, false},
      {"dumb terminal", term("dumb"), true, false},
      {"terminal without TERM", E{}, true, false},
      {"terminal without TERM under CI", with(E{}, &E::ci, "true"), true, true},
      {"CI set empty counts as set", with(E{}, &E::ci, ""), true, true},
      {"CI does not beat a dumb TERM", with(term("dumb"), &E::ci, "1"), true, false},
      {"CI without a terminal", with(E{}, &E::ci, "1"), false, false},
      {"CLICOLOR_FORCE without a terminal", with(E{}, &E::clicolor_force, "1"), false, true},
      {"CLICOLOR_FORCE empty still forces", with(E{}, &E::clicolor_force, ""), false, true},
      {"CLICOLOR_FORCE=0 forces nothing", with(E{}, &E::clicolor_force, "0"), false, false},
      {"CLICOLOR_FORCE=0 on a terminal", with(term("xterm"), &E::clicolor_force, "0"), true, true},
      {"CLICOLOR_FORCE beats NO_COLOR", with(with(E{}, &E::no_color, "1"), &E::clicolor_force, "1"),
       false, true},
      {"CLICOLOR_FORCE beats TERM=dumb", with(term("dumb"), &E::clicolor_force, "1"), true, true},
      {"NO_COLOR on a terminal", with(term("xterm"), &E::no_color, "1"), true, false},
      {"NO_COLOR empty is ignored", with(term("xterm"), &E::no_color, ""), true, true},
      {"CLICOLOR=0 on a terminal", with(term("xterm"), &E::clicolor, "0"), true, false},
      {"CLICOLOR=1 on a terminal", with(term("xterm"), &E::clicolor, "1"), true, true},
      {"CLICOLOR=1 does not force", with(term("xterm"), &E::clicolor, "1"), false, false},
  };
  // The case name is traced so a failing row can be found in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(automatic_style(c.environment, c.terminal), c.styled);
  }
}

// Always and Never ignore the automatic flag; only Auto follows it.
TEST(LogStyleTest, ChoiceOverridesAutomatic) {
  EXPECT_TRUE(style_enabled(StyleChoice::Always, false));
  EXPECT_FALSE(style_enabled(StyleChoice::Never, true));
  EXPECT_TRUE(style_enabled(StyleChoice::Auto, true));
  EXPECT_FALSE(style_enabled(StyleChoice::Auto, false));
}

}  // namespace
}  // namespace support::logging
