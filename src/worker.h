// The worker task: owner of the sharing backend and of the service's memory of what it has done —
// which links are shared, which devices have their address, which provisionings are under way.
//
// It is the only writer of its three maps, so none of them is locked. All of its work runs on the
// task that drives it; a backend call in progress is never interrupted.
#pragma once

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internet_sharing/sharing.h"
#include "provisioning_update.h"
#include "runtime/cancellation_token.h"
#include "runtime/channel.h"

namespace dazovo_usbd {

// A provisioning in flight.
struct PendingProvisioning {
  DownstreamNetworkAssignment assignment;
  runtime::CancellationToken cancel;  // the worker's clone; the task holds the other
};

class Worker {
 public:
  Worker(std::unique_ptr<internet_sharing::InternetSharingBackend> backend, ProvisioningStarter start,
         runtime::Sender<ProvisioningUpdate> results);

  asio::awaitable<void> handle_assignments(std::vector<DownstreamNetworkAssignment> list);
  void handle_provisioning_update(ProvisioningUpdate update);
  // Cancels every provisioning in progress (without waiting for it) and disables sharing.
  asio::awaitable<void> shut_down();

  // Device serial to the assignment it was last provisioned with.
  const std::map<std::string, DownstreamNetworkAssignment>& provisioned() const { return provisioned_; }
  // Device serial to its provisioning in flight.
  const std::map<std::string, PendingProvisioning>& pending() const { return pending_; }
  // BSD name to the assignment that was part of the last successful synchronisation.
  const std::map<std::string, DownstreamNetworkAssignment>& shared() const { return shared_; }

 private:
  void forget_devices_not_in(const std::map<std::string, const DownstreamNetworkAssignment*>& current);
  void start_provisioning(const DownstreamNetworkAssignment& assignment);

  std::unique_ptr<internet_sharing::InternetSharingBackend> backend_;
  ProvisioningStarter start_;
  runtime::Sender<ProvisioningUpdate> results_;
  std::map<std::string, DownstreamNetworkAssignment> provisioned_;
  std::map<std::string, PendingProvisioning> pending_;
  std::map<std::string, DownstreamNetworkAssignment> shared_;
};

// The task: waits, in a select whose branch tried first is random, for the shutdown token, the
// next assignment list or the next provisioning result, and handles each in full. Cancellation or
// a closed queue leads to the shutdown.
asio::awaitable<void> run_worker(runtime::CancellationToken shutdown,
                                 runtime::Receiver<std::vector<DownstreamNetworkAssignment>> assignments,
                                 runtime::Sender<ProvisioningUpdate> result_sender,
                                 runtime::Receiver<ProvisioningUpdate> results,
                                 std::unique_ptr<internet_sharing::InternetSharingBackend> backend,
                                 ProvisioningStarter start);

}  // namespace dazovo_usbd
