// One account's store and blob store as the engine holds them. Both block — SQLite commits with a
// full sync, file writes, renames, free-space probes — while the engine runs on the runtime's workers,
// which serve every request of the program; and a worker that calls the store waits on its connection
// mutex behind whatever a pool job is doing there. So the engine's only road to its data is
// `blocking`: the job gets the store and the blob store on the blocking pool, and the caller resumes
// on its own executor with the job's result. Functions that take a `store::Store&` are blocking by
// that very parameter and run inside such a job; whatever does not get one cannot touch the data.
#pragma once
#include "kernel/runtime.h"
#include "kernel/task.h"
#include "sync/blobs/blob_store.h"
#include "sync/store/store.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace q7::sync::engine {

class BlockingStore {
 public:
  BlockingStore(std::shared_ptr<store::Store> store, blobs::BlobStore blobs)
      : store_(std::move(store)), blobs_(std::make_shared<const blobs::BlobStore>(std::move(blobs))) {}

  // Runs `job(store::Store&, const blobs::BlobStore&)` or `job(store::Store&)` on the blocking pool.
  // Write the job in the `co_await` itself only when it captures by reference (g++ 12 destroys a
  // lambda temporary with a destructor twice there); bind one that captures values to a local first.
  template <class F>
  auto blocking(F job) const {
    return blocking_in(kernel::BlockingPool::shared(), std::move(job));
  }

  // The same for a job that keeps a core busy for long (a first sync's page): it runs on the bulk
  // pool, whose threads give way on a shared core to the runtime's workers.
  template <class F>
  auto blocking_bulk(F job) const {
    return blocking_in(kernel::BlockingPool::bulk(), std::move(job));
  }

  // Runs `job(store::Store&)` or `job(store::Store&, const blobs::BlobStore&)` on the blocking pool
  // without waiting for it, for a caller that waits its own way (a destructor, a job started now and
  // awaited later). The job must not throw.
  template <class F>
  void blocking_detached(F job) const {
    if constexpr (std::is_invocable_v<F&, store::Store&, const blobs::BlobStore&>) {
      kernel::BlockingPool::shared().submit(
          [store = store_, blobs = blobs_, job = std::move(job)]() mutable { job(*store, *blobs); });
    } else {
      kernel::BlockingPool::shared().submit([store = store_, job = std::move(job)]() mutable { job(*store); });
    }
  }

  // Fixed when the store was opened: reading them touches nothing.
  bool read_only() const { return store_->read_only(); }
  std::optional<std::int64_t> newer_schema() const { return store_->newer_schema(); }

 private:
  template <class F>
  auto blocking_in(kernel::BlockingPool& pool, F job) const {
    if constexpr (std::is_invocable_v<F&, store::Store&, const blobs::BlobStore&>) {
      auto run = [store = store_, blobs = blobs_, job = std::move(job)]() mutable {
        return job(*store, *blobs);
      };
      return kernel::blocking_in(pool, std::move(run));
    } else {
      auto run = [store = store_, job = std::move(job)]() mutable { return job(*store); };
      return kernel::blocking_in(pool, std::move(run));
    }
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const blobs::BlobStore> blobs_;
};

}  // namespace q7::sync::engine
