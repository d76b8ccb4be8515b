// A select without priority: waits for the first of two or three branches and yields the result
// of the one that won.
//
// A branch is a readiness test that takes its result when it has one (`poll`) plus a wait that
// completes when `poll` may succeed (`ready`). The waits consume nothing, so a branch that loses
// a race never takes an item from its queue; results are only taken by `poll`, one branch per
// select. Each time the select looks for a result it tries the branches in a fresh random order,
// so when several are ready at once, which one wins is random.
//
// Branches for the service's tasks: `cancel_branch` (a token being cancelled), `recv_branch` (the
// next item of a queue, or its closing) and `timer_branch` (a timer's expiry).
//
// Use on one strand: the waits race through asio's parallel group on the caller's executor,
// which must be a strand when the context has several threads (`runtime::spawn` gives every task
// its own strand).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

#include "runtime/cancellation_token.h"
#include "runtime/channel.h"

namespace runtime {

namespace internal {

// A random permutation of 0..n-1, drawn from a per-thread generator seeded once per thread.
void random_order(std::size_t* order, std::size_t n);

template <std::size_t N, class Tuple, std::size_t... I>
asio::awaitable<void> wait_any(Tuple& branches, std::index_sequence<I...>) {
  auto ex = co_await asio::this_coro::executor;
  // Every wait is spawned on the caller's executor; the first to finish cancels the others and
  // the group completes once all have ended. Errors (a cancelled wait) are ignored: the caller
  // polls again.
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::get<I>(branches).ready(), asio::experimental::deferred)...)
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

template <class Result, std::size_t I, class Tuple>
bool poll_one(Tuple& branches, std::optional<Result>& out) {
  auto value = std::get<I>(branches).poll();
  if (!value) return false;
  out.emplace(std::in_place_index<I>, std::move(*value));
  return true;
}

template <class Result, class Tuple, std::size_t... I>
bool poll_at(Tuple& branches, std::size_t index, std::optional<Result>& out,
             std::index_sequence<I...>) {
  bool taken = false;
  ((index == I ? (taken = poll_one<Result, I>(branches, out)) : false), ...);
  return taken;
}

}  // namespace internal

// Ready once the token is cancelled; yields `std::monostate`.
class CancelBranch {
 public:
  using value_type = std::monostate;
  explicit CancelBranch(CancellationToken token) : token_(std::move(token)) {}
  std::optional<value_type> poll() {
    if (token_.is_cancelled()) return value_type{};
    return std::nullopt;
  }
  asio::awaitable<void> ready() { return token_.cancelled(); }

 private:
  CancellationToken token_;
};

// Ready when the queue has an item or has closed; yields the item, or `std::nullopt` for closed.
template <class T>
class RecvBranch {
 public:
  using value_type = std::optional<T>;
  explicit RecvBranch(Receiver<T>& receiver) : receiver_(&receiver) {}
  std::optional<value_type> poll() {
    if (auto item = receiver_->try_recv()) return value_type(std::move(*item));
    if (receiver_->is_closed()) return value_type(std::nullopt);
    return std::nullopt;
  }
  asio::awaitable<void> ready() { return receiver_->ready(); }

 private:
  Receiver<T>* receiver_;
};

// Ready once the timer's expiry time has been reached; yields `std::monostate`. The select waits
// on the timer, so the timer must not be used by anything else meanwhile.
class TimerBranch {
 public:
  using value_type = std::monostate;
  explicit TimerBranch(asio::steady_timer& timer) : timer_(&timer) {}
  std::optional<value_type> poll() {
    if (timer_->expiry() <= asio::steady_timer::clock_type::now()) return value_type{};
    return std::nullopt;
  }
  asio::awaitable<void> ready() { return wait(timer_); }

 private:
  static asio::awaitable<void> wait(asio::steady_timer* timer) {
    co_await timer->async_wait(asio::use_awaitable);
  }

  asio::steady_timer* timer_;
};

inline CancelBranch cancel_branch(const CancellationToken& token) { return CancelBranch(token); }
template <class T>
RecvBranch<T> recv_branch(Receiver<T>& receiver) {
  return RecvBranch<T>(receiver);
}
inline TimerBranch timer_branch(asio::steady_timer& timer) { return TimerBranch(timer); }

// Waits for the first branch to have a result and returns it; the variant's index is the index
// of the winning branch. Cancelling the select (asio per-operation cancellation) throws
// `operation_aborted` and takes nothing from any branch.
template <class... Branches>
asio::awaitable<std::variant<typename Branches::value_type...>> select_random(
    Branches... branches) {
  static_assert(sizeof...(Branches) >= 2, "a select needs at least two branches");
  using Result = std::variant<typename Branches::value_type...>;
  constexpr std::size_t n = sizeof...(Branches);
  std::tuple<Branches...> all(std::move(branches)...);
  for (;;) {
    std::array<std::size_t, n> order;
    internal::random_order(order.data(), n);
    std::optional<Result> result;
    for (std::size_t index : order) {
      if (internal::poll_at(all, index, result, std::make_index_sequence<n>())) {
        co_return std::move(*result);
      }
    }
    co_await internal::wait_any<n>(all, std::make_index_sequence<n>());
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace runtime
