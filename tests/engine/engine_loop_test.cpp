// The engine's cycle: its waits and their back-off, kicks and online changes, the read-only
// standstill, the low-disk mark and the published status.
#include "engine/engine_fixture.h"

#include "sync/engine/constants.h"
#include "sync/store/limits.h"

namespace q7::sync::test {
namespace {

using engine::Backoff;
using engine::FailedStep;
using std::chrono::seconds;
using W = TestClock::Wait;

// The table of cycles expects this error's text word for word in its PushFails row, "сервер
// ответил 500: boom", so the code and the message change together with that row.
Error server_500() {
  return Error(error::Server{500, "boom"});
}

// Failed pulls in a row double the wait from 5 s up to 60 s. A RetryAfter counts only where it is
// the longer of the two, and is itself cut at 300 s: with a streak of 3, 30'000 loses to the
// 40'000 already due, while 400'000 on a streak of 0 gives 300'000. A failed push, or being
// offline, sets the streak back to 0, so its wait starts from 5 s whatever came before.
TEST(EngineBackoff, WaitsFollowTheStreakAndTheNodesLater) {
  struct Case {
    std::uint32_t streak_before;
    FailedStep step;
    Error error;
    std::int64_t wait_ms;
    std::uint32_t streak_after;
  };
  const std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const Case cases[] = {
      {0, FailedStep::Pull, server_500(), 5'000, 1},
      {1, FailedStep::Pull, server_500(), 10'000, 2},
      {2, FailedStep::Pull, server_500(), 20'000, 3},
      {3, FailedStep::Pull, server_500(), 40'000, 4},
      {4, FailedStep::Pull, server_500(), 60'000, 5},
      {5, FailedStep::Pull, server_500(), 60'000, 6},
      {40, FailedStep::Pull, server_500(), 60'000, 41},  // the shift is held at 16
      {kMax - 1, FailedStep::Pull, server_500(), 60'000, kMax},
      {kMax, FailedStep::Pull, server_500(), 60'000, kMax},  // held, never wrapping to 0
      {7, FailedStep::Pull, Error(error::Offline{}), 5'000, 0},
      {7, FailedStep::Push, server_500(), 5'000, 0},
      {0, FailedStep::Pull, Error(error::RetryAfter{400'000}), 300'000, 1},
      {0, FailedStep::Pull, Error(error::RetryAfter{2'000}), 5'000, 1},
      {3, FailedStep::Pull, Error(error::RetryAfter{30'000}), 40'000, 4},
      {0, FailedStep::Push, Error(error::RetryAfter{std::numeric_limits<std::uint64_t>::max()}), 300'000, 0},
      {0, FailedStep::Push, Error(error::DiskFull{0, 0}), 5'000, 0},
  };
  for (const Case& c : cases) {
    Backoff b(c.streak_before);
    // after_failure both returns the wait and moves the streak, so it is called once per row, on a
    // Backoff of its own, before the streak is read.
    EXPECT_EQ(b.after_failure(c.step, c.error).count(), c.wait_ms) << c.error.message() << " " << c.streak_before;
    EXPECT_EQ(b.streak(), c.streak_after) << c.error.message() << " " << c.streak_before;
  }
}

TEST(EngineStatus, JsonHasNineSortedKeys) {
  // A default status shows its two absent optionals as null; the keys stay in the object.
  engine::Status s;
  EXPECT_EQ(kernel::json::dump(engine::to_json(s)),
            R"({"conflicts":0,"failed":0,"last_error":null,"last_sync_at":null,"local_only":false,)"
            R"("low_disk":false,"online":false,"pending":0,"syncing":false})");
  // The values go by position, in the order Status declares its fields and not in the sorted order
  // of the keys: 3, 2, 1 come out as pending, conflicts and failed.
  s = {true, true, 3, 2, 1, true, 1700000000000, "нет сети", false};
  EXPECT_EQ(kernel::json::dump(engine::to_json(s)),
            R"({"conflicts":2,"failed":1,"last_error":"нет сети","last_sync_at":1700000000000,)"
            R"("local_only":false,"low_disk":true,"online":true,"pending":3,"syncing":true})");
}

class EngineLoop : public EngineFixture {
 protected:
  // The feed position is stored before a test starts the engine. A failed assertion in SetUp keeps
  // the test body from running, so no test goes on without the cursor.
  void SetUp() override { ASSERT_TRUE(store().set_meta("cursor", "0")); }
};

TEST_F(EngineLoop, PullFailuresBackOffAndAGoodCycleResets) {
  // Six failures cover the whole climb, with 60 s reached twice to show the cap; the seventh
  // request gets the ordinary answer.
  sim_.fail_next("GET", "/v1/sync/changes", 500, "down", 6);
  start();
  const std::int64_t expected[] = {5'000, 10'000, 20'000, 40'000, 60'000, 60'000};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    // Waits are counted from 1. Once await_wait returns, the cycle is over and the engine sits in
    // its wait, so the status read below cannot change until the release.
    EXPECT_EQ(clock_->await_wait(i + 1), (W{milliseconds(expected[i]), WaitKind::Cycle})) << i;
    EXPECT_EQ(status().last_error, std::optional<std::string>("сервер ответил 500: down"));
    EXPECT_FALSE(status().syncing);
    EXPECT_FALSE(status().last_sync_at);
    clock_->release();
  }
  // The seventh cycle is good: nothing queued, so the idle minute.
  EXPECT_EQ(clock_->await_wait(7), (W{seconds(60), WaitKind::Cycle}));
  EXPECT_FALSE(status().last_error);
  EXPECT_EQ(status().last_sync_at, std::optional<std::int64_t>(clock_->now_ms()));
  EXPECT_TRUE(status().online);
  // A failure after it starts the streak again.
  sim_.fail_next("GET", "/v1/sync/changes", 500, "down");
  // The failure is set up before the release, since the next cycle may ask the node at once. Its
  // wait of 5 s shows that the good cycle cleared the streak: a seventh failure in a row would
  // have waited 60 s.
  clock_->release();
  EXPECT_EQ(clock_->await_wait(8), (W{seconds(5), WaitKind::Cycle}));
}

// A feed answer whose head cannot be read comes from a node that is there: the pull backs off as
// for any failing answer and the status names it, never "нет сети".
TEST_F(EngineLoop, AFeedAnswerThatCannotBeReadBacksOffAndIsNotNoNetwork) {
  q7::test::SimResponse unreadable;
  unreadable.raw = "HTTP/1.7 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Served three times, so the waits climb through 5, 10 and 20 s and the fourth cycle reads an
  // ordinary answer.
  node_.script({"GET", "/v1/sync/changes", unreadable, 3});
  start();
  const std::int64_t expected[] = {5'000, 10'000, 20'000};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(clock_->await_wait(i + 1), (W{milliseconds(expected[i]), WaitKind::Cycle})) << i;
    // The unreadable answer is reported as a 502 with its own text, and it counts towards the
    // streak as a server error does; an Offline error would have kept every wait at 5 s.
    EXPECT_EQ(status().last_error, std::optional<std::string>("сервер ответил 502: ответ узла не читается"));
    EXPECT_TRUE(status().online);
    clock_->release();
  }
  EXPECT_EQ(clock_->await_wait(4), (W{seconds(60), WaitKind::Cycle}));
  EXPECT_FALSE(status().last_error);
}

// One cycle per row, from a fresh engine: the wait it sets and what it publishes.
struct CycleCase {
  std::string name;
  bool online = true;
  bool node_unreachable = false;
  // When set, the push step is replaced by one that fails with this error; the pull before it
  // still runs against the simulated node.
  std::optional<Error> push_error;
  milliseconds wait;
  std::optional<std::string> last_error;
  bool synced = false;  // last_sync_at set
  // Whether the cycle gets as far as the pull. It stays true for an unreachable node, where the
  // pull is tried but nothing arrives.
  bool asked_node = true;
};

class EngineCycle : public EngineLoop, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(EngineCycle, SetsItsWaitAndStatus) {
  const CycleCase& c = GetParam();
  online_.set(c.online);
  // Nothing is expected to listen on this port, so the pull ends as Offline while the online flag
  // stays true: the row waits 5 s, not the 60 s of a cycle that starts offline.
  if (c.node_unreachable) session_->node = "http://127.0.0.1:1/";
  if (c.push_error) {
    // The error is copied into the closure, and the coroutine reads it from there and not from its
    // own frame, so the closure has to outlive the task.
    push_ = [e = *c.push_error](engine::Engine&) -> kernel::Task<engine::Result<milliseconds>> {
      co_return std::unexpected(e);
    };
  }
  start();
  EXPECT_EQ(clock_->await_wait(1), (W{c.wait, WaitKind::Cycle}));
  const Status s = status();
  EXPECT_EQ(s.online, c.online);
  EXPECT_FALSE(s.syncing);
  EXPECT_EQ(s.last_error, c.last_error);
  EXPECT_EQ(s.last_sync_at.has_value(), c.synced);
  EXPECT_EQ(!requests_to("/v1/sync/changes").empty(), c.asked_node && !c.node_unreachable);
}

// A failed push leaves last_sync_at unset even though the pull before it went through. In
// PushRetryLaterLong the wait is cut to 300 s while the message keeps the 400000 ms the node asked
// for. The row names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineCycle,
    ::testing::Values(
        CycleCase{"Offline", false, false, std::nullopt, seconds(60), std::nullopt, false, false},
        CycleCase{"PullOffline", true, true, std::nullopt, seconds(5), "нет сети", false, true},
        CycleCase{"PushFails", true, false, server_500(), seconds(5), "сервер ответил 500: boom", false, true},
        CycleCase{"PushRetryLaterLong", true, false, Error(error::RetryAfter{400'000}), seconds(300),
                  "сервер просит подождать 400000 мс", false, true},
        CycleCase{"PushRetryLaterShort", true, false, Error(error::RetryAfter{2'000}), seconds(5),
                  "сервер просит подождать 2000 мс", false, true},
        CycleCase{"Good", true, false, std::nullopt, seconds(60), std::nullopt, true, true}),
    [](const auto& info) { return info.param.name; });

// The wait is the time left until the operation is due, held between 50 ms and 60 s: 20'000 ms
// ahead gives 20 s, 600'000 ms ahead gives 60 s, and an operation due now or overdue gives 50 ms,
// not zero.
TEST_F(EngineLoop, GoodCycleWaitsForTheEarliestRetry) {
  auto queued = store().queue().enqueue({store::Operation::Update, "PAGE", "p1", Json{{"title", "a"}}, 1});
  ASSERT_TRUE(queued);
  auto ops = store().queue().ops();
  ASSERT_TRUE(ops && ops->size() == 1);
  const std::int64_t now = clock_->now_ms();
  struct Case {
    std::int64_t next_try_at;
    milliseconds wait;
  };
  for (const Case& c : {Case{now - 1, milliseconds(50)}, Case{now, milliseconds(50)},
                        Case{now + 20'000, seconds(20)}, Case{now + 600'000, seconds(60)},
                        Case{std::numeric_limits<std::int64_t>::max(), seconds(60)}}) {
    // Each row moves the same operation to a new time, so the queue holds one candidate
    // throughout.
    ASSERT_TRUE(store().queue().mark_retry(ops->front().seq, "later", c.next_try_at));
    auto wait = engine::queue_wait(store(), now);
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, c.wait) << c.next_try_at;
  }
}

TEST_F(EngineLoop, KickDuringACycleStartsTheNextOneRightAfter) {
  std::atomic<int> pushes{0};
  push_ = [&](engine::Engine&) -> kernel::Task<engine::Result<milliseconds>> {
    // Only the first push kicks; a kick from each one would end every wait and the cycles would
    // never settle. It comes while the engine is still busy, before there is a wait to end.
    if (++pushes == 1) kick_->notify_one();
    co_return milliseconds(seconds(60));
  };
  start();
  clock_->await_wait(1);
  // Nobody released the first wait: the kick kept during the cycle ended it.
  clock_->await_wait(2);
  EXPECT_EQ(pushes.load(), 2);
}

TEST_F(EngineLoop, OnlineChangeEndsTheWait) {
  online_.set(false);
  start();
  EXPECT_EQ(clock_->await_wait(1), (W{seconds(60), WaitKind::Cycle}));
  EXPECT_TRUE(requests_to("/v1/sync/changes").empty());
  // No release here: the change of the flag alone has to end the idle minute, and the single
  // request counted below belongs to the cycle it starts.
  online_.set(true);
  EXPECT_EQ(clock_->await_wait(2), (W{seconds(60), WaitKind::Cycle}));
  EXPECT_TRUE(status().online);
  EXPECT_EQ(requests_to("/v1/sync/changes").size(), 1u);
}

TEST_F(EngineLoop, LowDiskAtOneByteUnderOneGibibyte) {
  // The loop is not started; refresh_counts alone reads the free space and publishes the mark. The
  // limit is strict: 1'073'741'824 free bytes are enough, one fewer is low.
  auto e = make_engine();
  for (auto [free, low] : {std::pair{std::uint64_t{1} << 30, false}, std::pair{(std::uint64_t{1} << 30) - 1, true},
                           std::pair{std::numeric_limits<std::uint64_t>::max(), false}}) {
    free_->store(free);
    q7::test::run_sync(e->refresh_counts());
    EXPECT_EQ(status().low_disk, low) << free;
  }
}

// The standstill of a read-only copy, for both of its reasons.
TEST_F(EngineLoop, ReadOnlyCopyStandsStill) {
  struct Case {
    bool newer;
    bool low_disk;
    std::string reason;
  };
  const Case cases[] = {
      {false, true, "копия только для чтения: нет места"},
      {true, false,
       "копия записана более новой версией программы: обновите программу, до этого правки не отправляются"},
  };
  // Queued through the writable store, so that both read-only copies have one edit to count and to
  // hold back.
  ASSERT_TRUE(store().queue().enqueue({store::Operation::Update, "PAGE", "p1", Json{{"title", "a"}}, 1}));
  const fs::path db = dir_.path() / "acct" / "sync.db";
  for (const Case& c : cases) {
    if (c.newer) {
      auto conn = kernel::db::Connection::open(db.string());
      ASSERT_TRUE(conn);
      // A version above the program's own makes the plain Store::open below return a read-only
      // store; the other row asks for read-only directly.
      ASSERT_TRUE(conn->execute("PRAGMA user_version=99"));
    }
    auto opened = c.newer ? Store::open(db) : Store::open_read_only(db);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE((*opened)->read_only());
    // Each row has its own sender, because dropping it is what ends the standstill.
    auto sender = std::make_unique<kernel::Watch<bool>>(true);
    auto p = parts();
    p.store = *opened;
    p.online = sender->subscribe();
    // Cleared so that the pending count left by the row before cannot satisfy the poll below.
    status_->set(Status{});
    start(std::make_unique<engine::Engine>(std::move(p)));
    // A standstill sets no wait on the clock, so there is nothing to await: the published count is
    // polled, with a time limit.
    for (auto until = std::chrono::steady_clock::now() + kHangGuard;
         status().pending != 1 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    Status s = status();
    EXPECT_TRUE(s.online);
    EXPECT_FALSE(s.syncing);
    EXPECT_EQ(s.low_disk, c.low_disk);
    EXPECT_EQ(s.last_error, std::optional<std::string>(c.reason));
    EXPECT_EQ(s.pending, 1);
    // A kick must not start a cycle here; the empty request and wait lists below show that it did
    // not.
    kick_->notify_one();
    sender.reset();  // the online flag's sender is gone: the standstill ends
    for (auto until = std::chrono::steady_clock::now() + kHangGuard;
         !ended_ && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_TRUE(ended_);
    stop();
    EXPECT_TRUE(node_.requests().empty());
    EXPECT_TRUE(clock_->waits().empty());
    if (c.newer) {
      // This handle is let go first, then the version is put back so that the file matches the
      // program's schema again.
      opened->reset();
      auto conn = kernel::db::Connection::open(db.string());
      ASSERT_TRUE(conn && conn->execute(fmt::format("PRAGMA user_version={}", store::kSchemaVersion)));
    }
  }
}

}  // namespace
}  // namespace q7::sync::test
