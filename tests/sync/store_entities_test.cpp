// Entities and the id map: reads, lists, trash roots, the node's versioned writes, soft deletes,
// workspace filling and purges.
#include "store_fixture.h"
#include "sync/store/sql.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace q7::sync::test {
namespace {

class Entities : public StoreTest {
 protected:
  // Unwraps the store's answer: a database error fails the test and then reads as absent, so
  // callers only have to tell a present entity from a missing one.
  std::optional<Entity> get(std::string_view type, std::string_view id) {
    auto e = store_->entities().entity(type, id);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(e.has_value()) << e.error().message();
    return e ? *e : std::nullopt;
  }
  // Used where the order of a result is not part of what is checked. The argument is a copy, so
  // the caller's list keeps its order.
  std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }

};

// Entities are stored under the server's id, and the plain read follows the id map from a local
// one. The page returned carries the server's id, not the one that was asked for.
TEST_F(Entities, ReadsThroughTheIdMap) {
  put_all(*store_, {entity("PAGE", "srv-1", Json{{"name", "P"}})});
  exec("INSERT INTO idmap(local_id, server_id) VALUES('local-1','srv-1')");

  auto page = get("PAGE", "local-1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->id, "srv-1");
  // The read inside a transaction takes the id literally. The call succeeds, which is the outer
  // value, but finds nothing, which is the inner one; a caller holding a local id has to resolve
  // it first.
  auto in_tx = store_->with_tx([&](store::Tx& tx) { return store_->entities().entity_tx(tx, "PAGE", "local-1"); });
  ASSERT_TRUE(in_tx.has_value());
  EXPECT_FALSE(in_tx->has_value());

  // A local id without a mapping comes back unchanged instead of as an error, so callers can pass
  // along ids that the server does not know yet.
  EXPECT_EQ(store_->entities().resolve_id("local-1").value(), "srv-1");
  EXPECT_EQ(store_->entities().resolve_id("local-2").value(), "local-2");
  EXPECT_FALSE(get("PAGE", "missing"));
}

TEST_F(Entities, ResolveTouchesTheDatabaseOnlyForLocalIds) {
  // With the id map gone, a lookup would fail; ids that cannot be local never look.
  exec("DROP TABLE idmap");
  // Only ids starting with exactly "local-" are looked up. "local" lacks the dash, "srv-local-1"
  // has the prefix in the wrong place and "LOCAL-1" has the wrong case.
  for (std::string_view id : {"local", "", "srv-local-1", "LOCAL-1"}) {
    auto r = store_->entities().resolve_id(id);
    ASSERT_TRUE(r.has_value()) << id;
    EXPECT_EQ(*r, id);
  }
  // This id has the prefix, so the missing table is reached. The failure is passed on as a
  // database error and not hidden by returning the id unresolved.
  auto local = store_->entities().resolve_id("local-x");
  ASSERT_FALSE(local.has_value());
  EXPECT_TRUE(local.error().is<error::Db>());
}

// A server copy is refused only if both versions are known and the incoming one is lower. An
// accepted copy replaces the whole row, the local edit and its dirty flag included.
TEST_F(Entities, TheNodesVersionDecides) {
  put_all(*store_, {entity("PAGE", "p", Json{{"title", "Пять"}}, "f", "w", 5)});
  // The flag is set by hand to show which writes clear it: the refused one must not, the accepted
  // one must.
  exec("UPDATE entities SET local_dirty=1");

  // Version 4 is below the stored 5. The copy also brings another parent and a deletion, so the
  // checks prove that it is refused as a whole, server_data included, and not column by column.
  put_all(*store_, {entity("PAGE", "p", Json{{"title", "Четыре"}}, "g", "w", 4, true)});
  auto older = get("PAGE", "p");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->data["title"], "Пять");
  EXPECT_EQ(older->version, 5);
  EXPECT_EQ(older->parent_id, "f");
  EXPECT_TRUE(older->local_dirty);
  EXPECT_FALSE(older->deleted);
  EXPECT_EQ(one<std::string>("SELECT server_data FROM entities WHERE id='p'"), R"({"title":"Пять"})");

  // An equal version is accepted: 5 over 5 replaces the title, recomputes name_lc and clears
  // local_dirty. This is how the same version can be delivered again to reset a row.
  put_all(*store_, {entity("PAGE", "p", Json{{"title", "Снова пять"}}, "f", "w", 5)});
  auto same = get("PAGE", "p");
  EXPECT_EQ(same->data["title"], "Снова пять");
  EXPECT_FALSE(same->local_dirty);
  EXPECT_EQ(one<std::string>("SELECT name_lc FROM entities WHERE id='p'"), "снова пять");

  // A copy without a version is written too, and what it lacks becomes NULL: the old version 5,
  // parent "f" and workspace "w" are not carried over. data and server_data again hold the same
  // text.
  put_all(*store_,
          {entity("PAGE", "p", Json{{"name", "Без версии"}}, std::nullopt, std::nullopt, std::nullopt)});
  auto unversioned = get("PAGE", "p");
  EXPECT_EQ(unversioned->data, Json({{"name", "Без версии"}}));
  EXPECT_FALSE(unversioned->version);
  EXPECT_FALSE(unversioned->parent_id);
  EXPECT_FALSE(unversioned->workspace_id);
  EXPECT_EQ(one<std::string>("SELECT data||'|'||server_data FROM entities WHERE id='p'"),
            R"({"name":"Без версии"}|{"name":"Без версии"})");

  // Had the old 5 survived the previous write, version 2 would be refused here.
  put_all(*store_, {entity("PAGE", "p", Json{{"name", "Любая"}}, std::nullopt, std::nullopt, 2)});
  EXPECT_EQ(get("PAGE", "p")->version, 2);  // no stored version: any version writes
}

// Every row the node's copies leave behind, the search's and the task list's side tables included,
// as text; the write times aside, which differ from one store to another.
std::vector<std::string> written_rows(Store& store) {
  // The named variable keeps the lock object alive until the function returns, so the connection
  // stays held while the rows are read.
  auto lock = main_conn(store);
  std::vector<std::string> out;
  // The first column tags the source table: e, d, f, t or k. Row ids are part of the result, so
  // two stores are equal only if they also assigned the same ids. Nullable columns become "-"
  // because joining with NULL would blank the whole text.
  auto ok = lock.conn().for_each(
      "SELECT 'e', CAST(rowid AS TEXT), entity_type || id || coalesce(workspace_id,'-') || coalesce(parent_id,'-') || "
      "coalesce(name_lc,'-') || coalesce(version,'-') || data || deleted || local_dirty || coalesce(server_data,'-') "
      "FROM entities "
      "UNION ALL SELECT 'd', CAST(doc AS TEXT), entity_type || id || entity_rowid || live || coalesce(name_lc,'-') || deleted "
      "FROM search_docs "
      "UNION ALL SELECT 'f', CAST(rowid AS TEXT), coalesce(name,'-') || coalesce(key,'-') FROM search_fts "
      "UNION ALL SELECT 't', id, coalesce(parent_id,'-') || deleted || coalesce(project_id,'-') || "
      "coalesce(sort_order,'-') || data_valid || coalesce(fields,'-') || coalesce(name_lc,'-') || coalesce(stats,'-') "
      "FROM task_index "
      "UNION ALL SELECT 'k', CAST(kind AS TEXT), id || key FROM task_keys ORDER BY 1, 2, 3",
      [&](const kernel::db::Row& row) {
        // The values are dereferenced without a check, which relies on none of the three columns
        // being NULL; the coalesce calls in the query see to that.
        out.push_back(*row.get<std::string>(0) + "|" + *row.get<std::string>(1) + "|" + *row.get<std::string>(2));
      });
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message);
  return out;
}

TEST_F(Entities, ARunOfNodeCopiesWritesWhatOneByOneWrites) {
  // Longer than one statement takes, with the same entity several times, older and newer versions,
  // a stored newer version, deletions, rows without a version, tasks with keys and system folders.
  std::vector<Entity> run;
  // Two full statements' worth plus seven rows, so that full and partly filled ones both occur.
  // The ids repeat after 40 entries: 0 and 40 are both "e0". As 40 is a multiple of 5, an id keeps
  // its entity type in every repetition.
  for (int i = 0; i < 2 * static_cast<int>(store::Entities::kRemoteRowsPerStatement) + 7; ++i) {
    const std::string id = fmt::format("e{}", i % 40);
    // Every eleventh row has no version. The others get 1 plus the remainder of i * 7 by 5, so 1
    // to 5: i = 1 gives 3 and i = 2 gives 5. A versioned e3 gets 1, which is below the 9 stored
    // beforehand.
    const std::optional<std::int64_t> version =
        i % 11 == 0 ? std::nullopt : std::optional<std::int64_t>(i % 40 == 3 ? 1 : 1 + i * 7 % 5);
    if (i % 5 == 0) {
      run.push_back(entity("PROJECTTASK", id,
                           Json{{"title", fmt::format("Задача {}", i)}, {"key", fmt::format("T-{}", i % 7)},
                                {"projectId", "p1"}, {"sortOrder", i}, {"status", "open"}},
                           "p1", "w", version, i % 3 == 0));
    } else {
      // Multiples of 13 get a system name, except those that are also multiples of 5: 13 and 26
      // do, while 65 has already become a task.
      run.push_back(entity("FOLDER", id, Json{{"name", i % 13 == 0 ? "_system.x" : fmt::format("Папка {}", i)}},
                           "w", "w", version, i % 17 == 0));
    }
  }
  auto batched = open_store(dir_ / "batched.db");
  ASSERT_TRUE(batched);
  // Both stores start from the same newer e3, which the run's version 1 must not replace. Seeding
  // only one of them would make the row comparison fail for a reason unrelated to batching.
  for (Store* s : {store_.get(), batched.get()}) {
    put_all(*s, {entity("FOLDER", "e3", Json{{"name", "stored newer"}}, "w", "w", 9)});
  }
  put_all(*store_, run);
  std::vector<std::string> texts;
  std::vector<std::optional<std::string>> names;
  std::vector<store::EntityText> rows;
  // With the space reserved, adding elements does not move the earlier ones, so references to
  // texts.back() and names.back() taken in one pass stay valid in later passes. Without it a
  // reallocation would leave them dangling.
  texts.reserve(run.size());
  names.reserve(run.size());
  for (const Entity& e : run) {
    texts.push_back(kernel::json::dump(e.data));
    names.push_back(store::entity_name(e.data));
    rows.push_back(store::EntityText::of(e, texts.back(), names.back()));
  }
  auto done = batched->with_tx([&](store::Tx& tx) { return batched->entities().put_remote_entities_tx(tx, rows); });
  ASSERT_TRUE(done.has_value()) << done.error().message();

  const auto expected = written_rows(*store_);
  EXPECT_EQ(written_rows(*batched), expected);
  // Guards against an empty success: two equal lists prove nothing about tasks unless at least one
  // task_index row is among them.
  EXPECT_GT(std::count_if(expected.begin(), expected.end(), [](const std::string& r) { return r.starts_with("t|"); }), 0);
  EXPECT_EQ(get("FOLDER", "e3")->version, 9);
}

TEST_F(Entities, SoftDeletesStayReadableButLeaveTheLists) {
  // The names mix upper and lower case on purpose. By code point "Бета" would sort before "альфа",
  // since Cyrillic capitals come first; the lower-cased names give "альфа", then "бета". "n" has
  // no name and leads because SQLite sorts NULL first.
  put_all(*store_, {
                       entity("PAGE", "b", Json{{"name", "Бета"}}, "f", "w"),
                       entity("PAGE", "a", Json{{"name", "альфа"}}, "f", "w"),
                       entity("PAGE", "n", Json{{"x", 1}}, "f", "w"),
                       entity("PAGE", "gone", Json{{"name", "А"}}, "f", "w", std::nullopt, true),
                       entity("PAGE", "top", Json{{"name", "Верх"}}, std::nullopt, "w"),
                       entity("PAGE", "other", Json{{"name", "в"}}, "g", "w2"),
                       entity("FOLDER", "f", Json{{"name", "Папка"}}, std::nullopt, "w"),
                   });
  auto children = store_->entities().children("PAGE", "f");
  ASSERT_TRUE(children.has_value());
  EXPECT_EQ(ids_of(*children), (std::vector<std::string>{"n", "a", "b"}));  // by name_lc, NULL first

  // An absent parent means entities that have none, not entities of any parent. Folder "f" has no
  // parent either but is excluded by its type.
  auto top = store_->entities().children("PAGE", std::nullopt);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(ids_of(*top), std::vector<std::string>{"top"});

  auto in_w = store_->entities().list("PAGE", "w");
  ASSERT_TRUE(in_w.has_value());
  EXPECT_EQ(ids_of(*in_w), (std::vector<std::string>{"n", "a", "b", "top"}));
  // Here an absent workspace means no filter, unlike the absent parent above. Of the six pages
  // only "gone" is left out, which makes five.
  auto everywhere = store_->entities().list("PAGE", std::nullopt);
  ASSERT_TRUE(everywhere.has_value());
  EXPECT_EQ(everywhere->size(), 5u);

  // Reading by id does not filter on the deletion: the row is returned with its flag set, and the
  // caller has to look at it.
  auto gone = get("PAGE", "gone");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->deleted);
}

TEST_F(Entities, ChildrenOfAnyType) {
  // One child of each type hangs below "f", plus a deleted page and one under another parent, so
  // each reason for leaving a row out has its own example.
  put_all(*store_, {
                       entity("PAGE", "page", Json::object(), "f"),
                       entity("FOLDER", "sub", Json::object(), "f"),
                       entity("ATTACHMENT", "file", Json::object(), "f"),
                       entity("ROLE", "role", Json::object(), "f"),
                       entity("PERMISSION", "perm", Json::object(), "f"),
                       entity("COMMENT", "comment", Json::object(), "f"),
                       entity("ATTACHMENTPERMISSION", "ap", Json::object(), "f"),
                       entity("PAGE", "deleted", Json::object(), "f", std::nullopt, std::nullopt, true),
                       entity("PAGE", "elsewhere", Json::object(), "g"),
                   });
  auto without = store_->entities().children_any("f", false);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(sorted(ids_of(*without)), (std::vector<std::string>{"page", "sub"}));
  // The flag adds attachments and nothing else. Roles, permissions, comments and attachment
  // permissions stay out in both calls, although their parent is "f" as well.
  auto with = store_->entities().children_any("f", true);
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(sorted(ids_of(*with)), (std::vector<std::string>{"file", "page", "sub"}));
}

TEST_F(Entities, TrashRoots) {
  // A trash root is a deleted entity whose parent is not itself a deleted item of the tree;
  // whatever lies below a deleted folder is reached through that folder. Comments, favorites and
  // roles do not appear as roots even when deleted.
  put_all(*store_, {
                       entity("WORKSPACE", "w", Json::object()),
                       entity("FOLDER", "f", Json::object(), "w", "w"),
                       entity("PAGE", "deleted-in-f", Json::object(), "f", "w", std::nullopt, true),
                       entity("FOLDER", "sub", Json::object(), "f", "w", std::nullopt, true),
                       entity("PAGE", "deleted-in-sub", Json::object(), "sub", "w", std::nullopt, true),
                       entity("COMMENT", "c", Json::object(), "f", "w", std::nullopt, true),
                       entity("FAVORITE", "fav", Json::object(), "f", "w", std::nullopt, true),
                       entity("PAGE", "live", Json::object(), "f", "w"),
                       entity("FOLDER", "deep", Json::object(), "f", "w"),
                       entity("PAGE", "deleted-deep", Json::object(), "deep", "w", std::nullopt, true),
                       entity("PAGE", "orphan", Json::object(), "nowhere", "w", std::nullopt, true),
                       // An access row is never a parent: below a deleted ROLE the page counts as a root.
                       entity("ROLE", "r1", Json::object(), "x", "w", std::nullopt, true),
                       entity("PAGE", "under-role", Json::object(), "r1", "w", std::nullopt, true),
                       entity("PAGE", "other-ws", Json::object(), "z", "w2", std::nullopt, true),
                   });
  // For a folder only direct children count. "deleted-in-sub" is covered by "sub", and
  // "deleted-deep" belongs to the live folder "deep", so neither is listed here.
  auto folder = store_->entities().trash_tops("f", "FOLDER");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(sorted(ids_of(*folder)), (std::vector<std::string>{"deleted-in-f", "sub"}));

  // For a workspace the rows are picked by workspace at any depth, so "deleted-deep" joins in.
  // "orphan" counts because its parent does not exist, and "other-ws" is out because it belongs to
  // w2.
  auto ws = store_->entities().trash_tops("w", "WORKSPACE");
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(sorted(ids_of(*ws)),
            (std::vector<std::string>{"deleted-deep", "deleted-in-f", "orphan", "sub", "under-role"}));

  // The type selects the rule. Asked as a folder, "w" has only the live "f" as a direct child, so
  // the result is empty although the workspace does have trash.
  auto not_ws = store_->entities().trash_tops("w", "FOLDER");
  ASSERT_TRUE(not_ws.has_value());
  EXPECT_TRUE(not_ws->empty());
}

TEST_F(Entities, AccessLostAndChildBlobs) {
  exec(
      "INSERT INTO conflicts(entity_type,entity_id,kind,created_at) VALUES('PAGE','a','access_lost',1),"
      "('PAGE','b','access_lost',1),('PAGE','c','both_edited',1)");
  // Each id now tests one condition: "a" is open, "b" has the right kind but is resolved, "c" is
  // open with another kind, and "zz" has no conflict. Only the first reports lost access.
  exec("UPDATE conflicts SET resolved_at=2 WHERE entity_id='b'");
  EXPECT_TRUE(store_->conflicts().access_lost("a").value());
  EXPECT_FALSE(store_->conflicts().access_lost("b").value());
  EXPECT_FALSE(store_->conflicts().access_lost("c").value());
  EXPECT_FALSE(store_->conflicts().access_lost("zz").value());

  put_all(*store_, {
                       entity("ATTACHMENT", "f1", Json::object(), "p"),
                       entity("ATTACHMENT", "f2", Json::object(), "p"),
                       entity("ATTACHMENT", "f3", Json::object(), "p", std::nullopt, std::nullopt, true),
                       entity("ATTACHMENT", "f4", Json::object(), "q"),
                   });
  // Only f1 meets every condition. f2 has a contents row without a blob, f3 is deleted although it
  // has one, and f4 hangs below another parent.
  exec(
      "INSERT INTO contents(attachment_id,blob,local) "
      "VALUES('f1','h1',0),('f2',NULL,0),('f3','h3',0),('f4','h4',1)");
  auto blobs = store_->entities().child_blobs("p");
  ASSERT_TRUE(blobs.has_value());
  EXPECT_EQ(*blobs, (std::vector<store::ChildBlob>{{"f1", "h1"}}));
}

TEST_F(Entities, MergeIntoTheNodesCopy) {
  put_all(*store_, {entity("PAGE", "p", Json::parse(R"({"a":{"y":2},"b":3})"))});
  // The local data is made different from the server's copy, so the check on data below can show
  // that a merge leaves the local side alone.
  exec("UPDATE entities SET data='{\"local\":true}' WHERE id='p'");
  // The merge works on top-level keys only. "a" is replaced as a whole, so {"y":2} is lost and not
  // combined with {"x":1}; "b" is kept; and null is stored as a value where a JSON merge patch
  // would remove the key.
  ASSERT_TRUE(store_->entities().merge_server_data("PAGE", "p", Json::parse(R"({"a":{"x":1},"c":null})")).has_value());
  EXPECT_EQ(one<std::string>("SELECT server_data FROM entities WHERE id='p'"),
            R"({"a":{"x":1},"b":3,"c":null})");
  EXPECT_EQ(one<std::string>("SELECT data FROM entities WHERE id='p'"), R"({"local":true})");

  // Three rows whose server copy cannot be merged into: absent, not valid JSON, and valid but an
  // array. Together with an id that has no row, each is skipped with success, and nothing is
  // created or overwritten.
  exec(
      "INSERT INTO entities(entity_type,id,data,updated_at,server_data) VALUES('PAGE','n','{}',1,NULL),"
      "('PAGE','bad','{}',1,'{'),('PAGE','arr','{}',1,'[1]')");
  for (std::string_view id : {"n", "bad", "arr", "missing"}) {
    EXPECT_TRUE(store_->entities().merge_server_data("PAGE", id, Json::parse(R"({"z":1})")).has_value()) << id;
  }
  // The pattern looks for the merged key in every stored server copy, so a write to any of the
  // rows would be counted.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM entities WHERE server_data LIKE '%\"z\"%'"), 0);
  // An empty patch succeeds and leaves the stored text as it is.
  EXPECT_TRUE(store_->entities().merge_server_data("PAGE", "p", Json::object()).has_value());
  EXPECT_EQ(one<std::string>("SELECT server_data FROM entities WHERE id='p'"),
            R"({"a":{"x":1},"b":3,"c":null})");
}

TEST_F(Entities, WorkspacesFilledDownTheChain) {
  // Only "f1" sits directly below the workspace. "f2" gets its value through "f1" and "page"
  // through "f2", so the whole chain has to be followed. "self" is its own parent and must not
  // make that loop forever.
  put_all(*store_, {
                       entity("PAGE", "page", Json::object(), "f2"),
                       entity("FOLDER", "f2", Json::object(), "f1"),
                       entity("FOLDER", "f1", Json::object(), "w"),
                       entity("WORKSPACE", "w", Json::object()),
                       entity("PAGE", "lost", Json::object(), "nowhere"),
                       entity("PAGE", "self", Json::object(), "self"),
                   });
  auto filled = store_->with_tx([&](store::Tx& tx) { return store_->entities().fill_workspaces_tx(tx); });
  ASSERT_TRUE(filled.has_value());
  // page, f2 and f1 are filled. The workspace row itself keeps NULL, so it is not among the rows
  // counted as belonging to "w".
  EXPECT_EQ(*filled, 3);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM entities WHERE workspace_id='w'"), 3);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM entities WHERE workspace_id IS NULL"),
            3);  // w, lost, self
  // A repeat finds nothing to do: the rows that are still NULL cannot be resolved and are not
  // counted as filled.
  auto again = store_->with_tx([&](store::Tx& tx) { return store_->entities().fill_workspaces_tx(tx); });
  EXPECT_EQ(again.value(), 0);
}

TEST_F(Entities, PurgeSubtreeKeepsLocalEdits) {
  // "sub" is deleted but still has children, so the purge must walk through deleted folders too,
  // or "file" and "mine" would be left behind.
  put_all(*store_, {
                       entity("FOLDER", "root", Json::object(), "w", "w"),
                       entity("PAGE", "clean", Json::object(), "root", "w"),
                       entity("PAGE", "dirty", Json::object(), "root", "w"),
                       entity("FOLDER", "sub", Json::object(), "root", "w", std::nullopt, true),
                       entity("ATTACHMENT", "file", Json::object(), "sub", "w"),
                       entity("ATTACHMENT", "mine", Json::object(), "sub", "w"),
                       entity("PAGE", "outside", Json::object(), "w", "w"),
                   });
  // An entity with an unsent edit is spared along with its details and served rows, even though
  // its parent "root" is removed.
  exec("UPDATE entities SET local_dirty=1 WHERE id='dirty'");
  exec(
      "INSERT INTO details(entity_type,id,json,fetched_at) "
      "VALUES('PAGE','clean','{}',1),('PAGE','dirty','{}',1),"
      "('PAGE','outside','{}',1)");
  // The id "clean@window" is not the id of any entity. It shows that served rows are removed by
  // exact id, so this one outlives the purge of "clean".
  exec(
      "INSERT INTO served(entity_type,id,json,at) VALUES('PAGE','clean','{}',1),('PAGE','dirty','{}',1),"
      "('PAGE','clean@window','{}',1)");
  exec("INSERT INTO contents(attachment_id,blob,local) VALUES('file','h1',0),('mine','h2',1)");

  auto purged = store_->with_tx([&](store::Tx& tx) { return store_->entities().purge_subtree_tx(tx, "root"); });
  ASSERT_TRUE(purged.has_value()) << purged.error().message();
  EXPECT_EQ(*purged, 5);  // root, clean, sub, file, mine
  EXPECT_EQ(one<std::string>("SELECT group_concat(id) FROM (SELECT id FROM entities ORDER BY id)"),
            "dirty,outside");
  EXPECT_EQ(one<std::string>("SELECT group_concat(id) FROM (SELECT id FROM details ORDER BY id)"),
            "dirty,outside");
  EXPECT_EQ(one<std::string>("SELECT group_concat(id) FROM (SELECT id FROM served ORDER BY id)"),
            "clean@window,dirty");
  // The row of "file" goes, while "mine" stays because it is marked local, even though its entity
  // was purged: the blob may be the only copy of a local file.
  EXPECT_EQ(one<std::string>("SELECT group_concat(attachment_id) FROM contents"), "mine");
}

TEST_F(Entities, PurgeWorkspace) {
  // The rows are chosen by workspace and not by walking down from a parent, so attachment "f"
  // below page "a" is included. "c" in workspace "v" is the control.
  put_all(*store_, {
                       entity("PAGE", "a", Json::object(), "w", "w"),
                       entity("PAGE", "b", Json::object(), "w", "w"),
                       entity("ATTACHMENT", "f", Json::object(), "a", "w"),
                       entity("PAGE", "c", Json::object(), "v", "v"),
                   });
  exec("UPDATE entities SET local_dirty=1 WHERE id='b'");
  exec("INSERT INTO details(entity_type,id,json,fetched_at) VALUES('PAGE','a','{}',1),('PAGE','c','{}',1)");
  exec("INSERT INTO contents(attachment_id,blob,local) VALUES('f','h',0)");
  auto purged = store_->with_tx([&](store::Tx& tx) { return store_->entities().purge_workspace_tx(tx, "w"); });
  ASSERT_TRUE(purged.has_value());
  // Only "a" and "f" are removed and counted; "b" is held back by its unsent edit. The contents
  // row of "f" goes as well because it is not local.
  EXPECT_EQ(*purged, 2);
  EXPECT_EQ(one<std::string>("SELECT group_concat(id) FROM (SELECT id FROM entities ORDER BY id)"), "b,c");
  EXPECT_EQ(one<std::string>("SELECT group_concat(id) FROM details"), "c");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM contents"), 0);
}

TEST_F(Entities, AFailingPurgeLeavesEverything) {
  put_all(*store_, {entity("PAGE", "a", Json::object(), "w", "w")});
  exec("INSERT INTO details(entity_type,id,json,fetched_at) VALUES('PAGE','a','{}',1)");
  // Without this table the purge fails partway. Whatever it had deleted by then must return when
  // the transaction rolls back, so that an entity is not left without its details.
  exec("DROP TABLE served");
  auto purged = store_->with_tx([&](store::Tx& tx) { return store_->entities().purge_workspace_tx(tx, "w"); });
  ASSERT_FALSE(purged.has_value());
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM details"), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM entities"), 1);
}

TEST_F(Entities, IdScanRowReaders) {
  put_all(*store_, {entity("PAGE", "p", Json{{"ref", "local-1"}})});
  exec(
      "INSERT INTO ops(op_id,entity_type,entity_id,operation,data,state,created_at) "
      "VALUES('o','PAGE','p','UPDATE','{\"ref\":\"local-1\"}','pending',1)");
  auto& conn = main_conn(*store_).conn();
  // The reader takes its columns by position: type, id, then data. The LIKE is a plain substring
  // test that would match "local-10" too, so a hit is a candidate and not proof of a reference.
  auto ents = conn.query_all("SELECT entity_type, id, data FROM entities WHERE data LIKE ?1",
                             store::id_scan_entity_row, "%local-1%");
  ASSERT_TRUE(ents.has_value());
  ASSERT_EQ(ents->size(), 1u);
  EXPECT_EQ((*ents)[0].id, "p");
  EXPECT_EQ((*ents)[0].data, R"({"ref":"local-1"})");
  // For operations the order is seq, then data. The data comes back as the stored text, not as
  // parsed JSON.
  auto ops =
      conn.query_all("SELECT seq, data FROM ops WHERE state IN ('pending','conflict') AND data LIKE ?1",
                     store::id_scan_op_row, "%local-1%");
  ASSERT_TRUE(ops.has_value());
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].data, R"({"ref":"local-1"})");
  // With the columns swapped, JSON text stands where the integer seq is expected. The reader has
  // to report an error instead of turning the text into a number.
  auto bad = conn.query_all("SELECT data, seq FROM ops", store::id_scan_op_row);
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace q7::sync::test
