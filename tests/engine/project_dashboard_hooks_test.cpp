// A local account's projects, dictionaries and dashboard through the sync service's hooks, as the
// proxy hands them requests: a project created, its empty dictionaries read, statuses added by batch
// and counted on the dashboard; an account with a node gets the dashboard but not the local-only
// creations.
#include "kernel/contracts.h"
#include "service_fixture.h"
#include "sync/api/hooks.h"

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;

// Gives a reply's body as Json. A body not held as a string, or text that does not parse, yields a
// default Json instead of throwing, so a failed status check can still print the reply with
// dump().
Json body_of(const HttpResponse& response) {
  const auto* text = std::get_if<std::string>(&response.body);
  if (!text) return Json();
  auto parsed = kernel::json::parse(*text);
  return parsed ? *parsed : Json();
}

// Tests call start() first: write() and read() dereference service_, which is empty until then.
// Both return nullopt when the hooks leave a request unanswered, which differs from an error
// reply: that one is a response with its own status.
class ProjectHooks : public ServiceFixture {
 protected:
  ProjectHooks() {
    net_.set(kernel::NetState::Offline);
  }

  // The service of an account without a node, over its own workspace.
  void start() {
    // The workspace row goes in before the role that names it, and both before the service starts.
    // The requests below create their projects in this "w".
    put_all(store(), {entity("WORKSPACE", "w", Json{{"name", "Этот компьютер"}})});
    auto owner = store().with_tx([&](store::Tx& tx) { return store().entities().set_role_tx(tx, "w", "OWNER"); });
    EXPECT_TRUE(owner.has_value());
    service_.emplace(start_local());
  }

  std::optional<HttpResponse> write(std::string_view method, std::string_view target, std::string body) {
    const kernel::Headers headers{{"content-type", "application/json"}};
    return on_rt(service_->offline_write(kernel::RequestCtx{}, method, kernel::Target(target), headers, std::move(body)));
  }
  std::optional<HttpResponse> read(std::string_view target) {
    return on_rt(service_->offline_read(kernel::RequestCtx{}, "GET", kernel::Target(target), kernel::Headers{}));
  }

  // Optional because the service is built only after the store is seeded, not when the fixture is
  // constructed.
  std::optional<SyncService> service_;
};

TEST_F(ProjectHooks, AProjectItsDictionariesAndItsDashboard) {
  start();
  // The creations below depend on this flag. The dereference unwraps the result, so the flag
  // itself is tested and not merely that it could be read.
  ASSERT_TRUE(*store().local_only());

  auto created = write("POST", "/v1/project", R"({"name":"Мой проект","workspaceId":"w"})");
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, 200) << body_of(*created).dump();
  const Json project = body_of(*created);
  // The expected key matches the name's first four letters in Latin script with the space skipped:
  // М, о, й, п give MOJP.
  EXPECT_EQ(project["key"], "MOJP");
  EXPECT_EQ(project["offline"], true);
  const std::string id = project["id"];

  // A new project's dictionaries must answer 200 with an empty array; no answer or an error would
  // fail here.
  for (std::string_view kind : {"item-statuses", "task-types", "task-tags", "sprint-priorities"}) {
    auto list = read(fmt::format("/v1/{}/by-parent?parentId={}&parentType=PROJECT", kind, id));
    ASSERT_TRUE(list.has_value()) << kind;
    EXPECT_EQ(list->status, 200) << kind;
    EXPECT_EQ(body_of(*list), Json::array()) << kind;
  }
  auto detail = read(fmt::format("/v1/project/{}", id));
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(body_of(*detail)["key"], "MOJP");

  // A second project of the same name gets the next key.
  auto second = write("POST", "/v1/project", R"({"name":"Мой проект","workspaceId":"w"})");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(body_of(*second)["key"], "MOJP2");

  // The orders run against the positions: "Готово" comes first with order 2, "В работе" second
  // with order 1. The reply keeps the request's positions, so statuses[0] is the finished one,
  // while the list read back must be reversed.
  auto batch = write("POST", fmt::format("/v1/item-statuses/batch?parentId={}&parentType=PROJECT", id),
                     R"([{"name":"Готово","order":2},{"name":"В работе","order":1}])");
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->status, 200) << body_of(*batch).dump();
  const Json statuses = body_of(*batch);
  ASSERT_EQ(statuses.size(), 2u);
  const std::string done = statuses[0]["id"], working = statuses[1]["id"];

  // Unlike the reads above, this one leaves out parentType and is still answered.
  auto listed = read(fmt::format("/v1/item-statuses/by-parent?parentId={}", id));
  ASSERT_TRUE(listed.has_value());
  const Json list = body_of(*listed);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], working);  // by order
  EXPECT_EQ(list[1]["id"], done);

  // Tasks of the project as the copy holds them.
  put_all(store(), {entity("PROJECTTASK", "t1", Json{{"name", "a"}, {"projectId", id}, {"status", done}}, id, "w"),
                    entity("PROJECTTASK", "t2", Json{{"name", "b"}, {"projectId", id}, {"status", working}}, id, "w"),
                    entity("PROJECTTASK", "t3", Json{{"name", "c"}, {"projectId", id}, {"status", working}}, id, "w")});
  // The dashboard is a POST that asks for figures, so it goes through the write hook. The doubled
  // braces are fmt's escapes for the literal braces of the JSON.
  auto stats = write("POST", "/v1/project/dashboard/statistics", fmt::format(R"({{"projectId":"{}"}})", id));
  ASSERT_TRUE(stats.has_value());
  ASSERT_EQ(stats->status, 200) << body_of(*stats).dump();
  EXPECT_EQ(stats->headers.get("x-ostrel-data-source"), std::optional<std::string_view>("local"));
  const Json answer = body_of(*stats);
  EXPECT_EQ(answer["offline"], true);
  EXPECT_EQ(answer["summary"]["totalTasks"], 3);
  // Of the three tasks, t2 and t3 are in the working status and t1 in the done one, so the working
  // entry comes first with 2. The batch sent no group, so "started" and "completed" are supplied
  // by the service.
  const Json& by_status = answer["statusDistribution"];
  ASSERT_EQ(by_status.size(), 2u);
  EXPECT_EQ(by_status[0]["statusId"], working);
  EXPECT_EQ(by_status[0]["statusGroup"], "started");
  EXPECT_EQ(by_status[0]["count"], 2);
  EXPECT_EQ(by_status[1]["statusGroup"], "completed");
  // None of the tasks names an assignee, so all three fall into one entry.
  EXPECT_EQ(answer["assigneeDistribution"][0]["memberName"], "Not assigned");
  EXPECT_EQ(answer["assigneeDistribution"][0]["count"], 3);

  // Refusals answer with the write error reply, the dashboard's with the read one.
  auto missing = write("POST", "/v1/item-statuses/batch?parentId=nope&parentType=PROJECT", "[]");
  // A refusal is still an answer: the hooks return a 404 response, not nullopt. The batch is
  // empty, so the unknown parent alone is enough to refuse it.
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(body_of(*missing)["code"], "DESKTOP_OFFLINE_ERROR");
  auto bad = write("POST", "/v1/project/dashboard/statistics", "{}");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(body_of(*bad), (Json{{"code", "DESKTOP_OFFLINE_ERROR"},
                                 {"message", "неверный запрос: нет projectId"},
                                 {"offline", true},
                                 {"success", false}}));
}

// Builds the hooks straight over a store that is not marked local-only, with no service or engine
// started.
TEST(ProjectRoutesWithANode, TheDashboardIsAnsweredAndTheLocalCreationsAreNot) {
  TempDir dir;
  auto disk = disk::Disk::open(dir.path() / "acct");
  ASSERT_TRUE(disk.has_value());
  put_all(*disk->store(), {entity("WORKSPACE", "w", Json{{"name", "W"}}),
                           entity("PROJECT", "pr", Json{{"name", "P"}}, "w", "w"),
                           entity("PROJECTTASK", "t1", Json{{"name", "a"}, {"projectId", "pr"}}, "pr", "w")});
  kernel::Watch<engine::Status> status{engine::Status{}};
  const api::SyncHandle h{*disk, std::make_shared<kernel::Notify>(), status.subscribe()};
  api::Hooks hooks(api::HookParts{.handle = h});
  auto run = [&](std::string_view target, std::string body) {
    // The temporaries are arguments of a plain call, not of a co_await operand, and they live
    // until run_sync has returned the answer.
    return q7::test::run_sync(hooks.offline_write(kernel::RequestCtx{}, "POST", kernel::Target(std::string(target)), kernel::Headers{}, std::move(body)));
  };
  auto stats = run("/v1/project/dashboard/statistics", R"({"projectId":"pr"})");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->status, 200);
  // The one task has no status and is still counted in the total.
  EXPECT_EQ(body_of(*stats)["summary"]["totalTasks"], 1);
  // The workspace and the project named by these two requests exist, so a missing parent is not
  // why they go unanswered.
  EXPECT_FALSE(run("/v1/project", R"({"name":"x","workspaceId":"w"})").has_value());
  EXPECT_FALSE(run("/v1/item-statuses/batch?parentId=pr&parentType=PROJECT", "[]").has_value());
  // Neither the dashboard request nor the two unanswered creations may leave an operation in the
  // queue.
  EXPECT_EQ(*disk->store()->queue().counts(), store::OpCounts{});
}

}  // namespace
}  // namespace q7::sync::test
