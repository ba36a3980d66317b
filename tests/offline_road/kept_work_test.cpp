// What the user did offline is what the node and the local copy hold once the node is back, on the
// roads where sync used to twist it: a restore after a delete the node already had, a rename kept
// through a delete and a restore, a delete the node also made, a creation the node applied although
// its gateway answered 502. None of them may leave a conflict the user did not cause.
#include "offline_road/road.h"

#include <gtest/gtest.h>

namespace q7::test::road {
namespace {

namespace json = kernel::json;

// The node's feed held back for as long as this lives, so the local copy does not yet know what the
// node did with the operations sent meanwhile.
class HeldFeed {
 public:
  explicit HeldFeed(SimSync& sync) : sync_(sync) { sync_.hold_feed(true); }
  ~HeldFeed() { release(); }
  HeldFeed(const HeldFeed&) = delete;
  HeldFeed& operator=(const HeldFeed&) = delete;
  void release() { sync_.hold_feed(false); }

 private:
  SimSync& sync_;
};

// An entity of the test's own on the node, which the program then started has in its copy.
Instance with_own(std::string_view type, const std::string& id, Json data) {
  World& world = World::get();
  // The node is shared by the binary's tests: one that ended with it away must not hide the entity.
  world.node.reset();
  data["parentId"] = seed::kFolder;
  data["workspaceId"] = seed::kOwnWorkspace;
  world.sync.put(std::string(type), id, std::move(data));
  Instance run = Instance::copy();
  run.launch();
  EXPECT_TRUE(eventually([&] {
    if (run.entity(type, id)) return true;
    run.shell("POST", "/local/manualSync");
    return false;
  })) << type << " " << id << " came with the feed";
  return run;
}

Json open_conflicts(Instance& run) {
  return json::parse(run.call("GET", "/desktop/sync/conflicts").body).value_or(nullptr)["conflicts"];
}

// Waits until the local copy of the entity carries the node's current version.
bool caught_up(Instance& run, std::string_view type, const std::string& id) {
  const auto node = World::get().sync.entity(type, id);
  return node && eventually([&] {
    auto local = run.entity(type, id);
    if (local && local->version == node->version) return true;
    run.shell("POST", "/local/manualSync");
    return false;
  }, std::chrono::seconds(20));
}

TEST(KeptWork, RestoreAfterADeleteTheNodeAlreadyHasReachesTheNode) {
  World& world = World::get();
  const std::string id = "kw-restored";
  Instance run = with_own("PAGE", id, {{"title", "Вернуть"}});
  HeldFeed held(world.sync);
  run.node_away();
  ASSERT_EQ(run.call("DELETE", "/v1/pages/" + id).status, 200);
  run.node_back();
  ASSERT_TRUE(run.drained());
  ASSERT_TRUE(world.sync.entity("PAGE", id)->deleted) << "the delete reached the node";

  run.node_away();
  auto restored = run.call("PUT", "/v1/workspaces/items/" + id + "/restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  held.release();
  run.node_back();
  EXPECT_TRUE(run.drained()) << "the restore was sent";
  EXPECT_FALSE(world.sync.entity("PAGE", id)->deleted) << "the node took it back";
  EXPECT_TRUE(caught_up(run, "PAGE", id));
  auto local = run.entity("PAGE", id);
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->deleted);
  EXPECT_EQ(local->data.value("title", ""), "Вернуть");
  EXPECT_TRUE(open_conflicts(run).empty()) << open_conflicts(run);
  run.stop();
}

TEST(KeptWork, RenameDeleteAndRestoreOfflineKeepTheRename) {
  World& world = World::get();
  for (const bool node_edits : {false, true}) {
    SCOPED_TRACE(node_edits ? "the node edits the folder meanwhile" : "the node leaves it alone");
    const std::string id = node_edits ? "kw-renamed-2" : "kw-renamed-1";
    Instance run = with_own("FOLDER", id, {{"name", "Старое имя"}, {"color", "синий"}});
    run.node_away();
    ASSERT_EQ(run.call("PATCH", "/v1/folders/" + id, R"({"name":"Новое имя"})").status, 200);
    ASSERT_EQ(run.call("DELETE", "/v1/workspaces/items/" + id).status, 200);
    ASSERT_EQ(run.call("PUT", "/v1/workspaces/items/" + id + "/restore").status, 200);
    if (node_edits) world.sync.patch("FOLDER", id, {{"color", "красный"}});
    run.node_back();
    EXPECT_TRUE(run.drained());
    EXPECT_TRUE(open_conflicts(run).empty()) << open_conflicts(run);
    const auto node = world.sync.entity("FOLDER", id);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->deleted);
    EXPECT_EQ(node->data.value("name", ""), "Новое имя");
    if (node_edits) {
      EXPECT_EQ(node->data.value("color", ""), "красный");
    }
    EXPECT_TRUE(caught_up(run, "FOLDER", id));
    auto local = run.entity("FOLDER", id);
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->deleted);
    EXPECT_EQ(local->data.value("name", ""), "Новое имя");
    run.stop();
  }
}

TEST(KeptWork, AWindowDeleteTheNodeAlsoMadeIsDone) {
  struct Row {
    std::string type;
    std::string id;
    std::string path;
    bool feed_held;  // the node's deletion not yet in the copy when the delete is sent
  };
  const std::vector<Row> rows = {
      {"PAGE", "kw-gone-page", "/v1/pages/", false},
      {"FORM", "00000000-0000-4000-8000-0000000004f3", "/v1/forms/", true},
  };
  World& world = World::get();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    Instance run = with_own(row.type, row.id, {{"name", "Удаляемое"}, {"title", "Удаляемое"}});
    std::optional<HeldFeed> held;
    if (row.feed_held) held.emplace(world.sync);
    run.node_away();
    ASSERT_EQ(run.call("DELETE", row.path + row.id).status, 200);
    world.sync.remove(row.type, row.id);
    run.node_back();
    EXPECT_TRUE(run.drained());
    EXPECT_TRUE(open_conflicts(run).empty()) << open_conflicts(run);
    EXPECT_TRUE(world.sync.entity(row.type, row.id)->deleted);
    run.stop();
  }
}

TEST(KeptWork, ACreationTheNodeAppliedBehindA502IsDoneOnce) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  run.node_away();
  auto made = run.call("POST", "/v1/comments", R"({"parentId":"t0001","text":"ответ сквозь шлюз"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const auto queued = run.ops();
  ASSERT_EQ(queued.size(), 1u);
  run.node_back([&] { world.sync.fail_after_applying("POST", "/v1/sync/push", 502); });
  EXPECT_TRUE(run.drained());
  EXPECT_TRUE(open_conflicts(run).empty()) << open_conflicts(run);
  std::size_t copies = 0;
  for (const auto& e : world.sync.entities()) {
    copies += e.type == "COMMENT" && !e.deleted && e.data.value("text", "") == "ответ сквозь шлюз" ? 1 : 0;
  }
  EXPECT_EQ(copies, 1u);
  const auto applied = world.sync.applied_ops();
  EXPECT_EQ(applied.contains(queued[0].op_id) ? applied.at(queued[0].op_id) : 0u, 1u);
  run.stop();
}

}  // namespace
}  // namespace q7::test::road
