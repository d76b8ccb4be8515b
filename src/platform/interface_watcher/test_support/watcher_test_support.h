// Test helpers for the interface watcher: a private network namespace for the calling thread,
// `ip` commands run inside it, and a callback that records every update it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/interface_watcher/interface_watcher.h"
#include "support/result.h"

namespace dazovo_usbd::platform::testing {

// Bounds every wait of a test so that a fault fails it instead of hanging it; never a measure.
inline constexpr std::chrono::seconds kPatience{60};

// Moves the calling thread into a fresh network namespace (only loopback, down) and back into its
// previous one on destruction. Threads and processes started meanwhile by this thread inherit it.
class NetnsScope {
 public:
  NetnsScope();
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

  // Why the namespace could not be entered; empty when it was.
  const std::string& failure() const { return failure_; }

 private:
  int original_ = -1;
  std::string failure_;
};

// Runs `ip` with `arguments` in the calling thread's namespace; an error names the command.
support::Result<void> run_ip(const std::vector<std::string>& arguments);
// Runs every line of `commands` (`ip` arguments, one command a line) through one `ip -batch`.
support::Result<void> run_ip_batch(const std::vector<std::string>& commands);

// "10.1.2.3/24" as a record; a malformed text is a fault in the test.
IpRecord ip_record(const std::string& text);

// Records every update the callbacks it hands out receive, with the thread that delivered it.
class UpdateRecorder {
 public:
  struct Call {
    Update update;
    std::thread::id thread;
  };

  // Each callback holds a token; `callbacks_alive()` is false once every callback handed out is
  // destroyed. The recorder must outlive the callbacks' use.
  UpdateCallback callback();
  bool callbacks_alive() const;

  std::vector<Call> calls() const;
  size_t count() const;
  // Waits until `done(calls)` holds; false when patience runs out.
  bool wait_until(const std::function<bool(const std::vector<Call>&)>& done) const;
  bool wait_for_count(size_t count) const;

  // While held, every callback call blocks (after recording) until `release`.
  void hold();
  void release();
  // Waits until a callback call is blocked by `hold`.
  bool wait_until_blocked() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
  std::vector<std::weak_ptr<void>> tokens_;
  bool held_ = false;
  int blocked_ = 0;
};

// Every call's list differs from the one before it (none before the first) and its diff is
// `diff_snapshots` of the two; returns a description of the first violation, empty when none.
std::string check_consistent(const std::vector<UpdateRecorder::Call>& calls);

}  // namespace dazovo_usbd::platform::testing
