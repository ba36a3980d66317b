// Resumable downloads: one partial file per attachment version in `partial`, written in chunks at
// their offsets, flushed so its length is a safe resume offset, then hashed and placed like any blob.
#include "sync/blobs/blob_store.h"

#include "kernel/text.h"
#include "sync/blobs/blob_files.h"
#include "sync/blobs/limits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace q7::sync::blobs {
namespace stdfs = std::filesystem;
using namespace detail;

// Keeps a download's bytes in a file found from its key alone, so the disk holds the resume state
// and the store object none. One path is append_partial per chunk, then finish_partial, which
// reads the whole file again for its digest. The other keeps a descriptor from open_partial,
// writes pieces with write_partial and ends with finish_partial_hashed, which takes a digest
// computed along the way; on a resume hash_partial feeds that digest the bytes already on disk.
// Both endings pin the digest before placing the file.
stdfs::path BlobStore::partial_path(std::string_view key) const {
  return root_ / kPartialFolder / safe_name(key);
}

// A file that cannot be examined counts as 0, so a missing partial means starting from the first
// byte.
std::uint64_t BlobStore::partial_len(std::string_view key) const {
  struct stat st {};
  if (::stat(partial_path(key).c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The file ends where this chunk ends: with 100 bytes on disk, 10 bytes at offset 60 cut it to 60
// and leave 70.
Result<void> BlobStore::append_partial(std::string_view key, std::uint64_t offset,
                                       std::span<const char> bytes) const {
  auto fd = open_partial(key, offset);
  if (!fd) return std::unexpected(fd.error());
  // Flushed after every chunk, so the length is a safe resume offset after a crash.
  if (auto ok = write_partial(fd->get(), offset, bytes, true); !ok) return ok;
  // Closed by hand so that an error from the close reaches the caller.
  if (int err = fd->close()) return std::unexpected(errno_error(err));
  return {};
}

Result<Fd> BlobStore::open_partial(std::string_view key, std::uint64_t offset) const {
  // off_t is signed; a larger offset would not survive the casts below.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(errno_error(EFBIG));
  }
  const auto file = partial_path(key);
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(last_error());
  // Whatever lies beyond the offset is from an attempt that did not finish.
  if (::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0) return std::unexpected(last_error());
  return fd;
}

// Does not truncate; open_partial has done that. Without flush, the length is no safe resume
// offset until flush_partial succeeds.
Result<void> BlobStore::write_partial(int fd, std::uint64_t offset, std::span<const char> bytes, bool flush) const {
  if (auto ok = ensure_free(free_space(), bytes.size(), kDownloadChunkMargin); !ok) {
    return std::unexpected(ok.error());
  }
  // A sum that overflows saturates to the 64-bit maximum, so it fails this test instead of
  // wrapping to a small offset.
  if (saturating_add(offset, bytes.size()) > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(errno_error(EFBIG));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may be short: if 4 of 10 bytes at offset 60 go through, the next round writes 6 at
    // 64.
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
#ifdef __linux__
  // The disk starts on these bytes now, so the flush at the end of the piece has little left to wait for.
  if (!bytes.empty())
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
#endif
  if (flush) return flush_partial(fd);
  return {};
}

Result<void> BlobStore::flush_partial(int fd) const {
  // fdatasync also writes the file size, which reading the data back depends on.
  if (::fdatasync(fd) != 0) return std::unexpected(last_error());
  return {};
}

Result<Blob> BlobStore::finish_partial(std::string_view key, std::optional<std::string_view> expected) const {
  const auto file = partial_path(key);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // An empty download may never have written a chunk; an empty file lets it be hashed and placed
    // like the rest.
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(last_error());
    if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
    if (int err = fd.close()) return std::unexpected(errno_error(err));
  }
  auto blob = hash_file(file);
  if (!blob) return blob;
  // Our digest is lowercase hex, while the expected one may use either case. On a mismatch the
  // file goes, so a retry does not resume from bad bytes.
  if (expected && !kernel::text::iequals_ascii(*expected, blob->sha256)) {
    ::unlink(file.c_str());
    return std::unexpected(Error(error::BadRequest{
        fmt::format("скачанный файл повреждён: ждали {}, получили {}", *expected, blob->sha256)}));
  }
  // Pinned before it gets its final name, since gc could otherwise remove a blob that no live row
  // names yet. The pin lasts as long as the returned blob or a copy of it.
  blob->pin = pin(blob->sha256);
  // If this fails, the partial is not unlinked here. After success the unlink matters when an
  // intact copy already existed, because then no rename took the file away.
  if (auto placed = place(file, blob->sha256); !placed) return std::unexpected(placed.error());
  ::unlink(file.c_str());
  return blob;
}

// Feeds exactly the first `length` bytes. After an error the hasher may have taken some of them,
// so its state must not be reused.
Result<void> BlobStore::hash_partial(std::string_view key, std::uint64_t length, Hasher& hasher) const {
  if (length == 0) return {};
  Fd fd(::open(partial_path(key).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::vector<char> buffer(kHashBuffer);
  while (length > 0) {
    // Capped so that bytes beyond the resume offset never enter the digest.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length));
    auto n = read_some(fd.get(), std::span<char>(buffer.data(), want));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(Error(error::BadRequest{"частичный файл короче, чем был"}));
    hasher.update(std::span<const char>(buffer.data(), *n));
    length -= *n;
  }
  return {};
}

// Spares the second read: the file's size must equal the hashed size, but its content is not
// checked again.
Result<Blob> BlobStore::finish_partial_hashed(std::string_view key, Blob hashed,
                                              std::optional<std::string_view> expected) const {
  const auto file = partial_path(key);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // A missing file is accepted only when nothing was hashed.
    if (errno != ENOENT || hashed.size != 0) return std::unexpected(last_error());
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(last_error());
    if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
    if (int err = fd.close()) return std::unexpected(errno_error(err));
  } else if (static_cast<std::uint64_t>(st.st_size) != hashed.size || !is_hash(hashed.sha256)) {
    ::unlink(file.c_str());
    return std::unexpected(Error(error::BadRequest{fmt::format(
        "скачанный файл повреждён: на диске {} байт, записано {}", static_cast<std::uint64_t>(st.st_size), hashed.size)}));
  }
  if (expected && !kernel::text::iequals_ascii(*expected, hashed.sha256)) {
    ::unlink(file.c_str());
    return std::unexpected(Error(error::BadRequest{
        fmt::format("скачанный файл повреждён: ждали {}, получили {}", *expected, hashed.sha256)}));
  }
  hashed.pin = pin(hashed.sha256);
  if (auto placed = place(file, hashed.sha256); !placed) return std::unexpected(placed.error());
  ::unlink(file.c_str());
  return hashed;
}

void BlobStore::drop_partial(std::string_view key) const {
  ::unlink(partial_path(key).c_str());
}

std::uint64_t BlobStore::drop_partials_except(std::string_view attachment_id,
                                              std::string_view keep_key) const {
  // safe_name turns "@" into "_", which closes the id: "a1" gives "a1_" and does not match
  // "a12_7".
  const std::string prefix = safe_name(std::string(attachment_id) + "@");
  const auto keep = partial_path(keep_key);
  std::uint64_t total = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(root_ / kPartialFolder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!entry_name(*it).starts_with(prefix) || it->path() == keep) continue;
    // Read before the unlink, as the size cannot be asked for afterwards.
    total += size_or_zero(*it);
    ::unlink(it->path().c_str());
  }
  return total;
}

std::unordered_set<std::string> BlobStore::partial_ids() const {
  std::unordered_set<std::string> ids;
  std::error_code ec;
  for (stdfs::directory_iterator it(root_ / kPartialFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = entry_name(*it);
    // Cuts at the first "_", so "a1_7" gives "a1"; a name without one is kept whole. This returns
    // the full id only if it consists of ASCII letters, digits and "-".
    ids.insert(name.substr(0, name.find('_')));
  }
  return ids;
}

}  // namespace q7::sync::blobs
