/*
 * Gives each device link a manual IPv4 address through the network preferences port, and keeps one
 * pf NAT anchor matching the current set of links. prepare_downstream_interface opens and locks a
 * preferences session, finds the service whose interface has the link's BSD name, enables it, sets
 * a manual address and mask on its IPv4 protocol, then commits, applies and refreshes. Owned and
 * SessionLock undo each acquired reference and the lock in reverse order on every return path.
 * sync_sharing resolves the upstream interface and compares the wanted networks and upstream with
 * the last applied state. Only when they differ does it write the anchor file and run sysctl and
 * pfctl in a fixed order. The applied state, guarded by a mutex, is the only member that changes
 * between calls.
 */
#include "internet_sharing/macos_internet_sharing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>

#include "support/debug_text.h"
#include "support/fault.h"

namespace dazovo_usbd::internet_sharing {

namespace {

using platform::NetworkPreferences;
using support::Error;
using support::Result;

// A reference of the caller's own from the preferences port, released when this goes.
template <class Ref>
class Owned {
 public:
  // A null reference may be wrapped; it is then never released, so a failed copy can be held and
  // tested with operator bool before use.
  Owned(NetworkPreferences& preferences, Ref ref) : preferences_(preferences), ref_(ref) {}
  // Copying is deleted so each wrapped reference is released exactly once, by the one holder.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (ref_) preferences_.release(ref_);
  }

  Ref get() const { return ref_; }
  explicit operator bool() const { return static_cast<bool>(ref_); }

 private:
  NetworkPreferences& preferences_;
  Ref ref_;
};

// Unlocks a locked session when this goes.
class SessionLock {
 public:
  // Build this only after a lock has succeeded: the destructor unlocks unconditionally.
  SessionLock(NetworkPreferences& preferences, platform::PreferencesSession session)
      : preferences_(preferences), session_(session) {}
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  ~SessionLock() { preferences_.unlock(session_); }

 private:
  NetworkPreferences& preferences_;
  platform::PreferencesSession session_;
};

std::string subnet_mask(uint8_t prefix_len) {
  VZ_ASSERT(prefix_len <= 32, "downstream IPv4 prefix lengths should always be valid");
  uint32_t bits = prefix_len == 0 ? 0 : ~uint32_t{0} << (32 - prefix_len);
  return support::Ipv4Address::from_u32(bits).to_string();
}

std::string trimmed_lossy(std::string_view bytes) {
  // Invalid UTF-8 becomes U+FFFD before trimming, so command output can be placed in messages. For
  // example " \xfe\n" ends as the single replacement character.
  std::string text = support::utf8_lossy(bytes);
  return std::string(support::trim_unicode_whitespace(text));
}

Result<void> configure_service(NetworkPreferences& preferences,
                               const DownstreamNetworkAssignment& assignment) {
  const std::string& bsd_name = assignment.target.name;
  // Declared first so it is destroyed last, after the service and the unlock.
  Owned session(preferences, preferences.create(kPreferencesClientName));
  // The platform hands out a session whenever asked; its absence is reported rather than
  // dereferenced.
  if (!session) return Error("SCPreferencesCreate failed");
  // The second argument asks to wait for the lock. On failure, only the session holder unwinds: no
  // unlock runs, because SessionLock does not yet exist.
  if (!preferences.lock(session.get(), true)) return Error("SCPreferencesLock failed");
  // Declared after the session and before the service: the service goes first, then the unlock,
  // then the session.
  SessionLock locked(preferences, session.get());

  // On failure nothing was retained, so only the unlock and the session release follow.
  auto found = find_service_for_bsd_name(preferences, session.get(), bsd_name);
  if (!found) {
    return std::move(found).error().context(
        fmt::format("failed to locate macOS network service for interface {}", bsd_name));
  }
  // Wrapped only after a successful lookup, so the release happens only on a reference that the
  // lookup retained.
  Owned service(preferences, *found);

  if (!preferences.set_service_enabled(service.get(), true)) {
    return Error("SCNetworkServiceSetEnabled failed").context("failed to enable macOS network service");
  }
  // The name is used only in messages; a service with no name appears as "<unnamed>".
  std::string service_name = preferences.service_name(service.get()).value_or("<unnamed>");

  // The copy is null when the service has no IPv4 protocol. That case returns before any holder is
  // made for the protocol.
  platform::NetworkProtocol protocol = preferences.copy_ipv4_protocol(service.get());
  if (!protocol) {
    return Error(fmt::format("network service {} for interface {} does not expose an IPv4 protocol",
                             service_name, bsd_name));
  }
  platform::Ipv4Configuration configuration{
      std::string(platform::kIpv4ConfigMethodManual),
      {assignment.host.to_string()},
      {subnet_mask(assignment.prefix_len)},
  };
  bool configured;
  {
    // The protocol is released in this inner scope, right after the set and before its result is
    // checked, so it is already gone when the commit runs or a failure returns.
    Owned owned_protocol(preferences, protocol);
    configured = preferences.set_protocol_configuration(protocol, configuration);
  }
  if (!configured) {
    return Error(fmt::format(
        "SCNetworkProtocolSetConfiguration failed for network service {} on interface {}",
        service_name, bsd_name));
  }
  // Commit, apply and interface refresh must run in this order. Each failure returns and unwinds
  // the service, then the unlock, then the session.
  if (!preferences.commit(session.get())) return Error("SCPreferencesCommitChanges failed");
  if (!preferences.apply(session.get())) return Error("SCPreferencesApplyChanges failed");
  if (!preferences.refresh_interface(bsd_name)) {
    return Error("SCNetworkInterfaceRefreshConfiguration failed");
  }
  return support::Ok();
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `path` and its missing parents with mode 0777 (before the umask). Returns 0 or the errno
// of the mkdir that failed; an existing directory is success.
int create_directory_all(const std::string& path) {
  // An empty path counts as done, which ends the recursion for a relative path whose top parent is
  // "".
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int error = errno;
  // Any error but a missing parent counts as success only when a directory is already there. A
  // regular file at the path therefore gives EEXIST, and a file among the parents gives ENOTDIR.
  if (error != ENOENT) return is_directory(path) ? 0 : error;
  std::string parent = std::filesystem::path(path).parent_path().string();
  // Stops at a root whose parent is itself, which would otherwise recurse forever.
  if (parent == path) return error;
  if (int parent_error = create_directory_all(parent); parent_error != 0) return parent_error;
  // A second try after the parents exist; losing a race to another creator still counts as success
  // through the directory check.
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  error = errno;
  return is_directory(path) ? 0 : error;
}

// True when the file at `path` reads and holds exactly `text`. Reads at most one byte more than
// `text`, so a file of any size costs no more than the text itself.
bool file_holds(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // An unreadable or missing file counts as different, so the caller goes on to write it.
  if (fd < 0) return false;
  // One byte of room beyond the text, so a longer file fills the buffer and fails the length
  // check. A 10-byte text against an 11-byte file gives filled 11, not 10.
  std::string content(text.size() + 1, '\0');
  size_t filled = 0;
  bool ok = true;
  while (filled < content.size()) {
    ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
    // A read interrupted by a signal is retried; any other read error makes the result false.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok && filled == text.size() && std::string_view(content.data(), filled) == text;
}

// Creates or truncates the file at `path` to hold exactly `text`. Returns 0 or an errno.
int write_file(const std::string& path, std::string_view text) {
  // O_TRUNC makes sure no tail of a longer old file remains. Mode 0666 is applied before the
  // umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  size_t written = 0;
  // Loops because write may accept fewer bytes than asked; an interrupted write is retried.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return error;
    }
    written += static_cast<size_t>(n);
  }
  // A close interrupted by a signal is treated as success; any other close error is returned.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace

MacosInternetSharing::MacosInternetSharing(std::shared_ptr<platform::ProcessLauncher> launcher,
                                           std::shared_ptr<platform::NetworkPreferences> preferences,
                                           MacosSharingPaths paths)
    : launcher_(std::move(launcher)), preferences_(std::move(preferences)), paths_(std::move(paths)) {
  // Both ports are used without null checks later, so they are required here.
  VZ_ASSERT(launcher_ != nullptr && preferences_ != nullptr,
            "the sharing backend needs a process launcher and network preferences");
}

std::optional<AppliedPfState> MacosInternetSharing::applied() const {
  // Returns a copy, so callers never hold a reference into state that a concurrent store could
  // replace.
  std::lock_guard guard(applied_mutex_);
  return applied_;
}

void MacosInternetSharing::store_applied(std::optional<AppliedPfState> state) {
  std::lock_guard guard(applied_mutex_);
  applied_ = std::move(state);
}

asio::awaitable<Result<void>> MacosInternetSharing::prepare_downstream_interface(
    const DownstreamNetworkAssignment& assignment) {
  co_return configure_service(*preferences_, assignment)
      .context(fmt::format("failed to configure downstream macOS network service for {}",
                           assignment.target.name));
}

asio::awaitable<Result<void>> MacosInternetSharing::sync_sharing(
    const std::vector<DownstreamNetworkAssignment>& assignments) {
  // An empty list only flushes the anchor: no route query, no file. The state is cleared only
  // after the flush succeeds, so a failed flush keeps the old state.
  if (assignments.empty()) {
    Result<void> flushed = co_await remove_pf_rules();
    if (!flushed) co_return flushed;
    store_applied(std::nullopt);
    co_return support::Ok();
  }

  // The upstream is resolved first; on failure nothing on disk or in pf has been touched.
  Result<std::string> upstream = co_await get_upstream_iface();
  if (!upstream) co_return std::move(upstream).error();
  AppliedPfState desired;
  desired.upstream = std::move(upstream).value();
  desired.networks.reserve(assignments.size());
  for (const auto& assignment : assignments) {
    desired.networks.push_back(downstream_network(assignment.network, assignment.prefix_len));
  }
  // The comparison covers link order and upstream. When they are equal, the route query is the
  // only command this call runs.
  if (applied() == desired) co_return support::Ok();

  std::string text;
  for (const auto& assignment : assignments) {
    text += fmt::format("nat on {} from {}/{} to any -> ({})\n", desired.upstream,
                        assignment.network.to_string(), assignment.prefix_len, desired.upstream);
  }
  // The file is written before any command and left in place if a later step fails. A retry with
  // the same links then finds it equal and skips the write.
  if (Result<void> written = write_anchor_file(text); !written) co_return written;

  // Argument lists are named variables: g++ 12 cannot keep braced lists alive across co_await.
  const std::vector<std::string> forwarding_args = {"-w", "net.inet.ip.forwarding=1"};
  // Forwarding, pf enable, anchor flush, then load. Any failure returns without storing, so the
  // next call compares unequal and repeats every step.
  Result<void> step = co_await run_command(paths_.sysctl_program, forwarding_args);
  if (!step) co_return std::move(step).context("failed to enable IPv4 forwarding");
  const std::vector<std::string> enable_args = {"-E"};
  step = co_await run_command(paths_.pfctl_program, enable_args);
  if (!step) co_return std::move(step).context("failed to enable PF");
  // The anchor is flushed before loading; remove_pf_rules adds its own context, so none is added
  // here.
  step = co_await remove_pf_rules();
  if (!step) co_return step;
  // -a names the anchor, and -N loads only the NAT rules of the file into it.
  const std::vector<std::string> load_args = {"-a", std::string(kPfAnchor), "-N", "-f",
                                              paths_.anchor_file};
  step = co_await run_command(paths_.pfctl_program, load_args);
  if (!step) co_return std::move(step).context("failed to load macOS NAT rules");

  // Recorded only once the load has succeeded.
  store_applied(std::move(desired));
  co_return support::Ok();
}

Result<void> MacosInternetSharing::write_anchor_file(const std::string& text) const {
  if (int error = create_directory_all(paths_.anchor_directory); error != 0) {
    return Error::from_errno(error).context(fmt::format("failed to create {}", paths_.anchor_directory));
  }
  // Matching content is left alone, so its modification time is kept.
  if (file_holds(paths_.anchor_file, text)) return support::Ok();
  if (int error = write_file(paths_.anchor_file, text); error != 0) {
    return Error::from_errno(error).context(fmt::format("failed to write {}", paths_.anchor_file));
  }
  return support::Ok();
}

asio::awaitable<Result<void>> MacosInternetSharing::run_command(
    const std::string& program, const std::vector<std::string>& args) {
  Result<platform::ProcessOutput> output = co_await launcher_->run(program, args);
  if (!output) {
    // A launch failure gets its own level, "failed to launch <program>", above the system error.
    co_return std::move(output).error().context(fmt::format("failed to launch {}", program));
  }
  // Success depends only on the status; output on success is ignored.
  if (output->status.success()) co_return support::Ok();
  // Both outputs are lossily decoded, trimmed and quoted with debug_str, so tabs, quotes and inner
  // newlines show as escapes.
  co_return Error(fmt::format("{} failed with status {}:\nstdout: {}\nstderr: {}", program,
                              output->status.to_string(),
                              support::debug_str(trimmed_lossy(output->stdout_data)),
                              support::debug_str(trimmed_lossy(output->stderr_data))));
}

asio::awaitable<Result<void>> MacosInternetSharing::remove_pf_rules() {
  // Flushes only the NAT rules of this one anchor.
  const std::vector<std::string> args = {"-a", std::string(kPfAnchor), "-F", "nat"};
  Result<void> flushed = co_await run_command(paths_.pfctl_program, args);
  co_return std::move(flushed).context("failed to flush NAT rules");
}

asio::awaitable<Result<std::string>> MacosInternetSharing::get_upstream_iface() {
  const std::vector<std::string> args = {"-n", "get", "default"};
  Result<platform::ProcessOutput> output = co_await launcher_->run(paths_.route_program, args);
  if (!output) {
    co_return std::move(output).error().context(
        "failed to inspect default route for upstream interface");
  }
  // A non-success status reports stderr even when stdout names an interface.
  if (!output->status.success()) {
    co_return Error(fmt::format("failed to resolve upstream interface from default route: {}",
                                trimmed_lossy(output->stderr_data)));
  }
  constexpr std::string_view kPrefix = "interface:";
  std::string text = support::utf8_lossy(output->stdout_data);
  std::string_view rest = text;
  // Scans line by line. Each line is trimmed, so leading blanks and a trailing \r are dropped.
  // Only a line starting with the exact, case-sensitive "interface:" is considered.
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = support::trim_unicode_whitespace(rest.substr(0, end));
    // The last line may lack a newline; npos then empties the rest after taking it.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    std::string_view name = support::trim_unicode_whitespace(line.substr(kPrefix.size()));
    // Empty names are passed over, so the first non-empty one wins. "interface:\ninterface: en1"
    // yields "en1".
    if (!name.empty()) co_return std::string(name);
  }
  co_return Error("default route did not report an upstream interface");
}

Result<platform::NetworkService> find_service_for_bsd_name(NetworkPreferences& preferences,
                                                           platform::PreferencesSession session,
                                                           std::string_view bsd_name) {
  // A null services array leaves the match empty, which ends in the not-found error.
  Owned services(preferences, preferences.copy_all_services(session));
  platform::NetworkService match;
  if (services) {
    std::size_t count = preferences.service_count(services.get());
    // The loop stops at the first match, so later services on the same interface are never
    // touched.
    for (std::size_t i = 0; i < count && !match; ++i) {
      platform::NetworkService service = preferences.service_at(services.get(), i);
      // Each interface copy is released at the end of its iteration. A service without an
      // interface is skipped.
      Owned interface(preferences, preferences.service_interface(service));
      if (!interface) continue;
      std::optional<std::string> name = preferences.interface_bsd_name(interface.get());
      // A missing BSD name never equals the wanted name. The service is retained because the array
      // holding it is released on return.
      if (name == bsd_name) match = preferences.retain_service(service);
    }
  }
  if (!match) {
    return Error(fmt::format("no macOS network service found for BSD interface {}", bsd_name));
  }
  return match;
}

}  // namespace dazovo_usbd::internet_sharing
