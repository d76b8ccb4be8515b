/*
 * Builds and tears down a Runtime: `create` starts worker threads that each run the one shared
 * io_context, and the destructor stops and joins them.
 */
#include "runtime/runtime.h"

#include <system_error>

namespace runtime {

support::Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t worker_threads) {
  std::unique_ptr<Runtime> runtime(new Runtime());
  // Zero is raised to one so the context always has a thread to run on.
  if (worker_threads == 0) worker_threads = 1;
  try {
    for (std::size_t i = 0; i < worker_threads; ++i) {
      runtime->threads_.emplace_back([context = &runtime->context_] { context->run(); });
    }
  } catch (const std::system_error& e) {
    // Destroying the half-built runtime stops and joins the threads already started.
    return support::Error::from_error_code(e.code());
  }
  return runtime;
}

Runtime::~Runtime() {
  work_.reset();
  // Stopping makes `run` return on every thread even with handlers pending; joining next ensures
  // no thread still uses the context when it is destroyed.
  context_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace runtime
