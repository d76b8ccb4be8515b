#include "startup.h"

#include <fmt/format.h>

#include <exception>

#include "support/fault.h"

namespace dazovo_usbd {

std::unique_ptr<support::logging::RotatingFile> open_service_log(const std::filesystem::path& path) {
  return std::make_unique<support::logging::RotatingFile>(path, kLogSizeLimit);
}

namespace {

ExitOutcome fault_exit(const support::InternalFault& fault) {
  return {101, std::string(fault.what()) + "\n"};
}

// An exception that no one expected to get this far is a programming error like any fault; it
// is named here, where it was caught.
ExitOutcome escaped_exception_exit(const std::string& what) {
  return fault_exit(support::InternalFault(what, __FILE__, __LINE__));
}

}  // namespace

ExitOutcome run_to_exit(const std::function<support::Result<void>()>& body) {
  try {
    support::Result<void> result = body();
    if (!result.ok()) return {1, "Error: " + result.error().report() + "\n"};
    return {0, ""};
  } catch (const support::InternalFault& fault) {
    return fault_exit(fault);
  } catch (const std::exception& e) {
    return escaped_exception_exit(fmt::format("uncaught exception: {}", e.what()));
  } catch (...) {
    return escaped_exception_exit("uncaught exception of an unknown type");
  }
}

}  // namespace dazovo_usbd
