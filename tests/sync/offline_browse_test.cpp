// Browsing the workspace offline through the read dispatcher, over one small account store: two
// workspaces with nested folders, pages with and without cached details, attachments with and without
// stored files, roles scoped per workspace and per item, favorites, dictionaries cached and local, and
// a trash. Each read is checked by a table of requests against the answers the node would give.
#include "disk_fixture.h"
#include "sync/reply/by_parent.h"
#include "sync/api/dispatch.h"

#include <fmt/format.h>

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;

// UUIDs for the form tests. This one has a cached detail and no entity row of its own; kBareForm
// has an entity row and no detail, so the two show which of the sources the form routes need.
constexpr std::string_view kForm = "6f1c2a9e-3b4d-4c5e-8f70-123456789abc";
constexpr std::string_view kBareForm = "0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
constexpr std::int64_t kNov2023 = 1'700'000'000'000;  // 2023-11-14T22:13:20.000Z

// Ids in list order, so a comparison checks both membership and sorting. Each item must be an
// object, because value() throws on other kinds of JSON; a list that may hold plain text has to be
// read another way.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value("id", "<no id>"));
  return out;
}

// A row with version 1 and the deleted flag set, which makes it a tombstone the server already
// knows rather than a fresh local deletion.
Entity gone(std::string type, std::string id, Json data, std::string parent, std::string ws) {
  return entity(std::move(type), std::move(id), std::move(data), std::move(parent), std::move(ws), 1, true);
}

// Fixture whose ids are relied on by name throughout the tests. Adding a row here changes the
// exact lists expected in many tables, so rows needed by one test are put into the store inside
// that test.
class OfflineBrowse : public DiskTest {
 protected:
  // The base SetUp runs first because the rows, roles and blobs below go into the store and disk
  // it provides. A failed ASSERT here leaves the rest of the data unwritten.
  void SetUp() override {
    DiskTest::SetUp();
    // Several rows are odd on purpose. x1 sits in folder f1 of w1 but belongs to w2; l1 and l2 are
    // each other's parent; n0 is stored without a version; p4 is a page under a page. d3 is a
    // deleted page inside the deleted folder d2, while d1 is deleted under the live page p2.
    put_all(store(), {
        entity("WORKSPACE", "w1", Json{{"name", "Первое"}}, std::nullopt, "w1", 1),
        entity("WORKSPACE", "w2", Json{{"name", "Второе"}}, std::nullopt, "w2", 1),
        entity("WORKSPACE", "w3", Json{{"name", "Пустое"}}, std::nullopt, "w3", 1),
        entity("FOLDER", "f1", Json{{"name", "Docs"}, {"createdAt", kNov2023}, {"createdBy", "u7"}}, "w1", "w1", 1),
        entity("FOLDER", "f2", Json{{"name", "Inner"}, {"createdAt", 1000}}, "f1", "w1", 1),
        entity("PAGE", "p3", Json{{"title", "Deep"}}, "f2", "w1", 1),
        entity("PAGE", "p1", Json{{"title", "Alpha"}, {"order", 2}, {"createdAt", 2000}}, "f1", "w1", 1),
        entity("ATTACHMENT", "a1",
               Json{{"originalFileName", "Report 2024.pdf"}, {"contentType", "application/pdf"}, {"fileSize", 7}},
               "f1", "w1", 1),
        entity("ATTACHMENT", "a2", Json{{"fileName", "zeta.txt"}}, "f1", "w1", 1),
        entity("ATTACHMENT", "a3", Json{{"fileName", "gone.txt"}}, "f1", "w1", 1),
        entity("FORM", "fm1", Json{{"name", "Анкета"}}, "f1", "w1", 1),
        entity("COMMENT", "c1", Json{{"text", "hi"}}, "p1", "w1", 1),
        entity("PAGE", "p2", Json{{"title", "Beta"}, {"createdAt", 3000}}, "w1", "w1", 1),
        entity("PAGE", "p4", Json{{"title", "Child"}}, "p2", "w1", 1),
        entity("PAGE", "n0", Json{{"title", "No date"}}, "w1", "w1"),
        entity("PROJECT", "pr1", Json{{"name", "Проект"}, {"createdAt", 3000}}, "w1", "w1", 1),
        entity("SPRINT", "s1", Json{{"name", "Спринт"}}, "pr1", "w1", 1),
        entity("PROJECTTASK", "t1", Json{{"title", "Задача"}, {"parentType", 4}}, "s1", "w1", 1),
        entity("PAGE", "l1", Json{{"title", "Loop A"}}, "l2", "w1", 1),
        entity("PAGE", "l2", Json{{"title", "Loop B"}}, "l1", "w1", 1),
        entity("PAGE", "x1", Json{{"title", "Foreign"}}, "f1", "w2", 1),
        entity("PAGE", "q1", Json{{"title", "Q"}}, "w2", "w2", 1),
        entity("ROLE", "ro1",
               Json{{"workspaceItemId", "p1"}, {"type", "USER"}, {"roleType", "mE"}, {"createdAt", kNov2023}},
               "p1", "w1", 1),
        entity("ROLE", "ro2", Json{{"workspaceItemId", "p2"}, {"roleType", "mO"}, {"userId", 42}}, "p2", "w1", 1),
        gone("PAGE", "d1", Json{{"title", "Gone page"}, {"deletedAt", "1970-01-01T00:00:00.000Z"}, {"updatedAt", kNov2023}},
             "p2", "w1"),
        gone("FOLDER", "d2", Json{{"name", "Old"}}, "w1", "w1"),
        gone("PAGE", "d3", Json{{"title", "Under old"}}, "d2", "w1"),
        gone("PAGE", "d4", Json{{"title", "Earlier"}, {"deletedAt", 1'600'000'000'000}}, "w1", "w1"),
        gone("FAVORITE", "fvd", Json{{"workspaceItemId", "p1"}}, "w1", "w1"),
        gone("WORKSPACE", "wd", Json{{"name", "Gone space"}}, "w1", "w1"),
    });
    // w1 itself has no role of its own: its items fall back to nothing, so roles from elsewhere show.
    set_role_tx("w2", "READER");
    // Differs from the "mE" of the ROLE entity ro1 for the same page, so an answer of OWNER proves
    // that the role came from this row and not from the entity.
    set_role_tx("p1", "OWNER");
    // The account's user, expected as createdBy of n0, the page without a version.
    set_user("u1");
    // Marks n0 as having unsent changes, which the answers report as pendingSync.
    exec("UPDATE entities SET local_dirty=1 WHERE id='n0'");
    // The title and icon differ from the entity's on purpose. A route that answers "Alpha" read
    // the entity, and one that answers "Alpha detail" read this cached detail.
    ASSERT_TRUE(store().caches().put_detail("PAGE", "p1", 1, Json{{"title", "Alpha detail"}, {"icon", "star"}}).has_value());
    // The entity s1 has no order, so an order of 5 in an answer can come from this detail alone.
    ASSERT_TRUE(store().caches().put_detail("SPRINT", "s1", 1, Json{{"sortOrder", 5}}).has_value());

    // Seven bytes, counting the newline. The number has to agree with the fileSize of a1, the size
    // given in put_content and the content-length checked by the attachment test.
    auto blob = disk().blobs().put_bytes("%PDF-1\n");
    ASSERT_TRUE(blob.has_value());
    put_content("a1", blob->sha256);
    put_content("a3", std::string(64, 'a'));  // names a file that is not there
  }

  // Records which blob holds the content of an attachment, without checking that the blob exists;
  // that is how a3 gets its dangling hash. The ASSERT leaves this helper only, so a failure is
  // reported but SetUp carries on.
  void put_content(std::string_view id, std::string_view blob) {
    auto ok = store().with_tx([&](store::Tx& tx) { return store().caches().put_content_tx(tx, id, "1", blob, 7, false); });
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }

  // Sends one GET through the dispatcher with a single read scope around the whole call. An empty
  // result means the dispatcher gave no answer for the address, which differs from a miss: a miss
  // is an answer with an error status.
  std::optional<HttpResponse> read(std::string_view uri) {
    api::SyncHandle h{disk(), std::make_shared<kernel::Notify>(), status_.subscribe()};
    return store().reading([&](const store::ReadScope& scope) {
      return api::offline_read(h, scope, kernel::RequestCtx{}, "GET", kernel::Target(uri));
    });
  }
  // A local answer of status 200.
  Json ok(std::string_view uri) {
    // gtest's ASSERT macros need a void function, so a missing answer is recorded with ADD_FAILURE
    // and null is returned. A wrong status or header is also non-fatal, and the body still goes
    // back to the caller.
    auto answer = read(uri);
    if (!answer) {
      ADD_FAILURE() << uri << ": no answer";
      return nullptr;
    }
    EXPECT_EQ(answer->status, 200) << uri << " " << body_json(*answer).dump();
    EXPECT_EQ(header(*answer, "x-ostrel-data-source"), "local") << uri;
    return body_json(*answer);
  }
  // The offline miss of a read: its message, after checking the reply's shape for the account kind.
  std::string miss(std::string_view uri) {
    auto answer = read(uri);
    if (!answer) return "<no answer>";
    // The expected shape follows the store's current flag, so one call of miss() checks 503 with
    // OFFLINE_NOT_CACHED for a synced account and 404 with ERR_NOT_FOUND for a local one. An
    // unreadable flag counts as synced.
    const bool local = store().local_only().value_or(false);
    EXPECT_EQ(answer->status, local ? 404 : 503) << uri;
    EXPECT_EQ(body_json(*answer)["code"], local ? "ERR_NOT_FOUND" : "OFFLINE_NOT_CACHED") << uri;
    EXPECT_EQ(header(*answer, "x-ostrel-data-source"), "<none>") << uri;
    return body_json(*answer).value("message", "<no message>");
  }

  // Source of the status subscription in each handle that read() builds. As a fixture member it
  // outlives those handles, which last for one call.
  kernel::Watch<engine::Status> status_{engine::Status{}};
};

// Levels of a tree below its root, following the first child of each level.
int levels(const Json& root) {
  // The root counts as nothing: an empty or null children list gives 0, and a root with one
  // childless child gives 1. contains() must come first, since a const Json may not be indexed by
  // a key it lacks.
  int n = 0;
  for (const Json* node = &root; node->contains("children") && (*node)["children"].is_array() &&
                                 !(*node)["children"].empty();
       node = &(*node)["children"][0]) {
    ++n;
  }
  return n;
}

// Ten pages hang in one line under q1, two more than the deepest expected answer of 8, so the cap
// is visible and is not just the end of the data.
TEST_F(OfflineBrowse, ItemsTreeDepthReadings) {
  std::vector<Entity> chain;
  for (int i = 0; i < 10; ++i) {
    chain.push_back(entity("PAGE", fmt::format("k{}", i), Json{{"title", fmt::format("k{}", i)}},
                           i == 0 ? std::string("q1") : fmt::format("k{}", i - 1), "w2", 1));
  }
  put_all(store(), chain);
  // Zero, negative and unreadable depths all give one level. 4294967296 is 2^32 and also gives one
  // level instead of the cap of 8, so a number that large is not simply clamped. A plus sign is
  // accepted both raw and escaped.
  const struct {
    std::string query;
    int levels;
  } cases[] = {{"", 1},         {"?depth=0", 1}, {"?depth=abc", 1}, {"?depth=-1", 1}, {"?depth=+3", 3},
               {"?depth=50", 8}, {"?depth=8", 8}, {"?depth=%2B2", 2},   {"?depth=4294967296", 1}};
  for (const auto& c : cases) {
    const Json tree = ok("/v1/items/tree/q1" + c.query);
    EXPECT_EQ(levels(tree["root"]), c.levels) << c.query;
    // The pagination counts the direct children of the root and ignores deeper levels: q1 has the
    // single child k0, so the total stays 1 even when eight levels are returned.
    EXPECT_EQ(tree["pagination"], (Json{{"total", 1}, {"limit", 1}, {"offset", 0}, {"hasMore", false}})) << c.query;
  }
}

TEST_F(OfflineBrowse, ItemsTreeTypeFiltersLeaveFoldersToTheirContents) {
  // Type names are matched with their case here, so "page" finds nothing, unlike on the hierarchy
  // route. A filter made of blanks and commas counts as no filter. Children come in title order:
  // Alpha, Foreign, Inner.
  const struct {
    std::string query;
    std::vector<std::string> children;
    std::vector<bool> has_children;
  } cases[] = {
      // No filter: no folders, no attachments, no comments; p1's only child is a comment.
      {"", {"p1", "x1", "fm1"}, {false, false, false}},
      {"?entityTypes=PAGE,FORM", {"p1", "x1", "fm1"}, {false, false, false}},
      {"?entityTypes%5B%5D=PAGE&entityTypes%5B%5D=FORM", {"p1", "x1", "fm1"}, {false, false, false}},
      {"?entityTypes=%20,%20,", {"p1", "x1", "fm1"}, {false, false, false}},
      {"?entityTypes=FOLDER", {"f2"}, {false}},
      {"?entityTypes=FOLDER,PAGE", {"p1", "x1", "f2"}, {false, false, true}},
      {"?entityTypes=page", {}, {}},
  };
  for (const auto& c : cases) {
    const Json tree = ok("/v1/items/tree/f1" + c.query);
    const Json& kids = tree["root"]["children"];
    EXPECT_EQ(ids(kids), c.children) << c.query;
    // Both bounds are needed because the id comparison above is non-fatal: with a wrong number of
    // children the loop must still stay inside the two lists.
    for (std::size_t i = 0; i < kids.size() && i < c.has_children.size(); ++i) {
      EXPECT_EQ(kids[i]["hasChildren"], c.has_children[i]) << c.query << " " << kids[i]["id"];
      // At the default depth of one level the children of a child are not loaded, which is told by
      // null. An empty array would mean that they were looked up and none were found.
      EXPECT_TRUE(kids[i]["children"].is_null()) << c.query;
    }
    // The root's flag follows the filter too: with "page" nothing matches, so f1 reports no
    // children although it holds several.
    EXPECT_EQ(tree["root"]["hasChildren"], !c.children.empty()) << c.query;
    EXPECT_EQ(tree["pagination"]["total"], c.children.size()) << c.query;
    // The limit equals the number of children but does not drop below 1, so an empty answer has
    // total 0 and limit 1.
    EXPECT_EQ(tree["pagination"]["limit"], std::max<std::size_t>(c.children.size(), 1)) << c.query;
  }
  // With folders asked for, a folder's flag counts the folders in it.
  const Json folders = ok("/v1/items/tree/w1?entityTypes=FOLDER");
  EXPECT_EQ(ids(folders["root"]["children"]), (std::vector<std::string>{"f1"}));
  EXPECT_EQ(folders["root"]["children"][0]["hasChildren"], true);
  // The unfiltered tree of f1 leaves out its folder f2, and therefore p3 inside it. Pages of a
  // nested folder are reached by asking for that folder itself.
  EXPECT_EQ(ok("/v1/items/tree/f2")["root"]["children"][0]["id"], "p3");
}

TEST_F(OfflineBrowse, ItemsTreeRolesComeFromOwnRowsOrAnotherWorkspaceElseTheParent) {
  const Json tree = ok("/v1/items/tree/f1?depth=2");
  const Json& root = tree["root"];
  // Neither f1 nor its parent w1 has a role row, so nothing is inherited. fm1 below ends with null
  // for the same reason.
  EXPECT_TRUE(root["roleType"].is_null());
  std::map<std::string, Json> roles;
  for (const auto& kid : root["children"]) roles[kid["id"]] = kid["roleType"];
  EXPECT_EQ(roles["p1"], "OWNER");   // its own role row
  EXPECT_EQ(roles["x1"], "READER");  // lies in w2
  EXPECT_TRUE(roles["fm1"].is_null());
  // The item object in full, for a page the node knows and an item made here.
  const Json& p1 = root["children"][0];
  // The title and icon come from the entity here, not from the cached detail. createdAt 2000 is
  // milliseconds and becomes two seconds past the epoch. children is an empty array and not null,
  // since depth=2 looked below p1. createdBy stays null because the ROLE entity of p1 is "mE" and
  // names no user.
  EXPECT_EQ(p1, (Json{{"id", "p1"},          {"type", "PAGE"},         {"title", "Alpha"},
                      {"name", "Alpha"},     {"icon", nullptr},        {"color", nullptr},
                      {"order", 2},          {"rootId", "w1"},         {"publicRootId", nullptr},
                      {"parentId", "f1"},    {"parentType", nullptr},  {"createdBy", nullptr},
                      {"updatedBy", nullptr}, {"createdAt", "1970-01-01T00:00:02.000Z"},
                      {"updatedAt", nullptr}, {"deletedAt", nullptr},   {"publicFlag", false},
                      {"roleType", "OWNER"}, {"hasChildren", false},   {"shared", false},
                      {"sharedByMe", false}, {"sharedWithMe", false},  {"sharedWithUsers", Json::array()},
                      {"sharedWithGroups", Json::array()},             {"children", Json::array()},
                      {"offline", true},     {"pendingSync", false}}));
  const Json top = ok("/v1/items/tree/w1");
  std::map<std::string, Json> by_id;
  for (const auto& kid : top["root"]["children"]) by_id[kid["id"]] = kid;
  // f1 is missing as a folder, d2 and d4 as deleted. l1 and l2 belong to w1 but are reached from
  // no child of it, so the walk down from the root does not meet them.
  EXPECT_EQ(ids(top["root"]["children"]), (std::vector<std::string>{"p2", "n0", "pr1"}));
  EXPECT_EQ(by_id["n0"]["createdBy"], "u1");  // made here, never acknowledged
  EXPECT_EQ(by_id["n0"]["pendingSync"], true);
  // Taken from ro2, the "mO" role entity of p2. Its userId is the number 42 and comes out as text.
  EXPECT_EQ(by_id["p2"]["createdBy"], "42");  // its owner role
  EXPECT_EQ(by_id["pr1"]["hasChildren"], true);
  // f2 has a version, no createdBy and no owner role, so its creator stays unknown. The account's
  // own user is not filled in as it is for n0.
  EXPECT_EQ(ok("/v1/items/tree/f2")["root"]["createdBy"], nullptr);
  EXPECT_EQ(ok("/v1/items/tree/f1")["root"]["createdBy"], "u7");
  EXPECT_EQ(ok("/v1/items/tree/s1")["root"]["order"], 5);  // from the cached detail
  // A deleted item gives the same message as an id that was not stored at all, so this read does
  // not reveal that d1 is in the trash.
  EXPECT_EQ(miss("/v1/items/tree/d1"), "элемент d1 не найден в копии");
  EXPECT_EQ(miss("/v1/items/tree/zz"), "элемент zz не найден в копии");
}

TEST_F(OfflineBrowse, TrashTreeListsDeletedItemsWhoseParentLives) {
  // Asked on the workspace, the trash gathers deleted items from any level: d1 lies under p2 and
  // still shows for w1. Asked on an item, it lists what was deleted directly inside, so p2 has d1
  // and f1 has nothing. The order is by title: Earlier, Gone page, Old.
  const struct {
    std::string uri;
    std::vector<std::string> children;
  } cases[] = {
      // d3's parent is deleted too; deleted favorites and workspaces never show.
      {"/v1/items/tree/w1?deletedFilter=onlyDeleted", {"d4", "d1", "d2"}},
      {"/v1/items/tree/w1?deletedFilter=onlyDeleted&entityTypes=FOLDER", {"d2"}},
      {"/v1/items/tree/p2?deletedFilter=onlyDeleted&depth=5", {"d1"}},
      {"/v1/items/tree/f1?deletedFilter=onlyDeleted", {}},
  };
  for (const auto& c : cases) {
    const Json tree = ok(c.uri);
    EXPECT_EQ(ids(tree["root"]["children"]), c.children) << c.uri;
    // The trash is flat whatever depth is asked for. d2 still has the deleted page d3 inside it,
    // yet it reports no children.
    for (const auto& kid : tree["root"]["children"]) {
      EXPECT_TRUE(kid["children"].is_null()) << c.uri;
      EXPECT_EQ(kid["hasChildren"], false) << c.uri;
    }
    EXPECT_EQ(tree["root"]["hasChildren"], !c.children.empty()) << c.uri;
    EXPECT_EQ(tree["pagination"]["total"], c.children.size()) << c.uri;
  }
  std::map<std::string, Json> by_id;
  const Json trash = ok(cases[0].uri);
  for (const auto& kid : trash["root"]["children"]) by_id[kid["id"]] = kid;
  EXPECT_EQ(by_id["d1"]["deletedAt"], "2023-11-14T22:13:20.000Z");  // the epoch is no deletion time
  EXPECT_EQ(by_id["d1"]["updatedAt"], "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(by_id["d4"]["deletedAt"], "2020-09-13T12:26:40.000Z");
  // Neither time known: now, in both.
  ASSERT_TRUE(by_id["d2"]["deletedAt"].is_string());
  // The exact time is unknown to the test, so it checks that the value is not the epoch, and below
  // that both fields carry the same moment.
  EXPECT_FALSE(by_id["d2"]["deletedAt"].get<std::string>().starts_with("1970-"));
  EXPECT_EQ(by_id["d2"]["deletedAt"], by_id["d2"]["updatedAt"]);
}

// The walk goes from the item to its parents and the answer is given top down. It ends at the
// workspace, at a parent that is not in the store, at an item that is its own parent, or after 64
// items.
TEST_F(OfflineBrowse, ItemPathWalksUpToTheTopAtMost64Items) {
  std::vector<Entity> chain;
  for (int i = 0; i < 70; ++i) {
    chain.push_back(entity("PAGE", fmt::format("k{}", i), Json{{"title", fmt::format("k{}", i)}},
                           i == 0 ? std::string("w2") : fmt::format("k{}", i - 1), "w2", 1));
  }
  chain.push_back(entity("PAGE", "self", Json{{"name", "Self"}}, "self", "w1", 1));
  chain.push_back(entity("PAGE", "orphan", Json{{"name", "Orphan"}}, "nowhere", "w1", 1));
  put_all(store(), chain);
  const struct {
    std::string id;
    std::vector<std::string> path;
  } cases[] = {
      {"p3", {"w1", "f1", "f2", "p3"}},
      {"self", {"self"}},
      {"orphan", {"orphan"}},
      {"d3", {}},
  };
  for (const auto& c : cases) {
    // An empty path in the table stands for an expected miss: d3 is deleted, so there is no path
    // to return.
    if (c.path.empty()) {
      EXPECT_EQ(miss("/v1/items/tree/" + c.id + "/path"), "элемент " + c.id + " не найден в копии");
      continue;
    }
    EXPECT_EQ(ids(ok("/v1/items/tree/" + c.id + "/path")["path"]), c.path) << c.id;
  }
  const Json long_path = ok("/v1/items/tree/k69/path")["path"];
  // Fatal, because front() and back() below need a non-empty list. The item itself is counted: k69
  // down to k6 is 69 - 6 + 1 = 64 entries, which leaves out k0 to k5 and the workspace w2.
  ASSERT_EQ(long_path.size(), 64u);
  EXPECT_EQ(long_path.front()["id"], "k6");  // the topmost ones are cut off
  EXPECT_EQ(long_path.back()["id"], "k69");

  const Json path = ok("/v1/items/tree/p1/path")["path"];
  EXPECT_EQ(path[0], (Json{{"id", "w1"}, {"type", "WORKSPACE"}, {"title", "Первое"}, {"name", "Первое"},
                           {"icon", nullptr}, {"parentId", nullptr}, {"parentType", nullptr},
                           {"hasChildren", true}, {"redacted", false}}));
  EXPECT_EQ(path[1]["hasChildren"], true);   // f1 holds pages
  EXPECT_EQ(path[2]["hasChildren"], false);  // p1 holds only a comment
}

TEST_F(OfflineBrowse, FolderContentsSearchKindAndOrder) {
  // Attachments follow all other entries, and each group is in name order regardless of case:
  // gone.txt, Report 2024.pdf, zeta.txt. type=folder means everything that is not an attachment,
  // pages and forms included, and an unknown type filters nothing. Search matches part of a name,
  // ignores case, treats blanks as no search and combines with the type.
  const struct {
    std::string query;
    std::vector<std::string> entries;
  } cases[] = {
      {"", {"p1", "x1", "f2", "fm1", "a3", "a1", "a2"}},
      {"?type=file", {"a3", "a1", "a2"}},
      {"?type=folder", {"p1", "x1", "f2", "fm1"}},
      {"?type=other", {"p1", "x1", "f2", "fm1", "a3", "a1", "a2"}},
      {"?search=Report+2024", {"a1"}},
      {"?search=%20%20", {"p1", "x1", "f2", "fm1", "a3", "a1", "a2"}},
      {"?search=IN&type=folder", {"f2"}},
      {"?search=%D0%90%D0%9D%D0%9A", {"fm1"}},  // "АНК", lower-cased as the names are
      {"?search=.txt&type=folder", {}},
  };
  for (const auto& c : cases) {
    const Json answer = ok("/v1/folders/f1/contents" + c.query);
    EXPECT_EQ(ids(answer["contents"]), c.entries) << c.query;
  }
  const Json answer = ok("/v1/folders/f1/contents");
  EXPECT_EQ(answer["folderId"], "f1");
  EXPECT_EQ(answer["name"], "Docs");
  EXPECT_EQ(answer["type"], "FOLDER");
  EXPECT_TRUE(answer["nextCursor"].is_null());
  std::map<std::string, Json> by_id;
  for (const auto& e : answer["contents"]) by_id[e["id"]] = e;
  EXPECT_EQ(by_id["a1"]["availableOffline"], true);
  EXPECT_EQ(by_id["a2"]["availableOffline"], false);  // never downloaded
  EXPECT_EQ(by_id["a3"]["availableOffline"], false);  // its file was removed
  // An entry that has no file to download counts as available; for attachments the flag depends on
  // the stored file.
  EXPECT_EQ(by_id["f2"]["availableOffline"], true);
  EXPECT_EQ(by_id["p1"]["roleType"], "OWNER");
  EXPECT_EQ(by_id["x1"]["roleType"], "READER");
  // The whole object is compared, so adding, dropping or renaming a key in the answer fails here.
  // Fields with unknown values are present as null and are not left out.
  EXPECT_EQ(by_id["a1"], (Json{{"id", "a1"},
                               {"title", "Report 2024.pdf"},
                               {"type", "ATTACHMENT"},
                               {"createdAt", nullptr},
                               {"updatedAt", nullptr},
                               {"parentId", "f1"},
                               {"parentType", nullptr},
                               {"deleted", false},
                               {"deletedAt", nullptr},
                               {"author", nullptr},
                               {"fileName", "Report 2024.pdf"},
                               {"contentType", "application/pdf"},
                               {"fileSize", 7},
                               {"color", nullptr},
                               {"icon", nullptr},
                               {"favoriteId", nullptr},
                               {"isPublic", false},
                               {"lastOpenedAt", nullptr},
                               {"publicVia", nullptr},
                               {"roleType", nullptr},
                               {"shared", false},
                               {"sharedByMe", false},
                               {"sharedWithMe", false},
                               {"availableOffline", true},
                               {"pendingSync", false}}));

  const Json workspace = ok("/v1/folders/w1/contents");
  EXPECT_EQ(workspace["folderId"], "w1");
  EXPECT_EQ(workspace["type"], "WORKSPACE");
  // Unlike the items tree, this list includes the folder f1 without being asked for folders.
  EXPECT_EQ(ids(workspace["contents"]), (std::vector<std::string>{"p2", "f1", "n0", "pr1"}));
  // Contents of a deleted folder are refused, although the plain folder record of the same d2 is
  // still answered.
  EXPECT_EQ(miss("/v1/folders/d2/contents"), "папка d2 не найдена в копии");
}

// The record is the stored data with a few fields set on top, and no check that the folder is
// live. A missing createdAt stays missing and is not filled with null.
TEST_F(OfflineBrowse, FolderRecordIsReadAlsoWhenDeleted) {
  // Separates the two kinds of added field: folderId is overwritten with the real id, so "x" is
  // lost, while parentId is filled in only when the data has none, so "elsewhere" wins over the
  // row's parent w1.
  put_all(store(), {entity("FOLDER", "own", Json{{"name", "Own"}, {"parentId", "elsewhere"}, {"folderId", "x"}}, "w1",
                           "w1", 1)});
  const struct {
    std::string id;
    Json answer;
  } cases[] = {
      {"f1", Json{{"name", "Docs"}, {"createdAt", "2023-11-14T22:13:20.000Z"}, {"createdBy", "u7"},
                  {"folderId", "f1"}, {"parentId", "w1"}, {"offline", true}}},
      {"d2", Json{{"name", "Old"}, {"folderId", "d2"}, {"parentId", "w1"}, {"offline", true}}},
      {"own", Json{{"name", "Own"}, {"folderId", "own"}, {"parentId", "elsewhere"}, {"offline", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ok("/v1/folders/" + c.id), c.answer) << c.id;
  EXPECT_EQ(miss("/v1/folders/zz"), "папка zz");
}

TEST_F(OfflineBrowse, AttachmentFileIsStreamedOrRefusedWhileNotDownloaded) {
  for (std::string_view uri : {"/v1/attachments/a1", "/v1/attachments/a1/content"}) {
    auto answer = read(uri);
    ASSERT_TRUE(answer.has_value()) << uri;
    EXPECT_EQ(answer->status, 200) << uri;
    EXPECT_EQ(header(*answer, "content-type"), "application/pdf") << uri;
    EXPECT_EQ(header(*answer, "content-length"), "7") << uri;
    EXPECT_NE(header(*answer, "content-disposition").find("Report 2024.pdf"), std::string::npos) << uri;
    EXPECT_EQ(header(*answer, "x-ostrel-data-source"), "local") << uri;
    // The body must name a file on disk and not hold the bytes, so the server can stream a large
    // attachment without loading it.
    const auto* file = std::get_if<kernel::FileBody>(&answer->body);
    ASSERT_NE(file, nullptr) << uri;
    EXPECT_TRUE(fs::exists(file->path));
  }
  // Three different causes share one answer: a2 has no content record, a3 has a record whose blob
  // is missing, and the last id is not in the store. miss() does not fit here because the code is
  // CONTENT_UNAVAILABLE.
  for (std::string_view uri : {"/v1/attachments/a2", "/v1/attachments/a3/content", "/v1/attachments/unknown"}) {
    auto answer = read(uri);
    ASSERT_TRUE(answer.has_value()) << uri;
    EXPECT_EQ(answer->status, 503) << uri;
    EXPECT_EQ(body_json(*answer), (Json{{"success", false},
                                        {"offline", true},
                                        {"code", "CONTENT_UNAVAILABLE"},
                                        {"message", "Файл не скачан на компьютер, откроется, когда появится сеть"}}))
        << uri;
    EXPECT_EQ(header(*answer, "x-ostrel-data-source"), "<none>") << uri;
  }
}

TEST_F(OfflineBrowse, DiskSearchTakesTheFirstQueryPartAndFindsFoldersAndFiles) {
  // The first recognised parameter in the order of the address decides, whatever its name: q wins
  // in the first row, query in the second, and the unrelated x is passed over in the third. That
  // row also shows that "search" after /v1/folders/ is not taken for a folder id. An empty query
  // is an empty result, not a miss.
  const struct {
    std::string uri;
    std::vector<std::string> results;
  } cases[] = {
      {"/v1/disk/search?q=report&query=zeta", {"a1"}},
      {"/v1/disk/search?query=zeta&q=report", {"a2"}},
      {"/v1/folders/search?x=1&search=docs", {"f1"}},
      {"/v1/disk/search?q=Report+2024", {"a1"}},
      {"/v1/disk/search?q=alpha", {}},  // pages are not on the disk
      {"/v1/disk/search?q=AND+OR", {}},  // nothing left after cleaning
      {"/v1/disk/search", {}},
  };
  for (const auto& c : cases) {
    const Json answer = ok(c.uri);
    EXPECT_EQ(answer["offline"], true) << c.uri;
    EXPECT_EQ(ids(answer["results"]), c.results) << c.uri;
  }
  EXPECT_EQ(ok("/v1/disk/search?q=report")["results"][0]["availableOffline"], true);
  EXPECT_EQ(ok("/v1/disk/search?q=zeta")["results"][0]["availableOffline"], false);

  std::vector<Entity> many;
  // Sixty folders match one word, ten more than the answer may hold, so the size of 50 below shows
  // the cap.
  for (int i = 0; i < 60; ++i) many.push_back(entity("FOLDER", fmt::format("m{}", i), Json{{"name", fmt::format("bulk {}", i)}}, "f1", "w1", 1));
  put_all(store(), many);
  EXPECT_EQ(ok("/v1/disk/search?q=bulk")["results"].size(), 50u);
}

TEST_F(OfflineBrowse, PageTreeTakesDetailsAndLeavesLoopsOut) {
  const Json tree = ok("/v1/pages/workspace/w1");
  // A page whose parent is not a page becomes a top entry, which is why p1 and p3 from the folders
  // stand beside p2. Order is by title: Alpha detail, Beta, Deep, No date.
  EXPECT_EQ(ids(tree), (std::vector<std::string>{"p1", "p2", "p3", "n0"}));
  // Two sources are merged: the title and icon are from the cached detail, while order and
  // createdAt, which the detail lacks, stay from the entity.
  EXPECT_EQ(tree[0], (Json{{"id", "p1"},
                           {"title", "Alpha detail"},
                           {"icon", "star"},
                           {"order", 2},
                           {"createdAt", "1970-01-01T00:00:02.000Z"},
                           {"updatedAt", nullptr},
                           {"isPublic", false},
                           {"public", false},
                           {"shared", false},
                           {"children", Json::array()}}));
  EXPECT_EQ(ids(tree[1]["children"]), (std::vector<std::string>{"p4"}));
  // Pages are chosen by their own workspace, so x1 is listed under w2 although its parent folder
  // is in w1.
  EXPECT_EQ(ids(ok("/v1/pages/workspace/w2")), (std::vector<std::string>{"x1", "q1"}));
  // A known workspace without pages is an empty list with status 200; only an unknown one is a
  // miss.
  EXPECT_EQ(ok("/v1/pages/workspace/w3"), Json::array());
  EXPECT_EQ(miss("/v1/pages/workspace/zz"), "пространство zz не найдено в копии");

  // A long chain of pages is built without a stack of calls as deep as the chain.
  std::vector<Entity> chain;
  for (int i = 0; i < 300; ++i) {
    chain.push_back(entity("PAGE", fmt::format("c{:03}", i), Json{{"title", fmt::format("c{:03}", i)}},
                           i == 0 ? std::string("w3") : fmt::format("c{:03}", i - 1), "w3", 1));
  }
  put_all(store(), chain);
  // levels() expects a node and the route returns a bare list, so the list is wrapped in an object
  // with children. The wrapper is not counted, which leaves exactly the 300 pages.
  EXPECT_EQ(levels(Json{{"children", ok("/v1/pages/workspace/w3")}}), 300);
}

TEST_F(OfflineBrowse, FavoritesOfLiveItemsInUpdateOrder) {
  // Each row covers one rule. fv3 points at an unknown item, fv6 at a deleted one, and fv4 and fv7
  // are marked deleted in their data, as true and as 1; all four drop out. fv2 has no workspaceId
  // and uses the row's workspace. fv8 lies in w9 but names w1 in its data, and the data wins.
  put_all(store(), {
      entity("FAVORITE", "fv1", Json{{"workspaceItemId", "p1"}, {"workspaceId", "w1"}}, std::nullopt, "w1", 1),
      entity("FAVORITE", "fv2", Json{{"workspaceItemId", "a1"}}, std::nullopt, "w1", 1),
      entity("FAVORITE", "fv3", Json{{"workspaceItemId", "ghost"}}, std::nullopt, "w1", 1),
      entity("FAVORITE", "fv4", Json{{"workspaceItemId", "p2"}, {"deleted", true}}, std::nullopt, "w1", 1),
      entity("FAVORITE", "fv5", Json{{"workspaceItemId", "q1"}}, std::nullopt, "w2", 1),
      entity("FAVORITE", "fv6", Json{{"workspaceItemId", "d1"}}, std::nullopt, "w1", 1),
      entity("FAVORITE", "fv7", Json{{"workspaceItemId", "p4"}, {"workspaceId", "w1"}, {"deleted", 1}}, std::nullopt,
             "w9", 1),
      entity("FAVORITE", "fv8", Json{{"workspaceItemId", "n0"}, {"workspaceId", "w1"}}, std::nullopt, "w9", 1),
  });
  // Fixed times make the order certain: fv2, fv8, then fv1, the reverse of what sorting by
  // favorite id would give for the first and last.
  exec("UPDATE entities SET updated_at=CASE id WHEN 'fv2' THEN 1 WHEN 'fv8' THEN 2 ELSE 3 END "
       "WHERE entity_type='FAVORITE'");
  const Json list = ok("/v1/favorites/workspace/w1");
  // The id of an entry is that of the favorite's item; the id of the favorite itself is in
  // favoriteId.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"a1", "n0", "p1"}));
  EXPECT_EQ(list[0], (Json{{"id", "a1"},
                           {"favoriteId", "fv2"},
                           {"workspaceItemId", "a1"},
                           {"workspaceId", "w1"},
                           {"name", "Report 2024.pdf"},
                           {"type", "ATTACHMENT"},
                           {"deleted", false},
                           {"createdAt", nullptr},
                           {"updated", nullptr},
                           {"version", 1},
                           {"children", Json::array()},
                           {"publicFlag", false},
                           {"icon", nullptr},
                           {"color", nullptr},
                           {"roleType", nullptr},
                           {"parentId", "f1"},
                           {"parentType", nullptr},
                           {"contentType", "application/pdf"},
                           {"fileSize", 7},
                           {"fileName", "Report 2024.pdf"}}));
  // The version belongs to the item, not to the favorite: fv8 was stored with version 1, but its
  // item n0 has none.
  EXPECT_EQ(list[1]["version"], 0);  // never acknowledged
  EXPECT_FALSE(list[2].contains("fileName"));
  EXPECT_EQ(list[2]["roleType"], "OWNER");
  EXPECT_EQ(ids(ok("/v1/favorites/workspace/w2")), (std::vector<std::string>{"q1"}));
  EXPECT_EQ(ok("/v1/favorites/workspace/w3"), Json::array());
}

TEST_F(OfflineBrowse, AccessRolesWithoutTheirTypeAndMeetingModelsByAccountKind) {
  // The stored "type" of USER is dropped from the answer, and createdAt turns from milliseconds
  // into text. The other fields pass as stored, so userId below stays the number 42.
  EXPECT_EQ(ok("/v1/access/roles?workspaceItemId=p1"),
            (Json::array({Json{{"workspaceItemId", "p1"}, {"roleType", "mE"}, {"createdAt", "2023-11-14T22:13:20.000Z"}}})));
  EXPECT_EQ(ok("/v1/access/roles?workspaceItemId=p2")[0]["userId"], 42);
  // An item without roles gives an empty list even if the id is unknown. Leaving out the parameter
  // is what makes a miss.
  EXPECT_EQ(ok("/v1/access/roles?workspaceItemId=zz"), Json::array());
  EXPECT_EQ(miss("/v1/access/roles"), "нужен workspaceItemId");

  ASSERT_TRUE(store().caches().put_detail("PAGE_MEETING", "p1", 1, Json{{"summary", "итоги"}}).has_value());
  // A cached null records that p2 is known to have no meeting model. p3 has no cached entry at
  // all, and the two cases must not be confused on a synced account.
  ASSERT_TRUE(store().caches().put_detail("PAGE_MEETING", "p2", 1, Json(nullptr)).has_value());
  for (bool local : {false, true}) {
    ASSERT_TRUE(store().set_local_only(local).has_value());
    EXPECT_EQ(ok("/v1/pages/p1/meeting-model"), (Json{{"summary", "итоги"}})) << local;
    for (std::string_view uri : {"/v1/pages/p2/meeting-model", "/v1/pages/p3/meeting-model"}) {
      // On a synced account nothing is known about p3, so the read is a miss that the network
      // could still answer. On a local account there is no other source, and p3 gets the same
      // definite 404 as p2.
      if (!local && uri.find("p3") != std::string_view::npos) {
        EXPECT_EQ(miss(uri), "модели встречи p3 нет в копии");
        continue;
      }
      auto answer = read(uri);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 404) << uri;
      EXPECT_EQ(body_json(*answer),
                (Json{{"success", false}, {"code", "ERR_NOT_FOUND"}, {"message", "Not a meeting summary page"}}))
          << uri;
      EXPECT_EQ(header(*answer, "x-ostrel-data-source"), "<none>") << uri;
    }
  }
  // The loop has left the store local-only, so this repeats the missing parameter check against
  // the 404 shape, while the earlier one checked the 503 shape.
  EXPECT_EQ(miss("/v1/access/roles?x=1"), "нужен workspaceItemId");
}

// Adds to the browsing data a cached list of tags for the project pr1, together with local tag
// rows that replace, extend and delete its entries.
class OfflineByParent : public OfflineBrowse {
 protected:
  void SetUp() override {
    OfflineBrowse::SetUp();
    // The entries cover the sort key: tg0 has a fractional orderIndex, which is skipped in favour
    // of its order of -1, and tgz has no key and counts as 0. The plain text checks that an entry
    // that is not an object survives the merge.
    ASSERT_TRUE(store()
                    .caches().put_detail("BYPARENT:task-tags", "pr1", 1,
                                Json::array({Json{{"id", "tg1"}, {"orderIndex", 2}, {"name", "cached"}},
                                             Json{{"id", "tg2"}, {"orderIndex", 1}, {"name", "old name"}},
                                             Json{{"id", "tg3"}, {"orderIndex", 0}, {"name", "deleted here"}},
                                             Json{{"id", "tg0"}, {"orderIndex", 1.5}, {"order", -1}},
                                             Json{{"id", "tgz"}}, Json("not an object")}))
                    .has_value());
    // tg2 repeats a cached id with newer data, tg3 deletes a cached entry, and tg4 and tg5 exist
    // locally only. Statuses and priorities have rows but no cached list, to show that local rows
    // alone are enough for an answer.
    put_all(store(), {
        entity("TAG", "tg2", Json{{"id", "tg2"}, {"orderIndex", 1}, {"name", "new name"}, {"updatedAt", kNov2023},
                                  {"parentType", 3}},
               "pr1", "w1", 2),
        entity("TAG", "tg4", Json{{"id", "tg4"}, {"orderIndex", 2}, {"name", "local"}, {"parentType", "project"}},
               "pr1", "w1"),
        entity("TAG", "tg5", Json{{"id", "tg5"}, {"weight", 9}, {"parentType", "sprint"}}, "pr1", "w1"),
        gone("TAG", "tg3", Json{{"id", "tg3"}}, "pr1", "w1"),
        entity("ITEMSTATUS", "st1", Json{{"id", "st1"}, {"name", "Открыта"}}, "pr1", "w1", 1),
        entity("PRIORITY", "pp1", Json{{"id", "pp1"}, {"name", "Высокий"}}, "pr1", "w1", 1),
    });
  }
};

TEST_F(OfflineByParent, CachedListMergedWithLocalEntries) {
  // The parentType filter accepts the number 3 and the text "project" in any case for PROJECT, and
  // keeps entries that state no parent type, such as tg1. Only tg5, which says "sprint", is
  // removed.
  const struct {
    std::string uri;
    std::vector<std::string> ids;
  } cases[] = {
      // (order, id): tg0 -1 (a fraction does not count), tgz and the text 0, tg2 1, tg1 2, tg4 2, tg5 9.
      {"/v1/task-tags/by-parent?parentId=pr1", {"tg0", "<no id>", "tgz", "tg2", "tg1", "tg4", "tg5"}},
      {"/v1/task-tags/by-parent?parentId=pr1&parentType=PROJECT", {"tg0", "<no id>", "tgz", "tg2", "tg1", "tg4"}},
      {"/v1/item-statuses/by-parent?parentId=pr1", {"st1"}},
      {"/v1/sprint-priorities/by-parent?parentId=pr1", {"pp1"}},
  };
  for (const auto& c : cases) {
    const Json list = ok(c.uri);
    std::vector<std::string> got;
    // ids() cannot be used on this list: calling value() on the plain text entry would throw.
    for (const auto& e : list) got.push_back(e.is_object() ? e.value("id", "<no id>") : "<no id>");
    EXPECT_EQ(got, c.ids) << c.uri;
  }
  const Json tags = ok("/v1/task-tags/by-parent?parentId=pr1");
  // The local row replaces the cached entry as a whole, name included. Times are turned into text,
  // but the numeric parentType is returned as it was stored.
  EXPECT_EQ(tags[3], (Json{{"id", "tg2"}, {"orderIndex", 1}, {"name", "new name"},
                           {"updatedAt", "2023-11-14T22:13:20.000Z"}, {"parentType", 3}}));
  // The parent is known, but there is neither a cached list nor a local row of this kind. That is
  // a miss and not an empty list, since nothing shows that the project has no task types.
  EXPECT_EQ(miss("/v1/task-types/by-parent?parentId=pr1"), "task-types для pr1: нет в копии");
  EXPECT_EQ(miss("/v1/task-tags/by-parent"), "нужен parentId");
  EXPECT_EQ(miss("/v1/task-tags/by-parent?parentId=zz"), "zz не найден в копии");
  EXPECT_EQ(miss("/v1/task-tags/by-parent?parentId=d1"), "d1 не найден в копии");

  // The dashboard's reader: a kind it does not know reads the priorities.
  auto list = reply::by_parent_list(store(), "other-kind", "pr1", std::nullopt);
  ASSERT_TRUE(list.has_value());
  // The result has two layers: the outer one tells whether the store could be read, the inner one
  // whether a list is known. Both must be checked before the double dereference below.
  ASSERT_TRUE(list->has_value());
  EXPECT_EQ(ids(Json(**list)), (std::vector<std::string>{"pp1"}));
  auto none = reply::by_parent_list(store(), "task-types", "pr1", std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(OfflineBrowse, HierarchyDepthFilterAndChildOrder) {
  const Json full = ok("/v1/workspaces/items/hierarchy/tree/multiple/w1");
  ASSERT_EQ(full.size(), 1u);
  const Json& ws = full[0];
  EXPECT_EQ(ws["type"], "WORKSPACE");
  EXPECT_EQ(ws["parentType"], "NONE");
  EXPECT_TRUE(ws["parentId"].is_null());
  // Newest first; equal times by id; no time last. Loops and deleted items never show.
  EXPECT_EQ(ids(ws["children"]), (std::vector<std::string>{"f1", "p2", "pr1", "n0"}));
  // Newest first again: p1 at 2000, f2 at 1000, then fm1 without a time. The attachments are left
  // out, and so is x1, which belongs to w2 although it lies in this folder.
  EXPECT_EQ(ids(ws["children"][0]["children"]), (std::vector<std::string>{"p1", "f2", "fm1"}));
  const Json& f1 = ws["children"][0];
  EXPECT_EQ(f1["parentType"], "WORKSPACE");
  EXPECT_EQ(f1["createdBy"], "u7");
  // On this route a live item carries the epoch as its deletion time, where the items tree gives
  // null.
  EXPECT_EQ(f1["deletedAt"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(f1["sharedWithUser"], Json::array());
  EXPECT_EQ(f1.size(), 30u);
  // Order is text on this route, while the items tree returns the same value as a number.
  EXPECT_EQ(f1["children"][0]["order"], "2");
  EXPECT_EQ(f1["children"][0]["parentType"], "FOLDER");
  const Json& sprint = ws["children"][2]["children"][0];
  EXPECT_EQ(sprint["order"], "5");  // from the cached detail, as text
  // The parent type is worked out from the actual parent row; the 4 stored in the data of t1 is
  // not passed on.
  EXPECT_EQ(sprint["children"][0]["parentType"], "SPRINT");
  EXPECT_EQ(ws["children"][3]["pendingSync"], true);

  // With a filter the workspace and the non-matching items vanish, and matching ones move up to
  // the nearest match or to the top, in the order of the full tree. Types are matched without
  // case. Depth counts original levels below the workspace: p1 in f1 is at 2 and stays with
  // depth=2, while p3 in f1/f2 and t1 in pr1/s1 are at 3 and drop out.
  const struct {
    std::string query;
    std::vector<std::string> top;
  } filtered[] = {
      {"?entityTypes=page,%20projecttask", {"p1", "p3", "p2", "t1", "n0"}},
      {"?entityTypes=page,%20projecttask&depth=2", {"p1", "p2", "n0"}},
      {"?entityTypes=SPRINT&depth=1", {}},
      {"?entityTypes=SPRINT&depth=2", {"s1"}},
  };
  for (const auto& c : filtered) {
    EXPECT_EQ(ids(ok("/v1/workspaces/items/hierarchy/tree/multiple/w1" + c.query)), c.top) << c.query;
  }
  // Entry 1 is p2. Its child p4 also matches, so it stays nested under its page and is not moved
  // to the top.
  EXPECT_EQ(ids(ok("/v1/workspaces/items/hierarchy/tree/multiple/w1?entityTypes=page&depth=2")[1]["children"]),
            (std::vector<std::string>{"p4"}));

  const auto base = std::string("/v1/workspaces/items/hierarchy/tree/multiple/w1");
  // Without a filter the workspace itself is the first level, so depth=1 returns it alone. Where
  // the depth ends, children is an empty array here, not null as in the items tree.
  EXPECT_EQ(ok(base + "?depth=1")[0]["children"], Json::array());
  const Json two = ok(base + "?depth=2")[0]["children"];
  EXPECT_EQ(ids(two), (std::vector<std::string>{"f1", "p2", "pr1", "n0"}));
  for (const auto& node : two) EXPECT_EQ(node["children"], Json::array());
  EXPECT_EQ(ok(base + "?depth=100"), ok(base + "?depth=64"));
  // An unreadable depth means the default, which shows the whole of this tree, whereas a negative
  // one is raised to 1.
  EXPECT_EQ(ok(base + "?depth=abc"), full);
  EXPECT_EQ(ok(base + "?depth=-5"), ok(base + "?depth=1"));
  EXPECT_EQ(ok(base + "?depth=+2"), ok(base + "?depth=2"));
  EXPECT_EQ(ok(base + "?depth=%2B2"), ok(base + "?depth=2"));
  EXPECT_EQ(ok(base + "?deletedFilter=other"), full);
  // This route refuses the trash offline instead of returning an empty list; the items tree is the
  // one that lists deleted items.
  EXPECT_EQ(miss(base + "?deletedFilter=onlyDeleted"), "корзина без сети не показывается");
  EXPECT_EQ(miss("/v1/workspaces/items/hierarchy/tree/multiple/zz"), "пространство zz не найдено в копии");
}

TEST_F(OfflineBrowse, FormReadsEachSubDocument) {
  // No FORM entity is stored for this id, so the answers below rest on the cached detail alone.
  ASSERT_TRUE(store()
                  .caches().put_detail("FORM", kForm, 1, Json{{"id", kForm}, {"uiConfig", Json{{"a", 1}}}, {"name", "Анкета"}})
                  .has_value());
  put_all(store(), {entity("FORM", std::string(kBareForm), Json{{"name", "Без подробностей"}}, "w1", "w1", 1)});
  const std::string base = "/v1/forms/" + std::string(kForm);
  EXPECT_EQ(ok(base), (Json{{"id", kForm}, {"uiConfig", Json{{"a", 1}}}, {"name", "Анкета"}}));
  EXPECT_EQ(ok(base + "/uiConfig"), (Json{{"a", 1}}));
  // A sub-document the detail lacks is answered with null and status 200, because the form itself
  // is known. For kBareForm, which has no detail, even the form's own address is a miss.
  EXPECT_EQ(ok(base + "/editorConfig"), nullptr);
  for (std::string_view suffix : {"", "/uiConfig"}) {
    EXPECT_EQ(miss("/v1/forms/" + std::string(kBareForm) + std::string(suffix)),
              "форма " + std::string(kBareForm) + ": подробностей нет в копии");
  }
  // An id that is not a UUID, like an unknown sub-document below, gets no answer at all, so read()
  // is checked directly and neither ok() nor miss() applies.
  EXPECT_FALSE(read("/v1/forms/not-a-uuid").has_value());
  EXPECT_FALSE(read(base + "/other").has_value());
}

}  // namespace
}  // namespace q7::sync::test
