// An unbounded multi-producer, single-consumer queue.
//
// `Sender`s are cloned by copying; `send` never waits and may be called from any thread,
// including threads that do not run the runtime. The queue closes for its `Receiver` once every
// sender is gone and the queued items have been taken; a send fails with "channel closed" once the
// receiver is gone. Items still queued when the receiver is destroyed are destroyed with it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/internal/waiter.h"
#include "support/result.h"

namespace runtime {

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

namespace internal {

template <class T>
struct ChannelState : WaitSet {
  // Guarded by `mutex`.
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;

  bool ready() const { return !items.empty() || senders == 0; }
};

}  // namespace internal

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { acquire(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `item`. Fails with "channel closed" (and destroys the item) when the receiver is gone.
  support::Result<void> send(T item) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) {
      lock.unlock();
      return support::Error("channel closed");
    }
    state_->items.push_back(std::move(item));
    state_->wake_all(lock);
    return support::Ok();
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Sender(std::shared_ptr<internal::ChannelState<T>> state) : state_(std::move(state)) {}

  void acquire() {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void release() {
    if (state_ == nullptr) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_all(lock);
  }

  std::shared_ptr<internal::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item, or nothing once every sender is gone and the queue is drained. Cancelling
  // the wait (asio per-operation cancellation) throws `operation_aborted` and takes no item.
  // Racing `recv()` in an `||` could drop an item taken by the losing side; use `select_random`
  // with `recv_branch` for races.
  asio::awaitable<std::optional<T>> recv() { return recv_from(state_); }

  // The next item if one is queued; never waits.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  // True once every sender is gone and the queue is empty: no item will ever arrive.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

  // Completes once `try_recv()` has an item or `is_closed()` is true; takes nothing.
  // Cancellable like `recv()`.
  asio::awaitable<void> ready() { return wait_ready(state_); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<internal::ChannelState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (state_ == nullptr) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    }
    state_.reset();
  }

  // Free coroutines holding their own reference to the state: a wait never depends on the
  // lifetime of the object it was started from.
  static asio::awaitable<void> wait_ready(std::shared_ptr<internal::ChannelState<T>> state) {
    auto* raw = state.get();
    co_await internal::WaitSet::async_wait_until(
        std::move(state), [raw] { return raw->ready(); }, asio::use_awaitable);
  }

  static asio::awaitable<std::optional<T>> recv_from(
      std::shared_ptr<internal::ChannelState<T>> state) {
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty()) {
          std::optional<T> item(std::move(state->items.front()));
          state->items.pop_front();
          co_return item;
        }
        if (state->senders == 0) co_return std::nullopt;
      }
      co_await wait_ready(state);
    }
  }

  std::shared_ptr<internal::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<internal::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace runtime
