/*
 * Turns `RUST_LOG_STYLE` text and the colour variables into styling decisions. `from_process`
 * takes one snapshot of the variables, and `automatic_style` applies its rules in order, so an
 * earlier rule overrides every later one.
 */
#include "support/log_style.h"

#include <cstdlib>

namespace support::logging {

namespace {

// Keeps unset (nullopt) apart from set but empty, which the rules treat differently.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

StyleChoice parse_style_choice(std::string_view text) {
  if (text == "always") return StyleChoice::Always;
  if (text == "never") return StyleChoice::Never;
  return StyleChoice::Auto;
}

ColourEnvironment ColourEnvironment::from_process() {
  return {variable("NO_COLOR"), variable("CLICOLOR"), variable("CLICOLOR_FORCE"), variable("TERM"),
          variable("CI")};
}

// E.g. CLICOLOR_FORCE="" with no terminal returns true at the first check, and on a terminal with
// TERM unset a CI variable set even to "" turns styling on.
bool automatic_style(const ColourEnvironment& environment, bool is_terminal) {
  if (environment.clicolor_force && *environment.clicolor_force != "0") return true;
  if (environment.no_color && !environment.no_color->empty()) return false;
  if (environment.clicolor && *environment.clicolor == "0") return false;
  if (!is_terminal) return false;
  if (environment.term) return *environment.term != "dumb";
  return environment.ci.has_value();
}

}  // namespace support::logging
