/*
 * Test fixtures that build a virtual Ethernet link between the test's network namespace and a
 * second one, and run commands or a simulator program inside it. `run_command` forks and execs a
 * command, optionally inside a namespace descriptor, and returns its standard output or an error
 * carrying its status and standard error. `DeviceLink::create` first moves the whole process into
 * a private namespace once, adds a veth pair, forks a holder child that owns the device namespace,
 * moves the device end there, brings both ends up and waits for the host end's link-local address.
 * `SimulatorProcess::start` execs a program in the device namespace and waits for its first output
 * line.
 */
#include "device_link.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace vz_testing {
namespace {

// Upper bound for fixture steps that wait on the kernel or on a child; reaching it means the
// fixture is broken, not that the code under test is slow.
constexpr int kFixtureWaitMs = 20'000;

// Reads `errno` at once, so it must be called directly after the failing system call.
support::Error errno_error(const std::string& what) {
  return support::Error::from_errno(errno).context(what);
}

// Safe to call twice: the descriptor is reset to -1 after closing, and negative ones are skipped.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The pointers refer into `argv`'s strings, so `argv` must outlive the result; the trailing null
// ends the list as `execv` requires.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads from both descriptors until each reaches its end.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Polling both pipes together keeps a child that fills one of them from blocking while the other
  // is being read.
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  int open = 2;
  std::array<char, 4096> buf{};
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // A finished descriptor is set to -1, which `poll` ignores from then on.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

// Retries while `waitpid` is interrupted and returns the raw wait status.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

// The first executable candidate is cached for the process; if none is found, the first path is
// used anyway and its failure shows up in `run_command`.
const std::string& ip_tool() {
  static const std::string path = [] {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(candidate, X_OK) == 0) return std::string(candidate);
    }
    return std::string("/usr/sbin/ip");
  }();
  return path;
}

support::Result<void> enter_private_network_namespace() {
  static std::atomic<bool> entered{false};
  // The flag is set as soon as `unshare` succeeds, since unsharing again would create yet another
  // namespace; later calls return without touching accept_dad.
  if (entered.load()) return support::Ok();
  if (::unshare(CLONE_NEWNET) != 0) return errno_error("failed to enter a private network namespace");
  entered = true;
  // Links created here get usable link-local addresses at once instead of after duplicate address
  // detection; this is the private namespace's default, not the machine's.
  int fd = ::open("/proc/sys/net/ipv6/conf/default/accept_dad", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno_error("failed to open accept_dad");
  bool written = ::write(fd, "0\n", 2) == 2;
  ::close(fd);
  if (!written) return errno_error("failed to write accept_dad");
  return support::Ok();
}

// A negative `netns_fd` runs the command in the caller's namespace. In the child, exit code 126
// means `setns` failed and 127 means `execv` failed, so the error message tells them apart.
support::Result<std::string> run_command(const std::vector<std::string>& argv, int netns_fd) {
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  // `O_CLOEXEC` keeps these pipes out of other children; `dup2` onto descriptors 1 and 2 gives the
  // exec'd program copies without that flag.
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return errno_error("pipe");
  if (::pipe2(err.data(), O_CLOEXEC) != 0) {
    close_fd(out[0]);
    close_fd(out[1]);
    return errno_error("pipe");
  }
  auto args = c_argv(argv);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the parent may have other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Leaves with 126 if `setns` fails.
    if (netns_fd >= 0 && ::setns(netns_fd, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // The parent closes its write ends before draining; otherwise the pipes would never reach end of
  // file.
  close_fd(out[1]);
  close_fd(err[1]);
  if (pid < 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    return errno_error("fork");
  }
  std::string stdout_text;
  std::string stderr_text;
  drain(out[0], err[0], stdout_text, stderr_text);
  close_fd(out[0]);
  close_fd(err[0]);
  int status = wait_for(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    // Joins the arguments with single spaces for the error message.
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    return support::Error(fmt::format("`{}` failed ({}): {}", command, describe_status(status),
                                      stderr_text));
  }
  return stdout_text;
}

support::Result<std::unique_ptr<DeviceLink>> DeviceLink::create() {
  if (auto entered = enter_private_network_namespace(); !entered) return std::move(entered).error();
  static std::atomic<unsigned> counter{0};
  // Linux interface names allow 15 characters; "vzh", a process id of up to seven digits, "x" and
  // at most three digits total 14.
  unsigned n = counter++ % 1000;
  std::unique_ptr<DeviceLink> link(new DeviceLink());
  link->host_name_ = fmt::format("vzh{}x{}", ::getpid(), n);
  link->device_name_ = fmt::format("vzd{}x{}", ::getpid(), n);
  const std::string& ip = ip_tool();

  if (auto r = run_command({ip, "link", "add", link->host_name_, "type", "veth", "peer", "name",
                            link->device_name_});
      !r) {
    return std::move(r).error();
  }

  // The holder only keeps the device namespace alive; it is killed by the destructor.
  std::array<int, 2> ready{-1, -1};
  // The holder reports through this pipe whether its `unshare` worked.
  if (::pipe2(ready.data(), O_CLOEXEC) != 0) return errno_error("pipe");
  pid_t holder = ::fork();
  // The holder unshares into a fresh network namespace, writes 'y' or 'n', then sleeps until it is
  // killed.
  if (holder == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char status = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &status, 1);
    for (;;) ::pause();
  }
  close_fd(ready[1]);
  if (holder < 0) {
    close_fd(ready[0]);
    return errno_error("fork");
  }
  // Recorded before the checks below, so any early return destroys `link`, and its destructor
  // deletes the veth pair and kills and reaps the holder.
  link->holder_pid_ = holder;
  char status = 'n';
  // Blocks until the holder writes its byte or exits; an exit gives end of file because the parent
  // already closed its write end.
  ssize_t got = ::read(ready[0], &status, 1);
  close_fd(ready[0]);
  if (got != 1 || status != 'y') return support::Error("the namespace holder could not unshare");
  // This descriptor lets `run_command` and `SimulatorProcess::start` enter the holder's namespace
  // with `setns`.
  link->device_netns_fd_ =
      ::open(fmt::format("/proc/{}/ns/net", holder).c_str(), O_RDONLY | O_CLOEXEC);
  if (link->device_netns_fd_ < 0) return errno_error("failed to open the device namespace");

  const std::string holder_pid = std::to_string(holder);
  // The device end is moved by process id into the holder's namespace; the host end stays here.
  const std::vector<std::vector<std::string>> host_steps = {
      {ip, "link", "set", link->device_name_, "netns", holder_pid},
      {ip, "link", "set", link->host_name_, "up"},
  };
  for (const auto& step : host_steps) {
    if (auto r = run_command(step); !r) return std::move(r).error();
  }
  // Run inside the device namespace; "nodad" makes fe80::1 usable at once.
  const std::vector<std::vector<std::string>> device_steps = {
      {ip, "link", "set", link->device_name_, "up"},
      {ip, "-6", "addr", "add", "fe80::1/64", "dev", link->device_name_, "nodad"},
  };
  for (const auto& step : device_steps) {
    if (auto r = run_command(step, link->device_netns_fd_); !r) return std::move(r).error();
  }
  link->host_index_ = ::if_nametoindex(link->host_name_.c_str());
  if (link->host_index_ == 0) return errno_error("if_nametoindex " + link->host_name_);

  // The host end needs a usable link-local source address before anything can connect.
  for (int waited = 0;; waited += 10) {
    auto addresses = run_command(
        {ip, "-6", "-o", "addr", "show", "dev", link->host_name_, "scope", "link"});
    if (!addresses) return std::move(addresses).error();
    if (!addresses->empty() && addresses->find("tentative") == std::string::npos) break;
    if (waited >= kFixtureWaitMs) {
      return support::Error("the host end never got a link-local address: " + *addresses);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return link;
}

DeviceLink::~DeviceLink() {
  // Deleting one end removes its peer too, at once; the namespace's end would only do so later,
  // when the kernel gets round to tearing the namespace down.
  if (!host_name_.empty()) (void)run_command({ip_tool(), "link", "del", host_name_});
  // Closing the descriptor and killing the holder let the kernel remove the device namespace.
  close_fd(device_netns_fd_);
  if (holder_pid_ > 0) {
    ::kill(holder_pid_, SIGKILL);
    wait_for(holder_pid_);
  }
}

// The simulator runs in the device namespace with its standard output piped back and standard
// error inherited; `start` returns once the program has printed a full line.
support::Result<std::unique_ptr<SimulatorProcess>> SimulatorProcess::start(
    const DeviceLink& link, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cargs = c_argv(argv);
  std::array<int, 2> out{-1, -1};
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return errno_error("pipe");
  int netns_fd = link.device_netns_fd();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setns(netns_fd, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(out[1], 1);
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  close_fd(out[1]);
  if (pid < 0) {
    close_fd(out[0]);
    return errno_error("fork");
  }
  // Once `pid_` and `stdout_fd_` are set, any early return destroys `process`, whose destructor
  // terminates and reaps the child.
  std::unique_ptr<SimulatorProcess> process(new SimulatorProcess());
  process->pid_ = pid;
  process->stdout_fd_ = out[0];
  std::string line;
  for (;;) {
    pollfd pfd{process->stdout_fd_, POLLIN, 0};
    // The timeout applies to each byte, not to the whole line.
    int ready = ::poll(&pfd, 1, kFixtureWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a poll error other than an interrupt ends the wait.
    if (ready <= 0) return support::Error("the simulator printed no ready line");
    char c = 0;
    ssize_t n = ::read(process->stdout_fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int status = wait_for(pid);
      // Already reaped, so `stop` will not signal or wait on this process id again.
      process->pid_ = -1;
      return support::Error(
          fmt::format("the simulator ended before its ready line ({})", describe_status(status)));
    }
    // Only the first line is consumed; anything after it stays in the pipe.
    if (c == '\n') break;
    line.push_back(c);
  }
  process->ready_line_ = std::move(line);
  return process;
}

// Sends SIGTERM, waits, and returns the raw wait status; returns 0 once the process is already
// stopped, so repeated calls are harmless.
int SimulatorProcess::stop() {
  int status = 0;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    status = wait_for(pid_);
    pid_ = -1;
  }
  close_fd(stdout_fd_);
  return status;
}

SimulatorProcess::~SimulatorProcess() { stop(); }

}  // namespace vz_testing
