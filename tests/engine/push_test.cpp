// The push pass against the simulated node: batches with mixed answers settled as done, retried with
// their delays, failed or parked; the 500 schedule up to the split and the final failure; conflicts
// recorded, listed and resolved with each choice; done rows of an account without a node pruned.
#include "engine_fixture.h"
#include "sync/store/store.h"
#include "sync/conflict/copy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <thread>

namespace q7::sync::test {
namespace {

using conflict::ConflictKind;
using conflict::Resolution;
using store::OpState;

class EnginePush : public EngineFixture {
 protected:
  // A queued creation of PAGE `id`; its seq.
  std::int64_t queue_create(const std::string& id) {
    auto q = store().queue().enqueue({store::Operation::Create, "PAGE", id, Json{{"title", id}}});
    EXPECT_TRUE(q) << (q ? "" : q.error().message());
    return q ? q->seq : 0;
  }
  store::Op op(std::int64_t seq) {
    auto o = store().queue().op(seq);
    EXPECT_TRUE(o && *o);
    return o && *o ? **o : store::Op{};
  }
  engine::Result<milliseconds> push(engine::Engine& e) { return run(e.push_all()); }
  std::size_t push_requests() const { return requests_to("/v1/sync/push").size(); }
  // Queues `count` creations named prefix+number and pushes them to a slow node; the network goes away
  // once `sent` push requests have reached it. The pass ends offline after exactly those requests: the
  // operations they carried are settled, every other one (claimed ahead or not) is pending again, due at
  // once. Returns the creations' seqs in queue order.
  std::vector<std::int64_t> push_until_offline_after(engine::Engine& e, int count, std::size_t sent,
                                                     const char* prefix) {
    std::vector<std::int64_t> seqs;
    for (int i = 0; i < count; ++i) seqs.push_back(queue_create(fmt::format("{}{:03}", prefix, i)));
    sim_.slow("/v1/sync/push", milliseconds(300));
    std::thread offline([this, sent] {
      for (auto until = std::chrono::steady_clock::now() + kHangGuard;
           push_requests() < sent && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      online_.set(false);
    });
    auto wait = push(e);
    offline.join();
    EXPECT_FALSE(wait);
    if (!wait) {
      EXPECT_TRUE(wait.error().is<error::Offline>()) << wait.error().message();
    }
    EXPECT_EQ(push_requests(), sent);
    const std::size_t settled = sent * 100;
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      const store::Op o = op(seqs[i]);
      EXPECT_EQ(o.state, i < settled ? OpState::Done : OpState::Pending) << i;
      if (i >= settled) {
        EXPECT_EQ(o.next_try_at, 0) << i;
      }
    }
    return seqs;
  }
};

// Counts the commits of a store's main connection that changed rows of "ops".
class OpsCommits {
 public:
  explicit OpsCommits(store::Store& store) : store_(store) { hook(true); }
  ~OpsCommits() { hook(false); }
  OpsCommits(const OpsCommits&) = delete;
  OpsCommits& operator=(const OpsCommits&) = delete;
  std::size_t commits() const { return commits_; }

 private:
  void hook(bool on) {
    auto lock = main_conn(store_);
    sqlite3* db = lock.conn().raw();
    sqlite3_update_hook(db, on ? &OpsCommits::on_update : nullptr, on ? this : nullptr);
    sqlite3_commit_hook(db, on ? &OpsCommits::on_commit : nullptr, on ? this : nullptr);
    sqlite3_rollback_hook(db, on ? &OpsCommits::on_rollback : nullptr, on ? this : nullptr);
  }
  static void on_update(void* self, int, const char*, const char* table, sqlite3_int64) {
    if (std::string_view(table) == "ops") static_cast<OpsCommits*>(self)->touched_ = true;
  }
  static int on_commit(void* self) {
    auto& me = *static_cast<OpsCommits*>(self);
    if (me.touched_) ++me.commits_;
    me.touched_ = false;
    return 0;
  }
  static void on_rollback(void* self) { static_cast<OpsCommits*>(self)->touched_ = false; }

  store::Store& store_;
  bool touched_ = false;
  std::size_t commits_ = 0;
};

TEST(EnginePushSchedule, RetryDelays) {
  struct Case {
    std::int64_t attempts;
    Error error;
    std::int64_t delay;
  };
  const Case cases[] = {
      {0, Error(error::Offline{}), 1'000},
      {2, Error(error::Offline{}), 4'000},
      {8, Error(error::Server{500, ""}), 256'000},
      {9, Error(error::Server{500, ""}), 300'000},
      {60, Error(error::Server{500, ""}), 300'000},
      {-1, Error(error::Offline{}), 1'000},
      {0, Error(error::RetryAfter{600'000}), 300'000},
      {2, Error(error::RetryAfter{1'000}), 4'000},
      {0, Error(error::RetryAfter{7'000}), 7'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::retry_delay_ms(c.attempts, c.error), c.delay) << c.attempts << " " << c.error.message();
  }
}

// A thousand creations: the first hundred meet per-operation answers and are split, the second hundred
// meet one 500 and are retried as a whole, the rest go in batches of a hundred.
TEST_F(EnginePush, ThousandOperationsWithMixedAnswers) {
  std::vector<std::int64_t> seqs;
  for (int i = 0; i < 1000; ++i) seqs.push_back(queue_create(fmt::format("p{:04}", i)));
  struct Scripted {
    int index;
    std::uint16_t status;
    std::size_t times;
    OpState state;
    std::int64_t delay;  // next try after the first pass, from the pass's time; -1: not checked
    std::string error;   // start of the last error
  };
  const Scripted scripted[] = {
      {10, 404, 100, OpState::Conflict, -1, ""},
      {20, 409, 100, OpState::Conflict, -1, ""},
      {30, 413, 100, OpState::Failed, -1, "сервер ответил 413"},
      {40, 422, 100, OpState::Failed, -1, "сервер ответил 422"},
      {50, 429, 1, OpState::Pending, 2'000, "сервер просит подождать 2000 мс"},
      {60, 500, 1, OpState::Pending, 1'000, "сервер ответил 500"},
      {150, 500, 1, OpState::Pending, 1'000, "сервер ответил 500"},
  };
  for (const auto& s : scripted) sim_.answer_ops_of(fmt::format("p{:04}", s.index), s.status, s.times);
  const std::string id_60 = op(seqs[60]).op_id;
  const std::string id_199 = op(seqs[199]).op_id;

  auto e = make_engine();
  const std::int64_t t0 = clock_->now_ms();
  auto wait = push(*e);
  ASSERT_TRUE(wait) << wait.error().message();
  EXPECT_EQ(*wait, milliseconds(1'000));
  // First hundred: one batch, then each alone; second hundred: one batch; eight batches after that.
  EXPECT_EQ(push_requests(), 1u + 100u + 1u + 8u);

  for (const auto& s : scripted) {
    const store::Op o = op(seqs[s.index]);
    EXPECT_EQ(o.state, s.state) << s.index;
    if (s.delay >= 0) {
      EXPECT_EQ(o.next_try_at - t0, s.delay) << s.index;
    }
    if (!s.error.empty()) {
      EXPECT_TRUE(o.last_error.value_or("").find(s.error) != std::string::npos)
          << s.index << ": " << o.last_error.value_or("<none>");
    }
  }
  // The whole second batch waits a second under new op ids; the split 500 got a new id too.
  for (int i = 100; i < 200; ++i) {
    EXPECT_EQ(op(seqs[i]).state, OpState::Pending) << i;
    EXPECT_EQ(op(seqs[i]).next_try_at - t0, 1'000) << i;
  }
  EXPECT_NE(op(seqs[199]).op_id, id_199);
  EXPECT_NE(op(seqs[60]).op_id, id_60);
  for (int i = 200; i < 1000; ++i) ASSERT_EQ(op(seqs[i]).state, OpState::Done) << i;
  auto open = store().conflicts().list(false);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].kind, ConflictKind::DeletedOnServer);
  EXPECT_EQ((*open)[1].kind, ConflictKind::BothEdited);
  // The counts shown are those the pass's last commit left.
  EXPECT_EQ(status().pending, 102);
  EXPECT_EQ(status().failed, 2);
  EXPECT_EQ(status().conflicts, 2);

  clock_->set_now(t0 + 2'000);
  wait = push(*e);
  ASSERT_TRUE(wait) << wait.error().message();
  EXPECT_EQ(*wait, milliseconds(60'000));
  EXPECT_EQ(push_requests(), 110u + 2u);  // 102 ready: a batch of a hundred, then two
  EXPECT_EQ(status().pending, 0);
  for (int i = 0; i < 1000; ++i) {
    const bool parked = i == 10 || i == 20 || i == 30 || i == 40;
    if (!parked) {
      ASSERT_EQ(op(seqs[i]).state, OpState::Done) << i;
    }
  }
  // Nothing took effect twice on the node, and every creation that was done took effect once.
  const auto applied = sim_.applied_ops();
  for (const auto& [id, n] : applied) EXPECT_EQ(n, 1u) << id;
  EXPECT_EQ(applied.size(), 996u);
  EXPECT_EQ(status().pending, 0);
  EXPECT_EQ(status().failed, 2);
  EXPECT_EQ(status().conflicts, 2);
}

// A batch of a hundred is claimed with one commit and settled with one more, whatever the node answered:
// accepted, a gateway's failure (same op ids), or the node's own failure (new op ids).
TEST_F(EnginePush, ABatchIsClaimedInOneCommitAndSettledInOne) {
  struct Case {
    std::string name;
    std::optional<std::uint16_t> status;
    OpState state;
    bool new_op_ids;
  };
  const Case cases[] = {
      {"accepted", std::nullopt, OpState::Done, false},
      {"gateway 503", 503, OpState::Pending, false},
      {"node 500", 500, OpState::Pending, true},
  };
  auto e = make_engine();
  int round = 0;
  for (const Case& c : cases) {
    std::vector<std::int64_t> seqs;
    std::vector<std::string> op_ids;
    for (int i = 0; i < 100; ++i) {
      seqs.push_back(queue_create(fmt::format("b{}-{:03}", round, i)));
      op_ids.push_back(op(seqs.back()).op_id);
    }
    if (c.status) sim_.answer_ops_of(fmt::format("b{}-050", round), *c.status, 1);
    const std::size_t requests = push_requests();
    std::size_t commits = 0;
    {
      OpsCommits counted(store());
      auto wait = push(*e);
      ASSERT_TRUE(wait) << c.name << ": " << wait.error().message();
      commits = counted.commits();
    }
    EXPECT_EQ(push_requests(), requests + 1) << c.name;
    EXPECT_EQ(commits, 2u) << c.name;
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      const store::Op o = op(seqs[i]);
      EXPECT_EQ(o.state, c.state) << c.name << " " << i;
      EXPECT_EQ(o.attempts, 1) << c.name << " " << i;
      EXPECT_EQ(o.op_id != op_ids[i], c.new_op_ids) << c.name << " " << i;
    }
    // What waits for a retry is given up on, so the next case starts from an empty queue.
    if (c.state == OpState::Pending) {
      for (std::int64_t seq : seqs) ASSERT_TRUE(store().queue().mark_failed(seq, "x"));
    }
    ++round;
  }
}

// Batch after batch of creations: each settling commit claims the next batch too, so a pass of three
// batches commits four times, not six, and every creation still goes once.
TEST_F(EnginePush, TheCommitThatSettlesABatchOfCreationsClaimsTheNext) {
  auto e = make_engine();
  std::vector<std::int64_t> seqs;
  for (int i = 0; i < 250; ++i) seqs.push_back(queue_create(fmt::format("c{:03}", i)));
  std::size_t commits = 0;
  {
    OpsCommits counted(store());
    auto wait = push(*e);
    ASSERT_TRUE(wait) << wait.error().message();
    commits = counted.commits();
  }
  EXPECT_EQ(push_requests(), 3u);
  EXPECT_EQ(commits, 4u);
  for (std::int64_t seq : seqs) {
    const store::Op o = op(seq);
    EXPECT_EQ(o.state, OpState::Done) << seq;
    EXPECT_EQ(o.attempts, 1) << seq;
  }
}

// A batch claimed ahead that the pass no longer sends (the network went away meanwhile) is pending
// again, due at once, not left in flight.
TEST_F(EnginePush, ABatchClaimedAheadGoesBackWhenThePassStops) {
  auto e = make_engine();
  push_until_offline_after(*e, 150, 1, "d");
}

// A long run of creations: the commit settling a batch claims the next two, and the batch after it is
// sent while that commit runs. When the pass stops, every batch claimed and not sent (the two ahead
// included) is pending again, due at once; those answered are settled.
TEST_F(EnginePush, BatchesClaimedTwoAheadGoBackWhenThePassStops) {
  auto e = make_engine();
  const std::vector<std::int64_t> seqs = push_until_offline_after(*e, 350, 2, "g");
  // The next pass sends the rest, each operation once.
  online_.set(true);
  ASSERT_TRUE(push(*e));
  for (std::int64_t seq : seqs) EXPECT_EQ(op(seq).state, OpState::Done) << seq;
  EXPECT_EQ(sim_.pushed().size(), seqs.size());
}

TEST_F(EnginePush, ServerErrorsRetriedWholeThenSplitThenFailed) {
  const std::int64_t a = queue_create("a");
  const std::int64_t b = queue_create("b");
  sim_.answer_ops_of("a", 500, 100);
  auto e = make_engine();
  struct Turn {
    std::int64_t delay_a, delay_b;
    std::size_t requests;  // push requests of the pass
    OpState state_b;
  };
  // Attempts 0, 1, 2: the pair is retried as a whole; from attempts 3 it is split and b goes.
  const Turn turns[] = {
      {1'000, 1'000, 1, OpState::Pending},
      {2'000, 2'000, 1, OpState::Pending},
      {4'000, 4'000, 1, OpState::Pending},
      {8'000, -1, 3, OpState::Done},
      {16'000, -1, 1, OpState::Done},
      {32'000, -1, 1, OpState::Done},
  };
  std::string last_id = op(a).op_id;
  for (const Turn& t : turns) {
    const std::int64_t now = clock_->now_ms();
    const std::size_t before = push_requests();
    ASSERT_TRUE(push(*e));
    EXPECT_EQ(push_requests() - before, t.requests);
    EXPECT_EQ(op(a).next_try_at - now, t.delay_a);
    EXPECT_NE(op(a).op_id, last_id);  // a fresh id for every 5xx
    last_id = op(a).op_id;
    if (t.delay_b >= 0) {
      EXPECT_EQ(op(b).next_try_at - now, t.delay_b);
    }
    EXPECT_EQ(op(b).state, t.state_b);
    clock_->set_now(now + 300'000);
  }
  // The seventh 500 (attempts 6) gives up.
  ASSERT_TRUE(push(*e));
  EXPECT_EQ(op(a).state, OpState::Failed);
  EXPECT_TRUE(op(a).last_error.value_or("").starts_with("сервер не принимает операцию: ")) << *op(a).last_error;
}

TEST_F(EnginePush, ConflictRecordedListedAndResolvedWithEachChoice) {
  for (Resolution choice : {Resolution::KeepMine, Resolution::KeepServer, Resolution::KeepBoth}) {
    const std::string id = fmt::format("page-{}", static_cast<int>(choice));
    sim_.put("PAGE", id, Json{{"title", "node"}});
    auto e = make_engine();
    ASSERT_TRUE(run(e->pull()));
    auto entity = store().entities().entity("PAGE", id);
    ASSERT_TRUE(entity && *entity);
    auto q = store().queue().enqueue({store::Operation::Update, "PAGE", id, Json{{"title", "mine"}}, (*entity)->version});
    ASSERT_TRUE(q);
    sim_.answer_ops_of(id, 409, 1);
    ASSERT_TRUE(push(*e));
    EXPECT_EQ(op(q->seq).state, OpState::Conflict);
    auto open = store().conflicts().list(false);
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ(open->front().entity_id, id);
    EXPECT_EQ(open->front().kind, ConflictKind::BothEdited);

    auto resolved = store().conflicts().resolve_conflict_ex(open->front().id, choice, q7::sync::conflict::copy_policy());
    ASSERT_TRUE(resolved) << resolved.error().message();
    ASSERT_TRUE(push(*e));
    const auto node = sim_.entity("PAGE", id);
    ASSERT_TRUE(node);
    switch (choice) {
      case Resolution::KeepMine:
        EXPECT_EQ(op(q->seq).state, OpState::Done);
        EXPECT_EQ(node->data["title"], "mine");
        break;
      case Resolution::KeepServer:
        EXPECT_EQ(op(q->seq).state, OpState::Done);
        EXPECT_EQ(node->data["title"], "node");
        // Without the node's data in the conflict the row only stops being a local change.
        EXPECT_FALSE((*store().entities().entity("PAGE", id))->local_dirty);
        break;
      case Resolution::KeepBoth: {
        EXPECT_EQ(node->data["title"], "node");
        ASSERT_TRUE(resolved->copy);
        const auto copy = sim_.entity("PAGE", *resolved->copy);
        ASSERT_TRUE(copy) << "the copy reached the node";
        EXPECT_TRUE(copy->data["title"].get<std::string>().starts_with("mine")) << copy->data.dump();
        break;
      }
    }
    auto still = store().conflicts().list(false);
    ASSERT_TRUE(still);
    EXPECT_TRUE(still->empty());
    sim_.answer_ops_of(id, 200, 0);
  }
}

TEST_F(EnginePush, RecordedWriteWithRawQueryCharactersReachesTheNode) {
  sim_.put("PAGE", "p1", Json{{"title", "a"}});
  Json data = {{"method", "PATCH"}, {"path", "/v1/pages/p1?view=a b&f[x]={y}|^"}, {"body", {{"note", "n"}}}};
  auto q = store().queue().enqueue({store::Operation::Http, "PAGE", "p1", data});
  ASSERT_TRUE(q);
  auto e = make_engine();
  ASSERT_TRUE(push(*e));
  EXPECT_EQ(op(q->seq).state, OpState::Done) << op(q->seq).last_error.value_or("");
  auto writes = sim_.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].target, "/v1/pages/p1?view=a%20b&f%5Bx%5D=%7By%7D%7C%5E");
  EXPECT_EQ(sim_.entity("PAGE", "p1")->data["note"], "n");
}

TEST_F(EnginePush, AStepCutShortPutsItsClaimsBack) {
  const std::int64_t a = queue_create("a");
  sim_.slow("/v1/sync/push", std::chrono::seconds(5));
  start();
  for (auto until = std::chrono::steady_clock::now() + kHangGuard;
       requests_to("/v1/sync/push").empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(requests_to("/v1/sync/push").size(), 1u);
  EXPECT_EQ(op(a).state, OpState::Inflight);
  stop();  // the engine task is aborted while the batch waits for its answer
  EXPECT_EQ(op(a).state, OpState::Pending) << "a claimed operation stayed in flight";
  EXPECT_EQ(op(a).attempts, 1);
}

TEST_F(EnginePush, ReleasingClaimsTouchesOnlyOperationsInFlight) {
  const std::int64_t a = queue_create("a");
  const std::int64_t b = queue_create("b");
  ASSERT_TRUE(store().queue().claim(a));
  ASSERT_TRUE(store().queue().claim(b));
  ASSERT_TRUE(store().queue().mark_failed(b, "x"));
  const std::int64_t seqs[] = {a, b};
  ASSERT_TRUE(store().queue().release_inflight(seqs));
  EXPECT_EQ(op(a).state, OpState::Pending);
  EXPECT_EQ(op(a).next_try_at, 0);
  EXPECT_EQ(op(b).state, OpState::Failed);
}

TEST_F(EnginePush, DoneRowsOfAnAccountWithoutNodeArePrunedByItsWrites) {
  ASSERT_TRUE(store().set_local_only(true));
  auto old = store().queue().enqueue({store::Operation::Create, "PAGE", "old", Json{{"title", "old"}}});
  auto young = store().queue().enqueue({store::Operation::Create, "PAGE", "young", Json{{"title", "young"}}});
  ASSERT_TRUE(old && young);
  EXPECT_EQ(op(old->seq).state, OpState::Done);
  raw_exec(test::main_conn(store()).conn(),
           fmt::format("UPDATE ops SET created_at={} WHERE seq={}", store::now_ms() - 86'400'000 - 1'000, old->seq));
  ASSERT_TRUE(store().queue().enqueue({store::Operation::Update, "PAGE", "young", Json{{"title", "y2"}}}));
  auto gone = store().queue().op(old->seq);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone) << "a done row older than a day was kept";
  auto kept = store().queue().op(young->seq);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
}

}  // namespace
}  // namespace q7::sync::test
