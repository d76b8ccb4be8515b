/*
 * Tests `select_random` with cancel, queue and timer branches. It checks that every ready branch
 * gets to win, that a waiting select wakes on a send or cancel from another thread, and that a
 * closed queue yields an empty item. It also checks that losing branches never consume items and
 * that a select cancelled from outside throws without taking anything. Most cases run in tasks on
 * a four-thread runtime and are checked after `join`.
 */
#include "runtime/select.h"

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
#include "runtime/timeout.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// The default of four threads lets selects run in tasks that are woken by foreign threads.
std::unique_ptr<Runtime> make_runtime(std::size_t threads = 4) {
  return Runtime::create(threads).value();
}

TEST(Select, WhenSeveralBranchesAreReadyEachCanWin) {
  auto rt = make_runtime();
  auto wins = rt->block_on([]() -> asio::awaitable<std::vector<int>> {
    CancellationToken token;
    // The token is cancelled before the loop, the timer expires at once and an item is sent every
    // round, so all three branches are ready at every poll.
    token.cancel();
    auto [tx, rx] = unbounded_channel<int>();
    asio::steady_timer expired(co_await asio::this_coro::executor, 0ms);
    std::vector<int> counts(3, 0);
    for (int round = 0; round < 300; ++round) {
      (void)tx.send(round);
      auto result =
          co_await select_random(cancel_branch(token), recv_branch(rx), timer_branch(expired));
      // The variant's index is the branch's position: 0 is cancel, 1 is recv and 2 is timer.
      ++counts[result.index()];
    }
    co_return counts;
  }());
  // With three ready branches over 300 rounds, a branch never winning has probability ~1e-52.
  for (std::size_t i = 0; i < wins.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(wins[i], 0);
  }
}

// A select that is already waiting wakes for the one branch that becomes ready, whether the
// wake-up comes from a foreign thread's send or cancel.
TEST(Select, AWaitingSelectWakesForTheBranchThatBecomesReady) {
  auto rt = make_runtime();
  CancellationToken token;
  auto [tx, rx] = unbounded_channel<int>();
  // The token is taken by value; the second half relies on a copy seeing a cancel made through
  // another copy.
  auto select_once = [](CancellationToken t, Receiver<int>& r) -> asio::awaitable<std::pair<std::size_t, int>> {
    auto chosen = co_await select_random(cancel_branch(t), recv_branch(r));
    // -1 stands for the cancel branch winning, or for the queue reporting that it closed with no
    // item.
    int item = chosen.index() == 1 && std::get<1>(chosen) ? *std::get<1>(chosen) : -1;
    co_return std::pair<std::size_t, int>{chosen.index(), item};
  };
  auto receiving = spawn(rt->executor(), select_once(token, rx));
  // `tx` is copied into the thread, so the queue stays open after the send; the select may already
  // be waiting or may find the item on its first poll.
  std::thread([sender = tx] { ASSERT_TRUE(sender.send(42).ok()); }).join();
  auto first = rt->block_on(receiving.join());
  ASSERT_TRUE(first.ok()) << first.error().chain();
  EXPECT_EQ(*first, (std::pair<std::size_t, int>{1, 42}));

  // The queue is empty again and the token is still uncancelled, so this select can only finish
  // through the cancel below.
  auto cancelling = spawn(rt->executor(), select_once(token, rx));
  std::thread([token] { token.cancel(); }).join();
  auto second = rt->block_on(cancelling.join());
  ASSERT_TRUE(second.ok()) << second.error().chain();
  EXPECT_EQ(*second, (std::pair<std::size_t, int>{0, -1}));
}

TEST(Select, AClosedQueueYieldsNothing) {
  auto rt = make_runtime();
  auto [tx, rx] = unbounded_channel<int>();
  { auto gone = std::move(tx); }
  auto result = rt->block_on([](Receiver<int>& r) -> asio::awaitable<bool> {
    CancellationToken never;
    auto chosen = co_await select_random(cancel_branch(never), recv_branch(r));
    // Index 1 holding an empty optional is the closed signal; the outer optional used by `poll` is
    // already unwrapped here.
    co_return chosen.index() == 1 && !std::get<1>(chosen).has_value();
  }(rx));
  EXPECT_TRUE(result);
}

// Two queues fed by foreign threads and a timer that keeps expiring: the losing branches must
// never take an item, so every item is received exactly once and in order.
TEST(Select, LosingBranchesNeverTakeItems) {
  auto rt = make_runtime();
  constexpr int kItems = 5000;
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<int>();
  auto consumer = spawn(rt->executor(), [](Receiver<int> a, Receiver<int> b)
                                            -> asio::awaitable<std::vector<int>> {
    // The next value expected from each queue; it reaches `kItems` only when every item has
    // arrived once and in order.
    std::vector<int> next{0, 0};
    int timer_wins = 0;
    bool a_open = true, b_open = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (a_open || b_open) {
      // The timer is re-armed every round with a tiny delay, so it often wins and the receive
      // waits keep losing races.
      timer.expires_after(std::chrono::microseconds(20));
      auto result = co_await select_random(recv_branch(a), recv_branch(b), timer_branch(timer));
      if (result.index() == 2) {
        ++timer_wins;
        continue;
      }
      // `item` is `optional<int>`; an empty one means that queue has closed.
      const auto& item = result.index() == 0 ? std::get<0>(result) : std::get<1>(result);
      bool& open = result.index() == 0 ? a_open : b_open;
      if (!item) {
        open = false;
        continue;
      }
      auto& expected = next[result.index()];
      // A skipped or duplicated item shows up here as a mismatch; the exception ends the task and
      // makes `join` report an error.
      if (*item != expected) throw std::runtime_error("item lost or reordered");
      ++expected;
    }
    (void)timer_wins;
    co_return next;
  }(std::move(rx_a), std::move(rx_b)));
  std::thread feed_a([sender = std::move(tx_a)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(sender.send(i).ok());
      // Periodic sleeps let the consumer drain a queue and go back to waiting, mixing wake-ups
      // with immediately ready polls.
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // Moving the sender into a local destroys it before the thread function returns, so each queue
    // closes before its `join` completes.
    auto gone = std::move(sender);
  });
  std::thread feed_b([sender = std::move(tx_b)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(sender.send(i).ok());
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(30));
    }
    auto gone = std::move(sender);
  });
  feed_a.join();
  feed_b.join();
  auto result = rt->block_on(consumer.join());
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_EQ(*result, (std::vector<int>{kItems, kItems}));
}

// A select that is itself cancelled (here by a timeout around it) throws, and takes nothing.
TEST(Select, CancellingTheSelectTakesNothing) {
  auto rt = make_runtime();
  auto [tx, rx] = unbounded_channel<int>();
  auto timed = rt->block_on([](Receiver<int>& r) -> asio::awaitable<bool> {
    CancellationToken never;
    // Neither branch ever becomes ready, so the 1 ms timer wins and cancels the select, which
    // throws `operation_aborted`. `with_timeout` then reports `Elapsed`, because the timer
    // finished first without an error.
    auto outcome = co_await with_timeout(
        [](CancellationToken t, Receiver<int>& q) -> asio::awaitable<std::size_t> {
          auto chosen = co_await select_random(cancel_branch(t), recv_branch(q));
          co_return chosen.index();
        }(never, r),
        1ms);
    co_return !outcome.ok() && is_elapsed(outcome.error());
  }(rx));
  EXPECT_TRUE(timed);
  // The queue is still usable after the cancelled select, and the item sent afterwards is what
  // `try_recv` gets.
  ASSERT_TRUE(tx.send(9).ok());
  auto item = rx.try_recv();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(*item, 9);
}

// The pause of a retry loop: a token racing a timer, cancelled from another thread.
TEST(Select, TokenCancelledDuringATimerPause) {
  auto rt = make_runtime();
  CancellationToken token;
  auto pausing = spawn(rt->executor(), [](CancellationToken t) -> asio::awaitable<std::size_t> {
    // The hour-long timer cannot expire during the test, so only the cancel can end the select.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto chosen = co_await select_random(cancel_branch(t), timer_branch(pause));
    co_return chosen.index();
  }(token));
  std::thread([token] { token.cancel(); }).join();
  auto result = rt->block_on(pausing.join());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 0u);
}

TEST(Select, AnExpiredTimerWinsAgainstAnIdleToken) {
  auto rt = make_runtime();
  auto index = rt->block_on([]() -> asio::awaitable<std::size_t> {
    CancellationToken never;
    // A zero expiry is already in the past at the first poll, while the token is never cancelled,
    // so index 1 wins without any wait.
    asio::steady_timer pause(co_await asio::this_coro::executor, 0ms);
    auto chosen = co_await select_random(cancel_branch(never), timer_branch(pause));
    co_return chosen.index();
  }());
  EXPECT_EQ(index, 1u);
}

}  // namespace
}  // namespace runtime
