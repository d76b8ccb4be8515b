// An in-memory interface watcher for tests, with the calling contract of the real one.
//
// The test plays the host: it sets the interface list before `watch` (the list the watch starts
// from) and while a watch is live (a change). `watch` calls the callback synchronously with the
// starting list when it is not empty; every list set afterwards is then taken, in order, by the
// watch's own thread and reported when it differs from the last list reported. Unlike the real
// watcher, the fake never merges quick successive changes: each differing list is one update.
#pragma once

#include <chrono>
#include <memory>

#include "platform/interface_watcher/interface_watcher.h"
#include "support/error.h"
#include "support/result.h"

namespace dazovo_usbd::platform {

class FakeInterfaceWatcher final : public InterfaceWatcher {
 public:
  FakeInterfaceWatcher();
  explicit FakeInterfaceWatcher(InterfaceMap interfaces);
  ~FakeInterfaceWatcher() override;

  FakeInterfaceWatcher(const FakeInterfaceWatcher&) = delete;
  FakeInterfaceWatcher& operator=(const FakeInterfaceWatcher&) = delete;

  // The next `watch` fails with `error` and calls nothing.
  void fail_next_watch(support::Error error);

  // Replaces the host's interface list; a live watch reports the change from its thread.
  void set_interfaces(InterfaceMap interfaces);

  // Blocks until the live watch has taken every list set so far and its callback calls have
  // returned; returns at once when no watch is live. Must not be called from the callback.
  void wait_idle();

  // True from a successful `watch` until its handle has been destroyed.
  bool watching() const;
  // Blocks until `watching()` equals `live`; false if it still does not after `limit`.
  bool wait_watching(bool live, std::chrono::seconds limit = std::chrono::seconds(20)) const;
  // The number of successful `watch` calls so far.
  int watch_count() const;

  // One watch at a time: a second `watch` while a handle is live is a fault. The handle may
  // outlive this object.
  support::Result<std::unique_ptr<WatchHandle>> watch(UpdateCallback callback) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dazovo_usbd::platform
