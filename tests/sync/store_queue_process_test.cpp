// Queue processing: ready operations, claims, settling (done with the node's id, retry, fail), the
// reads, pruning, and an interruption between claim and settle.
#include "kernel/json.h"
#include "queue_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace q7::sync::test {
namespace {

namespace json = kernel::json;
using store::DoneOp;

// Readiness is asked about this fixed time, not the clock. A freshly queued operation has a next
// try time of 0, so at 1'000'000 it is already due, and a retry set to this value plus 1 is late
// by exactly one unit.
constexpr std::int64_t kQueueProcessNow = 1'000'000;

// Helpers that unwrap the queue's results. Those that use EXPECT record a failure and hand back a
// fallback, so a test carries on and may report further failures that stem from the first one.
class QueueProcessTest : public StoreTest {
 protected:
  // Returns the seq of the queued operation, or 0 when the queue refused the change. A change that
  // folds into an earlier operation would give back that operation's seq, which is why several
  // tests mark rows as tried between two calls.
  std::int64_t enqueue(Operation op, std::string type, std::string id,
                       std::optional<Json> data = std::nullopt,
                       std::optional<std::string> blob = std::nullopt) {
    auto done = store_->queue().enqueue(change(op, std::move(type), std::move(id), std::move(data), std::move(blob)));
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message());
    return done ? done->seq : 0;
  }
  // Two layers are checked: the outer result fails on a store error, the inner optional is empty
  // when no row has this seq. Either one gives a default Op, so use it just for rows that must
  // exist.
  Op op(std::int64_t seq) {
    auto o = store_->queue().op(seq);
    EXPECT_TRUE(o && *o) << seq;
    return o && *o ? **o : Op{};
  }
  // Gives the seqs in the order the queue returned them, so comparing with a vector checks the
  // order as well as the membership. An error becomes an empty list plus a recorded failure.
  std::vector<std::int64_t> ready(std::size_t limit = 100, std::int64_t now = kQueueProcessNow) {
    auto ops = store_->queue().ready_ops(now, limit);
    EXPECT_TRUE(ops.has_value()) << (ops ? "" : ops.error().message());
    std::vector<std::int64_t> seqs;
    for (const auto& o : ops.value_or(std::vector<Op>{})) seqs.push_back(o.seq);
    return seqs;
  }
  // The ASSERT ends this helper alone, not the test that called it: after a refused settlement the
  // caller goes on, with the failure recorded.
  void done(std::int64_t seq, std::optional<std::string_view> server_id = std::nullopt,
            std::optional<std::int64_t> version = std::nullopt, std::optional<Json> entity = std::nullopt) {
    auto ok = store_->queue().mark_done(seq, server_id, version, entity);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }
  std::string text(std::string_view sql) { return one<std::string>(sql); }
  // Reads the stored text rather than parsed JSON, so that a comparison also covers key order and
  // escaping. It looks up by id without the type, so the id must be unique among the test's
  // entities. The fallback is not valid JSON and cannot be mistaken for stored data.
  std::string data_of(std::string_view id) {
    auto st = main_conn(*store_)->prepare("SELECT data FROM entities WHERE id=?1");
    return st->query_one<std::string>(id).value_or("<none>");
  }
  // The raw text of an operation's data, for the same kind of exact comparison as data_of.
  std::string op_data(std::int64_t seq) {
    auto st = main_conn(*store_)->prepare("SELECT data FROM ops WHERE seq=?1");
    return st->query_one<std::string>(seq).value_or("<none>");
  }
};

// --- Claim and ready operations -------------------------------------------------------------------

TEST_F(QueueProcessTest, AClaimReturnsTheRowAsItWasAndTakesItOnce) {
  // The claim returns the state before it (Pending, 0 attempts), while the stored row has moved on
  // to Inflight with 1 attempt. Code that uses the returned copy must not take its attempts for
  // the current count.
  const auto seq = enqueue(Operation::Update, "PAGE", "p", j("{}"));
  auto claimed = store_->queue().claim(seq);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->state, OpState::Pending);
  EXPECT_EQ((*claimed)->attempts, 0);
  EXPECT_EQ(op(seq).state, OpState::Inflight);
  EXPECT_EQ(op(seq).attempts, 1);
  // Losing a claim is not an error: the call succeeds with an empty optional. The same answer
  // comes back for a seq that does not exist.
  auto again = store_->queue().claim(seq);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(store_->queue().claim(999).value());
}

TEST_F(QueueProcessTest, OnlyTheOldestDueOperationOfAnEntityIsReady) {
  // Two operations each for pages a and b. Both pairs would merge into one if the first were still
  // untried, and then nothing would be left to hold back.
  const auto a1 = enqueue(Operation::Update, "PAGE", "a", j(R"({"x":1})"));
  exec("UPDATE ops SET attempts=1");  // so the next edit is not folded
  const auto a2 = enqueue(Operation::Update, "PAGE", "a", j(R"({"x":2})"));
  const auto b1 = enqueue(Operation::Update, "PAGE", "b", j(R"({"x":1})"));
  exec("UPDATE ops SET attempts=1");
  const auto b2 = enqueue(Operation::Update, "PAGE", "b", j(R"({"x":2})"));
  // The same id under another type is another entity.
  const auto c1 = enqueue(Operation::Update, "TASK", "a", j(R"({"x":1})"));
  // One operation per entity, the one with the lowest seq, in seq order. c1 shares the id "a" with
  // a1 but not the type, so it is not held behind a1.
  EXPECT_EQ(ready(), (std::vector{a1, b1, c1}));

  // A pending operation that is not due yet holds back the later, due one of its entity.
  ASSERT_TRUE(store_->queue().mark_retry(b1, "later", kQueueProcessNow + 1));
  // b1 is due one unit later, so it is left out, and b2 does not overtake it although b2 itself is
  // due. Sending b2 first would apply the edits of one entity out of order.
  EXPECT_EQ(ready(), (std::vector{a1, c1}));
  // The minimum is taken over the pending operations: b1 waits until 1'000'001, but the others
  // still have 0.
  EXPECT_EQ(store_->queue().earliest_retry().value(), 0);
  done(a1);
  // Settling a1 releases a2, the next operation of the same page.
  EXPECT_EQ(ready(), (std::vector{a2, c1}));
  EXPECT_EQ(ready(100, kQueueProcessNow + 1), (std::vector{a2, b1, c1}));
  ASSERT_TRUE(store_->queue().mark_failed(b1, "no"));
  // A failed operation keeps blocking its entity: b1 is no longer offered, and b2 still does not
  // appear in its place.
  EXPECT_EQ(ready(100, kQueueProcessNow + 1), (std::vector{a2, c1}));
  EXPECT_EQ(ready(1), (std::vector{a2}));
  EXPECT_TRUE(ready(0).empty());
  (void)b2;
}

// One state of the parent's creation and what may then be sent. The expected operations are given
// by role, since the seqs are not known until the rows are queued.
struct HoldCase {
  std::string_view name;
  std::string_view folder_state;  // state of the folder's creation
  std::size_t limit;
  std::vector<int> ready;  // 0: the folder, 1: the page
};

// A page that names a folder in parentId must not reach the node before the folder's creation.
// While the folder is pending, both may come in one call because the folder precedes the page in
// the list; in the failed, conflict and inflight states the page is held and the folder is not
// offered either.
TEST_F(QueueProcessTest, AChildWaitsForItsParentsUnsentCreation) {
  const std::vector<HoldCase> cases = {
      {"both in one call", "pending", 100, {0, 1}}, {"the parent first", "pending", 1, {0}},
      {"parent failed", "failed", 100, {}},         {"parent in conflict", "conflict", 100, {}},
      {"parent inflight", "inflight", 100, {}},     {"parent done", "done", 100, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the operations of the previous round would show up in ready() and the ids "f"
    // and "p" would already have unsent creations.
    exec("DELETE FROM ops");
    const auto folder = enqueue(Operation::Create, "FOLDER", "f", j(R"({"name":"F"})"));
    const auto page = enqueue(Operation::Create, "PAGE", "p", j(R"({"name":"P","parentId":"f"})"));
    // The state is written directly, so that the case depends on the state column alone and not on
    // what a claim or a settlement changes besides it.
    exec(fmt::format("UPDATE ops SET state='{}' WHERE seq={}", c.folder_state, folder));
    std::vector<std::int64_t> want;
    // Turns the roles into this round's seqs: {0, 1} becomes {folder, page}.
    for (int i : c.ready) want.push_back(i == 0 ? folder : page);
    EXPECT_EQ(ready(c.limit), want);
  }
}

// References also count when they sit inside the body of a recorded request, as with projectId
// here. The other three rows hold values that must not block: an entity naming itself, a number or
// null, and an id for which no creation is queued.
TEST_F(QueueProcessTest, ReferencesInARecordedWriteBodyHoldBackOnlyUnsentCreations) {
  const auto project = enqueue(Operation::Create, "PROJECT", "pr", j(R"({"name":"P"})"));
  const auto held = enqueue(Operation::Http, "PROJECTTASK", "t1",
                            j(R"({"method":"POST","path":"/v1/t","body":{"projectId":"pr"}})"));
  // An operation that waited for its own id would never be sent.
  const auto own = enqueue(Operation::Update, "PAGE", "self", j(R"({"parentId":"self"})"));
  const auto number = enqueue(Operation::Update, "PAGE", "n", j(R"({"parentId":5,"sprintId":null})"));
  const auto sprint = enqueue(Operation::Update, "PAGE", "s", j(R"({"milestoneId":"known"})"));
  EXPECT_EQ(ready(100), (std::vector{project, held, own, number, sprint}));
  // With the project's creation failed, the recorded write that names "pr" drops out, while the
  // three others are still offered.
  exec(fmt::format("UPDATE ops SET state='failed' WHERE seq={}", project));
  EXPECT_EQ(ready(100), (std::vector{own, number, sprint}));
}

// --- Done with the node's id ----------------------------------------------------------------------

// A local folder, a page created under it, and references to the folder's local id in every place
// an adoption must reach.
class QueueAdoptTest : public QueueProcessTest {
 protected:
  // Runs after the base setup, which provides the store. The order matters: the folder gets the
  // lowest seq, so its creation is the one that releases the page.
  void SetUp() override {
    QueueProcessTest::SetUp();
    folder_ = enqueue(Operation::Create, "FOLDER", "local-f", j(R"({"name":"F","workspaceId":"w"})"));
    page_ = enqueue(Operation::Create, "PAGE", "local-p", j(R"({"name":"P","parentId":"local-f"})"));
    // A task (a node entity) edited to point at the folder, with a key that sorts after the rewrite.
    put_all(*store_,
            {entity("TASK", "t", j(R"({"a":"local-f","z":["local-f","xlocal-f"]})"), std::nullopt, "w", 1)});
    // The task's row already exists here, so the edit has both a row and an operation whose JSON
    // holds the local id, and each needs its own rewrite.
    task_ = enqueue(Operation::Update, "TASK", "t", j(R"({"a":"local-f"})"));
    failed_ = enqueue(Operation::Http, "PAGE", "q",
                      j(R"({"method":"PUT","path":"/v1/q","body":{"folderId":"local-f"}})"));
    // Failed and conflicting operations can still be sent later, so their bodies must receive the
    // new id too. The states are set by hand to have one row of each.
    exec(fmt::format("UPDATE ops SET state='failed' WHERE seq={}", failed_));
    conflict_ = enqueue(Operation::Http, "PAGE", "r",
                        j(R"({"method":"PUT","path":"/v1/r","body":{"parentId":"local-f"}})"));
    exec(fmt::format("UPDATE ops SET state='conflict' WHERE seq={}", conflict_));
    // Rows keyed by the entity's id outside the entities and ops tables. They are inserted
    // directly because the adoption goes by the id column and needs no real content or conflict
    // behind it.
    exec(
        "INSERT INTO contents(attachment_id, blob, size, local, last_access_at) VALUES('local-f','h',1,1,1)");
    exec(
        "INSERT INTO conflicts(entity_type, entity_id, kind, created_at) VALUES('FOLDER','local-f',"
        "'both_edited',1)");
  }
  // Checks each place that held the local id after the folder was settled with this node id. It
  // assumes the rows of SetUp and a single row each in contents and conflicts, as those two are
  // read without a filter.
  void expect_adopted(std::string_view server) {
    // The id as a JSON string, with quotes and escapes. The expected texts below are built from
    // it, while the plain columns are compared with the bare id.
    const std::string q = json::dump(Json(std::string(server)));
    // The row must have moved and not been copied: none is left under the local id, and exactly
    // one folder stands under the node's id, even when a node row with that id was there before.
    EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM entities WHERE id='local-f'"), 0);
    auto st = main_conn(*store_)->prepare("SELECT count(*) FROM entities WHERE entity_type='FOLDER' AND id=?1");
    EXPECT_EQ(st->query_one<std::int64_t>(server).value_or(0), 1);
    EXPECT_EQ(text("SELECT parent_id FROM entities WHERE id='local-p'"), server);
    EXPECT_EQ(text("SELECT server_id FROM idmap WHERE local_id='local-f'"), server);
    EXPECT_EQ(text("SELECT attachment_id FROM contents"), server);
    EXPECT_EQ(text("SELECT entity_id FROM conflicts"), server);
    EXPECT_EQ(op(folder_).entity_id, server);
    EXPECT_EQ(op_data(page_), fmt::format(R"({{"name":"P","parentId":{}}})", q));
    // The keys come out as body, method, path although SetUp wrote method, path, body: stored JSON
    // has its keys sorted, and the rewrite must keep that.
    EXPECT_EQ(op_data(failed_),
              fmt::format(R"({{"body":{{"folderId":{}}},"method":"PUT","path":"/v1/q"}})", q));
    EXPECT_EQ(op_data(conflict_),
              fmt::format(R"({{"body":{{"parentId":{}}},"method":"PUT","path":"/v1/r"}})", q));
    EXPECT_EQ(op_data(task_), fmt::format(R"({{"a":{}}})", q));
    EXPECT_EQ(data_of("local-p"), fmt::format(R"({{"name":"P","parentId":{}}})", q));
    // Only whole strings change; the text stays in canonical order.
    EXPECT_EQ(data_of("t"), fmt::format(R"({{"a":{},"z":[{},"xlocal-f"]}})", q, q));
    // A caller that still holds the local id can go on using it, since the idmap row leads to the
    // node's id.
    EXPECT_EQ(store_->entities().resolve_id("local-f").value(), server);
  }

  std::int64_t folder_ = 0, page_ = 0, task_ = 0, failed_ = 0, conflict_ = 0;
};

TEST_F(QueueAdoptTest, DoneWithTheNodesIdRewritesEveryReference) {
  // The settlement carries no node copy, so the creation's own data becomes server_data. No other
  // operation of the folder is unsent, hence the clean local_dirty flag, and the version is the 3
  // passed here.
  done(folder_, "srv-1", 3);
  expect_adopted("srv-1");
  EXPECT_EQ(op(folder_).state, OpState::Done);
  const auto folder = store_->entities().entity("FOLDER", "srv-1").value();
  EXPECT_EQ(folder->version, 3);
  EXPECT_FALSE(folder->local_dirty);
  EXPECT_EQ(j(text("SELECT server_data FROM entities WHERE id='srv-1'")),
            j(R"({"name":"F","workspaceId":"w"})"));
  // The page's creation may go now, carrying the node's id.
  EXPECT_EQ(ready(), (std::vector{page_, task_}));
}

TEST_F(QueueAdoptTest, ANodeIdThatNeedsEscapingStaysValidJson) {
  // The value is s"1\2, with one quote and one backslash. Pasted into JSON text unescaped, it
  // would end the string early and leave each rewritten row unparsable.
  const std::string server = "s\"1\\2";
  done(folder_, server);
  expect_adopted(server);
  // Parsing the operation back yields the original id, so the escapes were applied once and not
  // twice.
  EXPECT_EQ(op(page_).data->at("parentId"), server);
}

TEST_F(QueueAdoptTest, ANodeCopyAlreadyStoredWinsOverTheLocalRow) {
  // The node's row arrives before the settlement, as when a pull overtakes the reply to the
  // creation. Renaming the local row would collide with it, so the local row goes and the node's
  // data stays, while references still move to srv-1.
  put_all(*store_, {entity("FOLDER", "srv-1", j(R"({"name":"From node"})"), std::nullopt, "w", 5)});
  done(folder_, "srv-1");
  expect_adopted("srv-1");
  EXPECT_EQ(store_->entities().entity("FOLDER", "srv-1").value()->data["name"], "From node");
}

TEST_F(QueueAdoptTest, AServerIdForAnythingButACreationIsIgnored) {
  // An update has no local id to replace. Taking "other" as an adoption would rename an entity
  // that the node already knows as "t".
  done(task_, "other");
  EXPECT_EQ(op(task_).entity_id, "t");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM idmap"), 0);
}

// Settling many operations at once must leave the same tables as settling them singly. The batch
// mixes an id that needs escaping, a node copy that names an id adopted earlier in the same batch,
// and a row whose ref points at a later member.
TEST_F(QueueAdoptTest, ABatchSettledTogetherEndsAsOneByOne) {
  // The second creation's node copy names the first's local id: one-by-one settling writes it after
  // the first adoption, so it must keep that id in the batch too.
  const auto other = enqueue(Operation::Create, "PAGE", "local-o", j(R"({"name":"O","ref":"local-p"})"));
  const std::vector<DoneOp> batch = {
      {.version = 1, .server_id = "S\"f", .entity = std::nullopt, .seq = folder_, .sent = std::nullopt},
      {.version = 2,
       .server_id = "S-p",
       .entity = j(R"({"name":"P","parentId":"local-f","v":2})"),
       .seq = page_,
       .sent = std::nullopt},
      {.version = 3, .server_id = "S-o", .entity = std::nullopt, .seq = other, .sent = std::nullopt},
  };
  // Flattens entities, operations and the id map into one string, ordered by key so that two
  // stores compare equal whatever their physical row order. The coalesce calls are needed because
  // in SQL a NULL joined with || makes the whole line NULL.
  auto dump_tables = [](Store& s) {
    std::string out;
    auto conn = main_conn(s);
    for (std::string_view sql : {"SELECT entity_type||'|'||id||'|'||coalesce(parent_id,'')||'|'||data||'|'||"
                                 "coalesce(server_data,'')||'|'||coalesce(version,'')||'|'||local_dirty "
                                 "FROM entities ORDER BY entity_type, id",
                                 "SELECT seq||'|'||entity_id||'|'||state||'|'||coalesce(data,'')||'|'||"
                                 "coalesce(base_version,'') FROM ops ORDER BY seq",
                                 "SELECT local_id||'|'||server_id FROM idmap ORDER BY local_id"}) {
      auto rows = conn->query_all(sql, [](const kernel::db::Row& r) { return r.get<std::string>(0); });
      EXPECT_TRUE(rows.has_value());
      for (const auto& r : rows.value_or(std::vector<std::string>{})) out += r + "\n";
    }
    return out;
  };
  // The same store twice: one settles the batch at once, the other one operation at a time.
  store_.reset();
  fs::copy_file(dir_ / "sync.db", dir_ / "twin.db");
  auto batch_store = open_store(dir_ / "sync.db");
  auto single_store = open_store(dir_ / "twin.db");
  ASSERT_TRUE(batch_store && single_store);
  ASSERT_TRUE(batch_store->queue().mark_done_many(batch));
  // Each operation goes in a call of its own and in batch order. The order is part of what is
  // compared: the folder is adopted before the page's node copy is written.
  for (const auto& d : batch) ASSERT_TRUE(single_store->queue().mark_done(d.seq, d.server_id, d.version, d.entity));
  const std::string settled = dump_tables(*batch_store);
  EXPECT_EQ(settled, dump_tables(*single_store));
  // Equality alone would also hold if both ways were wrong alike, so three results are checked
  // directly: the node copy written after the folder's adoption keeps "local-f", the ref follows
  // the page to "S-p", and the escaped id lands in the task.
  EXPECT_NE(settled.find(R"("parentId":"local-f","v":2)"), std::string::npos) << settled;
  EXPECT_NE(settled.find(R"("ref":"S-p")"), std::string::npos) << settled;
  EXPECT_NE(settled.find(R"("a":"S\"f")"), std::string::npos) << settled;
}

TEST_F(QueueAdoptTest, AFailingBatchLeavesEveryOperationAsItWas) {
  // The first entry is valid and the second names a seq that does not exist. The folder's adoption
  // has to be undone with it: state, id map and the page's parentId are all as before.
  const std::vector<DoneOp> batch = {{.server_id = "S-f", .seq = folder_}, {.seq = 12345}};
  auto failed = store_->queue().mark_done_many(batch);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), error::Kind::Db);
  EXPECT_EQ(op(folder_).state, OpState::Pending);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM idmap"), 0);
  EXPECT_EQ(data_of("local-p"), R"({"name":"P","parentId":"local-f"})");
}

// --- Done by kind ---------------------------------------------------------------------------------

TEST_F(QueueProcessTest, DoneOfADeletionRemovesTheRowOnlyWhenNothingElseIsUnsent) {
  put_all(*store_, {entity("PAGE", "p", j("{}")), entity("PAGE", "q", j("{}"))});
  const auto dp = enqueue(Operation::Delete, "PAGE", "p");
  const auto dq = enqueue(Operation::Delete, "PAGE", "q");
  exec(fmt::format("UPDATE ops SET attempts=1 WHERE seq={}", dq));
  // This edit, queued behind the deletion of q, is what separates the two pages: p loses its row
  // when its deletion is done, q keeps its row and stays dirty.
  enqueue(Operation::Update, "PAGE", "q", j(R"({"x":1})"));
  done(dp);
  done(dq);
  EXPECT_FALSE(store_->entities().entity("PAGE", "p").value());
  const auto q = store_->entities().entity("PAGE", "q").value();
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->local_dirty);
}

TEST_F(QueueProcessTest, DoneOfContentRecordsTheNodesVersion) {
  put_all(*store_, {entity("ATTACHMENT", "a", j("{}"), std::nullopt, std::nullopt, 1),
                    entity("ATTACHMENT", "b", j("{}"), std::nullopt, std::nullopt, 1)});
  const auto sa = enqueue(Operation::Content, "ATTACHMENT", "a", j(R"({"size":1})"), "h1");
  const auto sb = enqueue(Operation::Content, "ATTACHMENT", "b", j(R"({"size":1})"), "h2");
  // A version from the node is recorded in three places: as the text "7" in the content's
  // version_key and in the content_pushed entry, and as the number 7 on the entity. Without a
  // version, as for b, the first two stay empty.
  done(sa, std::nullopt, 7);
  done(sb);
  const auto a = store_->caches().content("a").value();
  EXPECT_FALSE(a->local);
  EXPECT_EQ(a->version_key, "7");
  EXPECT_EQ(store_->entities().entity("ATTACHMENT", "a").value()->version, 7);
  EXPECT_EQ(store_->meta("content_pushed:a").value(), "7");
  EXPECT_EQ(store_->caches().content("b").value()->version_key, std::nullopt);
  EXPECT_FALSE(store_->meta("content_pushed:b").value());
}

TEST_F(QueueProcessTest, DoneOfAnEditMergesWhatWasSentAndWaitsForLaterEdits) {
  put_all(*store_, {entity("PAGE", "p", j(R"({"a":0,"b":0})"), std::nullopt, std::nullopt, 1)});
  // The first edit is marked as tried so that the second becomes an operation of its own. It is
  // still unsent when the first one is settled, and that changes how the node's answer is used.
  const auto first = enqueue(Operation::Update, "PAGE", "p", j(R"({"a":1})"));
  exec("UPDATE ops SET attempts=1");
  enqueue(Operation::Update, "PAGE", "p", j(R"({"b":2})"));
  // Two bodies are passed: the node's copy with "n", and what was sent with "s". Because a later
  // edit waits, server_data becomes the old copy {"a":0,"b":0} overlaid with what was sent, giving
  // a=1, b=0, s=1, and "n" is not taken.
  ASSERT_TRUE(
      store_->queue().mark_done_sent(first, std::nullopt, 2, j(R"({"a":1,"b":0,"n":1})"), j(R"({"a":1,"s":1})")));
  EXPECT_EQ(j(text("SELECT server_data FROM entities")), j(R"({"a":1,"b":0,"s":1})"));
  const auto p = store_->entities().entity("PAGE", "p").value();
  // The local data keeps the unsent b=2. Replacing it with the node's b=0 would make the user's
  // edit vanish from view until it is sent.
  EXPECT_EQ(p->data, j(R"({"a":1,"b":2})"));
  EXPECT_TRUE(p->local_dirty);
  EXPECT_EQ(p->version, 2);
}

// A creation's node copy is its stored data over whatever node copy the row already has, whatever data
// the settlement says was sent (the same text, or a row changed since it was claimed).
TEST_F(QueueProcessTest, DoneOfACreationTakesItsStoredDataAsTheNodesCopy) {
  // Each case has its own page id, so the rows are independent and the loop needs no cleanup.
  struct Case {
    const char* id;
    std::optional<std::string> server_data;  // the node's copy before the settlement
    std::optional<std::string> sent;
    std::string expected;
  };
  // In "other" the settlement claims a=2 was sent, yet the stored a=1 wins. In "known" the earlier
  // copy supplies n=1, and its a=0 is overwritten by the stored a=1.
  const Case cases[] = {
      {"same", std::nullopt, R"({"a":1,"s":"я"})", R"({"a":1,"s":"я"})"},
      {"none", std::nullopt, std::nullopt, R"({"a":1,"s":"я"})"},
      {"other", std::nullopt, R"({"a":2})", R"({"a":1,"s":"я"})"},
      {"known", R"({"a":0,"n":1})", R"({"a":1,"s":"я"})", R"({"a":1,"n":1,"s":"я"})"},
  };
  for (const Case& c : cases) {
    // The keys are given out of order on purpose: the check at the end compares text, so it also
    // shows that they are stored sorted.
    const auto seq = enqueue(Operation::Create, "PAGE", c.id, j(R"({"s":"я","a":1})"));
    if (c.server_data)
      exec(fmt::format("UPDATE entities SET server_data='{}' WHERE id='{}'", *c.server_data, c.id));
    std::optional<Json> sent;
    if (c.sent) sent = j(*c.sent);
    // The DoneOp is filled by position: version, node id, entity, seq, sent. Reordering its fields
    // would change the meaning of this line, unlike the named initialisers used elsewhere in the
    // tests.
    ASSERT_TRUE(store_->queue().settle_many(
        std::vector<store::Settlement>{DoneOp{1, std::nullopt, std::nullopt, seq, sent}}));
    auto st = main_conn(*store_)->prepare("SELECT server_data FROM entities WHERE id=?1");
    const auto stored = st->query_one<std::string>(std::string_view(c.id));
    ASSERT_TRUE(stored) << c.id;
    EXPECT_EQ(*stored, json::dump(j(c.expected))) << c.id;
  }
}

TEST_F(QueueProcessTest, DoneOfTheLastEditTakesTheNodesCopy) {
  put_all(*store_, {entity("PAGE", "p", j(R"({"a":0})"), std::nullopt, std::nullopt, 1)});
  const auto seq = enqueue(Operation::Update, "PAGE", "p", j(R"({"a":1})"));
  // No later edit is waiting, so the node's copy replaces the local data whole, including the name
  // it added, and the row becomes clean.
  done(seq, std::nullopt, 2, j(R"({"a":1,"name":"Узел"})"));
  const auto p = store_->entities().entity("PAGE", "p").value();
  EXPECT_EQ(p->data, j(R"({"a":1,"name":"Узел"})"));
  EXPECT_FALSE(p->local_dirty);
  // The lower-cased name must follow the data. The Cyrillic value matters because SQLite's
  // built-in lower() changes ASCII letters only.
  EXPECT_EQ(text("SELECT name_lc FROM entities"), "узел");
}

TEST_F(QueueProcessTest, DoneOfARecordedWriteAppliesItsBodyToTheNodeCopy) {
  put_all(*store_, {entity("COMMENT", "c", j(R"({"text":"old","other":1})")),
                    entity("PAGE", "d", j(R"({"title":"t"})"))});
  exec(
      "INSERT INTO details(entity_type,id,version,json,fetched_at) VALUES('COMMENT','c',1,'{}',1),"
      "('PAGE','d',1,'{}',1)");
  // The body is applied to the node copy selectively: newText ends up under the row's "text",
  // while "added", a key the copy does not have, is left out.
  const auto put =
      enqueue(Operation::Http, "COMMENT", "c",
              j(R"({"method":"PUT","path":"/v1/comments/c","body":{"newText":"new","added":1}})"));
  // The body of a recorded DELETE is not an edit, so its title never reaches the node copy.
  const auto del = enqueue(Operation::Http, "PAGE", "d",
                           j(R"({"method":"DELETE","path":"/v1/pages/d","body":{"title":"gone"}})"));
  done(put);
  done(del);
  EXPECT_EQ(j(text("SELECT server_data FROM entities WHERE id='c'")), j(R"({"other":1,"text":"new"})"));
  EXPECT_EQ(j(text("SELECT server_data FROM entities WHERE id='d'")), j(R"({"title":"t"})"));
  // Both writes drop the cached detail of their entity, so an outdated one is not shown
  // afterwards.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM details"), 0);
}

TEST_F(QueueProcessTest, ANewVersionRebasesOnlyUntriedOperations) {
  put_all(*store_, {entity("PAGE", "p", j("{}"), std::nullopt, std::nullopt, 1)});
  // Three operations on one page: one to settle, one already tried with base version 1, and one
  // never tried. The node answers the first with version 9.
  const auto first = enqueue(Operation::Update, "PAGE", "p", j(R"({"a":1})"));
  exec("UPDATE ops SET attempts=1");
  const auto tried = enqueue(Operation::Update, "PAGE", "p", j(R"({"a":2})"));
  exec(fmt::format("UPDATE ops SET attempts=1, base_version=1 WHERE seq={}", tried));
  const auto untried = enqueue(Operation::Http, "PAGE", "p", j(R"({"method":"PUT","path":"/x"})"));
  done(first, std::nullopt, 9);
  // A tried operation may already be with the node under its old base, so it keeps 1. The untried
  // one has not been sent and can move to 9; left behind, it would look like an edit of an
  // outdated page.
  EXPECT_EQ(op(tried).base_version, 1);
  EXPECT_EQ(op(untried).base_version, 9);
}

TEST_F(QueueProcessTest, DoneOfACommentWithMentionsQueuesTheirUpdateOnce) {
  const auto seq = enqueue(Operation::Create, "COMMENT", "local-c",
                           j(R"({"text":"hi","mentions":[{"id":"u"}],"pageId":"pg"})"));
  // Settling queues a second request for the mentions. Its op id is the creation's id plus a fixed
  // suffix, so it can be found again and cannot be added twice.
  done(seq, "42");
  const std::string follow_id = op(seq).op_id + ":mentions";
  // The lookup works inside a transaction, hence with_tx. The outer result carries a store error,
  // the inner optional tells whether the row exists.
  const auto follow = store_->with_tx([&](store::Tx& tx) { return store::Queue::op_by_id_tx(tx, follow_id); });
  ASSERT_TRUE(follow && *follow);
  EXPECT_EQ((*follow)->operation, Operation::Http);
  // The follow-up is addressed with the node's id 42 in both the entity id and the path, so it has
  // to be built after the adoption.
  EXPECT_EQ((*follow)->entity_id, "42");
  EXPECT_EQ(
      *(*follow)->data,
      j(R"({"method":"PUT","path":"/v1/comments/42","body":{"newText":"hi","mentions":[{"id":"u"}]}})"));
  // The comment stays dirty although its creation is done, because the follow-up is still unsent.
  EXPECT_TRUE(store_->entities().entity("COMMENT", "42").value()->local_dirty);
  // Settling the creation again finds the follow-up already queued.
  done(seq, "42");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM ops"), 2);

  // Neither an empty mentions list nor a missing one queues anything. The text length makes the
  // ids differ (c26 and c12), so each round is a creation of its own.
  for (std::string_view data : {R"({"text":"x","mentions":[]})", R"({"text":"x"})"}) {
    const auto plain = enqueue(Operation::Create, "COMMENT", fmt::format("c{}", data.size()), j(data));
    done(plain, "43");
  }
  // The follow-up belongs to comments: a page with a filled mentions list gets none, and the count
  // stays at the one from above.
  const auto page = enqueue(Operation::Create, "PAGE", "pg2", j(R"({"mentions":[1]})"));
  done(page, "44");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM ops WHERE op_id LIKE '%:mentions'"), 1);
}

TEST_F(QueueProcessTest, SettlingAMissingOperationFails) {
  // An unknown seq is reported as a database error and not passed over, so a caller can tell that
  // nothing was settled.
  auto failed = store_->queue().mark_done(77, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), error::Kind::Db);
}

// --- Retry, fail, prune, counts -------------------------------------------------------------------

TEST_F(QueueProcessTest, RetryAndFailKeepAttemptsAndTransfer) {
  const auto seq = enqueue(Operation::Update, "PAGE", "p", j("{}"));
  ASSERT_TRUE(store_->queue().claim(seq));
  ASSERT_TRUE(store_->queue().save_transfer(seq, R"({"offset":5})"));
  // A retry returns the operation to pending but keeps the attempt counted by the claim and the
  // saved transfer position, so a long upload can go on from offset 5.
  ASSERT_TRUE(store_->queue().mark_retry(seq, "busy", kQueueProcessNow + 500));
  Op o = op(seq);
  EXPECT_EQ(o.state, OpState::Pending);
  EXPECT_EQ(o.last_error, "busy");
  EXPECT_EQ(o.next_try_at, kQueueProcessNow + 500);
  EXPECT_EQ(o.attempts, 1);
  EXPECT_EQ(o.transfer, R"({"offset":5})");
  EXPECT_EQ(store_->queue().earliest_retry().value(), kQueueProcessNow + 500);

  ASSERT_TRUE(store_->queue().mark_failed(seq, "refused"));
  o = op(seq);
  EXPECT_EQ(o.state, OpState::Failed);
  EXPECT_EQ(o.last_error, "refused");
  // Failing leaves the old next try time in the row. It has no effect there, as earliest_retry
  // ignores the failed operation and comes back empty.
  EXPECT_EQ(o.next_try_at, kQueueProcessNow + 500);
  EXPECT_EQ(o.transfer, R"({"offset":5})");
  EXPECT_FALSE(store_->queue().earliest_retry().value());
  // The two questions differ for a failed operation: it is not queued for sending, yet the entity
  // still has a change the node has not received.
  EXPECT_FALSE(store_->queue().queued("p").value());
  EXPECT_TRUE(store_->queue().has_unsent("p").value());

  // Once the operation is done, the transfer position and the error text are cleared.
  done(seq);
  EXPECT_EQ(op(seq).transfer, std::nullopt);
  EXPECT_EQ(op(seq).last_error, std::nullopt);
}

TEST_F(QueueProcessTest, RetryingFailedOperationsGivesEachANewOpId) {
  std::vector<std::int64_t> seqs;
  for (int i = 0; i < 3; ++i)
    seqs.push_back(enqueue(Operation::Update, "PAGE", fmt::format("p{}", i), j("{}")));
  for (auto s : seqs) ASSERT_TRUE(store_->queue().mark_failed(s, "x"));
  exec("UPDATE ops SET attempts=4, next_try_at=9");
  const std::string before = op(seqs[0]).op_id;
  // The result is the number of operations put back. The second call gives 0 because the row is
  // pending by then, and a call without a seq takes the two that are still failed.
  EXPECT_EQ(store_->queue().retry_failed(seqs[0]).value(), 1);
  EXPECT_EQ(store_->queue().retry_failed(seqs[0]).value(), 0);
  EXPECT_EQ(store_->queue().retry_failed(std::nullopt).value(), 2);
  std::set<std::string> ids;
  for (auto s : seqs) {
    const Op o = op(s);
    EXPECT_EQ(o.state, OpState::Pending);
    EXPECT_EQ(o.attempts, 0);
    EXPECT_EQ(o.next_try_at, 0);
    EXPECT_EQ(o.last_error, std::nullopt);
    // The new id is 32 lower-case hex digits, and attempts, next try time and error are reset, so
    // the operation starts over as if new.
    EXPECT_EQ(o.op_id.size(), 32u);
    EXPECT_TRUE(std::all_of(o.op_id.begin(), o.op_id.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    ids.insert(o.op_id);
  }
  EXPECT_EQ(ids.size(), 3u);
  // The old id must be gone: the node could otherwise treat the new attempt as the request it has
  // already refused.
  EXPECT_FALSE(ids.contains(before));
  // rekey_op also changes the id, but to a 36-character form, so code must not rely on one fixed
  // length.
  ASSERT_TRUE(store_->queue().rekey_op(seqs[1]));
  EXPECT_EQ(op(seqs[1]).op_id.size(), 36u);
}

TEST_F(QueueProcessTest, PruningRemovesOnlyOldDoneOperations) {
  // One day in milliseconds: 24 * 3600 * 1000.
  const std::int64_t day = 86'400'000;
  const auto old_done = enqueue(Operation::Update, "PAGE", "a", j("{}"));
  const auto new_done = enqueue(Operation::Update, "PAGE", "b", j("{}"));
  const auto old_failed = enqueue(Operation::Update, "PAGE", "c", j("{}"));
  done(old_done);
  done(new_done);
  ASSERT_TRUE(store_->queue().mark_failed(old_failed, "x"));
  // Both rows are made one second older than the limit, so that age alone would select them and
  // the failed one can survive just by its state.
  exec(fmt::format("UPDATE ops SET created_at={} WHERE seq IN ({},{})", store::now_ms() - day - 1000,
                   old_done, old_failed));
  EXPECT_EQ(store_->queue().prune_done(day).value(), 1);
  EXPECT_FALSE(store_->queue().op(old_done).value());
  EXPECT_TRUE(store_->queue().op(new_done).value());
  EXPECT_TRUE(store_->queue().op(old_failed).value());
}

TEST_F(QueueProcessTest, CountsAndListsByState) {
  EXPECT_EQ(store_->queue().counts().value(), (store::OpCounts{0, 0, 0}));
  std::vector<std::int64_t> s;
  for (int i = 0; i < 5; ++i) s.push_back(enqueue(Operation::Update, "PAGE", fmt::format("p{}", i), j("{}")));
  ASSERT_TRUE(store_->queue().claim(s[0]));
  exec(fmt::format("UPDATE ops SET state='conflict' WHERE seq={}", s[1]));
  ASSERT_TRUE(store_->queue().mark_failed(s[2], "x"));
  ASSERT_TRUE(store_->queue().mark_failed(s[3], "x"));
  done(s[4]);
  // Five operations were queued but the counts add up to four (1 + 1 + 2): the done one is in none
  // of them.
  EXPECT_EQ(store_->queue().counts().value(), (store::OpCounts{1, 1, 2}));
  auto seqs = [](const std::vector<Op>& ops) {
    std::vector<std::int64_t> out;
    for (const auto& o : ops) out.push_back(o.seq);
    return out;
  };
  // Without a filter the list holds the inflight, the conflicting and the two failed operations.
  EXPECT_EQ(seqs(store_->queue().ops().value()), (std::vector{s[0], s[1], s[2], s[3]}));
  EXPECT_EQ(seqs(store_->queue().ops({OpState::Failed}).value()), (std::vector{s[2], s[3]}));
  // A sent operation is listed only when its state is asked for.
  EXPECT_EQ(seqs(store_->queue().ops({OpState::Done}).value()), (std::vector{s[4]}));
  // The result is in seq order, not in the order in which the states were asked for.
  EXPECT_EQ(seqs(store_->queue().ops({OpState::Done, OpState::Failed}).value()), (std::vector{s[2], s[3], s[4]}));
  // An operation in conflict still counts as queued, unlike a failed or a done one.
  EXPECT_TRUE(store_->queue().queued("p1").value());
  EXPECT_FALSE(store_->queue().queued("p4").value());
}

// --- Interrupted between claim and settle ---------------------------------------------------------

TEST_F(QueueProcessTest, AnOperationClaimedWhenTheProgramStoppedIsSentAgainOnce) {
  const auto seq = enqueue(Operation::Create, "PAGE", "local-p", j(R"({"name":"P"})"));
  auto claimed = store_->queue().claim(seq);
  ASSERT_TRUE(claimed && *claimed);
  // A settle that fails half-way changes nothing either.
  ASSERT_FALSE(store_->queue().mark_done_many({{.server_id = "S", .seq = seq}, {.seq = seq + 100}}).has_value());
  // Closing the store with the operation still claimed stands in for a program that stopped before
  // it learned the outcome.
  store_.reset();

  store_ = open_store(dir_ / "sync.db");
  ASSERT_TRUE(store_);
  const Op o = op(seq);
  // Opening the store puts the inflight operation back to pending and due at once, otherwise no
  // claim could take it again. The attempt stays counted, so it is still treated as one that may
  // have reached the node.
  EXPECT_EQ(o.state, OpState::Pending);
  EXPECT_EQ(o.attempts, 1);
  EXPECT_EQ(o.next_try_at, 0);
  EXPECT_EQ(ready(), (std::vector{seq}));
  auto again = store_->queue().claim(seq);
  ASSERT_TRUE(again && *again);
  // The claim again returns the row as it was before, so this is the 1 left over from the
  // interrupted attempt.
  EXPECT_EQ((*again)->attempts, 1);
  done(seq, "S");
  // The creation was recovered and settled in its original row, with no second operation beside
  // it.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM ops"), 1);
  EXPECT_EQ(op(seq).state, OpState::Done);
  EXPECT_TRUE(store_->entities().entity("PAGE", "S").value());
  EXPECT_TRUE(ready().empty());
}

}  // namespace
}  // namespace q7::sync::test
