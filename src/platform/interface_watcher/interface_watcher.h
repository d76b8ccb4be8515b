// The interface watcher port: the host's interface list and its changes.
//
// `watch` reads the current list and, when it is not empty, calls the callback once,
// synchronously on the calling thread, with every interface reported as added. It then watches on
// a thread of its own and calls the callback on that thread, only when a change has left the list
// different, with the whole new list and the difference. A failed read of the list is skipped.
// Destroying the returned handle stops the thread and waits for it to end; the callback is
// destroyed with the thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ip.h"
#include "support/result.h"

namespace dazovo_usbd::platform {

// One address of an interface.
struct IpRecord {
  support::IpAddress ip;
  uint8_t prefix_len = 0;

  friend bool operator==(const IpRecord&, const IpRecord&) = default;
};

// `IpRecord { ip: 172.31.255.253, prefix_len: 30 }`
std::string debug_text(const IpRecord& record);
// `[IpRecord { ... }, IpRecord { ... }]`
std::string debug_text(const std::vector<IpRecord>& records);

struct Interface {
  uint32_t index = 0;
  std::string name;
  std::string hw_addr;  // "aa:bb:cc:dd:ee:ff", empty when the link has none
  std::vector<IpRecord> ips;

  friend bool operator==(const Interface&, const Interface&) = default;
};

// Interface index to interface: the snapshot every update carries.
using InterfaceMap = std::map<uint32_t, Interface>;

struct InterfaceDiff {
  bool hw_addr_changed = false;
  std::vector<IpRecord> addrs_added;
  std::vector<IpRecord> addrs_removed;

  friend bool operator==(const InterfaceDiff&, const InterfaceDiff&) = default;
};

struct UpdateDiff {
  std::vector<uint32_t> added;
  std::vector<uint32_t> removed;
  std::map<uint32_t, InterfaceDiff> modified;

  friend bool operator==(const UpdateDiff&, const UpdateDiff&) = default;
};

struct Update {
  InterfaceMap interfaces;
  UpdateDiff diff;
};

// The difference between two snapshots, as the watcher reports it.
UpdateDiff diff_snapshots(const InterfaceMap& previous, const InterfaceMap& current);

using UpdateCallback = std::function<void(Update)>;

class WatchHandle {
 public:
  virtual ~WatchHandle() = default;
};

class InterfaceWatcher {
 public:
  virtual ~InterfaceWatcher() = default;
  virtual support::Result<std::unique_ptr<WatchHandle>> watch(UpdateCallback callback) = 0;
};

}  // namespace dazovo_usbd::platform
