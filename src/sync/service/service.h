// The sync service of one started account: it prepares the account's meta keys, decides between
// local-only and server mode, builds the node client and the engine, runs the background tasks (the
// engine, the follower that turns network changes into the engine's online flag, the daily clean-up,
// and the re-reads after online writes) and stops them all at once. It is the program's offline
// handler: its eight hooks (offline_handler.cpp) bind the account's state and call the sync API
// (sync/api/hooks.h), which answers, guards and follows up the proxy's requests; the engine is not on
// that road.
#pragma once
#include "kernel/contracts.h"
#include "kernel/sync.h"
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
  api::hooks::ContentWait content_wait;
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

class SyncService final : public kernel::OfflineHandler {
 public:
  // Prepares the account and starts its tasks on `ex`; the first store error, with nothing spawned.
  static kernel::Task<std::expected<SyncService, Error>> start(kernel::Executor ex, kernel::KernelCtx ctx,
                                                               disk::Disk disk, std::optional<std::string> server,
                                                               engine::Engine::PrefetchFilter prefetch,
                                                               ServiceOptions options = {});

  // Asks every task to stop and forgets them; does not wait, close channels or touch the Disk.
  void stop() const;

  // The state the sync API's routes and answers work on (copies of the Disk, kick and status).
  api::SyncHandle handle() const;
  const disk::Disk& disk() const { return s_->disk; }
  const std::shared_ptr<kernel::Notify>& kick() const { return s_->kick; }
  kernel::WatchReceiver<engine::Status> status() const { return s_->status; }
  const std::shared_ptr<node::HttpRemote>& remote() const { return s_->remote; }
  // Tasks started and not yet forgotten (finished ones are forgotten when the next re-read starts).
  std::size_t task_count() const;

  // --- Offline handler (offline_handler.cpp) ------------------------------------------------------
  kernel::Task<std::optional<kernel::HttpResponse>> offline_read(const kernel::RequestCtx& ctx,
                                                                 std::string_view method, const kernel::Target& target,
                                                                 const kernel::Headers& headers) override;
  kernel::Task<std::optional<kernel::HttpResponse>> offline_write(const kernel::RequestCtx& ctx,
                                                                  std::string_view method, const kernel::Target& target,
                                                                  const kernel::Headers& headers,
                                                                  std::string body) override;
  kernel::Task<kernel::AnswerOrBody> offline_upload(const kernel::RequestCtx& ctx, std::string_view method,
                                                    const kernel::Target& target, const kernel::Headers& headers,
                                                    kernel::BodyStreamPtr body) override;
  kernel::Task<std::optional<kernel::HttpResponse>> online_read(const kernel::RequestCtx& ctx,
                                                                std::string_view method, const kernel::Target& target,
                                                                const kernel::Headers& headers) override;
  bool may_answer_online_read(std::string_view method, const kernel::Target& target) const override;
  std::optional<std::string> amend_read(const kernel::RequestCtx& ctx, std::string_view method,
                                        const kernel::Target& target, std::optional<std::string_view> answer) override;
  kernel::Task<std::optional<kernel::HttpResponse>> guard_online_write(const kernel::RequestCtx& ctx,
                                                                       std::string_view method,
                                                                       const kernel::Target& target,
                                                                       std::string_view body) override;
  void after_online_write(const kernel::RequestCtx& ctx, std::string_view method, const kernel::Target& target,
                          std::string_view body, std::optional<std::string_view> answer) override;
  kernel::Task<kernel::AnswerOrBody> online_write(const kernel::RequestCtx& ctx, std::string_view method,
                                                  const kernel::Target& target, const kernel::Headers& headers,
                                                  kernel::BodyStreamPtr body) override;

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

  explicit SyncService(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Starts `body` as a task of this service and records its handle.
  void spawn_task(kernel::Task<void> body, std::string_view name, bool prune) const;

  std::shared_ptr<State> s_;
};

}  // namespace q7::sync::service
