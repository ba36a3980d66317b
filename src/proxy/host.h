// What forwarding needs of the running program, handed over by the program's fallback: the session
// manager, the network monitor, the two HTTP clients, the start instant and the trust checks and slots
// of the program's state. Kept as plain values and functions so that this module depends on nothing
// of the program itself.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/task.h"
#include "netstate/netstate.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace q7::session {
class SessionManager;
}

namespace q7::proxy {

using Handlers = std::vector<std::shared_ptr<kernel::OfflineHandler>>;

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
  // A snapshot of the registered offline handlers, in registration order.
  std::function<Handlers()> offline_handlers;
  // The document router's answer to the whole request; none while start-up has not set the router.
  std::function<kernel::Task<std::optional<kernel::HttpResponse>>(const kernel::HttpRequest&,
                                                                  kernel::RequestCtx&)>
      docs;
  // Sleeps between rounds of the start-up wait for the first offline handler (tests shorten it).
  std::chrono::milliseconds handler_wait_nap{50};
};

}  // namespace q7::proxy
