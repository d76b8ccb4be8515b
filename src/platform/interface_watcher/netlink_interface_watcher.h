// The interface watcher on Linux, built on rtnetlink.
//
// A netlink socket subscribed to the link, IPv4 address and IPv6 address groups only wakes the
// watcher's thread; the list itself is always read whole (a link dump and an address dump on a
// socket of their own), so dropped or coalesced notifications, and kernel overruns, cost nothing
// but a re-read. Quick successive changes may therefore reach the callback as one update; the
// last state is always reported.
//
// Sockets are opened in the network namespace of the thread calling `watch`, and the watcher's
// thread inherits that namespace.
#pragma once

#include <functional>
#include <memory>

#include "platform/interface_watcher/interface_watcher.h"
#include "support/result.h"

namespace dazovo_usbd::platform {

// Reads the host's interface list: index, name, hardware address as lower-case
// "aa:bb:cc:dd:ee:ff" (empty when the link reports none) and every IPv4 and IPv6 address with its
// prefix length, in the kernel's order. A dump interrupted by a concurrent change is retried a
// few times before the read fails.
support::Result<InterfaceMap> read_interface_list();

class NetlinkInterfaceWatcher final : public InterfaceWatcher {
 public:
  // How the list is read; called on the thread calling `watch` for the first list and on the
  // watcher's thread afterwards. Tests substitute it to count reads or to script failures.
  using ListReader = std::function<support::Result<InterfaceMap>()>;

  NetlinkInterfaceWatcher();
  explicit NetlinkInterfaceWatcher(ListReader reader);

  // The handle owns the thread, the sockets and the callback and keeps a copy of the reader, so
  // it may outlive this object. It must not be destroyed from inside the callback.
  support::Result<std::unique_ptr<WatchHandle>> watch(UpdateCallback callback) override;

 private:
  ListReader reader_;
};

}  // namespace dazovo_usbd::platform
