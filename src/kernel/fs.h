// File-system helpers every store uses: the one durable write (a unique temporary sibling, written
// in full, flushed, given its mode, renamed over the target, and the folder flushed; on any failure
// the temporary file is removed and the old content stays whole), whole-file reads, folder flushes,
// the free space of a volume and folder creation.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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

// Writes every byte to an open descriptor, going on after EINTR; 0 or the errno of the failure.
int write_all(int fd, std::string_view bytes);

// Replaces `path` with `bytes` so that a crash leaves either the old or the new content, never a
// mix: writes ".<name>.tmp-XXXXXX" (a unique name made by mkstemp) in the same folder, fsyncs it,
// sets `mode` (not subject to the umask), renames it over `path` and fsyncs the folder. On failure
// before the rename the temporary file is removed and `path` is untouched. A failed folder flush
// after the rename is reported too (the new content is in place but not known to be durable).
Result<void> write_durable(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

// Flushes a folder's entries (after a rename or a create inside it).
Result<void> fsync_dir(const std::filesystem::path& dir);

// Bytes available to an unprivileged user on the volume that holds `path` (statvfs f_bavail * f_frsize).
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// Creates `path` and its missing ancestors, each with `mode` (before the umask). An existing folder
// is left as it is (its mode is not changed); an existing non-folder is an error (ENOTDIR).
Result<void> ensure_dir(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace q7::kernel::fs
