// Record levels and level filters shared by the logger's modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace support::logging {

enum class Level : uint8_t { Error = 1, Warn, Info, Debug, Trace };

// The most verbose level a filter lets through; `Off` lets nothing through.
enum class LevelFilter : uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(filter);
}

constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// "off", "error", "warn", "info", "debug" or "trace", in any letter case.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace support::logging
