// The late-bound content store: the document routes are built before any account's store is open
// and keep this one object for the program's life; it hands out whichever account store is attached
// at the moment. A write that arrives before the attachment waits for it (at most 3 s); a read never
// waits. Detached, there is no store and the documents answer as without a queue.
#pragma once
#include "kernel/sync.h"
#include "kernel/task.h"
#include "sync/disk/disk.h"

#include <chrono>
#include <optional>
#include <shared_mutex>

namespace q7::desktop::wiring {

// A waiting write gives up on the attachment after this long and goes on with what is there.
inline constexpr std::chrono::milliseconds kLateStoreWriteWait = std::chrono::seconds{3};

class LateDisk {
 public:
  LateDisk();
  // Attaches an account's store: swaps it in first, then raises the ready flag (every waiter wakes).
  void set(sync::disk::Disk disk);
  // Lowers the flag first, then detaches: a writer arriving meanwhile waits for the next attachment.
  void clear();
  // The attached store at once; none while detached.
  std::optional<sync::disk::Disk> get() const;
  bool ready() const { return ready_.get(); }
  // The attached store, waiting for an attachment at most `limit`; none when it did not come.
  kernel::Task<std::optional<sync::disk::Disk>> get_for_write(std::chrono::milliseconds limit = kLateStoreWriteWait);

 private:
  kernel::Watch<bool> ready_{false};
  mutable std::shared_mutex mutex_;
  std::optional<sync::disk::Disk> current_;
};

}  // namespace q7::desktop::wiring
