#include "support/rotating_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "support/fault.h"

namespace support::logging {

RotatingFile::RotatingFile(std::filesystem::path path, uint64_t size_limit)
    : path_(std::move(path)), rotated_path_(path_.string() + ".1"), limit_(size_limit) {
  VZ_ASSERT(limit_ > 0, "a rotating file needs a positive size limit");
  open_file();
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::write(const Record&, std::string_view line) { append(line); }

void RotatingFile::append(std::string_view bytes) {
  // Set by a rotation until a byte has been placed in the new file: when a rotation leaves no room
  // (the rename failed and the old, full file was opened again), the rest is dropped rather than
  // rotating forever; the next write tries again.
  bool rotated = false;
  while (true) {
    uint64_t room = size_ < limit_ ? limit_ - size_ : 0;
    if (bytes.size() <= room) {
      write_all(bytes);
      size_ += bytes.size();
      return;
    }
    if (room > 0) {
      write_all(bytes.substr(0, room));
      size_ += room;
      bytes.remove_prefix(room);
    } else if (rotated) {
      return;
    }
    rotate();
    rotated = true;
  }
}

void RotatingFile::open_file() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  size_ = 0;
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size > 0)
    size_ = static_cast<uint64_t>(st.st_size);
}

void RotatingFile::rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // A failed rename (nothing to rename, say) is no reason to stop: the open below decides.
  (void)std::rename(path_.c_str(), rotated_path_.c_str());
  open_file();
}

void RotatingFile::write_all(std::string_view bytes) {
  if (fd_ < 0) return;
  while (!bytes.empty()) {
    ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (written == 0) return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

Result<void> create_log_directory(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    return Error::from_error_code(error).context(
        fmt::format("failed to create vizive-zezo log directory {}", directory.string()));
  }
  return Ok();
}

}  // namespace support::logging
