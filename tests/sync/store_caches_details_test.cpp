// Details with their compare-and-set and staleness, answers served per window with the own-write
// marker, and the entities taken over from the earlier product until the node confirms them.
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace q7::sync::test {
namespace {

using Stale = store::StaleDetail;

class Details : public StoreTest {
 protected:
  // The op_id joins the entity id and counter_, so two operations of p1 become op-p1-0 and op-p1-1
  // and do not clash. The arguments are formatted straight into the statement, so they must hold
  // no single quote.
  void queue_op(std::string_view entity_id, std::string_view state, std::string_view type = "PAGE") {
    exec(
        fmt::format("INSERT INTO ops(op_id,entity_type,entity_id,operation,state,created_at) "
                    "VALUES('op-{}-{}','{}','{}','UPDATE','{}',1)",
                    entity_id, counter_++, type, entity_id, state));
  }
  // Gives the raw text, which the parsed answer of Caches::detail hides. It looks the row up by id
  // alone, although the type is part of the key, so a test that calls it keeps one type per id.
  std::optional<std::string> stored_detail(std::string_view id) {
    auto lock = main_conn(*store_);
    auto text = lock->query_one<std::string>("SELECT json FROM details WHERE id=?1", id);
    if (!text) return std::nullopt;
    return *text;
  }
  int counter_ = 0;
};

TEST_F(Details, PutReadAndDrop) {
  const Json value = Json::parse(R"({"b":[1,2],"a":"Тест"})");
  ASSERT_TRUE(store_->caches().put_detail("PAGE", "p1", 4, value).has_value());
  EXPECT_EQ(store_->caches().detail("PAGE", "p1").value(), value);
  EXPECT_EQ(stored_detail("p1"), R"({"a":"Тест","b":[1,2]})");  // compact, keys sorted
  EXPECT_EQ(one<std::int64_t>("SELECT version FROM details WHERE id='p1'"), 4);
  EXPECT_FALSE(store_->caches().detail("FOLDER", "p1").value());  // the type is part of the key

  // Any JSON value is kept; text that is not JSON reads as none.
  ASSERT_TRUE(store_->caches().put_detail("LIST", "BYPARENT:x", std::nullopt, Json::array({1})).has_value());
  EXPECT_EQ(store_->caches().detail("LIST", "BYPARENT:x").value(), Json::array({1}));
  // Breaks the text behind the store's back. The read still succeeds and holds no value, so a
  // damaged row looks to the caller like a missing one.
  exec("UPDATE details SET json='{broken' WHERE id='p1'");
  EXPECT_FALSE(store_->caches().detail("PAGE", "p1").value());

  ASSERT_TRUE(store_->caches().drop_detail("PAGE", "p1").has_value());
  ASSERT_TRUE(store_->caches().drop_detail("PAGE", "p1").has_value());  // no row is not an error
  // The detail already read as none because of the broken text, so the row count is what proves
  // that the drop removed it.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM details WHERE id='p1'"), 0);
}

// put_detail_absent_tx answers whether it inserted. The second call, with version 2, gets false
// and leaves the value and version of the first; put_detail_tx has no such condition and replaces
// the row.
TEST_F(Details, InsertOnlyWhenAbsent) {
  auto put_absent = [&](std::optional<std::int64_t> version, const Json& value) {
    auto r = store_->with_tx(
        [&](store::Tx& tx) { return store_->caches().put_detail_absent_tx(tx, "PAGE", "p1", version, value); });
    EXPECT_TRUE(r.has_value());
    return r.value_or(false);
  };
  EXPECT_TRUE(put_absent(1, Json{{"v", 1}}));
  EXPECT_FALSE(put_absent(2, Json{{"v", 2}}));
  EXPECT_EQ(store_->caches().detail("PAGE", "p1").value(), (Json{{"v", 1}}));
  EXPECT_EQ(one<std::int64_t>("SELECT version FROM details WHERE id='p1'"), 1);

  auto replaced = store_->with_tx([&](store::Tx& tx) {
    return store_->caches().put_detail_tx(tx, "PAGE", "p1", 3, Json{{"v", 3}});
  });
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(store_->caches().detail("PAGE", "p1").value(), (Json{{"v", 3}}));
}

// put_detail_if takes the text the caller last saw and writes while the row still holds it and the
// entity has no unsent operation. A refusal is a successful call answering false, not an error.
TEST_F(Details, CompareAndSet) {
  const Json first{{"a", 1}, {"b", 2}};
  // No expected text: only while there is no row.
  EXPECT_TRUE(store_->caches().put_detail_if("PAGE", "p1", std::nullopt, 1, first).value());
  EXPECT_FALSE(store_->caches().put_detail_if("PAGE", "p1", std::nullopt, 2, Json{{"x", 0}}).value());
  EXPECT_EQ(store_->caches().detail("PAGE", "p1").value(), first);

  // The stored text byte for byte; the same JSON written another way is a different text.
  const std::string stored = R"({"a":1,"b":2})";
  // The first text differs from the stored one in key order, the second in its spaces; both parse
  // to the same value. A caller must therefore pass the text it read, not a new serialization of
  // it.
  for (const char* other : {R"({"b":2,"a":1})", R"({"a": 1, "b": 2})"}) {
    EXPECT_FALSE(store_->caches().put_detail_if("PAGE", "p1", other, 2, Json{{"x", 0}}).value()) << other;
  }
  EXPECT_EQ(stored_detail("p1"), stored);

  // Unsent work on the entity blocks the write; done work does not.
  for (auto state : {"pending", "inflight", "conflict", "failed"}) {
    // Leaves one operation per round, so a refusal is due to the state named in it and not to an
    // earlier row.
    exec("DELETE FROM ops");
    queue_op("p1", state);
    EXPECT_FALSE(store_->caches().put_detail_if("PAGE", "p1", stored, 2, Json{{"x", 0}}).value()) << state;
  }
  // What is left is the "failed" operation of the last round. Marking it done makes the same call
  // succeed, so the state alone was holding it back.
  exec("UPDATE ops SET state='done'");
  EXPECT_TRUE(store_->caches().put_detail_if("PAGE", "p1", stored, 2, Json{{"x", 0}}).value());
  EXPECT_EQ(store_->caches().detail("PAGE", "p1").value(), (Json{{"x", 0}}));
  EXPECT_EQ(one<std::int64_t>("SELECT version FROM details WHERE id='p1'"), 2);
}

// A detail is stale when its version is not the entity's: old has 3 against 2, missing 5 against
// no row, unversioned 8 against null, versionless null against 1. Fresh (4 and 4) and nulls (null
// and null) match. Gone, dirty and queued have no detail and would be listed like missing, were
// they not left out as deleted, locally changed or having unsent work.
TEST_F(Details, StaleDetailsFollowTheVersion) {
  put_all(*store_, {entity("PAGE", "old", {}, {}, {}, 3), entity("PAGE", "missing", {}, {}, {}, 5),
                    entity("PAGE", "fresh", {}, {}, {}, 4), entity("PAGE", "nulls"),
                    entity("PAGE", "gone", {}, {}, {}, 1, true), entity("PAGE", "dirty", {}, {}, {}, 1),
                    entity("PAGE", "queued", {}, {}, {}, 1), entity("FOLDER", "folder", {}, {}, {}, 1),
                    entity("PAGE", "versionless"), entity("PAGE", "unversioned", {}, {}, {}, 8)});
  // This entity gets the flag without an operation, while queue_op adds an operation without
  // setting the flag, so the two exclusions are checked apart.
  exec("UPDATE entities SET local_dirty=1 WHERE id='dirty'");
  queue_op("queued", "pending");
  ASSERT_TRUE(store_->caches().put_detail("PAGE", "old", 2, Json::object()).has_value());
  ASSERT_TRUE(store_->caches().put_detail("PAGE", "fresh", 4, Json::object()).has_value());
  // Null on both sides counts as equal, and null against a number as different. In SQL a plain <>
  // gives null in both cases, so the comparison has to treat null as a value.
  ASSERT_TRUE(store_->caches().put_detail("PAGE", "nulls", std::nullopt, Json::object()).has_value());
  ASSERT_TRUE(store_->caches().put_detail("PAGE", "versionless", 1, Json::object()).has_value());
  ASSERT_TRUE(store_->caches().put_detail("PAGE", "unversioned", std::nullopt, Json::object()).has_value());

  auto stale = store_->caches().stale_details("PAGE", 100);
  ASSERT_TRUE(stale.has_value()) << stale.error().message();
  std::sort(stale->begin(), stale->end(), [](const Stale& a, const Stale& b) { return a.id < b.id; });
  EXPECT_EQ(*stale, (std::vector<Stale>{
                        {"missing", 5}, {"old", 3}, {"unversioned", 8}, {"versionless", std::nullopt}}));
  EXPECT_EQ(store_->caches().stale_details("PAGE", 2).value().size(), 2u);
}

TEST_F(Details, ServedAnswersArePerWindow) {
  // The key is the entity id, the byte 0x1f and the window id. The literal is split because a hex
  // escape takes in the hex digits that follow it; the split keeps the window id out whatever it
  // starts with.
  EXPECT_EQ(store::Caches::served_key("e1", std::string_view("w1")), std::string("e1\x1f"
                                                                         "w1"));
  EXPECT_EQ(store::Caches::served_key("e1", std::nullopt), "e1");

  const Json answer{{"title", "Мой"}};
  ASSERT_TRUE(store_->caches().put_served(std::string_view("w1"), "PAGE", "e1", answer).has_value());
  // put_served may leave the answer in memory for a later write; this call writes it now, so that
  // the table can be read next.
  ASSERT_TRUE(store_->write_served_marks());
  EXPECT_EQ(one<std::string>("SELECT id FROM served"), std::string("e1\x1f"
                                                                   "w1"));
  EXPECT_EQ(store_->caches().served(std::string_view("w1"), "PAGE", "e1").value(), answer);
  EXPECT_FALSE(store_->caches().served(std::string_view("w2"), "PAGE", "e1").value());
  EXPECT_FALSE(store_->caches().served(std::nullopt, "PAGE", "e1").value());

  // Outside any window: one shared answer, apart from every window's.
  ASSERT_TRUE(store_->caches().put_served(std::nullopt, "PAGE", "e1", Json{{"title", "общий"}}).has_value());
  EXPECT_EQ(store_->caches().served(std::nullopt, "PAGE", "e1").value(), (Json{{"title", "общий"}}));
  EXPECT_EQ(store_->caches().served(std::string_view("w1"), "PAGE", "e1").value(), answer);

  ASSERT_TRUE(store_->caches().drop_served(std::string_view("w1"), "PAGE", "e1").has_value());
  EXPECT_FALSE(store_->caches().served(std::string_view("w1"), "PAGE", "e1").value());
  EXPECT_TRUE(store_->caches().served(std::nullopt, "PAGE", "e1").value());

  // A drop also takes an answer still held in memory, which is then never written.
  ASSERT_TRUE(store_->caches().put_served(std::string_view("w1"), "PAGE", "e2", answer).has_value());
  // The writer job may or may not have written e2 by now, so the drop has to clear both the table
  // and the answer in memory.
  ASSERT_TRUE(store_->with_tx([&](store::Tx& tx) {
    return store_->caches().drop_served_tx(tx, std::string_view("w1"), "PAGE", "e2");
  }));
  ASSERT_TRUE(store_->write_served_marks());
  EXPECT_FALSE(store_->caches().served(std::string_view("w1"), "PAGE", "e2").value());
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM served WHERE id LIKE 'e2%'"), 0);
}

// A first sync holds the main connection a page transaction at a time: an answer served meanwhile is
// recorded and read back without waiting for it, and written once it has ended, with the store's
// usual durability (its connection's settings untouched).
TEST_F(Details, ServedAnswersWaitForNoWriteTransaction) {
  HeldWriteTransaction held(*store_);
  const Json answer{{"title", "Мой"}};
  // The launch policy matters: with a deferred task wait_for would report deferred and not ready,
  // and the check would fail without having run anything.
  auto served = std::async(std::launch::async, [&] {
    return store_->caches().put_served(std::string_view("w1"), "PAGE", "e1", answer).has_value() &&
           store_->caches().served(std::string_view("w1"), "PAGE", "e1").value() == answer &&
           !store_->caches().served_own(std::string_view("w1"), "PAGE", "e1").value();
  });
  const bool in_time = served.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Released before the assertion. A future from std::async waits for its task when destroyed, so
  // leaving the test with the transaction still held would hang instead of failing if the task
  // were blocked on it.
  held.release();
  ASSERT_TRUE(in_time) << "the served answer waited for the write transaction";
  EXPECT_TRUE(served.get());
  // The writer job writes it once the transaction is over.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls instead of calling write_served_marks, because here the store's own writer job has to do
  // it. After ten seconds the loop gives up and the count below fails.
  while (one<std::int64_t>("SELECT count(*) FROM served") == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM served"), 1);
  EXPECT_EQ(store_->caches().served(std::string_view("w1"), "PAGE", "e1").value(), answer);
  EXPECT_EQ(one<std::int64_t>("PRAGMA synchronous"), 2);
}

TEST_F(Details, ServedReadsOnlyObjects) {
  struct Case {
    const char* stored;
    std::optional<Json> served;
    // The presence of the marker key decides, not its value: {"__q7OwnWrite":false} still counts
    // as own. The key is taken out of the answer, so that case reads as an empty object and not as
    // none.
    bool own;
  };
  const Case cases[] = {
      {R"([1,2])", std::nullopt, false},
      {R"({broken)", std::nullopt, false},
      {R"("text")", std::nullopt, false},
      {R"({"a":1})", Json{{"a", 1}}, false},
      {R"({"__q7OwnWrite":true,"a":1})", Json{{"a", 1}}, true},
      {R"({"__q7OwnWrite":false})", Json::object(), true},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM served");
    {
      auto lock = main_conn(*store_);
      ASSERT_TRUE(lock->execute("INSERT INTO served(entity_type,id,json,at) VALUES('PAGE','e',?1,1)",
                                std::string_view(c.stored))
                      .has_value());
    }
    EXPECT_EQ(store_->caches().served(std::nullopt, "PAGE", "e").value(), c.served) << c.stored;
    EXPECT_EQ(store_->caches().served_own(std::nullopt, "PAGE", "e").value(), c.own) << c.stored;
  }
  exec("DELETE FROM served");
  EXPECT_FALSE(store_->caches().served_own(std::nullopt, "PAGE", "e").value());
}

// put_served_own merges into an answer the window already has and sets the marker. With none there
// it succeeds and does nothing, so an own write alone does not create an answer.
TEST_F(Details, OwnWritesAreMarkedOnlyOnServedAnswers) {
  const auto w1 = std::optional<std::string_view>("w1");
  // Nothing served to this window: nothing is written.
  ASSERT_TRUE(store_->caches().put_served_own(w1, "PAGE", "e1", Json{{"title", "new"}}).has_value());
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM served"), 0);
  EXPECT_FALSE(store_->caches().served_own(w1, "PAGE", "e1").value());

  ASSERT_TRUE(
      store_->caches().put_served(w1, "PAGE", "e1", Json{{"title", "old"}, {"nested", {{"a", 1}}}}).has_value());
  ASSERT_TRUE(store_->write_served_marks());
  // A time far in the past makes the renewed one provable without waiting: the next write must
  // store more than 1.
  exec("UPDATE served SET at=1");
  ASSERT_TRUE(
      store_->caches().put_served_own(w1, "PAGE", "e1", Json{{"title", "new"}, {"nested", {{"b", 2}}}}).has_value());
  EXPECT_TRUE(store_->caches().served_own(w1, "PAGE", "e1").value());
  // Top-level keys replaced whole; the marker never shows in what is read back.
  EXPECT_EQ(store_->caches().served(w1, "PAGE", "e1").value(), (Json{{"title", "new"}, {"nested", {{"b", 2}}}}));
  ASSERT_TRUE(store_->write_served_marks());
  EXPECT_GT(one<std::int64_t>("SELECT at FROM served"), 1);
  // Another window's answer is its own.
  EXPECT_FALSE(store_->caches().served_own(std::string_view("w2"), "PAGE", "e1").value());

  // A plain write replaces the marked answer.
  ASSERT_TRUE(store_->caches().put_served(w1, "PAGE", "e1", Json{{"title", "server"}}).has_value());
  EXPECT_FALSE(store_->caches().served_own(w1, "PAGE", "e1").value());
}

class LegacyTemp : public Details {
 protected:
  // True when the entity was written, false when it was passed over. A failed transaction gives
  // false too, but is recorded as a test failure first.
  bool take_over(const Entity& e) {
    auto r = store_->with_tx([&](store::Tx& tx) { return store_->entities().put_legacy_temp_tx(tx, e); });
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(false);
  }
  std::int64_t drop_unconfirmed() {
    auto r = store_->with_tx([&](store::Tx& tx) { return store_->entities().drop_legacy_temp_tx(tx); });
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(-1);
  }
  bool has_entity(std::string_view id) {
    return one<std::int64_t>(fmt::format("SELECT count(*) FROM entities WHERE id='{}'", id)) > 0;
  }
};

TEST_F(LegacyTemp, TakeOverWritesTheRowAndRemembersIt) {
  const std::int64_t before = store::now_ms();
  EXPECT_TRUE(take_over(entity("PAGE", "p1", Json{{"title", "Заметки"}}, "f1", "w1", 6)));
  auto row = store_->entities().entity("PAGE", "p1").value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->parent_id, "f1");
  EXPECT_EQ(row->workspace_id, "w1");
  EXPECT_EQ(row->version, 6);
  EXPECT_FALSE(row->local_dirty);
  // SQLite's built-in lower() folds ASCII letters alone, so turning the Cyrillic capital into a
  // small letter needs case folding that knows Unicode.
  EXPECT_EQ(one<std::string>("SELECT name_lc FROM entities WHERE id='p1'"), "заметки");
  EXPECT_EQ(one<std::int64_t>("SELECT server_data IS NULL FROM entities WHERE id='p1'"), 1);
  const auto stamp = one<std::int64_t>("SELECT stamp FROM legacy_temp WHERE id='p1'");
  // The remembered stamp and updated_at start out equal, so a later write that moves updated_at
  // sets the row apart from an untouched one.
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM entities WHERE id='p1'"), stamp);
  // The bounds fit a stamp one millisecond behind the clock: taken at 1000 it is 999, which is at
  // least before - 1 and less than now_ms() even within the same millisecond.
  EXPECT_GE(stamp, before - 1);
  EXPECT_LT(stamp, store::now_ms());

  // Taken already (in a later transaction), or the id used by another type: nothing is written.
  EXPECT_FALSE(take_over(entity("PAGE", "p1", Json{{"title", "другой"}})));
  EXPECT_FALSE(take_over(entity("FOLDER", "p1")));
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM entities"), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM legacy_temp"), 1);
  EXPECT_EQ(one<std::string>("SELECT name_lc FROM entities WHERE id='p1'"), "заметки");
}

TEST_F(LegacyTemp, UnconfirmedEntitiesGoAfterTheSnapshot) {
  // A legacy folder with a child page edited here, a page nobody confirmed (with a detail, a node
  // content and a local content), a page the snapshot rewrote, and one with unsent work.
  for (const auto& e :
       {entity("FOLDER", "folder", {}, {}, "w1"), entity("PAGE", "edited", {}, "folder", "w1"),
        entity("PAGE", "stale", {}, {}, "w1"), entity("ATTACHMENT", "file", {}, {}, "w1"),
        entity("ATTACHMENT", "mine", {}, {}, "w1"), entity("PAGE", "confirmed", {}, {}, "w1"),
        entity("PAGE", "queued", {}, {}, "w1")}) {
    ASSERT_TRUE(take_over(e)) << e.id;
  }
  exec("UPDATE entities SET local_dirty=1, updated_at=updated_at+5 WHERE id='edited'");
  put_all(*store_, {entity("PAGE", "confirmed", Json{{"title", "с сервера"}}, {}, "w1", 2)});
  queue_op("queued", "failed");
  ASSERT_TRUE(store_->caches().put_detail("PAGE", "stale", 1, Json::object()).has_value());
  exec("INSERT INTO contents(attachment_id,blob,size,local) VALUES('file','h1',1,0),('mine','h2',1,1)");

  EXPECT_EQ(drop_unconfirmed(), 3);  // stale, file, mine
  // The folder has no edit, confirmation or operation of its own; it stays as the parent of
  // edited. For queued, an operation that has failed is enough.
  for (auto id : {"folder", "edited", "confirmed", "queued"}) EXPECT_TRUE(has_entity(id)) << id;
  for (auto id : {"stale", "file", "mine"}) EXPECT_FALSE(has_entity(id)) << id;
  EXPECT_FALSE(store_->caches().detail("PAGE", "stale").value());
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM contents WHERE attachment_id='file'"), 0);
  // Both files lose their entity, but the content row with local=1 outlives it while the one with
  // local=0 goes.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM contents WHERE attachment_id='mine'"), 1);
  // Entries go for the kept entities too, so none of them is a candidate again and the second run
  // drops 0.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM legacy_temp"), 0);
  EXPECT_EQ(drop_unconfirmed(), 0);
}

}  // namespace
}  // namespace q7::sync::test
