// Starting and stopping an account's sync service and its background tasks.
#include "sync/service/service.h"

#include "kernel/bearer.h"
#include "kernel/optional_view.h"
#include "kernel/race.h"
#include "kernel/runtime.h"
#include "sync/accounts/server_folder.h"
#include "sync/store/salvage.h"

#include <boost/system/system_error.hpp>

namespace q7::sync::service {
using namespace engine;

namespace {

constexpr std::string_view kNoSpace = "копия только для чтения: нет места";

// What the store steps of the start decided.
struct Prepared {
  bool read_only = false;
  bool local_only = false;
  std::string device_id;
};

std::expected<Prepared, Error> prepare(const disk::Disk& disk, const kernel::Session& session,
                                       const std::optional<std::string>& server) {
  store::Store& store = *disk.store();
  Prepared out;
  out.read_only = store.read_only();
  const auto account = session.account_id();
  if (!out.read_only) {
    if (account) {
      if (auto ok = store.set_meta("user_id", *account); !ok) return std::unexpected(ok.error());
    }
    auto node = store.meta("node_url");
    if (!node) return std::unexpected(node.error());
    if (!*node) {
      // A salvaged store with no server written is nobody's: its queue goes to no server by itself.
      auto record = store.meta("recovered");
      if (!record) return std::unexpected(record.error());
      const std::string key = *record ? std::string(store::salvage::kUnknownServer)
                                      : accounts::server_key(kernel::optional_view(server));
      if (auto ok = store.set_meta("node_url", key); !ok) return std::unexpected(ok.error());
    }
  }
  out.local_only = account.has_value() && !session.node_url().has_value();
  if (!out.read_only) {
    if (auto ok = store.set_local_only(out.local_only); !ok) return std::unexpected(ok.error());
  }
  if (!out.local_only) {
    auto device = store.meta("device_id");
    if (!device) return std::unexpected(device.error());
    if (*device) {
      out.device_id = **device;
    } else {
      out.device_id = store::new_local_id();
      if (!out.read_only) {
        if (auto ok = store.set_meta("device_id", out.device_id); !ok) return std::unexpected(ok.error());
      }
    }
  }
  return out;
}

// Turns every change of the network state into a publication of the online flag, also when the
// boolean stays the same, so the engine wakes on each change.
kernel::Task<void> follow_net(kernel::WatchReceiver<kernel::NetState> net, std::shared_ptr<kernel::Watch<bool>> flag) {
  for (;;) {
    const bool sender_alive = co_await net.changed();
    if (!sender_alive) break;
    flag->set(net.get() != kernel::NetState::Offline);
  }
}

// The daily clean-up: old resolved conflicts and unreferenced blob files; its outcome is not logged.
kernel::Task<void> clean_daily(disk::Disk disk, std::shared_ptr<Clock> clock) {
  for (;;) {
    co_await clock->sleep(kCleanupEvery, WaitKind::Cycle);
    auto job = [disk]() { (void)disk::Disk(disk).gc(); };
    co_await kernel::blocking(std::move(job));
  }
}

// The task's own failure as a value, so that it is not lost while the stop is still waited for.
kernel::Task<std::exception_ptr> caught(kernel::Task<void> body) {
  std::exception_ptr failure;
  try {
    co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

// Runs a task until it ends or its stop is notified. A failure of the task itself leaves through
// here (and reaches the panic line); its cancellation by the stop does not.
kernel::Task<void> stoppable(kernel::Task<void> body, std::shared_ptr<kernel::Notify> stop,
                             std::shared_ptr<std::atomic<bool>> done) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> done;
    ~Mark() { done->store(true); }
  } mark{done};
  auto run = caught(std::move(body));
  auto stopped = stop->notified();
  auto either = kernel::first_of(std::move(run), std::move(stopped));
  auto outcome = co_await std::move(either);
  if (outcome.index() == 0) {
    if (auto error = std::get<0>(outcome)) std::rethrow_exception(error);
  }
}

}  // namespace

TaskHandle::TaskHandle()
    : stop_(std::make_shared<kernel::Notify>()), done_(std::make_shared<std::atomic<bool>>(false)) {}

void TaskHandle::abort() const {
  stop_->notify_one();
}

SyncService::SyncService(std::shared_ptr<State> s)
    : api::Hooks(api::HookParts{
          .handle = api::SyncHandle{s->disk, s->kick, s->status},
          .remote = s->remote,
          .download_failures = s->download_failures,
          .content_wait = s->options.content_wait,
          .upload_limits = s->options.upload_limits,
          // The re-read after an online write is one of the service's tasks, so stopping the service
          // ends it too.
          .follow_up = [s](kernel::Task<void> reread) { spawn_task(*s, std::move(reread), "detail re-read", true); }}),
      s_(std::move(s)) {}

void SyncService::spawn_task(State& s, kernel::Task<void> body, std::string_view name, bool prune) {
  TaskHandle handle;
  {
    std::lock_guard lock(s.tasks_mutex);
    if (prune) std::erase_if(s.tasks, [](const TaskHandle& t) { return t.finished(); });
    s.tasks.push_back(handle);
  }
  kernel::spawn(s.ex, stoppable(std::move(body), handle.stop_, handle.done_), name);
}

void SyncService::stop() const {
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard lock(s_->tasks_mutex);
    tasks.swap(s_->tasks);
  }
  for (const auto& t : tasks) t.abort();
}

std::size_t SyncService::task_count() const {
  std::lock_guard lock(s_->tasks_mutex);
  return s_->tasks.size();
}

kernel::Task<std::expected<SyncService, Error>> SyncService::start(kernel::Executor ex, kernel::KernelCtx ctx,
                                                                   disk::Disk disk, std::optional<std::string> server,
                                                                   Engine::PrefetchFilter prefetch,
                                                                   ServiceOptions options) {
  auto prepare_job = [disk, session = ctx.session, server]() { return prepare(disk, *session, server); };
  auto prepared = co_await kernel::blocking(std::move(prepare_job));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  auto clock = options.clock ? options.clock : system_clock();

  if (prepared->local_only) {
    Status initial;
    initial.local_only = true;
    if (auto reason = read_only_reason(*disk.store())) {
      initial.low_disk = *reason == kNoSpace;
      initial.last_error = std::move(*reason);
    }
    // Nobody writes this status again: the sender goes at once and readers keep its value.
    auto sender = std::make_unique<kernel::Watch<Status>>(initial);
    SyncService service(std::make_shared<State>(disk, sender->subscribe(), nullptr, ex, options));
    if (!prepared->read_only) spawn_task(*service.s_, clean_daily(disk, clock), "daily clean-up", false);
    co_return service;
  }

  auto remote = std::make_shared<node::HttpRemote>(prepared->device_id, ctx.http,
                                                   std::make_shared<node::KernelAuth>(ctx.session),
                                                   options.remote_limits);
  auto net = ctx.net;
  auto flag = std::make_shared<kernel::Watch<bool>>(net.get_and_mark_seen() != kernel::NetState::Offline);
  auto online = flag->subscribe();
  auto status = std::make_shared<kernel::Watch<Status>>(Status{});
  SyncService service(std::make_shared<State>(disk, status->subscribe(), remote, ex, options));
  spawn_task(*service.s_, follow_net(std::move(net), std::move(flag)), "online flag", false);
  Engine::Parts parts{disk.store(), disk.blobs(), remote, service.s_->kick, std::move(online), status,
                      std::move(prefetch), clock, {}, service.s_->download_failures};
  spawn_task(*service.s_, Engine::run(std::make_unique<Engine>(std::move(parts))), "sync engine", false);
  if (!prepared->read_only) spawn_task(*service.s_, clean_daily(disk, clock), "daily clean-up", false);
  co_return service;
}

}  // namespace q7::sync::service
