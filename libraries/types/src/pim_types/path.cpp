/*
 * Implements component-wise equality and keyed hashing for PathBuf, and copying and once-only
 * building of its native path cell. Components splits a native path string into a root, a leading
 * current-directory marker and normal parts. Both operator== and hash walk that same sequence, so
 * paths that compare equal also hash alike. NativePathCell guards its optional path with a
 * three-state atomic: get_or_init builds it once while other callers wait, and get reads it only
 * after the built state has been published.
 */
#include "pim_types/path.h"

#include <random>

#include "pim_types/internal/sip_hasher.h"
#include "support/debug_text.h"

namespace pim_types::path {

namespace {

// hash writes the numeric value of each kind, so reordering these enumerators changes every hash
// value.
enum class ComponentKind : uint8_t { Root, CurDir, Normal };

struct Component {
  ComponentKind kind;
  std::string_view text;

  friend bool operator==(const Component&, const Component&) = default;
};

// Walks the components of a native path by the rules in the header.
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {}

  // Yields one component per call and returns false at the end; the root and leading-dot checks
  // run only on the first call. Example: "/./a//b/" yields Root "/", then Normal "a" and Normal
  // "b", because the inner "." is skipped and the slash runs are stripped.
  bool next(Component& out) {
    if (first_) {
      first_ = false;
      if (!rest_.empty() && rest_.front() == '/') {
        rest_.remove_prefix(1);
        out = {ComponentKind::Root, "/"};
        return true;
      }
      // Only the dot is removed, and the loop strips the slash after it on the next call.
      // ".hidden" does not match, so it stays a Normal component.
      if (rest_ == "." || rest_.starts_with("./")) {
        rest_.remove_prefix(1);
        out = {ComponentKind::CurDir, "."};
        return true;
      }
    }
    for (;;) {
      while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
      if (rest_.empty()) return false;
      // find returns npos when no slash is left, so min clamps the end to the remaining text.
      const size_t end = std::min(rest_.find('/'), rest_.size());
      const std::string_view part = rest_.substr(0, end);
      rest_.remove_prefix(end);
      // A dot anywhere after the first position is dropped, while ".." is kept as ordinary text.
      if (part == ".") continue;
      out = {ComponentKind::Normal, part};
      return true;
    }
  }

 private:
  std::string_view rest_;
  bool first_ = true;
};

struct HashKeys {
  uint64_t k0;
  uint64_t k1;
};

const HashKeys& hash_keys() {
  // Function-local static, initialised once per process on the first hash, so every PathBuf hash
  // in the process uses the same two keys.
  static const HashKeys keys = [] {
    std::random_device device;
    // Shifts the first draw into the high half and ORs in the second to form one 64-bit key word.
    auto word = [&] { return (static_cast<uint64_t>(device()) << 32) | device(); };
    return HashKeys{word(), word()};
  }();
  return keys;
}

}  // namespace

// Copies the path only if the source has already built it; an unbuilt source leaves this cell
// unbuilt, to be built later from its own text.
NativePathCell::NativePathCell(const NativePathCell& other) {
  if (const std::filesystem::path* built = other.get()) {
    value_.emplace(*built);
    state_.store(kBuilt, std::memory_order_release);
  }
}

NativePathCell::NativePathCell(NativePathCell&& other) noexcept {
  if (other.get() != nullptr) {
    value_.emplace(std::move(*other.value_));
    state_.store(kBuilt, std::memory_order_release);
    // Leaves the source unbuilt, so its next get_or_init rebuilds from its text instead of reading
    // a moved-from path.
    other.reset();
  }
}

NativePathCell& NativePathCell::operator=(const NativePathCell& other) {
  if (this != &other) {
    // Resetting first means an unbuilt source leaves this cell unbuilt rather than keeping its old
    // path.
    reset();
    if (const std::filesystem::path* built = other.get()) {
      value_.emplace(*built);
      state_.store(kBuilt, std::memory_order_release);
    }
  }
  return *this;
}

NativePathCell& NativePathCell::operator=(NativePathCell&& other) noexcept {
  if (this != &other) {
    reset();
    if (other.get() != nullptr) {
      value_.emplace(std::move(*other.value_));
      state_.store(kBuilt, std::memory_order_release);
      other.reset();
    }
  }
  return *this;
}

void NativePathCell::reset() {
  value_.reset();
  state_.store(kUnbuilt, std::memory_order_relaxed);
}

const std::filesystem::path* NativePathCell::get() const {
  // The acquire load pairs with the release store of kBuilt, so a caller that sees kBuilt also
  // sees the emplaced path.
  return state_.load(std::memory_order_acquire) == kBuilt ? &*value_ : nullptr;
}

// Only the thread whose compare-exchange moves kUnbuilt to kBuilding constructs the path. Every
// other caller waits until the state leaves kBuilding, reloads, and then finds kBuilt.
const std::filesystem::path& NativePathCell::get_or_init(std::string_view source) const {
  uint8_t state = state_.load(std::memory_order_acquire);
  while (state != kBuilt) {
    uint8_t expected = kUnbuilt;
    if (state == kUnbuilt &&
        state_.compare_exchange_strong(expected, kBuilding, std::memory_order_acquire)) {
      value_.emplace(std::string(source));
      state_.store(kBuilt, std::memory_order_release);
      state_.notify_all();
      break;
    }
    // wait returns once the state differs from kBuilding; the reload and the loop test cover
    // wakeups that find it unchanged.
    state_.wait(kBuilding, std::memory_order_acquire);
    state = state_.load(std::memory_order_acquire);
  }
  return *value_;
}

void bilrost_debug(std::string& out, const NativePathCell& cell) {
  const std::filesystem::path* built = cell.get();
  if (built == nullptr) {
    out += "OnceLock(<uninit>)";
    return;
  }
  out += "OnceLock(";
  support::append_debug_str(out, support::utf8_lossy(built->native()));
  out += ')';
}

// Steps both component sequences in lockstep; one side ending before the other means unequal.
// Example: "a/b/" and "a//b" both yield a and b, then end together.
bool operator==(const PathBuf& a, const PathBuf& b) {
  Components x(a.get_std().native());
  Components y(b.get_std().native());
  Component cx{};
  Component cy{};
  for (;;) {
    const bool more_x = x.next(cx);
    const bool more_y = y.next(cy);
    if (more_x != more_y) return false;
    if (!more_x) return true;
    if (!(cx == cy)) return false;
  }
}

// Per component it feeds the kind byte, the text and a terminator, then the component count, over
// the same sequence that operator== compares.
size_t PathBuf::hash() const {
  const HashKeys& keys = hash_keys();
  internal::SipHasher13 hasher(keys.k0, keys.k1);
  Components components(get_std().native());
  Component component{};
  uint64_t count = 0;
  while (components.next(component)) {
    const auto kind = static_cast<uint8_t>(component.kind);
    hasher.write(&kind, 1);
    hasher.write(component.text.data(), component.text.size());
    // 0xFF never occurs in UTF-8, so it keeps "ab" + "c" apart from "a" + "bc".
    const uint8_t end = 0xFF;
    hasher.write(&end, 1);
    ++count;
  }
  hasher.write(&count, sizeof count);
  return static_cast<size_t>(hasher.finish());
}

}  // namespace pim_types::path
