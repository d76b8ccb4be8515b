// A pool of threads for blocking work (file reads), kept apart from the threads that run tasks.
//
// Threads are started on demand, one for each job that finds no idle thread, up to the pool's
// limit (512 for the process-wide pool); later jobs queue until a thread is free. Threads are
// kept for reuse until the pool is destroyed, which finishes every queued job first.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/internal/waiter.h"

namespace runtime {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The process-wide pool, created on first use and destroyed at exit.
  static BlockingPool& global();

  class Job {
   public:
    virtual ~Job() = default;
    // The blocking work.
    virtual void execute() noexcept = 0;
    // Hands the outcome over (posts the waiting coroutine's completion). Until it returns, the
    // thread counts as available, so a job submitted by the resumed coroutine reuses it.
    virtual void finish() noexcept {}
  };

  // Queues `job`. False when the pool has no thread and cannot start one; the job is then
  // destroyed without running.
  bool submit(std::unique_ptr<Job> job);

  std::size_t thread_count() const;
  // Jobs submitted that no thread has taken yet.
  std::size_t queued_jobs() const;
  std::size_t max_threads() const { return max_threads_; }

 private:
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;       // threads waiting for a job
  std::size_t finishing_ = 0;  // threads whose job is handing its outcome over
  bool stopping_ = false;
};

namespace internal {

template <class R>
using BlockingSignature =
    std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                       void(std::exception_ptr, std::optional<R>)>;

template <class R, class Fn>
class BlockingJob final : public BlockingPool::Job {
 public:
  using Completion = std::conditional_t<std::is_void_v<R>, WaiterOf<std::exception_ptr>,
                                        WaiterOf<std::exception_ptr, std::optional<R>>>;

  BlockingJob(std::shared_ptr<Completion> waiter, Fn fn)
      : waiter_(std::move(waiter)), fn_(std::move(fn)) {}

  void execute() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        std::move(fn_)();
      } else {
        value_.emplace(std::move(fn_)());
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  void finish() noexcept override {
    if constexpr (std::is_void_v<R>) {
      waiter_->complete(failure_);
    } else {
      waiter_->complete(failure_, std::move(value_));
    }
  }

 private:
  std::shared_ptr<Completion> waiter_;
  Fn fn_;
  std::exception_ptr failure_;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value_{};
};

struct PoolUnavailable : std::exception {
  const char* what() const noexcept override { return "blocking pool cannot start a thread"; }
};

template <class R, class Fn>
asio::awaitable<R> run_blocking_on(BlockingPool* pool, Fn fn) {
  auto initiate = [pool](auto handler, Fn job_fn) {
    using Job = BlockingJob<R, Fn>;
    std::shared_ptr<typename Job::Completion> waiter;
    if constexpr (std::is_void_v<R>) {
      waiter = make_waiter<std::exception_ptr>(std::move(handler));
    } else {
      waiter = make_waiter<std::exception_ptr, std::optional<R>>(std::move(handler));
    }
    if (waiter == nullptr) return;
    if (pool->submit(std::make_unique<Job>(waiter, std::move(job_fn)))) return;
    if constexpr (std::is_void_v<R>) {
      waiter->complete(std::make_exception_ptr(PoolUnavailable()));
    } else {
      waiter->complete(std::make_exception_ptr(PoolUnavailable()), std::nullopt);
    }
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, BlockingSignature<R>>(
        initiate, asio::use_awaitable, std::move(fn));
  } else {
    std::optional<R> value =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, BlockingSignature<R>>(
            initiate, asio::use_awaitable, std::move(fn));
    co_return std::move(*value);
  }
}

}  // namespace internal

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with fn's value
// (or rethrows what fn threw). The job cannot be cancelled: once started it runs to its end, and
// while the runtime lives the awaiting coroutine waits for it.
//
// Destroying the runtime does not wait for the job. The awaiting coroutine's frame is destroyed
// without being resumed, while the job may still be running; the job still runs to its end, and
// its value (or what it threw) is then destroyed undelivered. So a job must own everything it
// touches: values it holds, objects it shares ownership of (std::shared_ptr), never references or
// pointers into the awaiting frame (its locals, its parameters, anything they own).
//
// With g++ 12, name a lambda that captures anything with a destructor before awaiting:
// `auto job = [path] {...}; co_await run_blocking(std::move(job));`. Written as a temporary
// inside the co_await expression, such a lambda is destroyed twice by that compiler.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&&>> run_blocking(BlockingPool& pool, Fn fn) {
  return internal::run_blocking_on<std::invoke_result_t<Fn&&>>(&pool, std::move(fn));
}

// `run_blocking` on the process-wide pool.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&&>> run_blocking(Fn fn) {
  return run_blocking(BlockingPool::global(), std::move(fn));
}

}  // namespace runtime
