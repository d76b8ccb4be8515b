// Per-operation timeouts: a race between the operation and a timer, never a polling loop.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/result.h"

namespace runtime {

// The cause carried by a timed-out operation's error: "deadline has elapsed".
struct Elapsed {
  std::vector<std::string> error_chain() const { return {"deadline has elapsed"}; }
};

inline bool is_elapsed(const support::Error& error) { return error.source<Elapsed>() != nullptr; }

namespace internal {

template <class T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

}  // namespace internal

// Runs `op` and a timer of `duration` side by side on the caller's executor; the first to finish
// cancels the other (asio per-operation cancellation). Yields the operation's value when it
// finished (even if the timer ran out at the same moment: a finished result is never thrown
// away), or an `Elapsed` error when the timer ran out and the operation ended by its
// cancellation. An exception the operation ended with otherwise is rethrown. An operation that
// ignores cancellation is waited for. Same strand rule as `select_random`.
template <class T, class Rep, class Period>
asio::awaitable<support::Result<T>> with_timeout(asio::awaitable<T> op,
                                                 std::chrono::duration<Rep, Period> duration) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, duration);
  if constexpr (std::is_void_v<T>) {
    auto [order, failure, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!failure) co_return support::Ok();
    if (order[0] == 1 && !timer_error) co_return support::Error::from_source(Elapsed{});
    std::rethrow_exception(failure);
  } else {
    auto [order, failure, value, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, internal::wrap_optional(std::move(op)),
                           asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!failure) co_return std::move(*value);
    if (order[0] == 1 && !timer_error) co_return support::Error::from_source(Elapsed{});
    std::rethrow_exception(failure);
  }
}

}  // namespace runtime
