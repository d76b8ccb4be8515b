#include "runtime/internal/waiter.h"

namespace runtime::internal {

namespace {

// Ties a registry to its execution context: the context shuts the service down (and with it
// every pending wait) before it destroys any other service.
class RegistryService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit RegistryService(asio::execution_context& context)
      : asio::execution_context::service(context), registry_(std::make_shared<Registry>()) {}

  const std::shared_ptr<Registry>& registry() const { return registry_; }

 private:
  void shutdown() override { registry_->shutdown(); }

  std::shared_ptr<Registry> registry_;
};

asio::execution_context::id RegistryService::id;

}  // namespace

std::shared_ptr<Registry> Registry::of_context(asio::execution_context& context) {
  return asio::use_service<RegistryService>(context).registry();
}

bool Registry::add(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!shut_down_) {
      waiter->position_ = waiters_.insert(waiters_.end(), waiter);
      return true;
    }
  }
  waiter->abandon();
  return false;
}

void Registry::shutdown() {
  std::list<std::shared_ptr<Waiter>> pending;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    pending.swap(waiters_);
    for (auto& waiter : pending) waiter->claimed_ = true;
  }
  for (auto& waiter : pending) waiter->abandon();
}

}  // namespace runtime::internal
