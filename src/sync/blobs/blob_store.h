// The blob store: one account's attachment files kept by content, each finished file named by the
// lower-case hex SHA-256 of its bytes (`<root>/<first two digits>/<hash>`), so equal contents are
// stored once and every file can be checked against its name. Beside them: `tmp` for writes in
// progress and `partial` for downloads that resume after an interruption.
//
// A file gets its hash name only by a rename after it was flushed, so a crash never leaves a half
// file under a hash name; the one exception, `put_file_unflushed`, is for batches whose `flush` comes
// before any row names them, and a later store of the same content checks the copy it finds and
// replaces a damaged one. Every store hands back a `Blob` carrying a pin: while any copy of that Blob
// lives, `gc` spares the file even when no row references it yet. Writers store the file first and
// commit the row that names it afterwards; the pin (and, for a pin dropped too early, the one-hour
// grace by modification time) keeps a collection in between from deleting the new file.
//
// All operations are blocking file-system work; run them on the blocking pool. The store holds only
// its root, its free-space probe and a handle on the process-wide pin set: copies share all three.
#pragma once
#include "sync/blobs/limits.h"
#include "kernel/fs.h"
#include "sync/error/error.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace q7::sync::blobs {

template <class T>
using Result = std::expected<T, Error>;

namespace detail {
class PinSet;
struct PinEntry;
struct Sha256;
class TrailingHash;
}  // namespace detail

class FlushBehind;
class HashBehind;

// Keeps one blob file out of collection while it (or a copy) lives. Empty pins keep nothing.
class BlobPin {
 public:
  BlobPin() = default;
  bool empty() const { return entry_ == nullptr; }

 private:
  friend class detail::PinSet;
  explicit BlobPin(std::shared_ptr<const detail::PinEntry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<const detail::PinEntry> entry_;
};

// A stored (or hashed) file: its digest as 64 lower-case hex digits and its length.
struct Blob {
  std::string sha256;
  std::uint64_t size = 0;
  // Set by the store operations; `hash_file` leaves it empty.
  BlobPin pin;

  friend bool operator==(const Blob& a, const Blob& b) { return a.sha256 == b.sha256 && a.size == b.size; }
};

// Bytes available on the volume of a folder, or none when they cannot be read.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;

// Reads the next bytes of a source into `buffer`; 0 means the end.
using ByteSource = std::function<Result<std::size_t>(std::span<char> buffer)>;

class BlobWriter;

// A running SHA-256, for a writer that hashes its bytes beside writing them (on another thread, while
// the write and its flush run) instead of reading the file again afterwards.
class Hasher {
 public:
  Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::span<const char> bytes);
  // The digest could be started; a hasher that could not hands back an empty digest.
  bool started() const { return sha_ != nullptr; }
  // Bytes hashed so far.
  std::uint64_t size() const { return size_; }
  // The digest and length of everything hashed; the hasher is spent afterwards.
  Blob finish();

 private:
  std::unique_ptr<detail::Sha256> sha_;
  std::uint64_t size_ = 0;
};

struct BlobOptions {
  // Empty: statvfs of the root.
  FreeSpaceProbe free_space;
  // Files younger than this are never collected (by modification time).
  std::chrono::milliseconds gc_grace{kGcGraceMs};
  // Makes the files of one `flush` durable; empty: the store's own way. Tests make it fail.
  std::function<Result<void>(std::span<const std::filesystem::path> files)> flush_batch{};
  // Makes what a writer wrote so far to its open file durable, while its writes go on: an errno, 0
  // when it went; empty: fdatasync. Tests make it fail.
  std::function<int(int fd)> flush_behind{};
};

class BlobStore {
 public:
  // Creates `tmp` and `partial` (with missing parents) and empties `tmp`.
  static Result<BlobStore> open(const std::filesystem::path& root, BlobOptions options = {});

  const std::filesystem::path& root() const { return root_; }

  // Bytes available on the root's volume; the largest value when unknown (then nothing is refused).
  std::uint64_t free_space() const;

  Result<BlobWriter> writer() const;
  // Refused with DiskFull when less than the size plus 64 MiB is free.
  Result<Blob> put_file(const std::filesystem::path& source) const;
  // `put_file` without flushing the file or its folder: for many files stored in a row and made
  // durable together by one `flush`, which must come before any row that names them commits.
  Result<Blob> put_file_unflushed(const std::filesystem::path& source) const;
  // A flushed file whose digest its writer took while writing it: moved onto its hash name without
  // being read again, when it lies on the store's volume and its length agrees; otherwise stored as
  // `put_file` stores it. Either way the file is gone from `source` afterwards.
  Result<Blob> put_hashed_file(const std::filesystem::path& source, Blob hashed) const;
  // Makes the files of `blobs`, their names and their folders durable: one flush of the volume
  // where the system has it, else one pass over the files and their folders.
  Result<void> flush(std::span<const Blob> blobs) const;
  Result<Blob> put_bytes(std::string_view bytes) const;
  // Stores everything a source yields (no free-space check: its length is not known up front).
  Result<Blob> put_reader(const ByteSource& source) const;

  // The text is a 64-digit hex hash and its file exists.
  bool has(std::string_view sha256) const;
  // `<root>/<h0h1>/<hash>` (case kept), or `<root>/tmp/invalid-hash` for any other text.
  std::filesystem::path path(std::string_view sha256) const;

  // Resumable downloads, keyed "{attachment id}@{version}" by the sync engine.
  std::filesystem::path partial_path(std::string_view key) const;
  // 0 when missing or unreadable.
  std::uint64_t partial_len(std::string_view key) const;
  // Cuts (or zero-extends) the file to `offset`, writes the bytes there and flushes. Refused with
  // DiskFull when less than the bytes plus 1 GiB is free.
  Result<void> append_partial(std::string_view key, std::uint64_t offset, std::span<const char> bytes) const;
  Result<void> append_partial(std::string_view key, std::uint64_t offset, std::string_view bytes) const {
    return append_partial(key, offset, std::span<const char>(bytes.data(), bytes.size()));
  }
  // The partial file opened for a download's writes from `offset` on: cut (or zero-extended) to it.
  Result<kernel::fs::UniqueFd> open_partial(std::string_view key, std::uint64_t offset) const;
  // Writes `bytes` at `offset` of a partial file opened so, its write-back started at once; with
  // `flush` the file is then made durable, so its length is a safe resume offset. Refused with
  // DiskFull as `append_partial` is.
  Result<void> write_partial(int fd, std::uint64_t offset, std::span<const char> bytes, bool flush = false) const;
  // Makes what was written to a partial file so far durable: its length is then a safe resume offset.
  Result<void> flush_partial(int fd) const;
  // Hashes and places the download; a hash other than `expected` (ASCII case aside) deletes it and
  // fails with BadRequest.
  Result<Blob> finish_partial(std::string_view key, std::optional<std::string_view> expected) const;
  // Hashes the first `length` bytes of the partial file into `hasher`: a resumed download's digest
  // goes on from there.
  Result<void> hash_partial(std::string_view key, std::uint64_t length, Hasher& hasher) const;
  // `finish_partial` for a download hashed while it was written: `hashed` is the finished hasher's
  // result, and a file whose length differs from it is refused as damaged.
  Result<Blob> finish_partial_hashed(std::string_view key, Blob hashed, std::optional<std::string_view> expected) const;
  void drop_partial(std::string_view key) const;
  // Deletes the partial files of one attachment but `keep_key`'s; returns the bytes removed.
  std::uint64_t drop_partials_except(std::string_view attachment_id, std::string_view keep_key) const;
  // Ids (name before the first "_") that have partial files.
  std::unordered_set<std::string> partial_ids() const;

  // Deletes finished files whose hash is not in `live`, except pinned ones and ones younger than the
  // grace; returns the bytes freed.
  Result<std::uint64_t> gc(const std::unordered_set<std::string>& live) const;
  // Deletes every file in `tmp`; failures ignored.
  void clean_tmp() const;

 private:
  friend class BlobWriter;
  BlobStore(std::filesystem::path root, BlobOptions options);
  Result<Blob> store_file(const std::filesystem::path& source, bool flush) const;
  Result<Blob> store_reader(const ByteSource& source, bool flush) const;
  // Moves a finished file onto its hash name unless an intact copy is already there; `flush` also
  // flushes the folders whose entries changed.
  Result<void> place(const std::filesystem::path& source, std::string_view sha256, bool flush = true) const;
  BlobPin pin(std::string_view sha256) const;
  bool pinned(std::string_view sha256) const;

  std::filesystem::path root_;
  BlobOptions options_;
  std::shared_ptr<detail::PinSet> pins_;
  // The absolute root and a NUL: pins of stores opened on one folder under different spellings meet.
  std::string pin_prefix_;
};

// One streamed write into `tmp`; `finish` hashes-as-written and places the file. Bytes handed to
// `write` (an upload arriving on a network thread) are gathered into blocks written on the pool; bytes
// read straight into `room` (the store's own copies) are written from there on the caller's thread.
// Either way the write-back to the disk starts every block, and the file is flushed behind the writes
// every `kFlushBehind` bytes (one flush at a time, on the pool), so the final flush waits for little:
// on a virtual disk most of a flush can be the host's flush of its own cache, which no early
// write-back takes away, only an earlier flush. The hash trails the writes on the pool, reading what
// was written back from the page cache: the writes (and so the disk) never wait for the hash, and the
// final flush runs while the hash catches up. At most five blocks are held. Destroying an unfinished
// writer closes and deletes its temporary file.
class BlobWriter {
 public:
  BlobWriter(BlobWriter&& other) noexcept;
  BlobWriter& operator=(BlobWriter&&) = delete;
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;
  ~BlobWriter();

  Result<void> write(std::span<const char> bytes);
  Result<void> write(std::string_view bytes) {
    return write(std::span<const char>(bytes.data(), bytes.size()));
  }
  // Room for the next bytes in the block being hashed: a caller that reads into it and then `commit`s
  // has its bytes written from there, on its own thread, without a copy. A writer takes its bytes
  // either by `write` or by `commit`; the other is refused (EINVAL) once one was used.
  std::span<char> room();
  Result<void> commit(std::size_t n);
  std::uint64_t written() const { return written_; }
  const std::filesystem::path& tmp_path() const { return tmp_path_; }
  // Flushes, closes and places the file under its hash. The writer is spent afterwards.
  Result<Blob> finish() &&;

 private:
  friend class BlobStore;
  BlobWriter(BlobStore store, std::filesystem::path tmp_path, kernel::fs::UniqueFd fd);

  // The write of a full block, on the pool beside its hash.
  std::function<int(std::span<const char> block, std::uint64_t at)> block_write() const;

  BlobStore store_;
  std::filesystem::path tmp_path_;
  Result<void> write_here(std::span<const char> bytes);

  std::unique_ptr<HashBehind> pipe_;
  // The hash of what was written, read back; its jobs hold the file's descriptor until they end.
  std::shared_ptr<detail::TrailingHash> hash_;
  // The flushes behind the writes; its jobs hold the file's descriptor until they end.
  std::shared_ptr<FlushBehind> behind_;
  std::uint64_t written_ = 0;
  // Bytes written to the file so far, and where the write-back not yet started begins.
  std::uint64_t here_ = 0;
  std::uint64_t writeback_from_ = 0;
  kernel::fs::UniqueFd fd_;
  // Off for a file whose flush the caller makes later, together with others.
  bool flush_ = true;
};

// The digest and length of a file.
Result<Blob> hash_file(const std::filesystem::path& path);

// A key made safe as one file name: ASCII letters, digits and "-" stay, everything else is "_".
std::string safe_name(std::string_view key);

// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_hash(std::string_view text);

}  // namespace q7::sync::blobs
