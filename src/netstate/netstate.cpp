/*
 * Derives one reachability state from reports of failures, successes and the computer's own
 * network. Each report updates the streak data under inner_mutex, releases it and then publishes
 * through set, which takes publish_mutex, so the two locks are not nested. Copies of a monitor
 * share the same state through one shared pointer.
 */
#include "netstate/netstate.h"

#include "kernel/log.h"
#include "netstate/constants.h"
#include "kernel/text.h"

#include <limits>
#include <mutex>
#include <optional>

namespace q7::netstate {

using Instant = std::chrono::steady_clock::time_point;

struct NetMonitor::Shared {
  explicit Shared(Clock c) : clock(std::move(c)) {}

  kernel::Watch<NetState> publisher{NetState::Degraded};
  // Compare, log and publish as one step, so the logged "from" is the value actually replaced.
  std::mutex publish_mutex;

  // Held only for a few assignments, never across a wait: every forwarded call reports, and a plain
  // lock costs them nothing while an asynchronous one queued them behind each other.
  std::mutex inner_mutex;
  // Set by the first failure or by the loss of the system network, and cleared only by a success
  // that brings the state to Online.
  std::optional<Instant> streak_start;
  std::uint32_t successes = 0;
  bool system_offline = false;

  kernel::Notify wake;
  Clock clock;
};

NetMonitor NetMonitor::create(Clock clock) {
  NetMonitor m;
  m.s_ = std::make_shared<Shared>(std::move(clock));
  return m;
}

NetState NetMonitor::state() const { return s_->publisher.get(); }

kernel::WatchReceiver<NetState> NetMonitor::subscribe() const { return s_->publisher.subscribe(); }

void NetMonitor::set(NetState s) const {
  std::lock_guard lock(s_->publish_mutex);
  NetState from = s_->publisher.get();
  if (from == s) return;
  log::info("q7_netstate", "связь с узлом",
            {{"from", std::string(kernel::net_state_name(from))}, {"to", std::string(kernel::net_state_name(s))}});
  s_->publisher.set(s);
}

kernel::Task<void> NetMonitor::report_failure() const {
  NetState next;
  {
    std::lock_guard guard(s_->inner_mutex);
    s_->successes = 0;
    Instant now = s_->clock();
    if (!s_->streak_start) s_->streak_start = now;
    if (s_->system_offline) {
      next = NetState::Offline;
    } else {
      // The age is cut to whole seconds: 5.9 s counts as 5 and stays Degraded, 6.0 s makes the
      // node Offline.
      auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *s_->streak_start);
      next = whole < kDegradedFor ? NetState::Degraded : NetState::Offline;
    }
  }
  set(next);
  s_->wake.notify_one();
  co_return;
}

void NetMonitor::report_success() const {
  {
    std::unique_lock guard(s_->inner_mutex);
    if (s_->successes < std::numeric_limits<std::uint32_t>::max()) ++s_->successes;
    // The first success while offline changes no state and keeps the streak; it wakes the prober,
    // whose next success can complete the pair. A failure in between sets the count back to 0.
    if (state() == NetState::Offline && s_->successes < kSuccessesToLeaveOffline) {
      guard.unlock();
      s_->wake.notify_one();
      return;
    }
    s_->streak_start.reset();
    // Enough successes override the shell's report, even if it has not said that the network is
    // back.
    s_->system_offline = false;
  }
  set(NetState::Online);
}

kernel::Task<void> NetMonitor::set_system_online(bool online) const {
  {
    std::lock_guard guard(s_->inner_mutex);
    s_->system_offline = !online;
    if (!online) {
      s_->successes = 0;
      // The outage counts as part of the streak: if the network returns after 10 s and the next
      // report is a failure, the node is Offline at once.
      if (!s_->streak_start) s_->streak_start = s_->clock();
    }
  }
  // A returning network does not lift the state by itself; it only wakes the prober, and successes
  // must do the rest.
  if (!online) set(NetState::Offline);
  s_->wake.notify_one();
  co_return;
}

kernel::Task<void> NetMonitor::woken() const { co_await s_->wake.notified(); }

void NetMonitor::wake() const { s_->wake.notify_one(); }

bool alive_mode_answer(std::uint16_t status, std::string_view body) {
  if (status < 200 || status > 299 || body.size() > kMaxModeBody) return false;
  std::string decoded = kernel::text::lossy_utf8(body);
  std::string_view t = kernel::text::trim_white(decoded);
  // Three bytes are the least for two quotes around one character, so an empty quoted word is
  // refused. "READY" in quotes passes, "Ready" does not.
  if (t.size() < 3 || t.front() != '"' || t.back() != '"') return false;
  for (char c : t.substr(1, t.size() - 2)) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

}  // namespace q7::netstate
