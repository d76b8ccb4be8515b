/*
 * submit queues a job under the mutex and starts a thread only when queued jobs outnumber idle and
 * finishing threads, below the limit. Each thread runs work(), taking jobs from the front and
 * returning once stopping is set and the queue is empty.
 */
#include "runtime/blocking_pool.h"

#include <system_error>

#include "support/fault.h"

namespace runtime {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {
  VZ_ASSERT(max_threads > 0, "a blocking pool needs at least one thread");
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

BlockingPool& BlockingPool::global() {
  static BlockingPool pool(kDefaultMaxThreads);
  return pool;
}

bool BlockingPool::submit(std::unique_ptr<Job> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // With one idle thread and an empty queue, the first job makes the queue size 1, which is not
  // above 1. So no thread starts, and notify_one wakes the idle thread.
  if (jobs_.size() > idle_ + finishing_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Without a new thread the job waits for a busy one; with no thread at all it never runs.
      if (threads_.empty()) {
        auto dropped = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        return false;
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
  return true;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::queued_jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job->execute();
      lock.lock();
      // Between these two locked sections the thread counts in finishing_, and submit, which
      // compares the queue with idle_ + finishing_, treats it as free.
      ++finishing_;
      lock.unlock();
      job->finish();
      job.reset();
      lock.lock();
      --finishing_;
      continue;
    }
    if (stopping_) return;
    ++idle_;
    wake_.wait(lock);
    --idle_;
  }
}

}  // namespace runtime
