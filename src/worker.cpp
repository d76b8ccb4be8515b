/*
 * Reconciles the latest list of downstream link assignments with the sharing backend and with
 * per-device address provisioning. `Worker` keeps three maps: `shared_` keyed by BSD name, and
 * `provisioned_` and `pending_` keyed by device serial. For each list, `handle_assignments` first
 * forgets devices no longer listed, then prepares only the links that changed, synchronises the
 * whole prepared set in one backend call, and starts provisioning for devices that are neither
 * done nor in progress. Results return through `handle_provisioning_update`, which records one
 * only if it matches the provisioning still pending. `run_worker` feeds both inputs to the worker
 * until shutdown, then calls `shut_down`.
 */
#include "worker.h"

#include "runtime/select.h"
#include "support/log.h"

namespace dazovo_usbd {

namespace {
// Log target; the tests capture worker lines under this name.
constexpr const char* kTarget = "dazovo_usbd";
}

Worker::Worker(std::unique_ptr<internet_sharing::InternetSharingBackend> backend,
               ProvisioningStarter start, runtime::Sender<ProvisioningUpdate> results)
    : backend_(std::move(backend)), start_(std::move(start)), results_(std::move(results)) {}

// Provisioned entries are dropped only when their serial is gone, but a pending one is also
// cancelled when the serial is listed with a different assignment: e.g. pending "a" at index 5
// with "a" now at index 7 is cancelled and erased, so `handle_assignments` starts a fresh one.
void Worker::forget_devices_not_in(
    const std::map<std::string, const DownstreamNetworkAssignment*>& current) {
  std::erase_if(provisioned_, [&](const auto& entry) { return !current.contains(entry.first); });
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto found = current.find(it->first);
    if (found != current.end() && *found->second == it->second.assignment) {
      ++it;
      continue;
    }
    it->second.cancel.cancel();
    // `erase` returns the next iterator, which keeps the loop valid while removing.
    it = pending_.erase(it);
  }
}

asio::awaitable<void> Worker::handle_assignments(std::vector<DownstreamNetworkAssignment> list) {
  // Selection guarantees that serials do not repeat within one list.
  std::map<std::string, const DownstreamNetworkAssignment*> current;
  // The pointers refer into `list`, which lives in this coroutine's frame until it returns.
  for (const auto& assignment : list) current.emplace(assignment.target.serial, &assignment);
  forget_devices_not_in(current);

  // Sharing is disabled only when something was shared; `shared_` is cleared even if teardown
  // fails, so a second empty list makes no backend call.
  if (list.empty()) {
    if (!shared_.empty()) {
      VZ_LOG_INFO(kTarget, "no KIV4 interfaces remain; disabling internet sharing");
      auto result = co_await backend_->disable_sharing();
      if (!result.ok()) VZ_LOG_ERROR(kTarget, "internet sharing teardown failed: {}", result.error().chain());
      shared_.clear();
    }
    co_return;
  }

  std::vector<DownstreamNetworkAssignment> prepared;
  std::map<std::string, DownstreamNetworkAssignment> next_shared;
  for (const auto& assignment : list) {
    auto previous = shared_.find(assignment.target.name);
    // A link counts as unchanged only if the last successful sync had an equal assignment under
    // the same BSD name; only changed links are prepared again.
    bool unchanged = previous != shared_.end() && previous->second == assignment;
    if (!unchanged) {
      auto result = co_await backend_->prepare_downstream_interface(assignment);
      if (!result.ok()) {
        VZ_LOG_ERROR(kTarget, "internet sharing setup failed for {}: {}", assignment.target.name,
                     result.error().chain());
        // A link whose preparation fails is left out of the sync and of provisioning, and because
        // it is not in `next_shared` it is prepared again with the next list.
        continue;
      }
    }
    prepared.push_back(assignment);
    next_shared.insert_or_assign(assignment.target.name, assignment);
  }

  // Sync runs even when `prepared` is empty, e.g. when every preparation failed, so the backend's
  // shared set matches what was prepared.
  auto synced = co_await backend_->sync_sharing(prepared);
  if (!synced.ok()) {
    VZ_LOG_ERROR(kTarget, "internet sharing sync failed: {}", synced.error().chain());
    // After a failed sync `shared_` keeps its previous contents and no provisioning starts; links
    // missing from `shared_` are prepared again next time.
    co_return;
  }
  shared_ = std::move(next_shared);

  for (const auto& assignment : prepared) {
    const std::string& serial = assignment.target.serial;
    auto done = provisioned_.find(serial);
    // Equality with the provisioned assignment decides reuse, so a device whose subnet or index
    // changed is provisioned again.
    if (done != provisioned_.end() && done->second == assignment) {
      VZ_LOG_DEBUG(kTarget, "device IP already provisioned for {} on {}", serial, assignment.target.name);
    } else if (pending_.contains(serial)) {
      VZ_LOG_DEBUG(kTarget, "device IP provisioning already in progress for {} on {}", serial,
                   assignment.target.name);
    } else {
      start_provisioning(assignment);
    }
  }
}

// The token is stored in `pending_` and a copy handed to the starter; cancelling the stored one is
// what the started task observes. `insert_or_assign` replaces any earlier entry for the serial.
void Worker::start_provisioning(const DownstreamNetworkAssignment& assignment) {
  runtime::CancellationToken cancel;
  pending_.insert_or_assign(assignment.target.serial, PendingProvisioning{assignment, cancel});
  start_(assignment, cancel, results_);
}

void Worker::handle_provisioning_update(ProvisioningUpdate update) {
  const std::string& serial = update.assignment.target.serial;
  auto it = pending_.find(serial);
  // A result for an assignment that is no longer the one in progress is dropped unlogged.
  if (it == pending_.end() || !(it->second.assignment == update.assignment)) return;
  pending_.erase(it);  // its token is dropped, not cancelled
  if (update.result.ok()) {
    provisioned_.insert_or_assign(serial, std::move(update.assignment));
  } else {
    // Only the outermost message is logged here, unlike the backend failures, which log the full
    // chain.
    VZ_LOG_ERROR(kTarget, "device IP provisioning failed for {} (device {}): {}",
                 update.assignment.target.name, serial, update.result.error().message());
  }
}

// Sharing is disabled even when nothing is shared; pending provisionings are cancelled first and
// not waited for.
asio::awaitable<void> Worker::shut_down() {
  for (auto& [serial, pending] : pending_) pending.cancel.cancel();
  pending_.clear();
  auto result = co_await backend_->disable_sharing();
  if (!result.ok()) VZ_LOG_ERROR(kTarget, "internet sharing teardown failed: {}", result.error().chain());
}

}  // namespace dazovo_usbd

namespace dazovo_usbd {

asio::awaitable<void> run_worker(runtime::CancellationToken shutdown,
                                 runtime::Receiver<std::vector<DownstreamNetworkAssignment>> assignments,
                                 runtime::Sender<ProvisioningUpdate> result_sender,
                                 runtime::Receiver<ProvisioningUpdate> results,
                                 std::unique_ptr<internet_sharing::InternetSharingBackend> backend,
                                 ProvisioningStarter start) {
  Worker worker(std::move(backend), std::move(start), std::move(result_sender));
  for (;;) {
    // Index 0 is the shutdown token, 1 an assignment list, 2 a provisioning result; an empty
    // optional in branch 1 or 2 means that queue closed, which also ends the loop.
    auto next = co_await runtime::select_random(runtime::cancel_branch(shutdown),
                                                runtime::recv_branch(assignments),
                                                runtime::recv_branch(results));
    if (next.index() == 0) break;
    if (next.index() == 1) {
      auto& list = std::get<1>(next);
      if (!list) break;
      co_await worker.handle_assignments(std::move(*list));
    } else {
      auto& update = std::get<2>(next);
      if (!update) break;
      worker.handle_provisioning_update(std::move(*update));
    }
  }
  co_await worker.shut_down();
}

}  // namespace dazovo_usbd
