#include "platform/process/posix_process_launcher.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/cancellation_token.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace dazovo_usbd::platform {
namespace {

std::unique_ptr<runtime::Runtime> make_runtime() { return runtime::Runtime::create(4).value(); }

support::Result<ProcessOutput> run_sh(runtime::Runtime& rt, const std::string& script,
                                      PosixProcessLauncher::Options options = {}) {
  PosixProcessLauncher launcher(options);
  return rt.block_on(launcher.run("/bin/sh", {"-c", script}));
}

// The two ways a child's exit is awaited: through a pidfd, and by a blocking wait on the blocking
// pool (the path taken on kernels without pidfd_open). The parameter is `without_pidfd`.
class PosixProcessLauncherExit : public ::testing::TestWithParam<bool> {
 protected:
  PosixProcessLauncher::Options options(runtime::BlockingPool* pool = nullptr) const {
    PosixProcessLauncher::Options o;
    o.blocking_pool = pool;
    o.without_pidfd = GetParam();
    return o;
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, PosixProcessLauncherExit, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "BlockingWait" : "Pidfd");
                         });

// A named pipe through which a child reports its pid. Reading blocks until the child has written
// it, so a test knows the child runs without polling for it.
class PidPipe {
 public:
  PidPipe() {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : test) {
      if (c == '/') c = '-';
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("vz-launcher-" + std::to_string(::getpid()) + "-" + test);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "pid").string();
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << errno;
  }
  ~PidPipe() { std::filesystem::remove_all(dir_); }

  // A script that reports its pid, then becomes a program that never ends by itself.
  std::string script() const { return "echo $$ > " + path_ + "; exec sleep infinity"; }

  pid_t read() {
    std::string text;
    std::ifstream(path_) >> text;
    return text.empty() ? -1 : std::stoi(text);
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// The pid names no process any more (a zombie would still be there) and no child of ours.
void expect_gone(pid_t pid) {
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "child " << pid << " still exists";
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_P(PosixProcessLauncherExit, CapturesBothOutputsAndTheExitCode) {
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
    auto result = run_sh(*rt, c.script, options());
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

TEST_P(PosixProcessLauncherExit, ASignalledChildReportsItsSignal) {
  auto rt = make_runtime();
  auto result = run_sh(*rt, "printf before; kill -KILL $$; printf after", options());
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
TEST_P(PosixProcessLauncherExit, LargeOutputsOnBothStreams) {
  auto rt = make_runtime();
  auto result = run_sh(*rt,
                       "head -c 3000000 /dev/zero; head -c 1000001 /dev/zero >&2; "
                       "head -c 70000 /dev/zero; exit 4",
                       options());
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_EQ(result->stdout_data.size(), 3070000u);
  EXPECT_EQ(result->stderr_data.size(), 1000001u);
  EXPECT_EQ(result->stdout_data.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(result->status.code, 4);
}

TEST_P(PosixProcessLauncherExit, ManyConcurrentChildren) {
  auto rt = make_runtime();
  PosixProcessLauncher launcher(options());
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

// Cancelling the wait kills the child and reaps it. Once the blocking pool has finished its jobs
// (a reap queued on it among them), the child's pid is gone.
TEST_P(PosixProcessLauncherExit, CancellingTheRunKillsAndReapsTheChild) {
  using namespace asio::experimental::awaitable_operators;
  PidPipe pid_pipe;
  pid_t pid = -1;
  {
    runtime::BlockingPool pool(4);
    PosixProcessLauncher launcher(options(&pool));
    auto rt = make_runtime();
    runtime::CancellationToken stop;
    auto running = runtime::spawn(
        rt->executor(),
        [](PosixProcessLauncher& l, runtime::CancellationToken t,
           std::string script) -> asio::awaitable<std::size_t> {
          std::vector<std::string> args{"-c", script};
          auto raced = co_await (l.run("/bin/sh", args) || t.cancelled());
          co_return raced.index();
        }(launcher, stop, pid_pipe.script()));
    pid = pid_pipe.read();
    ASSERT_GT(pid, 0) << "the child never reported its pid";
    stop.cancel();
    auto joined = rt->block_on(running.join());
    ASSERT_TRUE(joined.ok()) << joined.error().chain();
    EXPECT_EQ(*joined, 1u);
  }
  expect_gone(pid);
}

// Occupies a thread of a blocking pool until released.
class Blocker final : public runtime::BlockingPool::Job {
 public:
  explicit Blocker(std::shared_future<void> release) : release_(std::move(release)) {}
  void execute() noexcept override { release_.wait(); }

 private:
  std::shared_future<void> release_;
};

// The runtime goes away while a run awaits a child that never ends by itself. The awaiting frame
// is destroyed without being resumed; the child is killed and reaped all the same. On the
// blocking wait's path the reap is done by the job that waits for the child, which outlives the
// frame: with the pool free that job is running when the runtime goes; with the pool busy it is
// still queued then, and starts only after the frame has gone.
TEST_P(PosixProcessLauncherExit, DestroyingTheRuntimeKillsAndReapsTheChild) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy pool" : "free pool");
    PidPipe pid_pipe;
    pid_t pid = -1;
    {
      // Declared first, destroyed last: its destructor finishes every job, the reap among them.
      runtime::BlockingPool pool(1);
      // Destroyed before the pool, so the blocker ends even when an assertion returns early.
      std::promise<void> release;
      if (busy) {
        ASSERT_TRUE(pool.submit(std::make_unique<Blocker>(release.get_future().share())));
        while (pool.queued_jobs() != 0) std::this_thread::yield();
      }
      PosixProcessLauncher launcher(options(&pool));
      // The run's frame refers to these until it is destroyed with the runtime.
      const std::string program = "/bin/sh";
      const std::vector<std::string> args{"-c", pid_pipe.script()};
      auto rt = make_runtime();
      runtime::spawn(rt->executor(), launcher.run(program, args));
      pid = pid_pipe.read();
      ASSERT_GT(pid, 0) << "the child never reported its pid";
      if (GetParam()) {
        // The run now awaits its blocking wait, queued behind the blocker or running.
        if (busy) {
          while (pool.queued_jobs() == 0) std::this_thread::yield();
        } else {
          while (pool.thread_count() == 0) std::this_thread::yield();
        }
      }
      rt.reset();
      release.set_value();
    }
    expect_gone(pid);
  }
}

}  // namespace
}  // namespace dazovo_usbd::platform
