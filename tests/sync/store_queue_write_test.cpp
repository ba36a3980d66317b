// Queue writes: the entity change and its operation in one transaction, folding into unsent
// operations, duplicates, cancellation of never-sent creations, serverless accounts and the helpers.
#include "kernel/json.h"
#include "queue_fixture.h"

#include <gtest/gtest.h>

namespace q7::sync::test {
namespace {

namespace json = kernel::json;
using store::Enqueued;
using Kind = Enqueued::Kind;

// A change of a page.
Change page(Operation op, std::string id, std::optional<Json> data = std::nullopt,
            std::optional<std::string> blob = std::nullopt) {
  // Shorthand that fixes the type to PAGE. Tests about other types call change() directly.
  return change(op, "PAGE", std::move(id), std::move(data), std::move(blob));
}

// One change of each kind, as the matrix uses them: a CONTENT carries a blob named by `tag`.
Change of_kind(Operation op, const std::string& id, int tag) {
  // The tag goes into the JSON so that a merged result shows where each part came from: updates
  // and recorded writes get a key of their own per tag (u1, u2), while creations reuse the same
  // keys with different values.
  switch (op.value()) {
    case Operation::Create:
      return page(op, id, j(fmt::format(R"({{"name":"n{}","x":{}}})", tag, tag)));
    case Operation::Update:
      return page(op, id, j(fmt::format(R"({{"u{}":{}}})", tag, tag)));
    case Operation::Delete:
      return page(op, id, j(fmt::format(R"({{"why":{}}})", tag)));
    case Operation::Content:
      return page(op, id, j(fmt::format(R"({{"size":{}}})", tag)), fmt::format("blob{}", tag));
    case Operation::Http:
      return page(op, id,
                  j(fmt::format(R"({{"method":"PUT","path":"/v1/p","body":{{"b{}":{}}}}})", tag, tag)));
  }
  return {};
}

// Helpers for looking at the queue and the entity rows after a change. An entity can have an
// operation without a row and a row without an unsent operation, so the two are read separately.
class QueueWriteTest : public StoreTest {
 protected:
  // Returns the whole answer, because these tests compare its kind, seq and op id. A refused
  // change records a failure and gives a default answer; tests that expect a refusal call the
  // queue directly.
  Enqueued enqueue(Change c) {
    auto done = store_->queue().enqueue(std::move(c));
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message());
    return done ? *done : Enqueued{};
  }
  // Filters the default list, which leaves out done operations but includes failed and conflicting
  // ones. It matches on the id alone, so entities of different types with one id would be mixed.
  std::vector<Op> unsent_of(std::string_view id) {
    auto all = store_->queue().ops();
    EXPECT_TRUE(all.has_value());
    std::vector<Op> out;
    for (auto& op : *all) {
      if (op.entity_id == id) out.push_back(std::move(op));
    }
    return out;
  }
  // "KIND data blob" of each unsent operation of an entity, oldest first.
  std::vector<std::string> shape_of(std::string_view id) {
    // Gives one comparable line per operation, with "-" for missing data or a missing blob, for
    // example UPDATE {"u1":1} -. The JSON is dumped with sorted keys, so expected texts must be
    // written that way.
    std::vector<std::string> out;
    for (const auto& op : unsent_of(id))
      out.push_back(fmt::format("{} {} {}", op.operation.text(), op.data ? json::dump(*op.data) : "-",
                                op.blob.value_or("-")));
    return out;
  }
  // Empty when the entity has no row. Tests that dereference the result directly rely on the row
  // being there.
  std::optional<Entity> row(std::string_view id, std::string_view type = "PAGE") {
    auto e = store_->entities().entity(type, id);
    EXPECT_TRUE(e.has_value());
    return e ? *e : std::nullopt;
  }
  // The stored text itself, for checks that parsed JSON would hide, such as key order or a write
  // that must not have happened.
  std::string raw_data(std::string_view id) {
    auto st = main_conn(*store_)->prepare("SELECT data FROM entities WHERE id=?1");
    return st->query_one<std::string>(id).value_or("");
  }
};

// --- The fold matrix ------------------------------------------------------------------------------

struct FoldCase {
  // The first change is queued on an empty entity, the second straight after it with the first
  // still untried.
  Operation first;
  Operation second;
  Kind answer;
  std::vector<std::string> after;  // the entity's unsent operations, oldest first
};

// All 25 pairs of the five kinds. Five pairs merge, a creation followed by a deletion cancels, and
// the remaining 19 queue a second operation. A deletion is never folded into: whatever follows it
// becomes a new operation.
TEST_F(QueueWriteTest, FoldMatrixOfRepeatedChanges) {
  using O = Operation;
  // The number in each name is the tag passed to of_kind, so c1 is the creation as the first
  // change and c2 as the second.
  const std::string c1 = R"(CREATE {"name":"n1","x":1} -)";
  const std::string u1 = R"(UPDATE {"u1":1} -)";
  const std::string d1 = R"(DELETE {"why":1} -)";
  const std::string t1 = R"(CONTENT {"size":1} blob1)";
  const std::string h1 = R"(HTTP {"body":{"b1":1},"method":"PUT","path":"/v1/p"} -)";
  const std::string c2 = R"(CREATE {"name":"n2","x":2} -)";
  const std::string u2 = R"(UPDATE {"u2":2} -)";
  const std::string d2 = R"(DELETE {"why":2} -)";
  const std::string t2 = R"(CONTENT {"size":2} blob2)";
  const std::string h2 = R"(HTTP {"body":{"b2":2},"method":"PUT","path":"/v1/p"} -)";
  const std::vector<FoldCase> cases = {
      {O::Create, O::Create, Kind::New, {c1, c2}},
      {O::Create, O::Update, Kind::Merged, {R"(CREATE {"name":"n1","u2":2,"x":1} -)"}},
      {O::Create, O::Delete, Kind::Cancelled, {}},
      {O::Create, O::Content, Kind::New, {c1, t2}},
      {O::Create, O::Http, Kind::New, {c1, h2}},
      {O::Update, O::Create, Kind::New, {u1, c2}},
      {O::Update, O::Update, Kind::Merged, {R"(UPDATE {"u1":1,"u2":2} -)"}},
      {O::Update, O::Delete, Kind::Merged, {d2}},
      {O::Update, O::Content, Kind::New, {u1, t2}},
      {O::Update, O::Http, Kind::New, {u1, h2}},
      {O::Delete, O::Create, Kind::New, {d1, c2}},
      {O::Delete, O::Update, Kind::New, {d1, u2}},
      {O::Delete, O::Delete, Kind::New, {d1, d2}},
      {O::Delete, O::Content, Kind::New, {d1, t2}},
      {O::Delete, O::Http, Kind::New, {d1, h2}},
      {O::Content, O::Create, Kind::New, {t1, c2}},
      {O::Content, O::Update, Kind::New, {t1, u2}},
      {O::Content, O::Delete, Kind::New, {t1, d2}},
      {O::Content, O::Content, Kind::Merged, {R"(CONTENT {"size":1} blob2)"}},
      {O::Content, O::Http, Kind::New, {t1, h2}},
      {O::Http, O::Create, Kind::New, {h1, c2}},
      {O::Http, O::Update, Kind::New, {h1, u2}},
      {O::Http, O::Delete, Kind::New, {h1, d2}},
      {O::Http, O::Content, Kind::New, {h1, t2}},
      {O::Http, O::Http, Kind::Merged, {R"(HTTP {"body":{"b1":1,"b2":2},"method":"PUT","path":"/v1/p"} -)"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each pair gets its own entity, so leftovers of one case cannot be folded into by the next.
    const std::string id = fmt::format("e{}", n++);
    SCOPED_TRACE(fmt::format("{} then {}", c.first.text(), c.second.text()));
    const auto first = enqueue(of_kind(c.first, id, 1));
    ASSERT_EQ(first.kind, Kind::New);
    const auto second = enqueue(of_kind(c.second, id, 2));
    EXPECT_EQ(second.kind, c.answer);
    // A merge keeps the identity of the first operation, so a caller that remembered its seq or op
    // id still finds it.
    if (c.answer == Kind::Merged) {
      EXPECT_EQ(second.seq, first.seq);
      EXPECT_EQ(second.op_id, first.op_id);
    }
    EXPECT_EQ(shape_of(id), c.after);
  }
}

// An edit looks past the queued content to the creation that is still unsent. The result stays at
// the creation's place in the queue, so the content still follows it.
TEST_F(QueueWriteTest, UpdateFoldsPastContentIntoTheCreationAndKeepsItsPlace) {
  const auto created = enqueue(of_kind(Operation::Create, "p", 1));
  enqueue(of_kind(Operation::Content, "p", 2));
  auto u = page(Operation::Update, "p", j(R"({"x":9})"));
  u.base_version = 4;
  // Merged into the creation, not into the content that was queued last. Of the creation's data
  // just x changes, from 1 to 9, and the name remains.
  EXPECT_EQ(enqueue(std::move(u)), (Enqueued{Kind::Merged, created.seq, created.op_id}));
  EXPECT_EQ(shape_of("p"),
            (std::vector<std::string>{R"(CREATE {"name":"n1","x":9} -)", R"(CONTENT {"size":2} blob2)"}));
  // The entity row holds the same merged JSON as the creation (with the content's size and time).
  Json data = row("p")->data;
  // The content's size of 2 was mirrored into the row but not into the creation's data. It is
  // removed before the comparison together with updatedAt, whose value is a time.
  EXPECT_EQ(data["fileSize"], 2);
  data.erase("fileSize");
  data.erase("updatedAt");
  EXPECT_EQ(data, j(R"({"name":"n1","x":9})"));
}

TEST_F(QueueWriteTest, TwoEditsKeepTheBaseVersionOfTheFirst) {
  put_all(*store_, {entity("PAGE", "p", j(R"({"title":"a"})"), std::nullopt, "w", 3)});
  auto u1 = page(Operation::Update, "p", j(R"({"a":1,"b":1})"));
  // The two edits name different base versions, 3 and 5. The merged one must keep 3, the version
  // the first edit was made on; with 5 the node would not notice changes made in between.
  u1.base_version = 3;
  auto u2 = page(Operation::Update, "p", j(R"({"b":2})"));
  u2.base_version = 5;
  enqueue(std::move(u1));
  enqueue(std::move(u2));
  const auto ops = unsent_of("p");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].base_version, 3);
  EXPECT_EQ(*ops[0].data, j(R"({"a":1,"b":2})"));
  // The row shows the merged edit over the stored data: b has the later value 2 and the untouched
  // title remains.
  EXPECT_EQ(row("p")->data, j(R"({"a":1,"b":2,"title":"a"})"));
  EXPECT_TRUE(row("p")->local_dirty);
}

TEST_F(QueueWriteTest, OperationsThatMayBeOnTheirWayAreNeverFoldedInto) {
  // Claimed (inflight), claimed before (attempts 1, pending again), imported from the earlier product.
  for (std::string_view setup : {"UPDATE ops SET state='inflight', attempts=1", "UPDATE ops SET attempts=1",
                                 "UPDATE ops SET device_id='old'"}) {
    SCOPED_TRACE(setup);
    exec("DELETE FROM ops");
    enqueue(of_kind(Operation::Update, "p", 1));
    // Changes the first operation after it was queued, so it is the one that can no longer be
    // folded into.
    exec(setup);
    const auto second = enqueue(of_kind(Operation::Update, "p", 2));
    EXPECT_EQ(second.kind, Kind::New);
    // The third change merges into the second, which is untried, so the entity ends with two
    // operations and not three.
    EXPECT_EQ(enqueue(of_kind(Operation::Update, "p", 3)),
              (Enqueued{Kind::Merged, second.seq, second.op_id}));
    EXPECT_EQ(unsent_of("p").size(), 2u);
  }
}

TEST_F(QueueWriteTest, ADeletionAfterATriedCreationIsQueued) {
  enqueue(of_kind(Operation::Create, "p", 1));
  // With one attempt counted, the node may already have the page. Dropping the creation silently
  // would leave it there, so the deletion is queued and the row is kept, marked as deleted.
  exec("UPDATE ops SET attempts=1");
  EXPECT_EQ(enqueue(of_kind(Operation::Delete, "p", 2)).kind, Kind::New);
  EXPECT_EQ(unsent_of("p").size(), 2u);
  EXPECT_TRUE(row("p")->deleted);
}

// --- Duplicates and caller-given op ids -----------------------------------------------------------

TEST_F(QueueWriteTest, AKnownOpIdWritesNothing) {
  auto first = page(Operation::Create, "p", j(R"({"name":"A"})"));
  first.op_id = "op-1";
  const auto made = enqueue(std::move(first));
  ASSERT_EQ(made.kind, Kind::New);
  EXPECT_EQ(made.op_id, "op-1");
  // Remembered to prove that the repeats below leave the row untouched, not merely that they
  // return Duplicate.
  const std::string before = raw_data("p");

  auto again = page(Operation::Update, "p", j(R"({"name":"B"})"));
  again.op_id = "op-1";
  // The answer points at the operation that first used the id, so a repeated request gets the same
  // seq as the original.
  EXPECT_EQ(enqueue(std::move(again)), (Enqueued{Kind::Duplicate, made.seq, "op-1"}));
  auto other = change(Operation::Create, "FOLDER", "q", j(R"({"name":"C"})"));
  // Op ids are unique across the whole queue: the same id is a duplicate even for another type and
  // another entity, and no row for q is written.
  other.op_id = "op-1";
  EXPECT_EQ(enqueue(std::move(other)).kind, Kind::Duplicate);

  EXPECT_EQ(raw_data("p"), before);
  EXPECT_FALSE(row("q", "FOLDER"));
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM ops"), 1);
}

TEST_F(QueueWriteTest, AGivenOpIdIsNeverFoldedButLaterChangesFoldIntoIt) {
  enqueue(of_kind(Operation::Update, "p", 1));
  auto replay = of_kind(Operation::Update, "p", 2);
  // A change with a given op id must stay findable under that id. Merged into the earlier edit it
  // would lose it, and a later repeat would no longer be recognised as a duplicate.
  replay.op_id = "replayed";
  const auto kept = enqueue(std::move(replay));
  EXPECT_EQ(kept.kind, Kind::New);
  EXPECT_EQ(kept.op_id, "replayed");
  EXPECT_EQ(enqueue(of_kind(Operation::Update, "p", 3)), (Enqueued{Kind::Merged, kept.seq, "replayed"}));
  EXPECT_EQ(unsent_of("p").size(), 2u);
}

// --- Cancelling a creation the node never saw -----------------------------------------------------

TEST_F(QueueWriteTest, CancellingANeverSentCreationRemovesItAndItsNeverSentChildren) {
  // Builds a tree below the folder: page p and its comment c, attachment a with content, and role
  // r. The links use different keys (parentId, pageId, folderId), and c hangs from f only through
  // p, so the removal has to go down more than one level.
  enqueue(change(Operation::Create, "FOLDER", "f", j(R"({"name":"F"})")));
  enqueue(change(Operation::Update, "FOLDER", "f", j(R"({"name":"F2"})")));
  enqueue(page(Operation::Create, "p", j(R"({"name":"P","parentId":"f"})")));
  enqueue(change(Operation::Create, "COMMENT", "c", j(R"({"text":"hi","pageId":"p"})")));
  enqueue(change(Operation::Create, "ATTACHMENT", "a", j(R"({"fileName":"a.txt","folderId":"f"})")));
  enqueue(change(Operation::Content, "ATTACHMENT", "a", j(R"({"size":3})"), "h1"));
  enqueue(change(Operation::Create, "ROLE", "r", j(R"({"parentId":"f"})")));
  // A permission row stored under the folder's id. It has no operation of its own and must go
  // together with the folder.
  exec("INSERT INTO perms(workspace_id, role, updated_at) VALUES('f','OWNER',1)");
  // A child whose creation was tried may be on the node: it stays.
  enqueue(page(Operation::Create, "t", j(R"({"name":"T","parentId":"f"})")));
  // At this point the update touches t alone. Its parent is cancelled but t itself stays, with
  // both its row and its operation.
  exec("UPDATE ops SET attempts=1 WHERE entity_id='t'");
  // Unrelated work stays.
  enqueue(page(Operation::Create, "z", j(R"({"name":"Z"})")));

  EXPECT_EQ(enqueue(change(Operation::Delete, "FOLDER", "f", std::nullopt)).kind, Kind::Cancelled);

  // The inner query sorts before the ids are joined, so the text does not depend on the order of
  // the rows. The same two ids must be left in the entity table, otherwise a row would stay
  // without its operation or the reverse.
  EXPECT_EQ(one<std::string>("SELECT group_concat(entity_id, ',') FROM (SELECT entity_id FROM ops ORDER BY "
                             "entity_id)"),
            "t,z");
  EXPECT_EQ(one<std::string>("SELECT group_concat(id, ',') FROM (SELECT id FROM entities ORDER BY id)"),
            "t,z");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM contents"), 0);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM perms"), 0);
  // The next change of the id starts from an empty queue.
  EXPECT_EQ(enqueue(change(Operation::Update, "FOLDER", "f", j("{}"))).kind, Kind::New);
}

// --- The entity write -----------------------------------------------------------------------------

TEST_F(QueueWriteTest, ACreationOfAStoredIdRevivesItAndKeepsWhatTheNodeSaid) {
  // The stored row is marked deleted and carries workspace w1 and version 7 from the node.
  put_all(*store_, {entity("PAGE", "p", j(R"({"name":"Old"})"), std::nullopt, "w1", 7, true)});
  auto c = page(Operation::Create, "p", j(R"({"name":"New","parentId":"f"})"));
  c.workspace_id = "w2";
  enqueue(std::move(c));
  // The creation clears the deleted mark and sets the parent and name from its data. The workspace
  // stays w1 although the change said w2, and version 7 is kept, so the row does not forget what
  // the node reported.
  const auto e = row("p");
  EXPECT_FALSE(e->deleted);
  EXPECT_TRUE(e->local_dirty);
  EXPECT_EQ(e->workspace_id, "w1");
  EXPECT_EQ(e->version, 7);
  EXPECT_EQ(e->parent_id, "f");
  EXPECT_EQ(one<std::string>("SELECT name_lc FROM entities WHERE id='p'"), "new");
}

TEST_F(QueueWriteTest, AnEditOfAnUnknownEntityIsQueuedWithoutARow) {
  // No row is invented, since an edit holds just some of the fields and would show up as an
  // incomplete page. The operation is still queued, so the edit is not lost.
  EXPECT_EQ(enqueue(of_kind(Operation::Update, "ghost", 1)).kind, Kind::New);
  EXPECT_FALSE(row("ghost"));
  EXPECT_EQ(unsent_of("ghost").size(), 1u);
}

TEST_F(QueueWriteTest, AnEditMirrorsTitleIntoNameAndKeepsTheParent) {
  put_all(*store_, {entity("PAGE", "p", j(R"({"name":"a","title":"a"})"), "f")});
  // The edit sets the title and nothing else. The name follows it, and name_lc after that; the
  // parent stays "f" because the edit does not mention one.
  enqueue(page(Operation::Update, "p", j(R"({"title":"Б"})")));
  EXPECT_EQ(row("p")->data, j(R"({"name":"Б","title":"Б"})"));
  EXPECT_EQ(row("p")->parent_id, "f");
  EXPECT_EQ(one<std::string>("SELECT name_lc FROM entities WHERE id='p'"), "б");
}

TEST_F(QueueWriteTest, StoredJsonStaysInCanonicalOrderAfterDeletionAndContent) {
  // The keys "a" and "zz" are chosen so that deletedAt, fileSize and updatedAt sort between them.
  // Adding a new key at the end of the text would break the order and fail the comparison.
  put_all(*store_,
          {entity("PAGE", "p", j(R"({"a":1,"zz":2})")), entity("ATTACHMENT", "a", j(R"({"a":1,"zz":2})"))});
  exec(
      R"(INSERT INTO details(entity_type,id,version,json,fetched_at) VALUES('ATTACHMENT','a',1,'{"a":1,"zz":2}',1))");
  enqueue(page(Operation::Delete, "p"));
  enqueue(change(Operation::Content, "ATTACHMENT", "a", j(R"({"size":12})"), "h"));

  for (const auto& text : {raw_data("p"), raw_data("a"), one<std::string>("SELECT json FROM details")}) {
    SCOPED_TRACE(text);
    // Parsing and dumping again must give back the same text, which holds when the keys are
    // already sorted.
    EXPECT_EQ(text, json::dump(j(text)));
  }
  EXPECT_TRUE(row("p")->deleted);
  EXPECT_TRUE(row("p")->data["deletedAt"].is_string());
  EXPECT_EQ(row("a", "ATTACHMENT")->data["fileSize"], 12);
  // The cached detail receives the new size as well, so it does not disagree with the entity row.
  EXPECT_EQ(j(one<std::string>("SELECT json FROM details"))["fileSize"], 12);
  // A row that wrote the same detail would now compare equal to the stored text.
  Json detail = j(R"({"a":1,"zz":2})");
  detail["fileSize"] = 12;
  // The time cannot be predicted, so it is taken from the stored detail; all the rest is built
  // independently.
  detail["updatedAt"] = j(one<std::string>("SELECT json FROM details"))["updatedAt"];
  EXPECT_EQ(one<std::string>("SELECT json FROM details"), json::dump(detail));
}

TEST_F(QueueWriteTest, ContentSizeIsANonNegativeInteger) {
  // A fraction, a negative number and a number given as text. None is refused: the size is stored
  // as 0 and the content is kept with its blob.
  for (std::string_view size : {"12.5", "-3", "\"7\""}) {
    SCOPED_TRACE(size);
    // Clears the previous round's operation, which would otherwise absorb this one, as repeated
    // contents merge.
    exec("DELETE FROM ops");
    enqueue(change(Operation::Content, "ATTACHMENT", "a", j(fmt::format(R"({{"size":{}}})", size)), "h"));
    auto content = store_->caches().content("a");
    ASSERT_TRUE(content && *content);
    EXPECT_EQ((*content)->size, 0);
    EXPECT_TRUE((*content)->local);
    EXPECT_EQ((*content)->blob, "h");
  }
}

TEST_F(QueueWriteTest, ContentWithoutABlobWritesNothing) {
  put_all(*store_, {entity("ATTACHMENT", "a", j(R"({"x":1})"))});
  const std::string before = raw_data("a");
  // The change has a size but no blob. The refusal must come before the first write or undo it:
  // the entity data is unchanged and both tables are empty.
  auto done = store_->queue().enqueue(change(Operation::Content, "ATTACHMENT", "a", j(R"({"size":1})")));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "неверный запрос: для содержимого нужен блоб");
  EXPECT_EQ(raw_data("a"), before);
  EXPECT_EQ(
      one<std::int64_t>("SELECT count(*) FROM ops") + one<std::int64_t>("SELECT count(*) FROM contents"), 0);
}

TEST_F(QueueWriteTest, AFailedWriteLeavesNeitherRowNorOperation) {
  // The trigger makes the insert into ops fail, so the page's row has to be undone as well. A row
  // left behind would be a local change that is never sent.
  exec("CREATE TRIGGER no_ops BEFORE INSERT ON ops BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_FALSE(store_->queue().enqueue(page(Operation::Create, "p", j(R"({"name":"P"})"))).has_value());
  EXPECT_FALSE(row("p"));
}

TEST_F(QueueWriteTest, AServerlessAccountRecordsDoneOperationsOnly) {
  // Without a server nothing waits to be sent. Operations are stored as done and without data, and
  // the row is not dirty, but the edit itself is applied to it.
  ASSERT_TRUE(store_->set_local_only(true));
  const auto a = enqueue(of_kind(Operation::Create, "p", 1));
  const auto b = enqueue(of_kind(Operation::Update, "p", 2));
  EXPECT_EQ(a.kind, Kind::New);
  EXPECT_EQ(b.kind, Kind::New);
  // The update is not merged into the creation as it would be otherwise, because that operation is
  // already done.
  EXPECT_NE(a.seq, b.seq);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM ops WHERE state='done' AND data IS NULL"), 2);
  EXPECT_FALSE(row("p")->local_dirty);
  EXPECT_EQ(row("p")->data["u2"], 2);
}

// --- Recorded writes ------------------------------------------------------------------------------

TEST_F(QueueWriteTest, RepeatedRecordedWritesKeepTheFirstBeforeState) {
  enqueue(page(
      Operation::Http, "p",
      j(R"({"method":"PUT","path":"/v1/p","body":{"a":1,"b":1},"before":{"a":0},"beforeUnknown":true})")));
  enqueue(
      page(Operation::Http, "p", j(R"({"method":"PUT","path":"/v1/p","body":{"b":2},"before":{"b":1}})")));
  // The bodies merge with the later b=2, while "before" stays at the first {"a":0}. The second
  // write's before value b=1 is what the first unsent write had set itself, so it does not
  // describe the node's state.
  EXPECT_EQ(
      shape_of("p"),
      (std::vector<std::string>{
          R"(HTTP {"before":{"a":0},"beforeUnknown":true,"body":{"a":1,"b":2},"method":"PUT","path":"/v1/p"} -)"}));
  // Another path or method is another request.
  enqueue(page(Operation::Http, "p", j(R"({"method":"PATCH","path":"/v1/p","body":{}})")));
  // This one has the same method as the write queued just above and differs by its path, so three
  // operations remain.
  enqueue(page(Operation::Http, "p", j(R"({"method":"PATCH","path":"/v1/q","body":{}})")));
  EXPECT_EQ(unsent_of("p").size(), 3u);
}

// The plain texts of two successive drafts and the draft that should be queued. The contents are
// the fixed markers <o> for the old one and <n> for the new one.
struct DraftCase {
  std::string_view old_plain;
  std::string_view new_plain;
  std::string_view content;  // expected draftContent
  std::string_view plain;    // expected draftPlain
};

// A recorded draft in conflict is folded into even though it was tried, and it stays in conflict
// with its attempts. When the new text continues the old one, the new draft replaces it; when they
// differ, both are joined so that neither is lost.
TEST_F(QueueWriteTest, AnEditOfARecordedDraftInConflictKeepsBothTextsWhenTheyDiverge) {
  // Tags and white space do not count in the comparison: "<b>Hel lo</b>" becomes "Hello", and the
  // new text becomes "Hellothere", which begins with it. An old text of white space alone has
  // nothing to keep. "Goodbye" does not continue "Hello", so the contents are joined directly and
  // the plain texts with a line break.
  const std::vector<DraftCase> cases = {
      {"Hello", "Hello world", "<n>", "Hello world"},
      {"Hello", "Goodbye", "<o><n>", "Hello\nGoodbye"},
      {"<b>Hel lo</b>", "He\u00a0llo\tthere", "<n>", "He\u00a0llo\tthere"},
      {" \n", "Other", "<n>", "Other"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("p{}", n++);
    SCOPED_TRACE(c.old_plain);
    // The query string after draftContent must not stop the path from being recognised as a draft.
    Json first = {{"method", "PUT"},
                  {"path", "/v1/pages/x/draftContent?a=1"},
                  {"body", {{"draftContent", "<o>"}, {"draftPlain", c.old_plain}, {"keep", 1}}}};
    const auto made = enqueue(page(Operation::Http, id, first));
    // The number of attempts is 2 to make sure that the merge neither resets it nor treats the
    // operation as new.
    exec(fmt::format("UPDATE ops SET state='conflict', attempts=2 WHERE seq={}", made.seq));
    Json second = first;
    second["body"] = {{"draftContent", "<n>"}, {"draftPlain", c.new_plain}};
    EXPECT_EQ(enqueue(page(Operation::Http, id, second)), (Enqueued{Kind::Merged, made.seq, made.op_id}));
    const auto op = unsent_of(id).at(0);
    EXPECT_EQ(op.state, OpState::Conflict);
    EXPECT_EQ(op.attempts, 2);
    EXPECT_EQ((*op.data)["body"]["draftContent"], c.content);
    EXPECT_EQ((*op.data)["body"]["draftPlain"], c.plain);
    // A body key the second write does not mention survives the merge.
    EXPECT_EQ((*op.data)["body"]["keep"], 1);
  }
}

// --- Helpers --------------------------------------------------------------------------------------

TEST(QueueHelpers, ParentOf) {
  // A null parentId is skipped and the search goes on to folderId, but an empty string counts as
  // found and ends it. Numbers are turned into text (7 into "7"), a boolean is no id, and
  // projectId comes before pageId. JSON that is not an object has no parent.
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {R"({"folderId":7,"parentId":null})", "7"},
      {R"({"parentId":"","folderId":"f"})", ""},
      {R"({"projectId":true})", std::nullopt},
      {R"({"pageId":"pg","projectId":"pr"})", "pr"},
      {R"({"folderId":1.5})", "1.5"},
      {R"(["parentId"])", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(store::parent_of(j(text)), want) << text;
}

TEST(QueueHelpers, OnlyAnUpperCaseDeleteMethodCountsAsDeletion) {
  EXPECT_FALSE(store::is_delete_method(j(R"({"method":"DELETE"})")));
  EXPECT_TRUE(store::is_delete_method(j(R"({"method":"delete"})")));
  EXPECT_TRUE(store::is_delete_method(j(R"(["DELETE"])")));
  EXPECT_FALSE(store::is_delete_method(std::nullopt));
}

TEST(QueueHelpers, SquashRemovesEveryUnicodeWhiteSpace) {
  // U+200B stays, since Unicode does not class the zero width space as white space, while the
  // no-break, em and ideographic spaces, the line separator and U+0085 go.
  EXPECT_EQ(store::squash("a b\tc\u00a0d\u2003e\u3000f\u2028g\u0085h\u200bi"), "abcdefgh\u200bi");
  // A byte that is not valid UTF-8 is passed through unchanged, and the space after it is still
  // removed.
  EXPECT_EQ(store::squash("x\xff y"), "x\xffy");
}

TEST(QueueHelpers, DraftPair) {
  // Without draftPlain the plain text is derived from the content by dropping the tags and
  // trimming, so "<p> Hi </p>" gives "Hi"; the content itself is returned untouched.
  EXPECT_EQ(store::draft_pair(j(R"({"draftContent":"<p> Hi </p>"})")),
            std::optional(std::pair<std::string, std::string>("<p> Hi </p>", "Hi")));
  // A given draftPlain is used as it is, even if it does not match the content. Without
  // draftContent there is no pair at all.
  EXPECT_EQ(store::draft_pair(j(R"({"draftContent":"<p>Hi</p>","draftPlain":"x"})"))->second, "x");
  EXPECT_FALSE(store::draft_pair(j(R"({"draftPlain":"x"})")));
}

}  // namespace
}  // namespace q7::sync::test
