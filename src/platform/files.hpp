// File operations whose behaviour differs between platforms: modes, durable writes, locks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace korvanet::platform {

// Whole file content, or the system error (std::errc::no_such_file_or_directory when missing).
std::expected<std::vector<std::uint8_t>, std::error_code> read_whole_file(const std::filesystem::path& path);

enum class FileReadError { not_regular_file = 1, too_large = 2 };
const std::error_category& file_read_category();
inline std::error_code make_error_code(FileReadError e) { return {static_cast<int>(e), file_read_category()}; }

// The content of a regular file (a link to one is followed) of at most `limit` bytes, for files that
// anyone may have put there. Never waits: a pipe, a device or a folder is FileReadError::
// not_regular_file, found before anything is read. At most `limit` + 1 bytes are kept, whatever size
// the file claims (a /proc file says 0 and reads on): one more is FileReadError::too_large. Missing:
// std::errc::no_such_file_or_directory; otherwise the system's error.
std::expected<std::vector<std::uint8_t>, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                            std::uintmax_t limit);

enum class FileAccess { normal, secret };  // secret: readable and writable by the owner only (0600)

// Creates `path` (failing when it exists), writes all bytes, flushes them to the disk and closes it.
// On any failure the new file is removed again.
std::expected<void, std::error_code> write_new_file_durably(const std::filesystem::path& path,
                                                            std::span<const std::uint8_t> bytes, FileAccess access);

// Flushes a directory entry change (a rename) to the disk; best effort.
void sync_directory(const std::filesystem::path& dir);

// An open file of the operating system, opaque to callers: a descriptor or a handle, whichever the
// back end uses; `none` when nothing is open.
struct NativeHandle {
  static constexpr std::intptr_t none = -1;
  std::intptr_t value = none;
};

// An exclusive lock on a whole file, held until the object is destroyed.
class ExclusiveFileLock {
 public:
  // Opens (creating, never truncating) and locks `path`, waiting as long as it takes. Where the file
  // may not be opened for writing (a read-only folder), an existing one is opened for reading and
  // locked the same; when there is none, the error is the refused write's.
  static std::expected<ExclusiveFileLock, std::error_code> acquire(const std::filesystem::path& path);
  ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock& operator=(ExclusiveFileLock&&) = delete;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ~ExclusiveFileLock();

 private:
  explicit ExclusiveFileLock(NativeHandle file) : file_(file) {}
  NativeHandle file_;
};

}  // namespace korvanet::platform

template <>
struct std::is_error_code_enum<korvanet::platform::FileReadError> : std::true_type {};
