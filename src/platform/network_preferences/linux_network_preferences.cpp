/*
 * Implements the preferences port on Linux: handles are ids into a mutex-guarded table of
 * reference-counted objects, and each session collects edits keyed by interface name. Services are
 * the system's links as `if_nameindex` lists them, sorted by index. Enable and protocol edits go
 * into the session's pending list, `commit` merges them into its committed list, and `apply`
 * writes the committed manual IPv4 settings to the kernel through rtnetlink. The preferences lock
 * is an exclusive `flock` on the file at `lock_path`, held by a descriptor the session owns.
 * Misusing a handle trips a fatal assertion rather than returning an error.
 */
#include "platform/network_preferences/linux_network_preferences.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/network_preferences/internal/rtnetlink_ipv4.h"
#include "support/fault.h"
#include "support/ip.h"

namespace dazovo_usbd::platform {

namespace {

struct ManualIpv4 {
  support::Ipv4Address address;
  uint8_t prefix_len = 0;
};

// A session's edit of one service.
struct Change {
  std::string ifname;
  // An empty field means the session has not touched that setting, so merging in `commit` keeps
  // the earlier value.
  std::optional<bool> enabled;
  std::optional<ManualIpv4> configuration;
};

// Shared by the session object and its services and protocols, and freed with the last of them;
// the destructor then closes `lock_fd`, which drops the lock.
struct Session {
  int lock_fd = -1;
  std::vector<Change> pending;
  std::vector<Change> committed;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (lock_fd >= 0) ::close(lock_fd);
  }

  // Finds or appends the change for `ifname`, so repeated edits of one interface go into one
  // entry. The reference can be invalidated by a later `emplace_back`, so callers use it at once.
  Change& pending_change(const std::string& ifname) {
    for (Change& change : pending) {
      if (change.ifname == ifname) return change;
    }
    return pending.emplace_back(Change{ifname, std::nullopt, std::nullopt});
  }
};

enum class Kind { session, array, service, interface, protocol };

struct Object {
  Kind kind;
  uint32_t refs = 1;
  // The session itself, or the one a service or protocol belongs to: services keep their session
  // alive, as they do on the platform this port is shaped after.
  std::shared_ptr<Session> session;
  std::string ifname;
  // An array's services; the array holds one reference to each.
  std::vector<uint64_t> elements;
};

std::optional<ManualIpv4> parse_manual(const Ipv4Configuration& configuration) {
  if (configuration.config_method != kIpv4ConfigMethodManual) return std::nullopt;
  if (configuration.addresses.size() != 1 || configuration.subnet_masks.size() != 1) {
    return std::nullopt;
  }
  auto address = support::Ipv4Address::parse(configuration.addresses[0]);
  auto mask = support::Ipv4Address::parse(configuration.subnet_masks[0]);
  if (!address || !mask) return std::nullopt;
  uint32_t bits = mask->to_u32();
  int prefix_len = std::popcount(bits);
  uint32_t contiguous = prefix_len == 0 ? 0 : ~uint32_t{0} << (32 - prefix_len);
  if (bits != contiguous) return std::nullopt;
  return ManualIpv4{*address, static_cast<uint8_t>(prefix_len)};
}

}  // namespace

// Kept behind a pointer; `mutex` guards `objects` and `next_id`.
struct LinuxNetworkPreferences::State {
  std::string lock_path;
  mutable std::mutex mutex;
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, Object> objects;

  // Callers hold `mutex`.
  Object& get(uint64_t id, Kind kind) {
    // Both checks are fatal assertions, so a released, unknown or wrong-kind handle stops the
    // process instead of returning.
    auto it = objects.find(id);
    VZ_ASSERT(it != objects.end(), "network preferences object used after its release");
    VZ_ASSERT(it->second.kind == kind, "network preferences object of another kind");
    return it->second;
  }

  uint64_t add(Object object) {
    uint64_t id = next_id++;
    objects.emplace(id, std::move(object));
    return id;
  }

  // A release past zero asserts. An array's elements are released after it is erased, one
  // reference each, and a service's `shared_ptr` keeps its session until the service goes.
  void release(uint64_t id) {
    auto it = objects.find(id);
    VZ_ASSERT(it != objects.end(), "network preferences object released twice");
    if (--it->second.refs > 0) return;
    std::vector<uint64_t> elements = std::move(it->second.elements);
    objects.erase(it);
    for (uint64_t element : elements) release(element);
  }
};

LinuxNetworkPreferences::LinuxNetworkPreferences(std::string lock_path)
    : state_(std::make_unique<State>()) {
  state_->lock_path = std::move(lock_path);
}

LinuxNetworkPreferences::~LinuxNetworkPreferences() = default;

PreferencesSession LinuxNetworkPreferences::create(std::string_view /*client_name*/) {
  std::lock_guard guard(state_->mutex);
  // The client name is unused; the session object starts with one reference and owns a new
  // `Session`.
  return {state_->add(Object{Kind::session, 1, std::make_shared<Session>(), {}, {}})};
}

bool LinuxNetworkPreferences::lock(PreferencesSession session, bool wait) {
  std::shared_ptr<Session> target;
  {
    std::lock_guard guard(state_->mutex);
    // The `shared_ptr` copy keeps the session alive while `flock` may block below without the
    // mutex.
    target = state_->get(session.id, Kind::session).session;
  }
  // A session that already holds the lock gets false without touching the file.
  if (target->lock_fd >= 0) return false;
  // The wait for another client's lock happens without the object table's mutex.
  int fd = ::open(state_->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // `flock` locks belong to the open file, and each lock opens its own, so two sessions in one
  // process exclude each other like separate clients. A non-blocking attempt against a holder
  // fails with `EWOULDBLOCK` and returns false.
  if (fd < 0) return false;
  int status;
  do {
    status = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (status != 0 && errno == EINTR);
  if (status != 0) {
    ::close(fd);
    return false;
  }
  target->lock_fd = fd;
  return true;
}

void LinuxNetworkPreferences::unlock(PreferencesSession session) {
  std::lock_guard guard(state_->mutex);
  Session& target = *state_->get(session.id, Kind::session).session;
  // Unlocking a session that holds no lock does nothing.
  if (target.lock_fd < 0) return;
  ::close(target.lock_fd);  // closing the only descriptor of the open file drops the flock
  target.lock_fd = -1;
}

ServiceArray LinuxNetworkPreferences::copy_all_services(PreferencesSession session) {
  std::vector<std::pair<unsigned, std::string>> links;
  if (struct if_nameindex* list = ::if_nameindex(); list != nullptr) {
    // The list ends at the entry with index 0; if enumeration fails the empty handle is returned
    // before the session is even checked.
    for (struct if_nameindex* it = list; it->if_index != 0 && it->if_name != nullptr; ++it) {
      links.emplace_back(it->if_index, it->if_name);
    }
    ::if_freenameindex(list);
  } else {
    return {};
  }
  // Pairs sort by index first, so services come in link-index order.
  std::sort(links.begin(), links.end());

  std::lock_guard guard(state_->mutex);
  std::shared_ptr<Session> owner = state_->get(session.id, Kind::session).session;
  Object array{Kind::array, 1, nullptr, {}, {}};
  for (auto& [index, name] : links) {
    // Each service shares the owning session, so edits made through it land in that session.
    array.elements.push_back(state_->add(Object{Kind::service, 1, owner, std::move(name), {}}));
  }
  return {state_->add(std::move(array))};
}

std::size_t LinuxNetworkPreferences::service_count(ServiceArray services) {
  std::lock_guard guard(state_->mutex);
  return state_->get(services.id, Kind::array).elements.size();
}

NetworkService LinuxNetworkPreferences::service_at(ServiceArray services, std::size_t index) {
  std::lock_guard guard(state_->mutex);
  const Object& array = state_->get(services.id, Kind::array);
  VZ_ASSERT(index < array.elements.size(), "network service index out of range");
  // A borrowed id: the array keeps its one reference and the caller must retain it to keep it past
  // the array.
  return {array.elements[index]};
}

NetworkService LinuxNetworkPreferences::retain_service(NetworkService service) {
  std::lock_guard guard(state_->mutex);
  ++state_->get(service.id, Kind::service).refs;
  return service;
}

NetworkInterfaceRef LinuxNetworkPreferences::service_interface(NetworkService service) {
  std::lock_guard guard(state_->mutex);
  std::string ifname = state_->get(service.id, Kind::service).ifname;
  // The interface object owns no session and starts with one reference for the caller to release.
  return {state_->add(Object{Kind::interface, 1, nullptr, std::move(ifname), {}})};
}

std::optional<std::string> LinuxNetworkPreferences::interface_bsd_name(
    NetworkInterfaceRef interface) {
  std::lock_guard guard(state_->mutex);
  return state_->get(interface.id, Kind::interface).ifname;
}

bool LinuxNetworkPreferences::set_service_enabled(NetworkService service, bool enabled) {
  std::lock_guard guard(state_->mutex);
  Object& object = state_->get(service.id, Kind::service);
  // The link must exist now; the edit is only recorded, not applied.
  if (::if_nametoindex(object.ifname.c_str()) == 0) return false;
  object.session->pending_change(object.ifname).enabled = enabled;
  return true;
}

std::optional<std::string> LinuxNetworkPreferences::service_name(NetworkService service) {
  std::lock_guard guard(state_->mutex);
  return state_->get(service.id, Kind::service).ifname;
}

NetworkProtocol LinuxNetworkPreferences::copy_ipv4_protocol(NetworkService service) {
  std::lock_guard guard(state_->mutex);
  const Object& object = state_->get(service.id, Kind::service);
  // The protocol shares the service's session, so its configuration lands in the same pending
  // list.
  return {state_->add(Object{Kind::protocol, 1, object.session, object.ifname, {}})};
}

bool LinuxNetworkPreferences::set_protocol_configuration(NetworkProtocol protocol,
                                                         const Ipv4Configuration& configuration) {
  // Parsed before taking the mutex; an invalid configuration still has its handle checked before
  // false is returned.
  auto manual = parse_manual(configuration);
  std::lock_guard guard(state_->mutex);
  Object& object = state_->get(protocol.id, Kind::protocol);
  if (!manual) return false;
  object.session->pending_change(object.ifname).configuration = *manual;
  return true;
}

bool LinuxNetworkPreferences::commit(PreferencesSession session) {
  std::lock_guard guard(state_->mutex);
  Session& target = *state_->get(session.id, Kind::session).session;
  // Only fields the pending change set override the stored ones: committed eth0 enabled with
  // config A plus pending eth0 config B gives eth0 enabled with config B. Commit does not check
  // the lock and always succeeds.
  for (Change& change : target.pending) {
    auto stored = std::find_if(target.committed.begin(), target.committed.end(),
                               [&](const Change& c) { return c.ifname == change.ifname; });
    if (stored == target.committed.end()) {
      target.committed.push_back(std::move(change));
      continue;
    }
    if (change.enabled) stored->enabled = change.enabled;
    if (change.configuration) stored->configuration = change.configuration;
  }
  target.pending.clear();
  return true;
}

bool LinuxNetworkPreferences::apply(PreferencesSession session) {
  std::vector<Change> committed;
  {
    std::lock_guard guard(state_->mutex);
    // Copied so the kernel requests below run without holding the mutex.
    committed = state_->get(session.id, Kind::session).session->committed;
  }
  for (const Change& change : committed) {
    // Only configured interfaces are written; an unset `enabled` counts as enabled, and a disabled
    // one is skipped, not taken down.
    if (!change.configuration || change.enabled == false) continue;
    unsigned ifindex = ::if_nametoindex(change.ifname.c_str());
    // Stops at the first failure, leaving interfaces before it already changed. The committed list
    // is not cleared, so a later apply sends them again.
    if (ifindex == 0) return false;
    if (!internal::set_sole_ipv4_address(ifindex, change.configuration->address,
                                         change.configuration->prefix_len)) {
      return false;
    }
  }
  return true;
}

bool LinuxNetworkPreferences::refresh_interface(std::string_view bsd_name) {
  // Fails when the name is not a current link; otherwise the link is set administratively up.
  unsigned ifindex = ::if_nametoindex(std::string(bsd_name).c_str());
  if (ifindex == 0) return false;
  return internal::set_link_up(ifindex).ok();
}

void LinuxNetworkPreferences::release(PreferencesObject object) {
  std::lock_guard guard(state_->mutex);
  state_->release(object.id);
}

std::size_t LinuxNetworkPreferences::live_objects() const {
  std::lock_guard guard(state_->mutex);
  return state_->objects.size();
}

}  // namespace dazovo_usbd::platform
