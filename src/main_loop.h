// The main loop: builds the queues, starts the worker and selector tasks and the interface
// watcher, waits for the shutdown token, then stops everything in order.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "interface_selector/target_interface_selector.h"
#include "internet_sharing/sharing.h"
#include "platform/interface_watcher/interface_watcher.h"
#include "provisioning_update.h"
#include "runtime/cancellation_token.h"
#include "runtime/channel.h"
#include "support/result.h"

namespace dazovo_usbd {

// The service's long-lived objects. Only `main` builds the real ones; tests hand in fakes.
struct ServiceParts {
  std::shared_ptr<const interface_selector::TargetInterfaceSelector> selector;
  internet_sharing::SharingConfig sharing_config;
  std::unique_ptr<internet_sharing::InternetSharingBackend> backend;
  std::unique_ptr<platform::InterfaceWatcher> watcher;
  ProvisioningStarter start_provisioning;
};

// The sharing configuration of the service: the first subnet tried is 172.31.255.252/30.
internet_sharing::SharingConfig service_sharing_config();

// Registers the SIGINT wait on `executor`. From its first success on, SIGINT is caught until the
// process exits: by the sets that wait for it, and by one registration of its own, made on the
// first call and never dropped, that catches SIGINT without acting on it. Fails with the system
// error when either cannot be set up: the runtime wakes signal waits through a pipe of its own,
// made with the first signal set, and the never-dropped registration needs an I/O context of its
// own, so a process out of descriptors cannot listen (Asio throws then; the error is taken as a
// value here).
support::Result<std::shared_ptr<asio::signal_set>> listen_for_ctrl_c(const asio::any_io_executor& executor);
using CtrlCListener = std::function<decltype(listen_for_ctrl_c)>;

// Creates the shutdown token, starts the signal task with the SIGINT wait that `listen` sets up
// (SIGINT cancels the token; so does a wait that cannot be set up, after an ERROR line) and runs
// `run`. Whichever way `run` ends, the signal task's wait ends with it: on a result, the signal
// task has ended before this returns; on an exception, it ends on its own.
asio::awaitable<support::Result<void>> run_console(ServiceParts parts,
                                                   CtrlCListener listen = listen_for_ctrl_c);

// Runs the service until `shutdown` is cancelled. Fails only when the watcher cannot be started;
// the worker and selector tasks then end without doing anything, so nothing is torn down.
asio::awaitable<support::Result<void>> run(runtime::CancellationToken shutdown, ServiceParts parts);

// The watcher callback: drops updates once `shutdown` is cancelled, otherwise logs the change and
// queues the update for the selector task; a queue that is closed is reported unless `shutdown`
// has been cancelled meanwhile. Never waits.
platform::UpdateCallback make_watcher_callback(runtime::CancellationToken shutdown,
                                               runtime::Sender<platform::Update> updates);

// Logs the change an update carries, one DEBUG line per added, removed and modified interface.
void log_iface_update_event(const platform::Update& update);

// The selector task: for each interface update, selects the device links, plans their subnets
// and queues the whole assignment list (also an empty one) for the worker.
asio::awaitable<void> run_selector(
    runtime::CancellationToken shutdown, runtime::Receiver<platform::Update> updates,
    std::shared_ptr<const interface_selector::TargetInterfaceSelector> selector,
    internet_sharing::SharingConfig config,
    runtime::Sender<std::vector<internet_sharing::DownstreamNetworkAssignment>> assignments);

}  // namespace dazovo_usbd
