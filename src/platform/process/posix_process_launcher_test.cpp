#include "platform/process/posix_process_launcher.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cancellation_token.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace dazovo_usbd::platform {
namespace {

std::unique_ptr<runtime::Runtime> make_runtime() { return runtime::Runtime::create(4).value(); }

support::Result<ProcessOutput> run_sh(runtime::Runtime& rt, const std::string& script) {
  PosixProcessLauncher launcher;
  return rt.block_on(launcher.run("/bin/sh", {"-c", script}));
}

TEST(PosixProcessLauncher, CapturesBothOutputsAndTheExitCode) {
  auto rt = make_runtime();
  struct Case {
    std::string script;
    std::string out;
    std::string err;
    int code;
  };
  const std::vector<Case> cases = {
      {"printf 'hello\\n'; printf 'oops' >&2; exit 3", "hello\n", "oops", 3},
      {"exit 0", "", "", 0},
      {"printf '\\000\\377binary'; exit 255", std::string("\0\xff", 2) + "binary", "", 255},
      {"printf 'e1\\n' >&2; printf 'o1\\n'; printf 'e2\\n' >&2", "o1\n", "e1\ne2\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = run_sh(*rt, c.script);
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(result->stdout_data, c.out);
    EXPECT_EQ(result->stderr_data, c.err);
    EXPECT_EQ(result->status.code, c.code);
    EXPECT_FALSE(result->status.signal.has_value());
    EXPECT_EQ(result->status.success(), c.code == 0);
  }
}

TEST(PosixProcessLauncher, ArgumentsReachTheProgramVerbatim) {
  auto rt = make_runtime();
  PosixProcessLauncher launcher;
  auto result = rt->block_on(launcher.run("/bin/echo", {"a  b", "$HOME", "*", "'q'"}));
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_EQ(result->stdout_data, "a  b $HOME * 'q'\n");
}

TEST(PosixProcessLauncher, StandardInputIsEmpty) {
  auto rt = make_runtime();
  auto result = run_sh(*rt, "cat; readlink /proc/$$/fd/0");
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_EQ(result->stdout_data, "/dev/null\n");
}

TEST(PosixProcessLauncher, ASignalledChildReportsItsSignal) {
  auto rt = make_runtime();
  auto result = run_sh(*rt, "printf before; kill -KILL $$; printf after");
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_EQ(result->stdout_data, "before");
  EXPECT_FALSE(result->status.code.has_value());
  EXPECT_EQ(result->status.signal, SIGKILL);
  EXPECT_FALSE(result->status.core_dumped);
  EXPECT_FALSE(result->status.success());
  EXPECT_EQ(result->status.to_string(), "signal: 9 (SIGKILL)");
}

TEST(PosixProcessLauncher, WaitStatusTranslation) {
  EXPECT_EQ(exit_status_from_wait_status(1 << 8).to_string(), "exit status: 1");
  auto dumped = exit_status_from_wait_status(SIGSEGV | 0x80);
  EXPECT_EQ(dumped.signal, SIGSEGV);
  EXPECT_TRUE(dumped.core_dumped);
  EXPECT_EQ(dumped.to_string(), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(PosixProcessLauncher, LaunchFailuresAreIoErrors) {
  auto rt = make_runtime();
  PosixProcessLauncher launcher;
  auto not_executable = std::filesystem::temp_directory_path() /
                        ("vz-launcher-noexec-" + std::to_string(::getpid()));
  std::ofstream(not_executable) << "#!/bin/sh\n";
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write);
  struct Case {
    std::string program;
    int error;
  };
  for (const auto& c : std::vector<Case>{{"/nonexistent/vizive-zezo-test", ENOENT},
                                         {not_executable.string(), EACCES},
                                         {"sh", ENOENT}}) {
    SCOPED_TRACE(c.program);
    auto result = rt->block_on(launcher.run(c.program, {}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(), support::Error::from_errno(c.error).chain());
  }
  std::filesystem::remove(not_executable);
  auto nul = rt->block_on(launcher.run("/bin/echo", {std::string("a\0b", 3)}));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().chain(), "nul byte found in provided data");
}

// Outputs far larger than a pipe's buffer on both streams at once: neither read may stall the
// other, or the child blocks on a full pipe and never exits.
TEST(PosixProcessLauncher, LargeOutputsOnBothStreams) {
  auto rt = make_runtime();
  auto result = run_sh(*rt, "head -c 3000000 /dev/zero; head -c 1000001 /dev/zero >&2; "
                            "head -c 70000 /dev/zero; exit 4");
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_EQ(result->stdout_data.size(), 3070000u);
  EXPECT_EQ(result->stderr_data.size(), 1000001u);
  EXPECT_EQ(result->stdout_data.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(result->status.code, 4);
}

TEST(PosixProcessLauncher, ManyConcurrentChildren) {
  auto rt = make_runtime();
  PosixProcessLauncher launcher;
  std::vector<runtime::JoinHandle<support::Result<ProcessOutput>>> tasks;
  constexpr int kChildren = 64;
  for (int i = 0; i < kChildren; ++i) {
    tasks.push_back(runtime::spawn(
        rt->executor(),
        [](PosixProcessLauncher& l, int n) -> asio::awaitable<support::Result<ProcessOutput>> {
          std::vector<std::string> args{"-c", "echo out $0; echo err $0 >&2; exit $(($0 % 7))",
                                        std::to_string(n)};
          co_return co_await l.run("/bin/sh", args);
        }(launcher, i)));
  }
  for (int i = 0; i < kChildren; ++i) {
    SCOPED_TRACE(i);
    auto joined = rt->block_on(tasks[static_cast<std::size_t>(i)].join());
    ASSERT_TRUE(joined.ok()) << joined.error().chain();
    ASSERT_TRUE(joined->ok()) << joined->error().chain();
    const ProcessOutput& output = joined->value();
    EXPECT_EQ(output.stdout_data, "out " + std::to_string(i) + "\n");
    EXPECT_EQ(output.stderr_data, "err " + std::to_string(i) + "\n");
    EXPECT_EQ(output.status.code, i % 7);
  }
}

// A descriptor the parent opened without close-on-exec must still not reach the child.
TEST(PosixProcessLauncher, TheChildInheritsOnlyItsStandardStreams) {
  auto rt = make_runtime();
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto result = run_sh(*rt, "ls /proc/$$/fd");
  ::close(leaky);
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_EQ(result->stdout_data, "0\n1\n2\n");
}

// Cancelling the wait kills the child and reaps it: its pid disappears (a zombie would keep it).
TEST(PosixProcessLauncher, CancellingTheRunKillsAndReapsTheChild) {
  using namespace asio::experimental::awaitable_operators;
  auto rt = make_runtime();
  auto dir = std::filesystem::temp_directory_path() /
             ("vz-launcher-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pid_file = dir / "pid";
  runtime::CancellationToken stop;
  auto running = runtime::spawn(
      rt->executor(),
      [](runtime::CancellationToken t, std::string file) -> asio::awaitable<std::size_t> {
        PosixProcessLauncher launcher;
        std::vector<std::string> args{
            "-c", "echo $$ > " + file + ".tmp; mv " + file + ".tmp " + file + "; exec sleep 60"};
        auto raced = co_await (launcher.run("/bin/sh", args) || t.cancelled());
        co_return raced.index();
      }(stop, pid_file.string()));
  std::string pid_text;
  for (int i = 0; i < 10000 && pid_text.empty(); ++i) {
    std::ifstream(pid_file) >> pid_text;
    if (pid_text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(pid_text.empty()) << "the child never started";
  pid_t pid = std::stoi(pid_text);
  stop.cancel();
  auto joined = rt->block_on(running.join());
  ASSERT_TRUE(joined.ok()) << joined.error().chain();
  EXPECT_EQ(*joined, 1u);
  bool gone = false;
  for (int i = 0; i < 10000 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(gone) << "child " << pid << " still exists";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dazovo_usbd::platform
