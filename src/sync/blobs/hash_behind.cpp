#include "sync/blobs/hash_behind.h"

#include "kernel/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace q7::sync::blobs {

namespace {

// One sent block: its bytes, where they start, the caller's job (none: only hashed) and how many
// lanes still have to take it.
struct Sent {
  // A whole block's buffer, of which the first `size` bytes were gathered.
  std::shared_ptr<std::vector<char>> bytes;
  std::size_t size = 0;
  std::uint64_t at = 0;
  HashBehind::BlockJob job;
  std::atomic<int> passes{0};

  std::span<const char> span() const { return {bytes->data(), size}; }
};

// Blocks kept between writers. A block made fresh costs more than its zeroing on a machine that hands
// freed memory back to its host: every page of it faults out to the host on first touch (measured
// here: 3-5 ms a MiB, 9-15 ms of a 50 MiB save for its three blocks). A few blocks stay made for the
// next writer instead; a block given back beyond the cap is freed.
class WarmBlocks {
 public:
  static constexpr std::size_t kKeepBytes = 6 * 1024 * 1024;

  // Never destroyed: a pool job may give a block back while the program exits.
  static WarmBlocks& shared() {
    static WarmBlocks* const blocks = new WarmBlocks;
    return *blocks;
  }

  // A block of `size` bytes, a kept one when there is one.
  std::shared_ptr<std::vector<char>> take(std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if ((*it)->size() != size) continue;
        std::shared_ptr<std::vector<char>> block = std::move(*it);
        kept_.erase(it);
        bytes_ -= size;
        return block;
      }
    }
    return std::make_shared<std::vector<char>>(size);
  }

  // Kept while under the cap and held by no one else; freed otherwise.
  void give(std::shared_ptr<std::vector<char>> block) {
    if (!block || block.use_count() != 1) return;
    std::lock_guard lock(mutex_);
    if (bytes_ + block->size() > kKeepBytes) return;
    bytes_ += block->size();
    kept_.push_back(std::move(block));
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<std::vector<char>>> kept_;
  std::size_t bytes_ = 0;
};

// The blocks waiting for one lane and whether its pool job is running.
struct Lane {
  std::deque<std::shared_ptr<Sent>> queue;
  bool running = false;
};

}  // namespace

struct HashBehind::Shared : std::enable_shared_from_this<HashBehind::Shared> {
  std::mutex mutex;
  std::condition_variable changed;
  Lane hash_lane;
  Lane job_lane;
  // Blocks sent and not yet through every lane.
  std::size_t on_their_way = 0;
  // The first errno of a job.
  int error = 0;
  // Buffers that came back, to gather into again: with the ones on their way and the one gathering,
  // never more than `in_flight` + 1, so a writer makes its buffers once.
  std::vector<std::shared_ptr<std::vector<char>>> spare;
  std::size_t keep_spare = 2;
  // Only the hash lane touches it until every block is through.
  Hasher hasher;

  // Under the lock: queues the block for the lane and starts the lane's pool job unless it runs.
  void post(Lane& lane, std::shared_ptr<Sent> block) {
    lane.queue.push_back(std::move(block));
    if (lane.running) return;
    lane.running = true;
    kernel::BlockingPool::shared().submit([self = shared_from_this(), &lane] { self->drain(lane); });
  }

  // Takes the lane's blocks in order until none is waiting.
  void drain(Lane& lane) {
    for (;;) {
      std::shared_ptr<Sent> block;
      {
        std::lock_guard lock(mutex);
        if (lane.queue.empty()) {
          lane.running = false;
          return;
        }
        block = std::move(lane.queue.front());
        lane.queue.pop_front();
      }
      int err = 0;
      if (&lane == &hash_lane) {
        hasher.update(block->span());
      } else {
        err = block->job(block->span(), block->at);
      }
      through(*block, err);
    }
  }

  // One lane is done with the block.
  void through(Sent& block, int err) {
    const bool last = block.passes.fetch_sub(1) == 1;
    if (err == 0 && !last) return;
    std::lock_guard lock(mutex);
    if (err != 0 && error == 0) error = err;
    if (!last) return;
    --on_their_way;
    if (spare.size() < keep_spare) spare.push_back(std::move(block.bytes));
    else WarmBlocks::shared().give(std::move(block.bytes));
    changed.notify_all();
  }
};

HashBehind::HashBehind(std::size_t block_size, std::size_t in_flight, Hashing hashing)
    : block_size_(block_size),
      in_flight_(std::max<std::size_t>(in_flight, 1)),
      hash_(hashing == Hashing::On),
      shared_(std::make_shared<Shared>()) {
  shared_->keep_spare = in_flight_;
}

HashBehind::~HashBehind() {
  (void)wait();
  give_back();
}

void HashBehind::give_back() {
  WarmBlocks::shared().give(std::move(gathering_));
  filled_ = 0;
  std::vector<std::shared_ptr<std::vector<char>>> spare;
  {
    std::lock_guard lock(shared_->mutex);
    spare.swap(shared_->spare);
  }
  for (auto& block : spare) WarmBlocks::shared().give(std::move(block));
}

bool HashBehind::hashing() const {
  return !hash_ || shared_->hasher.started();
}

int HashBehind::wait() {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->on_their_way == 0; });
  return shared_->error;
}

int HashBehind::send(const BlockJob& job) {
  if (!hash_ && !job) {
    // Nothing to do with the block: it is gathered into again.
    filled_ = 0;
    std::lock_guard lock(shared_->mutex);
    return shared_->error;
  }
  auto block = std::make_shared<Sent>();
  block->at = added_ - filled_;
  block->size = std::exchange(filled_, 0);
  block->bytes = std::move(gathering_);
  block->job = job;
  block->passes = (job ? 1 : 0) + (hash_ ? 1 : 0);
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->on_their_way < in_flight_; });
  if (shared_->error != 0) return shared_->error;
  ++shared_->on_their_way;
  if (job) shared_->post(shared_->job_lane, block);
  if (hash_) shared_->post(shared_->hash_lane, std::move(block));
  if (!shared_->spare.empty()) {
    gathering_ = std::move(shared_->spare.back());
    shared_->spare.pop_back();
  }
  return 0;
}

std::span<char> HashBehind::room() {
  // A buffer is sized once, when it is made; afterwards it goes round between the caller and the lanes.
  if (!gathering_) gathering_ = WarmBlocks::shared().take(block_size_);
  return {gathering_->data() + filled_, block_size_ - filled_};
}

int HashBehind::commit(std::size_t n, const BlockJob& job) {
  n = std::min(n, block_size_ - filled_);
  filled_ += n;
  added_ += n;
  if (filled_ == block_size_) return send(job);
  return 0;
}

int HashBehind::add(std::span<const char> bytes, const BlockJob& job) {
  while (!bytes.empty()) {
    const std::span<char> free = room();
    const std::size_t take = std::min(bytes.size(), free.size());
    std::copy_n(bytes.data(), take, free.data());
    bytes = bytes.subspan(take);
    if (int err = commit(take, job)) return err;
  }
  return 0;
}

int HashBehind::send_rest(const BlockJob& job) {
  if (!gathering_ || filled_ == 0) return 0;
  return send(job);
}

Blob HashBehind::finish() {
  give_back();
  if (!hash_) return Blob{{}, added_, {}};
  std::lock_guard lock(shared_->mutex);
  return shared_->hasher.finish();
}

}  // namespace q7::sync::blobs
