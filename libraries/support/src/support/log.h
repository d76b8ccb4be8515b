// The process-wide logger.
//
// Code logs with `VZ_LOG_INFO("dazovo_usbd", "format {}", args)`; the target is the module path of
// the code that logs. The level and target test runs before the message is formatted, so a line
// that is filtered out costs no formatting. Records are written as whole lines of the form
// "[2026-01-02T03:04:05Z INFO  target] message", one write per record, serialised across threads.
//
// `main` builds the settings with `settings_from_environment()`, an output (`stderr_output()` or a
// `RotatingFile`) and calls `install` once; the logger then lives until the process ends.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_filter.h"
#include "support/log_level.h"
#include "support/log_style.h"

namespace support::logging {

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
// newline included. Calls are serialised by the logger.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(const Record& record, std::string_view line) = 0;
  // True when styling is wanted on this output in automatic style mode: for standard error, what
  // `automatic_style` decides; for files, false.
  virtual bool is_terminal() const { return false; }
};

// Writes each line with write(2) to a descriptor it does not own; a failed write loses the line.
class FileDescriptorOutput final : public Output {
 public:
  FileDescriptorOutput(int fd, bool automatic_style) : fd_(fd), automatic_style_(automatic_style) {}
  void write(const Record& record, std::string_view line) override;
  bool is_terminal() const override { return automatic_style_; }

 private:
  int fd_;
  bool automatic_style_;
};

// Standard error, styled in automatic mode as `automatic_style` decides from the process's colour
// variables and whether descriptor 2 is a terminal.
std::unique_ptr<Output> stderr_output();

struct LoggerSettings {
  std::string filter = "info";  // RUST_LOG directive syntax
  StyleChoice style = StyleChoice::Auto;
};

// The filter from `RUST_LOG` ("info" when unset or not valid UTF-8; an empty value is used as it
// is) and the style from `RUST_LOG_STYLE`.
LoggerSettings settings_from_environment();

// A filter, a style decision and one output. Thread-safe: any number of threads may log through
// one instance; their writes are serialised.
class Logger {
 public:
  Logger(const LoggerSettings& settings, std::unique_ptr<Output> output);

  bool enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
  }
  // Applies the message filter, formats the line with the current time and writes it.
  void emit(Level level, std::string_view target, std::string_view message);

  bool styled() const { return styled_; }

 private:
  Filter filter_;
  std::unique_ptr<Output> output_;
  bool styled_ = false;
  std::mutex write_mutex_;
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
// `filter` (unstyled); restores the previous logger afterwards. For tests only; not thread-safe
// against a second capture.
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
  // Calls `hook` with each record from now on, on the logging thread, right after it is recorded
  // (no lock held), so a test can act at the moment a line is logged. An empty `hook` removes it.
  void on_record(std::function<void(const CapturedRecord&)> hook);

 private:
  struct State;
  std::shared_ptr<State> state_;
  Logger* previous_;
};

}  // namespace support::logging

#define VZ_LOG(level, target, ...)                                         \
  do {                                                                     \
    if (::support::logging::enabled(level, target))                        \
      ::support::logging::emit(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (false)
#define VZ_LOG_ERROR(target, ...) VZ_LOG(::support::logging::Level::Error, target, __VA_ARGS__)
#define VZ_LOG_WARN(target, ...) VZ_LOG(::support::logging::Level::Warn, target, __VA_ARGS__)
#define VZ_LOG_INFO(target, ...) VZ_LOG(::support::logging::Level::Info, target, __VA_ARGS__)
#define VZ_LOG_DEBUG(target, ...) VZ_LOG(::support::logging::Level::Debug, target, __VA_ARGS__)
#define VZ_LOG_TRACE(target, ...) VZ_LOG(::support::logging::Level::Trace, target, __VA_ARGS__)
