// Resolutions of conflict rows: every kind with every choice, each all-or-nothing, with the private
// copies and the return of the node's version that they make.
#include "conflict_fixture.h"

namespace q7::sync::test {
namespace {

// --- Resolving: every kind with every choice --------------------------------------------------------

TEST_F(ConflictResolve, EveryKindWithEveryChoiceIsAllOrNothing) {
  // The lists are written out by hand, so a new kind or choice is covered once it is added here; 4
  // kinds and 3 choices give 12 pairs.
  const ConflictKind kinds[] = {ConflictKind::BothEdited, ConflictKind::DeletedOnServer,
                                ConflictKind::EditedOnServer, ConflictKind::AccessLost};
  const Resolution choices[] = {Resolution::KeepMine, Resolution::KeepServer, Resolution::KeepBoth};
  int n = 0;
  for (auto kind : kinds) {
    for (auto choice : choices) {
      SCOPED_TRACE(fmt::format("{} {}", store::kind_text(kind), store::resolution_json(choice)));
      auto c = page(fmt::format("p{}", ++n), kind);
      auto id = conflict_of(c.seq);
      // The expectation comes from choices_for, so this checks that resolve agrees with the
      // choices offered, not which choices a kind offers.
      auto offered = store::choices_for(kind);
      bool allowed = std::find(offered.begin(), offered.end(), choice) != offered.end();

      if (!allowed) {
        std::string before = snapshot();
        auto r = resolve(id, choice);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is<error::BadRequest>());
        EXPECT_EQ(r.error().message(), "неверный запрос: такой выбор для этого конфликта недоступен");
        EXPECT_EQ(snapshot(), before);
        continue;
      }

      // A failure at the very last statement takes every earlier step back with it.
      exec(
          "CREATE TEMP TRIGGER refuse BEFORE UPDATE OF resolved_at ON conflicts BEGIN "
          "SELECT RAISE(ABORT, 'отказ'); END");
      std::string before = snapshot();
      // RAISE(ABORT) undoes the refused UPDATE alone and leaves the transaction's earlier changes
      // in place, so an equal snapshot shows that resolve rolled the whole transaction back.
      auto failed = resolve(id, choice);
      ASSERT_FALSE(failed.has_value());
      EXPECT_TRUE(failed.error().is<error::Db>()) << failed.error().message();
      EXPECT_EQ(snapshot(), before);
      // Dropped before the retry, which would be refused too, and before the next pair, whose
      // CREATE TRIGGER would find the name taken.
      exec("DROP TRIGGER refuse");

      auto r = resolve(id, choice);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(one<std::string>(fmt::format("SELECT resolution FROM conflicts WHERE id={}", id)),
                store::resolution_text(choice));
      EXPECT_GT(one<std::int64_t>(fmt::format("SELECT resolved_at FROM conflicts WHERE id={}", id)), 0);
      EXPECT_EQ(op_state(c.seq), choice == Resolution::KeepMine ? "pending" : "done");
      // The id named is the re-queued operation's for KeepMine and that of the copy's creation for
      // KeepBoth; KeepServer here queues nothing.
      EXPECT_EQ(r->op_id.has_value(), choice != Resolution::KeepServer);
      if (choice == Resolution::KeepBoth) {
        ASSERT_TRUE(r->copy.has_value());
        EXPECT_EQ(
            count("SELECT count(*) FROM ops WHERE entity_id=?1 AND operation='CREATE' AND state='pending'",
                  *r->copy),
            1);
      } else {
        EXPECT_EQ(r->copy, std::nullopt);
      }
      // KeepMine lets a page the node deleted live on. With KeepServer or KeepBoth the original
      // goes, and for KeepBoth the copy remains under its own id. AccessLost keeps its row here
      // because the conflict carries the node's copy; KeepServerOfAccessLost shows the other case.
      const bool row_gone = kind == ConflictKind::DeletedOnServer && choice != Resolution::KeepMine;
      EXPECT_EQ(count("SELECT count(*) FROM entities WHERE id=?1", c.id), row_gone ? 0 : 1);

      // Resolved once: a second call changes nothing and answers empty.
      std::string after = snapshot();
      auto again = resolve(id, choice);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, Resolved{});
      EXPECT_EQ(snapshot(), after);
    }
  }
}

TEST_F(ConflictResolve, UnknownConflict) {
  auto r = resolve(42, Resolution::KeepServer);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<error::NotFound>());
  EXPECT_EQ(r.error().get<error::NotFound>()->what, "конфликт 42");
}

// A conflict row can outlive its operation. Both choices still close the row: KeepMine leaves the
// local data alone, KeepServer writes the node's copy over it. With nothing to send again, the
// answer is empty even for KeepMine.
TEST_F(ConflictResolve, NoOperationLeftTouchesOnlyEntityAndRow) {
  struct Case {
    Resolution choice;
    Json data;  // the entity's data afterwards
  };
  const Case cases[] = {
      {Resolution::KeepMine, Json{{"parentId", "ws1"}, {"title", "Мой"}}},
      {Resolution::KeepServer, Json{{"title", "Сервер"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = fmt::format("p{}", ++n);
    auto conflict_id = conflict_of(page(id, ConflictKind::BothEdited).seq);
    exec("DELETE FROM ops");
    auto r = resolve(conflict_id, c.choice);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, Resolved{});
    EXPECT_EQ(text("SELECT resolution FROM conflicts WHERE entity_id=?1", id),
              store::resolution_text(c.choice));
    EXPECT_EQ(json_of("SELECT data FROM entities WHERE id=?1", id), c.data);
  }
}

// --- keep_mine ------------------------------------------------------------------------------------

TEST_F(ConflictResolve, KeepMineRequeuesWithTheNodeVersionAsBase) {
  put_all(*store_, {entity("PAGE", "p1", Json{{"a", 1}, {"b", 2}}, "ws1", "ws1", 3)});
  edit_locally("PAGE", "p1", Json{{"a", 1}, {"b", 7}});
  auto seq = add_op("PAGE", "p1", "UPDATE", Json{{"b", 7}});
  // Gives the fields values other than the cleared ones, so that their reset by KeepMine can be
  // seen.
  exec(fmt::format("UPDATE ops SET next_try_at=5, last_error='e', transfer='t' WHERE seq={}", seq));
  const std::string old_op_id = op(seq).op_id;
  // The node's copy has b, which the stored copy {"a":1,"b":2} also has, and c, which it lacks.
  // The merge takes b and passes over c: {"a":1,"b":3}.
  auto id = record(seq, ConflictKind::BothEdited, 17, Json{{"b", 3}, {"c", 4}});

  auto r = resolve(id, Resolution::KeepMine);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Op after = op(seq);
  EXPECT_EQ(after.state, store::OpState::Pending);
  EXPECT_EQ(after.attempts, 0);
  EXPECT_EQ(after.next_try_at, 0);
  EXPECT_EQ(after.last_error, std::nullopt);
  EXPECT_EQ(after.transfer, std::nullopt);
  // The entity was stored at version 3; 17 is the node's version in the conflict, so the operation
  // goes out as a change on top of that one.
  EXPECT_EQ(after.base_version, 17);
  EXPECT_NE(after.op_id, old_op_id);
  EXPECT_THAT(after.op_id,
              testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(r->op_id, after.op_id);
  EXPECT_EQ(r->copy, std::nullopt);
  // The node's copy is merged over the stored one's own members only.
  EXPECT_EQ(text("SELECT server_data FROM entities WHERE id=?1", "p1"), R"({"a":1,"b":3})");
  // The merge touches server_data alone: the change to send and the local data still say b is 7.
  EXPECT_EQ(after.data, (Json{{"b", 7}}));
  EXPECT_EQ(json_of("SELECT data FROM entities WHERE id=?1", "p1"), (Json{{"a", 1}, {"b", 7}}));
}

TEST_F(ConflictResolve, KeepMineStoresTheWholeNodeCopyWhenNoneWasKept) {
  exec(
      "INSERT INTO entities(entity_type,id,workspace_id,data,local_dirty,updated_at) "
      "VALUES('PAGE','p1','ws1','{\"b\":7}',1,1)");
  auto seq = add_op("PAGE", "p1", "UPDATE", Json{{"b", 7}});
  // The row was inserted without server_data, so there are no stored members to limit the merge
  // and c is kept as well. The conflict has no node version either, and the base version ends up
  // empty.
  auto id = record(seq, ConflictKind::BothEdited, std::nullopt, Json{{"c", 4}, {"b", 3}});
  ASSERT_TRUE(resolve(id, Resolution::KeepMine).has_value());
  EXPECT_EQ(text("SELECT server_data FROM entities WHERE id=?1", "p1"), R"({"b":3,"c":4})");
  EXPECT_EQ(op(seq).base_version, std::nullopt);
}

TEST_F(ConflictResolve, KeepMineOfARecordedWriteCarriesTheNodeCopyAsBefore) {
  put_all(*store_, {entity("PAGE", "p1", Json{{"title", "a"}}, "ws1", "ws1", 3)});
  // An HTTP operation holds a whole request. KeepMine leaves method, path and body as they were
  // and adds the node's copy beside them as "before".
  auto seq = add_op("PAGE", "p1", "HTTP",
                    Json{{"method", "PATCH"}, {"path", "/v1/pages/p1"}, {"body", {{"title", "b"}}}});
  auto id = record(seq, ConflictKind::BothEdited, 4, Json{{"title", "c"}, {"z", nullptr}});
  ASSERT_TRUE(resolve(id, Resolution::KeepMine).has_value());
  EXPECT_EQ(
      one<std::string>(fmt::format("SELECT data FROM ops WHERE seq={}", seq)),
      R"({"before":{"title":"c","z":null},"body":{"title":"b"},"method":"PATCH","path":"/v1/pages/p1"})");

  // A recorded write without data gets an object holding only "before".
  put_all(*store_, {entity("PAGE", "p2", Json{{"title", "a"}}, "ws1", "ws1", 3)});
  auto seq2 = add_op("PAGE", "p2", "HTTP");
  auto id2 = record(seq2, ConflictKind::BothEdited, 4, Json{{"title", "c"}});
  ASSERT_TRUE(resolve(id2, Resolution::KeepMine).has_value());
  EXPECT_EQ(one<std::string>(fmt::format("SELECT data FROM ops WHERE seq={}", seq2)),
            R"({"before":{"title":"c"}})");
}

// Sending my draft again would replace the node's text. When that text has words my draft lacks,
// KeepMine also puts it into a private copy.
TEST_F(ConflictResolve, KeepMineCopiesTheNodeTextMyDraftLacks) {
  struct Case {
    std::string_view what;
    Json server;
    bool copy;
  };
  // The first case has no plainText, so the words come from the HTML. In the second plainText is
  // there but blank; it is believed over the word in content, so there is nothing to copy.
  const Case cases[] = {
      {"other word", Json{{"title", "Заметка"}, {"content", "<p>слово</p>"}, {"version", 4}}, true},
      {"plain only white space", Json{{"title", "Заметка"}, {"content", "<p>слово</p>"}, {"plainText", "  "}},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = fmt::format("p{}", ++n);
    put_all(*store_, {entity("PAGE", id, Json{{"title", "Заметка"}}, "ws1", "ws1", 3)});
    // The node's "слово" and my "слова" differ in the last letter, so the node's word is not part
    // of my draft.
    auto seq =
        add_op("PAGE", id, "HTTP",
               Json{{"method", "PUT"},
                    {"path", "/v1/pages/" + id + "/draftContent"},
                    {"body", {{"draftContent", "<p>новые слова</p>"}, {"draftPlain", "новые слова"}}}});
    auto conflict_id = record(seq, ConflictKind::BothEdited, 4, c.server);
    auto r = resolve(conflict_id, Resolution::KeepMine);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->op_id, op(seq).op_id);
    if (!c.copy) {
      EXPECT_EQ(r->copy, std::nullopt);
      continue;
    }
    Json data = copy_data(*r);
    EXPECT_EQ(data["contentText"], "<p>слово</p>");
    EXPECT_EQ(data["content"], "<p>слово</p>");
    EXPECT_EQ(data["plainText"], "слово");
    EXPECT_FALSE(data.contains("version"));
    EXPECT_FALSE(data.contains("draftPlain"));
    ASSERT_TRUE(r->copy_name.has_value());
    EXPECT_TRUE(r->copy_name->starts_with("Заметка (с сервера, ")) << *r->copy_name;
    EXPECT_EQ(data["title"], *r->copy_name);
    // The copy's creation is queued, and the re-queued operation is not the copy's.
    EXPECT_EQ(count("SELECT count(*) FROM ops WHERE entity_id=?1 AND operation='CREATE'", *r->copy), 1);
    EXPECT_NE(op(seq).entity_id, *r->copy);
  }
}

// --- keep_server ----------------------------------------------------------------------------------

TEST_F(ConflictResolve, KeepServerSettlesEveryUnsentOperationOfTheEntity) {
  auto c = page("p1", ConflictKind::BothEdited);
  auto later = add_op("PAGE", "p1", "UPDATE", Json{{"x", 1}});
  auto failed = add_op("PAGE", "p1", "UPDATE", Json{{"y", 1}}, "failed");
  auto other = add_op("PAGE", "p2", "UPDATE", Json{{"y", 1}});
  exec("INSERT INTO details(entity_type,id,version,json,fetched_at) VALUES('PAGE','p1',3,'{}',1)");
  auto r = resolve(conflict_of(c.seq), Resolution::KeepServer);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, Resolved{});
  // The operation in conflict and the pending one are settled, with the reason as their error. The
  // failed one of the same entity and the one of p2 keep their state.
  for (auto seq : {c.seq, later}) {
    EXPECT_EQ(op_state(seq), "done");
    EXPECT_EQ(op_error(seq), "конфликт: взята версия сервера");
  }
  EXPECT_EQ(op_state(failed), "failed");
  EXPECT_EQ(op_state(other), "pending");
  // In SQL, || gives null as soon as one part is null, so the comparison also shows that no column
  // was left empty. name_lc follows the node's title, and 5 is the version from the conflict.
  EXPECT_EQ(one<std::string>("SELECT data||'/'||version||'/'||deleted||'/'||local_dirty||'/'||name_lc "
                             "FROM entities WHERE id='p1'"),
            R"({"title":"Сервер"}/5/0/0/сервер)");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM details"), 0);
}

TEST_F(ConflictResolve, KeepServerRecordsTheNodeContent) {
  struct Case {
    std::optional<std::string> server_blob;
    std::optional<std::string> local_blob;
    std::string want;  // version_key/blob/size/local of the contents row, then whether it is wanted
  };
  // A node file in the conflict wins whether or not the operation had a local one: version 17, its
  // blob, size 0, not local. Without it, a local blob in the operation empties the row and sets a
  // want: key in meta. With neither, the row stays as it was inserted, k/lb/9/1.
  const Case cases[] = {
      {"sb", std::nullopt, "17/sb/0/0/-"},
      {"sb", "lb", "17/sb/0/0/-"},
      // The node's file is not here yet: the rejected local file must not go on standing for it.
      {std::nullopt, "lb", "-/-/-/0/wanted"},
      {std::nullopt, std::nullopt, "k/lb/9/1/-"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = fmt::format("a{}", ++n);
    SCOPED_TRACE(id);
    put_all(*store_, {entity("ATTACHMENT", id, Json{{"fileName", "f.txt"}}, "ws1", "ws1", 3)});
    {
      auto lock = main_conn(*store_);
      ASSERT_TRUE(lock->execute("INSERT INTO contents(attachment_id,version_key,blob,size,local) "
                                "VALUES(?1,'k','lb',9,1)",
                                id)
                      .has_value());
    }
    auto seq = add_op("ATTACHMENT", id, "CONTENT", std::nullopt, "pending", c.local_blob);
    auto conflict_id = record(seq, ConflictKind::BothEdited, 17, Json{{"fileName", "f.txt"}},
                              c.server_blob ? std::optional<std::string_view>(*c.server_blob) : std::nullopt);
    ASSERT_TRUE(resolve(conflict_id, Resolution::KeepServer).has_value());
    // ?1 is used twice and bound once. coalesce turns the emptied columns into "-"; without it one
    // null would make the whole text null.
    EXPECT_EQ(text("SELECT coalesce(version_key,'-')||'/'||coalesce(blob,'-')||'/'||coalesce(size,'-')||'/'||"
                   "local||'/'||(CASE WHEN EXISTS(SELECT 1 FROM meta WHERE key='want:'||?1) THEN 'wanted' "
                   "ELSE '-' END) FROM contents WHERE attachment_id=?1",
                   id),
              c.want);
  }
}

TEST_F(ConflictResolve, KeepServerOfDeletedOnServerRemovesEveryLocalTrace) {
  // There is no node copy to return to, so the entity goes together with its detail and its
  // content, even a content row marked local.
  auto c = page("p1", ConflictKind::DeletedOnServer, std::nullopt);
  exec("INSERT INTO details(entity_type,id,version,json,fetched_at) VALUES('PAGE','p1',3,'{}',1)");
  exec("INSERT INTO contents(attachment_id,blob,size,local) VALUES('p1','b',1,1)");
  ASSERT_TRUE(resolve(conflict_of(c.seq), Resolution::KeepServer).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM entities WHERE id=?1", "p1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM contents WHERE attachment_id=?1", "p1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM details WHERE id=?1", "p1"), 0);
}

TEST_F(ConflictResolve, KeepServerOfAccessLost) {
  // With the node's copy the entity comes back as the node has it.
  auto with = page("p1", ConflictKind::AccessLost, Json{{"title", "Сервер"}});
  // Marked deleted first, so that deleted going back to 0 shows the restore.
  exec("UPDATE entities SET deleted=1 WHERE id='p1'");
  ASSERT_TRUE(resolve(conflict_of(with.seq), Resolution::KeepServer).has_value());
  EXPECT_EQ(one<std::string>("SELECT data||'/'||deleted||'/'||local_dirty FROM entities WHERE id='p1'"),
            R"({"title":"Сервер"}/0/0)");
  // Without it, the entity goes.
  auto without = page("p2", ConflictKind::AccessLost, std::nullopt);
  ASSERT_TRUE(resolve(conflict_of(without.seq), Resolution::KeepServer).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM entities WHERE id=?1", "p2"), 0);
}

TEST_F(ConflictResolve, KeepServerWithoutNodeCopyKeepsDataAndTakesVersion) {
  auto c = page("p1", ConflictKind::BothEdited, std::nullopt);
  // Without the node's copy there is no data to take over. The local data stays, but as the
  // settled state: the version becomes 5 from the conflict and the dirty flag is cleared.
  ASSERT_TRUE(resolve(conflict_of(c.seq), Resolution::KeepServer).has_value());
  EXPECT_EQ(one<std::string>("SELECT data||'/'||version||'/'||local_dirty FROM entities WHERE id='p1'"),
            R"({"parentId":"ws1","title":"Мой"}/5/0)");
}

// The mirror of KeepMineCopiesTheNodeTextMyDraftLacks: here the node's version replaces mine, so
// my draft goes into a copy when its words are not in the node's text.
TEST_F(ConflictResolve, KeepServerCopiesMyDraftTheNodeLacks) {
  struct Case {
    std::string_view what;
    std::string server_content;
    bool copy;
  };
  // Runs of white space count as one space, and being contained is enough: "два слова" is inside
  // "два слова и ещё", so nothing of mine is lost. "совсем другое" does not hold it.
  const Case cases[] = {
      {"same words, other spacing, more after", "<p>два   слова и ещё</p>", false},
      {"other words", "<p>совсем другое</p>", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = fmt::format("p{}", ++n);
    put_all(*store_,
            {entity("PAGE", id, Json{{"title", "Заметка"}, {"content", "<p>старое</p>"}}, "ws1", "ws1", 3)});
    auto seq = add_op("PAGE", id, "HTTP",
                      Json{{"method", "PUT"},
                           {"path", "/v1/pages/" + id + "/draftContent"},
                           {"body", {{"draftContent", "<p>два слова</p>"}, {"draftPlain", "два слова"}}}});
    auto conflict_id =
        record(seq, ConflictKind::BothEdited, 4, Json{{"title", "Заметка"}, {"content", c.server_content}});
    auto r = resolve(conflict_id, Resolution::KeepServer);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(op_state(seq), "done");
    if (!c.copy) {
      EXPECT_EQ(*r, Resolved{});
      continue;
    }
    Json data = copy_data(*r);
    EXPECT_EQ(data["contentText"], "<p>два слова</p>");
    EXPECT_EQ(data["content"], "<p>два слова</p>");
    EXPECT_EQ(data["plainText"], "два слова");
    ASSERT_TRUE(r->copy_name.has_value());
    EXPECT_TRUE(r->copy_name->starts_with("Заметка (мой компьютер, ")) << *r->copy_name;
    auto create_op_id =
        text("SELECT op_id FROM ops WHERE entity_id=?1 AND operation='CREATE' AND state='pending'", *r->copy);
    // Nothing of the original is sent again, so op_id names the copy's creation, unlike KeepMine,
    // where it names the re-queued operation.
    EXPECT_EQ(r->op_id, create_op_id);
    // The entity itself is the node's version.
    EXPECT_EQ(json_of("SELECT data FROM entities WHERE id=?1", id),
              (Json{{"title", "Заметка"}, {"content", c.server_content}}));
  }
}

// --- keep_both ------------------------------------------------------------------------------------

TEST_F(ConflictResolve, KeepBothOfAPageMakesAPrivateCopy) {
  put_all(*store_, {entity("PAGE", "p1", Json{{"title", "Отчёт"}}, "ws1", "ws1", 3)});
  // The local data is given members that tie it to the original or its sharing. The copy drops
  // them: none of isPublic, shared, publicConfig, createdBy, id and version appears in the
  // expected result.
  edit_locally("PAGE", "p1",
               Json{{"title", "Отчёт"},
                    {"rootId", "p1"},
                    {"isPublic", true},
                    {"shared", true},
                    {"publicConfig", {{"a", 1}}},
                    {"createdBy", "u2"},
                    {"id", "p1"},
                    {"version", 3},
                    {"body", "текст"}});
  auto seq = add_op("PAGE", "p1", "UPDATE", Json{{"body", "текст"}});
  auto id = record(seq, ConflictKind::BothEdited, 5, Json{{"title", "Сервер"}});
  auto r = resolve(id, Resolution::KeepBoth);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->copy.has_value());
  EXPECT_NE(*r->copy, "p1");
  EXPECT_THAT(*r->copy, testing::MatchesRegex("[0-9a-f-]{36}"));
  ASSERT_TRUE(r->copy_name.has_value());
  // MatchesRegex has to match the whole name, so the date and time end it. Hours and minutes are
  // joined by a hyphen, not a colon.
  EXPECT_THAT(*r->copy_name,
              testing::MatchesRegex("Отчёт \\(мой компьютер, [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}-[0-9]{2}\\)"));
  Json data = copy_data(*r);
  // rootId was p1, the page itself, which would tie the copy to the original; it becomes the
  // workspace ws1. The two inherit flags are added. The comparison is exact, so a member carried
  // over by mistake fails it.
  EXPECT_EQ(data, (Json{{"title", *r->copy_name},
                        {"rootId", "ws1"},
                        {"body", "текст"},
                        {"inheritAccess", true},
                        {"inheritRoles", true}}));
  EXPECT_EQ(text("SELECT workspace_id FROM ops WHERE entity_id=?1 AND operation='CREATE'", *r->copy), "ws1");
  EXPECT_EQ(text("SELECT op_id FROM ops WHERE entity_id=?1 AND operation='CREATE'", *r->copy), r->op_id);
  EXPECT_EQ(text("SELECT workspace_id FROM entities WHERE id=?1", *r->copy), "ws1");
  // The original holds the node's version; its operation is settled.
  EXPECT_EQ(op_error(seq), "конфликт: сохранены обе версии");
  EXPECT_EQ(one<std::string>("SELECT data||'/'||version||'/'||local_dirty FROM entities WHERE id='p1'"),
            R"({"title":"Сервер"}/5/0)");
  // A page of another root keeps it; a page without a title takes its name.
  put_all(*store_, {entity("PAGE", "p2", Json{{"name", "Имя"}, {"rootId", "r9"}}, "ws1", "ws1", 3)});
  // Here rootId is r9, not the page's own id, and so it is kept. The title is filled from the name
  // that the copy got, so both members are equal.
  auto seq2 = add_op("PAGE", "p2", "UPDATE", Json{{"x", 1}});
  auto r2 = resolve(record(seq2, ConflictKind::BothEdited, 4, std::nullopt), Resolution::KeepBoth);
  ASSERT_TRUE(r2.has_value());
  Json data2 = copy_data(*r2);
  EXPECT_EQ(data2["rootId"], "r9");
  EXPECT_EQ(data2["title"], data2["name"]);
  EXPECT_EQ(r2->copy_name, data2["name"].get<std::string>());
}

TEST_F(ConflictResolve, KeepBothOfAFileQueuesItsContentAndOwnerRole) {
  put_all(*store_,
          {entity("FOLDER", "f1", Json{{"name", "Папка"}}, "ws1", "ws1", 1),
           entity("ATTACHMENT", "a1", Json{{"fileName", "отчёт.docx"}, {"parentId", "f1"}}, "f1", "ws1", 3)});
  auto seq = add_op("ATTACHMENT", "a1", "CONTENT", Json{{"size", 3}}, "pending", "lb");
  auto r = resolve(record(seq, ConflictKind::BothEdited, 4, std::nullopt), Resolution::KeepBoth);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->copy.has_value());
  // The inner select fixes the order by seq, which group_concat then follows: the creation is
  // queued ahead of the content.
  EXPECT_EQ(text("SELECT group_concat(operation) FROM (SELECT operation FROM ops WHERE entity_id=?1 "
                 "AND state='pending' ORDER BY seq)",
                 *r->copy),
            "CREATE,CONTENT");
  EXPECT_EQ(text("SELECT blob FROM ops WHERE entity_id=?1 AND operation='CONTENT'", *r->copy), "lb");
  // The label goes before the extension, so the copy is still a .docx: "отчёт (мой компьютер,
  // ...).docx".
  EXPECT_TRUE(r->copy_name->starts_with("отчёт (мой компьютер, ")) << *r->copy_name;
  EXPECT_TRUE(r->copy_name->ends_with(").docx"));
  Json data = copy_data(*r);
  EXPECT_EQ(data["parentType"], "FOLDER");
  // A copied file gets two rows of its own for roles and permissions, and an entry in perms that
  // has the copy's id as workspace_id.
  EXPECT_EQ(count("SELECT count(*) FROM entities WHERE entity_type IN ('ROLE','PERMISSION') AND parent_id=?1",
                  *r->copy),
            2);
  EXPECT_EQ(text("SELECT role FROM perms WHERE workspace_id=?1", *r->copy), "mO");

  // A folder's copy gets no owner role.
  put_all(*store_, {entity("FOLDER", "f2", Json{{"name", "Вторая"}, {"parentId", "ws1"}}, "ws1", "ws1", 1)});
  auto seq2 = add_op("FOLDER", "f2", "UPDATE", Json{{"name", "Моя"}});
  auto r2 = resolve(record(seq2, ConflictKind::BothEdited, 4, std::nullopt), Resolution::KeepBoth);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM entities WHERE entity_type IN ('ROLE','PERMISSION') AND parent_id=?1",
                  *r2->copy),
            0);
  // The same member takes a word for a file and a number for a folder: "FOLDER" above, 1 here for
  // the workspace as parent.
  EXPECT_EQ(copy_data(*r2)["parentType"], 1);
}

TEST_F(ConflictResolve, KeepBothRehomesWhatLostItsParent) {
  struct Case {
    std::string type;
    std::string parent;  // the copy's "parentId" in the local data
    bool parent_exists;
    Json parent_id;
    Json parent_type;
  };
  // A parent without a row is replaced by the workspace, ws1, while f9, which has one, is kept.
  // The type follows the new parent in the form the copied type uses: "WORKSPACE" for a file, 1
  // for a folder. In the last case the parent is the workspace itself, for which no row is needed.
  const Case cases[] = {
      {"ATTACHMENT", "gone", false, "ws1", "WORKSPACE"},
      {"FOLDER", "gone", false, "ws1", 1},
      {"ATTACHMENT", "f9", true, "f9", "FOLDER"},
      {"FOLDER", "ws1", false, "ws1", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = fmt::format("e{}", ++n);
    SCOPED_TRACE(id);
    if (c.parent_exists) put_all(*store_, {entity("FOLDER", c.parent, Json{{"name", "p"}}, "ws1", "ws1", 1)});
    put_all(*store_,
            {entity(c.type, id, Json{{"name", "Вещь"}, {"parentId", c.parent}}, c.parent, "ws1", 3)});
    auto seq = add_op(c.type, id, "UPDATE", Json{{"name", "Моя"}});
    auto r =
        resolve(record(seq, ConflictKind::DeletedOnServer, std::nullopt, std::nullopt), Resolution::KeepBoth);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    Json data = copy_data(*r);
    EXPECT_EQ(data["parentId"], c.parent_id);
    EXPECT_EQ(data["parentType"], c.parent_type);
    EXPECT_EQ(count("SELECT count(*) FROM entities WHERE id=?1", id), 0);
  }
}

TEST_F(ConflictResolve, CopyTakesItsParentTypeFromTheParentRow) {
  put_all(*store_, {entity("PROJECT", "pr1", Json{{"name", "Проект"}}, "ws1", "ws1", 1),
                    entity("TASK", "t1", Json{{"name", "Задача"}}, "pr1", "ws1", 1)});
  struct Case {
    std::string type;
    std::string parent;
    std::optional<Json> server;
    Json want;
  };
  // Pages write the parent's type as a number, 3 for a project and 5 for a task, files as a word.
  // "attachment" in lower case shows that the type is matched regardless of case. In the last case
  // the node's copy has a parentType, and it wins over the 3 that the row of pr1 would give.
  const Case cases[] = {
      {"PAGE", "pr1", std::nullopt, 3},
      {"ATTACHMENT", "pr1", std::nullopt, "PROJECT"},
      {"attachment", "t1", std::nullopt, "PROJECTTASK"},
      {"PAGE", "t1", std::nullopt, 5},
      {"PAGE", "pr1", Json{{"parentType", "FORM"}, {"name", "x"}}, "FORM"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = fmt::format("e{}", ++n);
    SCOPED_TRACE(id);
    put_all(*store_,
            {entity(c.type, id, Json{{"name", "Вещь"}, {"parentId", c.parent}}, c.parent, "ws1", 3)});
    auto seq = add_op(c.type, id, "UPDATE", Json{{"name", "Моя"}});
    auto r = resolve(record(seq, ConflictKind::BothEdited, 4, c.server), Resolution::KeepBoth);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(copy_data(*r)["parentType"], c.want);
  }
}

TEST_F(ConflictResolve, CopyOfARecordedWrite) {
  // A draft write: the draft goes into the copy's text members.
  put_all(*store_, {entity("PAGE", "p1", Json{{"title", "Т"}, {"content", "<p>старое</p>"}}, "ws1", "ws1", 3),
                    entity("PAGE", "p2", Json{{"title", "Т"}}, "ws1", "ws1", 3)});
  // p1 has a content member and p2 has none: content is rewritten in the copy where the page had
  // it and is not added where it was missing.
  for (std::string id : {"p1", "p2"}) {
    auto seq = add_op("PAGE", id, "HTTP",
                      Json{{"method", "PUT"},
                           {"path", "/v1/pages/" + id + "/draftContent"},
                           {"body", {{"draftContent", "<p>черновик</p>"}, {"draftPlain", "черновик"}}}});
    auto r = resolve(record(seq, ConflictKind::BothEdited, 4, std::nullopt), Resolution::KeepBoth);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    Json data = copy_data(*r);
    EXPECT_EQ(data["contentText"], "<p>черновик</p>");
    EXPECT_EQ(data["plainText"], "черновик");
    EXPECT_EQ(data.contains("content"), id == "p1");
    if (id == "p1") {
      EXPECT_EQ(data["content"], "<p>черновик</p>");
    }
  }
  // A comment edit: the node's member name, without mentions and the collaboration source.
  put_all(*store_, {entity("COMMENT", "c1", Json{{"text", "старый"}, {"parentId", "p2"}}, "p2", "ws1", 3)});
  // The body calls the text newText, the entity calls it text. The copy takes the new value under
  // the entity's name, so "старый" becomes "новый" and newText does not appear beside it.
  auto seq = add_op(
      "COMMENT", "c1", "HTTP",
      Json{{"method", "PATCH"},
           {"path", "/v1/comments/c1"},
           {"body", {{"newText", "новый"}, {"mentions", {"u"}}, {"collabSource", "x"}, {"id", "c1"}}}});
  auto r = resolve(record(seq, ConflictKind::BothEdited, 4, std::nullopt), Resolution::KeepBoth);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Json data = copy_data(*r);
  EXPECT_EQ(data["text"], "новый");
  EXPECT_FALSE(data.contains("newText"));
  EXPECT_FALSE(data.contains("mentions"));
  EXPECT_FALSE(data.contains("collabSource"));
  // The parent p2 is a page, which a comment gives as 2.
  EXPECT_EQ(data["parentType"], 2);
}

TEST_F(ConflictResolve, AFailingCopyLeavesNothingBehind) {
  auto c = page("p1", ConflictKind::BothEdited);
  // The trigger refuses just the insert that queues a creation, so resolve gets as far as the copy
  // before it fails.
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON ops WHEN NEW.operation='CREATE' BEGIN "
      "SELECT RAISE(ABORT, 'отказ'); END");
  std::string before = snapshot();
  auto r = resolve(conflict_of(c.seq), Resolution::KeepBoth);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(op_state(c.seq), "conflict");
}

}  // namespace
}  // namespace q7::sync::test
