/*
 * Builds the shared state and answers the trust checks, which combine a launch secret header, a
 * session looked up through the session manager and a window cookie tied to the secret and the
 * clock. Parts that change while running sit in slots, each group under its own mutex. Getters
 * hand out copies, so callers work on them after the lock is released.
 */
#include "app/app_state.h"

#include "app/constants.h"
#include "app/window_cookie.h"
#include "app/wiring.h"
#include "kernel/text.h"
#include "kernel/time.h"
#include "proxy/serverless.h"
#include "q7/build_info.h"
#include "session/kernel_session.h"
#include "session/session_manager.h"
#include "sync/service/service.h"

namespace q7::desktop {

// Members initialise in declaration order, so `sessions`, `data_dir` and `legacy_root` are already
// filled when `serverless` copies them; their `init` counterparts are moved-from by then. Keep
// `serverless` declared after them.
App::App(Init init)
    : data_dir(std::move(init.data_dir)),
      legacy_root(std::move(init.legacy_root)),
      spa_dir(std::move(init.spa_dir)),
      launch_secret(std::move(init.launch_secret)),
      started(init.started),
      sessions(std::move(init.sessions)),
      net(std::move(init.net)),
      http(std::move(init.http)),
      version(build::kVersion),
      port(init.port),
      pending_2fa(std::make_shared<localapi::PendingSignIns>()),
      oauth(std::make_shared<localapi::oauth::OAuthStore>()),
      serverless(std::make_shared<::q7::proxy::serverless::Local>(::q7::proxy::serverless::Local::Init{
          .sessions = sessions,
          .data_dir = data_dir,
          .legacy_root = legacy_root,
          // The App owns this model and outlives every request that reaches it.
          .disk = [this]() -> std::optional<sync::disk::Disk> {
            // Read anew on each call, so an account switch is followed; the copied slot keeps the
            // service alive during the call. This callback must not run inside Local's
            // constructor, because `sync_mutex_` and `sync_` are declared later and do not exist
            // yet.
            auto slot = sync_slot();
            if (!slot.service) return std::nullopt;
            return slot.service->disk();
          },
          .legacy = [legacy = legacy_root, dir = data_dir] { return wiring::read_legacy_workspaces(legacy, dir); }})) {}

bool App::from_shell(const kernel::Headers& headers) const {
  if (!launch_secret) return false;
  auto value = headers.get("x-q7-launch-secret");
  if (!value || !kernel::text::visible_ascii(*value)) return false;
  return constant_time_equal(*value, *launch_secret);
}

std::optional<std::string> App::window_session(const kernel::Headers& headers) const {
  std::optional<std::string> token = cookie(headers, "accessToken");
  if (!token || !sessions) return std::nullopt;
  if (!sessions->check_local_session(*token)) return std::nullopt;
  return token;
}

bool App::trusted(const kernel::Headers& headers) const {
  // The header comparison comes first, so a shell request skips the session lookup.
  return from_shell(headers) || window_session(headers).has_value();
}

// Wider than trusted(): a window cookie is enough here, but does not make a request trusted.
bool App::may_sign_in(const kernel::Headers& headers) const {
  if (!launch_secret) return true;
  return from_shell(headers) || window_session(headers).has_value() || window_cookie_ok(headers);
}

bool App::window_cookie_ok(const kernel::Headers& headers) const {
  if (!launch_secret) return false;
  std::optional<std::string> value = cookie(headers, kWindowCookieName);
  if (!value) return false;
  return window_cookie_valid(*launch_secret, *value, kernel::unix_seconds_now());
}

std::optional<std::string> App::mint_window_cookie() const {
  if (!launch_secret) return std::nullopt;
  return mint_window_cookie_at(*launch_secret, kernel::unix_seconds_now());
}

std::vector<std::shared_ptr<kernel::OfflineHandler>> App::offline_handlers() const {
  // Readers share the lock. The copied pointers keep handlers alive even if the list is cleared
  // meanwhile.
  std::shared_lock lock(offline_mutex_);
  return offline_;
}

void App::add_offline_handler(std::shared_ptr<kernel::OfflineHandler> handler) {
  std::unique_lock lock(offline_mutex_);
  offline_.push_back(std::move(handler));
}

void App::clear_offline_handlers() {
  std::unique_lock lock(offline_mutex_);
  offline_.clear();
}

std::shared_ptr<const Router> App::docs() const {
  std::lock_guard lock(docs_mutex_);
  return docs_;
}

App::SyncSlot App::sync_slot() const {
  // One lock covers the whole copy, so service, router and failure come from the same update.
  std::lock_guard lock(sync_mutex_);
  return sync_;
}

void App::set_sync_slot(SyncSlot slot) {
  std::lock_guard lock(sync_mutex_);
  sync_ = std::move(slot);
}

// Check and store share one lock, so of two racing callers exactly one gets true.
bool App::set_docs(std::shared_ptr<const Router> router) {
  std::lock_guard lock(docs_mutex_);
  if (docs_) return false;
  docs_ = std::move(router);
  return true;
}

kernel::KernelCtx App::kernel_ctx() const {
  return kernel::KernelCtx{data_dir, std::make_shared<session::KernelSession>(sessions), net.subscribe(),
                           http};
}

}  // namespace q7::desktop
