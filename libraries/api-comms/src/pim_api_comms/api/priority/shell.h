// The result of a shell command run on the device. No field at all means the command timed out;
// a termination may come with or without its output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "bilrost/schema.h"

namespace pim_api_comms::api::priority::shell_command {

struct ShellCommandOutput {
  // The C library's `stdout`/`stderr` macros expand to their own names here (glibc), so these
  // members keep the names that the debug text shows.
  std::string stdout;
  std::string stderr;

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("ShellCommandOutput",
                            field<1>("stdout", &ShellCommandOutput::stdout),
                            field<2>("stderr", &ShellCommandOutput::stderr));
  }
  friend bool operator==(const ShellCommandOutput&, const ShellCommandOutput&) = default;
};

struct ShellCommandTerminatedOutcome {
  int32_t exit_code = 0;
  std::optional<ShellCommandOutput> output;  // present, possibly with two empty strings, or not sent

  static constexpr auto bilrost_schema() {
    using bilrost::field;
    return bilrost::message("ShellCommandTerminatedOutcome",
                            field<1>("exit_code", &ShellCommandTerminatedOutcome::exit_code),
                            field<2>("output", &ShellCommandTerminatedOutcome::output));
  }
  friend bool operator==(const ShellCommandTerminatedOutcome&,
                         const ShellCommandTerminatedOutcome&) = default;
};

struct ShellCommandOutcome {
  // Timeout, Terminated.
  std::variant<std::monostate, ShellCommandTerminatedOutcome> value;

  static constexpr auto bilrost_schema() {
    return bilrost::oneof("ShellCommandOutcome", &ShellCommandOutcome::value,
                          bilrost::empty_variant("Timeout"),
                          bilrost::variant<1>("Terminated"));
  }
  friend bool operator==(const ShellCommandOutcome&, const ShellCommandOutcome&) = default;
};

}  // namespace pim_api_comms::api::priority::shell_command
