// The Linux process launcher: posix_spawn without a shell, standard input from /dev/null,
// standard output and standard error read through pipes on the runtime, and the child's exit
// awaited through a pidfd, so no thread blocks while a child runs.
//
// The child inherits no descriptor of ours besides its three standard streams: ours are created
// close-on-exec and the child closes every descriptor above 2 before it executes the program.
// Signal dispositions: the child starts with an empty signal mask and SIGPIPE at its default.
//
// If the awaiting coroutine is cancelled or destroyed before the child has ended, the child is
// killed (SIGKILL) and reaped on the blocking pool, so no zombie is left behind.
//
// Where pidfd_open is missing (older kernels), a blocking wait on the blocking pool awaits the
// child's exit instead; cancelling or destroying the awaiting coroutine kills the child, which
// ends that wait.
#pragma once

#include "platform/process/process_launcher.h"

namespace runtime {
class BlockingPool;
}

namespace dazovo_usbd::platform {

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  struct Options {
    // Runs the launcher's blocking waits and reaps; null means the process-wide pool. It must
    // outlive every run of the launcher.
    runtime::BlockingPool* blocking_pool = nullptr;
    // Awaits every child's exit as on a kernel without pidfd_open. It exists for tests to
    // exercise that path.
    bool without_pidfd = false;
  };

  PosixProcessLauncher();
  explicit PosixProcessLauncher(Options options);

  // `program` is a path; it is not looked up in PATH.
  asio::awaitable<support::Result<ProcessOutput>> run(
      const std::string& program, const std::vector<std::string>& args) override;

 private:
  runtime::BlockingPool* blocking_pool_;
  bool without_pidfd_;
};

// Translates a wait status as returned by waitpid.
ExitStatus exit_status_from_wait_status(int status);

}  // namespace dazovo_usbd::platform
