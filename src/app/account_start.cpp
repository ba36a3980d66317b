// The account start, the account watcher and the background start.
#include "app/account_watch.h"
#include "app/app_state.h"
#include "app/constants.h"
#include "app/migration_gate.h"
#include "app/migrate_target.h"
#include "app/shutdown.h"
#include "app/test_knobs.h"
#include "app/wiring.h"
#include "docs/sync_store.h"

#include "kernel/bearer.h"
#include "kernel/log.h"
#include "kernel/optional_view.h"
#include "kernel/race.h"
#include "kernel/runtime.h"
#include "migrate/constants.h"
#include "migrate/node_copy.h"
#include "session/db.h"
#include "session/kernel_session.h"
#include "session/session_helpers.h"
#include "session/session_manager.h"
#include "sync/accounts/server_folder.h"
#include "sync/api/control.h"
#include "sync/service/service.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>

namespace q7::desktop::wiring {

namespace {

namespace fs = std::filesystem;
using sync::service::SyncService;

// The watcher looks at the active account this often when nobody pokes it.
constexpr std::chrono::milliseconds kWatchEvery = std::chrono::seconds{2};
// The start's failure when it could not read which folder is the account's.
constexpr std::string_view kFolderUnreadText = "не прочли, чья это папка Диска";
// Largest attachment whose content is fetched ahead for offline use (50 MiB).
constexpr std::uint64_t kPrefetchMaxBytes = 52428800;

// Whether one account is the active one, from the session's in-memory copy. Every call asks (a
// switch counts at once), but a copy that has not changed since it last matched is not copied and
// compared again.
class ActiveCheck {
 public:
  ActiveCheck(std::shared_ptr<session::SessionManager> sessions, AccountKey key)
      : sessions_(std::move(sessions)), key_(std::move(key)) {}

  bool operator()() const {
    // Read before the copy: a version that matched names a copy that was this account's.
    const std::uint64_t version = sessions_->active_version();
    if (matched_.load(std::memory_order_acquire) == version) return true;
    if (current_identity(*sessions_) != key_) return false;
    matched_.store(version, std::memory_order_release);
    return true;
  }
  const AccountKey& key() const { return key_; }

 private:
  std::shared_ptr<session::SessionManager> sessions_;
  AccountKey key_;
  mutable std::atomic<std::uint64_t> matched_{0};  // versions start at 1
};

// The session as one account's service sees it: the signed-in session while that account is the
// active one, and no account, node or token as soon as another one is. So a service that is still
// winding down after a switch can neither send its queue with the next user's token nor pull the
// next user's data into its own store.
class PinnedSession final : public kernel::Session {
 public:
  PinnedSession(std::shared_ptr<kernel::Session> inner, std::shared_ptr<session::SessionManager> sessions,
                AccountKey key)
      : inner_(std::move(inner)), current_(std::move(sessions), std::move(key)) {}

  std::optional<boost::urls::url> node_url() const override {
    if (!current()) return std::nullopt;
    return inner_->node_url();
  }
  kernel::Task<std::optional<kernel::Bearer>> bearer() override {
    if (!current()) co_return std::nullopt;
    auto bearer = co_await inner_->bearer();
    // The token read may have crossed a switch.
    if (!current()) co_return std::nullopt;
    co_return bearer;
  }
  std::optional<std::string> account_id() const override {
    if (!current()) return std::nullopt;
    return current_.key().user_id;
  }

 private:
  bool current() const { return current_(); }

  std::shared_ptr<kernel::Session> inner_;
  ActiveCheck current_;
};

// The slot of an account whose start failed: no service, and why.
App::SyncSlot failed_start(std::string why) {
  App::SyncSlot slot;
  slot.failure = std::move(why);
  return slot;
}

// Why a start failed, and whether its cause passes by itself (another connection holding the store
// longer than a read waits for it), which makes the start worth trying again.
struct StartFailure {
  std::string message;
  bool passing = false;
};

bool passing_cause(const sync::Error& e) {
  const auto* d = e.get<sync::error::Db>();
  return d != nullptr && d->error.is_busy();
}

// An account's service once started, with the session it sees.
struct Running {
  std::shared_ptr<SyncService> service;
  std::shared_ptr<PinnedSession> pinned;
};

// One try at opening the account's store and starting its service.
kernel::Task<std::expected<Running, StartFailure>> try_start(Wiring w, session::db::Account account, AccountKey key) {
  const auto app = w.app;
  kernel::KernelCtx ctx = app->kernel_ctx();
  auto pinned = std::make_shared<PinnedSession>(ctx.session, app->sessions, key);
  ctx.session = pinned;
  std::optional<std::string> server;
  if (account.server_url != session::kLocalServer) server = account.server_url;
  // Which folder is this account's is read before anything opens: a stamp that cannot be read (even
  // after waiting out a writer) starts nothing, and says so, rather than take another server's store.
  // A damaged store is not such a read: it is salvaged, and its stamp read from what was saved.
  auto open = [base = sync_base(app->data_dir), user = key.user_id, server]() -> std::expected<sync::disk::Disk, StartFailure> {
    auto folder = sync::accounts::start_dir_for(base, user, kernel::optional_view(server));
    if (!folder) {
      return std::unexpected(StartFailure{fmt::format("{}: {}", kFolderUnreadText, folder.error().message()),
                                          passing_cause(folder.error())});
    }
    auto disk = sync::disk::Disk::open_checked(*folder);
    if (!disk) return std::unexpected(StartFailure{disk.error().message(), passing_cause(disk.error())});
    return std::move(*disk);
  };
  auto disk = co_await kernel::blocking(std::move(open));
  if (!disk) co_return std::unexpected(std::move(disk.error()));
  sync::service::ServiceOptions options;
  if (auto limit = test_knob(kKnobNodePageLimit)) options.remote_limits.page_body_limit = static_cast<std::uint64_t>(*limit);
  if (auto bytes = test_knob(kKnobLongPageBytes)) options.remote_limits.long_page_bytes = static_cast<std::uint64_t>(*bytes);
  if (auto ms = test_knob(kKnobContentWaitMs)) options.content_wait.max = std::chrono::milliseconds(*ms);
  auto started = co_await SyncService::start(w.ex, std::move(ctx), *disk, server, &prefetch_content, std::move(options));
  if (!started) co_return std::unexpected(StartFailure{started.error().message(), passing_cause(started.error())});
  co_return Running{std::make_shared<SyncService>(std::move(*started)), std::move(pinned)};
}

// The earlier product's cache of this account's server data, copied once into a fresh store so the
// user sees it before the first snapshot. An error leaves no mark: the next start tries again.
kernel::Task<void> run_node_copy(const std::shared_ptr<App>& app,
                                 std::optional<session::db::Account> account) {
  namespace node_copy = ::q7::migrate::node_copy;
  const fs::path legacy = app->legacy_root;
  std::error_code ec;
  if (legacy.empty() || !fs::is_regular_file(legacy / ::q7::migrate::kServerDbName, ec)) co_return;
  if (!account || !account->user_id || account->server_url == session::kLocalServer) co_return;
  auto job = [legacy, migration = migration_dir(app->data_dir), base = sync_base(app->data_dir),
              server = account->server_url,
              user = *account->user_id]() -> std::expected<node_copy::NodeCopyOutcome, std::string> {
    auto folder = sync::accounts::account_dir_for(base, user, std::optional<std::string_view>(server));
    if (!folder) return std::unexpected(folder.error().message());
    auto disk = sync::disk::Disk::open_checked(*folder);
    if (!disk) return std::unexpected(::q7::migrate::MigrateError::rejected(disk.error().message()).message());
    auto copied = node_copy::import_node_copy(legacy, migration, *disk, server, user);
    if (!copied) return std::unexpected(copied.error().message());
    return std::move(*copied);
  };
  auto outcome = co_await kernel::blocking(std::move(job));
  if (!outcome) {
    log::warn(kWiringLog, "копия узла из старой Корвелы не легла — повтор при следующем старте",
              {{"error", outcome.error()}});
  } else if (const auto* skip = std::get_if<node_copy::NodeCopySkip>(&*outcome)) {
    log::debug(kWiringLog, "копия узла из старой Корвелы не нужна", {{"why", std::string(node_copy::skip_name(*skip))}});
  } else {
    const auto& report = std::get<node_copy::NodeCopyReport>(*outcome);
    log::info(kWiringLog, "копия узла из старой Корвелы — в Диск учётки (временно, до снимка узла)",
              {{"entities", std::to_string(report.entities)},
               {"skipped", std::to_string(report.skipped_existing)},
               {"details", std::to_string(report.details)},
               {"files", std::to_string(report.files)},
               {"missing", std::to_string(report.missing_files)}});
  }
}

// Asks the node for a missing user id of the active account while the node can be reached.
kernel::Task<void> fill_missing_user_id(const std::shared_ptr<App>& app) {
  if (app->net.state() == kernel::NetState::Offline) co_return;
  auto sessions = app->sessions;
  auto read = [sessions] { return sessions->db()->active_account(); };
  auto account = co_await kernel::blocking(std::move(read));
  if (!account || account->user_id) co_return;
  auto server = sessions->server();
  if (!server) co_return;
  co_await sessions->fill_user_id(*server);
}

// Hands the migrated store to the active account, copies the earlier cache into it and starts it,
// all for the one account read here: an account that signs in meanwhile is started only by the
// watcher's next pass, after these steps ran for it. Returns the account acted on.
kernel::Task<Identity> prepare_and_start(Wiring w) {
  const auto sessions = w.app->sessions;
  auto read = [sessions] { return sessions->db()->active_account(); };
  const std::optional<session::db::Account> account = co_await kernel::blocking(std::move(read));
  auto adopt = [account, dir = w.app->data_dir] { adopt_staging(account, dir); };
  co_await kernel::blocking(std::move(adopt));
  co_await run_node_copy(w.app, account);
  co_return co_await start_sync(w, identity_of(account));
}

kernel::Task<void> watch(Wiring w, Identity last) {
  const auto sessions = w.app->sessions;
  for (;;) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kWatchEvery);
    (void)co_await kernel::first_of(timer.async_wait(boost::asio::use_awaitable), account_pokes().notified());
    co_await fill_missing_user_id(w.app);
    auto read = [sessions] { return active_identity(*sessions); };
    Identity now = co_await kernel::blocking(std::move(read));
    if (now == last) continue;
    // Taken before the steps below, so a step that fails is not tried again for the same account.
    last = now;
    co_await run_migration_into(w.app);
    // The account the steps below act on; a later change is the next pass's.
    last = co_await prepare_and_start(w);
    if (!last) stop_account(*w.app, w.docs.get());
  }
}

kernel::Task<void> background(Wiring w) {
  const auto sessions = w.app->sessions;
  auto heal = [sessions, dir = w.app->data_dir] { heal_disks(*sessions, dir); };
  co_await kernel::blocking(std::move(heal));
  co_await run_migration_into(w.app);
  migration_state().finish();
  co_await fill_missing_user_id(w.app);
  Identity started = co_await prepare_and_start(w);
  // The watcher compares with what was started, so a change made during the start is not missed.
  watch_account(w, std::move(started));
}

}  // namespace

bool prefetch_content(const kernel::json::Json& data) {
  if (!data.is_object()) return false;
  auto it = data.find("fileSize");
  if (it == data.end() || !it->is_number_unsigned()) return false;
  return it->get<std::uint64_t>() <= kPrefetchMaxBytes;
}

void stop_account(App& app, LateStore* docs) {
  App::SyncSlot slot = app.sync_slot();
  app.set_sync_slot({});
  if (slot.service) slot.service->stop();
  app.clear_offline_handlers();
  if (docs) docs->clear();
}

kernel::Task<Identity> start_sync(Wiring w, Identity prepared) {
  const auto app = w.app;
  const auto sessions = app->sessions;
  auto read = [sessions] { return sessions->db()->active_account(); };
  const std::optional<session::db::Account> account = co_await kernel::blocking(std::move(read));
  const Identity key = identity_of(account);
  // Someone signed in or out after the caller adopted the migrated store and copied the earlier
  // cache: started now, the new account would skip both for good, since the watcher only acts on a
  // change. The watcher's next pass prepares and starts it.
  if (key != prepared) {
    log::info(kWiringLog, "Диск не запущен: учётка сменилась до запуска");
    co_return prepared;
  }
  if (!key) co_return key;

  // Whatever ran for the previous account goes first, and stays gone if this start fails: its
  // handler would otherwise queue the new user's writes in the old account's store.
  stop_account(*app, w.docs.get());

  std::optional<Running> running;
  for (std::chrono::milliseconds pause = kStartRetryFirst;; pause = std::min(pause * 2, kStartRetryLongest)) {
    // The tries end with the program: a pause that ends in its last seconds starts no account.
    if (stop_flag().load()) {
      log::info(kWiringLog, "Диск не запущен: программа завершается");
      co_return key;
    }
    auto attempt = co_await try_start(w, *account, *key);
    if (attempt) {
      running = std::move(*attempt);
      break;
    }
    log::warn(kWiringLog, "Диск не запустился", {{"error", attempt.error().message}});
    app->set_sync_slot(failed_start(attempt.error().message));
    if (!attempt.error().passing) co_return key;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    (void)co_await kernel::first_of(timer.async_wait(boost::asio::use_awaitable), account_pokes().notified());
    // The tries belong to this account: once another one is active, the watcher starts that one.
    if (current_identity(*sessions) != key) {
      log::info(kWiringLog, "Диск не запущен: учётка сменилась до повтора");
      co_return key;
    }
    log::info(kWiringLog, "Диск: повтор запуска", {{"after_ms", std::to_string(pause.count())}});
  }
  auto service = std::move(running->service);
  auto pinned = std::move(running->pinned);
  // The program began to stop while the store opened: the service it started ends at once, and
  // nothing of it is registered.
  if (stop_flag().load()) {
    service->stop();
    log::info(kWiringLog, "Диск не запущен: программа завершается");
    co_return key;
  }
  if (account->server_url == session::kLocalServer) co_await prepare_local_disk(app, service->disk());

  // Another account signed in while this one started: nothing of this one is registered, and the
  // watcher starts the other one on its next pass.
  if (current_identity(*sessions) != key) {
    service->stop();
    log::info(kWiringLog, "Диск не подключён: учётка сменилась во время запуска");
    co_return key;
  }
  if (w.docs) {
    auto docs_store = std::make_shared<docs::sync_store::SyncStore>(
        service->disk(), docs::sync_store::Account{key->user_id, account->server_url}, pinned);
    // A saved edit is sent at once, not at the engine's next round.
    docs_store->on_queued([kick = std::weak_ptr<kernel::Notify>(service->kick())] {
      if (auto k = kick.lock()) k->notify_one();
    });
    w.docs->set(std::move(docs_store));
  }
  // The service is the account's offline handler; once another account is signed in it declines
  // everything (a stream is handed back unread), so no request of the next user is answered from, or
  // queued into, this account's store.
  service->answer_while([active = std::make_shared<const ActiveCheck>(sessions, *key)] { return (*active)(); });
  app->clear_offline_handlers();
  app->add_offline_handler(service);
  app->set_sync_slot(
      {service, std::make_shared<const Router>(sync::api::control_router(service->handle())), std::nullopt});
  log::info(kWiringLog, "Диск запущен");
  co_return key;
}

void watch_account(Wiring w, Identity last) {
  kernel::Executor ex = w.ex;
  kernel::spawn(ex, watch(std::move(w), std::move(last)), "q7-account-watch");
}

void start_background(Wiring w) {
  kernel::Executor ex = w.ex;
  kernel::spawn(ex, background(std::move(w)), "q7-background-start");
}

}  // namespace q7::desktop::wiring
