// What the user did stays, through the real program: a favorite is no child of the item it marks and
// outlives the loss of that item; one attachment whose answer cannot become its content is skipped and
// remembered while the others arrive; a path no route takes gets the proxy's answer and queues nothing;
// a trash that cannot be read restores nothing and says so.
#include "offline_road/road.h"

#include "kernel/db.h"
#include "sync/store/store.h"

#include <gtest/gtest.h>

namespace q7::test::road {
namespace {

namespace json = kernel::json;
using namespace std::chrono_literals;

// Waits for `done`, asking the program for a sync round now and then as the window's button would.
bool after_rounds(Instance& run, const std::function<bool()>& done) {
  return eventually([&] {
    if (done()) return true;
    run.shell("POST", "/local/manualSync");
    return eventually(done, 1s);
  });
}

std::shared_ptr<sync::store::Store> open_store(const Instance& run) {
  auto store = sync::store::Store::open_read_only(run.account_folder() / "sync.db");
  return store ? std::move(*store) : nullptr;
}

bool has_blob(const Instance& run, std::string_view id) {
  auto store = open_store(run);
  if (!store) return false;
  auto row = store->caches().content(id).value_or(std::nullopt);
  return row && row->blob;
}

bool meta_set(const Instance& run, std::string_view key) {
  auto store = open_store(run);
  return store && store->meta(key).value_or(std::nullopt).has_value();
}

std::size_t content_reads(std::string_view id) {
  const std::string path = "/v1/attachments/" + std::string(id) + "/content";
  std::size_t n = 0;
  for (const auto& r : World::get().node.requests()) n += r.path == path ? 1 : 0;
  return n;
}

const Json* child(const Json& tree, std::string_view id) {
  for (const auto& c : tree["root"]["children"]) {
    if (c.value("id", "") == id) return &c;
  }
  return nullptr;
}

TEST(OfflineKept, AFavoriteIsNoChildOfItsItemAndOutlivesTheItemsPurge) {
  World& world = World::get();
  // A workspace the user reads, with a page and a folder the user marked as favorites.
  world.sync.put("WORKSPACE", "w-fav", {{"name", "Гостевое"}});
  world.sync.put("ROLE", "r-fav", {{"userId", seed::kUser}, {"workspaceItemId", "w-fav"}, {"roleType", "READER"},
                                   {"parentId", "w-fav"}});
  world.sync.put("PAGE", "p-fav", {{"title", "Отмеченная"}, {"workspaceId", "w-fav"}, {"parentId", "w-fav"}});
  world.sync.put("FOLDER", "f-fav", {{"name", "Отмеченная папка"}, {"workspaceId", "w-fav"}, {"parentId", "w-fav"}});
  for (const char* item : {"p-fav", "f-fav"}) {
    world.sync.put("FAVORITE", std::string("fav-") + item,
                   {{"workspaceItemId", item}, {"workspaceId", "w-fav"}, {"userId", seed::kUser}});
  }
  Instance run = Instance::copy();
  run.launch();
  ASSERT_TRUE(after_rounds(run, [&] { return run.entity("FAVORITE", "fav-f-fav").has_value(); }));

  run.node_away();
  auto tree = run.call("GET", "/v1/items/tree/w-fav?depth=1");
  ASSERT_EQ(tree.status, 200) << tree.body;
  const Json parsed = json::parse(tree.body).value_or(nullptr);
  const Json* page = child(parsed, "p-fav");
  ASSERT_TRUE(page) << tree.body;
  EXPECT_EQ((*page)["hasChildren"], false) << "no expand arrow for a page whose only mark is a favorite";
  for (const auto& [target, favorite] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/items/tree/p-fav?depth=1", "fav-p-fav"},
           {"/v1/items/tree/p1?depth=1", seed::kFavorite},
           {"/v1/folders/f-fav/contents", "fav-f-fav"}}) {
    auto answer = run.call("GET", target);
    EXPECT_EQ(answer.status, 200) << target << " " << answer.body;
    EXPECT_EQ(answer.body.find(favorite), std::string::npos) << target << " " << answer.body;
    EXPECT_EQ(answer.body.find(R"("type":"FAVORITE")"), std::string::npos) << target << " " << answer.body;
  }

  // The node withdraws the workspace: its items go from the copy, the user's favorites stay.
  run.node_back([&] { world.sync.remove("ROLE", "r-fav"); });
  ASSERT_TRUE(after_rounds(run, [&] { return !run.entity("PAGE", "p-fav").has_value(); }));
  EXPECT_FALSE(run.entity("FOLDER", "f-fav").has_value());
  for (const char* favorite : {"fav-p-fav", "fav-f-fav"}) {
    auto kept = run.entity("FAVORITE", favorite);
    ASSERT_TRUE(kept) << favorite;
    EXPECT_FALSE(kept->deleted);
  }
  run.stop();
  for (const char* id : {"fav-p-fav", "fav-f-fav"}) world.sync.remove("FAVORITE", id);
  world.sync.remove("PAGE", "p-fav");
  world.sync.remove("FOLDER", "f-fav");
  world.sync.remove("WORKSPACE", "w-fav");
}

TEST(OfflineKept, AFileWhoseAnswerCannotBeItsContentIsSkippedAndRememberedTheOthersArrive) {
  World& world = World::get();
  auto attachment = [&](const std::string& id, const std::string& name) {
    world.sync.put("ATTACHMENT", id, {{"originalFileName", name}, {"parentId", seed::kFolder},
                                      {"workspaceId", seed::kOwnWorkspace}, {"contentType", "text/plain"}});
    world.sync.set_content(id, "содержимое " + id + "\n");
  };
  // Sorted by name, the two bad files come first.
  world.sync.answer_pieces_without_range("ax-range");
  attachment("ax-range", "1 без диапазона.txt");
  attachment("ax-digest", "2 чужой хеш.txt");
  world.sync.patch("ATTACHMENT", "ax-digest", {{"sha256", std::string(64, '0')}});
  attachment("ax-fine", "3 обычный.txt");

  Instance run = Instance::copy();
  run.launch();
  ASSERT_TRUE(after_rounds(run, [&] { return has_blob(run, "ax-fine"); })) << "the pass went on past the bad files";
  EXPECT_TRUE(meta_set(run, "denied:ax-range"));
  EXPECT_TRUE(meta_set(run, "denied:ax-digest"));
  EXPECT_FALSE(has_blob(run, "ax-range"));
  EXPECT_FALSE(has_blob(run, "ax-digest"));

  // A later file arrives in a later pass; the bad ones were not fetched again meanwhile.
  attachment("ax-later", "4 позже.txt");
  ASSERT_TRUE(after_rounds(run, [&] { return has_blob(run, "ax-later"); }));
  EXPECT_EQ(content_reads("ax-range"), 1u);
  EXPECT_EQ(content_reads("ax-digest"), 1u);
  run.stop();
  world.sync.reset_ranges();
  for (const char* id : {"ax-range", "ax-digest", "ax-fine", "ax-later"}) world.sync.remove("ATTACHMENT", id);
}

TEST(OfflineKept, APathNoRouteTakesGetsTheProxysAnswerAndQueuesNothing) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  run.node_away();
  const std::size_t node_requests = world.node.request_count();
  const struct {
    std::string method;
    std::string target;
    std::string body;
  } refused[] = {
      {"GET", "/v1/pages/p1/", ""},
      {"PATCH", "/v1/pages/p5/", R"({"title":"через косую черту"})"},
      {"PATCH", "/v1/pages/p5/unknown-part", R"({"title":"неизвестный путь"})"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.method + " " + r.target);
    auto answer = run.call(r.method, r.target, r.body);
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_NE(answer.body.find("Нет связи с сервером"), std::string::npos) << answer.body;
    EXPECT_FALSE(answer.headers.contains("x-ostrel-data-source")) << answer.body;
  }
  EXPECT_TRUE(run.ops().empty()) << "nothing queued for the node";
  EXPECT_EQ(run.entity("PAGE", "p5")->data.value("title", ""), "Черновики");
  EXPECT_EQ(world.node.request_count(), node_requests);
  run.stop();
}

TEST(OfflineKept, ATrashThatCannotBeReadIsTheStoresErrorAndRestoresNothing) {
  Instance run = Instance::copy();
  {
    // A deleted row whose type is not text: the trash query cannot read it.
    kernel::db::OpenOptions options;
    options.create = false;
    auto conn = kernel::db::Connection::open((run.account_folder() / "sync.db").string(), options);
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->execute("INSERT INTO entities(entity_type, id, data, deleted, updated_at) "
                              "VALUES(X'464f4c444552', 'f-unreadable', '{}', 1, 0)"));
  }
  run.launch();
  run.node_away();
  auto answer = run.call("PUT", "/v1/workspaces/items/f-unreadable/restore");
  // A failed read is not an empty trash: the window hears the store's error, not "not found".
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_NE(answer.body.find("DESKTOP_OFFLINE_ERROR"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("в корзине копии нет"), std::string::npos) << answer.body;
  EXPECT_TRUE(run.ops().empty());
  run.stop();
}

}  // namespace
}  // namespace q7::test::road
