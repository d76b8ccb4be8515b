#include "runtime/task.h"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include <typeinfo>

#include "support/fault.h"

namespace runtime {

namespace internal {

namespace {

// The executor `executor` wraps when it is an `Executor`, or null. (Asio's `target` does not
// check the type itself.)
template <class Executor>
const Executor* target_as(const asio::any_io_executor& executor) {
  if (!executor || executor.target_type() != typeid(Executor)) return nullptr;
  return executor.target<Executor>();
}

}  // namespace

asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
  // The two shapes a strand takes here: `make_strand` of an `any_io_executor` (a task's executor,
  // which `co_await this_coro::executor` hands out) and of an io_context's own executor.
  if (const auto* strand = target_as<asio::strand<asio::any_io_executor>>(executor)) {
    return unstranded(strand->get_inner_executor());
  }
  if (const auto* strand = target_as<asio::strand<asio::io_context::executor_type>>(executor)) {
    return strand->get_inner_executor();
  }
  return executor;
}

}  // namespace internal

std::string task_failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const support::InternalFault& fault) {
    return fmt::format("task failed with an internal fault at {}: {}", fault.location(),
                       fault.message());
  } catch (const std::exception& e) {
    return fmt::format("task failed: {}", e.what());
  } catch (...) {
    return "task failed with an unknown exception";
  }
}

}  // namespace runtime
