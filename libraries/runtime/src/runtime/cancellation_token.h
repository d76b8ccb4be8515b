// A cancellation token: one flag shared by every clone, set once and never cleared.
//
// Any clone may cancel, from any thread (runtime threads, the interface watcher thread, a signal
// task). Tasks test the flag with `is_cancelled()` or wait for it with `co_await cancelled()`.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>

#include "runtime/internal/waiter.h"

namespace runtime {

class CancellationToken {
 public:
  // A fresh token, not cancelled, independent of every other token.
  CancellationToken();

  // Copies are clones: they share the flag.
  CancellationToken(const CancellationToken&) = default;
  CancellationToken& operator=(const CancellationToken&) = default;

  // Sets the flag and wakes every waiter. Idempotent; callable from any thread.
  void cancel() const;
  bool is_cancelled() const;

  // Completes once the token is cancelled (at once if it already is). The wait itself can be
  // cancelled through asio's per-operation cancellation (it then throws `operation_aborted`),
  // so it can lose a race such as `token.cancelled() || timer.async_wait(...)`.
  asio::awaitable<void> cancelled() const;

 private:
  struct State : internal::WaitSet {
    std::atomic<bool> cancelled{false};  // written under `mutex`
  };

  std::shared_ptr<State> state_;
};

}  // namespace runtime
