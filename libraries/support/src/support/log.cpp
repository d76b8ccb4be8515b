/*
 * Holds the process-wide logger behind an atomic pointer that the logging macros read without
 * locking. install sets it only once, while Capture swaps it for a test logger and swaps it back,
 * keeping each replaced logger reachable and never freeing it, because other threads may still be
 * inside emit on it. Logger::emit formats outside its lock and holds write_mutex_ only for the
 * write, so whole lines never interleave. Capture's test logger forwards to a shared State that
 * copies each record and runs the test's hook outside the lock.
 */
#include "support/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "support/debug_text.h"
#include "support/fault.h"
#include "support/log_format.h"

namespace support::logging {

namespace {

// The logger every record goes to. An installed logger is never freed: threads may be inside
// `emit` on it at any moment until the process ends.
std::atomic<Logger*> g_logger{nullptr};

// Loggers that a capture has replaced. Kept reachable (not freed, not leaked) because another
// thread may still be inside `emit` on one of them.
std::mutex g_retired_mutex;
// Allocated on first use and never freed, so the retired loggers stay alive until the process
// ends.
std::vector<std::unique_ptr<Logger>>* g_retired = nullptr;

void retire(Logger* logger) {
  std::lock_guard lock(g_retired_mutex);
  if (g_retired == nullptr) g_retired = new std::vector<std::unique_ptr<Logger>>;
  g_retired->emplace_back(logger);
}

}  // namespace

void FileDescriptorOutput::write(const Record&, std::string_view line) {
  // Partial writes resume after the bytes already written; EINTR retries, while any other error or
  // a zero return drops the rest of the line.
  while (!line.empty()) {
    ssize_t written = ::write(fd_, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (written == 0) return;
    line.remove_prefix(static_cast<size_t>(written));
  }
}

std::unique_ptr<Output> stderr_output() {
  // The automatic style decision is made once, here, from the colour variables and whether
  // descriptor 2 is a terminal.
  bool automatic = automatic_style(ColourEnvironment::from_process(), ::isatty(STDERR_FILENO) == 1);
  return std::make_unique<FileDescriptorOutput>(STDERR_FILENO, automatic);
}

LoggerSettings settings_from_environment() {
  LoggerSettings settings;
  // A value that is not valid UTF-8 keeps the default "info" filter.
  if (const char* filter = std::getenv("RUST_LOG"); filter != nullptr && is_valid_utf8(filter)) {
    settings.filter = filter;
  }
  if (const char* style = std::getenv("RUST_LOG_STYLE"); style != nullptr) {
    settings.style = parse_style_choice(style);
  }
  return settings;
}

Logger::Logger(const LoggerSettings& settings, std::unique_ptr<Output> output)
    : filter_(Filter::parse(settings.filter)), output_(std::move(output)) {
  // The assertion must come before is_terminal is called on the output.
  VZ_ASSERT(output_ != nullptr, "a logger needs an output");
  styled_ = style_enabled(settings.style, output_->is_terminal());
}

void Logger::emit(Level level, std::string_view target, std::string_view message) {
  // The message filter runs before formatting, so a rejected record costs no timestamp.
  if (!filter_.message_matches(message)) return;
  std::string line;
  append_line(line, level, target, message, std::chrono::system_clock::now(), styled_);
  // Only the write is serialised; formatting happened before the lock.
  std::lock_guard lock(write_mutex_);
  output_->write(Record{level, target, message}, line);
}

bool enabled(Level level, std::string_view target) {
  // The acquire load pairs with the acq_rel exchanges, so a logger seen here is fully constructed.
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger != nullptr) logger->emit(level, target, message);
}

bool install(LoggerSettings settings, std::unique_ptr<Output> output) {
  auto logger = std::make_unique<Logger>(settings, std::move(output));
  Logger* expected = nullptr;
  // The exchange succeeds only while no logger is set; on failure `logger` frees the new instance.
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return false;
  }
  (void)logger.release();  // lives until the process ends
  return true;
}

struct Capture::State : Output {
  mutable std::mutex mutex;
  std::vector<CapturedRecord> records;
  std::function<void(const CapturedRecord&)> hook;
  void write(const Record& record, std::string_view line) override {
    // The record holds views into the caller's buffers, so the strings are copied; the trailing
    // newline is dropped from the line.
    CapturedRecord captured{record.level, std::string(record.target), std::string(record.message),
                            std::string(line.substr(0, line.size() - 1))};
    std::function<void(const CapturedRecord&)> call;
    {
      std::lock_guard lock(mutex);
      records.push_back(captured);
      // The hook is copied under the lock and called after it is released, so the hook may call
      // records() or clear() without deadlocking on the mutex.
      call = hook;
    }
    if (call) call(captured);
  }
};

Capture::Capture(std::string filter) : state_(std::make_shared<State>()) {
  struct Forward : Output {
    explicit Forward(std::shared_ptr<State> s) : state(std::move(s)) {}
    // Sharing State keeps it alive for a retired logger that outlives the Capture.
    std::shared_ptr<State> state;
    void write(const Record& record, std::string_view line) override { state->write(record, line); }
  };
  LoggerSettings settings{std::move(filter), StyleChoice::Never};
  auto* logger = new Logger(settings, std::make_unique<Forward>(state_));
  // The previous logger, possibly null, is kept for restoring in the destructor.
  previous_ = g_logger.exchange(logger, std::memory_order_acq_rel);
}

// The capture's logger is retired rather than deleted, since another thread may still be emitting
// on it.
Capture::~Capture() { retire(g_logger.exchange(previous_, std::memory_order_acq_rel)); }

std::vector<CapturedRecord> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<std::string> Capture::messages() const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    // For example "INFO net: up", with level_name giving the level text.
    out.push_back(fmt::format("{} {}: {}", level_name(r.level), r.target, r.message));
  }
  return out;
}

std::vector<std::string> Capture::messages(std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    // The target must match exactly; there is no prefix match.
    if (r.target == target) out.push_back(r.message);
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

void Capture::on_record(std::function<void(const CapturedRecord&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->hook = std::move(hook);
}

}  // namespace support::logging
