// The process-wide logger.
//
// Code logs with `VZ_LOG_INFO("dazovo_usbd", "format {}", args)`; the target is the module path of
// the code that logs. The level and target test runs before the message is formatted, so a line
// that is filtered out costs no formatting. Records are written as whole lines of the form
// "[2026-01-02T03:04:05Z INFO  target] message", one write per record, serialised across threads.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace support::logging {

enum class Level : uint8_t { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// True when a record of this level and target would pass the installed filter's level test.
bool enabled(Level level, std::string_view target);
// Formats and writes one record (the message filter, if any, is applied here).
void emit(Level level, std::string_view target, std::string_view message);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// Where formatted lines go. `write` receives one whole record: its parts and its formatted line,
// newline included.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(const Record& record, std::string_view line) = 0;
  // True when styling is wanted on this output in automatic style mode.
  virtual bool is_terminal() const { return false; }
};

enum class StyleChoice { Auto, Always, Never };

struct LoggerSettings {
  std::string filter = "info";  // RUST_LOG directive syntax
  StyleChoice style = StyleChoice::Auto;
};

// Installs the process-wide logger. Returns false when one is already installed.
bool install(LoggerSettings settings, std::unique_ptr<Output> output);

// One captured record, for tests.
struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
  std::string line;  // the formatted line without its trailing newline
};

// Replaces the logger for the lifetime of the object with one that records every record passing
// `filter`; restores the previous logger afterwards. For tests only; not thread-safe against a
// second capture.
class Capture {
 public:
  explicit Capture(std::string filter = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedRecord> records() const;
  // "LEVEL target: message" per record, handy for whole-line comparisons in tests.
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(std::string_view target) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<void> previous_;
};

}  // namespace support::logging

#define VZ_LOG(level, target, ...)                                                        \
  do {                                                                                    \
    if (::support::logging::enabled(level, target))                                       \
      ::support::logging::emit(level, target, ::fmt::format(__VA_ARGS__));                \
  } while (false)
#define VZ_LOG_ERROR(target, ...) VZ_LOG(::support::logging::Level::Error, target, __VA_ARGS__)
#define VZ_LOG_WARN(target, ...) VZ_LOG(::support::logging::Level::Warn, target, __VA_ARGS__)
#define VZ_LOG_INFO(target, ...) VZ_LOG(::support::logging::Level::Info, target, __VA_ARGS__)
#define VZ_LOG_DEBUG(target, ...) VZ_LOG(::support::logging::Level::Debug, target, __VA_ARGS__)
#define VZ_LOG_TRACE(target, ...) VZ_LOG(::support::logging::Level::Trace, target, __VA_ARGS__)
