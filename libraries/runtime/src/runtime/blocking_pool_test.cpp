#include "runtime/blocking_pool.h"

#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_runtime(std::size_t threads = 4) {
  return Runtime::create(threads).value();
}

// A gate that blocking jobs wait on until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(RunBlocking, RunsOnAPoolThreadAndResumesOnTheCallersExecutor) {
  auto rt = make_runtime();
  BlockingPool pool(4);
  auto outcome = rt->block_on([](BlockingPool& p) -> asio::awaitable<bool> {
    auto caller = co_await asio::this_coro::executor;
    auto job_thread = co_await run_blocking(p, [] { return std::this_thread::get_id(); });
    bool on_caller = caller.target<asio::strand<asio::io_context::executor_type>>()
                         ->running_in_this_thread();
    co_return job_thread != std::this_thread::get_id() && on_caller;
  }(pool));
  EXPECT_TRUE(outcome);
}

TEST(RunBlocking, ValuesVoidAndExceptions) {
  auto rt = make_runtime();
  BlockingPool pool(2);
  EXPECT_EQ(rt->block_on(run_blocking(pool, [] { return std::string("read"); })), "read");
  std::atomic<bool> ran{false};
  rt->block_on(run_blocking(pool, [&] { ran = true; }));
  EXPECT_TRUE(ran.load());
  EXPECT_THROW(rt->block_on(run_blocking(pool, []() -> int { throw std::runtime_error("io"); })),
               std::runtime_error);
}

// With a limit of 2 threads, 10 jobs never run more than 2 at a time; the rest queue.
TEST(RunBlocking, ThePoolNeverGrowsPastItsLimit) {
  auto rt = make_runtime();
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  Gate gate;
  BlockingPool pool(2);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 10; ++i) {
    tasks.push_back(spawn(rt->executor(), run_blocking(pool, [&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      gate.wait();
      --running;
    })));
  }
  while (peak.load() < 2) std::this_thread::yield();
  gate.open();
  for (auto& task : tasks) ASSERT_TRUE(rt->block_on(task.join()).ok());
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(RunBlocking, IdleThreadsAreReused) {
  auto rt = make_runtime();
  BlockingPool pool(8);
  for (int i = 0; i < 20; ++i) rt->block_on(run_blocking(pool, [] {}));
  EXPECT_EQ(pool.thread_count(), 1u);
}

// The runtime goes away while a job runs. The awaiting frame is destroyed without being resumed;
// the job, which owns what it touches, runs to its end afterwards, and the value it returns is
// destroyed without reaching the frame. Its late completion finds the context shut down instead
// of posting to a destroyed one.
TEST(RunBlocking, RuntimeDestroyedWhileAJobRuns) {
  struct Shared {
    Gate started;
    Gate release;
    std::atomic<bool> job_finished{false};
    std::atomic<bool> resumed{false};
    std::atomic<bool> delivered{false};
    std::atomic<int> values_destroyed{0};
    std::promise<void> value_destroyed;
  };
  // The job's value. Only the object that holds the value (not a moved-from one) reports its
  // destruction.
  class Value {
   public:
    explicit Value(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Value(Value&& other) noexcept : shared_(std::move(other.shared_)) {}
    Value& operator=(Value&&) = delete;
    ~Value() {
      if (shared_ == nullptr) return;
      if (++shared_->values_destroyed == 1) shared_->value_destroyed.set_value();
    }
    void deliver() const { shared_->delivered = true; }

   private:
    std::shared_ptr<Shared> shared_;
  };

  auto shared = std::make_shared<Shared>();
  auto value_destroyed = shared->value_destroyed.get_future();
  std::weak_ptr<int> frame_alive;
  {
    BlockingPool pool(1);
    {
      auto rt = make_runtime();
      auto witness = std::make_shared<int>(0);
      frame_alive = witness;
      spawn(rt->executor(), [](BlockingPool& p, std::shared_ptr<Shared> s,
                               std::shared_ptr<int> keep) -> asio::awaitable<void> {
        auto job = [s] {
          s->started.open();
          s->release.wait();
          s->job_finished = true;
          return Value(s);
        };
        Value value = co_await run_blocking(p, std::move(job));
        s->resumed = true;
        value.deliver();
        (void)keep;
      }(pool, shared, std::move(witness)));
      shared->started.wait();
    }
    // The runtime is gone and the job still runs: the frame went without being resumed.
    EXPECT_TRUE(frame_alive.expired());
    EXPECT_FALSE(shared->job_finished.load());
    shared->release.open();
    value_destroyed.wait();
    EXPECT_TRUE(shared->job_finished.load());
  }
  EXPECT_FALSE(shared->resumed.load());
  EXPECT_FALSE(shared->delivered.load());
  EXPECT_EQ(shared->values_destroyed.load(), 1);
  // Only this test holds the state now: the job and its value are gone with the pool's threads.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(RunBlocking, TheProcessWidePoolAllows512Threads) {
  EXPECT_EQ(BlockingPool::global().max_threads(), 512u);
}

}  // namespace
}  // namespace runtime
