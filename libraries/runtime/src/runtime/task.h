// Tasks: coroutines started on their own strand, with a handle to wait for their end.
//
// Every task gets a strand of its own, so its code, and the branches of its selects and timeouts,
// never run on two threads at once, while different tasks run in parallel on the runtime's
// threads. Dropping a `JoinHandle` detaches the task; it keeps running.
//
// A task's own executor is its strand. Spawning from inside a task with that executor still gives
// the child a strand of the runtime's context, never one nested in the parent's: a nested strand
// would run the child one step at a time with its parent. Nor does a task start inside `spawn`
// (Asio's co_spawn would run its first step there when called on a runtime thread): it starts
// from the runtime's queue, on whichever thread is free.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/cancellation_token.h"
#include "support/result.h"

namespace runtime {

// The text reporting a task that ended by an exception (an internal fault, or anything else).
std::string task_failure_text(const std::exception_ptr& failure);

namespace internal {

// `executor` with every strand around it taken off: what a new task's strand is made from.
asio::any_io_executor unstranded(const asio::any_io_executor& executor);

template <class T>
struct TaskState {
  CancellationToken finished;
  std::mutex mutex;
  std::optional<support::Result<T>> outcome;  // set once, before `finished` is cancelled
};

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> task, std::shared_ptr<TaskState<T>> state) {
  std::optional<support::Result<T>> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome.emplace();
    } else {
      outcome.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome.emplace(support::Error(task_failure_text(std::current_exception())));
  }
  {
    std::lock_guard lock(state->mutex);
    state->outcome = std::move(outcome);
  }
  state->finished.cancel();
}

}  // namespace internal

template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<internal::TaskState<T>> state) : state_(std::move(state)) {}

  // Waits for the task to end. Yields its value, or an error whose message reports the exception
  // that ended it. Call once.
  asio::awaitable<support::Result<T>> join() { return join_state(state_); }

  bool is_finished() const { return state_->finished.is_cancelled(); }

 private:
  static asio::awaitable<support::Result<T>> join_state(
      std::shared_ptr<internal::TaskState<T>> state) {
    co_await state->finished.cancelled();
    std::lock_guard lock(state->mutex);
    co_return std::move(*state->outcome);
  }

  std::shared_ptr<internal::TaskState<T>> state_;
};

// Starts `task` on a new strand of the context `executor` belongs to; `executor` may be a strand,
// a task's own among them. The task's first step is queued, never run inside this call, so the
// caller goes on at once even when the task blocks its thread from the start.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto state = std::make_shared<internal::TaskState<T>>();
  auto strand = asio::make_strand(internal::unstranded(executor));
  asio::post(strand, [strand, run = internal::run_task(std::move(task), state)]() mutable {
    // Already on the strand: co_spawn goes on with the task's first step right here.
    asio::co_spawn(strand, std::move(run), asio::detached);
  });
  return JoinHandle<T>(std::move(state));
}

}  // namespace runtime
