#include "platform/process/posix_process_launcher.h"

#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/blocking_pool.h"
#include "support/unique_fd.h"

extern char** environ;

namespace dazovo_usbd::platform {

namespace {

using support::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

support::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return support::Error::from_errno(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool has_actions = false;
  bool has_attributes = false;

  ~SpawnSetup() {
    if (has_actions) posix_spawn_file_actions_destroy(&actions);
    if (has_attributes) posix_spawnattr_destroy(&attributes);
  }
};

struct Spawned {
  pid_t pid;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
};

support::Result<Spawned> spawn_child(const std::string& program,
                                     const std::vector<std::string>& args) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(program)) return support::Error("nul byte found in provided data");
  for (const auto& arg : args) {
    if (has_nul(arg)) return support::Error("nul byte found in provided data");
  }

  auto out = make_pipe();
  if (!out) return std::move(out).error();
  auto err = make_pipe();
  if (!err) return std::move(err).error();

  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
    return support::Error::from_errno(rc);
  }
  setup.has_actions = true;
  if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) {
    return support::Error::from_errno(rc);
  }
  setup.has_attributes = true;

  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&setup.attributes,
                                  POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  if (rc != 0) return support::Error::from_errno(rc);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) return support::Error::from_errno(rc);
  // Only the child may hold the write ends, so reading sees end-of-file once it (and anything it
  // passed its output to) has finished.
  return Spawned{pid, std::move(out->read), std::move(err->read)};
}

// A child of ours, shared by the frame that runs it and the blocking jobs that wait for it, so
// a job never refers into that frame. Once it has been reaped its pid may name another process:
// from then on nothing signals it or waits for it. At most one reap runs at a time: the waiting
// frame's (or its job's), or, once every holder has let go, the one queued by the destructor.
class Child {
 public:
  Child(pid_t pid, runtime::BlockingPool& pool) : pid_(pid), pool_(pool) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The last holder lets go of a child not yet reaped: it is killed and reaped on the pool.
  ~Child() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    struct Reap final : runtime::BlockingPool::Job {
      explicit Reap(pid_t child) : pid(child) {}
      void execute() noexcept override {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      pid_t pid;
    };
    pool_.submit(std::make_unique<Reap>(pid_));
  }

  // SIGKILL, unless the child has been reaped.
  void kill() {
    std::lock_guard lock(mutex_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  // Reaps the child, which must have ended (or will end soon: this blocks until it has).
  support::Result<int> reap() {
    {
      std::lock_guard lock(mutex_);
      if (reaped_) return support::Error::from_errno(ECHILD);
    }
    // Waits for the end without reaping: the child stays a zombie, so its pid names no other
    // process before the reap below, and `kill` meanwhile can signal only this child.
    siginfo_t info{};
    int error = 0;
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    std::lock_guard lock(mutex_);
    int status = 0;
    while (error == 0) {
      pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) {
        reaped_ = true;
        return status;
      }
      if (r < 0 && errno == EINTR) continue;
      error = errno;
    }
    if (error == ECHILD) reaped_ = true;  // someone else reaped it; nothing is left to do
    return support::Error::from_errno(error);
  }

 private:
  const pid_t pid_;
  runtime::BlockingPool& pool_;
  std::mutex mutex_;
  bool reaped_ = false;  // guarded by mutex_, except in the destructor (no other holder is left)
};

// The running frame's hold on its child. Dropped early (cancellation, destruction of the frame),
// it kills the child at once, which also ends a blocking wait that a job still runs for it.
class ChildGuard {
 public:
  explicit ChildGuard(std::shared_ptr<Child> child) : child_(std::move(child)) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() { child_->kill(); }

  const std::shared_ptr<Child>& child() const { return child_; }

 private:
  std::shared_ptr<Child> child_;
};

asio::awaitable<std::error_code> read_all(asio::posix::stream_descriptor& pipe, std::string& out) {
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    std::size_t old_size = out.size();
    out.resize(old_size + kChunk);
    auto [ec, n] = co_await pipe.async_read_some(
        asio::buffer(out.data() + old_size, kChunk),
        asio::experimental::as_tuple(asio::use_awaitable));
    out.resize(old_size + n);
    if (ec == asio::error::eof) co_return std::error_code();
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) {
      // Closing our end lets a child blocked on a full pipe go on (it sees EPIPE) and end.
      std::error_code ignored;
      pipe.close(ignored);
      co_return ec;
    }
  }
}

// Waits until the child has ended, then reaps it. Returns the wait status.
asio::awaitable<support::Result<int>> wait_for_exit(std::shared_ptr<Child> child, UniqueFd pidfd,
                                                    runtime::BlockingPool& pool) {
  if (pidfd.get() >= 0) {
    asio::posix::stream_descriptor exited(co_await asio::this_coro::executor, pidfd.release());
    co_await exited.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    co_return child->reap();
  }
  // No pidfd: the blocking wait runs on the blocking pool instead. The job cannot be cancelled,
  // but the child can be killed, which ends it; the slot is cleared when the job completes.
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.slot().is_connected()) {
    cancel.slot().assign([child](asio::cancellation_type_t type) {
      if (type != asio::cancellation_type::none) child->kill();
    });
  }
  // The job owns its share of the child: it may outlive this frame, which is destroyed without
  // being resumed when the runtime goes away.
  auto job = [child] { return child->reap(); };
  co_return co_await runtime::run_blocking(pool, std::move(job));
}

}  // namespace

ExitStatus exit_status_from_wait_status(int status) {
  ExitStatus exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
    exit.core_dumped = WCOREDUMP(status);
  }
  return exit;
}

PosixProcessLauncher::PosixProcessLauncher() : PosixProcessLauncher(Options{}) {}

PosixProcessLauncher::PosixProcessLauncher(Options options)
    : blocking_pool_(options.blocking_pool != nullptr ? options.blocking_pool
                                                      : &runtime::BlockingPool::global()),
      without_pidfd_(options.without_pidfd) {}

asio::awaitable<support::Result<ProcessOutput>> PosixProcessLauncher::run(
    const std::string& program, const std::vector<std::string>& args) {
  using namespace asio::experimental::awaitable_operators;

  auto spawned = spawn_child(program, args);
  if (!spawned) co_return std::move(spawned).error();
  ChildGuard guard(std::make_shared<Child>(spawned->pid, *blocking_pool_));
  UniqueFd pidfd;
  if (!without_pidfd_) pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, spawned->pid, 0)));

  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, spawned->stdout_read.release());
  asio::posix::stream_descriptor err(ex, spawned->stderr_read.release());
  ProcessOutput output;
  auto [out_error, err_error, wait_status] =
      co_await (read_all(out, output.stdout_data) && read_all(err, output.stderr_data) &&
                wait_for_exit(guard.child(), std::move(pidfd), *blocking_pool_));
  if (!wait_status) co_return std::move(wait_status).error();
  if (out_error) co_return support::Error::from_error_code(out_error);
  if (err_error) co_return support::Error::from_error_code(err_error);
  output.status = exit_status_from_wait_status(*wait_status);
  co_return output;
}

}  // namespace dazovo_usbd::platform
