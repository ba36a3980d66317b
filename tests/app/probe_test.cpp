/*
 * Runs the server liveness probe as a coroutine against a simulated node and watches the network
 * state it reports to a NetMonitor. The fixture starts the probe on its own runtime, the tests
 * poll the state or the node's request count from outside, and TearDown cancels the probe and
 * waits for its end before the runtime stops. Two notions of time are at work: the probe's pauses
 * pass in real time, while the age of a failure streak follows a clock that moves only when a test
 * advances it.
 */
#include "app/probe.h"

#include "node_client/client.h"
#include "kernel/runtime.h"
#include "support/async.h"
#include "support/sim_node.h"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using q7::kernel::NetState;
using q7::netstate::NetMonitor;

// Scheme, user, host and port are kept, while path, query and fragment are dropped. Text without a
// scheme or without a host part, such as mailto:someone, gives nullopt.
TEST(ModeUrl, ResolvesTheModePathAgainstTheServerOrigin) {
  EXPECT_EQ(q7::desktop::mode_url("https://node.example"), "https://node.example/v1/mode");
  EXPECT_EQ(q7::desktop::mode_url("https://node.example/"), "https://node.example/v1/mode");
  EXPECT_EQ(q7::desktop::mode_url("http://127.0.0.1:8080/base/path?x=1#f"), "http://127.0.0.1:8080/v1/mode");
  EXPECT_EQ(q7::desktop::mode_url("http://user@[::1]:9"), "http://user@[::1]:9/v1/mode");
  EXPECT_EQ(q7::desktop::mode_url("mailto:someone"), std::nullopt);
  EXPECT_EQ(q7::desktop::mode_url("node.example"), std::nullopt);
  EXPECT_FALSE(q7::desktop::is_url("node.example"));
  EXPECT_TRUE(q7::desktop::is_url("local://this-computer"));
}

// A clock the test moves by hand, for the age of the failure streak.
struct FakeClock {
  // Shared, so that every copy of the clock function reads the same counter, and atomic, because
  // the test advances it while the runtime's threads may be reading it.
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  NetMonitor::Clock fn() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void advance(std::chrono::milliseconds d) const { ms->fetch_add(d.count()); }
};

class Probe : public ::testing::Test {
 protected:
  // Call it once per test, since the runtime, the stop signal and the future each serve a single
  // probe.
  void start(q7::desktop::ServerSource server, q7::desktop::ProbeTimings timings) {
    runtime_.start();
    q7::kernel::Http http = q7::kernel::Http::lazy(
        [] { return q7::node_client::create(q7::kernel::HttpClientSettings{}); });
    // Passed to the wrapper coroutine as an argument and not captured: the closure is a local of
    // start and is gone while the coroutine still runs.
    auto ended = std::make_shared<std::promise<void>>();
    ended_ = ended->get_future();
    // The probe never ends by itself: the test cancels it, so nothing it holds outlives the test.
    auto run = [](q7::kernel::Task<void> probe,
                  std::shared_ptr<std::promise<void>> ended) -> q7::kernel::Task<void> {
      // Swallowed so that set_value below is reached after a cancellation too.
      try {
        co_await std::move(probe);
      } catch (const std::exception&) {  // the cancellation, as the library reports it
      }
      ended->set_value();
    };
    q7::kernel::spawn(runtime_.executor(),
                      run(q7::desktop::probe_server_alive(net_, http, std::move(server), timings), ended),
                      "test-probe", stop_.slot());
  }
  void TearDown() override {
    // The future is valid only once start has run; otherwise there is no probe to cancel.
    if (ended_.valid()) {
      // A cancellation signal is not thread-safe, so it is emitted on the executor the probe was
      // spawned on and not from the test's thread.
      boost::asio::post(runtime_.executor(),
                        [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
      // Wait before stopping the runtime, which has to be running for the cancellation to be
      // delivered and the coroutine to finish.
      EXPECT_EQ(ended_.wait_for(5s), std::future_status::ready);
    }
    runtime_.stop();
    runtime_.join();
  }
  bool state_becomes(NetState s, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (net_.state() == s) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look, for a change that came during the final sleep.
    return net_.state() == s;
  }

  FakeClock clock_;
  // Built from clock_, so it must stay declared after it; being declared before runtime_, it is
  // also destroyed later.
  NetMonitor net_ = NetMonitor::create(clock_.fn());
  q7::kernel::Runtime runtime_{2};
  boost::asio::cancellation_signal stop_;
  std::future<void> ended_;
};

q7::desktop::ProbeTimings quick() {
  // The first three are the pauses, short enough for several probes within a test's wait.
  return {50ms, 50ms, 50ms, 2000ms};
}

TEST_F(Probe, WithoutANodeTheStateIsOfflineAndNothingIsSent) {
  q7::test::SimNode node;
  node.on("*", "/{*rest}",
          [](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, "\"SERVER\""); });
  // Owned by the probe too: it keeps running until the fixture stops the runtime.
  auto which = std::make_shared<std::atomic<int>>(0);
  start(
      [which]() -> std::optional<std::string> {
        switch (which->load()) {
          case 0:
            return std::nullopt;
          case 1:
            return "local://this-computer";
          default:
            return "node.example";
        }
      },
      quick());
  EXPECT_TRUE(state_becomes(NetState::Offline, 2s));
  *which = 1;
  // About four pauses of 50 ms, enough for the probe to meet the new value before the next one is
  // set.
  std::this_thread::sleep_for(200ms);
  *which = 2;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(net_.state(), NetState::Offline);
  EXPECT_EQ(node.request_count(), 0u);
}

TEST_F(Probe, FollowsTheNodeThroughDegradedAndOfflineAndBack) {
  std::atomic<bool> alive{true};  // outlives the node, whose thread reads it
  q7::test::SimNode node;
  node.on("GET", "/v1/mode", [&](const q7::test::SimRequest&) {
    // Same status, and the word differs only in case, so the failure comes from the body alone.
    return alive ? q7::test::SimResponse::json(200, "\"SERVER\"")
                 : q7::test::SimResponse::json(200, "\"server\"");
  });
  std::string origin = node.origin();
  start([origin] { return std::optional(origin); }, quick());

  ASSERT_TRUE(state_becomes(NetState::Online, 5s));
  auto first = node.requests().at(0);
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/v1/mode");
  EXPECT_EQ(first.header("x-ostrel-background"), "1");

  alive = false;
  ASSERT_TRUE(state_becomes(NetState::Degraded, 5s)) << "an answer that is not a mode word is a failure";
  // Degraded has to be seen first, as the streak must have begun before the clock jumps. The clock
  // stands still otherwise, so the streak has age zero until it moves from 1,000,000 to 1,006,000
  // ms, and the next failure finds it six seconds old.
  clock_.advance(6s);
  ASSERT_TRUE(state_becomes(NetState::Offline, 5s)) << "a streak of six whole seconds is offline";

  alive = true;
  ASSERT_TRUE(state_becomes(NetState::Online, 5s)) << "two good answers in a row bring it back";
}

TEST_F(Probe, OtherReportersWakeItButItsOwnFailuresDoNot) {
  q7::test::SimNode node;
  node.on("GET", "/v1/mode",
          [](const q7::test::SimRequest&) { return q7::test::SimResponse::text(503, "busy"); });
  std::string origin = node.origin();
  // Pauses far longer than the test: only a wake-up can bring the next probe.
  start([origin] { return std::optional(origin); }, {60s, 60s, 60s, 2000ms});

  ASSERT_TRUE(node.wait_requests(1, 5s));
  EXPECT_TRUE(state_becomes(NetState::Degraded, 2s));
  // Time for an unwanted second probe to show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(node.request_count(), 1u) << "the probe's own failure report does not cut its pause short";

  q7::test::run_sync(net_.report_failure());  // a request elsewhere failed
  EXPECT_TRUE(node.wait_requests(2, 5s)) << "a failure reported elsewhere ends the pause";
  std::this_thread::sleep_for(300ms);
  // Exactly one more: the woken probe fails with 503 as well, and its own report again wakes
  // nothing.
  EXPECT_EQ(node.request_count(), 2u);
}

}  // namespace
