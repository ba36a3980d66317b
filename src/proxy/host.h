// What forwarding needs of the running program, handed over by the program's fallback: the session
// manager, the network monitor, the two HTTP clients, the start instant and the trust checks and slots
// of the program's state. Kept as plain values and functions so that this module depends on nothing
// of the program itself.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/target.h"
#include "kernel/task.h"
#include "netstate/netstate.h"
#include "proxy/constants.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::session {
class SessionManager;
}

namespace q7::proxy {

using Handlers = std::vector<std::shared_ptr<kernel::OfflineHandler>>;

// The preferences written without the node: the flag that something may be pending (set from the
// start, so the first node answer tries a flush), the guard that lets one flush run at a time, and
// the lock every read-modify-write of the pending record and the cached preferences takes, so two
// offline writes never lose one.
struct PrefsState {
  std::atomic<bool> flag{true};
  std::atomic<bool> flushing{false};
  kernel::AsyncMutex lock;
};

// Serverless mode's own answers, given by its dispatcher over the program's local settings and the
// account's store (a JSON text); an empty function answers nothing.
struct ServerlessAnswers {
  std::function<kernel::Task<std::optional<std::string>>(std::string method, kernel::Target target,
                                                         std::string body)>
      own;
};

struct Host {
  std::shared_ptr<session::SessionManager> sessions;
  netstate::NetMonitor net;
  kernel::Http reads;   // the shared client
  kernel::Http writes;  // the write client
  std::chrono::milliseconds write_timeout{60000};
  std::chrono::steady_clock::time_point started;
  // The request carries the shell's launch secret. Never blocks.
  std::function<bool(const kernel::Headers&)> from_shell;
  // The window session of the request ("accessToken" naming a live local session). Blocking.
  std::function<std::optional<std::string>(const kernel::Headers&)> window_session;
  // Whether the request has a window session, when memory alone can tell (a session seen before);
  // none leaves the question to `window_session`. Never blocks; an empty function always says none.
  std::function<std::optional<bool>(const kernel::Headers&)> window_session_known;
  // A snapshot of the registered offline handlers, in registration order.
  std::function<Handlers()> offline_handlers;
  // The document router's answer to the whole request; none while start-up has not set the router.
  std::function<kernel::Task<std::optional<kernel::HttpResponse>>(const kernel::HttpRequest&,
                                                                  kernel::RequestCtx&)>
      docs;
  // The node has just accepted the session (a good answer to a path that is not public): stamps the
  // offline sign-in record as online and now and then renews its policy, in the background. Returns
  // at once; an empty function does nothing.
  std::function<void(kernel::Executor)> touched;
  // Sleeps between rounds of the wait for the first offline handler (tests shorten it).
  std::chrono::milliseconds handler_wait_nap{50};

  // The data folder (the cache of the node's images lives below it) and the web interface's folder.
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> spa_dir;
  std::shared_ptr<PrefsState> prefs = std::make_shared<PrefsState>();
  ServerlessAnswers serverless;

  // Limits, kept here so tests can show their behaviour on small sizes (defaults: constants.h).
  std::uint64_t offline_body_limit = kOfflineBodyLimit;
  std::uint64_t asset_size_limit = kAssetSizeLimit;
  std::uint64_t asset_cache_limit = kAssetCacheLimit;
  std::chrono::milliseconds asset_timeout = kAssetTimeout;
};

}  // namespace q7::proxy
