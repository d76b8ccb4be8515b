// The task runtime: one io_context run by a fixed number of worker threads.
//
// Destroying the runtime stops the context, joins its threads and then destroys every task that
// has not finished (their coroutine frames are destroyed, not resumed).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/timeout.h"
#include "support/result.h"

namespace runtime {

class Runtime {
 public:
  // Starts `worker_threads` threads (at least one). Fails when a thread cannot be started.
  static support::Result<std::unique_ptr<Runtime>> create(std::size_t worker_threads);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }

  // Runs `task` on a new strand and blocks the calling thread until it ends; returns its value
  // or rethrows what it threw. Call only from a thread that is not one of the runtime's.
  template <class T>
  T block_on(asio::awaitable<T> task);

 private:
  Runtime() : work_(context_.get_executor()) {}

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::exception_ptr failure;
  [[maybe_unused]] std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  auto finish = [&](std::exception_ptr e) {
    std::lock_guard lock(mutex);
    failure = e;
    done = true;
    done_changed.notify_all();
  };
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(asio::make_strand(context_), std::move(task), finish);
  } else {
    asio::co_spawn(asio::make_strand(context_), internal::wrap_optional(std::move(task)),
                   [&](std::exception_ptr e, std::optional<T> v) {
                     value = std::move(v);
                     finish(e);
                   });
  }
  std::unique_lock lock(mutex);
  done_changed.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace runtime
