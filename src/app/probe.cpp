/*
 * Keeps the network monitor up to date by asking the current server for its mode again and again.
 * Each round of probe_server_alive reads the address anew, probes it, reports the result, and then
 * sleeps for a time chosen by the state the monitor now holds. A wake-up from the monitor can cut
 * that sleep short.
 */
#include "app/probe.h"

#include "app/test_knobs.h"
#include "kernel/http_client.h"
#include "kernel/race.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

namespace q7::desktop {

namespace {
// The serverless address: no node to ask.
constexpr std::string_view kLocalServer = "local://this-computer";
}  // namespace

bool is_url(std::string_view server) {
  return boost::urls::parse_uri(server).has_value();
}

// Keeps only scheme and authority: a server given with a port, the path "/base" and a query still
// yields "/v1/mode" directly under that host and port.
std::optional<std::string> mode_url(std::string_view server) {
  auto parsed = boost::urls::parse_uri(server);
  if (!parsed) return std::nullopt;
  std::string out(parsed->scheme());
  out += ':';
  if (parsed->has_authority()) {
    out += "//";
    out += parsed->encoded_authority();
  } else if (!parsed->encoded_path().starts_with("/")) {
    return std::nullopt;  // an opaque address ("mailto:...") has no paths to resolve against
  }
  out += "/v1/mode";
  return out;
}

// An address without a usable mode URL, a failed request and an answer that is not a live node's
// all give false.
kernel::Task<bool> probe_once(const kernel::Http& http, std::string_view server,
                              std::chrono::milliseconds timeout) {
  std::optional<std::string> url = mode_url(server);
  if (!url) co_return false;
  kernel::ClientRequest request;
  request.method = "GET";
  request.url = std::move(*url);
  request.headers.add("x-ostrel-background", "1");
  request.total_timeout = timeout;
  auto answer = co_await http.client()->send(std::move(request));
  if (!answer) co_return false;
  co_return netstate::alive_mode_answer(answer->status, answer->body);
}

ProbeTimings default_probe_timings() {
  ProbeTimings t;
  // The knob sets all three pauses to one value and leaves the request timeout as it was.
  if (auto ms = test_knob(kKnobProbePauseMs)) {
    t.online = t.degraded = t.offline = std::chrono::milliseconds(*ms);
  }
  return t;
}

kernel::Task<void> probe_server_alive(netstate::NetMonitor net, kernel::Http http, ServerSource server,
                                      ProbeTimings timings) {
  auto ex = co_await boost::asio::this_coro::executor;
  // A failure report wakes the prober, which is right for reports from requests but not for the
  // probe's own: that one wake-up is let pass (one kept wake-up at most, so it is the next one).
  bool own_wake_kept = false;
  for (;;) {
    std::optional<std::string> address = server();
    // With no usable node address the state is set to Offline directly, without a request or a
    // failure report.
    if (!address || *address == kLocalServer || !is_url(*address)) {
      net.set(kernel::NetState::Offline);
    } else if (co_await probe_once(http, *address, timings.request)) {
      net.report_success();
    } else {
      co_await net.report_failure();
      own_wake_kept = true;
    }

    std::chrono::milliseconds pause = timings.online;
    // Read after the report above, so the pause already fits the new state.
    switch (net.state()) {
      case kernel::NetState::Online:
        pause = timings.online;
        break;
      case kernel::NetState::Degraded:
        pause = timings.degraded;
        break;
      case kernel::NetState::Offline:
        pause = timings.offline;
        break;
    }
    // Created outside the inner loop, so a wake-up that is let pass does not restart the pause.
    boost::asio::steady_timer timer(ex, pause);
    for (;;) {
      auto which = co_await kernel::first_of(net.woken(), timer.async_wait(boost::asio::use_awaitable));
      if (which.index() == 1) break;
      // After a failed probe the first wake-up only clears the mark and the wait goes on; a second
      // one ends it and starts the next probe early.
      if (!own_wake_kept) break;
      own_wake_kept = false;
    }
  }
}

}  // namespace q7::desktop
