#include "platform/interface_watcher/netlink_interface_watcher.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <semaphore>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/fault.h"
#include "support/log.h"
#include "support/unique_fd.h"

namespace dazovo_usbd::platform {
namespace {

constexpr std::string_view kLogTarget = "dazovo_usbd::platform";

// A dump flagged by the kernel as inconsistent (NLM_F_DUMP_INTR): a change raced with it.
constexpr int kDumpInterrupted = -1;
constexpr int kReadAttempts = 5;
// No rtnetlink datagram comes near this; a bigger one means something is badly wrong.
constexpr size_t kMaxDatagram = size_t{16} << 20;
constexpr size_t kInitialBuffer = 64 * 1024;

using support::UniqueFd;

struct MnlSocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlSocketCloser>;

constexpr size_t nl_align(size_t length) { return (length + 3) & ~size_t{3}; }

uint32_t next_sequence() {
  static std::atomic<uint32_t> counter{0};
  uint32_t seq = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return seq == 0 ? 1 : seq;  // 0 would disable the sequence check
}

// Receives one whole datagram into `buffer`, growing it when the datagram is bigger. Returns the
// datagram's length or a negated errno value.
ssize_t receive_datagram(int fd, std::vector<char>& buffer) {
  for (;;) {
    ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (size < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (static_cast<size_t>(size) > kMaxDatagram) return -EMSGSIZE;
    if (static_cast<size_t>(size) > buffer.size()) buffer.resize(static_cast<size_t>(size));
    ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (received < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (static_cast<size_t>(received) > buffer.size()) return -EMSGSIZE;
    return received;
  }
}

// Calls `visit(attribute)` for every attribute after the family header of `message`. Returns false
// when an attribute overruns the message.
template <class Visit>
bool for_each_attribute(const nlmsghdr* message, size_t family_header_len, Visit&& visit) {
  const char* payload = static_cast<const char*>(mnl_nlmsg_get_payload(message));
  size_t payload_len = message->nlmsg_len - MNL_NLMSG_HDRLEN;
  size_t offset = nl_align(family_header_len);
  while (offset < payload_len) {
    size_t remaining = payload_len - offset;
    const auto* attribute = reinterpret_cast<const nlattr*>(payload + offset);
    if (remaining < sizeof(nlattr) || !mnl_attr_ok(attribute, static_cast<int>(remaining))) return false;
    visit(attribute);
    offset += nl_align(attribute->nla_len);
  }
  return true;
}

std::string_view attribute_bytes(const nlattr* attribute) {
  return {static_cast<const char*>(mnl_attr_get_payload(attribute)), mnl_attr_get_payload_len(attribute)};
}

std::string hardware_address_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 3);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (!text.empty()) text += ':';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

// Returns 0 or an errno value.
int add_link(const nlmsghdr* message, InterfaceMap& interfaces) {
  if (message->nlmsg_type != RTM_NEWLINK) return 0;
  if (message->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) return EBADMSG;
  ifinfomsg header;
  std::memcpy(&header, mnl_nlmsg_get_payload(message), sizeof header);
  if (header.ifi_index <= 0) return EBADMSG;

  const nlattr* name = nullptr;
  const nlattr* address = nullptr;
  bool well_formed = for_each_attribute(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
    switch (mnl_attr_get_type(attribute)) {
      case IFLA_IFNAME: name = attribute; break;
      case IFLA_ADDRESS: address = attribute; break;
      default: break;
    }
  });
  if (!well_formed || name == nullptr) return EBADMSG;

  Interface interface;
  interface.index = static_cast<uint32_t>(header.ifi_index);
  std::string_view name_bytes = attribute_bytes(name);
  interface.name = std::string(name_bytes.substr(0, name_bytes.find('\0')));
  if (address != nullptr) interface.hw_addr = hardware_address_text(attribute_bytes(address));
  interfaces.insert_or_assign(interface.index, std::move(interface));
  return 0;
}

// Returns 0 or an errno value. Addresses of a link the link dump did not list (it appeared
// between the two dumps) are left out; the notification of that link triggers another read.
int add_address(const nlmsghdr* message, InterfaceMap& interfaces) {
  if (message->nlmsg_type != RTM_NEWADDR) return 0;
  if (message->nlmsg_len < mnl_nlmsg_size(sizeof(ifaddrmsg))) return EBADMSG;
  ifaddrmsg header;
  std::memcpy(&header, mnl_nlmsg_get_payload(message), sizeof header);
  size_t address_len;
  if (header.ifa_family == AF_INET) {
    address_len = 4;
  } else if (header.ifa_family == AF_INET6) {
    address_len = 16;
  } else {
    return 0;
  }

  // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on point-to-point links
  // and equals IFA_LOCAL (or stands alone) otherwise.
  const nlattr* local = nullptr;
  const nlattr* address = nullptr;
  bool well_formed = for_each_attribute(message, sizeof(ifaddrmsg), [&](const nlattr* attribute) {
    switch (mnl_attr_get_type(attribute)) {
      case IFA_LOCAL: local = attribute; break;
      case IFA_ADDRESS: address = attribute; break;
      default: break;
    }
  });
  if (!well_formed) return EBADMSG;
  const nlattr* chosen = local != nullptr ? local : address;
  if (chosen == nullptr) return 0;
  std::string_view bytes = attribute_bytes(chosen);
  if (bytes.size() != address_len) return EBADMSG;

  auto it = interfaces.find(header.ifa_index);
  if (it == interfaces.end()) return 0;
  IpRecord record;
  if (address_len == 4) {
    support::Ipv4Address v4;
    std::memcpy(v4.octets.data(), bytes.data(), 4);
    record.ip = v4;
  } else {
    support::Ipv6Address v6;
    std::memcpy(v6.octets.data(), bytes.data(), 16);
    record.ip = v6;
  }
  record.prefix_len = header.ifa_prefixlen;
  it->second.ips.push_back(record);
  return 0;
}

// Sends one dump request and hands every data message of the reply to `visit` until the dump
// ends. Returns 0, an errno value, or kDumpInterrupted.
template <class Visit>
int run_dump(mnl_socket* socket, uint16_t type, const void* family_header, size_t family_header_len,
             std::vector<char>& buffer, Visit&& visit) {
  alignas(nlmsghdr) std::array<char, 128> request{};
  nlmsghdr* message = mnl_nlmsg_put_header(request.data());
  message->nlmsg_type = type;
  message->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  const uint32_t seq = next_sequence();
  message->nlmsg_seq = seq;
  std::memcpy(mnl_nlmsg_put_extra_header(message, family_header_len), family_header, family_header_len);
  if (mnl_socket_sendto(socket, message, message->nlmsg_len) < 0) return errno;

  const uint32_t portid = mnl_socket_get_portid(socket);
  const int fd = mnl_socket_get_fd(socket);
  for (;;) {
    ssize_t received = receive_datagram(fd, buffer);
    if (received < 0) return static_cast<int>(-received);
    const size_t length = static_cast<size_t>(received);
    size_t offset = 0;
    while (offset < length && length - offset >= sizeof(nlmsghdr)) {
      const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer.data() + offset);
      if (reply->nlmsg_len < sizeof(nlmsghdr) || reply->nlmsg_len > length - offset) return EBADMSG;
      offset += nl_align(reply->nlmsg_len);
      if (!mnl_nlmsg_portid_ok(reply, portid) || !mnl_nlmsg_seq_ok(reply, seq)) continue;
      if ((reply->nlmsg_flags & NLM_F_DUMP_INTR) != 0) return kDumpInterrupted;
      switch (reply->nlmsg_type) {
        case NLMSG_DONE: {
          // The kernel may report a dump that failed part-way as a negative status here.
          int status = 0;
          if (reply->nlmsg_len >= mnl_nlmsg_size(sizeof status)) {
            std::memcpy(&status, mnl_nlmsg_get_payload(reply), sizeof status);
          }
          if (status >= 0) return 0;
          return status == INT_MIN ? EPROTO : -status;
        }
        case NLMSG_ERROR: {
          if (reply->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return EBADMSG;
          nlmsgerr error;
          std::memcpy(&error, mnl_nlmsg_get_payload(reply), sizeof error);
          if (error.error == 0) return 0;
          return error.error < 0 && error.error != INT_MIN ? -error.error : EPROTO;
        }
        case NLMSG_NOOP:
        case NLMSG_OVERRUN:
          break;
        default:
          if (int failure = visit(reply); failure != 0) return failure;
          break;
      }
    }
  }
}

support::Error dump_error(int failure, const char* what) {
  if (failure == kDumpInterrupted) return support::Error("the list changed while it was dumped").context(what);
  return support::Error::from_errno(failure).context(what);
}

// One attempt; `interrupted` tells whether a failure was a dump raced by a change.
support::Result<InterfaceMap> read_once(bool& interrupted) {
  interrupted = false;
  MnlSocket socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (socket == nullptr) return support::Error::from_errno(errno).context("failed to open a netlink socket");
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return support::Error::from_errno(errno).context("failed to bind a netlink socket");
  }

  std::vector<char> buffer(kInitialBuffer);
  InterfaceMap interfaces;

  ifinfomsg link_request{};
  link_request.ifi_family = AF_UNSPEC;
  int failure = run_dump(socket.get(), RTM_GETLINK, &link_request, sizeof link_request, buffer,
                         [&](const nlmsghdr* message) { return add_link(message, interfaces); });
  if (failure != 0) {
    interrupted = failure == kDumpInterrupted;
    return dump_error(failure, "failed to dump the links");
  }

  ifaddrmsg address_request{};
  address_request.ifa_family = AF_UNSPEC;
  failure = run_dump(socket.get(), RTM_GETADDR, &address_request, sizeof address_request, buffer,
                     [&](const nlmsghdr* message) { return add_address(message, interfaces); });
  if (failure != 0) {
    interrupted = failure == kDumpInterrupted;
    return dump_error(failure, "failed to dump the addresses");
  }
  return interfaces;
}

class NetlinkWatchHandle final : public WatchHandle {
 public:
  NetlinkWatchHandle(MnlSocket events, UniqueFd stop_read, UniqueFd stop_write,
                     NetlinkInterfaceWatcher::ListReader reader, UpdateCallback callback, InterfaceMap current)
      : events_(std::move(events)),
        stop_read_(std::move(stop_read)),
        stop_write_(std::move(stop_write)),
        reader_(std::move(reader)),
        callback_(std::move(callback)),
        current_(std::move(current)) {}

  NetlinkWatchHandle(const NetlinkWatchHandle&) = delete;
  NetlinkWatchHandle& operator=(const NetlinkWatchHandle&) = delete;

  ~NetlinkWatchHandle() override {
    // The closed write end wakes the thread through a hang-up on the read end.
    stop_write_.reset();
    release();
    if (thread_.joinable()) thread_.join();
    // The callback, with everything it captured, goes with the members below.
  }

  support::Result<void> start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return support::Error::from_error_code(e.code()).context("failed to start the interface watcher thread");
    }
    return support::Ok();
  }

  // Called on the thread calling `watch`; the watcher thread touches neither the callback nor the
  // list until this has returned.
  void report_initial() {
    if (!current_.empty()) callback_(Update{current_, diff_snapshots({}, current_)});
    release();
  }

 private:
  void release() {
    if (!released_) {
      released_ = true;
      go_.release();
    }
  }

  void run() {
    go_.acquire();
    std::vector<char> scratch(8192);
    for (;;) {
      std::array<pollfd, 2> fds{{{events_fd(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        VZ_LOG_ERROR(kLogTarget, "interface watcher stopped: {}", support::Error::from_errno(errno).message());
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        drain(scratch);
        refresh();
      }
    }
  }

  int events_fd() const { return mnl_socket_get_fd(events_.get()); }

  // The notifications only say that something changed; their content is not needed.
  void drain(std::vector<char>& scratch) {
    // Bounded so that a stream of changes still gets the list re-read now and then.
    for (int i = 0; i < 4096; ++i) {
      ssize_t received = ::recv(events_fd(), scratch.data(), scratch.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (received >= 0) continue;
      // ENOBUFS: the kernel dropped notifications; the re-read below covers whatever they said.
      if (errno == EINTR || errno == ENOBUFS) continue;
      return;
    }
  }

  void refresh() {
    support::Result<InterfaceMap> list = reader_();
    if (!list.ok() || *list == current_) return;
    UpdateDiff diff = diff_snapshots(current_, *list);
    current_ = *list;
    callback_(Update{std::move(*list), std::move(diff)});
  }

  MnlSocket events_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  NetlinkInterfaceWatcher::ListReader reader_;
  UpdateCallback callback_;
  InterfaceMap current_;  // the last list reported (or read at start); the watcher thread's own
  std::binary_semaphore go_{0};
  bool released_ = false;  // touched only by the owner's thread
  std::thread thread_;
};

}  // namespace

support::Result<InterfaceMap> read_interface_list() {
  for (int attempt = 1;; ++attempt) {
    bool interrupted = false;
    support::Result<InterfaceMap> list = read_once(interrupted);
    if (list.ok() || !interrupted || attempt == kReadAttempts) return list;
  }
}

NetlinkInterfaceWatcher::NetlinkInterfaceWatcher() : reader_(read_interface_list) {}

NetlinkInterfaceWatcher::NetlinkInterfaceWatcher(ListReader reader) : reader_(std::move(reader)) {}

support::Result<std::unique_ptr<WatchHandle>> NetlinkInterfaceWatcher::watch(UpdateCallback callback) {
  VZ_ASSERT(callback != nullptr, "the interface watcher needs a callback");
  // Subscribed before the first read, so that no change can fall between the read and the
  // subscription.
  MnlSocket events(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (events == nullptr) return support::Error::from_errno(errno).context("failed to open the netlink event socket");
  if (mnl_socket_bind(events.get(), RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR, MNL_SOCKET_AUTOPID) < 0) {
    return support::Error::from_errno(errno).context("failed to subscribe to link and address changes");
  }
  std::array<int, 2> pipe_fds{};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) < 0) {
    return support::Error::from_errno(errno).context("failed to create the interface watcher's stop pipe");
  }
  UniqueFd stop_read(pipe_fds[0]);
  UniqueFd stop_write(pipe_fds[1]);

  support::Result<InterfaceMap> list = reader_();
  if (!list.ok()) return std::move(list).error().context("failed to read the interface list");

  auto handle = std::make_unique<NetlinkWatchHandle>(std::move(events), std::move(stop_read), std::move(stop_write),
                                                     reader_, std::move(callback), std::move(*list));
  if (support::Result<void> started = handle->start(); !started.ok()) return std::move(started).error();
  handle->report_initial();
  return std::unique_ptr<WatchHandle>(std::move(handle));
}

}  // namespace dazovo_usbd::platform
