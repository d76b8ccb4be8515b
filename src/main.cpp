// The process entry point of `vizive-zezo`: console or service mode, the logger, the task runtime,
// the main loop, and the exit status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "device_ip_provisioner.h"
#include "interface_selector/macos.h"
#include "internet_sharing/macos_internet_sharing.h"
#include "main_loop.h"
#include "platform/interface_watcher/netlink_interface_watcher.h"
#include "platform/network_preferences/linux_network_preferences.h"
#include "platform/process/posix_process_launcher.h"
#include "platform/usb/sysfs_device_registry.h"
#include "platform/usb/sysfs_usb_enumerator.h"
#include "runtime/runtime.h"
#include "startup.h"
#include "support/log.h"

namespace dazovo_usbd {
namespace {

constexpr const char* kTarget = "dazovo_usbd";

// Opens the null device on each of the descriptors 0, 1 and 2 that is closed, so that nothing the
// service opens later is mistaken for a standard stream.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = open("/dev/null", O_RDWR);
      if (opened != fd && opened >= 0) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
}

std::size_t worker_thread_count() {
  if (const char* text = std::getenv("TOKIO_WORKER_THREADS")) {
    char* end = nullptr;
    unsigned long count = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && count > 0) return count;
  }
  unsigned cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 1 : cpus;
}

support::Result<void> set_up_logging(bool service_mode) {
  namespace logging = support::logging;
  logging::LoggerSettings settings = logging::settings_from_environment();
  std::unique_ptr<logging::Output> output;
  if (service_mode) {
    auto created = logging::create_log_directory(kLogDirectory);
    if (!created.ok()) return std::move(created).error();
    output = open_service_log();
  } else {
    output = logging::stderr_output();
  }
  if (!logging::install(settings, std::move(output))) {
    return support::Error("a logger is already installed").context("failed to install the logger");
  }
  if (service_mode) VZ_LOG_INFO(kTarget, "service logging to {}", kLogFile);
  return support::Ok();
}

// The real ports and long-lived objects of the service; only here are they built.
ServiceParts build_service_parts(const asio::any_io_executor& executor) {
  namespace usb = platform::usb;
  ServiceParts parts;
  parts.selector = std::make_shared<interface_selector::macos::MacosTargetInterfaceSelector>(
      std::make_shared<usb::SysfsUsbEnumerator>(), std::make_shared<usb::SysfsDeviceRegistry>());
  parts.sharing_config = service_sharing_config();
  parts.backend = std::make_unique<internet_sharing::MacosInternetSharing>(
      std::make_shared<platform::PosixProcessLauncher>(),
      std::make_shared<platform::LinuxNetworkPreferences>());
  parts.watcher = std::make_unique<platform::NetlinkInterfaceWatcher>();
  parts.start_provisioning = device_ip_provisioner::provisioning_starter(executor);
  return parts;
}

support::Result<void> run_main() {
  bool service_mode = std::getenv("DAZOVO_USBD_SERVICE_MODE") != nullptr;
  auto logging = set_up_logging(service_mode);
  if (!logging.ok()) return logging;

  auto runtime = runtime::Runtime::create(worker_thread_count());
  if (!runtime.ok()) return std::move(runtime).error().context("failed to build tokio runtime");
  auto result = (*runtime)->block_on(run_console(build_service_parts((*runtime)->executor())));
  // Destroying the runtime stops whatever tasks are still waiting (only after a failed main loop).
  return result;
}

}  // namespace
}  // namespace dazovo_usbd

int main() {
  dazovo_usbd::ensure_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  dazovo_usbd::ExitOutcome outcome = dazovo_usbd::run_to_exit(dazovo_usbd::run_main);
  if (!outcome.report.empty()) {
    (void)!write(STDERR_FILENO, outcome.report.data(), outcome.report.size());
  }
  return outcome.status;
}
