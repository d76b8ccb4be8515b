#include "main_loop.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "runtime/select.h"
#include "runtime/task.h"
#include "support/log.h"
#include "worker.h"

namespace dazovo_usbd {

namespace {

constexpr const char* kTarget = "dazovo_usbd";

using Assignments = std::vector<internet_sharing::DownstreamNetworkAssignment>;

// Waits for SIGINT, then cancels the shutdown token; when the wait could not be set up, it says
// so and cancels at once, whatever the main loop has done meanwhile. The wait is raced against
// `main_loop_done`, which `run_console` cancels whichever way it leaves: after that the task ends
// without a word, whether its wait had started or not. `signals` stays with `run_console` until
// then, so a second SIGINT is still caught and has no effect.
asio::awaitable<void> run_signal_task(std::shared_ptr<asio::signal_set> signals,
                                      std::optional<support::Error> listen_error,
                                      runtime::CancellationToken shutdown,
                                      runtime::CancellationToken main_loop_done) {
  using namespace asio::experimental::awaitable_operators;
  if (!listen_error) {
    if (main_loop_done.is_cancelled()) co_return;
    std::error_code error;
    auto first = co_await (signals->async_wait(asio::redirect_error(asio::use_awaitable, error)) ||
                           main_loop_done.cancelled());
    if (first.index() == 1) co_return;
    if (error) listen_error = support::Error::from_error_code(error);
  }
  if (listen_error) {
    VZ_LOG_ERROR(kTarget, "failed to listen for ctrl-c: {}", listen_error->chain());
  } else {
    VZ_LOG_INFO(kTarget, "received ctrl-c; shutting down vizive-zezo");
  }
  shutdown.cancel();
}

// What `run_console` owns of the SIGINT wait. `stop()` ends the signal task's wait; so does the
// destructor, on every way out of `run_console` (a result or an exception), which also drops the
// registration. SIGINT stays caught afterwards: see `keep_ctrl_c_caught`.
class CtrlCListening {
 public:
  explicit CtrlCListening(std::shared_ptr<asio::signal_set> signals) : signals_(std::move(signals)) {}
  CtrlCListening(const CtrlCListening&) = delete;
  CtrlCListening& operator=(const CtrlCListening&) = delete;

  ~CtrlCListening() {
    stop();
    if (signals_ == nullptr) return;
    std::error_code ignored;
    signals_->clear(ignored);
  }

  void stop() const { main_loop_done_.cancel(); }
  const runtime::CancellationToken& main_loop_done() const { return main_loop_done_; }

 private:
  std::shared_ptr<asio::signal_set> signals_;
  runtime::CancellationToken main_loop_done_;
};

// Asio catches a signal while any signal set in the process is registered for it, and gives it
// its default action back when the last registration goes: for SIGINT, ending the process. This
// makes one registration for SIGINT that is never dropped, on an I/O context of its own that never
// runs, so that once a listener has been set up a SIGINT never ends the process, whatever the
// runtime's own sets do. What it catches is counted there and never delivered. Made on the first
// call; later calls only report success.
std::error_code keep_ctrl_c_caught() {
  struct Keeper {
    asio::io_context context;
    asio::signal_set signals{context};
  };
  static std::mutex mutex;
  // Never destroyed: the registration must outlive every runtime, up to the process's exit.
  static Keeper* keeper = nullptr;
  std::lock_guard lock(mutex);
  if (keeper != nullptr) return {};
  try {
    auto made = std::make_unique<Keeper>();
    std::error_code error;
    made->signals.add(SIGINT, error);
    if (error) return error;
    keeper = made.release();
    return {};
  } catch (const std::system_error& e) {
    return e.code();
  }
}

// Holds the worker and selector tasks back until the interface watcher's start is known. Opened,
// it lets them run; closed (the watcher could not start), it ends them before they have done
// anything. Without it, a failed start would race the worker: it takes its assignment queue
// closing (`run`'s senders go when it returns) or an early cancellation for a shutdown and
// disables sharing, flushing NAT rules after a start that did nothing. Destroying the gate closes
// it unless it was opened, so every way out of `run` before the watcher is up (an error, an
// exception) ends the tasks unstarted.
class StartGate {
 public:
  StartGate() = default;
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;
  ~StartGate() { state_->decided.cancel(); }

  void open() const {
    state_->opened.store(true);
    state_->decided.cancel();
  }

  // Runs `task` once the gate opens; destroys it unstarted when the gate closes.
  asio::awaitable<void> guard(asio::awaitable<void> task) const {
    return pass_then_run(state_, std::move(task));
  }

 private:
  struct State {
    runtime::CancellationToken decided;
    std::atomic<bool> opened{false};
  };

  static asio::awaitable<void> pass_then_run(std::shared_ptr<State> state, asio::awaitable<void> task) {
    co_await state->decided.cancelled();
    if (state->opened.load()) co_await std::move(task);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

void log_plan(const Assignments& plan, const platform::InterfaceMap& interfaces) {
  if (plan.empty()) {
    VZ_LOG_DEBUG(kTarget, "no matching interface found");
    return;
  }
  for (const auto& a : plan) {
    auto it = interfaces.find(a.target.index);
    if (it == interfaces.end()) {
      VZ_LOG_DEBUG(kTarget, "matched interface {} disappeared before sharing could be configured",
                   a.target.index);
      continue;
    }
    VZ_LOG_INFO(kTarget,
                "matched interface: device={} name='{}' network={}/{} host={}/{} device_ip={} ips={}",
                a.target.serial, it->second.name, a.network, a.prefix_len, a.host, a.prefix_len,
                a.device_ip, platform::debug_text(it->second.ips));
  }
}

}  // namespace

support::Result<std::shared_ptr<asio::signal_set>> listen_for_ctrl_c(const asio::any_io_executor& executor) {
  try {
    auto signals = std::make_shared<asio::signal_set>(executor);
    std::error_code error;
    signals->add(SIGINT, error);
    if (!error) error = keep_ctrl_c_caught();
    if (error) return support::Error::from_error_code(error);
    return signals;
  } catch (const std::system_error& e) {
    return support::Error::from_error_code(e.code());
  }
}

internet_sharing::SharingConfig service_sharing_config() {
  return {support::Ipv4Address{{172, 31, 255, 252}}, 30};
}

void log_iface_update_event(const platform::Update& update) {
  const auto& interfaces = update.interfaces;
  for (uint32_t index : update.diff.added) {
    auto it = interfaces.find(index);
    if (it != interfaces.end()) {
      VZ_LOG_DEBUG(kTarget, "change: added {} (index {})", it->second.name, index);
    } else {
      VZ_LOG_DEBUG(kTarget, "change: added index {}", index);
    }
  }
  for (uint32_t index : update.diff.removed) VZ_LOG_DEBUG(kTarget, "change: removed index {}", index);
  for (const auto& [index, change] : update.diff.modified) {
    auto it = interfaces.find(index);
    VZ_LOG_DEBUG(kTarget, "change: modified {} (index {})",
                 it != interfaces.end() ? std::string_view(it->second.name) : "unknown", index);
    if (change.hw_addr_changed) VZ_LOG_DEBUG(kTarget, "  hw addr changed");
    if (!change.addrs_added.empty()) {
      VZ_LOG_DEBUG(kTarget, "  ips added: {}", platform::debug_text(change.addrs_added));
    }
    if (!change.addrs_removed.empty()) {
      VZ_LOG_DEBUG(kTarget, "  ips removed: {}", platform::debug_text(change.addrs_removed));
    }
  }
}

platform::UpdateCallback make_watcher_callback(runtime::CancellationToken shutdown,
                                               runtime::Sender<platform::Update> updates) {
  return [shutdown = std::move(shutdown), updates = std::move(updates)](platform::Update update) {
    if (shutdown.is_cancelled()) return;
    VZ_LOG_DEBUG(kTarget, "--- interface event ---");
    log_iface_update_event(update);
    auto sent = updates.send(std::move(update));
    // The selector lets its queue go only once the token is cancelled: a send that failed in
    // between is part of the shutdown, not a fault.
    if (!sent.ok() && !shutdown.is_cancelled()) {
      VZ_LOG_ERROR(kTarget, "failed to queue interface update: {}", sent.error().message());
    }
  };
}

asio::awaitable<void> run_selector(
    runtime::CancellationToken shutdown, runtime::Receiver<platform::Update> updates,
    std::shared_ptr<const interface_selector::TargetInterfaceSelector> selector,
    internet_sharing::SharingConfig config, runtime::Sender<Assignments> assignments) {
  for (;;) {
    auto next = co_await runtime::select_random(runtime::cancel_branch(shutdown),
                                                runtime::recv_branch(updates));
    if (next.index() == 0) co_return;
    auto& item = std::get<1>(next);
    if (!item) co_return;
    // Each update is evaluated in full and on its own; the token is not watched meanwhile.
    const platform::Update& update = *item;
    auto targets = co_await selector->find_target_interfaces(update.interfaces);
    if (!targets.ok()) {
      VZ_LOG_ERROR(kTarget, "target interface selection failed: {}", targets.error().chain());
      continue;
    }
    auto plan = config.plan_networks(*targets, update.interfaces);
    if (!plan.ok()) {
      VZ_LOG_ERROR(kTarget, "downstream network planning failed: {}", plan.error().chain());
      continue;
    }
    log_plan(*plan, update.interfaces);
    auto sent = assignments.send(std::move(plan).value());
    if (!sent.ok()) {
      VZ_LOG_ERROR(kTarget, "failed to queue interface assignments: {}", sent.error().message());
      co_return;
    }
  }
}

asio::awaitable<support::Result<void>> run(runtime::CancellationToken shutdown, ServiceParts parts) {
  auto executor = co_await asio::this_coro::executor;
  auto [assignment_sender, assignment_receiver] = runtime::unbounded_channel<Assignments>();
  auto [update_sender, update_receiver] = runtime::unbounded_channel<platform::Update>();
  auto [result_sender, result_receiver] = runtime::unbounded_channel<ProvisioningUpdate>();
  std::optional<runtime::Sender<Assignments>> own_assignment_sender(std::move(assignment_sender));
  std::optional<runtime::Sender<platform::Update>> own_update_sender(std::move(update_sender));

  const auto& config = parts.sharing_config;
  VZ_LOG_INFO(kTarget, "starting USB network watcher");
  VZ_LOG_INFO(kTarget, "selector config: kiv4 vid=0x05c6 pid=0x901d");
  VZ_LOG_INFO(kTarget, "sharing config: upstream=auto preferred_downstream_start={}/{}",
              config.preferred_downstream_start, config.downstream_prefix_len);

  StartGate gate;
  auto worker = runtime::spawn(
      executor, gate.guard(run_worker(shutdown, std::move(assignment_receiver), std::move(result_sender),
                                      std::move(result_receiver), std::move(parts.backend),
                                      std::move(parts.start_provisioning))));
  auto selector = runtime::spawn(
      executor, gate.guard(run_selector(shutdown, std::move(update_receiver), parts.selector, config,
                                        *own_assignment_sender)));

  // The first callback, with the first update, runs inside `watch` on this thread; the update
  // waits in its queue until the gate opens. A failed start returns with the gate closed (its
  // destructor), before this function's queue senders go: the tasks end without any work,
  // whatever the queues and the token say. Nobody waits for them.
  auto watch = parts.watcher->watch(make_watcher_callback(shutdown, *own_update_sender));
  if (!watch.ok()) co_return std::move(watch).error();
  gate.open();
  std::unique_ptr<platform::WatchHandle> watch_handle = std::move(watch).value();

  co_await shutdown.cancelled();

  VZ_LOG_INFO(kTarget, "shutting down vizive-zezo");
  watch_handle.reset();  // waits for the watcher thread; its callback goes with it
  own_update_sender.reset();
  own_assignment_sender.reset();
  auto selector_end = co_await selector.join();
  if (!selector_end.ok()) {
    VZ_LOG_ERROR(kTarget, "selector task failed during shutdown: {}", selector_end.error().message());
  }
  auto worker_end = co_await worker.join();
  if (!worker_end.ok()) {
    VZ_LOG_ERROR(kTarget, "worker task failed during shutdown: {}", worker_end.error().message());
  }
  co_return support::Ok();
}

asio::awaitable<support::Result<void>> run_console(ServiceParts parts, CtrlCListener listen) {
  auto executor = co_await asio::this_coro::executor;
  runtime::CancellationToken shutdown;
  auto listening = listen(executor);
  std::shared_ptr<asio::signal_set> signals;
  std::optional<support::Error> listen_error;
  if (listening.ok()) {
    signals = *listening;
  } else {
    listen_error = std::move(listening).error();
  }
  CtrlCListening ctrl_c(signals);
  auto signal_task = runtime::spawn(executor, run_signal_task(signals, std::move(listen_error), shutdown,
                                                              ctrl_c.main_loop_done()));
  auto result = co_await run(shutdown, std::move(parts));
  // The signal task ends at once now, whatever it was doing; waiting for it keeps its report of a
  // listener that could not be set up from being lost when the main loop fails right away.
  ctrl_c.stop();
  (void)co_await signal_task.join();
  co_return result;
}

}  // namespace dazovo_usbd
