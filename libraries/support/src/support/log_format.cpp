/*
 * Builds one log line into the caller's string: a bracketed header with the UTC timestamp, the
 * padded level name and the target, then the message with continuation lines indented.
 * `append_line` calls `format_timestamp` and, when `styled`, wraps each bracket and the level name
 * in escape sequences that each end with `kReset`, so removing the escapes leaves the plain line.
 */
#include "support/log_format.h"

#include <fmt/format.h>

#include <ctime>

namespace support::logging {

namespace {

constexpr std::string_view kDim = "\x1b[90m";
constexpr std::string_view kReset = "\x1b[0m";

// An empty string is the fallback for a value outside the enum.
constexpr std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[1;31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
  }
  return "";
}

void append_bracket(std::string& out, char bracket, bool styled) {
  if (styled) out.append(kDim);
  out.push_back(bracket);
  if (styled) out.append(kReset);
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  // floor drops the fraction instead of rounding, so 03:04:05.999 stays at second 5; times before
  // the epoch also round down.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r converts to UTC without any time zone; tm_year counts from 1900 and tm_mon from 0,
  // hence the offsets below.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void append_line(std::string& out, Level level, std::string_view target, std::string_view message,
                 std::chrono::system_clock::time_point time, bool styled) {
  std::string_view name = level_name(level);
  // Only a capacity hint; a line longer than the estimate still appends correctly.
  out.reserve(out.size() + 40 + target.size() + message.size() + (styled ? 40 : 0));

  append_bracket(out, '[', styled);
  out.append(format_timestamp(time));
  out.push_back(' ');
  if (styled) out.append(level_colour(level));
  out.append(name);
  if (styled) out.append(kReset);
  // The padding goes after the reset so styled and plain lines line up; `level_name` gives at most
  // five characters here, so "INFO" gets one space of padding plus the separator.
  out.append(5 - name.size(), ' ');
  out.push_back(' ');
  out.append(target);
  append_bracket(out, ']', styled);
  out.push_back(' ');

  // Each newline is copied with its line and then followed by four spaces, so a trailing newline
  // leaves an indented empty line before the final newline, and "\r\n" keeps its "\r".
  size_t start = 0;
  while (true) {
    size_t newline = message.find('\n', start);
    if (newline == std::string_view::npos) break;
    out.append(message.substr(start, newline + 1 - start));
    out.append("    ");
    start = newline + 1;
  }
  out.append(message.substr(start));
  out.push_back('\n');
}

}  // namespace support::logging
