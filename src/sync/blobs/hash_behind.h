// Hashing one block behind the writes: bytes are gathered into blocks, and each full block is hashed on
// a pool thread while the caller gathers the next, so a writer has the digest of what it wrote without
// reading it again and without hashing on its own thread. A full block may also go to one job of the
// caller's (its write) on the pool beside the hash. At most two blocks are held: the one being
// gathered and the one on the pool, which the pool's jobs use until they are waited for; hence the
// object stays where it was made (hold it behind a pointer).
#pragma once
#include "sync/blobs/blob_store.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <vector>

namespace q7::sync::blobs {

class HashBehind {
 public:
  // The caller's job for a full block, run on the pool beside its hash: the block and where it starts
  // among the bytes added; an errno, 0 when it went.
  using BlockJob = std::function<int(std::span<const char> block, std::uint64_t at)>;

  explicit HashBehind(std::size_t block_size);
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;
  // Waits for the jobs in flight.
  ~HashBehind();

  // The digest could be started (without it the digest is empty).
  bool hashing() const { return hasher_.started(); }
  // Gathers `bytes`; each block that fills up is sent, with `job` beside its hash when given. The
  // errno of a job of an earlier block, 0 when none failed.
  int add(std::span<const char> bytes, const BlockJob& job = {});
  // Sends what is gathered, even short of a block, without waiting for it; as `add`.
  int send_rest(const BlockJob& job = {});
  // Waits for the jobs in flight; the errno of the caller's job, 0 when it went.
  int wait();
  // After `wait`: the digest and length of every byte added. Spent afterwards.
  Blob finish();
  std::uint64_t added() const { return added_; }

 private:
  int send(const BlockJob& job);

  std::size_t block_size_;
  Hasher hasher_;
  std::vector<char> gathering_;
  std::shared_ptr<std::vector<char>> sent_;
  std::future<void> hashed_;
  std::future<int> job_done_;
  std::uint64_t added_ = 0;
};

}  // namespace q7::sync::blobs
