#include "platform/process/posix_process_launcher.h"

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

// Owns a child until it has been reaped. Dropped early (cancellation, destruction of the waiting
// frame), it kills the child and reaps it on the blocking pool.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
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
    runtime::BlockingPool::global().submit(std::make_unique<Reap>(pid_));
  }

  pid_t pid() const { return pid_; }

  // Reaps the child, which must have ended (or will end soon: this blocks until it has).
  support::Result<int> reap() {
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) break;
      if (r < 0 && errno == EINTR) continue;
      int error = errno;
      if (error == ECHILD) reaped_ = true;  // someone else reaped it; nothing is left to do
      return support::Error::from_errno(error);
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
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
asio::awaitable<support::Result<int>> wait_for_exit(ChildGuard& child, UniqueFd pidfd) {
  if (pidfd.get() >= 0) {
    asio::posix::stream_descriptor exited(co_await asio::this_coro::executor, pidfd.release());
    co_await exited.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    co_return child.reap();
  }
  // No pidfd (kernel without pidfd_open): the blocking wait runs on the blocking pool instead.
  co_return co_await runtime::run_blocking([&child] { return child.reap(); });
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

asio::awaitable<support::Result<ProcessOutput>> PosixProcessLauncher::run(
    const std::string& program, const std::vector<std::string>& args) {
  using namespace asio::experimental::awaitable_operators;

  auto spawned = spawn_child(program, args);
  if (!spawned) co_return std::move(spawned).error();
  ChildGuard child(spawned->pid);
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));

  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, spawned->stdout_read.release());
  asio::posix::stream_descriptor err(ex, spawned->stderr_read.release());
  ProcessOutput output;
  auto [out_error, err_error, wait_status] =
      co_await (read_all(out, output.stdout_data) && read_all(err, output.stderr_data) &&
                wait_for_exit(child, std::move(pidfd)));
  if (!wait_status) co_return std::move(wait_status).error();
  if (out_error) co_return support::Error::from_error_code(out_error);
  if (err_error) co_return support::Error::from_error_code(err_error);
  output.status = exit_status_from_wait_status(*wait_status);
  co_return output;
}

}  // namespace dazovo_usbd::platform
