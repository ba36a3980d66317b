// An editor's save written once. The file goes to its place through the docs store's durable write
// (a temporary sibling, flushed and renamed) and its SHA-256 is taken from the same bytes as they are
// written, on a pool thread one block behind the writes, so the local store can take the finished file
// under its hash without reading it a second time.
#pragma once
#include "docs/content_store.h"
#include "docs/local_files.h"
#include "kernel/task.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace q7::sync::blobs {
class FlushBehind;
class HashBehind;
}

namespace q7::docs {

class HashingWriter {
 public:
  static IoResult<HashingWriter> open(std::filesystem::path path);
  HashingWriter(HashingWriter&& other) noexcept;
  HashingWriter& operator=(HashingWriter&&) = delete;
  ~HashingWriter();

  // Bytes handed over (a body arriving on a network thread): gathered into the block being hashed, and
  // each full block written to the file from there on the pool, beside its hash, so the caller's
  // thread only copies.
  IoResult<void> write(std::string_view bytes);
  // Room for the next bytes in the block being hashed: a caller that reads into it and then `commit`s
  // has its bytes written from there, on its own thread, and hashed behind without being copied. One
  // writer takes its bytes one way only: `write` after `commit` (or the other way round) is refused.
  std::span<char> room();
  IoResult<void> commit(std::size_t n);
  // For bytes committed in place: while held, nothing written is sent to the disk (no write-back, no
  // flush behind), for a file that will likely be dropped unfinished; let go, the disk is set to work
  // on everything written so far.
  void hold_disk(bool held);
  // Flushes and renames over the target (blocking: run it on the blocking pool); the digest and
  // length of everything written. The target's folder is not flushed: the file is on its way into the
  // blob store, which flushes its own.
  IoResult<content_store::FileDigest> finish();
  std::uint64_t size() const { return written_; }
  const std::filesystem::path& path() const { return file_.path(); }

 private:
  HashingWriter(DurableWriter file, std::unique_ptr<sync::blobs::HashBehind> pipe);
  // The pool's write of a full handed block.
  std::function<int(std::span<const char>, std::uint64_t)> block_write() const;

  enum class Way { None, Handed, InPlace };
  // Set to `way` unless bytes came the other way already.
  bool take_way(Way way);

  DurableWriter file_;
  std::shared_ptr<sync::blobs::FlushBehind> flush_;
  std::unique_ptr<sync::blobs::HashBehind> pipe_;
  Way way_ = Way::None;
  std::uint64_t written_ = 0;
  bool disk_held_ = false;
};

// A snapshot of an editor's file: copied to `to` in one read of the file, hashed on the way, and, when
// a base (the local copy it was checked out from) is given, compared with it on the way too. A file
// found equal to its base leaves no snapshot (`to` is never made, and none of its bytes reach the
// disk) and no digest: only its length.
struct Snapshot {
  content_store::FileDigest digest;
  bool same_as_base = false;
};
IoResult<Snapshot> snapshot(const std::filesystem::path& from, const std::filesystem::path& to,
                            const std::optional<std::filesystem::path>& base);
// `snapshot` on the blocking pool; a failure of the job itself is an I/O error too.
kernel::Task<IoResult<Snapshot>> snapshot_off(std::filesystem::path from, std::filesystem::path to,
                                              std::optional<std::filesystem::path> base);

}  // namespace q7::docs
