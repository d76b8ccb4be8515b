/*
 * Renders an exit status as text. An exit code takes precedence over a signal. A signal is shown
 * with its name when it is one of the standard signals listed, plus a core-dump note when set. A
 * status with neither reads as unknown.
 */
#include <fmt/format.h>

#include <csignal>
#include <cstring>

#include "platform/process/process_launcher.h"

namespace dazovo_usbd::platform {

namespace {

// Signals not listed, such as real-time ones, return `nullptr`, so the caller prints only the
// number.
const char* signal_name(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

}  // namespace

std::string ExitStatus::to_string() const {
  // The code is checked first, so a status carrying both a code and a signal shows only the code,
  // e.g. "exit status: 3".
  if (code.has_value()) return fmt::format("exit status: {}", *code);
  if (signal.has_value()) {
    const char* name = signal_name(*signal);
    std::string out = name != nullptr ? fmt::format("signal: {} ({})", *signal, name)
                                      : fmt::format("signal: {}", *signal);
    if (core_dumped) out += " (core dumped)";
    return out;
  }
  // Reached when neither field is set, as for a wait status that is neither an exit nor a
  // termination by signal.
  return "unknown exit status";
}

}  // namespace dazovo_usbd::platform
