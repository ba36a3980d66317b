// The small file helpers the blob store's parts share: errors from errno, reads, folder flushes,
// free-space checks and directory entries. Only the blob store's own files include this.
#pragma once
#include "kernel/fs.h"
#include "kernel/text.h"
#include "sync/blobs/blob_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <system_error>

namespace q7::sync::blobs::detail {

using Fd = kernel::fs::UniqueFd;

inline Error errno_error(int err) {
  return Error::from_io(std::error_code(err, std::generic_category()));
}

inline Error last_error() {
  return errno_error(errno);
}

// One read; the count (0 at the end) or the error.
inline Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Flushes a folder's entries; a folder that cannot be flushed is left as it is.
inline void sync_dir(const std::filesystem::path& dir) {
  (void)kernel::fs::fsync_dir(dir);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

inline Result<void> ensure_free(std::uint64_t free, std::uint64_t need, std::uint64_t margin) {
  if (free < saturating_add(need, margin)) return std::unexpected(Error(error::DiskFull{need, free}));
  return {};
}

inline std::string entry_name(const std::filesystem::directory_entry& entry) {
  return kernel::text::lossy_utf8(entry.path().filename().native());
}

inline std::uint64_t size_or_zero(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  const auto size = entry.file_size(ec);
  return ec ? 0 : size;
}

}  // namespace q7::sync::blobs::detail
