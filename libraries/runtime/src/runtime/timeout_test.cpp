/*
 * Tests `with_timeout`. An operation that finishes keeps its value, and a void operation reports
 * success. One that outlives the timer yields an `Elapsed` error, while other exceptions are
 * rethrown. A value from an operation that ignores cancellation is kept, and the last test mixes
 * 200 concurrent cases. `value_after` is the controllable operation: it completes only once its
 * gate token is cancelled.
 */
#include "runtime/timeout.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "runtime/blocking_pool.h"
#include "runtime/cancellation_token.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_runtime(std::size_t threads = 4) {
  return Runtime::create(threads).value();
}

// A gate cancelled beforehand lets it finish at once; a gate that is never cancelled leaves it
// waiting until the timeout cancels it.
asio::awaitable<int> value_after(CancellationToken gate, int value) {
  co_await gate.cancelled();
  co_return value;
}

TEST(WithTimeout, AFinishedOperationYieldsItsValue) {
  auto rt = make_runtime();
  CancellationToken open;
  open.cancel();
  // With an hour-long timer, the already open gate makes the operation the first to finish.
  auto result = rt->block_on(with_timeout(value_after(open, 7), std::chrono::hours(1)));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 7);
}

TEST(WithTimeout, AnOperationThatOutlivesTheTimerIsCancelled) {
  auto rt = make_runtime();
  CancellationToken never;
  // After 1 ms the timer cancels the pending wait. The operation ends by that cancellation while
  // the timer completed cleanly, so the result is `Elapsed`.
  auto result = rt->block_on(with_timeout(value_after(never, 7), 1ms));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain(), "deadline has elapsed");
  EXPECT_TRUE(is_elapsed(result.error()));
  // `is_elapsed` still finds the `Elapsed` source after extra context has been added.
  EXPECT_TRUE(is_elapsed(result.error().context("timed out connecting")));
}

TEST(WithTimeout, VoidOperationsAndNestedResults) {
  auto rt = make_runtime();
  CancellationToken open;
  open.cancel();
  // A `void` operation goes through the first branch of `with_timeout` and yields a plain success.
  auto done = rt->block_on(with_timeout(open.cancelled(), std::chrono::hours(1)));
  EXPECT_TRUE(done.ok());

  auto failing = []() -> asio::awaitable<support::Result<int>> {
    co_return support::Error("refused");
  };
  // The result is nested: the outer one is ok because the operation finished, and the inner one
  // carries the operation's own error.
  auto nested = rt->block_on(with_timeout(failing(), std::chrono::hours(1)));
  ASSERT_TRUE(nested.ok()) << "the timer did not run out";
  ASSERT_FALSE(nested->ok());
  EXPECT_EQ(nested->error().chain(), "refused");
}

TEST(WithTimeout, OtherFailuresOfTheOperationAreRethrown) {
  auto rt = make_runtime();
  auto throwing = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  // A throw that is not caused by the timer's cancellation is rethrown as-is, not turned into a
  // result.
  EXPECT_THROW((void)rt->block_on(with_timeout(throwing(), std::chrono::hours(1))), std::runtime_error);
}

// An operation that cannot be cancelled (a blocking job) is waited for, and its value is kept
// even though the timer ran out first.
TEST(WithTimeout, AValueThatArrivesAfterTheTimerIsNotThrownAway) {
  auto rt = make_runtime();
  // The 1 µs timer finishes first, but the operation reports no failure, so `with_timeout` returns
  // its value.
  auto result = rt->block_on(with_timeout(run_blocking([] {
                                            std::this_thread::sleep_for(20ms);
                                            return 11;
                                          }),
                                          1us));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 11);
}

// Many timeouts at once on a multi-threaded runtime; half finish, half run out.
TEST(WithTimeout, ManyConcurrentTimeouts) {
  auto rt = make_runtime();
  CancellationToken open;
  open.cancel();
  CancellationToken never;
  std::vector<JoinHandle<bool>> tasks;
  for (int i = 0; i < 200; ++i) {
    // Even indices use the open gate and must succeed; odd indices use the never-cancelled gate
    // and must time out after 2 ms.
    bool finishes = i % 2 == 0;
    tasks.push_back(spawn(rt->executor(), [](CancellationToken gate, bool expect_value) -> asio::awaitable<bool> {
      auto result = co_await with_timeout(value_after(gate, 1), 2ms);
      // The task reports whether the outcome matched its expectation, so a failure shows up as a
      // false value.
      co_return result.ok() == expect_value;
    }(finishes ? open : never, finishes)));
  }
  for (auto& task : tasks) {
    auto joined = rt->block_on(task.join());
    ASSERT_TRUE(joined.ok());
    EXPECT_TRUE(*joined);
  }
}

}  // namespace
}  // namespace runtime
