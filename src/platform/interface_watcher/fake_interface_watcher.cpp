/*
 * Simulates the interface watcher in memory through one State that the fake and its handle share,
 * guarded by one mutex and signalled through one condition variable. set_interfaces records each
 * list and, while a watch is live and not stopping, queues it in pending. The handle's thread
 * takes queued lists in order, skips any equal to the last one reported, and calls the callback
 * outside the lock with busy set. watch reports the starting list on the caller's thread before it
 * starts that thread, and destroying the handle stops and joins the thread, then clears the live
 * flags.
 */
#include "platform/interface_watcher/fake_interface_watcher.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "support/fault.h"

namespace dazovo_usbd::platform {

// Held by shared_ptr in both the fake and each handle, so a handle destroyed after the fake still
// finds its mutex and flags. Every field is read and written only under mutex.
struct FakeInterfaceWatcher::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  InterfaceMap interfaces;                // the host's current list
  // Set by fail_next_watch and taken by exactly one watch call, which returns it before it sets
  // live or counts the watch.
  std::optional<support::Error> next_watch_error;
  bool live = false;                      // a handle exists
  bool stopping = false;                  // its destructor has begun
  bool busy = false;                      // its thread is handling a list
  std::deque<InterfaceMap> pending;       // lists set since the watch started, not yet taken
  // Counts only watch calls that got past next_watch_error; a failed watch leaves it unchanged.
  int watch_count = 0;
};

namespace {

class FakeWatchHandle final : public WatchHandle {
 public:
  FakeWatchHandle(std::shared_ptr<FakeInterfaceWatcher::State> state, UpdateCallback callback, InterfaceMap current)
      : state_(std::move(state)), callback_(std::move(callback)), current_(std::move(current)) {}

  FakeWatchHandle(const FakeWatchHandle&) = delete;
  FakeWatchHandle& operator=(const FakeWatchHandle&) = delete;

  // Stops in two locked phases. Setting stopping makes run return and stops set_interfaces from
  // queuing, and the join waits for any callback in progress. live is cleared only after the
  // thread is gone, so waiters see the watch end only once no callback can run.
  ~FakeWatchHandle() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
    }
    state_->changed.notify_all();
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(state_->mutex);
      state_->live = false;
      state_->stopping = false;
      // Lists queued before stopping was set and never taken are discarded here.
      state_->pending.clear();
    }
    state_->changed.notify_all();
  }

  // Runs on the caller of watch before start, so current_ needs no lock. An empty list makes no
  // call, and diffing against an empty map lists every index as added.
  void report_initial() {
    if (!current_.empty()) callback_(Update{current_, diff_snapshots({}, current_)});
  }

  // The lambda captures this, so the handle must keep its address until the destructor joins;
  // watch keeps it behind a unique_ptr.
  void start() { thread_ = std::thread([this] { run(); }); }

 private:
  void run() {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      // Wakes for a stop or a queued list; a stop wins even when lists are still queued.
      state_->changed.wait(lock, [&] { return state_->stopping || !state_->pending.empty(); });
      if (state_->stopping) return;
      InterfaceMap next = std::move(state_->pending.front());
      state_->pending.pop_front();
      // An equal list is dropped without a callback. busy was never set for it, so when it was the
      // last queued list, wait_idle waiters are woken here.
      if (next == current_) {
        if (state_->pending.empty()) state_->changed.notify_all();
        continue;
      }
      // busy covers the span where pending may already be empty but the callback is still running,
      // so wait_idle cannot return early.
      state_->busy = true;
      // The callback runs unlocked, so it may call set_interfaces, which takes the same
      // non-recursive mutex.
      lock.unlock();
      UpdateDiff diff = diff_snapshots(current_, next);
      current_ = next;
      callback_(Update{std::move(next), std::move(diff)});
      lock.lock();
      state_->busy = false;
      state_->changed.notify_all();
    }
  }

  std::shared_ptr<FakeInterfaceWatcher::State> state_;
  UpdateCallback callback_;
  InterfaceMap current_;  // the last list reported; the watch thread's own after start
  std::thread thread_;
};

}  // namespace

FakeInterfaceWatcher::FakeInterfaceWatcher() : FakeInterfaceWatcher(InterfaceMap{}) {}

FakeInterfaceWatcher::FakeInterfaceWatcher(InterfaceMap interfaces) : state_(std::make_shared<State>()) {
  state_->interfaces = std::move(interfaces);
}

FakeInterfaceWatcher::~FakeInterfaceWatcher() = default;

void FakeInterfaceWatcher::fail_next_watch(support::Error error) {
  std::lock_guard lock(state_->mutex);
  state_->next_watch_error = std::move(error);
}

// The list always replaces interfaces, so a later watch starts from it. It is queued for the
// thread only while a handle is live and not being destroyed.
void FakeInterfaceWatcher::set_interfaces(InterfaceMap interfaces) {
  {
    std::lock_guard lock(state_->mutex);
    // Copied, not moved, because the same list may be moved into pending next.
    state_->interfaces = interfaces;
    if (state_->live && !state_->stopping) state_->pending.push_back(std::move(interfaces));
  }
  state_->changed.notify_all();
}

// The predicate also holds when no handle is live, so a call after the handle's destructor returns
// at once.
void FakeInterfaceWatcher::wait_idle() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->live || (state_->pending.empty() && !state_->busy); });
}

bool FakeInterfaceWatcher::watching() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

// wait_for with a predicate returns the predicate's last value, so false means limit passed with
// live still different.
bool FakeInterfaceWatcher::wait_watching(bool live, std::chrono::seconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->live == live; });
}

int FakeInterfaceWatcher::watch_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->watch_count;
}

support::Result<std::unique_ptr<WatchHandle>> FakeInterfaceWatcher::watch(UpdateCallback callback) {
  VZ_ASSERT(callback != nullptr, "the interface watcher needs a callback");
  InterfaceMap initial;
  {
    std::lock_guard lock(state_->mutex);
    // Checked before the injected error, so even a watch meant to fail asserts when another handle
    // is live.
    VZ_ASSERT(!state_->live, "the fake interface watcher supports one watch at a time");
    if (state_->next_watch_error.has_value()) {
      support::Error error = std::move(*state_->next_watch_error);
      state_->next_watch_error.reset();
      return error;
    }
    state_->live = true;
    // The new watch starts with an empty queue whatever was left before.
    state_->pending.clear();
    ++state_->watch_count;
    // Copied under the same lock that sets live, so every set_interfaces after this point queues
    // its list for the thread and none is lost.
    initial = state_->interfaces;
  }
  // Wakes wait_watching(true) callers.
  state_->changed.notify_all();
  auto handle = std::make_unique<FakeWatchHandle>(state_, std::move(callback), std::move(initial));
  // Lists set during the first call wait in `pending` for the thread started after it.
  handle->report_initial();
  // start follows report_initial, so the first callback always comes before, and never overlaps,
  // the thread's callbacks. Lists set during that first call wait in pending.
  handle->start();
  return std::unique_ptr<WatchHandle>(std::move(handle));
}

}  // namespace dazovo_usbd::platform
