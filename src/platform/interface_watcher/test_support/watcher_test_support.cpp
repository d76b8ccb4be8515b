/*
 * Helpers for the watcher tests: a scope that moves the calling thread into a new network
 * namespace and back, runners for the `ip` command alone or in batch mode, a parser for
 * "address/prefix" text, a recorder that stores each update with the thread that delivered it and
 * can hold that thread inside the callback, and a checker that every recorded diff matches the
 * lists it joins. The recorder's mutex and condition variable are shared by the callback and the
 * waiting test thread; `hold` must precede the change whose update should block, and `release`
 * lets it go.
 */
#include "platform/interface_watcher/test_support/watcher_test_support.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/error.h"
#include "support/fault.h"

extern char** environ;

namespace dazovo_usbd::platform::testing {

NetnsScope::NetnsScope() {
  // The descriptor of the current thread's namespace is kept so the destructor can return to it;
  // `unshare` affects only the calling thread, which is why the thread's own entry is opened.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ < 0) {
    failure_ = "cannot open the current network namespace: " + support::Error::from_errno(errno).message();
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    failure_ = "cannot create a network namespace: " + support::Error::from_errno(errno).message();
  }
}

NetnsScope::~NetnsScope() {
  if (original_ < 0) return;
  // When `unshare` failed, the thread never left, so there is nothing to undo; a failed return
  // aborts because any later test would run in the wrong namespace.
  if (failure_.empty() && ::setns(original_, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot return to the original network namespace\n");
    std::abort();
  }
  ::close(original_);
}

namespace {

support::Result<void> run(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  // `execvp`-style calls need mutable `char*` strings, which is why the vector is taken by value
  // and its strings' `data()` is used.
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  std::string command = fmt::format("{}", fmt::join(argv, " "));
  pid_t pid = 0;
  // `posix_spawnp` searches PATH and reports failure through its return value, not `errno`.
  int spawn_error = ::posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ);
  if (spawn_error != 0) return support::Error::from_errno(spawn_error).context("cannot run " + command);
  int status = 0;
  // A signal interrupting the wait is not a failure; the wait is repeated until the child is
  // reaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return support::Error::from_errno(errno).context("cannot wait for " + command);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The raw wait status is printed, so an exit code of 1 appears as 256.
    return support::Error(fmt::format("`{}` failed with status {}", command, status));
  }
  return support::Ok();
}

}  // namespace

support::Result<void> run_ip(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(std::move(argv));
}

support::Result<void> run_ip_batch(const std::vector<std::string>& commands) {
  // `mkstemp` replaces the six X's in place, so `path` then names the created file.
  char path[] = "/tmp/vz-watcher-batch-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return support::Error::from_errno(errno).context("cannot create a batch file");
  std::string text;
  for (const auto& line : commands) text += line + "\n";
  size_t written = 0;
  // `write` may write less than asked; the loop continues from where it stopped.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      ::close(fd);
      ::unlink(path);
      return support::Error::from_errno(errno).context("cannot write a batch file");
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  support::Result<void> result = run({"ip", "-batch", path});
  ::unlink(path);
  return result;
}

IpRecord ip_record(const std::string& text) {
  size_t slash = text.find('/');
  VZ_ASSERT(slash != std::string::npos, "no prefix length in " + text);
  auto ip = support::IpAddress::parse(text.substr(0, slash));
  VZ_ASSERT(ip.has_value(), "bad address in " + text);
  return IpRecord{*ip, static_cast<uint8_t>(std::stoi(text.substr(slash + 1)))};
}

UpdateCallback UpdateRecorder::callback() {
  // The callback owns the token while the recorder keeps only a weak reference, so
  // `callbacks_alive` tells whether any copy of any callback still exists.
  auto token = std::make_shared<int>(0);
  {
    std::lock_guard lock(mutex_);
    tokens_.push_back(token);
  }
  return [this, token](Update update) {
    std::unique_lock lock(mutex_);
    calls_.push_back(Call{std::move(update), std::this_thread::get_id()});
    changed_.notify_all();
    // The increment is announced so that `wait_until_blocked` can see this thread parked before
    // the test sends more changes.
    if (held_) {
      ++blocked_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      --blocked_;
    }
  };
}

bool UpdateRecorder::callbacks_alive() const {
  std::lock_guard lock(mutex_);
  for (const auto& token : tokens_) {
    if (!token.expired()) return true;
  }
  return false;
}

std::vector<UpdateRecorder::Call> UpdateRecorder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

size_t UpdateRecorder::count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

bool UpdateRecorder::wait_until(const std::function<bool(const std::vector<Call>&)>& done) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked first, so an already-met condition returns at once; false means
  // `kPatience` ran out.
  return changed_.wait_for(lock, kPatience, [&] { return done(calls_); });
}

bool UpdateRecorder::wait_for_count(size_t count) const {
  return wait_until([count](const std::vector<Call>& calls) { return calls.size() >= count; });
}

void UpdateRecorder::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void UpdateRecorder::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

bool UpdateRecorder::wait_until_blocked() const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return blocked_ > 0; });
}

std::string check_consistent(const std::vector<UpdateRecorder::Call>& calls) {
  // Starting from an empty list makes the first update's diff the one from nothing to its list;
  // the result is empty when every call passes, else a message naming the first bad call.
  InterfaceMap previous;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Update& update = calls[i].update;
    if (i > 0 && update.interfaces == previous) return fmt::format("call {} repeats the list before it", i);
    if (!(update.diff == diff_snapshots(previous, update.interfaces))) {
      return fmt::format("call {} has a diff other than the one between its list and the one before", i);
    }
    previous = update.interfaces;
  }
  return {};
}

}  // namespace dazovo_usbd::platform::testing
