// Minimal logger: level-only filter, stderr output. The directive filter, styling and rotating
// file output build on this.
#include "support/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>

namespace support::logging {

namespace {

struct Logger {
  Level max_level = Level::Info;
  std::unique_ptr<Output> output;
  std::mutex write_mutex;
};

std::atomic<Logger*> g_logger{nullptr};

Level parse_level_or(std::string_view text, Level fallback) {
  if (text == "error") return Level::Error;
  if (text == "warn") return Level::Warn;
  if (text == "info") return Level::Info;
  if (text == "debug") return Level::Debug;
  if (text == "trace") return Level::Trace;
  return fallback;
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::string indented;
  for (char c : message) {
    indented += c;
    if (c == '\n') indented += "    ";
  }
  return fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z {:<5} {}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     level_name(level), target, indented);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

bool enabled(Level level, std::string_view) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && level <= logger->max_level;
}

void emit(Level level, std::string_view target, std::string_view message) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  std::string line = format_line(level, target, message);
  std::lock_guard lock(logger->write_mutex);
  logger->output->write(Record{level, target, message}, line);
}

bool install(LoggerSettings settings, std::unique_ptr<Output> output) {
  auto* logger = new Logger;  // lives until the process ends
  logger->max_level = parse_level_or(settings.filter, Level::Info);
  logger->output = std::move(output);
  Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger)) {
    delete logger;
    return false;
  }
  return true;
}

struct Capture::State : Output {
  mutable std::mutex mutex;
  std::vector<CapturedRecord> records;
  void write(const Record& record, std::string_view line) override {
    std::lock_guard lock(mutex);
    records.push_back({record.level, std::string(record.target), std::string(record.message),
                       std::string(line.substr(0, line.size() - 1))});
  }
};

Capture::Capture(std::string filter) : state_(std::make_shared<State>()) {
  auto* logger = new Logger;
  logger->max_level = parse_level_or(filter, Level::Trace);
  struct Forward : Output {
    std::shared_ptr<State> state;
    void write(const Record& record, std::string_view line) override { state->write(record, line); }
  };
  auto forward = std::make_unique<Forward>();
  forward->state = state_;
  logger->output = std::move(forward);
  Logger* previous = g_logger.exchange(logger);
  previous_ = std::shared_ptr<void>(previous, [](void*) {});
  // The capture's logger is leaked on purpose: another thread may still be inside emit().
}

Capture::~Capture() { g_logger.store(static_cast<Logger*>(previous_.get())); }

std::vector<CapturedRecord> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<std::string> Capture::messages() const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    out.push_back(fmt::format("{} {}: {}", level_name(r.level), r.target, r.message));
  }
  return out;
}

std::vector<std::string> Capture::messages(std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (r.target == target) out.push_back(r.message);
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace support::logging
