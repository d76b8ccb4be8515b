/*
 * Tests the sharing backend with a launcher that answers command lines from a script and a fake
 * preferences port that records calls and checks ownership. SharingTest drives sync_sharing and
 * checks the exact commands run, the anchor file's content and modification time, error chains and
 * the applied state through success, failure and retry. PrepareTest checks the order of
 * preferences calls, and that every reference is released and the lock given back on each failure
 * path. Further tests run the preparation against a Linux interface inside a private network
 * namespace, and the commands through the POSIX launcher against shell scripts in a scratch
 * directory.
 */
#include "internet_sharing/macos_internet_sharing.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fcntl.h>
#include <sched.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <cstdio>

#include "platform/network_preferences/fake_network_preferences.h"
#include "platform/network_preferences/linux_network_preferences.h"
#include "platform/process/posix_process_launcher.h"
#include "runtime/runtime.h"
#include "support/testing/scratch_dir.h"

namespace dazovo_usbd::internet_sharing {

namespace {

using platform::ExitStatus;
using platform::FakeNetworkPreferences;
using platform::ProcessOutput;
using support::Error;
using support::Ipv4Address;
using support::Result;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Messages = std::vector<std::string>;

// Drives one awaitable to completion on a private io_context. An exception from the coroutine is
// rethrown out of io.run, so the result is always set when io.run returns.
template <class T>
T run_sync(asio::awaitable<T> awaitable) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(awaitable)); },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  io.run();
  return std::move(*result);
}

// Answers each command line ("program arg arg") as scripted, and records every call in order.
class ScriptedLauncher final : public platform::ProcessLauncher {
 public:
  using Outcome = Result<ProcessOutput>;

  // Replaces any earlier answer for the same line, which lets a case override one command of the
  // fixture's defaults.
  void script(const std::string& command_line, Outcome outcome) {
    scripts_.insert_or_assign(command_line, std::move(outcome));
  }

  asio::awaitable<Outcome> run(const std::string& program,
                               const std::vector<std::string>& args) override {
    // The key is the program and its arguments joined by single spaces, matching the kRoute style
    // constants.
    std::string line = program;
    for (const auto& arg : args) line += " " + arg;
    // Recorded before the hook and the lookup, so unscripted and failing calls also appear in
    // `calls`.
    calls.push_back(line);
    if (on_run) on_run();
    auto it = scripts_.find(line);
    if (it == scripts_.end()) {
      // An unscripted line fails the test but still returns an error, so the backend's error path
      // runs.
      ADD_FAILURE() << "unscripted command: " << line;
      co_return Error("unscripted command");
    }
    co_return it->second;
  }

  std::vector<std::string> calls;
  std::function<void()> on_run;

 private:
  std::map<std::string, Outcome> scripts_;
};

// A process that exited with `code`. killed gives one ended by `signal`, and launch_error gives a
// launch that never produced output.
ProcessOutput exited(int code, std::string out = "", std::string err = "") {
  return ProcessOutput{ExitStatus{code, std::nullopt, false}, std::move(out), std::move(err)};
}

ProcessOutput killed(int signal, std::string out = "", std::string err = "") {
  return ProcessOutput{ExitStatus{std::nullopt, signal, false}, std::move(out), std::move(err)};
}

Result<ProcessOutput> launch_error(int errno_value) { return Error::from_errno(errno_value); }

// These match the backend's command lines under the default program paths, which the fixture
// leaves unchanged.
constexpr const char* kRoute = "/sbin/route -n get default";
constexpr const char* kSysctl = "/usr/sbin/sysctl -w net.inet.ip.forwarding=1";
constexpr const char* kEnablePf = "/sbin/pfctl -E";
constexpr const char* kFlush = "/sbin/pfctl -a com.apple/vizive-zezo -F nat";

// Only the "interface:" line matters to the backend. The other lines, with their own colons and
// trailing blank, must be passed over.
std::string route_output(const std::string& interface) {
  return "   route to: default\n"
         "destination: default\n"
         "       mask: default\n"
         "    gateway: 192.0.2.1\n"
         "  interface: " +
         interface +
         "\n"
         "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
         " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
         "       0         0         0         0         0         0      1500         0 \n";
}

Ipv4Address ip(const char* text) { return *Ipv4Address::parse(text); }

DownstreamNetworkAssignment link(const std::string& serial, const std::string& name, uint32_t index,
                                 const char* network, uint8_t prefix_len = 30) {
  DownstreamNetworkAssignment assignment;
  assignment.target.serial = serial;
  assignment.target.name = name;
  assignment.target.index = index;
  assignment.network = ip(network);
  assignment.host = Ipv4Address::from_u32(assignment.network.to_u32() + 1);
  assignment.device_ip = Ipv4Address::from_u32(assignment.network.to_u32() + 2);
  assignment.prefix_len = prefix_len;
  return assignment;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_text(const std::string& path, const std::string& text) {
  // The temporary stream writes and closes at the end of the statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

using support::testing::ScratchDir;

class SharingTest : public ::testing::Test {
 protected:
  SharingTest() {
    // Only the anchor paths move into the scratch directory; the program paths keep their defaults
    // so the constant command lines match.
    paths_.anchor_directory = scratch_.path() + "/etc/pf.anchors";
    paths_.anchor_file = paths_.anchor_directory + "/vizive-zezo";
    launcher_->script(kRoute, exited(0, route_output("en0")));
    launcher_->script(kSysctl, exited(0, "net.inet.ip.forwarding: 0 -> 1\n"));
    launcher_->script(kEnablePf, exited(0, "", "pf enabled\n"));
    launcher_->script(kFlush, exited(0));
    // The load line contains the anchor path, so it can only be scripted after the paths are set.
    launcher_->script(load_command(), exited(0));
    // The applied state must be readable while any command runs: the backend holds its mutex only
    // to copy or replace the state.
    launcher_->on_run = [this] { (void)backend_->applied(); };
    // Built last because the backend copies paths_ at construction.
    backend_ = std::make_unique<MacosInternetSharing>(launcher_, preferences_, paths_);
  }

  std::string load_command() const {
    return "/sbin/pfctl -a com.apple/vizive-zezo -N -f " + paths_.anchor_file;
  }
  std::vector<std::string> all_commands() const {
    return {kRoute, kSysctl, kEnablePf, kFlush, load_command()};
  }

  Result<void> sync(const std::vector<DownstreamNetworkAssignment>& links) {
    return run_sync(backend_->sync_sharing(links));
  }

  // Syncs with success and forgets the calls made.
  void share(const std::vector<DownstreamNetworkAssignment>& links) {
    Result<void> result = sync(links);
    // A fatal failure here returns only from share, not from the calling test.
    ASSERT_TRUE(result.ok()) << result.error().chain();
    launcher_->calls.clear();
  }

  static AppliedPfState state_of(const std::vector<DownstreamNetworkAssignment>& links,
                                 const std::string& upstream) {
    AppliedPfState state;
    // Built from the links' networks as they stand, which matches the backend only for networks
    // already aligned to their prefix.
    for (const auto& l : links) state.networks.push_back(Ipv4Net{l.network, l.prefix_len});
    state.upstream = upstream;
    return state;
  }

  ScratchDir scratch_;
  MacosSharingPaths paths_;
  std::shared_ptr<ScriptedLauncher> launcher_ = std::make_shared<ScriptedLauncher>();
  std::shared_ptr<FakeNetworkPreferences> preferences_ = std::make_shared<FakeNetworkPreferences>();
  std::unique_ptr<MacosInternetSharing> backend_;
};

const DownstreamNetworkAssignment kLinkA = link("0", "en5", 5, "172.31.255.252");
const DownstreamNetworkAssignment kLinkB = link("1", "en6", 6, "172.31.255.248");
const std::string kTwoLinksOnEn0 =
    "nat on en0 from 172.31.255.252/30 to any -> (en0)\n"
    "nat on en0 from 172.31.255.248/30 to any -> (en0)\n";

TEST_F(SharingTest, TwoLinksWriteOneRuleLineEachAndRunTheCommandsInOrder) {
  // A zero umask lets the mode check see exactly the 0777 asked for; the old mask is restored at
  // once.
  mode_t old_umask = ::umask(0);
  Result<void> result = sync({kLinkA, kLinkB});
  ::umask(old_umask);

  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_EQ(launcher_->calls, all_commands());
  EXPECT_EQ(read_file(paths_.anchor_file), kTwoLinksOnEn0);
  EXPECT_EQ(backend_->applied(), state_of({kLinkA, kLinkB}, "en0"));
  // The missing parent came too, and the directory has mode 0777 before the umask.
  struct stat info {};
  ASSERT_EQ(::stat(paths_.anchor_directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0777u);
  // Syncing makes no preferences call.
  EXPECT_TRUE(preferences_->calls().empty());
}

TEST_F(SharingTest, AppliedNetworksAreTruncatedToTheirNetwork) {
  // 241 is 0b11110001; a /29 mask clears the low three bits, leaving 240.
  DownstreamNetworkAssignment odd = link("2", "en7", 7, "172.31.255.241", 29);
  share({odd});
  EXPECT_EQ(backend_->applied()->networks, (std::vector<Ipv4Net>{{ip("172.31.255.240"), 29}}));
}

TEST_F(SharingTest, SameLinksAndUpstreamRunOnlyTheRouteQueryAndTouchNoFile) {
  share({kLinkA, kLinkB});
  // Any directory creation or file write would now fail.
  std::filesystem::remove_all(scratch_.path() + "/etc");
  write_text(scratch_.path() + "/etc", "not a directory");

  Result<void> result = sync({kLinkA, kLinkB});

  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_THAT(launcher_->calls, ElementsAre(kRoute));
  EXPECT_EQ(read_file(scratch_.path() + "/etc"), "not a directory");
  EXPECT_EQ(backend_->applied(), state_of({kLinkA, kLinkB}, "en0"));
}

TEST_F(SharingTest, ChangedLinksOrUpstreamRewriteTheFileAndReloadTheAnchor) {
  struct Case {
    const char* name;
    std::vector<DownstreamNetworkAssignment> links;
    std::string upstream;
    std::string text;
  };
  // Each case starts from {A, B} shared on en0. A new upstream, a new order, a missing link and a
  // changed subnet each count as a change.
  const Case cases[] = {
      {"new upstream", {kLinkA, kLinkB}, "en1",
       "nat on en1 from 172.31.255.252/30 to any -> (en1)\n"
       "nat on en1 from 172.31.255.248/30 to any -> (en1)\n"},
      {"other order", {kLinkB, kLinkA}, "en0",
       "nat on en0 from 172.31.255.248/30 to any -> (en0)\n"
       "nat on en0 from 172.31.255.252/30 to any -> (en0)\n"},
      {"one link fewer", {kLinkB}, "en0", "nat on en0 from 172.31.255.248/30 to any -> (en0)\n"},
      {"other subnet", {kLinkA, link("1", "en6", 6, "172.31.255.244")}, "en0",
       "nat on en0 from 172.31.255.252/30 to any -> (en0)\n"
       "nat on en0 from 172.31.255.244/30 to any -> (en0)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_->script(kRoute, exited(0, route_output("en0")));
    // The route answer is reset first so the share records en0 before the case's upstream is
    // scripted.
    share({kLinkA, kLinkB});
    launcher_->script(kRoute, exited(0, route_output(c.upstream)));

    Result<void> result = sync(c.links);

    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(launcher_->calls, all_commands());
    EXPECT_EQ(read_file(paths_.anchor_file), c.text);
    EXPECT_EQ(backend_->applied(), state_of(c.links, c.upstream));
    launcher_->calls.clear();
  }
}

TEST_F(SharingTest, FileAlreadyHoldingTheTextIsNotRewrittenButEveryCommandRuns) {
  // An earlier attempt wrote the file and then failed to load it.
  launcher_->script(load_command(), exited(1, "", "pfctl: busy\n"));
  // The load fails, so the file holds the new text while the applied state stays empty.
  ASSERT_FALSE(sync({kLinkA, kLinkB}).ok());
  ASSERT_EQ(read_file(paths_.anchor_file), kTwoLinksOnEn0);
  EXPECT_EQ(backend_->applied(), std::nullopt);
  // Any write would move the modification time to now.
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  // Sets both times to a fixed past second; a rewrite would move the modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, paths_.anchor_file.c_str(), old_times, 0), 0);
  launcher_->script(load_command(), exited(0));
  launcher_->calls.clear();

  Result<void> result = sync({kLinkA, kLinkB});

  ASSERT_TRUE(result.ok()) << result.error().chain();
  // Every command runs because the applied state is still empty; only the file write is skipped.
  EXPECT_EQ(launcher_->calls, all_commands());
  struct stat info {};
  ASSERT_EQ(::stat(paths_.anchor_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(read_file(paths_.anchor_file), kTwoLinksOnEn0);
  EXPECT_EQ(backend_->applied(), state_of({kLinkA, kLinkB}, "en0"));
}

TEST_F(SharingTest, AnyOtherFileContentIsReplacedWhole) {
  // Empty, different, longer, one byte short, and a 100000-byte file, of which file_holds reads
  // only the text's length plus one byte.
  const std::string others[] = {
      "",
      "stale\n",
      kTwoLinksOnEn0 + "nat on en0 from 172.31.255.244/30 to any -> (en0)\n",
      kTwoLinksOnEn0.substr(0, kTwoLinksOnEn0.size() - 1),
      std::string(100000, 'x'),
  };
  std::filesystem::create_directories(paths_.anchor_directory);
  for (const std::string& other : others) {
    SCOPED_TRACE(other.substr(0, 60));
    write_text(paths_.anchor_file, other);
    // A new backend per case starts with no applied state, so each sync reaches the file check.
    backend_ = std::make_unique<MacosInternetSharing>(launcher_, preferences_, paths_);

    ASSERT_TRUE(sync({kLinkA, kLinkB}).ok());

    EXPECT_EQ(read_file(paths_.anchor_file), kTwoLinksOnEn0);
  }
}

TEST_F(SharingTest, FileSystemFailuresNameThePathAndKeepTheAppliedState) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Messages messages;
  };
  const std::string etc = scratch_.path() + "/etc";
  // mkdir under a file fails with ENOTDIR. A file at the directory path gives EEXIST, which counts
  // only if a directory is there. A directory at the file path makes the open fail with EISDIR.
  const Case cases[] = {
      {"parent is a file", [&] { write_text(etc, "x"); },
       {"failed to create " + paths_.anchor_directory, "Not a directory (os error 20)"}},
      {"directory is a file",
       [&] {
         std::filesystem::create_directories(etc);
         write_text(paths_.anchor_directory, "x");
       },
       {"failed to create " + paths_.anchor_directory, "File exists (os error 17)"}},
      {"file is a directory", [&] { std::filesystem::create_directories(paths_.anchor_file); },
       {"failed to write " + paths_.anchor_file, "Is a directory (os error 21)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(etc);
    std::filesystem::create_directories(paths_.anchor_directory);
    // Shares one link first so each case can check that a failure keeps that state.
    share({kLinkA});
    std::filesystem::remove_all(etc);
    c.arrange();

    Result<void> result = sync({kLinkA, kLinkB});

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().messages(), c.messages);
    // The route query runs first, so it is the only command before the file failure.
    EXPECT_THAT(launcher_->calls, ElementsAre(kRoute));
    EXPECT_EQ(backend_->applied(), state_of({kLinkA}, "en0"));
    launcher_->calls.clear();
  }
}

TEST_F(SharingTest, FailedCommandsCarryTheirContextAndLeaveTheAppliedStateForARetry) {
  struct Case {
    std::string command;
    Result<ProcessOutput> outcome;
    Messages messages;
  };
  // Each case fails one command by exit, signal or launch error. The flush case shows \xff
  // replaced, tab and quotes escaped, and the inner newline kept as an escape after trimming.
  const Case cases[] = {
      {kSysctl, exited(1, "out\n", "  bad value\n"),
       {"failed to enable IPv4 forwarding",
        "/usr/sbin/sysctl failed with status exit status: 1:\nstdout: \"out\"\nstderr: \"bad value\""}},
      {kSysctl, launch_error(ENOENT),
       {"failed to enable IPv4 forwarding", "failed to launch /usr/sbin/sysctl",
        "No such file or directory (os error 2)"}},
      {kEnablePf, exited(2),
       {"failed to enable PF", "/sbin/pfctl failed with status exit status: 2:\nstdout: \"\"\nstderr: \"\""}},
      {kEnablePf, launch_error(EACCES),
       {"failed to enable PF", "failed to launch /sbin/pfctl", "Permission denied (os error 13)"}},
      {kFlush, exited(1, "\xffok\t\"x\"\n", "line 1\nline 2\n"),
       {"failed to flush NAT rules",
        "/sbin/pfctl failed with status exit status: 1:\nstdout: \"\xEF\xBF\xBDok\\t\\\"x\\\"\"\n"
        "stderr: \"line 1\\nline 2\""}},
      {kFlush, launch_error(ENOENT),
       {"failed to flush NAT rules", "failed to launch /sbin/pfctl",
        "No such file or directory (os error 2)"}},
      {load_command(), exited(1, "", "pfctl: Syntax error in config file: pf rules not loaded\n"),
       {"failed to load macOS NAT rules",
        "/sbin/pfctl failed with status exit status: 1:\nstdout: \"\"\n"
        "stderr: \"pfctl: Syntax error in config file: pf rules not loaded\""}},
      {load_command(), killed(9),
       {"failed to load macOS NAT rules",
        "/sbin/pfctl failed with status signal: 9 (SIGKILL):\nstdout: \"\"\nstderr: \"\""}},
      {load_command(), launch_error(ENOENT),
       {"failed to load macOS NAT rules", "failed to launch /sbin/pfctl",
        "No such file or directory (os error 2)"}},
  };
  const std::vector<std::string> commands = all_commands();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages.back());
    // A new backend per case, so no state remains from the previous case's final sync.
    backend_ = std::make_unique<MacosInternetSharing>(launcher_, preferences_, paths_);
    share({kLinkA});
    launcher_->script(c.command, c.outcome);

    Result<void> result = sync({kLinkA, kLinkB});

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().messages(), c.messages);
    auto failed_at = std::find(commands.begin(), commands.end(), c.command);
    // The calls up to and including the failing one; none after it runs.
    EXPECT_EQ(launcher_->calls, std::vector<std::string>(commands.begin(), failed_at + 1));
    EXPECT_EQ(backend_->applied(), state_of({kLinkA}, "en0"));

    // The same call again runs every step.
    launcher_->script(c.command, exited(0));
    launcher_->calls.clear();
    ASSERT_TRUE(sync({kLinkA, kLinkB}).ok());
    EXPECT_EQ(launcher_->calls, commands);
    EXPECT_EQ(backend_->applied(), state_of({kLinkA, kLinkB}, "en0"));
    EXPECT_EQ(read_file(paths_.anchor_file), kTwoLinksOnEn0);
    launcher_->calls.clear();
  }
}

TEST_F(SharingTest, UpstreamComesFromTheFirstNamedInterfaceLine) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> upstream;  // none: "default route did not report ..."
  };
  // The cases show that the prefix must start the trimmed line, is case-sensitive, and that empty
  // names are skipped. A name is taken when it is the last line without a newline, and CRLF
  // endings are trimmed.
  const Case cases[] = {
      {"route output", route_output("en0"), "en0"},
      {"no space", "interface:en2\n", "en2"},
      {"surrounding blanks", "\t  interface: \t en3  \r\n", "en3"},
      {"crlf lines", "gateway: x\r\ninterface: en4\r\n", "en4"},
      {"no final newline", "interface: utun3", "utun3"},
      {"empty ones passed over", "interface:\ninterface:   \ninterface: en1 \ninterface: en9\n", "en1"},
      {"invalid utf-8 replaced", "interface: en\xff\n", "en\xEF\xBF\xBD"},
      {"only an empty one", "   route to: default\n  interface:\n      flags: <UP>\n", std::nullopt},
      {"case-sensitive", "Interface: en0\n", std::nullopt},
      {"prefix must start the line", "if interface: en0\n", std::nullopt},
      {"no output", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stderr is set but ignored, since the status is success.
    launcher_->script(kRoute, exited(0, c.output, "ignored"));
    Result<std::string> upstream = run_sync(backend_->get_upstream_iface());
    if (c.upstream) {
      ASSERT_TRUE(upstream.ok()) << upstream.error().chain();
      EXPECT_EQ(*upstream, *c.upstream);
    } else {
      ASSERT_FALSE(upstream.ok());
      EXPECT_THAT(upstream.error().messages(),
                  ElementsAre("default route did not report an upstream interface"));
    }
  }
}

TEST_F(SharingTest, RouteQueryFailuresStopTheSyncBeforeAnythingElse) {
  struct Case {
    Result<ProcessOutput> outcome;
    Messages messages;
  };
  // A non-zero status reports stderr even though stdout names en0. A signal's stderr " \xfe\n"
  // becomes the replacement character. A success with only an empty name gives the not-found
  // error, and a launch error gets the inspect context.
  const Case cases[] = {
      {exited(1, "interface: en0\n", "route: writing to routing socket: not in table\n"),
       {"failed to resolve upstream interface from default route: route: writing to routing "
        "socket: not in table"}},
      {killed(15, "", " \xfe\n"),
       {"failed to resolve upstream interface from default route: \xEF\xBF\xBD"}},
      {exited(0, "   route to: default\n  interface:\n"),
       {"default route did not report an upstream interface"}},
      {launch_error(ENOENT),
       {"failed to inspect default route for upstream interface",
        "No such file or directory (os error 2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages.front());
    launcher_->script(kRoute, exited(0, route_output("en0")));
    share({kLinkA});
    launcher_->script(kRoute, c.outcome);
    // The anchor directory is removed so the check below can show that no directory was created.
    std::filesystem::remove_all(scratch_.path() + "/etc");

    Result<void> result = sync({kLinkA, kLinkB});

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().messages(), c.messages);
    EXPECT_THAT(launcher_->calls, ElementsAre(kRoute));
    EXPECT_FALSE(std::filesystem::exists(scratch_.path() + "/etc"));
    EXPECT_EQ(backend_->applied(), state_of({kLinkA}, "en0"));
    launcher_->calls.clear();
  }
}

TEST_F(SharingTest, EmptyListOnlyFlushesEvenWhenNothingWasShared) {
  Result<void> result = sync({});

  ASSERT_TRUE(result.ok()) << result.error().chain();
  // Even with nothing shared, the empty list flushes; it makes no route query.
  EXPECT_THAT(launcher_->calls, ElementsAre(kFlush));
  EXPECT_EQ(backend_->applied(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() + "/etc"));
}

TEST_F(SharingTest, DisableSharingFlushesAndForgetsTheStateButKeepsTheFile) {
  share({kLinkA, kLinkB});

  Result<void> result = run_sync(backend_->disable_sharing());

  ASSERT_TRUE(result.ok()) << result.error().chain();
  // The test expects disable_sharing to run only the flush, clear the state and keep the file.
  EXPECT_THAT(launcher_->calls, ElementsAre(kFlush));
  EXPECT_EQ(backend_->applied(), std::nullopt);
  EXPECT_EQ(read_file(paths_.anchor_file), kTwoLinksOnEn0);

  // Sharing the same links again runs everything; the file is found equal.
  launcher_->calls.clear();
  ASSERT_TRUE(sync({kLinkA, kLinkB}).ok());
  EXPECT_EQ(launcher_->calls, all_commands());
}

TEST_F(SharingTest, FailedFlushOfTheEmptyListKeepsTheAppliedState) {
  share({kLinkA});
  launcher_->script(kFlush, exited(1, "", "busy\n"));

  Result<void> result = sync({});

  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().messages(),
              ElementsAre("failed to flush NAT rules",
                          "/sbin/pfctl failed with status exit status: 1:\nstdout: \"\"\nstderr: \"busy\""));
  // The state from before the failed flush is kept.
  EXPECT_EQ(backend_->applied(), state_of({kLinkA}, "en0"));

  // The old links are then found equal and nothing but the route query runs.
  launcher_->calls.clear();
  ASSERT_TRUE(sync({kLinkA}).ok());
  EXPECT_THAT(launcher_->calls, ElementsAre(kRoute));
}

TEST_F(SharingTest, RunCommandSucceedsOnZeroStatusWhateverTheOutput) {
  launcher_->script("/bin/tool a b", exited(0, "lots\n", "of noise\n"));
  Result<void> result = run_sync(backend_->run_command("/bin/tool", {"a", "b"}));
  EXPECT_TRUE(result.ok());
  EXPECT_THAT(launcher_->calls, ElementsAre("/bin/tool a b"));
}

// --- prepare_downstream_interface ---------------------------------------------------------------

class PrepareTest : public SharingTest {
 protected:
  PrepareTest() {
    // The matching service, on en5, is the second, so it carries index 1 in the fake's names.
    preferences_->services = {
        {"Wi-Fi", "en0", true, true},
        {"USB 10/100 LAN", "en5", true, true},
    };
  }

  Result<void> prepare(const DownstreamNetworkAssignment& assignment) {
    return run_sync(backend_->prepare_downstream_interface(assignment));
  }

  // Every object released, no ownership rule broken, the lock given back.
  void expect_clean() const {
    // No ownership violation, no live object, no held lock, and no command, since preparing uses
    // only the preferences port.
    EXPECT_THAT(preferences_->violations(), ElementsAre());
    EXPECT_EQ(preferences_->live_objects(), 0u);
    EXPECT_FALSE(preferences_->locked());
    EXPECT_THAT(launcher_->calls, ElementsAre());
  }
};

TEST_F(PrepareTest, ConfiguresTheMatchingServiceInOrderAndReleasesEverything) {
  Result<void> result = prepare(kLinkA);

  ASSERT_TRUE(result.ok()) << result.error().chain();
  // The expected order shows that each interface is released during the search. The service is
  // retained before its interface is released, and the array is released before enabling. The
  // protocol is released before the commit, and the service goes before the unlock and then the
  // session.
  EXPECT_THAT(preferences_->calls(),
              ElementsAre("create \"vizive-zezo\"", "lock wait=true", "copy_all_services",
                          "service_interface service[0]", "interface_bsd_name interface[0]",
                          "release interface[0]", "service_interface service[1]",
                          "interface_bsd_name interface[1]", "retain service[1]",
                          "release interface[1]", "release services",
                          "set_service_enabled service[1] true", "service_name service[1]",
                          "copy_ipv4_protocol service[1]",
                          "set_protocol_configuration protocol[1] \"Manual\" [\"172.31.255.253\"] "
                          "[\"255.255.255.252\"]",
                          "release protocol[1]", "commit", "apply", "refresh_interface \"en5\"",
                          "release service[1]", "unlock", "release preferences"));
  expect_clean();
}

TEST_F(PrepareTest, TheMaskFollowsThePrefixLength) {
  struct Case {
    uint8_t prefix_len;
    const char* mask;
  };
  // 30 gives .252, the zero prefix gives all zeros through its special case, and 32 gives all
  // ones.
  const Case cases[] = {{30, "255.255.255.252"}, {0, "0.0.0.0"}, {1, "128.0.0.0"},
                        {24, "255.255.255.0"},   {31, "255.255.255.254"}, {32, "255.255.255.255"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    preferences_->clear_calls();
    DownstreamNetworkAssignment assignment = link("0", "en5", 5, "172.31.255.252");
    assignment.prefix_len = c.prefix_len;
    ASSERT_TRUE(prepare(assignment).ok());
    EXPECT_THAT(preferences_->calls(),
                ::testing::Contains(fmt::format("set_protocol_configuration protocol[1] \"Manual\" "
                                                "[\"172.31.255.253\"] [\"{}\"]",
                                                c.mask)));
    expect_clean();
  }
}

TEST_F(PrepareTest, TheFirstOfTwoServicesOnOneInterfaceIsConfigured) {
  preferences_->services = {
      {"Wi-Fi", "en0", true, true},
      {"First LAN", "en5", true, true},
      {"Second LAN", "en5", true, true},
  };

  ASSERT_TRUE(prepare(kLinkA).ok());

  EXPECT_THAT(preferences_->calls(), ::testing::Contains("set_service_enabled service[1] true"));
  for (const std::string& call : preferences_->calls()) {
    // No call names index 2, so the search stopped at the first en5 service.
    EXPECT_EQ(call.find("[2]"), std::string::npos) << call;
  }
  expect_clean();
}

TEST_F(PrepareTest, ServicesWithoutInterfaceOrBsdNameArePassedOver) {
  // The first service has no interface and the second an interface without a BSD name; both are
  // passed over and the third is configured.
  preferences_->services = {
      {"VPN", std::nullopt, false, true},
      {"Bridge", std::nullopt, true, true},
      {"USB LAN", "en5", true, true},
  };

  ASSERT_TRUE(prepare(kLinkA).ok());

  EXPECT_THAT(preferences_->calls(),
              ::testing::IsSupersetOf({"service_interface service[0]", "release interface[1]",
                                       "set_service_enabled service[2] true"}));
  expect_clean();
}

TEST_F(PrepareTest, EveryFailureIsReportedUnderTheOuterContextAndCleansUp) {
  using Services = std::vector<FakeNetworkPreferences::Service>;
  using Failures = FakeNetworkPreferences::Failures;
  const std::string outer = "failed to configure downstream macOS network service for en5";
  const Services usual = {{"Wi-Fi", "en0", true, true}, {"USB LAN", "en5", true, true}};
  const Messages release_all = {"release service[1]", "unlock", "release preferences"};
  struct Case {
    const char* name;
    Services services;
    std::function<void(Failures&)> inject;
    Messages messages;
    std::string failing_call;
    // calls_after shows what runs after the failing call. A failed create runs nothing, a failed
    // lock releases only the session, and a lookup failure unlocks and releases the session.
    Messages calls_after;  // releases and the unlock, which must follow a successful lock
  };
  const auto none = [](Failures&) {};
  const Case cases[] = {
      {"no session", usual, [](Failures& f) { f.create = true; },
       {outer, "SCPreferencesCreate failed"}, "create \"vizive-zezo\"", {}},
      {"lock", usual, [](Failures& f) { f.lock = true; }, {outer, "SCPreferencesLock failed"},
       "lock wait=true", {"release preferences"}},
      {"no service", {{"Wi-Fi", "en0", true, true}, {"Other", "en50", true, true}}, none,
       {outer, "failed to locate macOS network service for interface en5",
        "no macOS network service found for BSD interface en5"},
       "release services", {"unlock", "release preferences"}},
      {"no service array", usual, [](Failures& f) { f.copy_all_services = true; },
       {outer, "failed to locate macOS network service for interface en5",
        "no macOS network service found for BSD interface en5"},
       "copy_all_services", {"unlock", "release preferences"}},
      {"enable", usual, [](Failures& f) { f.set_service_enabled = true; },
       {outer, "failed to enable macOS network service", "SCNetworkServiceSetEnabled failed"},
       "set_service_enabled service[1] true", release_all},
      {"no IPv4 protocol", {{"Wi-Fi", "en0", true, true}, {"USB LAN", "en5", true, false}}, none,
       {outer, "network service USB LAN for interface en5 does not expose an IPv4 protocol"},
       "copy_ipv4_protocol service[1]", release_all},
      {"unnamed without IPv4", {{"Wi-Fi", "en0", true, true}, {std::nullopt, "en5", true, false}},
       none, {outer, "network service <unnamed> for interface en5 does not expose an IPv4 protocol"},
       "copy_ipv4_protocol service[1]", release_all},
      {"set configuration", usual, [](Failures& f) { f.set_protocol_configuration = true; },
       {outer, "SCNetworkProtocolSetConfiguration failed for network service USB LAN on interface en5"},
       "release protocol[1]", release_all},
      {"unnamed set configuration", {{std::nullopt, "en5", true, true}},
       [](Failures& f) { f.set_protocol_configuration = true; },
       {outer, "SCNetworkProtocolSetConfiguration failed for network service <unnamed> on interface en5"},
       "release protocol[0]", {"release service[0]", "unlock", "release preferences"}},
      {"commit", usual, [](Failures& f) { f.commit = true; },
       {outer, "SCPreferencesCommitChanges failed"}, "commit", release_all},
      {"apply", usual, [](Failures& f) { f.apply = true; }, {outer, "SCPreferencesApplyChanges failed"},
       "apply", release_all},
      {"refresh", usual, [](Failures& f) { f.refresh_interface = true; },
       {outer, "SCNetworkInterfaceRefreshConfiguration failed"}, "refresh_interface \"en5\"",
       release_all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    preferences_ = std::make_shared<FakeNetworkPreferences>();
    preferences_->services = c.services;
    // A fresh fake per case, with one failure injected before the backend is built on it.
    c.inject(preferences_->fail);
    backend_ = std::make_unique<MacosInternetSharing>(launcher_, preferences_, paths_);

    Result<void> result = prepare(kLinkA);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().messages(), c.messages);
    expect_clean();
    const auto& calls = preferences_->calls();
    auto failing = std::find(calls.begin(), calls.end(), c.failing_call);
    ASSERT_NE(failing, calls.end());
    EXPECT_EQ(Messages(failing + 1, calls.end()), c.calls_after);
  }
}

TEST_F(PrepareTest, ALinkMatchingNoServiceGivesTheThreeLevelChain) {
  preferences_->services = {{"Wi-Fi", "en0", true, true}};
  Result<void> result = prepare(link("0", "en9", 9, "172.31.255.252"));
  ASSERT_FALSE(result.ok());
  // chain joins the three levels outermost first, separated by ": ".
  EXPECT_EQ(result.error().chain(),
            "failed to configure downstream macOS network service for en9: failed to locate macOS "
            "network service for interface en9: no macOS network service found for BSD interface "
            "en9");
  expect_clean();
}

// --- through the Linux network preferences ----------------------------------------------------

std::string command_output(const std::string& command) {
  std::string output;
  // Stderr is merged into the output, and a non-zero status fails the test with the output
  // attached.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command << ": " << output;
  return output;
}

TEST(LinuxPreparationTest, TheLinkEndsUpWithExactlyTheHostAddressAndUp) {
  ScratchDir scratch;
  auto preferences =
      std::make_shared<platform::LinuxNetworkPreferences>(scratch.path() + "/preferences.lock");
  MacosInternetSharing backend(std::make_shared<ScriptedLauncher>(), preferences);
  bool entered = false;
  // The namespace belongs to this thread alone and goes away with it.
  std::thread thread([&] {
    // The namespace is entered on this thread only; without the permission, the test is skipped
    // after the join.
    if (::unshare(CLONE_NEWNET) != 0) return;
    entered = true;
    command_output("ip link add vzsa type veth peer name vzsb");
    command_output("ip addr add 192.0.2.1/24 dev vzsa");

    Result<void> result = run_sync(backend.prepare_downstream_interface(
        link("0", "vzsa", 2, "172.31.255.252")));

    ASSERT_TRUE(result.ok()) << result.error().chain();
    std::string addresses = command_output("ip -4 -o addr show dev vzsa");
    EXPECT_THAT(addresses, ::testing::HasSubstr(" inet 172.31.255.253/30 "));
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), '\n'), 1) << addresses;
    EXPECT_THAT(command_output("ip -o link show dev vzsa"), ::testing::HasSubstr(",UP"));

    Result<void> missing = run_sync(backend.prepare_downstream_interface(
        link("1", "vz-none", 3, "172.31.255.248")));
    ASSERT_FALSE(missing.ok());
    // Only the outermost message is checked.
    EXPECT_EQ(missing.error().message(),
              "failed to configure downstream macOS network service for vz-none");
  });
  thread.join();
  if (!entered) GTEST_SKIP() << "no network namespace";
  // Checked after the join, once both preparations have unwound.
  EXPECT_EQ(preferences->live_objects(), 0u);
}

// --- through the real process launcher ----------------------------------------------------------

// Stand-ins for route, sysctl and pfctl: each appends its name and arguments to `calls` and
// answers as the files of the scratch directory tell it.
class StandInPrograms {
 public:
  StandInPrograms() {
    bin_ = scratch_.path() + "/bin";
    std::filesystem::create_directories(bin_);
    // Each script logs "name args" to the calls file. Marker files make route fail, make the load
    // ($3 is -N) fail, or make the flush ($3 is -F) kill itself with SIGKILL.
    write_script("route",
                 "if [ -e " + scratch_.path() + "/route-fails ]; then\n"
                 "  echo 'route: writing to routing socket: not in table' >&2; exit 1\n"
                 "fi\n"
                 "printf '   route to: default\\n  interface: vzup0\\n      flags: <UP,DONE>\\n'\n");
    write_script("sysctl", "echo 'net.inet.ip.forwarding: 0 -> 1'\n");
    write_script("pfctl",
                 "if [ \"$3\" = -N ] && [ -e " + scratch_.path() + "/load-fails ]; then\n"
                 "  echo 'loading rules'; echo 'pfctl: Syntax error in config file' >&2; exit 1\n"
                 "fi\n"
                 "if [ \"$3\" = -F ] && [ -e " + scratch_.path() + "/flush-killed ]; then\n"
                 "  kill -9 $$\n"
                 "fi\n");
  }

  std::string program(const std::string& name) const { return bin_ + "/" + name; }
  std::string scratch() const { return scratch_.path(); }
  std::string calls() const { return read_file(scratch_.path() + "/calls"); }
  void set(const std::string& marker, bool on) const {
    if (on) write_text(scratch_.path() + "/" + marker, "");
    else std::filesystem::remove(scratch_.path() + "/" + marker);
  }

 private:
  void write_script(const std::string& name, const std::string& body) const {
    write_text(program(name), "#!/bin/sh\necho \"" + name + " $*\" >> " + scratch_.path() +
                                  "/calls\n" + body);
    // owner_all makes the scripts executable for the launcher.
    std::filesystem::permissions(program(name), std::filesystem::perms::owner_all);
  }

  ScratchDir scratch_;
  std::string bin_;
};

TEST(RealLauncherTest, CommandsRunAsProgramsAndTheirOutputsReachTheErrors) {
  StandInPrograms programs;
  MacosSharingPaths paths;
  paths.anchor_directory = programs.scratch() + "/pf.anchors";
  paths.anchor_file = paths.anchor_directory + "/vizive-zezo";
  paths.route_program = programs.program("route");
  paths.sysctl_program = programs.program("sysctl");
  paths.pfctl_program = programs.program("pfctl");
  auto rt = runtime::Runtime::create(2).value();
  MacosInternetSharing backend(std::make_shared<platform::PosixProcessLauncher>(),
                               std::make_shared<FakeNetworkPreferences>(), paths);
  const std::string pfctl = programs.program("pfctl");

  // The first sync runs all five programs in order and stores {A, B} on vzup0.
  Result<void> shared = rt->block_on(backend.sync_sharing({kLinkA, kLinkB}));
  ASSERT_TRUE(shared.ok()) << shared.error().chain();
  EXPECT_EQ(programs.calls(),
            "route -n get default\n"
            "sysctl -w net.inet.ip.forwarding=1\n"
            "pfctl -E\n"
            "pfctl -a com.apple/vizive-zezo -F nat\n"
            "pfctl -a com.apple/vizive-zezo -N -f " + paths.anchor_file + "\n");
  EXPECT_EQ(read_file(paths.anchor_file),
            "nat on vzup0 from 172.31.255.252/30 to any -> (vzup0)\n"
            "nat on vzup0 from 172.31.255.248/30 to any -> (vzup0)\n");
  EXPECT_EQ(backend.applied(), (AppliedPfState{{{ip("172.31.255.252"), 30}, {ip("172.31.255.248"), 30}},
                                               "vzup0"}));

  programs.set("load-fails", true);
  // Fails at the load with the script's stdout and stderr in the message; the state stays {A, B}.
  Result<void> load = rt->block_on(backend.sync_sharing({kLinkB}));
  ASSERT_FALSE(load.ok());
  EXPECT_THAT(load.error().messages(),
              ElementsAre("failed to load macOS NAT rules",
                          pfctl + " failed with status exit status: 1:\nstdout: \"loading rules\"\n"
                                  "stderr: \"pfctl: Syntax error in config file\""));
  programs.set("load-fails", false);

  programs.set("route-fails", true);
  // Fails at the route query, and the stored upstream is unchanged.
  Result<void> route = rt->block_on(backend.sync_sharing({kLinkB}));
  ASSERT_FALSE(route.ok());
  EXPECT_THAT(route.error().messages(),
              ElementsAre("failed to resolve upstream interface from default route: route: "
                          "writing to routing socket: not in table"));
  programs.set("route-fails", false);

  programs.set("flush-killed", true);
  Result<void> flush = rt->block_on(backend.disable_sharing());
  ASSERT_FALSE(flush.ok());
  EXPECT_THAT(flush.error().messages(),
              ElementsAre("failed to flush NAT rules",
                          pfctl + " failed with status signal: 9 (SIGKILL):\nstdout: \"\"\nstderr: \"\""));
  // A killed flush during disable_sharing leaves the state with its upstream in place.
  EXPECT_EQ(backend.applied()->upstream, "vzup0");

  // A missing program fails at launch with ENOENT, under the inspect context.
  std::filesystem::remove(paths.route_program);
  Result<void> missing = rt->block_on(backend.sync_sharing({kLinkB}));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().messages(),
              ElementsAre("failed to inspect default route for upstream interface",
                          "No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace dazovo_usbd::internet_sharing
