// Suspended waits of the runtime's own primitives (token, queue, blocking pool).
//
// A wait is a `Waiter`: the coroutine's completion handler plus the work it holds on its
// execution context. Three parties may finish a wait, from any thread: the primitive that becomes
// ready (a send, a cancel, a finished blocking job), a per-operation cancellation (a losing branch
// of a race), and the shutdown of the execution context. Exactly one of them claims the waiter;
// the claim and the posting of the handler happen under the context's registry lock, so a handler
// is never posted to a context that has already been shut down. At shutdown every unclaimed
// handler is destroyed without running, which destroys the suspended coroutine frames: nothing is
// leaked when a context is destroyed while tasks still wait.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace runtime::internal {

class Registry;

class Waiter {
 public:
  virtual ~Waiter() = default;

  Registry& registry() const { return *registry_; }

 protected:
  explicit Waiter(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

  // Destroys the handler and releases its work without running it. Called with no lock held,
  // because destroying a coroutine frame may run destructors that use other primitives.
  virtual void abandon() noexcept = 0;

 private:
  friend class Registry;

  std::shared_ptr<Registry> registry_;
  // Guarded by the registry's mutex.
  bool claimed_ = false;
  std::list<std::shared_ptr<Waiter>>::iterator position_;
};

// The waits pending on one execution context. Owned jointly by the context's service and by the
// waiters, so a waiter finishing on a foreign thread after the context is gone finds it shut down
// instead of touching freed memory.
class Registry {
 public:
  // The registry of the context `ex` belongs to.
  template <class Executor>
  static std::shared_ptr<Registry> of(const Executor& ex) {
    return of_context(asio::query(ex, asio::execution::context));
  }
  static std::shared_ptr<Registry> of_context(asio::execution_context& context);

  // False when the context is shutting down: the caller must then abandon the waiter.
  bool add(const std::shared_ptr<Waiter>& waiter);

  // Claims `waiter` and, if this call won, runs `post` (which posts the handler) under the lock.
  template <class Post>
  bool claim(Waiter& waiter, Post&& post) {
    std::lock_guard lock(mutex_);
    if (shut_down_ || waiter.claimed_) return false;
    waiter.claimed_ = true;
    // The caller holds its own reference, so this does not destroy the waiter under the lock.
    waiters_.erase(waiter.position_);
    std::forward<Post>(post)();
    return true;
  }

  void shutdown();

 private:
  std::mutex mutex_;
  bool shut_down_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// A waiter whose handler takes `Args...`.
template <class... Args>
class WaiterOf : public Waiter {
 public:
  // Posts the handler with `args` unless someone else finished this wait first.
  bool complete(Args... args) {
    return registry().claim(*this, [&] { post(std::move(args)...); });
  }

 protected:
  using Waiter::Waiter;
  virtual void post(Args... args) = 0;
};

template <class Handler, class... Args>
class HandlerWaiter final : public WaiterOf<Args...> {
 public:
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<asio::associated_executor_t<Handler>>(),
      asio::execution::outstanding_work.tracked))>;

  HandlerWaiter(std::shared_ptr<Registry> registry, Handler handler, WorkExecutor executor)
      : WaiterOf<Args...>(std::move(registry)),
        handler_(std::move(handler)),
        executor_(std::move(executor)) {}

 private:
  void post(Args... args) override {
    WorkExecutor executor = std::move(*executor_);
    executor_.reset();
    asio::post(executor, [handler = std::move(*handler_), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
    handler_.reset();
  }

  void abandon() noexcept override {
    handler_.reset();
    executor_.reset();
  }

  std::optional<Handler> handler_;
  std::optional<WorkExecutor> executor_;
};

// Wraps `handler` into a registered waiter. Returns null when the handler's context is shutting
// down (the handler has then been destroyed).
template <class... Args, class Handler>
std::shared_ptr<WaiterOf<Args...>> make_waiter(Handler handler) {
  auto executor = asio::get_associated_executor(handler);
  auto registry = Registry::of(executor);
  auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  auto waiter = std::make_shared<HandlerWaiter<Handler, Args...>>(registry, std::move(handler),
                                                                  std::move(work));
  if (!registry->add(waiter)) return nullptr;
  return waiter;
}

// The waiter list of one primitive. The mutex also guards the primitive's own state, so that
// testing readiness and registering a waiter are one step and no wake-up is lost.
class WaitSet {
 public:
  using EventWaiter = WaiterOf<std::error_code>;

  std::mutex mutex;

  // Finishes every registered wait with success. Takes the held lock and releases it before
  // posting.
  void wake_all(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<EventWaiter>> woken;
    woken.swap(waiters_);
    lock.unlock();
    for (auto& waiter : woken) waiter->complete(std::error_code());
  }

  // Waits until `ready()` (called under `mutex`) is true; completes with `operation_aborted`
  // when cancelled through the handler's cancellation slot.
  template <class Self, class Ready, class CompletionToken>
  static auto async_wait_until(std::shared_ptr<Self> self, Ready ready, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [](auto handler, std::shared_ptr<Self> set, Ready is_ready) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto waiter = make_waiter<std::error_code>(std::move(handler));
          if (waiter == nullptr) return;
          // Installed before the waiter is published, so nothing else can finish it meanwhile.
          if (slot.is_connected()) {
            slot.template emplace<Cancel>(waiter, std::shared_ptr<WaitSet>(set));
          }
          std::unique_lock lock(set->mutex);
          if (is_ready()) {
            lock.unlock();
            waiter->complete(std::error_code());
            return;
          }
          set->waiters_.push_back(std::move(waiter));
        },
        token, std::move(self), std::move(ready));
  }

 private:
  // Installed in the waiting handler's cancellation slot. It may outlive the wait (asio leaves a
  // slot's handler in place until it is replaced), so it holds only weak references.
  struct Cancel {
    Cancel(const std::shared_ptr<EventWaiter>& waiter, const std::shared_ptr<WaitSet>& set)
        : waiter_(waiter), set_(set) {}

    void operator()(asio::cancellation_type_t type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none) {
        return;
      }
      auto waiter = waiter_.lock();
      if (waiter == nullptr || !waiter->complete(asio::error::operation_aborted)) return;
      if (auto set = set_.lock()) set->remove(waiter.get());
    }

    std::weak_ptr<EventWaiter> waiter_;
    std::weak_ptr<WaitSet> set_;
  };

  void remove(const EventWaiter* waiter) {
    std::lock_guard lock(mutex);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->get() == waiter) {
        waiters_.erase(it);
        return;
      }
    }
  }

  std::vector<std::shared_ptr<EventWaiter>> waiters_;
};

}  // namespace runtime::internal
