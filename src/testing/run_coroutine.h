// Runs a coroutine to completion on a private io_context, for tests.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <utility>

namespace dazovo_usbd::testing {

template <class T>
T run_coroutine(asio::awaitable<T> coroutine) {
  asio::io_context context;
  auto future = asio::co_spawn(context, std::move(coroutine), asio::use_future);
  context.run();
  return future.get();
}

}  // namespace dazovo_usbd::testing
