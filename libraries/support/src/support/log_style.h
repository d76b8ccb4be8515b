// Whether log lines carry ANSI colours.
//
// `RUST_LOG_STYLE` chooses: "always" styles every output (the log file included), "never" styles
// none, anything else (or nothing) is automatic. In automatic mode the log file is never styled;
// standard error is styled by `automatic_style` below, from the terminal flag and the colour
// variables of the environment, read once at start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support::logging {

enum class StyleChoice { Auto, Always, Never };

// "always" and "never" exactly; every other text means automatic.
StyleChoice parse_style_choice(std::string_view text);

// The colour variables as the environment holds them; a missing variable is `nullopt`.
struct ColourEnvironment {
  std::optional<std::string> no_color;        // NO_COLOR
  std::optional<std::string> clicolor;        // CLICOLOR
  std::optional<std::string> clicolor_force;  // CLICOLOR_FORCE
  std::optional<std::string> term;            // TERM
  std::optional<std::string> ci;              // CI

  static ColourEnvironment from_process();
};

// Automatic styling of a stream, decided by the first rule that applies:
//   1. CLICOLOR_FORCE set to anything but "0" (empty included): on;
//   2. NO_COLOR set and not empty: off;
//   3. CLICOLOR set to "0": off;
//   4. the stream is not a terminal: off;
//   5. TERM is "dumb": off;
//   6. TERM set to anything else: on;
//   7. TERM unset: on when CI is set (continuous-integration consoles render colour but often
//      set no TERM), off otherwise.
bool automatic_style(const ColourEnvironment& environment, bool is_terminal);

constexpr bool style_enabled(StyleChoice choice, bool automatic) {
  return choice == StyleChoice::Always || (choice == StyleChoice::Auto && automatic);
}

}  // namespace support::logging
