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
#pragma once

#include "platform/process/process_launcher.h"

namespace dazovo_usbd::platform {

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  // `program` is a path; it is not looked up in PATH.
  asio::awaitable<support::Result<ProcessOutput>> run(
      const std::string& program, const std::vector<std::string>& args) override;
};

// Translates a wait status as returned by waitpid.
ExitStatus exit_status_from_wait_status(int status);

}  // namespace dazovo_usbd::platform
