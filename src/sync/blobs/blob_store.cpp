// The store itself: pins, the operations that store a file under its hash name, and collection. The
// writer of one file is in blob_writer.cpp, digests and names in blob_hash.cpp, resumable downloads in
// blob_partial.cpp.
#include "sync/blobs/blob_store.h"

#include "kernel/fs.h"
#include "sync/blobs/blob_files.h"
#include "sync/blobs/limits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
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

using namespace detail;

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
