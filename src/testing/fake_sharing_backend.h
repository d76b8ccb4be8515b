// An in-memory sharing backend for tests: records every call and fails on request.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internet_sharing/sharing.h"

namespace dazovo_usbd::testing {

class FakeSharingBackend : public internet_sharing::InternetSharingBackend {
 public:
  struct Log {
    // Written by the task that drives the backend; tests on other threads read `snapshot()`.
    std::mutex mutex;
    std::vector<std::string> calls;  // "prepare en5", "sync [en5, en6]", "sync []"
    std::set<std::string> failing_prepare;  // BSD names whose preparation fails
    bool fail_sync = false;

    void record(std::string call) {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    }
    std::vector<std::string> snapshot() {
      std::lock_guard lock(mutex);
      return calls;
    }
    // True once the backend has been destroyed: its owner is done with it.
    bool gone() {
      std::lock_guard lock(mutex);
      return destroyed;
    }
    bool destroyed = false;
  };

  explicit FakeSharingBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~FakeSharingBackend() override {
    std::lock_guard lock(log_->mutex);
    log_->destroyed = true;
  }
  FakeSharingBackend(const FakeSharingBackend&) = delete;
  FakeSharingBackend& operator=(const FakeSharingBackend&) = delete;

  asio::awaitable<support::Result<void>> prepare_downstream_interface(
      const internet_sharing::DownstreamNetworkAssignment& assignment) override {
    log_->record("prepare " + assignment.target.name);
    if (log_->failing_prepare.contains(assignment.target.name)) {
      co_return support::Error("no such service").context("prepare failed for " + assignment.target.name);
    }
    co_return support::Ok();
  }

  asio::awaitable<support::Result<void>> sync_sharing(
      const std::vector<internet_sharing::DownstreamNetworkAssignment>& assignments) override {
    std::vector<std::string> names;
    for (const auto& a : assignments) names.push_back(a.target.name);
    log_->record(fmt::format("sync [{}]", fmt::join(names, ", ")));
    if (log_->fail_sync) co_return support::Error("pfctl failed").context("sync failed");
    co_return support::Ok();
  }

 private:
  std::shared_ptr<Log> log_;
};

}  // namespace dazovo_usbd::testing
