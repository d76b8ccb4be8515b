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

namespace {

// Creates `directory` and its missing ancestors. Returns 0 or the errno of the mkdir that failed:
// a directory that is already there counts as created, so a file in the way reports the EEXIST of
// its mkdir, not a test made afterwards.
int make_directories(const std::filesystem::path& directory) {
  if (directory.empty()) return 0;
  if (::mkdir(directory.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error == ENOENT && directory.has_relative_path() && directory.parent_path() != directory) {
    if (int parent = make_directories(directory.parent_path()); parent != 0) return parent;
    if (::mkdir(directory.c_str(), 0777) == 0) return 0;
    error = errno;
  }
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return error;
}

}  // namespace

Result<void> create_log_directory(const std::filesystem::path& directory) {
  if (int error = make_directories(directory); error != 0) {
    return Error::from_errno(error).context(
        fmt::format("failed to create vizive-zezo log directory {}", directory.string()));
  }
  return Ok();
}

}  // namespace support::logging
