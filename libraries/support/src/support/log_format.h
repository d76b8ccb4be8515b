// The text of one log line:
//   "[2026-01-02T03:04:05Z INFO  dazovo_usbd] message\n"
// The timestamp is UTC with whole seconds, the level is padded to five characters, and every line
// of a multi-line message after the first is indented by four spaces. When styled, the brackets
// are dimmed and the level coloured with ANSI escape sequences; with the escapes removed the styled
// line equals the plain one (the padding stays outside the colour).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/log_level.h"

namespace support::logging {

// "YYYY-MM-DDTHH:MM:SSZ", the time truncated to whole seconds.
std::string format_timestamp(std::chrono::system_clock::time_point time);

// Appends the whole line, newline included, to `out`.
void append_line(std::string& out, Level level, std::string_view target, std::string_view message,
                 std::chrono::system_clock::time_point time, bool styled);

}  // namespace support::logging
