// The sync service of one started account: it prepares the account's meta keys, decides between
// local-only and server mode, builds the node client and the engine, runs the background tasks (the
// engine, the follower that turns network changes into the engine's online flag, the daily clean-up,
// and the re-reads after online writes) and stops them all at once. It is the program's offline
// handler: the sync API's hooks (sync/api/hooks.h), bound at the start to the account's state, answer,
// guard and follow up the proxy's requests while the account is the active one (`answer_while`, set
// when the service is registered); the engine is not on that road.
#pragma once
#include "kernel/contracts.h"
#include "kernel/coro_sync.h"
#include "kernel/task.h"
#include "sync/disk/disk.h"
#include "sync/api/hooks.h"
#include "sync/api/window_upload.h"
#include "sync/engine/clock.h"
#include "sync/engine/engine.h"
#include "sync/engine/status.h"
#include "sync/api/handle.h"
#include "sync/node/http_remote.h"
#include "sync/service/constants.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace q7::sync::service {

// Sizes and clocks a test may replace; the program uses the defaults.
struct ServiceOptions {
  std::shared_ptr<engine::Clock> clock;  // the engine's and the clean-up's; the system clock when empty
  window_upload::Limits upload_limits;
  node::RemoteLimits remote_limits{kServiceSnapshotDepth, kServiceWholeUploadLimit, node::kUploadChunk};
  api::ContentWait content_wait;
};

// One background task of the service: asking it to stop ends it at its next suspension point.
class TaskHandle {
 public:
  TaskHandle();
  void abort() const;
  bool finished() const { return done_->load(); }

 private:
  friend class SyncService;
  std::shared_ptr<kernel::Notify> stop_;
  std::shared_ptr<std::atomic<bool>> done_;
};

class SyncService final : public api::Hooks {
 public:
  // Prepares the account and starts its tasks on `ex`; the first store error, with nothing spawned.
  static kernel::Task<std::expected<SyncService, Error>> start(kernel::Executor ex, kernel::KernelCtx ctx,
                                                               disk::Disk disk, std::optional<std::string> server,
                                                               engine::Engine::PrefetchFilter prefetch,
                                                               ServiceOptions options = {});

  // Asks every task to stop and forgets them; does not wait, close channels or touch the Disk.
  void stop() const;

  const disk::Disk& disk() const { return s_->disk; }
  const std::shared_ptr<kernel::Notify>& kick() const { return s_->kick; }
  kernel::WatchReceiver<engine::Status> status() const { return s_->status; }
  const std::shared_ptr<node::HttpRemote>& remote() const { return s_->remote; }
  // Tasks started and not yet forgotten (finished ones are forgotten when the next re-read starts).
  std::size_t task_count() const;

 private:
  struct State {
    State(disk::Disk d, kernel::WatchReceiver<engine::Status> st, std::shared_ptr<node::HttpRemote> r,
          kernel::Executor e, ServiceOptions o)
        : disk(std::move(d)),
          kick(std::make_shared<kernel::Notify>()),
          status(std::move(st)),
          remote(std::move(r)),
          ex(std::move(e)),
          options(std::move(o)) {}
    disk::Disk disk;
    std::shared_ptr<kernel::Notify> kick;
    kernel::WatchReceiver<engine::Status> status;
    std::shared_ptr<node::HttpRemote> remote;
    kernel::Executor ex;
    ServiceOptions options;
    // Content failures the engine notes for the windows waiting on them.
    std::shared_ptr<engine::DownloadFailures> download_failures = std::make_shared<engine::DownloadFailures>();
    mutable std::mutex tasks_mutex;
    std::vector<TaskHandle> tasks;
  };

  explicit SyncService(std::shared_ptr<State> s);
  // Starts `body` as a task of the service of `s` and records its handle.
  static void spawn_task(State& s, kernel::Task<void> body, std::string_view name, bool prune);

  std::shared_ptr<State> s_;
};

}  // namespace q7::sync::service
