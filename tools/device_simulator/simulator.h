// The device simulator's server: one device on one link, one connection at a time.
#pragma once

#include "options.h"

namespace device_simulator {

inline constexpr uint16_t kPort = 9999;
// The simulator's own bound on a request's content; a real request is a few dozen bytes.
inline constexpr uint64_t kMaxRequestContent = 1 << 20;

// Serves connections as `options` say until SIGTERM or SIGINT arrives. Blocks those two signals
// in the calling thread (the process must have no other threads) and ignores SIGPIPE. Prints the
// ready line on standard output and one line per connection on standard error. Returns the
// process's exit status: 0 after a signal, 1 when the set-up fails.
int run(const Options& options);

}  // namespace device_simulator
