/*
 * Tests two start-up pieces: the service log's size-based rotation and `run_to_exit`'s mapping of
 * a body's outcome to an exit status and a report. The log test works in a scratch directory,
 * writing exactly the limit, then one byte more, then another full limit, and after each write
 * checks file sizes, contents and which files exist. The exit test runs a table of bodies through
 * `run_to_exit` and checks each status against the expected one and the whole report against a
 * regular expression.
 */
#include "startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/fault.h"
#include "support/testing/scratch_dir.h"

namespace dazovo_usbd {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Reads in binary mode, so the string's size is the byte count that `fs::file_size` reports.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Collected into a set, so the comparisons below do not depend on the order in which the directory
// is listed.
std::set<std::string> entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

TEST(ServiceLogTest, IsTheRealFileRotatedAtTenMebibytesIntoOneOldFile) {
  EXPECT_STREQ(kLogFile, "/var/log/vizive-zezo.log");
  EXPECT_EQ(fs::path(kLogFile).parent_path(), fs::path(kLogDirectory));

  support::testing::ScratchDir scratch("vz-service-log");
  const fs::path path = scratch / "vizive-zezo.log";
  const std::string old_name = "vizive-zezo.log.1";
  auto log = open_service_log(path);
  log->append(std::string(10'485'760, 'a'));  // exactly the limit: no rotation yet
  EXPECT_EQ(fs::file_size(path), 10'485'760u);
  EXPECT_EQ(entries(scratch.path()), (std::set<std::string>{"vizive-zezo.log"}));

  // One byte past 10'485'760 (10 × 1024 × 1024) triggers rotation: the full file becomes the `.1`
  // file and the current file restarts with just this byte.
  log->append("b");
  EXPECT_EQ(fs::file_size(scratch / old_name), 10'485'760u);
  EXPECT_EQ(read(path), "b");

  // A second rotation replaces the old file: one old file, never a second.
  log->append(std::string(10'485'760, 'c'));
  // Traced: the current file held "b" (1 byte), and 10'485'760 'c' bytes follow; the old file ends
  // up with "b" plus 10'485'759 'c' bytes, exactly the limit, and the last 'c' starts the new
  // current file.
  std::string old = read(scratch / old_name);
  EXPECT_EQ(old.size(), 10'485'760u);
  EXPECT_EQ(old.substr(0, 2), "bc");
  EXPECT_EQ(read(path), "c");
  EXPECT_EQ(entries(scratch.path()), (std::set<std::string>{"vizive-zezo.log", old_name}));
}

TEST(RunToExitTest, TurnsEveryOutcomeIntoAnExitStatusAndAReport) {
  struct Case {
    std::string name;
    std::function<support::Result<void>()> body;
    int status;
    std::string report_pattern;  // a POSIX extended regular expression over the whole report
  };
  // Returned errors map to 1 with a context-then-cause report; faults and every escaped exception,
  // whatever its type, map to 101 with an "internal fault at" location line.
  const std::vector<Case> cases = {
      {"success", [] { return support::Ok(); }, 0, ""},
      {"error",
       []() -> support::Result<void> {
         return support::Error("Permission denied (os error 13)").context("failed to open the netlink event socket");
       },
       1,
       "Error: failed to open the netlink event socket\n\nCaused by:\n    Permission denied \\(os error 13\\)\n"},
      {"internal fault",
       []() -> support::Result<void> { VZ_FAULT("a broken promise"); },
       101, "internal fault at .*startup_test\\.cpp:[0-9]+:\na broken promise\n"},
      {"system error",
       []() -> support::Result<void> {
         // The expected location for thrown exceptions is startup.cpp, where `run_to_exit` catches
         // them; `VZ_FAULT` above reports the test file's own line instead.
         throw std::system_error(std::make_error_code(std::errc::too_many_files_open), "signal_set_service pipe");
       },
       101, "internal fault at .*startup\\.cpp:[0-9]+:\nuncaught exception: signal_set_service pipe: .+\n"},
      {"other exception", []() -> support::Result<void> { throw std::runtime_error("boom"); }, 101,
       "internal fault at .*startup\\.cpp:[0-9]+:\nuncaught exception: boom\n"},
      {"not an exception class", []() -> support::Result<void> { throw 7; }, 101,
       "internal fault at .*startup\\.cpp:[0-9]+:\nuncaught exception of an unknown type\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExitOutcome outcome = run_to_exit(c.body);
    EXPECT_EQ(outcome.status, c.status);
    // `MatchesRegex` must match the whole report, so the success case's empty pattern requires an
    // empty report.
    EXPECT_THAT(outcome.report, MatchesRegex(c.report_pattern));
  }
}

}  // namespace
}  // namespace dazovo_usbd
