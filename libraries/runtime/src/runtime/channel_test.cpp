/*
 * Checks the unbounded channel end to end: ordering and end of stream once senders drop, refusal
 * and cleanup once the receiver drops, the non-waiting `try_recv` and `is_closed` pair, many
 * producers on plain threads and runtime tasks feeding one consumer, a `ready()` wait that loses a
 * race, wake-up when the last sender leaves, and destruction of a pending `recv` with the runtime.
 * Coroutines take the Receiver by move, so their frames own it and destroying a frame closes the
 * channel.
 */
#include "runtime/channel.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Four workers by default so producers, consumer and wake-ups run on different threads.
std::unique_ptr<Runtime> make_runtime(std::size_t threads = 4) {
  return Runtime::create(threads).value();
}

// Timer delay used to lose races and to yield inside producer tasks.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Channel, ItemsArriveInOrderThenNothingOnceSendersAreGone) {
  auto rt = make_runtime();
  // The pair holds one Sender, so the count of senders starts at 1.
  auto [tx, rx] = unbounded_channel<std::string>();
  ASSERT_TRUE(tx.send("a").ok());
  {
    // The copy raises the count to 2; leaving the block brings it back to 1.
    Sender<std::string> clone = tx;
    ASSERT_TRUE(clone.send("b").ok());
  }
  ASSERT_TRUE(tx.send("c").ok());
  { auto gone = std::move(tx); }
  auto received = rt->block_on([](Receiver<std::string> r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await r.recv()) out.push_back(*item);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Channel, SendFailsWithChannelClosedOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  // Keeping a copy lets `use_count` show whether the channel still holds the item.
  auto queued = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(queued).ok());
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // The receiver's destructor swapped the queue out and destroyed it, so the count falls from 2 to
  // 1.
  EXPECT_EQ(queued.use_count(), 1) << "items still queued are destroyed with the receiver";
  auto refused = std::make_shared<int>(2);
  auto sent = tx.send(refused);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().chain(), "channel closed");
  // `send` takes its item by value; the copy made for the refused call is dropped on return.
  EXPECT_EQ(refused.use_count(), 1) << "a refused item is not kept";
}

TEST(Channel, TryRecvNeverWaitsAndTellsClosedFromEmpty) {
  auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_FALSE(rx.is_closed());
  ASSERT_TRUE(tx.send(std::make_unique<int>(7)).ok());
  { auto gone = std::move(tx); }
  // Senders are gone but an item is queued, so `senders == 0 && items.empty()` is false.
  EXPECT_FALSE(rx.is_closed()) << "not closed while an item is queued";
  auto item = rx.try_recv();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(**item, 7);
  // Taking the last item makes both conditions hold.
  EXPECT_TRUE(rx.is_closed());
}

// Producers on plain threads and on runtime tasks, consumer on a runtime task: every item arrives
// once, each producer's items in its order.
TEST(Channel, ManyProducersFromForeignAndRuntimeThreads) {
  auto rt = make_runtime();
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  auto consumer = spawn(rt->executor(), [](Receiver<std::pair<int, int>> r)
                                            -> asio::awaitable<std::vector<int>> {
    // One slot per producer id (0 to 3 on threads, 4 to 7 on tasks) holding the next expected
    // sequence number; each should end at `kItems`.
    std::vector<int> next(2 * kProducers, 0);
    while (auto item = co_await r.recv()) {
      auto [producer, seq] = *item;
      if (seq != next[static_cast<std::size_t>(producer)]) {
        // Throwing ends the consumer, so its join reports an error instead of the counts.
        throw std::runtime_error("out of order");
      }
      ++next[static_cast<std::size_t>(producer)];
    }
    co_return next;
  }(std::move(rx)));
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread captures its own copy of `tx`, which keeps the channel open until that thread's
    // lambda is destroyed.
    threads.emplace_back([p, sender = tx] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(sender.send({p, i}).ok());
    });
  }
  std::vector<JoinHandle<void>> tasks;
  for (int p = kProducers; p < 2 * kProducers; ++p) {
    tasks.push_back(spawn(rt->executor(), [](int id, Sender<std::pair<int, int>> s) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        if (!s.send({id, i}).ok()) throw std::runtime_error("send failed");
        // Every 100 items the task yields through a zero timer, so task producers interleave with
        // each other and with the consumer.
        if (i % 100 == 0) co_await sleep_for(0ms);
      }
    }(p, tx)));
  }
  { auto gone = std::move(tx); }
  // The consumer's `recv` returns nothing only after every sender copy, in threads and in task
  // frames, has been destroyed.
  for (auto& t : threads) t.join();
  for (auto& t : tasks) ASSERT_TRUE(rt->block_on(t.join()).ok());
  auto counts = rt->block_on(consumer.join());
  ASSERT_TRUE(counts.ok()) << counts.error().chain();
  // Each of the 8 producers delivered all 2000 items, in order.
  EXPECT_EQ(*counts, std::vector<int>(2 * kProducers, kItems));
}

TEST(Channel, CancelledReadyWaitTakesNoItem) {
  auto rt = make_runtime();
  auto [tx, rx] = unbounded_channel<int>();
  // The receiver is passed by reference, so `rx` stays usable after the race.
  auto outcome = rt->block_on([](Receiver<int>& r) -> asio::awaitable<std::size_t> {
    // With nothing sent, the timer wins and `ready()` is aborted; `ready()` never takes an item,
    // so losing consumes nothing.
    auto result = co_await (r.ready() || sleep_for(1ms));
    co_return result.index();
  }(rx));
  EXPECT_EQ(outcome, 1u);
  ASSERT_TRUE(tx.send(5).ok());
  // The item sent after the lost race is still delivered to a fresh `recv`.
  auto item = rt->block_on(rx.recv());
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(*item, 5);
}

TEST(Channel, RecvWakesWhenTheLastSenderGoesAway) {
  auto rt = make_runtime();
  auto [tx, rx] = unbounded_channel<int>();
  auto waiting = spawn(rt->executor(), [](Receiver<int> r) -> asio::awaitable<bool> {
    auto item = co_await r.recv();
    co_return item.has_value();
  }(std::move(rx)));
  // The last sender dies on a foreign thread; its release sees the count reach 0 and wakes the
  // suspended `recv`, which returns nothing.
  std::thread dropper([sender = std::move(tx)]() mutable { auto gone = std::move(sender); });
  dropper.join();
  auto got = rt->block_on(waiting.join());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
}

TEST(Channel, DestroyingTheRuntimeDestroysAPendingRecv) {
  auto [tx, rx] = unbounded_channel<int>();
  std::weak_ptr<int> frame_alive;
  {
    auto rt = make_runtime();
    auto witness = std::make_shared<int>(0);
    frame_alive = witness;
    // The frame owns both the receiver and the witness, so both live exactly as long as the
    // suspended frame.
    auto handle = spawn(rt->executor(), [](Receiver<int> r, std::shared_ptr<int> keep) -> asio::awaitable<void> {
      co_await r.recv();
      ADD_FAILURE() << "nothing is ever sent";
      (void)keep;
    }(std::move(rx), std::move(witness)));
    // Lets `recv` suspend before the runtime is destroyed.
    rt->block_on(sleep_for(1ms));
  }
  // Destroying the frame destroyed the witness and the Receiver, whose destructor marks the
  // channel closed for senders.
  EXPECT_TRUE(frame_alive.expired());
  // The receiver died with the frame: the queue is closed for senders.
  auto sent = tx.send(1);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().chain(), "channel closed");
}

}  // namespace
}  // namespace runtime
