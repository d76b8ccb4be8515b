// `PathBuf`: a file-system path as the device API sends it, its UTF-8 text `path_str`, with the
// native path built from that text on first use.
//
// Two paths are equal when their component sequences are: "/" is the only separator, a leading
// "/" is a root component, runs of separators, a trailing separator and "." components other than
// a leading one are dropped, ".." stays and is never resolved. So a//b, a/b/ and a/./b all equal
// a/b, while ./a differs from a, /a from a, and a/../b from b. The hash agrees with that equality
// and is keyed per process, so sets of paths from a peer cannot be flooded with collisions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bilrost/schema.h"

namespace pim_types::path {

// The lazily built native path. Initialised at most once, also when several threads ask for it at
// the same time (the others wait for the first); copies carry a built path along.
class NativePathCell {
 public:
  NativePathCell() = default;
  NativePathCell(const NativePathCell& other);
  NativePathCell(NativePathCell&& other) noexcept;
  NativePathCell& operator=(const NativePathCell& other);
  NativePathCell& operator=(NativePathCell&& other) noexcept;
  ~NativePathCell() = default;

  // The path, built from `source` by copying its bytes if it is not built yet.
  const std::filesystem::path& get_or_init(std::string_view source) const;
  // The path if it is built, else null.
  const std::filesystem::path* get() const;

 private:
  enum State : uint8_t { kUnbuilt, kBuilding, kBuilt };

  void reset();

  mutable std::atomic<uint8_t> state_{kUnbuilt};
  mutable std::optional<std::filesystem::path> value_;
};

// OnceLock(<uninit>) while unbuilt, OnceLock("the/path") once built.
void bilrost_debug(std::string& out, const NativePathCell& cell);

class PathBuf {
 public:
  PathBuf() = default;
  explicit PathBuf(std::string path_str) : path_str_(std::move(path_str)) {}

  const std::string& path_str() const { return path_str_; }

  const std::filesystem::path& get_std() const { return path_buf_.get_or_init(path_str_); }
  const std::filesystem::path& operator*() const { return get_std(); }
  const std::filesystem::path* operator->() const { return &get_std(); }

  // Component-wise; builds both native paths first.
  friend bool operator==(const PathBuf& a, const PathBuf& b);
  size_t hash() const;

  static constexpr auto bilrost_schema() {
    return bilrost::message("PathBuf",
                            bilrost::field<1>("path_str", &PathBuf::path_str_),
                            bilrost::debug_only("path_buf", &PathBuf::path_buf_));
  }

 private:
  std::string path_str_;
  NativePathCell path_buf_;
};

}  // namespace pim_types::path

template <>
struct std::hash<pim_types::path::PathBuf> {
  size_t operator()(const pim_types::path::PathBuf& path) const { return path.hash(); }
};
