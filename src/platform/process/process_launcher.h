// The process launcher port: run a program directly (no shell) with its arguments, standard input
// empty, standard output and standard error captured, and complete once it has ended and been
// reaped. Awaiting never blocks a thread.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace dazovo_usbd::platform {

struct ExitStatus {
  std::optional<int> code;    // set when the program exited
  std::optional<int> signal;  // set when a signal ended it
  bool core_dumped = false;

  bool success() const { return code.has_value() && *code == 0; }
  // "exit status: 1", or "signal: 9 (SIGKILL)" with " (core dumped)" when it did.
  std::string to_string() const;
};

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // A program that cannot be started yields its I/O error.
  virtual asio::awaitable<support::Result<ProcessOutput>> run(
      const std::string& program, const std::vector<std::string>& args) = 0;
};

}  // namespace dazovo_usbd::platform
