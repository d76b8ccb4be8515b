#include "runtime/cancellation_token.h"

#include <asio/use_awaitable.hpp>

namespace runtime {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled.load(std::memory_order_relaxed)) return;
  state_->cancelled.store(true, std::memory_order_release);
  state_->wake_all(lock);
}

bool CancellationToken::is_cancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

namespace {

template <class State>
asio::awaitable<void> wait_cancelled(std::shared_ptr<State> state) {
  auto* raw = state.get();
  co_await internal::WaitSet::async_wait_until(
      std::move(state), [raw] { return raw->cancelled.load(std::memory_order_relaxed); },
      asio::use_awaitable);
}

}  // namespace

// Not a coroutine itself: the state is copied now, so the wait does not depend on the lifetime of
// the token it was started from.
asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

}  // namespace runtime
