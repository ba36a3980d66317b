// Hashing behind the writes: bytes are gathered into blocks, and each full block is hashed on a pool
// thread while the caller gathers the next ones, so a writer has the digest of what it wrote without
// reading it again and without hashing on its own thread. A full block may also go to one job of the
// caller's (its write) on the pool beside the hash. Blocks pass through two lanes, one for the hash
// and one for the jobs, each taking its blocks one at a time in the order they were sent; a lane's
// pool job goes on with the next block without being woken again, and the caller waits only when
// `in_flight` blocks are still on their way, so the pool's wake-ups hide behind the blocks in flight
// instead of adding to every block. At most `in_flight` + 1 blocks are held; when a writer is done they
// are kept (up to a few MiB in all) for the next one.
#pragma once
#include "sync/blobs/blob_store.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace q7::sync::blobs {

class HashBehind {
 public:
  // The caller's job for a full block, run on the pool beside its hash: the block and where it starts
  // among the bytes added; an errno, 0 when it went. The jobs of one writer run in the order of their
  // blocks, one at a time.
  using BlockJob = std::function<int(std::span<const char> block, std::uint64_t at)>;

  // Blocks on their way at once, unless told otherwise.
  static constexpr std::size_t kInFlight = 4;

  // Whether the blocks are hashed here: a writer that hashes its bytes elsewhere (reading them back
  // from its file) uses the blocks and the job lane alone.
  enum class Hashing { On, Off };

  explicit HashBehind(std::size_t block_size, std::size_t in_flight = kInFlight, Hashing hashing = Hashing::On);
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;
  // Waits for the blocks on their way.
  ~HashBehind();

  // The digest could be started (without it the digest is empty); true with hashing off.
  bool hashing() const;
  // Gathers `bytes`; each block that fills up is sent, with `job` beside its hash when given. The
  // errno of a job of an earlier block, 0 when none failed.
  int add(std::span<const char> bytes, const BlockJob& job = {});
  // The free part of the block being gathered. A caller that reads its bytes straight into it (and
  // writes them to its file from there, on its own thread) spares the copy `add` makes; the bytes
  // count once committed. Valid until the next call.
  std::span<char> room();
  // The first `n` bytes of `room()` were filled: `add` of them without the copy.
  int commit(std::size_t n, const BlockJob& job = {});
  // Sends what is gathered, even short of a block, without waiting for it; as `add`.
  int send_rest(const BlockJob& job = {});
  // Waits for the blocks on their way; the errno of the caller's jobs, 0 when they went.
  int wait();
  // After `wait`: the digest (empty with hashing off) and length of every byte added. Spent afterwards.
  Blob finish();
  std::uint64_t added() const { return added_; }

 private:
  struct Shared;
  int send(const BlockJob& job);
  // After `wait`: the blocks held go back to the ones kept for the next writer.
  void give_back();

  std::size_t block_size_;
  std::size_t in_flight_;
  bool hash_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::vector<char>> gathering_;
  // Bytes of `gathering_` filled so far.
  std::size_t filled_ = 0;
  std::uint64_t added_ = 0;
};

}  // namespace q7::sync::blobs
