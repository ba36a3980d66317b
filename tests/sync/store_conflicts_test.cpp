// Conflict rows in the store: recording and refreshing, listing, pruning, reopening, the sheet of a
// recorded conflict, and giving up failed operations.
#include "conflict_fixture.h"

namespace q7::sync::test {
namespace {

// --- Recording ------------------------------------------------------------------------------------

TEST_F(ConflictRows, RecordingParksTheOperationAndKeepsTheLocalSide) {
  // The entity row gets an extra key that the queued operation lacks: the row becomes
  // {"title":"b","a":1} while the operation carries only {"title":"b"}. The local_data check below
  // therefore shows that a recording copies the whole entity row and not just the operation's
  // fields.
  put_all(*store_, {entity("PAGE", "p1", Json{{"title", "a"}}, "ws1", "ws1", 3)});
  edit_locally("PAGE", "p1", Json{{"title", "b"}, {"a", 1}});
  auto seq = add_op("PAGE", "p1", "UPDATE", Json{{"title", "b"}});
  auto id = record(seq, ConflictKind::BothEdited, 4, Json{{"title", "c"}}, "sb");
  EXPECT_EQ(op_state(seq), "conflict");
  auto list = store_->conflicts().list(false);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  const auto& c = list->front();
  EXPECT_EQ(c.id, id);
  EXPECT_EQ(c.op_seq, seq);
  EXPECT_EQ(c.entity_type, "PAGE");
  EXPECT_EQ(c.kind, ConflictKind::BothEdited);
  EXPECT_EQ(c.local_data, (Json{{"a", 1}, {"title", "b"}}));
  // No content operation is queued for p1, so there is no local file to point at. The server's
  // blob is a separate value and comes from the argument alone.
  EXPECT_EQ(c.local_blob, std::nullopt);
  EXPECT_EQ(c.server_version, 4);
  EXPECT_EQ(c.server_data, (Json{{"title", "c"}}));
  EXPECT_EQ(c.server_blob, "sb");
  EXPECT_GT(c.created_at, 0);
  // The raw column is checked besides the parsed value: the keys are stored in sorted order, "a"
  // before "title", although the edit named them the other way round.
  EXPECT_EQ(one<std::string>("SELECT local_data FROM conflicts"), R"({"a":1,"title":"b"})");
}

// An operation has one conflict row. Recording it again finds that row by the operation, returns
// the same id and overwrites only the server values that are passed; an absent argument leaves the
// stored column as it was.
TEST_F(ConflictRows, RecordingTwiceRefreshesOnlyTheGivenServerSide) {
  put_all(*store_, {entity("PAGE", "p1", Json{{"title", "a"}}, "ws1", "ws1", 3)});
  auto seq = add_op("PAGE", "p1", "UPDATE", Json{{"title", "b"}});
  auto first = record(seq, ConflictKind::BothEdited, 4, Json{{"title", "c"}}, std::nullopt);
  exec("UPDATE ops SET state='inflight'");  // the state stays as the second recording finds it
  // Only a blob is passed here, so version 4 and title "c" must survive while server_blob goes
  // from NULL to "sb". The kind is fixed by the first recording: it stays both_edited although
  // DeletedOnServer is passed.
  auto second = record(seq, ConflictKind::DeletedOnServer, std::nullopt, std::nullopt, "sb");
  EXPECT_EQ(second, first);
  EXPECT_EQ(op_state(seq), "inflight");
  EXPECT_EQ(one<std::int64_t>("SELECT server_version FROM conflicts"), 4);
  EXPECT_EQ(one<std::string>("SELECT server_data FROM conflicts"), R"({"title":"c"})");
  EXPECT_EQ(one<std::string>("SELECT server_blob FROM conflicts"), "sb");
  EXPECT_EQ(one<std::string>("SELECT kind FROM conflicts"), "both_edited");
  // The opposite case: the version and data are given, so 4 becomes 9 and "c" becomes "d". The
  // final count proves that three recordings still make a single row.
  auto third = record(seq, ConflictKind::BothEdited, 9, Json{{"title", "d"}}, std::nullopt);
  EXPECT_EQ(third, first);
  EXPECT_EQ(one<std::int64_t>("SELECT server_version FROM conflicts"), 9);
  EXPECT_EQ(one<std::string>("SELECT server_data FROM conflicts"), R"({"title":"d"})");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM conflicts"), 1);
}

// An operation without its own blob borrows one from the content operations queued after it for
// the same entity, because that file belongs to the same unsent local state. Finished operations
// are skipped, and among the rest the highest seq wins.
TEST_F(ConflictRows, RecordingTakesTheNewestLaterUnsentContentBlob) {
  put_all(*store_, {entity("ATTACHMENT", "a1", Json{{"fileName", "f.txt"}}, "ws1", "ws1", 3)});
  auto seq = add_op("ATTACHMENT", "a1", "UPDATE", Json{{"fileName", "g.txt"}});
  add_op("ATTACHMENT", "a1", "CONTENT", std::nullopt, "pending", "b1");
  add_op("ATTACHMENT", "a1", "CONTENT", std::nullopt, "failed", "b2");
  add_op("ATTACHMENT", "a1", "CONTENT", std::nullopt, "done", "b3");
  add_op("ATTACHMENT", "a2", "CONTENT", std::nullopt, "pending", "b4");
  // The candidates are b1 (pending) and b2 (failed). b3 is newer but done, and b4 belongs to a2,
  // so b2 is taken: a failed operation counts as unsent too.
  record(seq, ConflictKind::BothEdited, 4, std::nullopt);
  EXPECT_EQ(one<std::string>("SELECT local_blob FROM conflicts"), "b2");

  // An operation that carries a blob keeps it, even when a newer pending one follows: "mine" is
  // stored, not "later". The first conflict row is still in the table, so the query has to select
  // by op_seq.
  auto own = add_op("ATTACHMENT", "a1", "CONTENT", std::nullopt, "pending", "mine");
  add_op("ATTACHMENT", "a1", "CONTENT", std::nullopt, "pending", "later");
  record(own, ConflictKind::BothEdited, 4, std::nullopt);
  EXPECT_EQ(one<std::string>(fmt::format("SELECT local_blob FROM conflicts WHERE op_seq={}", own)), "mine");
}

// A missing entity row is no error. The conflict is recorded with NULL local_data, the operation's
// own fields are not used in its place, and the operation is parked as usual.
TEST_F(ConflictRows, RecordingWithoutEntityRowStoresNoLocalData) {
  auto seq = add_op("PAGE", "gone", "UPDATE", Json{{"title", "b"}});
  record(seq, ConflictKind::DeletedOnServer, std::nullopt, std::nullopt);
  EXPECT_EQ(one<std::optional<std::string>>("SELECT local_data FROM conflicts"), std::nullopt);
  EXPECT_EQ(op_state(seq), "conflict");
}

// --- Listing, pruning, reopening ------------------------------------------------------------------

TEST_F(ConflictRows, ListAndPrune) {
  // The ages are computed from the current time because prune_conflicts takes no clock argument.
  const std::int64_t now = store::now_ms();
  // The three placeholders fill, in order, resolved_at of row 1 (29 days ago), resolved_at of row
  // 3 (31 days ago) and created_at of row 4 (400 days ago). Rows 2 and 4 are unresolved.
  exec(fmt::format(
      "INSERT INTO conflicts(id,entity_type,entity_id,kind,created_at,resolved_at,resolution) VALUES"
      "(1,'PAGE','a','both_edited',1,{},'KeepMine'),"
      "(2,'PAGE','b','both_edited',1,NULL,NULL),"
      "(3,'PAGE','c','access_lost',1,{},'Reopened'),"
      "(4,'PAGE','d','both_edited',{},NULL,NULL)",
      now - 29 * kDayMs, now - 31 * kDayMs, now - 400 * kDayMs));
  auto all = store_->conflicts().list(true);
  ASSERT_TRUE(all.has_value());
  std::vector<std::int64_t> ids;
  for (const auto& c : *all) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4}));
  auto open = store_->conflicts().list(false);
  ASSERT_TRUE(open.has_value());
  ids.clear();
  for (const auto& c : *open) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 4}));

  // The limit lies between 29 and 31 days and is measured from resolved_at. Row 1 stays despite
  // its created_at of 1, row 3 goes, and the unresolved rows 2 and 4 stay however old they are.
  auto pruned = store_->conflicts().prune_conflicts();
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 1);
  EXPECT_EQ(one<std::string>("SELECT group_concat(id) FROM (SELECT id FROM conflicts ORDER BY id)"), "1,2,4");
}

// Reopening returns the parked operation to the queue as if it had not been tried, and closes the
// conflict row with the resolution "Reopened". The closed row is what makes a second call do
// nothing.
TEST_F(ConflictRows, ReopenSendsTheOperationBackOnce) {
  auto [seq, id] = parked();
  // These leftovers of an earlier try make the reset visible. A kept next_try_at would delay the
  // operation, and a kept transfer would tie it to the old upload.
  exec(fmt::format("UPDATE ops SET next_try_at=99, last_error='x', transfer='t' WHERE seq={}", seq));
  ASSERT_TRUE(store_->conflicts().reopen_conflict(id).has_value());
  EXPECT_EQ(op_state(seq), "pending");
  // In SQLite, joining with NULL gives NULL, so the two nullable columns go through coalesce.
  // "0/0/-/-" means zero attempts, no waiting time, no error and no transfer.
  EXPECT_EQ(
      one<std::string>(fmt::format("SELECT attempts||'/'||next_try_at||'/'||coalesce(last_error,'-')||'/'||"
                                   "coalesce(transfer,'-') FROM ops WHERE seq={}",
                                   seq)),
      "0/0/-/-");
  EXPECT_EQ(one<std::string>("SELECT resolution FROM conflicts"), "Reopened");
  EXPECT_GT(one<std::int64_t>("SELECT resolved_at FROM conflicts"), 0);

  // Resolved, unknown: nothing changes.
  exec(fmt::format("UPDATE ops SET state='inflight' WHERE seq={}", seq));
  // The snapshot is taken after the state was forced to inflight. A second reopen that ignored
  // resolved_at would set the operation back to pending and show up as a difference. The unknown
  // id 999 also reports success.
  std::string before = snapshot();
  ASSERT_TRUE(store_->conflicts().reopen_conflict(id).has_value());
  ASSERT_TRUE(store_->conflicts().reopen_conflict(999).has_value());
  EXPECT_EQ(snapshot(), before);
}

// The conflict row is closed in any case, but the operation is requeued only while it is still in
// the conflict state. Without that condition a finished operation would be sent again.
TEST_F(ConflictRows, ReopenLeavesAnOperationInAnotherStateAlone) {
  auto [seq, id] = parked();
  exec(fmt::format("UPDATE ops SET state='done' WHERE seq={}", seq));
  ASSERT_TRUE(store_->conflicts().reopen_conflict(id).has_value());
  EXPECT_EQ(op_state(seq), "done");
  EXPECT_EQ(one<std::string>("SELECT resolution FROM conflicts"), "Reopened");
}

// --- The sheet of a recorded conflict ---------------------------------------------------------------

TEST_F(ConflictRows, SheetOfARecordedConflict) {
  put_all(*store_, {entity("ATTACHMENT", "a1", Json{{"fileName", "f.txt"}}, "ws1", "ws1", 3)});
  // The operation's updatedAt must not turn into a changed field, nor does it give myChangeAt,
  // which is 1000 below and not 5. On the server side updatedByName is likewise no change but
  // fills serverChangedBy.
  auto seq = add_op("ATTACHMENT", "a1", "UPDATE", Json{{"fileName", "g.txt"}, {"updatedAt", 5}});
  // This later content operation supplies the conflict's local blob "lb". The recording below
  // passes no server blob, so the sheet's content entry says that the server's version is still
  // being downloaded.
  add_op("ATTACHMENT", "a1", "CONTENT", std::nullopt, "pending", "lb");
  record(seq, ConflictKind::BothEdited, 4, Json{{"fileName", "h.txt"}, {"updatedByName", "Анна"}});
  auto list = store_->conflicts().list(false);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  Op queued = op(seq);
  // The "mine" values come from the operation's data and the "server" values from the conflict's
  // server_data. The last argument appears unchanged as the location.
  Json sheet = conflict::sheet_details(list->front(), &queued, "Работа");
  EXPECT_EQ(
      sheet,
      (Json{{"changes", Json::array({Json{{"field", "fileName"}, {"mine", "g.txt"}, {"server", "h.txt"}},
                                     Json{{"field", "content"},
                                          {"mine", "своя версия файла"},
                                          {"server", "версия сервера докачивается"}}})},
            {"choiceLabels",
             {{"keep_both", "Оставить обе: моя — копией рядом «(мой компьютер, дата)»"},
              {"keep_mine", "Оставить мою (версия сервера — в истории версий)"},
              {"keep_server", "Взять с сервера (моя — 30 дней в конфликтах)"}}},
            {"entityLabel", "Файл"},
            {"kindText", "Изменено и на этом компьютере, и на сервере"},
            {"location", "Работа"},
            {"myChangeAt", 1000},
            {"serverChangedAt", nullptr},
            {"serverChangedBy", "Анна"}}));
}

// --- Giving up failed operations ------------------------------------------------------------------

TEST_F(ConflictRows, DiscardRestoresTheNodeCopy) {
  // Giving up a failed operation drops the entity's other waiting operations as well and puts the
  // server's copy back, since a later edit could rest on the one that was given up.
  put_all(*store_, {entity("PAGE", "p1", Json{{"title", "Сервер"}}, "ws1", "ws1", 3)});
  edit_locally("PAGE", "p1", Json{{"title", "Мой"}});
  // The details and contents rows are seeded so that the side effects can be seen: the cached
  // details are deleted, while the contents row stays and is emptied.
  exec("INSERT INTO details(entity_type,id,version,json,fetched_at) VALUES('PAGE','p1',3,'{}',1)");
  exec("INSERT INTO contents(attachment_id,version_key,blob,size,local) VALUES('p1','k','b',1,1)");
  auto seq = add_op("PAGE", "p1", "UPDATE", Json{{"title", "Мой"}}, "failed");
  auto pending = add_op("PAGE", "p1", "UPDATE", Json{{"x", 1}});
  // The count covers the failed operations that were listed. The pending one is settled with the
  // same message but not counted, hence 1 and not 2.
  auto n = store_->conflicts().discard_failed(seq);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1);
  for (auto s : {seq, pending}) {
    EXPECT_EQ(op_state(s), "done");
    EXPECT_EQ(op_error(s), "отброшено человеком");
  }
  // name_lc follows the restored title and is lower-cased beyond ASCII, "Сервер" to "сервер",
  // which SQLite's built-in lower() does not do by default.
  EXPECT_EQ(one<std::string>("SELECT data||'/'||name_lc||'/'||deleted||'/'||local_dirty FROM entities "
                             "WHERE id='p1'"),
            R"({"title":"Сервер"}/сервер/0/0)");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM details"), 0);
  EXPECT_EQ(
      one<std::string>("SELECT coalesce(version_key,'-')||'/'||coalesce(blob,'-')||'/'||local FROM contents"),
      "-/-/0")
      << "the given-up local file no longer stands for the content";
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM meta WHERE key='want:p1'"), 1)
      << "the node's file is fetched";
}

// A failed CREATE has no server copy to return to, so the entity goes together with its contents
// row. The operation's kind decides this: the next test has no server copy either, but its UPDATE
// keeps the row.
TEST_F(ConflictRows, DiscardOfACreationRemovesTheEntity) {
  exec(
      "INSERT INTO entities(entity_type,id,workspace_id,data,local_dirty,updated_at) "
      "VALUES('ATTACHMENT','a1','ws1','{\"fileName\":\"f\"}',1,1)");
  exec("INSERT INTO contents(attachment_id,blob,size,local) VALUES('a1','b',1,1)");
  auto seq = add_op("ATTACHMENT", "a1", "CREATE", Json{{"fileName", "f"}}, "failed");
  // Passing no seq means all failed operations. The fallback of -1 keeps an error apart from a
  // genuine count of 0.
  ASSERT_EQ(store_->conflicts().discard_failed(std::nullopt).value_or(-1), 1);
  EXPECT_EQ(op_state(seq), "done");
  EXPECT_EQ(count("SELECT count(*) FROM entities WHERE id=?1", "a1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM contents WHERE attachment_id=?1", "a1"), 0);
}

// With server_data NULL there is nothing to restore, so the edited title stays. Only local_dirty
// is cleared, as no queued operation stands behind the edit any more.
TEST_F(ConflictRows, DiscardWithoutNodeCopyOnlyClearsTheFlag) {
  exec(
      "INSERT INTO entities(entity_type,id,workspace_id,data,local_dirty,updated_at) "
      "VALUES('PAGE','p1','ws1','{\"title\":\"Мой\"}',1,1)");
  add_op("PAGE", "p1", "UPDATE", Json{{"title", "Мой"}}, "failed");
  ASSERT_EQ(store_->conflicts().discard_failed(std::nullopt).value_or(-1), 1);
  EXPECT_EQ(one<std::string>("SELECT data||'/'||local_dirty FROM entities WHERE id='p1'"),
            R"({"title":"Мой"}/0)");
}

// While another operation of the entity is inflight or in conflict, its outcome is open. The
// failed and pending ones are settled, but the local data and local_dirty stay, because restoring
// the server's copy would pull the edit from under the busy operation.
TEST_F(ConflictRows, DiscardWhileBusyOnlySettlesTheQueue) {
  for (std::string_view busy_state : {"inflight", "conflict"}) {
    SCOPED_TRACE(busy_state);
    // The queue is emptied so that the first round's inflight operation does not count as busy in
    // the second. The entity is then written again at the same version 3, which resets the data
    // and the dirty flag.
    exec("DELETE FROM ops");
    put_all(*store_, {entity("PAGE", "p1", Json{{"title", "Сервер"}}, "ws1", "ws1", 3)});
    edit_locally("PAGE", "p1", Json{{"title", "Мой"}});
    auto failed = add_op("PAGE", "p1", "UPDATE", Json{{"title", "Мой"}}, "failed");
    auto busy = add_op("PAGE", "p1", "UPDATE", Json{{"a", 1}}, busy_state);
    auto pending = add_op("PAGE", "p1", "UPDATE", Json{{"b", 1}});
    ASSERT_EQ(store_->conflicts().discard_failed(std::nullopt).value_or(-1), 1);
    EXPECT_EQ(op_state(failed), "done");
    EXPECT_EQ(op_state(pending), "done");
    EXPECT_EQ(op_state(busy), busy_state);
    EXPECT_EQ(one<std::string>("SELECT data||'/'||local_dirty FROM entities WHERE id='p1'"),
              R"({"title":"Мой"}/1)");
  }
}

// Both failed operations belong to p1 and still count as 2, so operations are counted and not
// entities. The pending operation of p9 is untouched because p9 has no failed one.
TEST_F(ConflictRows, DiscardAllCountsEveryListedOperation) {
  put_all(*store_, {entity("PAGE", "p1", Json{{"title", "Сервер"}}, "ws1", "ws1", 3)});
  auto a = add_op("PAGE", "p1", "UPDATE", Json{{"title", "1"}}, "failed");
  auto b = add_op("PAGE", "p1", "UPDATE", Json{{"title", "2"}}, "failed");
  auto other = add_op("PAGE", "p9", "UPDATE", Json{{"title", "2"}}, "pending");
  ASSERT_EQ(store_->conflicts().discard_failed(std::nullopt).value_or(-1), 2);
  EXPECT_EQ(op_state(a), "done");
  EXPECT_EQ(op_state(b), "done");
  EXPECT_EQ(op_state(other), "pending");

  // A seq that is not failed lists nothing.
  std::string before = snapshot();
  // One seq is pending and the other was settled just above. Naming either is not an error: the
  // result is 0 and nothing is written.
  EXPECT_EQ(store_->conflicts().discard_failed(other).value_or(-1), 0);
  EXPECT_EQ(store_->conflicts().discard_failed(a).value_or(-1), 0);
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace q7::sync::test
