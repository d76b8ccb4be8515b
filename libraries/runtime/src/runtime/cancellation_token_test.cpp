/*
 * Exercises CancellationToken on a real multi-threaded Runtime: the shared flag that stays set,
 * waits that complete at once or are woken from a foreign thread, waits that lose an `||` race, a
 * cancel racing a race loss, and destruction of suspended waiters with the runtime. Each awaiting
 * test builds its own runtime and drives coroutines with `block_on` from the test thread, which is
 * never one of the runtime's threads.
 */
#include "runtime/cancellation_token.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Four workers by default, so waits and wake-ups really cross threads; `value()` unwraps the
// Result of `create`.
std::unique_ptr<Runtime> make_runtime(std::size_t threads = 4) {
  return Runtime::create(threads).value();
}

// Timer delay used as the competing branch in races; it runs on the executor of the coroutine
// awaiting it.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(CancellationToken, ClonesShareOneFlagThatStaysSet) {
  CancellationToken token;
  CancellationToken clone = token;
  CancellationToken other;
  EXPECT_FALSE(token.is_cancelled());
  clone.cancel();
  // The second call returns early because `cancel` sees the flag already set.
  clone.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(clone.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
}

TEST(CancellationToken, WaitCompletesAtOnceWhenAlreadyCancelled) {
  auto rt = make_runtime();
  CancellationToken token;
  token.cancel();
  // This returns only because `async_wait_until` tests the flag under the mutex and completes at
  // once instead of queueing the waiter.
  rt->block_on(token.cancelled());
}

TEST(CancellationToken, CancelFromForeignThreadWakesEveryWaiter) {
  auto rt = make_runtime();
  CancellationToken token;
  std::atomic<int> woken{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 50; ++i) {
    // The token is taken by value, so each of the 50 frames holds its own clone of the shared
    // state.
    tasks.push_back(spawn(rt->executor(), [](CancellationToken t, std::atomic<int>* n) -> asio::awaitable<void> {
      co_await t.cancelled();
      ++*n;
    }(token, &woken)));
  }
  // A plain thread cancels; `wake_all` posts each woken handler back to the runtime's context.
  // Tasks not yet suspended simply find the flag set.
  std::thread canceller([token] { token.cancel(); });
  canceller.join();
  for (auto& task : tasks) {
    auto joined = rt->block_on(task.join());
    ASSERT_TRUE(joined.ok()) << joined.error().chain();
  }
  EXPECT_EQ(woken.load(), 50);
}

TEST(CancellationToken, WaitLosesARaceWithoutConsumingAnything) {
  auto rt = make_runtime();
  CancellationToken token;
  auto winner = rt->block_on([](CancellationToken t) -> asio::awaitable<std::size_t> {
    // Nothing cancels the token, so the 1 ms timer (index 1) wins and `||` cancels the
    // `cancelled()` branch through its slot, completing it with `operation_aborted`.
    auto result = co_await (t.cancelled() || sleep_for(1ms));
    co_return result.index();
  }(token));
  EXPECT_EQ(winner, 1u);
  // The abandoned wait must not be woken later; cancelling now only sets the flag.
  token.cancel();
  // A fresh wait completes at once; the aborted waiter was already removed from the set by
  // `Cancel`.
  rt->block_on(token.cancelled());
}

// Cancelling the token from another thread while the wait is being cancelled by a timer: whichever
// side wins, the wait finishes exactly once and nothing is leaked or touched after free.
TEST(CancellationToken, CancelAndRaceLossAtTheSameTime) {
  auto rt = make_runtime();
  // Repeated rounds let the foreign cancel land before, during or after the wait is registered and
  // the 50 µs timer fires.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    CancellationToken token;
    std::thread canceller([token] { token.cancel(); });
    auto index = rt->block_on([](CancellationToken t) -> asio::awaitable<std::size_t> {
      auto result = co_await (t.cancelled() || sleep_for(std::chrono::microseconds(50)));
      co_return result.index();
    }(token));
    canceller.join();
    // Index 0 means the cancel won, 1 means the timer won.
    EXPECT_LE(index, 1u);
  }
}

TEST(CancellationToken, DestroyingTheRuntimeDestroysSuspendedWaiters) {
  CancellationToken token;
  std::weak_ptr<int> frame_alive;
  {
    auto rt = make_runtime();
    auto witness = std::make_shared<int>(0);
    frame_alive = witness;
    // Set by the task itself, so the loop below knows the coroutine has started before the runtime
    // goes away.
    auto ready = std::make_shared<std::atomic<bool>>(false);
    spawn(rt->executor(), [](CancellationToken t, std::shared_ptr<int> keep,
                             std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<void> {
      started->store(true);
      co_await t.cancelled();
      ADD_FAILURE() << "the wait must never complete";
      (void)keep;
    }(token, std::move(witness), ready));
    while (!ready->load()) std::this_thread::yield();
    // Gives the task time to suspend inside `cancelled()` before the runtime is destroyed.
    rt->block_on(sleep_for(1ms));
  }
  // Only the frame held the witness, so expiry shows that shutdown destroyed the suspended handler
  // and its frame instead of resuming it.
  EXPECT_TRUE(frame_alive.expired());
  // The token outlives the runtime; cancelling it must not touch the destroyed context.
  token.cancel();
}

}  // namespace
}  // namespace runtime
