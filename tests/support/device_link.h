// A device link for tests that need real sockets: a veth pair whose device end lives in a network
// namespace of its own, where a device simulator (or any other program) can listen on
// [fe80::1]:9999 while the test connects from the host end.
//
// Nothing here touches the namespaces of the machine: the test process first moves itself into a
// private network namespace (`enter_private_network_namespace`), creates the veth pair there and
// hands the device end to a namespace held by a child process. When the link is destroyed the
// holder is killed, its namespace goes away and the kernel deletes both veth ends with it; a
// crashed test leaves nothing behind either, because the holder and the simulator are killed when
// the thread that started them ends (so create links and simulators from the test's main thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace vz_testing {

// Moves the calling thread into a fresh network namespace, once per process; later calls do
// nothing. Threads and children created afterwards by this thread inherit the namespace, so call
// it from the main thread before any thread that opens sockets is started.
support::Result<void> enter_private_network_namespace();

// Runs `argv` (argv[0] an absolute path) to completion, inside the network namespace `netns_fd`
// when it is not -1. Returns its standard output; a failed start or a non-zero exit is an error
// that holds the standard error text.
support::Result<std::string> run_command(const std::vector<std::string>& argv, int netns_fd = -1);

// The absolute path of the `ip` tool.
const std::string& ip_tool();

class DeviceLink {
 public:
  // Creates the veth pair (host end up, device end up in its own namespace with fe80::1/64 added
  // without duplicate address detection). Enters the private namespace first.
  static support::Result<std::unique_ptr<DeviceLink>> create();
  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  const std::string& host_name() const { return host_name_; }
  uint32_t host_index() const { return host_index_; }
  const std::string& device_name() const { return device_name_; }
  // A descriptor of the device namespace, valid for the link's lifetime.
  int device_netns_fd() const { return device_netns_fd_; }

 private:
  DeviceLink() = default;

  std::string host_name_;
  std::string device_name_;
  uint32_t host_index_ = 0;
  pid_t holder_pid_ = -1;
  int device_netns_fd_ = -1;
};

// One device simulator process running inside a link's device namespace.
class SimulatorProcess {
 public:
  // Starts `program` with `args` in the device namespace and waits for its first line on standard
  // output (the ready line). Its standard error goes to the test's. An exit before the ready line
  // is an error.
  static support::Result<std::unique_ptr<SimulatorProcess>> start(
      const DeviceLink& link, const std::string& program, const std::vector<std::string>& args);
  // Stops the process (SIGTERM) if it still runs.
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  const std::string& ready_line() const { return ready_line_; }
  // Sends SIGTERM and waits; returns the raw wait status.
  int stop();

 private:
  SimulatorProcess() = default;

  pid_t pid_ = -1;
  int stdout_fd_ = -1;  // kept open so that later output does not meet a closed pipe
  std::string ready_line_;
};

}  // namespace vz_testing
