// An in-memory sharing backend for tests: records every call and fails on request.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internet_sharing/sharing.h"

namespace dazovo_usbd::testing {

class FakeSharingBackend : public internet_sharing::InternetSharingBackend {
 public:
  struct Log {
    // Written by the task that drives the backend; tests on other threads read through
    // `snapshot()` and the waits, and set the failures and `on_call` before the backend is used.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;  // "prepare en5", "sync [en5, en6]", "sync []"
    std::set<std::string> failing_prepare;  // BSD names whose preparation fails
    bool fail_sync = false;
    bool destroyed = false;
    // Called on the driving task's thread after each call is recorded, with no lock held; a test
    // may block in it to hold the backend's caller in the middle of a call.
    std::function<void(const std::string& call)> on_call;

    void record(const std::string& call) {
      {
        std::lock_guard lock(mutex);
        calls.push_back(call);
      }
      changed.notify_all();
      if (on_call) on_call(call);
    }
    std::vector<std::string> snapshot() {
      std::lock_guard lock(mutex);
      return calls;
    }
    // True once `done(calls)` holds, false if it still does not after `limit`.
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::seconds limit = std::chrono::seconds(20)) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, limit, [&] { return done(calls); });
    }
    // True once the backend has been destroyed (its owner is done with it) within `limit`.
    bool wait_gone(std::chrono::seconds limit = std::chrono::seconds(20)) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, limit, [&] { return destroyed; });
    }
    bool prepare_fails(const std::string& name) {
      std::lock_guard lock(mutex);
      return failing_prepare.contains(name);
    }
    bool sync_fails() {
      std::lock_guard lock(mutex);
      return fail_sync;
    }
  };

  explicit FakeSharingBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~FakeSharingBackend() override {
    {
      std::lock_guard lock(log_->mutex);
      log_->destroyed = true;
    }
    log_->changed.notify_all();
  }
  FakeSharingBackend(const FakeSharingBackend&) = delete;
  FakeSharingBackend& operator=(const FakeSharingBackend&) = delete;

  asio::awaitable<support::Result<void>> prepare_downstream_interface(
      const internet_sharing::DownstreamNetworkAssignment& assignment) override {
    log_->record("prepare " + assignment.target.name);
    if (log_->prepare_fails(assignment.target.name)) {
      co_return support::Error("no such service").context("prepare failed for " + assignment.target.name);
    }
    co_return support::Ok();
  }

  asio::awaitable<support::Result<void>> sync_sharing(
      const std::vector<internet_sharing::DownstreamNetworkAssignment>& assignments) override {
    std::vector<std::string> names;
    for (const auto& a : assignments) names.push_back(a.target.name);
    log_->record(fmt::format("sync [{}]", fmt::join(names, ", ")));
    if (log_->sync_fails()) co_return support::Error("pfctl failed").context("sync failed");
    co_return support::Ok();
  }

 private:
  std::shared_ptr<Log> log_;
};

}  // namespace dazovo_usbd::testing
