#include "sync/blobs/blob_store.h"

#include "sync/blobs/flush_behind.h"
#include "sync/blobs/hash_behind.h"

#include "kernel/fs.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "kernel/uuid.h"
#include "sync/blobs/limits.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <future>
#include <type_traits>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace q7::sync::blobs {
namespace stdfs = std::filesystem;

// --- Pins -------------------------------------------------------------------------------------------

namespace detail {

// The blob files of this process that a write still holds; counted, since two writes may store the
// same content at once.
class PinSet : public std::enable_shared_from_this<PinSet> {
 public:
  static std::shared_ptr<PinSet> global() {
    static const auto set = std::make_shared<PinSet>();
    return set;
  }

  BlobPin pin(std::string key);
  bool pinned(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return counts_.contains(key);
  }
  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(key);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> counts_;
};

struct PinEntry {
  PinEntry(std::shared_ptr<PinSet> s, std::string k) : set(std::move(s)), key(std::move(k)) {}
  PinEntry(const PinEntry&) = delete;
  PinEntry& operator=(const PinEntry&) = delete;
  ~PinEntry() { set->release(key); }

  std::shared_ptr<PinSet> set;
  std::string key;
};

BlobPin PinSet::pin(std::string key) {
  {
    std::lock_guard lock(mutex_);
    ++counts_[key];
  }
  return BlobPin(std::make_shared<const PinEntry>(shared_from_this(), std::move(key)));
}

}  // namespace detail

namespace {

// --- Small helpers ----------------------------------------------------------------------------------

Error errno_error(int err) {
  return Error::from_io(std::error_code(err, std::generic_category()));
}

Error last_error() {
  return errno_error(errno);
}

using Fd = kernel::fs::UniqueFd;

// One read; the count (0 at the end) or the error.
Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// Flushes a folder's entries; a folder that cannot be flushed is left as it is.
void sync_dir(const stdfs::path& dir) {
  (void)kernel::fs::fsync_dir(dir);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

Result<void> ensure_free(std::uint64_t free, std::uint64_t need, std::uint64_t margin) {
  if (free < saturating_add(need, margin)) return std::unexpected(Error(error::DiskFull{need, free}));
  return {};
}

std::string entry_name(const stdfs::directory_entry& entry) {
  return kernel::text::lossy_utf8(entry.path().filename().native());
}

std::uint64_t size_or_zero(const stdfs::directory_entry& entry) {
  std::error_code ec;
  const auto size = entry.file_size(ec);
  return ec ? 0 : size;
}

}  // namespace

// --- Hashing ----------------------------------------------------------------------------------------

// A running SHA-256.
struct detail::Sha256 {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};

  bool start() { return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1; }
  void update(std::span<const char> bytes) { EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()); }
  std::string finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    return hex(std::span<const unsigned char>(digest.data(), len));
  }
};

Hasher::Hasher() : sha_(std::make_unique<detail::Sha256>()) {
  if (!sha_->start()) sha_.reset();
}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(std::span<const char> bytes) {
  if (sha_) sha_->update(bytes);
  size_ += bytes.size();
}

Blob Hasher::finish() {
  // A context that could not start never matches any expected digest nor names a file.
  Blob out{sha_ ? sha_->finish() : std::string(), size_, {}};
  sha_.reset();
  return out;
}

Result<Blob> hash_file(const stdfs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  detail::Sha256 hasher;
  if (!hasher.start()) return std::unexpected(errno_error(ENOMEM));
  std::vector<char> buffer(kHashBuffer);
  std::uint64_t size = 0;
  for (;;) {
    auto n = read_some(fd.get(), buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    hasher.update(std::span<const char>(buffer.data(), *n));
    size += *n;
  }
  return Blob{hasher.finish(), size, {}};
}

bool is_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex_digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex_digit) return false;
  }
  return true;
}

std::string safe_name(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  std::size_t pos = 0;
  while (pos < key.size()) {
    const char c = key[pos];
    const bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (kept) {
      out.push_back(c);
      ++pos;
    } else {
      // One "_" per character: a multi-byte character (or an invalid run) is one character.
      (void)kernel::text::next_code_point(key, pos);
      out.push_back('_');
    }
  }
  return out;
}

// --- Writer -----------------------------------------------------------------------------------------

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

// --- Store ------------------------------------------------------------------------------------------

BlobStore::BlobStore(stdfs::path root, BlobOptions options)
    : root_(std::move(root)), options_(std::move(options)), pins_(detail::PinSet::global()) {
  std::error_code ec;
  auto absolute = stdfs::absolute(root_, ec);
  auto normal = (ec ? root_ : absolute).lexically_normal();
  // "x/" and "x" are one folder.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  pin_prefix_ = normal.native();
  pin_prefix_.push_back('\0');
}

Result<BlobStore> BlobStore::open(const stdfs::path& root, BlobOptions options) {
  for (auto folder : {root / kTmpFolder, root / kPartialFolder}) {
    if (auto ok = kernel::fs::ensure_dir(folder, 0777); !ok)
      return std::unexpected(Error::from_fs(ok.error()));
  }
  BlobStore store(root, std::move(options));
  store.clean_tmp();
  return store;
}

std::uint64_t BlobStore::free_space() const {
  constexpr auto kUnknown = std::numeric_limits<std::uint64_t>::max();
  if (options_.free_space) return options_.free_space(root_).value_or(kUnknown);
  auto free = kernel::fs::free_space(root_);
  return free ? *free : kUnknown;
}

BlobPin BlobStore::pin(std::string_view sha256) const {
  return pins_->pin(pin_prefix_ + std::string(sha256));
}

bool BlobStore::pinned(std::string_view sha256) const {
  return pins_->pinned(pin_prefix_ + std::string(sha256));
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

Result<Blob> BlobStore::put_reader(const ByteSource& source) const {
  return store_reader(source, true);
}

Result<Blob> BlobStore::store_reader(const ByteSource& source, bool flush) const {
  auto writer = this->writer();
  if (!writer) return std::unexpected(std::move(writer.error()));
  writer->flush_ = flush;
  // Read straight into the block being hashed and written from there on this thread.
  for (;;) {
    auto n = source(writer->room());
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    if (auto ok = writer->commit(*n); !ok) return std::unexpected(ok.error());
  }
  return std::move(*writer).finish();
}

Result<Blob> BlobStore::put_file(const stdfs::path& source) const {
  return store_file(source, true);
}

Result<Blob> BlobStore::put_file_unflushed(const stdfs::path& source) const {
  return store_file(source, false);
}

Result<Blob> BlobStore::put_hashed_file(const stdfs::path& source, Blob hashed) const {
  struct stat st {};
  struct stat root {};
  // Only a file on the store's own volume whose length agrees with its digest is moved as it stands;
  // any doubt costs a second read, never a wrong name.
  const bool movable = is_hash(hashed.sha256) && ::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                       static_cast<std::uint64_t>(st.st_size) == hashed.size && ::stat(root_.c_str(), &root) == 0 &&
                       st.st_dev == root.st_dev;
  if (!movable) return store_file(source, true);
  hashed.pin = pin(hashed.sha256);
  if (auto placed = place(source, hashed.sha256); !placed) return std::unexpected(placed.error());
  // An intact copy that was there already leaves the file where it was.
  ::unlink(source.c_str());
  return hashed;
}

Result<Blob> BlobStore::store_file(const stdfs::path& source, bool flush) const {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(last_error());
  if (auto ok = ensure_free(free_space(), static_cast<std::uint64_t>(st.st_size), kWholeFileMargin); !ok) {
    return std::unexpected(ok.error());
  }
  Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  return store_reader([&](std::span<char> buffer) { return read_some(fd.get(), buffer); }, flush);
}

Result<void> BlobStore::flush(std::span<const Blob> blobs) const {
  if (blobs.empty()) return {};
  std::vector<stdfs::path> files;
  files.reserve(blobs.size());
  for (const Blob& b : blobs) files.push_back(path(b.sha256));
  if (options_.flush_batch) return options_.flush_batch(files);
#ifdef __linux__
  // One flush of the whole volume covers the files' bytes, their renames and any new hash folder.
  Fd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(last_error());
  if (::syncfs(root.get()) != 0) return std::unexpected(last_error());
  return {};
#else
  std::set<stdfs::path> folders{root_};
  for (const stdfs::path& file : files) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(last_error());
    if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
    folders.insert(file.parent_path());
  }
  for (const stdfs::path& folder : folders) {
    if (auto ok = kernel::fs::fsync_dir(folder); !ok) return std::unexpected(Error::from_fs(ok.error()));
  }
  return {};
#endif
}

Result<Blob> BlobStore::put_bytes(std::string_view bytes) const {
  if (auto ok = ensure_free(free_space(), bytes.size(), kWholeFileMargin); !ok)
    return std::unexpected(ok.error());
  auto writer = this->writer();
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (auto ok = writer->write(bytes); !ok) return std::unexpected(ok.error());
  return std::move(*writer).finish();
}

Result<void> BlobStore::place(const stdfs::path& source, std::string_view sha256, bool flush) const {
  const auto dest = path(sha256);
  std::error_code ec;
  if (stdfs::is_regular_file(dest, ec)) {
    auto existing = hash_file(dest);
    if (existing && existing->sha256 == sha256) {
      // The same content again: the intact copy stays. Its time is renewed so that the grace of
      // collection counts from this store too. A flushing store flushes it as well: the copy may be
      // one stored unflushed whose batch has not been flushed yet.
      (void)::utimensat(AT_FDCWD, dest.c_str(), nullptr, 0);
      if (flush) {
        Fd fd(::open(dest.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) return std::unexpected(last_error());
        sync_dir(dest.parent_path());
      }
      return {};
    }
    // Otherwise a damaged copy: the rename below replaces it.
  }
  const auto dir = dest.parent_path();
  if (!stdfs::is_directory(dir, ec)) {
    if (auto ok = kernel::fs::ensure_dir(dir, 0777); !ok) return std::unexpected(Error::from_fs(ok.error()));
    if (flush) sync_dir(root_);
  }
  if (::rename(source.c_str(), dest.c_str()) != 0) return std::unexpected(last_error());
  if (flush) sync_dir(dir);
  return {};
}

bool BlobStore::has(std::string_view sha256) const {
  if (!is_hash(sha256)) return false;
  std::error_code ec;
  return stdfs::is_regular_file(path(sha256), ec);
}

stdfs::path BlobStore::path(std::string_view sha256) const {
  if (!is_hash(sha256)) return root_ / kTmpFolder / kInvalidHashName;
  return root_ / sha256.substr(0, 2) / sha256;
}

// --- Partial downloads ------------------------------------------------------------------------------

stdfs::path BlobStore::partial_path(std::string_view key) const {
  return root_ / kPartialFolder / safe_name(key);
}

std::uint64_t BlobStore::partial_len(std::string_view key) const {
  struct stat st {};
  if (::stat(partial_path(key).c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> BlobStore::append_partial(std::string_view key, std::uint64_t offset,
                                       std::span<const char> bytes) const {
  auto fd = open_partial(key, offset);
  if (!fd) return std::unexpected(fd.error());
  // Flushed after every chunk, so the length is a safe resume offset after a crash.
  if (auto ok = write_partial(fd->get(), offset, bytes, true); !ok) return ok;
  if (int err = fd->close()) return std::unexpected(errno_error(err));
  return {};
}

Result<Fd> BlobStore::open_partial(std::string_view key, std::uint64_t offset) const {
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

Result<void> BlobStore::write_partial(int fd, std::uint64_t offset, std::span<const char> bytes, bool flush) const {
  if (auto ok = ensure_free(free_space(), bytes.size(), kDownloadChunkMargin); !ok) {
    return std::unexpected(ok.error());
  }
  if (saturating_add(offset, bytes.size()) > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(errno_error(EFBIG));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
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
  if (::fdatasync(fd) != 0) return std::unexpected(last_error());
  return {};
}

Result<Blob> BlobStore::finish_partial(std::string_view key, std::optional<std::string_view> expected) const {
  const auto file = partial_path(key);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(last_error());
    if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
    if (int err = fd.close()) return std::unexpected(errno_error(err));
  }
  auto blob = hash_file(file);
  if (!blob) return blob;
  if (expected && !kernel::text::iequals_ascii(*expected, blob->sha256)) {
    ::unlink(file.c_str());
    return std::unexpected(Error(error::BadRequest{
        fmt::format("скачанный файл повреждён: ждали {}, получили {}", *expected, blob->sha256)}));
  }
  blob->pin = pin(blob->sha256);
  if (auto placed = place(file, blob->sha256); !placed) return std::unexpected(placed.error());
  ::unlink(file.c_str());
  return blob;
}

Result<void> BlobStore::hash_partial(std::string_view key, std::uint64_t length, Hasher& hasher) const {
  if (length == 0) return {};
  Fd fd(::open(partial_path(key).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::vector<char> buffer(kHashBuffer);
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length));
    auto n = read_some(fd.get(), std::span<char>(buffer.data(), want));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(Error(error::BadRequest{"частичный файл короче, чем был"}));
    hasher.update(std::span<const char>(buffer.data(), *n));
    length -= *n;
  }
  return {};
}

Result<Blob> BlobStore::finish_partial_hashed(std::string_view key, Blob hashed,
                                              std::optional<std::string_view> expected) const {
  const auto file = partial_path(key);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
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
  const std::string prefix = safe_name(std::string(attachment_id) + "@");
  const auto keep = partial_path(keep_key);
  std::uint64_t total = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(root_ / kPartialFolder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!entry_name(*it).starts_with(prefix) || it->path() == keep) continue;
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
    ids.insert(name.substr(0, name.find('_')));
  }
  return ids;
}

// --- Collection -------------------------------------------------------------------------------------

Result<std::uint64_t> BlobStore::gc(const std::unordered_set<std::string>& live) const {
  // Blobs are stored before the rows that name them commit: a file the live set does not know yet
  // may belong to a write in progress. Such a write holds a pin; a young file is spared as well, for
  // writers that let their pin go before their commit.
  const auto young_from = stdfs::file_time_type::clock::now() - options_.gc_grace;
  std::error_code ec;
  stdfs::directory_iterator top(root_, ec);
  if (ec) return std::unexpected(Error::from_io(ec));
  std::uint64_t freed = 0;
  for (stdfs::directory_iterator end; top != end; top.increment(ec)) {
    if (ec) return std::unexpected(Error::from_io(ec));
    // Only the two-character hash folders; `tmp` and `partial` are never visited.
    if (entry_name(*top).size() != 2) continue;
    const auto status = top->symlink_status(ec);
    if (ec) return std::unexpected(Error::from_io(ec));
    if (!stdfs::is_directory(status)) continue;
    stdfs::directory_iterator inner(top->path(), ec);
    if (ec) return std::unexpected(Error::from_io(ec));
    for (; inner != end; inner.increment(ec)) {
      if (ec) return std::unexpected(Error::from_io(ec));
      const auto name = entry_name(*inner);
      if (live.contains(name) || pinned(name)) continue;
      std::error_code time_ec;
      const auto modified = inner->last_write_time(time_ec);
      if (time_ec || modified > young_from) continue;
      freed += size_or_zero(*inner);
      ::unlink(inner->path().c_str());
    }
    if (ec) return std::unexpected(Error::from_io(ec));
  }
  if (ec) return std::unexpected(Error::from_io(ec));
  return freed;
}

void BlobStore::clean_tmp() const {
  std::error_code ec;
  for (stdfs::directory_iterator it(root_ / kTmpFolder, ec), end; !ec && it != end; it.increment(ec)) {
    ::unlink(it->path().c_str());
  }
}

}  // namespace q7::sync::blobs
