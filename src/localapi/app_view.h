// What the sign-in routes use of the program's shared state. The program builds one from its `App`
// at start-up (the local API sits below the program and cannot see `App` itself).
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/json.h"
#include "kernel/task.h"
#include "localapi/pending_2fa.h"
#include "localapi/web_sign_in_store.h"
#include "netstate/netstate.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace q7::session {
class SessionManager;
}

namespace q7::localapi {

struct AppView {
  std::shared_ptr<session::SessionManager> sessions;
  netstate::NetMonitor net;
  kernel::Http http;
  std::shared_ptr<PendingSignIns> pending_2fa;
  // Web sign-in attempts, and the port the browser comes back to.
  std::shared_ptr<oauth::OAuthStore> oauth;
  std::uint16_t port = 0;
  // Caller checks; blocking (they read the accounts database).
  std::function<std::optional<std::string>(const kernel::Headers&)> window_session;
  std::function<bool(const kernel::Headers&)> trusted;
  std::function<bool(const kernel::Headers&)> may_sign_in;
  // Wakes the account watcher once, so it takes up the (new) active account.
  std::function<void()> poke_account;
  // The program runs with the shell's launch secret (then only the shell and windows may sign out).
  bool has_launch_secret = false;
  // The launch secret itself, for keeping it out of support archives; none without one.
  std::function<std::optional<std::string>()> launch_secret;
  // The request carries the shell's launch secret. Never blocks.
  std::function<bool(const kernel::Headers&)> from_shell;
  // The value of the request's "accessToken" cookie, whether or not it names a live session.
  std::function<std::optional<std::string>(const kernel::Headers&)> session_cookie_value;
  // True when no first migration of the earlier product's data runs (any more), after waiting for it.
  std::function<kernel::Task<bool>()> wait_first_migration;
  // Serverless mode: the local workspace record (made on first use) and the mode's environment
  // settings.
  std::function<kernel::Task<kernel::json::Json>()> local_workspace;
  std::function<kernel::json::Json()> serverless_env_config;
  // The data folder (its "logs" go into support reports).
  std::filesystem::path data_dir;
};

}  // namespace q7::localapi
