/*
 * Checks how reported successes, failures and system notices move a network monitor between
 * degraded, online and offline, and when they leave a wake-up for the prober. The tests drive time
 * through a clock moved by hand, so the six-second streak needs no real waiting. Reading a wake-up
 * consumes it, so the order of those checks matters within a test. A separate table at the end
 * covers which HTTP answers count as a sign of life.
 */
#include "netstate/netstate.h"

#include "support/async.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using q7::kernel::NetState;
using q7::netstate::NetMonitor;
using q7::test::run_sync;

// A monotonic clock the test moves by hand.
struct FakeClock {
  // Held by shared pointer so that copies of the clock and the function given to the monitor all
  // see one time.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000s);
  NetMonitor::Clock fn() const {
    // Captures the pointer, not the time, so a later advance() is seen by a monitor that already
    // exists.
    return [now = now] { return *now; };
  }
  void advance(std::chrono::milliseconds d) const { *now += d; }
};

struct Monitor : ::testing::Test {
  FakeClock clock;
  // Must stay declared after clock: members are initialised in that order, and this one calls
  // clock.fn().
  NetMonitor m = NetMonitor::create(clock.fn());

  void fail() { run_sync(m.report_failure()); }
  void succeed() { m.report_success(); }
  void system(bool online) { run_sync(m.set_system_online(online)); }
  // Whether a wake-up is kept: waits for it with a short time-out.
  bool woken() {
    using namespace boost::asio::experimental::awaitable_operators;
    // The monitor is passed as a parameter, not captured, because a coroutine keeps its parameters
    // in its own frame while captures live in the lambda object.
    return run_sync([](NetMonitor mon) -> q7::kernel::Task<bool> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
      auto r = co_await (mon.woken() || timer.async_wait(boost::asio::use_awaitable));
      // Index 0 means the wake-up came first; otherwise the 50 ms ran out. The operator cancels
      // the side that lost.
      co_return r.index() == 0;
    }(m));
  }
};

TEST_F(Monitor, StartsDegradedAndOneSuccessMakesItOnline) {
  EXPECT_EQ(m.state(), NetState::Degraded);
  succeed();
  EXPECT_EQ(m.state(), NetState::Online);
  EXPECT_FALSE(woken()) << "a success outside offline does not wake the prober";
}

TEST_F(Monitor, FailureStreakTurnsOfflineAfterSixWholeSeconds) {
  succeed();
  fail();
  EXPECT_EQ(m.state(), NetState::Degraded);
  // 5900 ms after the first failure is still degraded; the next 100 ms make exactly 6000, which is
  // enough.
  clock.advance(5900ms);
  fail();
  EXPECT_EQ(m.state(), NetState::Degraded);
  clock.advance(100ms);
  fail();
  EXPECT_EQ(m.state(), NetState::Offline);
  EXPECT_TRUE(woken());
}

TEST_F(Monitor, SuccessClearsTheStreak) {
  fail();
  clock.advance(5s);
  succeed();
  clock.advance(5s);
  // Ten seconds after the first failure. Without the success in between, this one would already
  // turn the state offline.
  fail();
  EXPECT_EQ(m.state(), NetState::Degraded) << "a new streak starts at the new failure";
  clock.advance(6s);
  fail();
  EXPECT_EQ(m.state(), NetState::Offline);
}

TEST_F(Monitor, LeavingOfflineTakesTwoSuccessesInARow) {
  // Two failures six seconds apart reach offline. The wake-up they leave is used up before the
  // success, so the later check sees only the new one.
  fail();
  clock.advance(6s);
  fail();
  ASSERT_EQ(m.state(), NetState::Offline);
  (void)woken();
  succeed();
  EXPECT_EQ(m.state(), NetState::Offline);
  EXPECT_TRUE(woken()) << "a first success while offline wakes the prober";
  fail();
  // Counts as the first success again, so one more is needed to get online.
  succeed();
  EXPECT_EQ(m.state(), NetState::Offline) << "a failure in between resets the count";
  succeed();
  EXPECT_EQ(m.state(), NetState::Online);
}

TEST_F(Monitor, ShellReportOfNoNetworkForcesOffline) {
  succeed();
  system(false);
  EXPECT_EQ(m.state(), NetState::Offline);
  EXPECT_TRUE(woken());
  fail();
  EXPECT_EQ(m.state(), NetState::Offline) << "every failure is offline while the computer has no network";
  system(true);
  EXPECT_EQ(m.state(), NetState::Offline) << "network back: the next successes decide";
  EXPECT_TRUE(woken());
  succeed();
  EXPECT_EQ(m.state(), NetState::Offline);
  succeed();
  EXPECT_EQ(m.state(), NetState::Online);
  // Had the no-network flag survived, this single failure would give offline at once.
  fail();
  EXPECT_EQ(m.state(), NetState::Degraded) << "the flag was cleared by the success";
}

TEST_F(Monitor, WakeUpsAreKeptAsOne) {
  fail();
  fail();
  fail();
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());
}

TEST_F(Monitor, SetWithTheCurrentValueWakesNoReader) {
  // Subscribed before the first set, so the reader has the current value as seen and reports only
  // a real change.
  auto rx = m.subscribe();
  m.set(NetState::Degraded);
  EXPECT_FALSE(rx.has_changed());
  m.set(NetState::Offline);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get(), NetState::Offline);
}

TEST_F(Monitor, CopiesShareOneState) {
  NetMonitor copy = m;
  copy.report_success();
  EXPECT_EQ(m.state(), NetState::Online);
}

struct AliveCase {
  std::uint16_t status;
  std::string body;
  bool alive;
};

TEST(AliveModeAnswer, Table) {
  // Needs a 2xx status and a quoted word of capitals, with underscores allowed and blanks outside
  // the quotes ignored. The word may have 62 characters but not 63, and may not be empty. Lower
  // case, digits, a bare word, an object and a stray byte are refused.
  const AliveCase cases[] = {
      {200, "\"NORMAL\"", true},
      {200, "  \"READ_ONLY\"\n", true},
      {204, "\"NORMAL\"", true},
      {299, "\"A\"", true},
      {200, "\"\"", false},
      {200, "\"normal\"", false},
      {200, "\"NORMAL1\"", false},
      {200, "NORMAL", false},
      {200, "{\"mode\":\"NORMAL\"}", false},
      {200, "\"" + std::string(63, 'A') + "\"", false},
      {200, "\"" + std::string(62, 'A') + "\"", true},
      {404, "\"NORMAL\"", false},
      {300, "\"NORMAL\"", false},
      {200, "\"NOR\xffMAL\"", false},
      {200, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(q7::netstate::alive_mode_answer(c.status, c.body), c.alive) << c.status << " " << c.body;
  }
}

}  // namespace
