// File-system helpers every store uses: the one durable write and its streamed copy (a unique
// temporary sibling, written in full, flushed, given its mode, renamed over the target, and the
// folder flushed; on any failure the temporary file is removed and the old content stays whole),
// whole-file reads, folder flushes,
// the free space of a volume, folder creation, the owned descriptor, exact positioned reads and
// moving a damaged database aside.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace q7::kernel::fs {

struct FsError {
  std::error_code code;  // the OS error (errno in the generic category)
  std::string message;   // "<what was done> <path>: <OS text>"

  const std::string& what() const { return message; }
  // ENOSPC (28) or EDQUOT: the volume or the user's quota is full.
  bool is_no_space() const;
  bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }
};

template <class T>
using Result = std::expected<T, FsError>;

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership.
  int release() { return std::exchange(fd_, -1); }
  // Closes now (a later close does nothing); 0, or the errno of a failed close, which for a written
  // file can be the first report of a failed write.
  int close();

 private:
  int fd_ = -1;
};

// The error of `pread_exact` when the file ends before the range does.
std::error_code short_file_error();

// Reads exactly `out.size()` bytes at `offset`, going on after EINTR and short reads. The OS error,
// or `short_file_error()` when the file ends first.
std::expected<void, std::error_code> pread_exact(int fd, std::span<char> out, std::uint64_t offset);

// Writes every byte to an open descriptor, going on after EINTR; 0 or the errno of the failure.
int write_all(int fd, std::string_view bytes);

// Replaces `path` with `bytes` so that a crash leaves either the old or the new content, never a
// mix: writes ".<name>.tmp-XXXXXX" (a unique name made by mkstemp) in the same folder, fsyncs it,
// sets `mode` (not subject to the umask), renames it over `path` and fsyncs the folder. On failure
// before the rename the temporary file is removed and `path` is untouched. A failed folder flush
// after the rename is reported too (the new content is in place but not known to be durable).
Result<void> write_durable(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Copies the regular file `from` over `to` the same way, streamed: the bytes go into the temporary
// sibling as they are read, so a file of any size costs one buffer. Returns the number of bytes
// copied. A source that is not a regular file, a failed read or write, or a source that ends before
// the size it had when it was opened (cut short while being copied; the error's code is then
// `short_file_error()`) fails, and then the temporary file is removed and `to` is untouched. The
// folder of `to` must exist.
Result<std::uint64_t> copy_durable(const std::filesystem::path& from, const std::filesystem::path& to,
                                   mode_t mode = 0600);

// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

// Flushes a folder's entries (after a rename or a create inside it).
Result<void> fsync_dir(const std::filesystem::path& dir);

// Bytes available to an unprivileged user on the volume that holds `path` (statvfs f_bavail * f_frsize).
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// Creates `path` and its missing ancestors, each with `mode` (before the umask). An existing folder
// is left as it is (its mode is not changed); an existing non-folder is an error (ENOTDIR).
Result<void> ensure_dir(const std::filesystem::path& path, mode_t mode = 0700);

// Moves a damaged database `path` and its "-wal" and "-shm" files aside to `path` +
// ".bitaya-YYYYmmdd-HHMMSSZ" (UTC of `stamp_ms`; "-2", "-3", ... after the stamp while a name is
// taken) and flushes the folder; returns the new path. A name counts as taken when the main name or
// one of its log names exists as any entry, a symbolic link (even a dangling one) included, and no
// rename ever replaces an entry: nothing is lost or written through a link. The log files go first,
// since a main file moved without its log would lose committed rows.
Result<std::filesystem::path> move_damaged_aside(const std::filesystem::path& path, std::int64_t stamp_ms);
// The name `move_damaged_aside` would move `path` to now: the first one not taken.
std::filesystem::path damaged_aside_name(const std::filesystem::path& path, std::int64_t stamp_ms);
// Moves `path` and its log files to `target` (a name from `damaged_aside_name`) the same way; a log
// file already moved or absent is skipped, so a move cut off between its files can be done again.
Result<void> move_damaged_to(const std::filesystem::path& path, const std::filesystem::path& target);

}  // namespace q7::kernel::fs
