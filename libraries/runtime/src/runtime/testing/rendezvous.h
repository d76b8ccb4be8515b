// A meeting point for tests that prove two pieces of code run at the same time.
//
// Each party blocks its thread in `arrive_and_wait` until all have arrived. Run one after the
// other (two tasks that the runtime serialises, say), the first party can never meet the second:
// it gives up after `limit` and reports false, so a missing parallelism fails the test instead
// of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace runtime::testing {

class Rendezvous {
 public:
  explicit Rendezvous(std::size_t parties) : expected_(parties) {}

  // True when every party arrived within `limit` of this one's arrival.
  bool arrive_and_wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    if (++arrived_ >= expected_) all_here_.notify_all();
    return all_here_.wait_for(lock, limit, [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  std::size_t arrived_ = 0;
  const std::size_t expected_;
};

}  // namespace runtime::testing
