#include "runtime/task.h"

#include <fmt/format.h>

#include "support/fault.h"

namespace runtime {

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
