// The network monitor: the only writer of the node's reachability. Reports of probe and request
// outcomes move the state (degraded during a young failure streak, offline once it is 6 s old or
// while the shell says the computer has no network; leaving offline takes two successes in a row);
// failures and a first success while offline wake the liveness prober.
#pragma once
#include "kernel/contracts.h"
#include "kernel/coro_sync.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace q7::netstate {

using kernel::NetState;

class NetMonitor {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A monitor in state Degraded, with no failure streak. `clock` is replaceable for tests.
  static NetMonitor create(Clock clock = &std::chrono::steady_clock::now);

  NetState state() const;
  kernel::WatchReceiver<NetState> subscribe() const;
  // Publishes `s` when it differs from the current state.
  void set(NetState s) const;

  kernel::Task<void> report_failure() const;
  // Plain: every forwarded call the node answers reports, and nothing here waits.
  void report_success() const;
  // The shell's report of whether the computer has a network.
  kernel::Task<void> set_system_online(bool online) const;

  // The prober's pause ends early when a report wakes it; one wake-up is kept while nobody waits.
  kernel::Task<void> woken() const;
  void wake() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

// Whether an answer of the node's mode path proves the node alive: a 2xx status and a body of at
// most 64 bytes that is, trimmed, an upper-case word (A-Z and "_") in double quotes.
bool alive_mode_answer(std::uint16_t status, std::string_view body);

}  // namespace q7::netstate
