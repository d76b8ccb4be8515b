/*
 * Runs the device simulator's listener. run blocks SIGTERM and SIGINT and reads them through a
 * signal descriptor, binds fe80::1 on the chosen interface, and accepts one connection at a time,
 * numbering them from 1. serve reads one framed request through a Connection, records it, and acts
 * out the Behaviour that Options assigns to that number. Every blocking wait in Connection also
 * watches the signal descriptor, so a signal ends the simulator mid-connection: serve sees
 * Step::Stopped and returns false, and run exits with status 0.
 */
#include "simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "replies.h"
#include "request_record.h"
#include "support/error.h"

namespace device_simulator {
namespace {

// How a blocking step on a connection ended.
enum class Step { Done, PeerClosed, Stopped, Failed };

// Owns one descriptor and closes it on destruction; copying is deleted, so each descriptor is
// closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void say(const std::string& line) { fmt::print(stderr, "vizive-device-simulator: {}\n", line); }

std::string os_error(const std::string& what) {
  return support::Error::from_errno(errno).context(what).chain();
}

const char* behaviour_name(const Behaviour& b) {
  switch (b.kind) {
    case Behaviour::Kind::Reply: return "reply";
    case Behaviour::Kind::Split: return "split reply";
    case Behaviour::Kind::Two: return "two replies";
    case Behaviour::Kind::Close: return "close";
    case Behaviour::Kind::Silent: return "silent";
    case Behaviour::Kind::Endless: return "endless frame";
    case Behaviour::Kind::Refuse: return "refuse";
  }
  return "?";
}

// One accepted connection; every wait also watches the signal descriptor so that SIGTERM ends
// the simulator even in the middle of a connection.
class Connection {
 public:
  Connection(int fd, int signal_fd) : fd_(fd), signal_fd_(signal_fd) {}

  // Waits for `events` on the connection, or for `timeout_ms` (-1: no limit) to pass.
  Step wait(short events, int timeout_ms, short* revents = nullptr) {
    std::array<pollfd, 2> fds{{{fd_, events, 0}, {signal_fd_, POLLIN, 0}}};
    for (;;) {
      int n = ::poll(fds.data(), fds.size(), timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Step::Failed;
      // Slot 1 is the signal descriptor and is checked first, so a pending signal wins over ready
      // data.
      if (fds[1].revents != 0) return Step::Stopped;
      if (revents != nullptr) *revents = fds[0].revents;
      return Step::Done;
    }
  }

  Step read_exact(uint8_t* out, size_t size) {
    size_t got = 0;
    while (got < size) {
      if (Step s = wait(POLLIN, -1); s != Step::Done) return s;
      // MSG_DONTWAIT keeps recv from blocking outside poll, where the signal descriptor would go
      // unwatched; EAGAIN just loops back to wait.
      ssize_t n = ::recv(fd_, out + got, size - got, MSG_DONTWAIT);
      if (n == 0) return Step::PeerClosed;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Step::Failed;
      }
      got += static_cast<size_t>(n);
    }
    return Step::Done;
  }

  Step write_all(std::span<const uint8_t> bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      if (Step s = wait(POLLOUT, -1); s != Step::Done) return s;
      // MSG_NOSIGNAL and the ignored SIGPIPE turn a write to a closed peer into EPIPE, which is
      // reported as PeerClosed.
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno == EPIPE || errno == ECONNRESET ? Step::PeerClosed : Step::Failed;
      }
      sent += static_cast<size_t>(n);
    }
    return Step::Done;
  }

  Step pause(std::chrono::milliseconds delay) {
    std::array<pollfd, 1> fds{{{signal_fd_, POLLIN, 0}}};
    auto ms = static_cast<int>(delay.count());
    for (;;) {
      int n = ::poll(fds.data(), fds.size(), ms);
      if (n < 0 && errno == EINTR) continue;
      // A ready signal ends the pause early as Stopped; otherwise the pause returns Done once the
      // delay has passed.
      return n > 0 ? Step::Stopped : Step::Done;
    }
  }

  // Reads and discards until the peer closes the connection.
  Step wait_for_peer_close() {
    std::array<uint8_t, 4096> sink{};
    for (;;) {
      if (Step s = wait(POLLIN, -1); s != Step::Done) return s;
      ssize_t n = ::recv(fd_, sink.data(), sink.size(), MSG_DONTWAIT);
      if (n == 0) return Step::PeerClosed;
      if (n < 0 && errno != EINTR && errno != EAGAIN) return Step::PeerClosed;
    }
  }

  // Streams filler bytes until the peer closes the connection (or resets it).
  Step stream_forever() {
    std::vector<uint8_t> chunk(64 * 1024, 0x5A);
    std::array<uint8_t, 4096> sink{};
    for (;;) {
      short revents = 0;
      if (Step s = wait(POLLOUT | POLLIN, -1, &revents); s != Step::Done) return s;
      // Incoming data or a hang-up is drained here, so the loop notices the peer leaving; a
      // zero-byte read or a read error ends the stream as PeerClosed.
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t n = ::recv(fd_, sink.data(), sink.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return Step::PeerClosed;
      }
      if ((revents & POLLOUT) != 0) {
        // A short send does no harm: every chunk holds the same filler, so the stream need not
        // resume mid-chunk.
        ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR && errno != EAGAIN) return Step::PeerClosed;
      }
    }
  }

 private:
  int fd_;
  int signal_fd_;
};

struct Request {
  std::vector<uint8_t> content;  // the frame's content, or the header of a frame not accepted
  std::string note;              // why the frame was not accepted
};

Step read_request(Connection& connection, Request& request) {
  std::array<uint8_t, 12> header{};
  if (Step s = connection.read_exact(header.data(), header.size()); s != Step::Done) return s;
  // A frame starts with four zero bytes and an 8-byte little-endian length. Anything else is kept
  // as its 12 header bytes, noted "unframed", and not read further.
  if (header[0] != 0 || header[1] != 0 || header[2] != 0 || header[3] != 0) {
    request.content.assign(header.begin(), header.end());
    request.note = "unframed";
    return Step::Done;
  }
  uint64_t length = 0;
  // Example: bytes 4 to 11 equal to 04 00 00 00 00 00 00 00 give length 4.
  for (int i = 0; i < 8; ++i) length |= uint64_t{header[4 + static_cast<size_t>(i)]} << (8 * i);
  // Lengths above kMaxRequestContent (2^20 bytes) are noted without reading the content, so no
  // buffer of the declared size is allocated.
  if (length > kMaxRequestContent) {
    request.content.assign(header.begin(), header.end());
    request.note = fmt::format("oversized length={}", length);
    return Step::Done;
  }
  request.content.resize(length);
  return connection.read_exact(request.content.data(), request.content.size());
}

void append_record(int record_fd, const std::string& line) {
  if (record_fd < 0) return;
  std::string text = line + "\n";
  // One write per line on an O_APPEND descriptor, so readers never see half a line.
  if (::write(record_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    say(os_error("failed to write the record file"));
  }
}

// Returns false when the simulator must stop.
bool serve(int fd, int signal_fd, unsigned number, const Options& options, int record_fd) {
  Connection connection(fd, signal_fd);
  // The behaviour is fixed by the connection number before any byte is read.
  const Behaviour& behaviour = options.behaviour_for(number);
  Request request;
  Step step = read_request(connection, request);
  // Only a signal stops the simulator. A peer that closes early or a failed read ends just this
  // connection.
  if (step == Step::Stopped) return false;
  if (step != Step::Done) {
    say(fmt::format("connection {}: closed before a whole request arrived", number));
    return true;
  }
  // Rejected frames are recorded with their note in place of a decoded summary.
  std::string line = request.note.empty() ? record_line(number, request.content)
                                          : record_line(number, request.content, request.note);
  append_record(record_fd, line);
  say(fmt::format("{}; answering with {}", line, behaviour_name(behaviour)));
  // A rejected frame gets no reply, whatever the behaviour, and its connection is closed.
  if (!request.note.empty()) return true;

  std::vector<uint8_t> reply = reply_bytes(behaviour, options.error_text);
  switch (behaviour.kind) {
    case Behaviour::Kind::Reply:
    case Behaviour::Kind::Two:
      step = connection.write_all(reply);
      break;
    case Behaviour::Kind::Split: {
      // Example: a Success reply is a 12-byte header plus 4 envelope bytes, 16 in all. With pieces
      // 3 it goes out as 6, 5 and 5 bytes, with the delay before the second and third parts only.
      auto pieces = split_into(reply, behaviour.pieces);
      for (size_t i = 0; i < pieces.size() && step == Step::Done; ++i) {
        if (i > 0) step = connection.pause(behaviour.delay);
        if (step == Step::Done) step = connection.write_all(pieces[i]);
      }
      break;
    }
    // Nothing is written; the connection closes when run's descriptor for it goes out of scope.
    case Behaviour::Kind::Close:
    case Behaviour::Kind::Refuse:
      break;
    case Behaviour::Kind::Silent:
      step = connection.wait_for_peer_close();
      break;
    case Behaviour::Kind::Endless:
      // The header promises 2^64 - 1 bytes, which never finish arriving; filler follows until the
      // peer leaves.
      step = connection.write_all(frame_header(kEndlessLength));
      if (step == Step::Done) step = connection.stream_forever();
      break;
  }
  // PeerClosed and Failed still leave the simulator serving the next connection.
  return step != Step::Stopped;
}

int wait_for_signal(int signal_fd) {
  signalfd_siginfo info{};
  // Consumes one queued signal. A read failure other than EINTR also ends the wait, and in either
  // case the exit status is 0.
  while (::read(signal_fd, &info, sizeof info) < 0 && errno == EINTR) {
  }
  return 0;
}

}  // namespace

int run(const Options& options) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // The signals must be blocked before the signal descriptor is made, so that they queue for it
  // instead of running their default action.
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    say(os_error("failed to block signals"));
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  Fd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (signal_fd.get() < 0) {
    say(os_error("failed to create a signal descriptor"));
    return 1;
  }
  Fd record_fd(options.record_path
                   ? ::open(options.record_path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                   : -1);
  if (options.record_path && record_fd.get() < 0) {
    say(os_error("failed to open the record file " + *options.record_path));
    return 1;
  }

  // Refusing creates no socket, so nothing on this side listens; the process only waits for a
  // signal.
  if (options.refuses()) {
    fmt::print("ready: refusing connections on {}\n", options.interface);
    // The ready line is flushed at once, so a reader of standard output sees it without waiting
    // for the process to exit.
    std::fflush(stdout);
    return wait_for_signal(signal_fd.get());
  }

  unsigned index = ::if_nametoindex(options.interface.c_str());
  if (index == 0) {
    say(os_error("unknown interface " + options.interface));
    return 1;
  }
  Fd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) {
    say(os_error("failed to create the listening socket"));
    return 1;
  }
  int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  // htons puts the port in network byte order. The scope id ties fe80::1 to the chosen interface,
  // because link-local addresses are only unique per link.
  address.sin6_port = htons(kPort);
  address.sin6_scope_id = index;
  ::inet_pton(AF_INET6, "fe80::1", &address.sin6_addr);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    say(os_error(fmt::format("failed to bind [fe80::1%{}]:{}", options.interface, kPort)));
    return 1;
  }
  if (::listen(listener.get(), 16) != 0) {
    say(os_error("failed to listen"));
    return 1;
  }
  fmt::print("ready: listening on [fe80::1%{}]:{}\n", options.interface, kPort);
  std::fflush(stdout);

  unsigned number = 0;
  for (;;) {
    std::array<pollfd, 2> fds{{{listener.get(), POLLIN, 0}, {signal_fd.get(), POLLIN, 0}}};
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      say(os_error("poll failed"));
      return 1;
    }
    // The signal slot is checked before accepting, so a signal wins over a waiting connection, and
    // the exit status is 0.
    if (fds[1].revents != 0) return 0;
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) {
      if (errno != EINTR && errno != ECONNABORTED) say(os_error("accept failed"));
      continue;
    }
    // Numbers start at 1, and a failed accept uses none. The connection's descriptor is closed at
    // the end of each pass, before the next accept.
    if (!serve(connection.get(), signal_fd.get(), ++number, options, record_fd.get())) return 0;
  }
}

}  // namespace device_simulator
