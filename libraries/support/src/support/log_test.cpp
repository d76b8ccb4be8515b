/*
 * Exercises the logger end to end. `Capture` collects records under a filter and gives the
 * previous logger back when it ends, settings come from `RUST_LOG` and `RUST_LOG_STYLE`, each kind
 * of output meets the style choice, and concurrent writers to one file must keep whole lines in
 * per-thread order. `ScopedEnv` sets variables for one scope only, and `Counted` shows that
 * rejected records never format their arguments. The last test installs a process-wide logger, so
 * it has to run after the others.
 */
#include "support/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "support/rotating_file.h"
#include "support/testing/scratch_dir.h"

namespace support::logging {
namespace {

namespace fs = std::filesystem;

// Sets or removes one environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // The old value is saved before the change so the destructor can put it back, or unset the
  // variable if it was absent; only the name pointer is kept, so it must outlive the object, as
  // the literals passed here do.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time in its own destructor.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using TempDir = support::testing::ScratchDir;

// Reads the whole file in binary mode so escapes and line endings are compared as written; a file
// that cannot be opened reads as an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts how often it is formatted, to prove filtered records are never formatted.
struct Counted {
  // A pointer, so the formatter can bump a counter the test owns and reads after logging.
  std::atomic<int>* count;
};

}  // namespace
}  // namespace support::logging

// Each format call increments the counter and prints "counted", so a count of zero shows the
// arguments of a rejected record were never formatted.
template <>
struct fmt::formatter<support::logging::Counted> : fmt::formatter<std::string_view> {
  auto format(const support::logging::Counted& c, format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace support::logging {
namespace {

// Matches the shape of a `format_timestamp` result, not a fixed time, since live lines carry the
// current time.
constexpr const char* kTimestamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)";

// `records` keeps each formatted line without its final newline, plus the raw message; `messages`
// joins level, target and message.
TEST(LogTest, CapturedLinesHaveTheLineFormat) {
  Capture capture("trace");
  VZ_LOG_INFO("dazovo_usbd", "service logging to {}", "/var/log/vizive-zezo.log");
  VZ_LOG_WARN("dazovo_usbd::worker", "two\nlines");
  VZ_LOG_ERROR("x", "e");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(RE2::FullMatch(
      records[0].line, std::string(R"(\[)") + kTimestamp +
                           R"( INFO  dazovo_usbd\] service logging to /var/log/vizive-zezo\.log)"))
      << records[0].line;
  EXPECT_TRUE(RE2::FullMatch(records[1].line, std::string(R"(\[)") + kTimestamp +
                                                  R"( WARN  dazovo_usbd::worker\] two\n    lines)"))
      << records[1].line;
  EXPECT_TRUE(
      RE2::FullMatch(records[2].line, std::string(R"(\[)") + kTimestamp + R"( ERROR x\] e)"));
  // The raw message keeps its newline unindented; only the formatted line carries the four-space
  // continuation.
  EXPECT_EQ(records[1].message, "two\nlines");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "INFO dazovo_usbd: service logging to /var/log/vizive-zezo.log",
                                    "WARN dazovo_usbd::worker: two\nlines", "ERROR x: e"}));
}

TEST(LogTest, CaptureAppliesDirectivesAndMessageRegex) {
  // The pattern sees only the formatted message: debug fails the level test before the message is
  // looked at, quiet=off drops an error that contains "keep", and a target named "keep" does not
  // save a message without it.
  Capture capture("info,chatty=trace,quiet=off/keep");
  VZ_LOG_DEBUG("other", "keep: debug is below info");
  VZ_LOG_INFO("other", "keep {}", 1);
  VZ_LOG_INFO("other", "drop: no match");
  VZ_LOG_TRACE("chatty::inner", "keep trace");
  VZ_LOG_ERROR("quiet", "keep but off");
  VZ_LOG_INFO("keep", "the target is not what the regex sees");
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"INFO other: keep 1", "TRACE chatty::inner: keep trace"}));
  // clear empties the collected records but keeps the filter; messages("x") lists only that
  // target's messages, without the level and target prefix.
  capture.clear();
  VZ_LOG_WARN("x", "keep again");
  EXPECT_EQ(capture.messages("x"), (std::vector<std::string>{"keep again"}));
}

TEST(LogTest, FilteredRecordsAreNeverFormatted) {
  std::atomic<int> count = 0;
  Capture capture("warn,loud=trace");
  // Both records fail the level test ("warn" covers "quiet" and "quiet::inner"), so their
  // arguments are never formatted.
  VZ_LOG_INFO("quiet", "{}", Counted{&count});
  VZ_LOG_DEBUG("quiet::inner", "{}", Counted{&count});
  EXPECT_EQ(count, 0);
  // "loud=trace" lets this one through, so the argument is formatted exactly once.
  VZ_LOG_TRACE("loud", "{}", Counted{&count});
  EXPECT_EQ(count, 1);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"TRACE loud: counted"}));
}

// While `inner` lives it receives the records and `outer` gets none of them; after `inner` is
// destroyed, records reach `outer` again.
TEST(LogTest, CaptureRestoresThePreviousLogger) {
  Capture outer("info");
  {
    Capture inner("error");
    VZ_LOG_INFO("t", "to nobody");
    VZ_LOG_ERROR("t", "to inner");
    EXPECT_EQ(inner.messages(), (std::vector<std::string>{"ERROR t: to inner"}));
  }
  VZ_LOG_INFO("t", "to outer");
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"INFO t: to outer"}));
}

TEST(LogTest, SettingsFromEnvironment) {
  struct Case {
    std::optional<std::string> rust_log, rust_log_style;
    std::string filter;
    StyleChoice style;
  };
  // Unset RUST_LOG gives "info", while an empty one stays the empty filter text; the value with
  // raw bytes falls back to "info", and any style text other than the exact words, "Always" and
  // the raw byte included, means Auto.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "info", StyleChoice::Auto},
      {"", "", "", StyleChoice::Auto},  // an empty filter is still the filter
      {"debug,a=trace/x", "always", "debug,a=trace/x", StyleChoice::Always},
      {std::string("dazovo_usbd=\xff\xfe"), "never", "info", StyleChoice::Never},
      {"warn", "Always", "warn", StyleChoice::Auto},
      {"warn", "\xff", "warn", StyleChoice::Auto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    // Both variables are set or removed before the read and restored at the end of each iteration,
    // so no case leaks into the next or into later tests.
    ScopedEnv log("RUST_LOG", c.rust_log);
    ScopedEnv style("RUST_LOG_STYLE", c.rust_log_style);
    LoggerSettings settings = settings_from_environment();
    EXPECT_EQ(settings.filter, c.filter);
    EXPECT_EQ(settings.style, c.style);
  }
}

TEST(LogTest, ColourEnvironmentReadsTheProcessEnvironment) {
  ScopedEnv no_color("NO_COLOR", "1");
  ScopedEnv clicolor("CLICOLOR", std::nullopt);
  // Set but empty must come back as "" rather than nullopt, since rule 1 of `automatic_style`
  // counts an empty CLICOLOR_FORCE as set.
  ScopedEnv force("CLICOLOR_FORCE", "");
  ScopedEnv term("TERM", "dumb");
  ScopedEnv ci("CI", "true");
  ColourEnvironment environment = ColourEnvironment::from_process();
  EXPECT_EQ(environment.no_color, "1");
  EXPECT_EQ(environment.clicolor, std::nullopt);
  EXPECT_EQ(environment.clicolor_force, "");
  EXPECT_EQ(environment.term, "dumb");
  EXPECT_EQ(environment.ci, "true");
}

TEST(LogTest, StyleChoiceMeetsEachOutput) {
  TempDir dir;
  struct Case {
    std::string name;
    StyleChoice choice;
    bool file;       // a RotatingFile, otherwise a descriptor output
    bool automatic;  // the descriptor output's automatic decision
    bool escapes;
  };
  const Case cases[] = {
      {"stderr redirected, automatic", StyleChoice::Auto, false, false, false},
      {"stderr redirected, always", StyleChoice::Always, false, false, true},
      {"stderr terminal, automatic", StyleChoice::Auto, false, true, true},
      {"stderr terminal, never", StyleChoice::Never, false, true, false},
      {"file, automatic", StyleChoice::Auto, true, false, false},
      {"file, always", StyleChoice::Always, true, false, true},
  };
  // Each case writes its own file, so the escape check sees only that case's line.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir / ("out" + std::to_string(n++));
    std::unique_ptr<Output> output;
    int fd = -1;
    if (c.file) {
      output = std::make_unique<RotatingFile>(path);
    } else {
      // A regular file opened as a descriptor lets the test pass the automatic decision directly
      // and read back exactly what was written.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      output = std::make_unique<FileDescriptorOutput>(fd, c.automatic);
    }
    {
      // The logger lives only in this block, so it is gone before the descriptor is closed and the
      // file is read.
      Logger logger(LoggerSettings{"info", c.choice}, std::move(output));
      EXPECT_EQ(logger.styled(), c.escapes);
      logger.emit(Level::Info, "t", "m");
    }
    if (fd >= 0) ::close(fd);
    std::string text = read(path);
    // Under Auto the descriptor follows its automatic flag, while the rotating file is never
    // styled; Always styles both and Never neither.
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.escapes) << text;
    EXPECT_TRUE(RE2::FullMatch(text, ".*m\n")) << text;
  }
}

TEST(LogTest, LoggerAppliesTheMessageRegexToTheFormattedMessage) {
  TempDir dir;
  fs::path path = dir / "log";
  {
    Logger logger(LoggerSettings{"info/^wanted", StyleChoice::Never},
                  std::make_unique<RotatingFile>(path));
    // Debug fails the "info" level before any message test.
    EXPECT_FALSE(logger.enabled(Level::Debug, "t"));
    logger.emit(Level::Info, "t", "wanted line");
    // The target matches "^wanted" but the message does not, so the line is dropped: the pattern
    // is tested on the message only.
    logger.emit(Level::Info, "wanted", "unwanted line");
  }
  EXPECT_TRUE(RE2::FullMatch(read(path),
                             std::string(R"(\[)") + kTimestamp + R"( INFO  t\] wanted line\n)"));
}

TEST(LogTest, DescriptorWriteFailureLosesTheLineOnly) {
  // With SIGPIPE ignored, a write to a pipe with no reader fails with EPIPE instead of ending the
  // process; the previous disposition is restored afterwards.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  FileDescriptorOutput output(fds[1], false);
  // The test passes if this call returns without throwing.
  output.write(Record{Level::Info, "t", "m"}, "line\n");  // EPIPE: dropped, no throw, no signal
  ::close(fds[1]);
  std::signal(SIGPIPE, previous);
}

TEST(LogTest, ConcurrentWritersNeverInterleaveLines) {
  TempDir dir;
  fs::path path = dir / "log";
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  {
    Logger logger(LoggerSettings{"trace", StyleChoice::Never},
                  std::make_unique<RotatingFile>(path, uint64_t{1} << 32));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread writes its own letter 'a' + t at length (i*37 + t*101) % 9000, e.g. thread 1
      // record 2 gets 175 'b's, so a line mixed from two threads shows a wrong letter or length.
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kRecords; ++i) {
          // Lengths up to well past the size of one pipe or page write.
          std::string payload(static_cast<size_t>((i * 37 + t * 101) % 9000),
                              static_cast<char>('a' + t));
          logger.emit(Level::Debug, "writer", fmt::format("thread {} record {} {}", t, i, payload));
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::string text = read(path);
  // next[t] is the record number expected next from thread t, so each thread's records must appear
  // in order even though threads interleave with each other.
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  size_t start = 0;
  RE2 pattern(std::string(R"(\[)") + kTimestamp +
              R"( DEBUG writer\] thread (\d) record (\d+) ([a-h]*))");
  // Every line must end with a newline and fully match the pattern; a torn or merged line fails
  // either the match or the payload check.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(text.data() + start, end - start);
    int t = 0, i = 0;
    std::string payload;
    ASSERT_TRUE(RE2::FullMatch(line, pattern, &t, &i, &payload)) << line.substr(0, 200);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++);  // each thread's records stay in order
    EXPECT_EQ(payload, std::string(static_cast<size_t>((i * 37 + t * 101) % 9000),
                                   static_cast<char>('a' + t)));
    ++lines;
    start = end + 1;
  }
  // The total shows that no line was lost or split in two.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRecords));
}

// Last, since the installed logger stays for the rest of the process.
TEST(LogTest, InstallOnceWithTheDefaultFilter) {
  TempDir dir;
  fs::path path = dir / "log";
  // Default settings let Error and Info through but not Debug, as the file contents below show.
  ASSERT_TRUE(install(LoggerSettings{}, std::make_unique<RotatingFile>(path)));
  // A second install is refused and its output gets nothing, so the "trace" filter never takes
  // effect.
  EXPECT_FALSE(
      install(LoggerSettings{"trace"}, std::make_unique<RotatingFile>(dir / "other")));
  VZ_LOG_ERROR("dazovo_usbd", "error line");
  VZ_LOG_INFO("dazovo_usbd", "info line");
  VZ_LOG_DEBUG("dazovo_usbd", "debug line");
  EXPECT_TRUE(RE2::FullMatch(read(path), std::string(R"(\[)") + kTimestamp +
                                             R"( ERROR dazovo_usbd\] error line\n\[)" + kTimestamp +
                                             R"( INFO  dazovo_usbd\] info line\n)"))
      << read(path);
  EXPECT_EQ(read(dir / "other"), "");
}

}  // namespace
}  // namespace support::logging
