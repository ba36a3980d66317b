// The liveness probe: keeps the network state up to date by asking the node's "/v1/mode" at a rhythm
// set by the state (online every 5 s, degraded every 2 s, offline every 4 s). Without a node
// (nobody signed in, or serverless mode) the state is offline at once and nothing is sent. A report
// of a failure elsewhere in the program ends the current pause early, as does the first success while
// offline (the second one, sent at once, confirms that the node is back).
#pragma once
#include "app/constants.h"
#include "kernel/contracts.h"
#include "kernel/task.h"
#include "netstate/netstate.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace q7::desktop {

struct ProbeTimings {
  std::chrono::milliseconds online = kProbeEveryOnline;
  std::chrono::milliseconds degraded = kProbeEveryDegraded;
  std::chrono::milliseconds offline = kProbeEveryOffline;
  std::chrono::milliseconds request = kProbeTimeout;
};

// The active account's server address, none when nobody is signed in.
using ServerSource = std::function<std::optional<std::string>()>;

// "<scheme>://<authority>/v1/mode" for a server address; none when the address is not a URL that a
// path can be resolved against.
std::optional<std::string> mode_url(std::string_view server);

// Whether a server address is a URL at all (a text such as "node.example" is not).
bool is_url(std::string_view server);

// One probe of `server`: true when it answered its mode as a live node does.
kernel::Task<bool> probe_once(const kernel::Http& http, std::string_view server,
                              std::chrono::milliseconds timeout);

// The real program's timings (a test build may shorten the pauses, see app/test_knobs.h).
ProbeTimings default_probe_timings();

// The probe task's body; never ends.
kernel::Task<void> probe_server_alive(netstate::NetMonitor net, kernel::Http http, ServerSource server,
                                      ProbeTimings timings = default_probe_timings());

}  // namespace q7::desktop
