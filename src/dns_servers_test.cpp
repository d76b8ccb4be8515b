/*
 * Tests parsing, normalisation, fallback and logging by writing fixture files into a per-test
 * temporary directory and running the coroutines on a two-thread runtime through block_on. The
 * table tests go through detect(), which turns results into strings so expected values can be
 * written as text. The last test uses a FIFO and a one-thread runtime to show that the file is
 * read away from the runtime's threads.
 */
#include "dns_servers.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/log.h"

namespace dazovo_usbd::dns_servers {
namespace {

constexpr const char* kTarget = "dazovo_usbd::dns_servers";

class DnsServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep parallel runs and different tests from
    // sharing fixture files; TearDown removes the directory with everything in it.
    dir_ = std::filesystem::temp_directory_path() /
           ("vz-dns-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // value() assumes the runtime can be created; two threads are enough for these tests.
    runtime_ = runtime::Runtime::create(2).value();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a fixture file and returns its path.
  std::string fixture(const std::string& content, const std::string& name = "resolv.conf") {
    auto path = dir_ / name;
    // Binary mode keeps "\r\n" and bytes that are not UTF-8 exactly as given. The temporary stream
    // flushes and closes at the end of the statement, before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // A failed detection records a non-fatal failure and returns an empty list, so one bad case in a
  // table does not stop the loop over the others.
  std::vector<std::string> detect(const std::string& content) {
    auto result =
        runtime_->block_on(detect_host_dns_servers_from_resolv_conf(fixture(content)));
    // result.error() is only evaluated when the expectation fails, that is, when the result holds
    // an error.
    EXPECT_TRUE(result.ok()) << result.error().chain();
    std::vector<std::string> texts;
    if (result.ok()) {
      for (const auto& address : *result) texts.push_back(address.to_string());
    }
    return texts;
  }

  std::filesystem::path dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

using Texts = std::vector<std::string>;

TEST_F(DnsServersTest, LineRule) {
  struct Case {
    const char* what;
    std::string content;
    Texts expected;
  };
  const std::vector<Case> cases = {
      {"plain lines in order", "nameserver 9.9.9.9\nnameserver 8.8.4.4\n", {"9.9.9.9", "8.8.4.4"}},
      {"blanks, tabs, several separators and a trailing comment",
       " \t nameserver \t  9.9.9.9   # primary resolver\n", {"9.9.9.9"}},
      {"comments, also after leading blanks",
       "#nameserver 1.2.3.4\n;nameserver 1.2.3.5\n   # nameserver 1.2.3.6\n\t;nameserver 1.2.3.7\n",
       {}},
      {"zone suffix rejected, the same address without it accepted",
       "nameserver fe80::1%eth0\nnameserver fe80::2%2\nnameserver fe80::1\n", {"fe80::1"}},
      {"key in other cases or alone",
       "NAMESERVER 1.2.3.4\nNameserver 1.2.3.4\nnameserver\nnameserver   \n", {}},
      {"other keys and near misses",
       "domain example.com\nsearch a b\noptions ndots:1\nnameserverx 1.2.3.4\n"
       "nameserver: 1.2.3.4\nx nameserver 1.2.3.4\n",
       {}},
      {"strict address forms",
       "nameserver 01.2.3.4\nnameserver 1.2.3\nnameserver 256.1.1.1\nnameserver 1.2.3.4.5\n"
       "nameserver [2001:db8::1]\nnameserver 1.2.3.4,5.6.7.8\nnameserver 2001:db8::g\n"
       "nameserver 2001:db8::1\nnameserver ::ffff:1.2.3.4\n",
       {"2001:db8::1", "::ffff:1.2.3.4"}},
      {"last line without a line feed", "nameserver 9.9.9.9\nnameserver 1.0.0.1", {"9.9.9.9", "1.0.0.1"}},
      {"carriage-return line feeds", "nameserver 9.9.9.9\r\n# c\r\nnameserver 1.0.0.1\r\n",
       {"9.9.9.9", "1.0.0.1"}},
      {"Unicode whitespace trims and separates",
       "\xE3\x80\x80nameserver\xC2\xA0" "9.9.9.9\xE2\x80\x83\n", {"9.9.9.9"}},
      {"IPv4 and IPv6 mixed keep their order",
       "nameserver 2001:4860:4860::8888\nnameserver 8.8.8.8\nnameserver 2606:4700:4700::1111\n",
       {"2001:4860:4860::8888", "8.8.8.8", "2606:4700:4700::1111"}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case description to every failure reported in this iteration.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detect(c.content), c.expected);
  }
}

TEST_F(DnsServersTest, CarriageReturnLineFeedsParseLikeLineFeeds) {
  const std::string lf =
      "search lan\nnameserver 10.0.0.1\n ; x\nnameserver fe80::1\nnameserver 10.0.0.2\n";
  std::string crlf;
  // Each '\n' becomes "\r\n". Equal outputs show the carriage return is trimmed, and the second
  // check pins the shared result, with "search" and the indented ';' line both skipped.
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(detect(crlf), detect(lf));
  EXPECT_EQ(detect(lf), (Texts{"10.0.0.1", "fe80::1", "10.0.0.2"}));
}

TEST_F(DnsServersTest, Normalisation) {
  struct Case {
    const char* what;
    std::string content;
    Texts expected;
  };
  const std::vector<Case> cases = {
      {"repeats dropped, first occurrence kept in place",
       "nameserver 8.8.8.8\nnameserver 8.8.8.8\nnameserver 1.1.1.1\n", {"8.8.8.8", "1.1.1.1"}},
      {"IPv4 loopback is the whole 127/8",
       "nameserver 127.0.0.1\nnameserver 127.0.0.53\nnameserver 127.255.255.254\n", {}},
      {"unspecified and IPv6 loopback dropped",
       "nameserver 0.0.0.0\nnameserver ::\nnameserver ::1\nnameserver 9.9.9.9\n", {"9.9.9.9"}},
      {"mapped addresses are neither loopback nor repeats of IPv4 ones",
       "nameserver ::ffff:127.0.0.1\nnameserver 1.2.3.4\nnameserver ::ffff:1.2.3.4\n"
       "nameserver ::ffff:1.2.3.4\n",
       {"::ffff:127.0.0.1", "1.2.3.4", "::ffff:1.2.3.4"}},
      {"link-local, private and public pass",
       "nameserver 169.254.1.1\nnameserver 192.168.1.1\nnameserver fe80::1\nnameserver 10.1.2.3\n"
       "nameserver 2001:db8::53\n",
       {"169.254.1.1", "192.168.1.1", "fe80::1", "10.1.2.3", "2001:db8::53"}},
      {"IPv6 repeats in different spellings",
       "nameserver 2001:DB8:0:0::1\nnameserver 2001:db8::1\n", {"2001:db8::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detect(c.content), c.expected);
  }
}

TEST_F(DnsServersTest, ALoopbackOnlyFileGivesTheFallbackPairSilently) {
  // The capture collects records at debug level and above while it is in scope.
  support::logging::Capture capture("debug");
  auto servers = runtime_->block_on(
      resolve_usb_dns_servers(fixture("nameserver 127.0.0.53\noptions edns0\n")));
  EXPECT_EQ(servers, fallback_dns_servers());
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].to_string(), "1.1.1.1");
  EXPECT_EQ(servers[1].to_string(), "8.8.8.8");
  // The loopback address leaves an empty detected list, which falls back without any log record.
  EXPECT_TRUE(capture.messages(kTarget).empty());
}

TEST_F(DnsServersTest, DetectedServersAreLoggedAndReturned) {
  support::logging::Capture capture("debug");
  auto servers = runtime_->block_on(resolve_usb_dns_servers(
      fixture("nameserver 8.8.8.8\nnameserver 2001:4860:4860:0::8888\nnameserver 1.1.1.1\n")));
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(capture.messages(kTarget),
            (Texts{"using detected host DNS servers for USB bootstrap: "
                   "[8.8.8.8, 2001:4860:4860::8888, 1.1.1.1]"}));
  auto records = capture.records();
  // Exactly one record is expected, so no other debug message may be added on this path.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, support::logging::Level::Debug);
}

TEST_F(DnsServersTest, ReadFailuresAreLoggedAndGiveTheFallbackPair) {
  struct Case {
    const char* what;
    std::string path;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"missing file", (dir_ / "missing").string(), support::Error::from_errno(ENOENT).chain()},
      {"a directory", dir_.string(), support::Error::from_errno(EISDIR).chain()},
      {"not UTF-8", fixture("nameserver 9.9.9.9\n# caf\xE9\n", "latin1"),
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto detected = runtime_->block_on(detect_host_dns_servers(c.path));
    ASSERT_FALSE(detected.ok());
    // The context names /etc/resolv.conf although a fixture path was read.
    EXPECT_EQ(detected.error().chain(), "failed to read /etc/resolv.conf: " + c.cause);

    // The capture starts after the direct detection, so only the record from
    // resolve_usb_dns_servers is checked.
    support::logging::Capture capture("debug");
    auto servers = runtime_->block_on(resolve_usb_dns_servers(c.path));
    EXPECT_EQ(servers, fallback_dns_servers());
    EXPECT_EQ(capture.messages(kTarget),
              (Texts{"failed to detect host DNS servers for USB bootstrap: "
                     "failed to read /etc/resolv.conf: " + c.cause}));
  }
}

TEST(NormalizeDnsServers, KeepsFirstOccurrencesInOrder) {
  auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return support::IpAddress(support::Ipv4Address{{a, b, c, d}});
  };
  auto v6 = [](const char* text) { return support::IpAddress(*support::Ipv6Address::parse(text)); };
  // Mixes loopback, unspecified and repeated addresses of both families; only the three first
  // occurrences of ordinary addresses survive.
  std::vector<support::IpAddress> in = {v4(10, 0, 0, 1), v6("::1"),        v6("fe80::1"),
                                        v4(127, 1, 2, 3), v4(10, 0, 0, 1), v4(0, 0, 0, 0),
                                        v6("fe80::1"),    v6("::"),        v4(10, 0, 0, 2)};
  std::vector<support::IpAddress> want = {v4(10, 0, 0, 1), v6("fe80::1"), v4(10, 0, 0, 2)};
  EXPECT_EQ(normalize_dns_servers(in), want);
}

// The file is a FIFO that only a task on the same single-threaded runtime writes: if the read ran
// on the runtime's thread it would block that thread and the writer could never run.
TEST_F(DnsServersTest, TheFileIsReadOffTheRuntimeThreads) {
  auto fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With one thread, a read running on the runtime would hold the only thread the writing
  // coroutine below could use.
  auto single = runtime::Runtime::create(1).value();
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::vector<std::string> texts;
  std::thread runner([&] {
    auto servers = single->block_on([](std::string path) -> asio::awaitable<std::vector<support::IpAddress>> {
      // Spawning the resolve as its own task lets this coroutine keep running on the same executor
      // and open the writing end.
      auto reading = runtime::spawn(co_await asio::this_coro::executor, resolve_usb_dns_servers(path));
      int fd = -1;
      // A non-blocking open for writing of a FIFO fails with ENXIO until a reader has it open, so
      // this polls each millisecond until the spawned read has opened the file.
      while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO) {
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await wait.async_wait(asio::use_awaitable);
      }
      if (fd >= 0) {
        std::string_view content = "nameserver 9.9.9.9\n";
        (void)!::write(fd, content.data(), content.size());
        ::close(fd);
      }
      auto joined = co_await reading.join();
      // A failed join yields an empty list, which the final comparison then rejects.
      co_return joined.ok() ? *joined : std::vector<support::IpAddress>{};
    }(fifo));
    // The results and the done flag are handed to the main thread under the mutex; the predicate
    // guards against spurious wakeups.
    std::lock_guard lock(mutex);
    for (const auto& s : servers) texts.push_back(s.to_string());
    done = true;
    finished.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // A sixty-second bound turns a deadlock into a test failure instead of a hang.
    if (!finished.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
      ADD_FAILURE() << "the read blocked the runtime thread";
      // Unblock the reader so the test can end.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  // join waits for block_on to return, so texts is complete before it is compared.
  runner.join();
  EXPECT_EQ(texts, (Texts{"9.9.9.9"}));
}

}  // namespace
}  // namespace dazovo_usbd::dns_servers
