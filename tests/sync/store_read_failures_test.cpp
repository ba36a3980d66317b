// A read of the store that fails is the caller's error, never an absence: each table family's reads
// report a device that cannot read the table's pages, and the offline roads that read an item on the
// way (its owning project, the keys of the workspace's projects, a milestone of a grouping, a
// favorite's item, the trash, the values an item answer shows: its order, role, author and whether
// its file is here; the name of a queued operation and the place of a conflict) answer 500 with the
// store's text instead of "not found", an empty place or a made-up value. Nothing is queued by a
// failed creation.
#include "disk_fixture.h"
#include "faulty_vfs.h"
#include "kernel/router.h"
#include "support/async.h"
#include "sync/api/control.h"
#include "sync/api/dispatch.h"

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;
namespace json = kernel::json;

class StoreReadFailures : public DiskTest {
 protected:
  void SetUp() override {
    vfs_.emplace();
    DiskTest::SetUp();
    put_all(store(),
            {entity("WORKSPACE", "w", Json{{"name", "W"}}), entity("FOLDER", "f", Json{{"name", "F"}}, "w", "w"),
             entity("PROJECT", "pr", Json{{"name", "P"}, {"key", "ABC"}}, "w", "w"),
             entity("SPRINT", "s1", Json{{"name", "S1"}, {"order", 0}}, "pr", "w"),
             entity("PAGE", "p1", Json{{"title", "T"}}, "f", "w", 3),
             entity("PAGE", "gone", Json{{"title", "G"}}, "f", "w", 3, true)});
    set_role_tx("w", "EDITOR");
    set_user("u1");
  }
  void TearDown() override { vfs_->heal_reads(); }

  fs::path db() const { return dir_ / "acct" / "sync.db"; }
  api::SyncHandle handle() { return api::SyncHandle{disk(), std::make_shared<kernel::Notify>(), status_.subscribe()}; }
  HttpResponse write(std::string_view method, std::string_view uri, const Json& body) {
    auto answer = api::offline_write(handle(), kernel::RequestCtx{}, method, kernel::Target(uri), {}, json::dump(body));
    EXPECT_TRUE(answer.has_value()) << method << " " << uri;
    return answer ? std::move(answer->response) : kernel::text_response(599, "");
  }
  std::optional<HttpResponse> read(std::string_view uri) {
    auto h = handle();
    return store().reading([&](const store::ReadScope& scope) {
      return api::offline_read(h, scope, kernel::RequestCtx{}, "GET", kernel::Target(uri));
    });
  }
  static std::string text_of(const HttpResponse& r) {
    const auto* text = std::get_if<std::string>(&r.body);
    return text ? *text : "<not bytes>";
  }
  // The answer is the store's failure: 500, the offline error code, and the store's own text.
  static void expect_store_error(const HttpResponse& r, std::string_view store_text, std::string_view what) {
    EXPECT_EQ(r.status, 500) << what << ": " << text_of(r);
    auto parsed = json::parse(text_of(r));
    ASSERT_TRUE(parsed.has_value()) << what;
    EXPECT_EQ((*parsed)["code"], "DESKTOP_OFFLINE_ERROR") << what;
    EXPECT_NE(parsed->value("message", std::string()).find(store_text), std::string::npos) << what << ": " << text_of(r);
  }

  std::optional<FaultyVfs> vfs_;
  kernel::Watch<engine::Status> status_{engine::Status{}};
};

TEST_F(StoreReadFailures, EveryTableFamilyReportsAnUnreadableTableAsAFailure) {
  ASSERT_TRUE(store().caches().put_detail("PAGE", "p1", 3, Json{{"id", "p1"}}).has_value());
  ASSERT_TRUE(store().caches().put_served(std::nullopt, "PAGE", "p1", Json{{"id", "p1"}}).has_value());
  store::Change change;
  change.operation = store::Operation::Update;
  change.entity_type = "PAGE";
  change.entity_id = "p1";
  change.data = Json{{"title", "N"}};
  change.base_version = 3;
  ASSERT_TRUE(store().queue().enqueue(std::move(change)).has_value());
  const std::int64_t seq = one<std::int64_t>("SELECT max(seq) FROM ops");

  const struct {
    std::string_view table;
    std::function<bool(store::Store&)> read_failed;
  } families[] = {
      {"entities", [](store::Store& s) { return !s.entities().entity("PAGE", "p1").has_value(); }},
      {"ops", [seq](store::Store& s) { return !s.queue().op(seq).has_value(); }},
      {"ops", [](store::Store& s) { return !s.queue().queued("p1").has_value(); }},
      {"conflicts", [](store::Store& s) { return !s.conflicts().list(true).has_value(); }},
      {"details", [](store::Store& s) { return !s.caches().detail("PAGE", "p1").has_value(); }},
      {"served", [](store::Store& s) { return !s.caches().served(std::nullopt, "PAGE", "p1").has_value(); }},
      {"contents", [](store::Store& s) { return !s.caches().content("a1").has_value(); }},
      {"meta", [](store::Store& s) { return !s.meta("user_id").has_value(); }},
  };
  for (const auto& f : families) {
    vfs_->fail_reads_of(db(), f.table);
    EXPECT_TRUE(f.read_failed(store())) << f.table;
    // The reader connection of a read scope fails the same way.
    const bool scoped = store().reading([&](const store::ReadScope& scope) {
      return f.table != "entities" || !scope.entities().entity("PAGE", "p1").has_value();
    });
    EXPECT_TRUE(scoped) << f.table;
    vfs_->heal_reads();
    EXPECT_FALSE(f.read_failed(store())) << f.table << " after healing";
  }
}

TEST_F(StoreReadFailures, AnUnreadableTrashIsTheStoresErrorNotAnEmptyTrash) {
  vfs_->fail_reads_of(db(), "entities");
  const HttpResponse answer = write("PUT", "/v1/workspaces/items/gone/restore", Json::object());
  vfs_->heal_reads();
  EXPECT_EQ(answer.status, 500) << text_of(answer);
  EXPECT_NE(text_of(answer).find("DESKTOP_OFFLINE_ERROR"), std::string::npos) << text_of(answer);
  EXPECT_TRUE(store().entities().entity("PAGE", "gone").value()->deleted);
  EXPECT_TRUE(queued().empty());
}

// An item whose row cannot be read fails every read that reaches it, and only those.
TEST_F(StoreReadFailures, ARoadThatReachesAnUnreadableItemAnswersWithTheStoresError) {
  put_all(store(), {entity("PROJECT", "bad", Json{{"name", "B"}}, "w", "w"),
                    entity("FOLDER", "under", Json{{"name", "U"}}, "bad", "w"),
                    entity("SPRINT", "s9", Json{{"name", "S9"}}, "bad", "w"),
                    entity("PROJECTTASK", "t1", Json{{"title", "A"}, {"milestoneId", "m1"}}, "s1", "w"),
                    entity("MILESTONE", "m1", Json{{"name", "M"}}, "pr", "w"),
                    entity("FAVORITE", "fav", Json{{"workspaceItemId", "p1"}, {"workspaceId", "w"}}, "w", "w"),
                    entity("FOLDER", "odd", Json{{"name", "O"}}, "w", "w"),
                    entity("FOLDER", "leaf", Json{{"name", "L"}}, "odd"),
                    entity("PAGE", "draft", Json{{"title", "D"}}, "f", "w"),
                    entity("ATTACHMENT", "a1", Json{{"name", "Report.txt"}}, "odd", "w", 1)});
  // A page made here that the node has not seen yet: its author is the account's user.
  exec("UPDATE entities SET local_dirty=1 WHERE id='draft'");
  // The role stands on the folder itself, so only the walk to its workspace reaches the row above it.
  set_role_tx("leaf", "EDITOR");
  const struct {
    std::string_view what, unreadable, method, uri;
    Json body;
    // Which rows fail: by default the data of the unreadable item; with no column, the whole table.
    std::string_view table = "entities", column = "data", where = {};
  } roads[] = {
      // The walk up to the owning project of a new sprint and of a new task.
      {"sprint under a folder of the project", "bad", "POST", "/v1/project/save/sprint",
       Json{{"parentId", "under"}, {"parentType", "FOLDER"}, {"name", "S"}}},
      {"task in a sprint of the project", "bad", "POST", "/v1/project/task", Json{{"parentId", "s9"}, {"title", "A"}}},
      // The keys already used in the workspace.
      {"project key", "bad", "POST", "/v1/project", Json{{"workspaceId", "w"}, {"name", "Новый"}}},
      // The order of the milestones a task list is grouped by.
      {"tasks grouped by milestone", "m1", "POST", "/v1/project/task/list/smart", Json{{"groupBy", "milestoneId"}}},
      // The item of a favorite.
      {"favorites", "p1", "GET", "/v1/favorites/workspace/w", Json()},
      // The project's key that numbers a new task's key.
      {"task key", "pr", "POST", "/v1/project/task", Json{{"parentId", "s1"}, {"projectId", "pr"}, {"title", "K"}}},
      // The kind of a listed task's parent.
      {"task list parent", "s1", "POST", "/v1/project/task/list/smart", Json::object()},
      // The workspace a new folder's parent lies in.
      {"folder's workspace", "odd", "POST", "/v1/folders", Json{{"parentId", "leaf"}, {"name", "N"}}, "entities",
       "workspace_id"},
      // The account's user that authors a new page.
      {"author of a new page", "", "POST", "/v1/pages/ui", Json{{"parentId", "f"}, {"title", "X"}}, "meta", "value",
       "key='user_id'"},
      // What an item answer shows: the order kept in the cached details, the role, the author of an
      // item made here, whether a found file is stored here.
      {"order of a tree item", "", "GET", "/v1/items/tree/f", Json(), "details", ""},
      {"role of a favorite's item", "", "GET", "/v1/favorites/workspace/w", Json(), "perms", ""},
      {"author of a tree item made here", "", "GET", "/v1/items/tree/f", Json(), "meta", "value", "key='user_id'"},
      {"file of a found attachment", "", "GET", "/v1/disk/search?query=report", Json(),
       "contents", ""},
      // A comment thread shows which comments are still to be sent; a parent's attachments.
      {"pending comments of a thread", "", "GET", "/v1/comments/tree2?parentId=p1", Json(), "ops", ""},
      {"attachments of a parent", "", "GET", "/v1/attachments/by-parent?parentId=odd", Json(), "entities", ""},
  };
  ASSERT_TRUE(store().set_local_only(true).has_value());
  for (const auto& r : roads) {
    if (r.column.empty()) vfs_->fail_reads_of(db(), r.table);
    else vfs_->fail_reads_of_rows(db(), r.table, r.column, r.where.empty() ? fmt::format("id='{}'", r.unreadable) : std::string(r.where));
    HttpResponse answer;
    if (r.method == "GET") {
      auto got = read(r.uri);
      ASSERT_TRUE(got.has_value()) << r.what;
      answer = std::move(*got);
    } else {
      answer = write(r.method, r.uri, r.body);
    }
    vfs_->heal_reads();
    expect_store_error(answer, "disk I/O error", r.what);
    EXPECT_TRUE(queued().empty()) << r.what;
  }
}

TEST_F(StoreReadFailures, AnUnreadableAccessRecordIsTheStoresErrorNotAPermission) {
  // An item of a workspace without a role: only the record of a lost access could refuse it.
  put_all(store(), {entity("WORKSPACE", "w2", Json{{"name", "W2"}}), entity("PAGE", "p2", Json{{"title", "T"}}, "w2", "w2", 1)});
  vfs_->fail_reads_of(db(), "conflicts");
  const HttpResponse answer = write("DELETE", "/v1/workspaces/items/p2", Json::object());
  vfs_->heal_reads();
  expect_store_error(answer, "disk I/O error", "delete");
  EXPECT_FALSE(store().entities().entity("PAGE", "p2").value()->deleted);
  EXPECT_TRUE(queued().empty());
}

// The sync control answers name a queued operation and place a conflict by reading the items they
// concern; a failed read is the answer's failure, not a list without those names.
TEST_F(StoreReadFailures, TheControlAnswersReportAnUnreadableItem) {
  store::Change removal;
  removal.operation = store::Operation::Delete;
  removal.entity_type = "PAGE";
  removal.entity_id = "p1";
  ASSERT_TRUE(store().queue().enqueue(std::move(removal)).has_value());
  put_all(store(), {entity("PAGE", "p2", Json{{"title", "T2"}}, "f", "w", 3)});
  store::Change edit;
  edit.entity_type = "PAGE";
  edit.entity_id = "p2";
  edit.data = Json{{"title", "Мой"}};
  auto queued = store().queue().enqueue(edit);
  ASSERT_TRUE(queued.has_value());
  auto op = store().queue().op(queued->seq).value();
  ASSERT_TRUE(store().conflicts().record_conflict(*op, 4, Json{{"title", "Узла"}}, std::nullopt,
                                                  store::ConflictKind::BothEdited).has_value());
  kernel::Router router = api::control_router(handle());
  const struct {
    std::string_view what, uri, where;
  } answers[] = {
      // The deletion carries no name: the page's own row names it.
      {"name of a queued deletion", "/desktop/sync/queue", "id='p1'"},
      // The conflict lies in the page's folder.
      {"place of a conflict", "/desktop/sync/conflicts", "id='f'"},
  };
  for (const auto& a : answers) {
    vfs_->fail_reads_of_rows(db(), "entities", "data", a.where);
    kernel::IncomingRequest request;
    request.http.method = "GET";
    request.http.target = std::string(a.uri);
    request.http.body = std::string();
    const HttpResponse answer = q7::test::run_sync(router.handle(std::move(request)));
    vfs_->heal_reads();
    expect_store_error(answer, "disk I/O error", a.what);
  }
}

}  // namespace
}  // namespace q7::sync::test
