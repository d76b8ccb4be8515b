/*
 * Tests the runtime's entry points. `block_on` hands back a coroutine's value or rethrows what it
 * threw. `join` turns a task's end into a value or a failure text. Children spawned through any of
 * three executors run in parallel, which `Rendezvous` proves by blocking their threads. Destroying
 * the runtime frees the frames of tasks that are still suspended, which a shared pointer's use
 * count shows.
 */
#include "runtime/runtime.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <stdexcept>

#include "runtime/channel.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/testing/rendezvous.h"
#include "support/fault.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockOnReturnsValuesAndRethrows) {
  auto rt = Runtime::create(3).value();
  // `block_on` runs the coroutine to its end on the calling thread and returns its `co_return`
  // value.
  EXPECT_EQ(rt->block_on([]() -> asio::awaitable<int> { co_return 3; }()), 3);
  EXPECT_THROW(rt->block_on([]() -> asio::awaitable<void> {
                 throw std::logic_error("x");
                 co_return;
               }()),
               std::logic_error);
}

TEST(Spawn, JoinYieldsTheValueOrTheFailureText) {
  auto rt = Runtime::create(2).value();
  auto ok = spawn(rt->executor(), []() -> asio::awaitable<int> { co_return 5; }());
  auto faulty = spawn(rt->executor(), []() -> asio::awaitable<void> {
    VZ_FAULT("broken invariant");
    co_return;
  }());
  auto thrown = spawn(rt->executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  auto value = rt->block_on(ok.join());
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 5);
  // `run_task` stores the outcome before cancelling `finished`, so once `join` has returned the
  // task reads as finished.
  EXPECT_TRUE(ok.is_finished());

  auto fault = rt->block_on(faulty.join());
  ASSERT_FALSE(fault.ok());
  EXPECT_NE(fault.error().message().find("internal fault at "), std::string::npos);
  // Only the two fixed parts of the message are checked, not the location text between them.
  EXPECT_NE(fault.error().message().find(": broken invariant"), std::string::npos);

  auto other = rt->block_on(thrown.join());
  ASSERT_FALSE(other.ok());
  // A plain `std::exception` goes through the generic branch of `task_failure_text`, which
  // prefixes its `what()` with "task failed: ".
  EXPECT_EQ(other.error().message(), "task failed: boom");
}

// Blocks a runtime thread inside the coroutine; it yields false if the other party has not arrived
// within the rendezvous limit.
asio::awaitable<bool> meet(testing::Rendezvous& rendezvous) { co_return rendezvous.arrive_and_wait(); }

enum class SpawnedWith { ParentTaskStrand, BlockOnStrand, RuntimeExecutor };

// Spawns two children that each block their thread until the other has arrived.
asio::awaitable<std::array<bool, 2>> spawn_two_that_meet(testing::Rendezvous& rendezvous,
                                                          asio::any_io_executor runtime_executor,
                                                          SpawnedWith how) {
  // Inside a spawned task this is the task's strand, and under `block_on` it is `block_on`'s
  // strand; only the third case swaps in the plain runtime executor.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (how == SpawnedWith::RuntimeExecutor) ex = runtime_executor;
  auto first = spawn(ex, meet(rendezvous));
  auto second = spawn(ex, meet(rendezvous));
  auto first_met = co_await first.join();
  auto second_met = co_await second.join();
  co_return std::array<bool, 2>{*first_met, *second_met};
}

// Two children meet only if they run at the same time, whatever executor they were spawned with:
// the parent task's strand (what `this_coro::executor` gives inside a task), the strand that
// `block_on` runs its coroutine on, or the runtime's own executor.
TEST(Spawn, TasksSpawnedFromATaskRunInParallel) {
  // Each child blocks one thread while the parent only suspends in `join`, so the pool must have
  // at least two threads for the children to meet.
  auto rt = Runtime::create(4).value();
  for (SpawnedWith how :
       {SpawnedWith::ParentTaskStrand, SpawnedWith::BlockOnStrand, SpawnedWith::RuntimeExecutor}) {
    SCOPED_TRACE(static_cast<int>(how));
    // A fresh rendezvous for each case, since its arrival count only ever grows.
    testing::Rendezvous both(2);
    std::array<bool, 2> met{};
    // Run directly under `block_on` so that `this_coro::executor` is `block_on`'s strand; the
    // other two cases need a spawned parent task.
    if (how == SpawnedWith::BlockOnStrand) {
      met = rt->block_on(spawn_two_that_meet(both, rt->executor(), how));
    } else {
      auto parent = spawn(rt->executor(), spawn_two_that_meet(both, rt->executor(), how));
      met = rt->block_on(parent.join()).value();
    }
    EXPECT_TRUE(met[0]);
    EXPECT_TRUE(met[1]);
  }
}

// Tasks suspended on every kind of wait when the runtime goes away: all frames are destroyed.
TEST(Runtime, DestructionDestroysEveryPendingTask) {
  // Each spawned coroutine takes a copy of this pointer as a parameter, so the count falls back to
  // 1 only if every coroutine frame has been destroyed.
  auto witness = std::make_shared<int>(0);
  CancellationToken never;
  // `tx` outlives the runtime, so the queue never closes and `recv` stays pending.
  auto [tx, rx] = unbounded_channel<int>();
  {
    auto rt = Runtime::create(4).value();
    spawn(rt->executor(), [](CancellationToken t, std::shared_ptr<int>) -> asio::awaitable<void> {
      co_await t.cancelled();
    }(never, witness));
    spawn(rt->executor(), [](Receiver<int> r, std::shared_ptr<int>) -> asio::awaitable<void> {
      co_await r.recv();
    }(std::move(rx), witness));
    spawn(rt->executor(), [](CancellationToken t, std::shared_ptr<int>) -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await select_random(cancel_branch(t), timer_branch(pause));
    }(never, witness));
    // A short wait under `block_on` gives the queued tasks time to start and suspend in their
    // waits before the runtime is destroyed.
    rt->block_on([]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
      co_await t.async_wait(asio::use_awaitable);
    }());
  }
  // The runtime was destroyed at the closing brace above, with all three tasks still waiting.
  EXPECT_EQ(witness.use_count(), 1);
}

}  // namespace
}  // namespace runtime
