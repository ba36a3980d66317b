// `App`, the one shared state of the running program, built once at start-up and handed by pointer to
// the router, every handler and the background work. Besides the program's services it answers the
// trust questions about a request: does it come from the desktop shell (header "x-q7-launch-secret"
// equal to the secret the shell launched us with), does it carry a window session (cookie
// "accessToken" naming a live local session), may it start a sign-in; and it mints and checks the
// window cookie "q7Window".
//
// The checks that look at the window session read the accounts database: they block, so request
// handlers call them through the blocking pool.
#pragma once
#include "app/router.h"
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "localapi/pending_2fa.h"
#include "localapi/web_sign_in_store.h"
#include "netstate/netstate.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace q7::session {
class SessionManager;
}
namespace q7::sync::service {
class SyncService;
}
namespace q7::proxy::serverless {
class Local;
}

namespace q7::desktop {

class App {
 public:
  struct Init {
    std::filesystem::path data_dir;
    std::filesystem::path legacy_root;
    std::optional<std::filesystem::path> spa_dir;
    std::optional<std::string> launch_secret;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<session::SessionManager> sessions;
    netstate::NetMonitor net;
    kernel::Http http;
    std::uint16_t port = 0;
  };
  explicit App(Init init);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::filesystem::path data_dir;
  // The earlier product's data folder for this brand.
  const std::filesystem::path legacy_root;
  // The web interface's folder; none when it was not given or holds no index.html.
  const std::optional<std::filesystem::path> spa_dir;
  // At least 32 bytes; none when the shell gave none (then every caller may sign in).
  const std::optional<std::string> launch_secret;
  // Monotonic instant of the program's start.
  const std::chrono::steady_clock::time_point started;
  const std::shared_ptr<session::SessionManager> sessions;
  const netstate::NetMonitor net;
  const kernel::Http http;
  const std::string version;
  // The port bound on 127.0.0.1.
  const std::uint16_t port;
  // Sign-ins waiting for their second factor (empty at start, memory only).
  const std::shared_ptr<localapi::PendingSignIns> pending_2fa;
  // Web sign-in attempts (empty at start, memory only).
  const std::shared_ptr<localapi::oauth::OAuthStore> oauth;
  // Serverless mode's local person, workspaces and their locks (its store is the running service's).
  const std::shared_ptr<::q7::proxy::serverless::Local> serverless;

  // --- Trust checks ---------------------------------------------------------------------------------

  // The request carries the shell's launch secret. Never blocks.
  bool from_shell(const kernel::Headers& headers) const;
  // The window session named by the "accessToken" cookie, when it is a live local session of the
  // active account. Blocking.
  std::optional<std::string> window_session(const kernel::Headers& headers) const;
  // From the shell, or with a window session. Blocking.
  bool trusted(const kernel::Headers& headers) const;
  // No launch secret, from the shell, a window session or a valid window cookie. Blocking.
  bool may_sign_in(const kernel::Headers& headers) const;
  // A valid "q7Window" cookie; false without a launch secret. Never blocks.
  bool window_cookie_ok(const kernel::Headers& headers) const;
  // A new window cookie value; none without a launch secret.
  std::optional<std::string> mint_window_cookie() const;

  // --- Slots filled while running ---------------------------------------------------------------------

  // The registered offline handlers, in registration order (a copy: call them without any lock).
  std::vector<std::shared_ptr<kernel::OfflineHandler>> offline_handlers() const;
  void add_offline_handler(std::shared_ptr<kernel::OfflineHandler> handler);
  void clear_offline_handlers();

  // The document router: set once during start-up, read without waiting.
  std::shared_ptr<const Router> docs() const;
  // False (and nothing changes) when it was set already.
  bool set_docs(std::shared_ptr<const Router> router);

  // The active account's running sync service and the router of its "/desktop/sync/" routes; both
  // empty while no account runs (the router may stay empty while the service runs). The slot's lock
  // is held only while the pair is copied in or out.
  struct SyncSlot {
    std::shared_ptr<sync::service::SyncService> service;
    std::shared_ptr<const Router> router;
    // Why the active account's start failed, while no service runs; none while it is still starting.
    std::optional<std::string> failure;
  };
  SyncSlot sync_slot() const;
  // Replaces the pair (an empty one clears it).
  void set_sync_slot(SyncSlot slot);

  // The kernel context for the sync engine and the documents: a fresh subscription to the network
  // state and the session over the session manager.
  kernel::KernelCtx kernel_ctx() const;

 private:
  mutable std::shared_mutex offline_mutex_;
  std::vector<std::shared_ptr<kernel::OfflineHandler>> offline_;
  mutable std::mutex docs_mutex_;
  std::shared_ptr<const Router> docs_;
  mutable std::mutex sync_mutex_;
  SyncSlot sync_;
};

}  // namespace q7::desktop
