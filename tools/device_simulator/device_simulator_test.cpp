/*
 * Tests the device simulator at two levels. The pure functions for option parsing, reply framing,
 * splitting and request summaries are checked against literal inputs and expected hex. The built
 * simulator program is started in a link's device namespace and driven over a real IPv6 socket
 * from the host end. Bytes are compared as upper-case, space-separated hex strings from `hex`, so
 * a failure prints both sides readably. The process fixture creates a fresh link and record file
 * for each test, starts the simulator with the device name and that record path prepended, then
 * reads the record file back to check what the simulator saw.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "device_link.h"
#include "options.h"
#include "replies.h"
#include "request_record.h"

namespace device_simulator {
namespace {

using std::chrono::milliseconds;

// Formats each byte as two upper-case hex digits, separated by single spaces with no trailing
// space; an empty span gives "", which is how these tests express that nothing was sent.
std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

// Each case spells out every Behaviour field, so the defaults the parser leaves in place (reply
// and second Success, one piece, zero delay) are checked too; for example, split:2:0:error keeps
// second at Success.
TEST(DeviceSimulatorOptions, ParsesEveryBehaviour) {
  struct Case {
    std::string text;
    Behaviour expected;
  };
  using K = Behaviour::Kind;
  const std::vector<Case> cases = {
      {"success", {K::Reply, ReplyKind::Success, ReplyKind::Success, 1, milliseconds(0)}},
      {"error", {K::Reply, ReplyKind::Error, ReplyKind::Success, 1, milliseconds(0)}},
      {"unknown", {K::Reply, ReplyKind::Unknown, ReplyKind::Success, 1, milliseconds(0)}},
      {"unexpected", {K::Reply, ReplyKind::Unexpected, ReplyKind::Success, 1, milliseconds(0)}},
      {"token", {K::Reply, ReplyKind::Token, ReplyKind::Success, 1, milliseconds(0)}},
      {"split:4:250", {K::Split, ReplyKind::Success, ReplyKind::Success, 4, milliseconds(250)}},
      {"split:2:0:error", {K::Split, ReplyKind::Error, ReplyKind::Success, 2, milliseconds(0)}},
      {"two:unexpected,success", {K::Two, ReplyKind::Unexpected, ReplyKind::Success, 1, milliseconds(0)}},
      {"close", {K::Close, ReplyKind::Success, ReplyKind::Success, 1, milliseconds(0)}},
      {"silent", {K::Silent, ReplyKind::Success, ReplyKind::Success, 1, milliseconds(0)}},
      {"endless", {K::Endless, ReplyKind::Success, ReplyKind::Success, 1, milliseconds(0)}},
      {"refuse", {K::Refuse, ReplyKind::Success, ReplyKind::Success, 1, milliseconds(0)}},
  };
  for (const auto& c : cases) {
    // The cases share one test, so the input text labels any failure.
    SCOPED_TRACE(c.text);
    auto parsed = parse_behaviour(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().chain();
    EXPECT_EQ(*parsed, c.expected);
  }
}

// Covers each failure path: empty and misspelled names, zero pieces, a missing delay, a
// non-numeric count, an unknown reply, a `two:` lacking the comma or ending at it, and a negative
// delay, which from_chars refuses for an unsigned type.
TEST(DeviceSimulatorOptions, RejectsMalformedBehaviours) {
  for (std::string text : {"", "succes", "split:0:10", "split:3", "split:x:1", "split:2:1:nope",
                           "two:success", "two:success,", "split:2:-1"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_behaviour(text);
    ASSERT_FALSE(parsed.ok());
    // Whatever the inner cause, message() is the outer "invalid behaviour" context; the specific
    // cause only appears in the error chain.
    EXPECT_EQ(parsed.error().message(), fmt::format("invalid behaviour {:?}", text));
  }
}

// The runs 2=close and 1=error cover connections 1–2 and 3; connections 4 and 5 fall through to
// --behaviour silent.
TEST(DeviceSimulatorOptions, RunsOfConnectionsThenTheDefault) {
  auto options = parse_options({"--interface", "veth1", "--first", "2=close", "--first",
                                "1=error", "--behaviour", "silent", "--record", "/tmp/r",
                                "--error-text", "busy"});
  ASSERT_TRUE(options.ok()) << options.error().chain();
  // parse_options returns an empty optional only for --help, so a value must be present here.
  ASSERT_TRUE(options->has_value());
  const Options& o = **options;
  EXPECT_EQ(o.interface, "veth1");
  EXPECT_EQ(o.record_path, "/tmp/r");
  EXPECT_EQ(o.error_text, "busy");
  std::vector<Behaviour::Kind> kinds;
  for (unsigned n = 1; n <= 5; ++n) kinds.push_back(o.behaviour_for(n).kind);
  using K = Behaviour::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::Close, K::Close, K::Reply, K::Silent, K::Silent}));
  // Connection 3 lies in the 1=error run: a Reply kind whose reply is Error.
  EXPECT_EQ(o.behaviour_for(3).reply, ReplyKind::Error);
}

TEST(DeviceSimulatorOptions, RejectsBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "--port" is consumed together with "1" and rejected as unknown. "stray" is the last argument,
  // has no value after it and does not start with "--", so it is reported as unexpected rather
  // than as needing a value.
  const std::vector<Case> cases = {
      {{}, "--interface is required"},
      {{"--interface"}, "--interface needs a value"},
      {{"--interface", "x", "--port", "1"}, "unknown option \"--port\""},
      {{"--interface", "x", "stray"}, "unexpected argument \"stray\""},
      {{"--interface", "x", "--first", "3"}, "--first expects K=B, got \"3\""},
      {{"--interface", "x", "--first", "2=refuse"},
       "refuse applies to the whole run: use --behaviour refuse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto parsed = parse_options(c.args);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), c.message);
  }
  // --help gives a successful, empty result even after other options; main turns that into
  // printing the usage and exiting 0.
  auto help = parse_options({"--interface", "x", "--help"});
  ASSERT_TRUE(help.ok());
  EXPECT_FALSE(help->has_value());
}

// Each frame is a 12-byte header (four zero bytes, then the content length as 8 little-endian
// bytes) followed by the envelope; reply_bytes gives nothing for close and endless.
TEST(DeviceSimulatorReplies, FramesEachReply) {
  struct Case {
    Behaviour behaviour;
    std::string error_text;
    std::string expected;
  };
  using K = Behaviour::Kind;
  const std::string success = "00 00 00 00 04 00 00 00 00 00 00 00 2D 02 05 00";
  // The Two case is the Unexpected frame followed directly by the Success frame in one buffer; the
  // Error case frames 4 envelope bytes for the 2-character text.
  const std::vector<Case> cases = {
      {{K::Reply, ReplyKind::Success}, "", success},
      {{K::Reply, ReplyKind::Unknown}, "", "00 00 00 00 00 00 00 00 00 00 00 00"},
      {{K::Reply, ReplyKind::Unexpected}, "", "00 00 00 00 02 00 00 00 00 00 00 00 2D 00"},
      {{K::Reply, ReplyKind::Error}, "no", "00 00 00 00 04 00 00 00 00 00 00 00 11 02 6E 6F"},
      {{K::Reply, ReplyKind::Token}, "no",
       "00 00 00 00 08 00 00 00 00 00 00 00 21 06 11 04 05 02 6E 6F"},
      {{K::Two, ReplyKind::Unexpected, ReplyKind::Success}, "",
       "00 00 00 00 02 00 00 00 00 00 00 00 2D 00 " + success},
      {{K::Close}, "", ""},
      {{K::Endless}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(hex(reply_bytes(c.behaviour, c.error_text)), c.expected);
  }
}

// 200 does not fit one varint byte. The first byte C8 carries the low 7 bits (72) with the
// continuation bit set, and the second byte 00 adds (0+1)×128, giving 72+128 = 200; with the tag
// byte the envelope is 1+2+200 = 203 bytes.
TEST(DeviceSimulatorReplies, ErrorTextLengthIsABijectiveVarint) {
  std::string text(200, 'x');
  auto envelope = reply_envelope(ReplyKind::Error, text);
  ASSERT_EQ(envelope.size(), 203u);
  EXPECT_EQ(hex(std::span(envelope).first(3)), "11 C8 00");
  // kEndlessLength fills all eight length bytes, the header the endless behaviour sends.
  EXPECT_EQ(hex(frame_header(kEndlessLength)), "00 00 00 00 FF FF FF FF FF FF FF FF");
}

// Piece sizes differ by at most one, larger pieces first (10 bytes in 3 pieces gives 4,3,3). More
// pieces than bytes yields one byte per piece rather than empty pieces, and joining the pieces
// must restore the input.
TEST(DeviceSimulatorReplies, SplitsIntoNearlyEqualPieces) {
  std::vector<uint8_t> bytes(10);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  struct Case {
    unsigned pieces;
    std::vector<size_t> sizes;
  };
  for (const auto& c : std::vector<Case>{{1, {10}}, {3, {4, 3, 3}}, {10, std::vector<size_t>(10, 1)},
                                         {25, std::vector<size_t>(10, 1)}}) {
    SCOPED_TRACE(c.pieces);
    auto parts = split_into(bytes, c.pieces);
    std::vector<size_t> sizes;
    std::vector<uint8_t> joined;
    for (auto p : parts) {
      sizes.push_back(p.size());
      joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, bytes);
  }
}

// Parses hex two digits at a time with no separators; a trailing odd digit is ignored, and a
// non-hex pair makes std::stoi throw.
std::vector<uint8_t> bytes_of(std::string_view hex_text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex_text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex_text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// record_line must join the connection number, the content hex exactly as given and the summary.
// Empty content summarizes as Unknown, and content cut short reports the decoder's error in
// quotes.
TEST(DeviceSimulatorRecord, SummarizesEachRequest) {
  struct Case {
    std::string content;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"29240522050506AC1FFFFE041E050506AC1FFFFD050705050601010101010705050608080808",
       "ProvisionNetwork device_ip=172.31.255.254 prefix_len=30 gateway=172.31.255.253 "
       "dns_servers=[1.1.1.1, 8.8.8.8]"},
      // No device_ip, no DNS servers: prefix_len then gateway.
      {"290B0509081E050506C0A80001", "ProvisionNetwork device_ip=0.0.0.0 prefix_len=30 "
                                     "gateway=192.168.0.1 dns_servers=[]"},
      {"2900", "Usb(Unknown)"},
      {"", "Unknown"},
      {"2905", "undecodable error=\"failed to decode Bilrost message: Request.Usb: message or "
               "region truncated\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto content = bytes_of(c.content);
    EXPECT_EQ(summarize_request(content), c.summary);
    EXPECT_EQ(record_line(4, content), "connection=4 content=" + c.content + " request=" + c.summary);
  }
}

// The simulator as a process on a real link, driven by a plain socket from the host end.
class DeviceSimulatorProcess : public ::testing::Test {
 protected:
  // A new link per test gives each simulator its own namespace. The record file name carries the
  // pid, and any leftover file is removed because the simulator appends to it.
  void SetUp() override {
    auto link = vz_testing::DeviceLink::create();
    ASSERT_TRUE(link.ok()) << link.error().chain();
    link_ = std::move(*link);
    record_path_ = ::testing::TempDir() + fmt::format("simulator-record-{}.txt", ::getpid());
    ::unlink(record_path_.c_str());
  }
  void TearDown() override { ::unlink(record_path_.c_str()); }

  // Prepends the link's device end and the record path. An ASSERT in this void helper only leaves
  // the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test.
  void start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--interface", link_->device_name(), "--record", record_path_});
    auto sim = vz_testing::SimulatorProcess::start(*link_, VZ_DEVICE_SIMULATOR_PATH, args);
    ASSERT_TRUE(sim.ok()) << sim.error().chain();
    simulator_ = std::move(*sim);
  }

  // Connects to [fe80::1%host]:9999; returns the socket or -errno.
  int connect_to_device() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(9999);
    // fe80::1 is link-local, so the host end's interface index must be given as the scope id for
    // the kernel to know which link to use.
    address.sin6_scope_id = link_->host_index();
    ::inet_pton(AF_INET6, "fe80::1", &address.sin6_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      // errno is saved before close, which may overwrite it.
      int error = errno;
      ::close(fd);
      return -error;
    }
    return fd;
  }

  // Sends one framed request and reads until the device closes the connection.
  std::vector<uint8_t> exchange(const std::vector<uint8_t>& content) {
    return exchange_raw(frame(content));
  }

  // Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
  // value. A failed connect returns an empty reply, which then mismatches the expected hex.
  std::vector<uint8_t> exchange_raw(const std::vector<uint8_t>& request) {
    int fd = connect_to_device();
    EXPECT_GE(fd, 0) << std::strerror(-fd);
    if (fd < 0) return {};
    // MSG_NOSIGNAL makes a send on a connection the device already closed fail with an error
    // instead of raising SIGPIPE, which would kill the test.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::vector<uint8_t> received;
    uint8_t buf[256];
    // Reading stops at end of stream (0) or on an error, so a reply written in several pieces
    // arrives whole, while a silent device would block here.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) received.insert(received.end(), buf, buf + n);
    ::close(fd);
    return received;
  }

  // Returns one string per record line; a missing file gives an empty vector.
  std::vector<std::string> record() const {
    std::ifstream in(record_path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::unique_ptr<vz_testing::DeviceLink> link_;
  std::unique_ptr<vz_testing::SimulatorProcess> simulator_;
  std::string record_path_;
};

// Connection 1 takes the two:error,success run and connection 2 the close run. Connection 3 falls
// to the default split reply, which arrives in three writes but is reassembled because exchange
// reads until close.
TEST_F(DeviceSimulatorProcess, AnswersEachConnectionAsToldAndRecordsItsRequest) {
  ASSERT_NO_FATAL_FAILURE(start({"--first", "1=two:error,success", "--first", "1=close",
                                 "--error-text", "busy", "--behaviour", "split:3:20:unexpected"}));
  EXPECT_EQ(simulator_->ready_line(),
            fmt::format("ready: listening on [fe80::1%{}]:9999", link_->device_name()));

  // The error frame declares 6 bytes: the tag, the length 4 and the four bytes of "busy".
  EXPECT_EQ(hex(exchange({0x11, 0x00})),
            "00 00 00 00 06 00 00 00 00 00 00 00 11 04 62 75 73 79 "
            "00 00 00 00 04 00 00 00 00 00 00 00 2D 02 05 00");
  // The close behaviour sends nothing, yet the empty request is still recorded.
  EXPECT_EQ(hex(exchange({})), "");
  EXPECT_EQ(hex(exchange({0x1D, 0x02, 0x04, 0x03})), "00 00 00 00 02 00 00 00 00 00 00 00 2D 00");

  auto lines = record();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "connection=1 content=1100 request=SerialNumber");
  EXPECT_EQ(lines[1], "connection=2 content= request=Unknown");
  EXPECT_EQ(lines[2], "connection=3 content=1D020403 request=ApiVersion version=3");

  // SIGTERM ends the simulator with exit status 0, as the usage text states.
  int status = simulator_->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The first 12 bytes fail the frame-header check and are recorded as unframed. The second header
// declares 0x00100001 = 1048577 bytes, one more than 1 MiB, and is recorded as oversized. Both
// connections close without a reply even though the behaviour is success.
TEST_F(DeviceSimulatorProcess, RecordsWhatIsNotAnAcceptableFrameAndClosesWithoutReply) {
  ASSERT_NO_FATAL_FAILURE(start({"--behaviour", "success"}));
  EXPECT_EQ(hex(exchange_raw(bytes_of("0102030405060708090A0B0C"))), "");
  EXPECT_EQ(hex(exchange_raw(bytes_of("00000000" "0100100000000000"))), "");
  EXPECT_THAT(record(), ::testing::ElementsAre(
                            "connection=1 content=0102030405060708090A0B0C request=unframed",
                            "connection=2 content=000000000100100000000000 request=oversized "
                            "length=1048577"));
}

// refuse prints its own ready line and never listens on port 9999, so the host's connect fails
// with ECONNREFUSED, returned as -errno.
TEST_F(DeviceSimulatorProcess, RefuseNeverListens) {
  ASSERT_NO_FATAL_FAILURE(start({"--behaviour", "refuse"}));
  EXPECT_EQ(simulator_->ready_line(),
            fmt::format("ready: refusing connections on {}", link_->device_name()));
  EXPECT_EQ(connect_to_device(), -ECONNREFUSED);
  int status = simulator_->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Reads 3 MiB, well past the 1 MiB request limit; ASSERT_GT fails if the stream ends early. After
// the close, the next connection gets the default success reply, showing the simulator left the
// endless stream.
TEST_F(DeviceSimulatorProcess, EndlessFrameStreamsUntilThePeerCloses) {
  ASSERT_NO_FATAL_FAILURE(start({"--first", "1=endless"}));
  int fd = connect_to_device();
  ASSERT_GE(fd, 0) << std::strerror(-fd);
  auto request = frame(std::vector<uint8_t>{});
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 12);
  std::vector<uint8_t> received;
  uint8_t buf[8192];
  while (received.size() < 3 * 1024 * 1024) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    received.insert(received.end(), buf, buf + n);
  }
  ::close(fd);
  EXPECT_EQ(hex(std::span(received).first(12)), "00 00 00 00 FF FF FF FF FF FF FF FF");
  // The simulator noticed the close and serves the next connection.
  EXPECT_EQ(hex(exchange({})), "00 00 00 00 04 00 00 00 00 00 00 00 2D 02 05 00");
}

}  // namespace
}  // namespace device_simulator
