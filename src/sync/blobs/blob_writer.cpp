// One streamed write into a blob file: its blocks written on the pool or from the caller's room, the
// write-back started behind them, the file flushed behind the writes and hashed by reading it back.
#include "sync/blobs/blob_store.h"

#include "kernel/fs.h"
#include "kernel/runtime.h"
#include "kernel/uuid.h"
#include "sync/blobs/blob_files.h"
#include "sync/blobs/flush_behind.h"
#include "sync/blobs/hash_behind.h"
#include "sync/blobs/limits.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace q7::sync::blobs {
namespace stdfs = std::filesystem;
using namespace detail;

namespace detail {

// The digest of a file being written, taken by reading back what was written: each `written` end
// starts a pool job (one at a time) that reads from the page cache and hashes until it caught up. The
// copy back costs the hash a little (measured: under a tenth), and in exchange the writes never wait
// for the hash (a hash that reads the writer's own blocks holds them, and so the writer, to its pace),
// so the disk gets the bytes as early as they come.
class TrailingHash : public std::enable_shared_from_this<TrailingHash> {
 public:
  explicit TrailingHash(int fd) : fd_(fd) {}

  bool started() const { return hasher_.started(); }

  // The file's bytes up to `end` are written. Any thread.
  void written(std::uint64_t end) {
    {
      std::lock_guard lock(mutex_);
      if (end <= end_) return;
      end_ = end;
      if (running_ || error_ != 0) return;
      running_ = true;
    }
    kernel::BlockingPool::shared().submit([self = shared_from_this()] { self->run(); });
  }

  // Stops at the next piece: the writer is abandoned.
  void stop() {
    std::lock_guard lock(mutex_);
    if (error_ == 0) error_ = ECANCELED;
  }

  // Waits until every byte written is hashed (or hashing failed); the errno of a failed read, else 0.
  int wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !running_; });
    return error_;
  }

  // After `wait`: the digest and length of every byte hashed. Spent afterwards.
  Blob finish() {
    std::lock_guard lock(mutex_);
    return hasher_.finish();
  }

 private:
  // Reads back in pieces small enough to stay in the core's cache between the copy and the hash.
  static constexpr std::size_t kPiece = 256 * 1024;

  void run() {
    // Kept by each pool thread that hashes: a fresh buffer faults its pages in on first touch.
    thread_local std::vector<char> buffer(kPiece);
    for (;;) {
      std::uint64_t from = 0;
      std::size_t want = 0;
      {
        std::lock_guard lock(mutex_);
        if (error_ != 0 || hashed_ == end_) {
          running_ = false;
          done_.notify_all();
          return;
        }
        from = hashed_;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - hashed_, buffer.size()));
      }
      int err = 0;
      std::size_t got = 0;
      while (got < want) {
        const ssize_t n = ::pread(fd_, buffer.data() + got, want - got, static_cast<off_t>(from + got));
        if (n > 0) {
          got += static_cast<std::size_t>(n);
        } else if (n == 0) {
          // Shorter than what was written: something else cut the file.
          err = EIO;
          break;
        } else if (errno != EINTR) {
          err = errno;
          break;
        }
      }
      // Only this job touches the hasher until `wait` has seen it end.
      hasher_.update(std::span<const char>(buffer.data(), got));
      std::lock_guard lock(mutex_);
      hashed_ += got;
      if (err != 0 && error_ == 0) error_ = err;
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable done_;
  Hasher hasher_;
  bool running_ = false;
  int error_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t hashed_ = 0;
};

}  // namespace detail

BlobWriter::BlobWriter(BlobStore store, stdfs::path tmp_path, Fd fd)
    : store_(std::move(store)),
      tmp_path_(std::move(tmp_path)),
      pipe_(std::make_unique<HashBehind>(kWriteBlock, HashBehind::kInFlight, HashBehind::Hashing::Off)),
      fd_(std::move(fd)) {
  hash_ = std::make_shared<detail::TrailingHash>(fd_.get());
  behind_ = FlushBehind::make(fd_.get(), kFlushBehind, store_.options_.flush_behind);
}

BlobWriter::BlobWriter(BlobWriter&& other) noexcept
    : store_(other.store_),
      tmp_path_(std::exchange(other.tmp_path_, {})),
      pipe_(std::move(other.pipe_)),
      hash_(std::move(other.hash_)),
      behind_(std::move(other.behind_)),
      written_(other.written_),
      here_(other.here_),
      writeback_from_(other.writeback_from_),
      fd_(std::move(other.fd_)),
      flush_(other.flush_) {}

BlobWriter::~BlobWriter() {
  // The writes of the blocks in flight, the hash reading them back and a flush behind them use the
  // file: they end first.
  pipe_.reset();
  if (hash_) {
    hash_->stop();
    (void)hash_->wait();
  }
  if (behind_) (void)behind_->wait();
  fd_.close();
  // After a finish the file was moved away (or an intact copy made it redundant).
  if (!tmp_path_.empty()) ::unlink(tmp_path_.c_str());
}

std::function<int(std::span<const char>, std::uint64_t)> BlobWriter::block_write() const {
  return [fd = fd_.get(), early = flush_, hash = hash_, behind = flush_ ? behind_ : nullptr](
             std::span<const char> block, std::uint64_t at) -> int {
    if (int err = kernel::fs::write_all(fd, std::string_view(block.data(), block.size()))) return err;
    hash->written(at + block.size());
#ifdef __linux__
    // The disk starts on this block now, so the flush at the end has little left to wait for.
    if (early) (void)::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(block.size()), SYNC_FILE_RANGE_WRITE);
#else
    (void)early;
#endif
    if (behind) behind->written(at + block.size());
    return 0;
  };
}

Result<void> BlobWriter::write(std::span<const char> bytes) {
  if (!fd_.valid()) return std::unexpected(errno_error(EBADF));
  // The pool writes at the file's offset: bytes written here before would be overtaken.
  if (here_ != 0) return std::unexpected(errno_error(EINVAL));
  // Streamed bytes (an upload arriving on a network thread) are written on the pool: measured against
  // writing them here, the upload ran faster so.
  const int err = pipe_->add(bytes, block_write());
  written_ = pipe_->added();
  if (err != 0) return std::unexpected(errno_error(err));
  return {};
}

std::span<char> BlobWriter::room() {
  return pipe_->room();
}

Result<void> BlobWriter::commit(std::size_t n) {
  if (!fd_.valid()) return std::unexpected(errno_error(EBADF));
  // Blocks sent to the pool's writes may not be written yet: these bytes would overtake them.
  if (pipe_->added() != here_) return std::unexpected(errno_error(EINVAL));
  const std::span<char> filled = pipe_->room().first(std::min(n, pipe_->room().size()));
  if (auto ok = write_here(filled); !ok) return ok;
  const int err = pipe_->commit(filled.size());
  written_ = pipe_->added();
  if (err != 0) return std::unexpected(errno_error(err));
  return {};
}

Result<void> BlobWriter::write_here(std::span<const char> bytes) {
  if (int err = kernel::fs::write_all(fd_.get(), std::string_view(bytes.data(), bytes.size()))) {
    return std::unexpected(errno_error(err));
  }
  here_ += bytes.size();
  hash_->written(here_);
#ifdef __linux__
  // The disk starts on each written block at once, so the flush at the end has little left to wait for.
  if (flush_ && here_ - writeback_from_ >= kWriteBlock) {
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(writeback_from_), static_cast<off_t>(here_ - writeback_from_),
                            SYNC_FILE_RANGE_WRITE);
    writeback_from_ = here_;
  }
#endif
  if (flush_) behind_->written(here_);
  return {};
}

Result<Blob> BlobWriter::finish() && {
  if (!fd_.valid()) return std::unexpected(errno_error(EBADF));
  // The rest of a streamed write goes to the pool like its blocks; a committed rest is written already.
  if (int err = pipe_->send_rest(here_ == 0 ? block_write() : HashBehind::BlockJob())) return std::unexpected(errno_error(err));
  if (int err = pipe_->wait()) return std::unexpected(errno_error(err));
  // Every byte is in the file: its final flush runs while the hash catches up (and beside a flush
  // behind the writes still running: the file stays open until all of them ended).
  const int flush_error = !flush_ || ::fsync(fd_.get()) == 0 ? 0 : errno;
  const int hash_error = hash_->wait();
  // A flush behind the writes that failed fails the file, as the final one would.
  const int behind_error = behind_->wait();
  if (hash_error != 0) return std::unexpected(errno_error(hash_error));
  if (behind_error != 0) return std::unexpected(errno_error(behind_error));
  if (flush_error != 0) return std::unexpected(errno_error(flush_error));
  (void)pipe_->finish();
  Blob blob = hash_->finish();
  // The digest covers what the file holds; anything else than what was handed in is a damaged write.
  if (blob.size != written_) return std::unexpected(errno_error(EIO));
  Fd fd(std::move(fd_));
  if (int err = fd.close()) return std::unexpected(errno_error(err));
  // Pinned before it gets its name, so no collection can come in between.
  blob.pin = store_.pin(blob.sha256);
  if (auto placed = store_.place(tmp_path_, blob.sha256, flush_); !placed) return std::unexpected(placed.error());
  return blob;
}

Result<BlobWriter> BlobStore::writer() const {
  auto tmp = root_ / kTmpFolder / kernel::new_uuid_v4();
  // Read as well as written: the hash reads the bytes back.
  Fd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(last_error());
  BlobWriter writer(*this, std::move(tmp), std::move(fd));
  if (!writer.hash_->started()) return std::unexpected(errno_error(ENOMEM));
  return writer;
}

}  // namespace q7::sync::blobs
