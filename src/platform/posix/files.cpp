#include "platform/files.hpp"

#include "platform/directories.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace korvanet::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class FileReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file read"; }
  std::string message(int value) const override {
    switch (static_cast<FileReadError>(value)) {
      case FileReadError::not_regular_file:
        return "not a regular file";
      case FileReadError::too_large:
        return "larger than its size bound";
    }
    return "file read error";
  }
};

}  // namespace

const std::error_category& file_read_category() {
  static const FileReadCategory category;
  return category;
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = last_error();
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                            std::uintmax_t limit) {
  // Non-blocking, so that opening a pipe does not wait for a writer; the type is then checked on
  // what was opened, not on a name that may have changed since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(last_error());
  const auto failed = [fd](std::error_code error) -> std::expected<std::vector<std::uint8_t>, std::error_code> {
    ::close(fd);
    return std::unexpected(error);
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(last_error());
  if (!S_ISREG(info.st_mode)) return failed(make_error_code(FileReadError::not_regular_file));
  const std::uintmax_t wanted = limit + 1;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(static_cast<std::uintmax_t>(info.st_size), wanted)));
  // Whole buffers are asked for (some /proc files refuse reads of odd sizes); what is kept stops
  // one byte past the bound.
  std::uint8_t buffer[65536];
  while (out.size() < wanted) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(last_error());
    }
    if (n == 0) break;
    const auto kept =
        static_cast<std::size_t>(std::min<std::uintmax_t>(static_cast<std::uintmax_t>(n), wanted - out.size()));
    out.insert(out.end(), buffer, buffer + kept);
  }
  ::close(fd);
  if (out.size() > limit) return std::unexpected(make_error_code(FileReadError::too_large));
  return out;
}

std::expected<void, std::error_code> write_new_file_durably(const std::filesystem::path& path,
                                                            std::span<const std::uint8_t> bytes, FileAccess access) {
  const mode_t mode = access == FileAccess::secret ? 0600 : 0644;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  auto failed = [&](std::error_code err) -> std::expected<void, std::error_code> {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(err);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(last_error());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failed(last_error());
  if (::close(fd) != 0) {
    auto err = last_error();
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  return {};
}

std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& path) {
  std::filesystem::path at;
  for (const auto& part : path) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) {
      // The umask may have taken more than the group's and others' bits.
      if (::chmod(at.c_str(), 0700) != 0) return std::unexpected(last_error());
      continue;
    }
    if (errno != EEXIST) return std::unexpected(last_error());
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::expected<ExclusiveFileLock, std::error_code> ExclusiveFileLock::acquire(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A folder this process may not write to: an existing lock file locks just as well when read.
  if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
    const auto refused = last_error();
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(refused);
  }
  if (fd < 0) return std::unexpected(last_error());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    auto err = last_error();
    ::close(fd);
    return std::unexpected(err);
  }
  return ExclusiveFileLock(NativeHandle{fd});
}

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept
    : file_(std::exchange(other.file_, NativeHandle{})) {}

ExclusiveFileLock::~ExclusiveFileLock() {
  // Closing releases the lock.
  if (file_.value != NativeHandle::none) ::close(static_cast<int>(file_.value));
}

}  // namespace korvanet::platform
