#include "docs/save_file.h"

#include "docs/constants.h"
#include "kernel/fs.h"
#include "kernel/runtime.h"
#include "sync/blobs/blob_store.h"
#include "sync/blobs/flush_behind.h"
#include "sync/blobs/hash_behind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <system_error>
#include <vector>

namespace q7::docs {

namespace fs = std::filesystem;

namespace {

IoError io_error(int err, std::string_view what, const fs::path& path) {
  const std::error_code code(err, std::generic_category());
  return IoError{code, fmt::format("{} {}: {}", what, path.string(), code.message())};
}

// Reads until `buf` is full or the file ends; errno on a read error.
std::expected<std::size_t, int> read_full(int fd, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Whether the next bytes of `fd` are `bytes`. Read in pieces into a buffer on this thread's stack: a
// block-sized buffer made for each save is fresh memory, which costs more here than the reads.
bool next_bytes_are(int fd, std::span<const char> bytes) {
  std::array<char, 64 * 1024> piece;
  while (!bytes.empty()) {
    const std::size_t want = std::min(bytes.size(), piece.size());
    auto got = read_full(fd, std::span<char>(piece.data(), want));
    if (!got || *got != want || !std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(want), bytes.begin()))
      return false;
    bytes = bytes.subspan(want);
  }
  return true;
}

}  // namespace

// --- Writer ---------------------------------------------------------------------------------------

HashingWriter::HashingWriter(DurableWriter file, std::unique_ptr<sync::blobs::HashBehind> pipe)
    : file_(std::move(file)), flush_(sync::blobs::FlushBehind::make(file_.fd(), kFlushBehindStep)), pipe_(std::move(pipe)) {}

HashingWriter::HashingWriter(HashingWriter&& other) noexcept
    : file_(std::move(other.file_)),
      flush_(std::move(other.flush_)),
      pipe_(std::move(other.pipe_)),
      way_(other.way_),
      written_(other.written_),
      disk_held_(other.disk_held_) {}

HashingWriter::~HashingWriter() {
  // The pool's writes and flush end before the file is closed and its temporary removed.
  pipe_.reset();
  if (flush_) flush_->wait();
}

IoResult<HashingWriter> HashingWriter::open(fs::path path) {
  auto file = DurableWriter::open(std::move(path));
  if (!file) return std::unexpected(std::move(file.error()));
  return HashingWriter(std::move(*file), std::make_unique<sync::blobs::HashBehind>(kHashBlock, kHashBlocksInFlight));
}

namespace {

IoError closed() { return IoError{std::make_error_code(std::errc::bad_file_descriptor), "файл закрыт"}; }

IoError write_failed(int err, const fs::path& path) {
  return io_error(err, "не записали", path);
}

IoError mixed() {
  return IoError{std::make_error_code(std::errc::invalid_argument), "байты пришли в файл двумя путями сразу"};
}

}  // namespace

// A full block written to the file on the pool (blocks come one at a time, in order), and the disk set
// to work on it at once so that the flush at the end has little left to wait for.
sync::blobs::HashBehind::BlockJob HashingWriter::block_write() const {
  return [fd = file_.fd(), flush = flush_](std::span<const char> block, std::uint64_t at) -> int {
    if (int err = kernel::fs::write_all(fd, std::string_view(block.data(), block.size())); err != 0) return err;
#ifdef __linux__
    (void)::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(block.size()), SYNC_FILE_RANGE_WRITE);
#endif
    flush->written(at + block.size());
    return 0;
  };
}

bool HashingWriter::take_way(Way way) {
  if (way_ != Way::None && way_ != way) return false;
  way_ = way;
  return true;
}

IoResult<void> HashingWriter::write(std::string_view bytes) {
  if (!pipe_) return std::unexpected(closed());
  if (!take_way(Way::Handed)) return std::unexpected(mixed());
  // The piece is only copied into the block being filled: whole blocks are written on the pool, beside
  // their hash. Written here as it came, each piece would hold the network thread (20-24 ms of a 50 MiB
  // replacement's 50-60 ms).
  const int err = pipe_->add(std::span<const char>(bytes.data(), bytes.size()), block_write());
  written_ = pipe_->added();
  if (err != 0) {
    return std::unexpected(write_failed(err, file_.path()));
  }
  return {};
}

std::span<char> HashingWriter::room() {
  if (!pipe_) return {};
  return pipe_->room();
}

IoResult<void> HashingWriter::commit(std::size_t n) {
  if (!pipe_) return std::unexpected(closed());
  if (!take_way(Way::InPlace)) return std::unexpected(mixed());
  const std::span<char> room = pipe_->room();
  const std::span<char> filled = room.first(std::min(n, room.size()));
  if (auto ok = file_.write(std::string_view(filled.data(), filled.size())); !ok) return ok;
  (void)pipe_->commit(filled.size());
  written_ = pipe_->added();
  if (!disk_held_) flush_->written(written_);
  return {};
}

void HashingWriter::hold_disk(bool held) {
  disk_held_ = held;
  file_.hold_writeback(held);
}

IoResult<content_store::FileDigest> HashingWriter::finish() {
  if (!pipe_) return std::unexpected(closed());
  if (way_ == Way::Handed) {
    // The pool writes the last block too; the file is flushed once every block is in it.
    (void)pipe_->send_rest(block_write());
    if (int err = pipe_->wait(); err != 0) {
      pipe_.reset();
      return std::unexpected(write_failed(err, file_.path()));
    }
  } else {
    // The last block is hashed while the file is flushed.
    (void)pipe_->send_rest();
  }
  // A flush behind the writes that failed fails the save: the final flush could not report it again.
  if (int err = flush_->wait(); err != 0) {
    pipe_.reset();
    return std::unexpected(write_failed(err, file_.path()));
  }
  // The file goes on into the blob store, whose folder is flushed there.
  auto done = file_.finish_passing();
  (void)pipe_->wait();
  if (!done) return std::unexpected(std::move(done.error()));
  sync::blobs::Blob blob = pipe_->finish();
  pipe_.reset();
  return content_store::FileDigest{std::move(blob.sha256), blob.size};
}

// --- Snapshot -------------------------------------------------------------------------------------

IoResult<Snapshot> snapshot(const fs::path& from, const fs::path& to, const std::optional<fs::path>& base) {
  kernel::fs::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(io_error(errno, "не открыли", from));
  auto writer = HashingWriter::open(to);
  if (!writer) return std::unexpected(std::move(writer.error()));

  // The base is read beside the file only while it can still be equal: the same length, the same bytes
  // so far. Any trouble reading it just means "not the same".
  kernel::fs::UniqueFd other;
  struct stat own {};
  struct stat theirs {};
  if (base && ::fstat(in.get(), &own) == 0 && ::stat(base->c_str(), &theirs) == 0 &&
      S_ISREG(theirs.st_mode) && own.st_size == theirs.st_size) {
    other = kernel::fs::UniqueFd(::open(base->c_str(), O_RDONLY | O_CLOEXEC));
  }
  bool same = other.valid();
  // While the file may still be its base, the snapshot is likely dropped: its bytes are kept from the
  // disk (no write-back, no flush) until the first difference, so a save that changed nothing costs
  // no disk work at all, and one that did flushes as before from there on.
  writer->hold_disk(same);

  // Each block is read straight into the writer's room, written from there on this thread and hashed
  // behind on the pool: no copy of the bytes and no hand-off of a write to another thread.
  for (;;) {
    const std::span<char> room = writer->room();
    auto n = read_full(in.get(), room);
    if (!n) return std::unexpected(io_error(n.error(), "не прочитали", from));
    if (*n == 0) break;
    // Compared on the block just read, before it is handed on; the first difference ends the reads.
    if (same) {
      same = next_bytes_are(other.get(), room.first(*n));
      if (!same) writer->hold_disk(false);
    }
    if (auto ok = writer->commit(*n); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (same) {
    // The base must end where the file ended.
    char extra = 0;
    auto m = read_full(other.get(), std::span<char>(&extra, 1));
    same = m && *m == 0;
  }
  // Equal: the writer is dropped unfinished, its temporary file removed before its pages were written.
  if (same) return Snapshot{content_store::FileDigest{{}, writer->size()}, true};
  writer->hold_disk(false);
  auto digest = writer->finish();
  if (!digest) return std::unexpected(std::move(digest.error()));
  return Snapshot{std::move(*digest), same};
}

kernel::Task<IoResult<Snapshot>> snapshot_off(fs::path from, fs::path to, std::optional<fs::path> base) {
  auto job = [from = std::move(from), to = std::move(to), base = std::move(base)] {
    return snapshot(from, to, base);
  };
  try {
    co_return co_await kernel::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(IoError{std::make_error_code(std::errc::io_error), e.what()});
  }
}

}  // namespace q7::docs
