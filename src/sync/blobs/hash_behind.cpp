#include "sync/blobs/hash_behind.h"

#include "kernel/runtime.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace q7::sync::blobs {

namespace {

template <class R, class F>
std::future<R> on_pool(F job) {
  auto promise = std::make_shared<std::promise<R>>();
  auto out = promise->get_future();
  kernel::BlockingPool::shared().submit([promise, job = std::move(job)]() mutable {
    if constexpr (std::is_void_v<R>) {
      job();
      promise->set_value();
    } else {
      promise->set_value(job());
    }
  });
  return out;
}

}  // namespace

HashBehind::HashBehind(std::size_t block_size) : block_size_(block_size) {}

HashBehind::~HashBehind() {
  (void)wait();
}

int HashBehind::wait() {
  if (hashed_.valid()) hashed_.get();
  return job_done_.valid() ? job_done_.get() : 0;
}

int HashBehind::send(const BlockJob& job) {
  if (int err = wait()) return err;
  // The block that just came back is the next one to gather into.
  std::vector<char> next;
  if (sent_) next = std::move(*sent_);
  next.clear();
  sent_ = std::make_shared<std::vector<char>>(std::exchange(gathering_, std::move(next)));
  if (gathering_.capacity() < block_size_) gathering_.reserve(block_size_);
  if (job) {
    job_done_ = on_pool<int>([job, block = sent_, at = added_ - sent_->size()] {
      return job(std::span<const char>(block->data(), block->size()), at);
    });
  }
  hashed_ = on_pool<void>([hasher = &hasher_, block = sent_] {
    hasher->update(std::span<const char>(block->data(), block->size()));
  });
  return 0;
}

int HashBehind::add(std::span<const char> bytes, const BlockJob& job) {
  if (gathering_.capacity() < block_size_) gathering_.reserve(block_size_);
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), block_size_ - gathering_.size());
    gathering_.insert(gathering_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    added_ += take;
    if (gathering_.size() == block_size_) {
      if (int err = send(job)) return err;
    }
  }
  return 0;
}

int HashBehind::send_rest(const BlockJob& job) {
  if (gathering_.empty()) return 0;
  return send(job);
}

Blob HashBehind::finish() {
  gathering_ = {};
  sent_.reset();
  return hasher_.finish();
}

}  // namespace q7::sync::blobs
