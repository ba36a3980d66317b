// The sync service's control routes through the real program around the node's return: the status
// phase, the queue list, a write the node refuses (422) retried through the route and sent once, one
// discarded, a conflict resolved with the window's choice; an untrusted caller is refused. And the
// faults mended earlier, through the program: a repeated idempotency key queues once, a doubled leading
// "/" reaches the node as one, a bulk change naming a path-like id is refused whole.
#include "offline_road/road.h"

#include <gtest/gtest.h>

namespace q7::test::road {
namespace {

namespace json = kernel::json;
using sync::store::OpState;

std::string keyed(const std::string& key) {
  return "Cookie: " + World::get().cookie + "\r\nIdempotency-Key: " + key + "\r\nContent-Type: application/json\r\n";
}

std::optional<sync::store::Op> op_for(const Instance& run, std::string_view entity_id) {
  for (auto& op : run.ops()) {
    if (op.entity_id == entity_id) return op;
  }
  return std::nullopt;
}

std::size_t applied_writes(std::string_view method, std::string_view target) {
  std::size_t n = 0;
  for (const auto& w : World::get().sync.writes()) {
    n += w.method == method && w.target == target && !w.replayed && w.status >= 200 && w.status < 300 ? 1 : 0;
  }
  return n;
}

TEST(OfflineControl, RefusedRetriedDiscardedAndConflictingWritesThroughTheRoutes) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  EXPECT_EQ(run.call("GET", "/desktop/sync/status", "", "").status, 403) << "neither the shell nor a window";
  EXPECT_EQ(run.call("GET", "/desktop/sync/queue", "", "").status, 403);
  run.node_away();
  auto status = run.call("GET", "/desktop/sync/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json::parse(status.body).value_or(nullptr)["phase"], "BOOTSTRAP_DONE");

  ASSERT_EQ(run.call("PATCH", "/v1/pages/p4", R"({"title":"моё"})", keyed("10000000-0000-4000-8000-000000000001")).status, 200);
  ASSERT_EQ(run.call("PATCH", "/v1/project/task/t0011", R"({"name":"повтор"})", keyed("10000000-0000-4000-8000-000000000002")).status, 200);
  ASSERT_EQ(run.call("PATCH", "/v1/project/task/t0012", R"({"name":"отказ"})", keyed("10000000-0000-4000-8000-000000000003")).status, 200);
  auto queue = run.call("GET", "/desktop/sync/queue");
  ASSERT_EQ(queue.status, 200);
  const Json listed = json::parse(queue.body).value_or(nullptr);
  ASSERT_EQ(listed["ops"].size(), 3u) << queue.body;
  EXPECT_EQ(listed["ops"][0]["entityId"], "p4");
  EXPECT_EQ(listed["ops"][0]["operation"], "HTTP");
  EXPECT_EQ(listed["ops"][0]["state"], "pending");

  // Meanwhile someone else renamed the page on the node, and the node will refuse the two task edits once.
  world.sync.patch("PAGE", "p4", {{"title", "с узла"}});
  run.node_back([&] {
    world.sync.fail_next("PATCH", "/v1/project/task/t0011", 422, R"({"code":"ERR_VALIDATION"})");
    world.sync.fail_next("PATCH", "/v1/project/task/t0012", 422, R"({"code":"ERR_VALIDATION"})");
  });
  ASSERT_TRUE(eventually([&] {
    auto page = op_for(run, "p4");
    auto retried = op_for(run, "t0011");
    auto dropped = op_for(run, "t0012");
    return page && page->state == OpState::Conflict && retried && retried->state == OpState::Failed && dropped &&
           dropped->state == OpState::Failed;
  })) << "a conflict and two refusals";

  const auto retried = *op_for(run, "t0011");
  const auto dropped = *op_for(run, "t0012");
  EXPECT_EQ(run.call("POST", "/desktop/sync/queue/retry", json::dump(Json{{"seq", retried.seq}})).body, R"({"retried":1})");
  EXPECT_EQ(run.call("POST", "/desktop/sync/queue/discard", json::dump(Json{{"seq", dropped.seq}})).body,
            R"({"discarded":1})");
  auto conflicts = run.call("GET", "/desktop/sync/conflicts");
  const Json open = json::parse(conflicts.body).value_or(nullptr);
  ASSERT_EQ(open["conflicts"].size(), 1u) << conflicts.body;
  EXPECT_EQ(open["conflicts"][0]["entityId"], "p4");
  const std::string resolve = "/desktop/sync/conflicts/" + std::to_string(open["conflicts"][0]["id"].get<std::int64_t>()) + "/resolve";
  auto resolved = run.call("POST", resolve, R"({"choice":"mine"})");
  EXPECT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(json::parse(resolved.body).value_or(nullptr)["resolved"], true);

  ASSERT_TRUE(run.drained(std::chrono::seconds(30)));
  EXPECT_EQ(applied_writes("PATCH", "/v1/project/task/t0011"), 1u) << "the retried edit, once";
  EXPECT_EQ(world.sync.entity("PROJECTTASK", "t0011")->data["name"], "повтор");
  EXPECT_EQ(applied_writes("PATCH", "/v1/project/task/t0012"), 0u) << "the discarded edit never";
  EXPECT_EQ(world.sync.entity("PROJECTTASK", "t0012")->data["name"], "Задача 12");
  EXPECT_EQ(world.sync.entity("PAGE", "p4")->data["title"], "моё") << "the window kept its own";
  run.stop();
}

TEST(OfflineMendedFaults, ThroughTheProgram) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  run.node_away();
  const auto before = run.ops().size();

  // The same comment sent twice under one key (a window retrying) is queued once and answered alike.
  const std::string key = "20000000-0000-4000-8000-000000000001";
  auto first = run.call("POST", "/v1/comments", R"({"parentId":"t0021","text":"дважды"})", keyed(key));
  auto again = run.call("POST", "/v1/comments", R"({"parentId":"t0021","text":"дважды"})", keyed(key));
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(run.ops().size(), before + 1);

  // An edit sent with a doubled leading "/" is the same edit: queued under the path with one.
  auto doubled = run.call("PATCH", "//v1/pages/p5", R"({"title":"двойной слэш"})", keyed("20000000-0000-4000-8000-000000000002"));
  EXPECT_EQ(doubled.status, 200) << doubled.body;
  auto ops = run.ops();
  ASSERT_EQ(ops.size(), before + 2);
  EXPECT_EQ(ops.back().data.value_or(nullptr).value("path", ""), "/v1/pages/p5");

  // A bulk change naming one path-like id changes nothing at all.
  for (const char* bad : {"../t0022", "t0022/x", "t0022?x", "%2e%2e"}) {
    SCOPED_TRACE(bad);
    auto bulk = run.call("POST", "/v1/project/task/bulk/update",
                         json::dump(Json{{"taskIds", Json::array({"t0023", bad})}, {"name", "пакет"}}),
                         keyed("20000000-0000-4000-8000-000000000003"));
    EXPECT_EQ(bulk.status, 400) << bulk.body;
    EXPECT_EQ(run.ops().size(), before + 2);
  }

  world.node.clear();
  run.node_back();
  ASSERT_TRUE(run.drained(std::chrono::seconds(30)));
  EXPECT_EQ(world.sync.applied_ops()[key], 1u) << "the comment reached the node once";
  EXPECT_EQ(applied_writes("PATCH", "/v1/pages/p5"), 1u);
  EXPECT_EQ(world.sync.entity("PAGE", "p5")->data["title"], "двойной слэш");
  // With the node there, such an edit is forwarded with one leading "/" too.
  auto online = run.call("PATCH", "//v1/project/task/t0024", R"({"name":"в сети"})",
                         keyed("20000000-0000-4000-8000-000000000005"));
  EXPECT_EQ(online.status, 200) << online.body;
  EXPECT_EQ(online.headers["x-ostrel-data-source"], "remote");
  EXPECT_EQ(applied_writes("PATCH", "/v1/project/task/t0024"), 1u);
  for (const auto& r : world.node.requests()) EXPECT_FALSE(r.target.starts_with("//")) << r.target;
  EXPECT_EQ(world.sync.entity("PROJECTTASK", "t0023")->data["name"], "Задача 23");
  run.stop();
}

}  // namespace
}  // namespace q7::test::road
