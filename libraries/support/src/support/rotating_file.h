// The log file of service mode: appended to, kept under a size limit by moving it to "<path>.1".
//
// The size is counted from the file's size when it is opened, plus every byte offered to it since.
// Before a write that would carry the file past the limit, the writer fills it up to exactly the
// limit with the first part of the bytes, closes it, renames it to "<path>.1" (replacing an older
// one, so at most one old file exists), opens a new empty file and goes on with the rest; bytes
// longer than the limit keep splitting. A file that cannot be opened swallows what is written to it
// (still counted), and the next rotation tries again. Write errors lose the bytes; nothing throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/log.h"
#include "support/result.h"

namespace support::logging {

class RotatingFile final : public Output {
 public:
  static constexpr uint64_t kDefaultSizeLimit = 10'485'760;

  // Opens (creating with mode 0666 before the umask) `path` for appending. Never fails: a file that
  // cannot be opened is retried at the next rotation. `size_limit` must be positive.
  explicit RotatingFile(std::filesystem::path path, uint64_t size_limit = kDefaultSizeLimit);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Not thread-safe: the logger serialises its writes, other users must do the same.
  void write(const Record& record, std::string_view line) override;
  void append(std::string_view bytes);

  const std::filesystem::path& path() const { return path_; }

 private:
  void open_file();
  void rotate();
  void write_all(std::string_view bytes);

  std::filesystem::path path_;
  std::filesystem::path rotated_path_;
  uint64_t limit_;
  uint64_t size_ = 0;
  int fd_ = -1;
};

// Creates `directory` with every missing ancestor, mode 0777 before the umask; an existing
// directory is fine. Fails with "failed to create vizive-zezo log directory <directory>" over the
// error of the mkdir that failed (a file in the directory's place: "File exists").
Result<void> create_log_directory(const std::filesystem::path& directory);

}  // namespace support::logging
