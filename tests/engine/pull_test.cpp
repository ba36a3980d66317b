// Filling a store from the node's snapshot in both paging modes, resuming a cut snapshot, following
// the change feed, and the 409 path with its bound.
#include "engine/engine_fixture.h"

#include <fmt/format.h>

namespace q7::sync::test {
namespace {

using W = TestClock::Wait;

class EnginePull : public EngineFixture {
 protected:
  // A workspace with `n` folders at its top level (the snapshot's roots, in id order).
  void seed(int n) {
    sim_.put("WORKSPACE", "ws", Json{{"name", "WS"}});
    for (int i = 0; i < n; ++i) {
      sim_.put("FOLDER", fmt::format("f{:04}", i), Json{{"name", fmt::format("folder {}", i)}});
    }
  }
  std::int64_t rows(std::string_view type) {
    auto list = store().entities().list(type, std::nullopt);
    return list ? static_cast<std::int64_t>(list->size()) : -1;
  }
  // (limit, offset, afterId) of every snapshot page request.
  std::vector<std::string> pages() const {
    std::vector<std::string> out;
    for (const auto& r : requests_to("/v1/sync/full")) {
      out.push_back(fmt::format("{}/{}/{}", r.query_value("limit").value_or("-"), r.query_value("offset").value_or("-"),
                                r.query_value("afterId").value_or("-")));
    }
    return out;
  }
};

TEST_F(EnginePull, KeysetSnapshotWithA429AndA410ThenTheFeed) {
  seed(299);  // 300 roots with the workspace
  const std::int64_t first_baseline = sim_.now_seq();
  // Page 1 answers, and makes the next request a 429 without waiting time.
  sim_.before_snapshot_page(1, [&] { sim_.busy_next("GET", "/v1/sync/full", "0"); });
  // The keyset page after it is refused: the snapshot starts over, and meanwhile the node changed
  // an entity already sent and one not yet sent.
  sim_.before_snapshot_page(2, [&] {
    sim_.restart_snapshot();
    sim_.patch("FOLDER", "f0001", Json{{"name", "renamed early"}});
  });
  sim_.before_snapshot_page(4, [&] { sim_.patch("FOLDER", "f0290", Json{{"name", "renamed late"}}); });
  start();
  EXPECT_EQ(clock_->await_wait(2), (W{std::chrono::seconds(60), WaitKind::Cycle}));
  EXPECT_EQ(clock_->waits().front(), (W{milliseconds(500), WaitKind::Pull}));
  // 50 first, the 429, the 410 of the same keyset page, then the whole run again from a new baseline.
  EXPECT_EQ(pages(), (std::vector<std::string>{"50/0/-", "200/50/f0049", "200/50/f0049", "50/0/-", "200/50/f0049",
                                               "200/250/f0249"}));
  EXPECT_EQ(requests_to("/v1/sync/cursor").size(), 2u);
  EXPECT_NE(first_baseline, sim_.now_seq());
  EXPECT_EQ(rows("FOLDER"), 299);
  auto early = store().entities().entity("FOLDER", "f0001");
  ASSERT_TRUE(early && *early);
  EXPECT_EQ((*early)->data["name"], "renamed early");
  auto late = store().entities().entity("FOLDER", "f0290");
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->data["name"], "renamed late");
  EXPECT_EQ((*late)->workspace_id, std::nullopt);  // folders at the top carry no workspace here
  EXPECT_EQ(meta("cursor"), std::to_string(sim_.now_seq()));
  for (auto key : {"snapshot_offset", "snapshot_after", "snapshot_baseline"}) EXPECT_EQ(meta(key), "<none>") << key;
  EXPECT_EQ(remote_->feed_cursor(), sim_.now_seq());
}

TEST_F(EnginePull, OffsetSnapshotCutOffAndResumed) {
  sim_.set_keyset(false);
  seed(119);  // 120 roots: pages of 50, 50, 20
  const std::int64_t baseline = sim_.now_seq();
  clock_->hold_pull_waits(true);
  // The third page is answered 429 without Retry-After; the engine is aborted in that wait.
  sim_.before_snapshot_page(2, [&] { sim_.busy_next("GET", "/v1/sync/full", "soon"); });
  start();
  EXPECT_EQ(clock_->await_wait(1), (W{milliseconds(6000), WaitKind::Pull}));
  stop();
  EXPECT_EQ(meta("cursor"), "<none>");
  EXPECT_EQ(meta("snapshot_offset"), "100");
  EXPECT_EQ(meta("snapshot_baseline"), std::to_string(baseline));
  EXPECT_EQ(rows("FOLDER") + rows("WORKSPACE"), 100);

  clock_->hold_pull_waits(false);
  sim_.put("FOLDER", "late", Json{{"name", "late"}});
  start();
  clock_->await_wait(2);
  EXPECT_EQ(pages(), (std::vector<std::string>{"50/0/-", "50/50/-", "50/100/-", "50/100/-"}));
  EXPECT_EQ(requests_to("/v1/sync/cursor").size(), 1u);  // the resumed run keeps the stored baseline
  EXPECT_EQ(rows("FOLDER"), 120);                        // the late one came through the feed
  EXPECT_EQ(meta("cursor"), std::to_string(sim_.now_seq()));
}

TEST_F(EnginePull, TopLevelFoldersOfAWorkspaceComeInPagesOfTheirOwn) {
  // Folders at the top of a workspace name it only as their workspace: each is an element of its
  // own, so the snapshot comes in pages of 50 and 200 elements instead of one page holding all.
  sim_.put("WORKSPACE", "ws", Json{{"name", "WS"}});
  for (int i = 0; i < 260; ++i) {
    sim_.put("FOLDER", fmt::format("f{:04}", i), Json{{"name", fmt::format("folder {}", i)}, {"workspaceId", "ws"}});
  }
  start();
  clock_->await_wait(1);
  EXPECT_EQ(pages(), (std::vector<std::string>{"50/0/-", "200/50/f0049", "200/250/f0249"}));
  EXPECT_EQ(rows("FOLDER"), 260);
  auto last = store().entities().entity("FOLDER", "f0259");
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->workspace_id, std::optional<std::string>("ws"));
  EXPECT_EQ(meta("cursor"), std::to_string(sim_.now_seq()));
}

TEST_F(EnginePull, FeedPagesAndDeletes) {
  seed(3);
  start();
  clock_->await_wait(1);
  for (int i = 0; i < 1001; ++i) sim_.put("PAGE", fmt::format("p{:04}", i), Json{{"title", "t"}, {"parentId", "ws"}});
  sim_.remove("FOLDER", "f0000");
  const std::int64_t before = sim_.now_seq() - 1002;
  clock_->release();
  clock_->await_wait(2);
  auto feed = requests_to("/v1/sync/changes");
  ASSERT_EQ(feed.size(), 4u);  // one empty page in the first cycle, then 500, 500, 2
  EXPECT_EQ(feed[1].query_value("cursorSeq"), std::to_string(before));
  EXPECT_EQ(feed[2].query_value("cursorSeq"), std::to_string(before + 500));
  EXPECT_EQ(feed[3].query_value("cursorSeq"), std::to_string(before + 1000));
  EXPECT_EQ(feed[1].query_value("limit"), "500");
  EXPECT_EQ(rows("PAGE"), 1001);
  auto gone = store().entities().entity("FOLDER", "f0000");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto page = store().entities().entity("PAGE", "p0007");
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->workspace_id, std::optional<std::string>("ws"));
  EXPECT_EQ(meta("cursor"), std::to_string(sim_.now_seq()));
}

TEST_F(EnginePull, A409RestartsTheSnapshotOnceAndASecondAtOnceFailsTheCycle) {
  seed(3);
  start();
  clock_->await_wait(1);
  // The node forgets the feed: one full snapshot again, then the feed goes on.
  sim_.put("FOLDER", "new", Json{{"name", "n"}});
  sim_.forget_feed_before(sim_.now_seq() + 1);
  clock_->release();
  EXPECT_EQ(clock_->await_wait(2), (W{std::chrono::seconds(60), WaitKind::Cycle}));
  EXPECT_FALSE(status().last_error);
  EXPECT_EQ(requests_to("/v1/sync/cursor").size(), 2u);
  EXPECT_EQ(rows("FOLDER"), 4);
  EXPECT_EQ(meta("cursor"), std::to_string(sim_.now_seq()));

  // A node that answers 409 again right after the new snapshot: one snapshot, then the cycle fails.
  sim_.fail_next("GET", "/v1/sync/changes", 409, "gone", 3);
  clock_->release();
  EXPECT_EQ(clock_->await_wait(3), (W{std::chrono::seconds(5), WaitKind::Cycle}));
  EXPECT_EQ(requests_to("/v1/sync/cursor").size(), 3u);
  EXPECT_EQ(status().last_error,
            std::optional<std::string>("сервер ответил 409: узел снова не знает позицию ленты сразу после нового снимка"));
  EXPECT_NE(meta("cursor"), "<none>");  // the snapshot it did download stays
}

// A node that answers 2xx without the list it was asked for has failed; the store takes nothing from
// it and no position moves, and the next good answer carries on from where the store was.
TEST_F(EnginePull, ASnapshotPageWithoutItsListFailsTheBootstrap) {
  seed(26);  // 27 entities with the workspace
  for (const char* body : {R"({"items":"nope"})", R"({"error":"maintenance"})", R"({"content":{}})"}) {
    sim_.serve_page("/v1/sync/full", body);
  }
  start();
  for (std::size_t cycle = 1; cycle <= 3; ++cycle) {
    EXPECT_EQ(clock_->await_wait(cycle).kind, WaitKind::Cycle);
    EXPECT_EQ(status().last_error,
              std::optional<std::string>(
                  "сервер ответил 502: в ответе узла нет списка элементов снимка (items, content, data или results)"));
    EXPECT_EQ(meta("cursor"), "<none>");
    EXPECT_EQ(meta("snapshot_offset"), "<none>");
    EXPECT_EQ(rows("FOLDER") + rows("WORKSPACE"), 0);
    clock_->release();
  }
  clock_->await_wait(4);
  EXPECT_FALSE(status().last_error);
  EXPECT_EQ(rows("FOLDER") + rows("WORKSPACE"), 27);
  EXPECT_EQ(meta("cursor"), std::to_string(sim_.now_seq()));
}

TEST_F(EnginePull, AFeedPageWithoutItsListKeepsTheCursorWhereItWas) {
  seed(3);
  start();
  clock_->await_wait(1);
  const std::string before = meta("cursor");
  sim_.put("PAGE", "missed", Json{{"title", "t"}, {"parentId", "ws"}});
  for (const char* body : {R"({"changes":{}})", R"({"error":"maintenance","nowSeq":999999})", R"("nope")"}) {
    sim_.serve_page("/v1/sync/changes", body);
  }
  for (std::size_t cycle = 2; cycle <= 4; ++cycle) {
    clock_->release();
    EXPECT_EQ(clock_->await_wait(cycle).kind, WaitKind::Cycle);
    EXPECT_EQ(status().last_error,
              std::optional<std::string>("сервер ответил 502: в ответе узла нет списка записей ленты (changes)"));
    EXPECT_EQ(meta("cursor"), before);
    EXPECT_EQ(remote_->feed_cursor(), std::stoll(before));
  }
  clock_->release();
  clock_->await_wait(5);
  EXPECT_FALSE(status().last_error);
  EXPECT_EQ(rows("PAGE"), 1);
  EXPECT_EQ(meta("cursor"), std::to_string(sim_.now_seq()));
}

// A page longer than the client's bound is refused while it is read: the rest never arrives, nothing is
// applied, and the next page of an ordinary size goes through.
TEST_F(EnginePull, AFeedPageLongerThanTheBoundIsRefusedUnread) {
  node::RemoteLimits limits;
  limits.page_body_limit = 256 * 1024;
  remote_ = make_remote(limits);
  seed(3);
  start();
  clock_->await_wait(1);
  const std::string before = meta("cursor");
  sim_.serve_huge_page("/v1/sync/changes", std::uint64_t{1} << 30);
  clock_->release();
  EXPECT_EQ(clock_->await_wait(2).kind, WaitKind::Cycle);
  EXPECT_EQ(status().last_error, std::optional<std::string>("сервер ответил 0: ответ узла длиннее 262144 байт — не читаем"));
  EXPECT_EQ(meta("cursor"), before);
  EXPECT_EQ(rows("PAGE"), 0);
  sim_.put("PAGE", "after", Json{{"title", "t"}, {"parentId", "ws"}});
  clock_->release();
  clock_->await_wait(3);
  EXPECT_FALSE(status().last_error);
  EXPECT_EQ(rows("PAGE"), 1);
}

}  // namespace
}  // namespace q7::sync::test
