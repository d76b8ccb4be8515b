/*
 * Uses rtnetlink through libmnl to give a link exactly one IPv4 address and to set a link up.
 * `NetlinkSocket` wraps one bound socket and a sequence counter; `request` and `dump` both go
 * through `exchange`, which numbers the message, sends it and reads replies until libmnl reports
 * the acknowledgement or the end of the dump. `set_sole_ipv4_address` dumps all IPv4 addresses,
 * keeps those of its link through `on_address_message` and `on_address_attribute`, deletes every
 * entry that differs from the wanted one, then adds the wanted one with replace semantics.
 * Requests are built in fixed stack buffers by `address_message`.
 */
#include "platform/network_preferences/internal/rtnetlink_ipv4.h"

#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

namespace dazovo_usbd::platform::internal {

namespace {

using support::Error;
using support::Ipv4Address;
using support::Result;

// Large enough for one datagram of an address dump.
constexpr size_t kReceiveBufferSize = 32768;

// Owns the libmnl socket; a moved-from instance holds null so its destructor skips the close, and
// move assignment is deleted.
class NetlinkSocket {
 public:
  static Result<NetlinkSocket> open() {
    mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (nl == nullptr) return Error::from_errno(errno).context("failed to open rtnetlink socket");
    // `MNL_SOCKET_AUTOPID` lets the kernel choose the port id. errno is saved before
    // `mnl_socket_close` so the close cannot overwrite the reported cause.
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
      int error = errno;
      mnl_socket_close(nl);
      return Error::from_errno(error).context("failed to bind rtnetlink socket");
    }
    return NetlinkSocket(nl);
  }

  NetlinkSocket(NetlinkSocket&& other) noexcept
      : nl_(std::exchange(other.nl_, nullptr)), portid_(other.portid_), seq_(other.seq_) {}
  NetlinkSocket& operator=(NetlinkSocket&&) = delete;
  ~NetlinkSocket() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
  }

  // Sends `nlh` asking for an acknowledgement and waits for it. Returns 0, or the errno of the
  // failure or of a negative acknowledgement.
  int request(nlmsghdr* nlh) {
    // With `NLM_F_ACK` the kernel answers success with an error message carrying 0, which
    // `mnl_cb_run` turns into `MNL_CB_STOP`; without it a successful request would get no reply
    // and `exchange` would wait forever.
    nlh->nlmsg_flags |= NLM_F_ACK;
    return exchange(nlh, nullptr, nullptr);
  }

  // Sends the dump request `nlh` and hands every reply message to `callback`.
  int dump(nlmsghdr* nlh, mnl_cb_t callback, void* data) {
    // The kernel ends a dump with `NLMSG_DONE`, which `mnl_cb_run` reports as `MNL_CB_STOP`.
    nlh->nlmsg_flags |= NLM_F_DUMP;
    return exchange(nlh, callback, data);
  }

 private:
  // The port id and sequence number are what `mnl_cb_run` checks each reply against, so a reply
  // that does not belong to the current request fails the run.
  explicit NetlinkSocket(mnl_socket* nl)
      : nl_(nl), portid_(mnl_socket_get_portid(nl)), seq_(static_cast<unsigned>(std::time(nullptr))) {}

  int exchange(nlmsghdr* nlh, mnl_cb_t callback, void* data) {
    // Pre-incremented, so each request carries a new number and a late reply to an earlier one is
    // not taken as the answer.
    nlh->nlmsg_seq = ++seq_;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return errno;
    // A dump can span several datagrams; one buffer is reused for each read within this exchange.
    std::vector<char> buffer(kReceiveBufferSize);
    while (true) {
      ssize_t received = mnl_socket_recvfrom(nl_, buffer.data(), buffer.size());
      if (received < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // Cleared so that a callback returning `MNL_CB_ERROR` without setting errno reports `EPROTO`
      // rather than a stale value; `MNL_CB_OK` means more replies are due and the loop reads
      // again.
      errno = 0;
      int status = mnl_cb_run(buffer.data(), static_cast<size_t>(received), nlh->nlmsg_seq,
                              portid_, callback, data);
      if (status == MNL_CB_ERROR) return errno != 0 ? errno : EPROTO;
      if (status == MNL_CB_STOP) return 0;
    }
  }

  mnl_socket* nl_;
  unsigned portid_;
  unsigned seq_;
};

// Room for one request with a few small attributes.
struct alignas(nlmsghdr) RequestBuffer {
  // The alignment lets the header sit at the start of the bytes. The largest request, header,
  // `ifaddrmsg` and two 4-byte attributes, needs 40 bytes.
  std::array<char, 256> bytes{};
};

// Both addresses are optional because a message may carry either one; on a point-to-point link
// `IFA_ADDRESS` is the peer and differs from `IFA_LOCAL`.
struct AddressEntry {
  uint8_t prefix_len = 0;
  std::optional<Ipv4Address> local;
  std::optional<Ipv4Address> address;
};

struct AddressDump {
  // The dump request asks for every link, so the wanted link is filtered here, on the client side.
  uint32_t ifindex = 0;
  std::vector<AddressEntry> entries;
};

Ipv4Address address_from(const nlattr* attr) {
  Ipv4Address out;
  // Copies exactly four octets; the caller has already checked that the payload is that long.
  std::memcpy(out.octets.data(), mnl_attr_get_payload(attr), out.octets.size());
  return out;
}

int on_address_attribute(const nlattr* attr, void* data) {
  auto* entry = static_cast<AddressEntry*>(data);
  uint16_t type = mnl_attr_get_type(attr);
  // Attributes of any other length are skipped, so only 4-byte IPv4 payloads of the two wanted
  // types are kept.
  if (mnl_attr_get_payload_len(attr) != 4) return MNL_CB_OK;
  if (type == IFA_LOCAL) entry->local = address_from(attr);
  if (type == IFA_ADDRESS) entry->address = address_from(attr);
  return MNL_CB_OK;
}

int on_address_message(const nlmsghdr* nlh, void* data) {
  auto* dump = static_cast<AddressDump*>(data);
  // Other message types and payloads too short for an `ifaddrmsg` are skipped rather than failing
  // the dump; only a malformed attribute list aborts it.
  if (nlh->nlmsg_type != RTM_NEWADDR || mnl_nlmsg_get_payload_len(nlh) < sizeof(ifaddrmsg)) {
    return MNL_CB_OK;
  }
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET || ifa->ifa_index != dump->ifindex) return MNL_CB_OK;
  AddressEntry entry;
  entry.prefix_len = ifa->ifa_prefixlen;
  if (mnl_attr_parse(nlh, sizeof(ifaddrmsg), on_address_attribute, &entry) < 0) return MNL_CB_ERROR;
  dump->entries.push_back(entry);
  return MNL_CB_OK;
}

// Builds a header followed by an `ifaddrmsg`; a dump passes link index 0 and prefix 0, while a
// delete or add names the link and the prefix of the entry.
nlmsghdr* address_message(RequestBuffer& buffer, uint16_t type, uint16_t flags, uint32_t ifindex,
                          uint8_t prefix_len) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.bytes.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = prefix_len;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = ifindex;
  return nlh;
}

void put_address(nlmsghdr* nlh, uint16_t type, const Ipv4Address& address) {
  mnl_attr_put(nlh, type, address.octets.size(), address.octets.data());
}

}  // namespace

Result<void> set_sole_ipv4_address(uint32_t ifindex, Ipv4Address address, uint8_t prefix_len) {
  auto socket = NetlinkSocket::open();
  if (!socket) return std::move(socket).error();

  AddressDump dump;
  dump.ifindex = ifindex;
  {
    RequestBuffer buffer;
    nlmsghdr* nlh = address_message(buffer, RTM_GETADDR, NLM_F_REQUEST, 0, 0);
    if (int error = socket->dump(nlh, on_address_message, &dump); error != 0) {
      return Error::from_errno(error).context("failed to list IPv4 addresses");
    }
  }

  for (const AddressEntry& entry : dump.entries) {
    bool wanted = entry.prefix_len == prefix_len && entry.local == address &&
                  (!entry.address.has_value() || entry.address == address);
    if (wanted) continue;
    RequestBuffer buffer;
    nlmsghdr* nlh = address_message(buffer, RTM_DELADDR, NLM_F_REQUEST, ifindex, entry.prefix_len);
    // Both attributes the dump reported are sent back so the kernel removes that exact entry.
    if (entry.local) put_address(nlh, IFA_LOCAL, *entry.local);
    if (entry.address) put_address(nlh, IFA_ADDRESS, *entry.address);
    int error = socket->request(nlh);
    // Secondary addresses go with their primary; one already gone is what was wanted.
    if (error != 0 && error != EADDRNOTAVAIL) {
      // The message names the local address, else the peer address, else the all-zero address.
      return Error::from_errno(error).context(fmt::format(
          "failed to remove IPv4 address {}/{}",
          entry.local.value_or(entry.address.value_or(Ipv4Address{})).to_string(), entry.prefix_len));
    }
  }

  RequestBuffer buffer;
  nlmsghdr* nlh = address_message(buffer, RTM_NEWADDR,
                                  NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE, ifindex, prefix_len);
  put_address(nlh, IFA_LOCAL, address);
  put_address(nlh, IFA_ADDRESS, address);
  if (int error = socket->request(nlh); error != 0) {
    return Error::from_errno(error).context(
        fmt::format("failed to add IPv4 address {}/{}", address.to_string(), prefix_len));
  }
  return support::Ok();
}

// `ifi_change` limits the edit to `IFF_UP`, so every other link flag stays as it is.
Result<void> set_link_up(uint32_t ifindex) {
  auto socket = NetlinkSocket::open();
  if (!socket) return std::move(socket).error();
  RequestBuffer buffer;
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.bytes.data());
  nlh->nlmsg_type = RTM_NEWLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(ifindex);
  ifi->ifi_flags = IFF_UP;
  ifi->ifi_change = IFF_UP;
  if (int error = socket->request(nlh); error != 0) {
    return Error::from_errno(error).context("failed to set link up");
  }
  return support::Ok();
}

}  // namespace dazovo_usbd::platform::internal
