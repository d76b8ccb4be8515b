// Start-up and exit of the process: the service-mode log file, and how the outcome of `main`
// becomes the exit status and the text on standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "support/result.h"
#include "support/rotating_file.h"

namespace dazovo_usbd {

inline constexpr const char* kLogDirectory = "/var/log";
inline constexpr const char* kLogFile = "/var/log/vizive-zezo.log";
// The log file is moved to "<file>.1" before it would pass 10 MiB; that one old file is kept.
inline constexpr uint64_t kLogSizeLimit = 10'485'760;

// The writer of the service-mode log file at `path` (the service passes `kLogFile`): appends,
// counts the bytes already there, rotates at `kLogSizeLimit` into one old file "<path>.1".
std::unique_ptr<support::logging::RotatingFile> open_service_log(
    const std::filesystem::path& path = kLogFile);

struct ExitOutcome {
  int status = 0;
  std::string report;  // written to standard error as it is; empty when there is nothing to say
};

// Runs `body` (everything `main` does after the process set-up) and turns its outcome into the
// exit status: 0 on success; 1 with "Error: " and the error's report; 101 with the fault's text
// for an internal fault. Any other exception that reaches this point is reported as an internal
// fault at this point, so that no exception ever leaves `main` and aborts the process.
ExitOutcome run_to_exit(const std::function<support::Result<void>()>& body);

}  // namespace dazovo_usbd
