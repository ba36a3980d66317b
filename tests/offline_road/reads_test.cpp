// With the node away, every read the offline copy can answer is answered by the real program as the
// node would have: details byte for byte as the node gave them online, trees, lists, dictionaries and
// the hierarchy as small goldens written from the seed, marked as local data; misses are 503.
#include "offline_road/road.h"

#include <gtest/gtest.h>

namespace q7::test::road {
namespace {

namespace json = kernel::json;

enum class Want {
  Online,    // the body the node gave online for `golden` (the same target when empty), byte for byte
  Exact,     // `golden` byte for byte
  Contains,  // every text of `holds` appears in the body, `lacks` none
};

struct ReadRow {
  std::string method;
  std::string target;
  std::string body;
  int status;
  Want want;
  std::string golden;
  std::vector<std::string> holds;
  std::vector<std::string> lacks;
  bool local = true;  // carries the local data-source header
};

const std::string kT1 = seed::task_id(1);
const std::string kForm = seed::kForm;

std::vector<ReadRow> read_rows() {
  return {
      // Details, as the node answered them online.
      {"GET", "/v1/pages/p1", "", 200, Want::Online},
      {"GET", "/v1/pages/p2", "", 200, Want::Online},
      {"GET", "/v1/project/pr1", "", 200, Want::Online},
      {"GET", "/v1/project/task/" + kT1, "", 200, Want::Online},
      {"GET", "/v1/project/task/" + seed::task_id(2), "", 200, Want::Online},
      // Misses: never read online.
      {"GET", "/v1/pages/missing", "", 503, Want::Contains, "", {R"("code":"OFFLINE_NOT_CACHED")", R"("offline":true)"}, {}, false},
      {"GET", "/v1/project/task/" + seed::task_id(77), "", 503, Want::Contains, "", {"OFFLINE_NOT_CACHED"}, {}, false},
      // Tasks found by key: the query answers where the task lives, the path opens its detail.
      {"GET", "/v1/project/task/by-key?key=pr-1", "", 200, Want::Contains, "", {R"("key":"PR-1")", R"("projectId":"pr1")", kT1}},
      {"GET", "/v1/project/task/PR-1", "", 200, Want::Online, "/v1/project/task/" + kT1},
      {"GET", "/v1/project/task/by-key?key=PR-9999", "", 503, Want::Contains, "", {"PR-9999"}, {}, false},
      {"GET", "/v1/project/task/" + seed::task_key(77), "", 503, Want::Contains, "", {seed::task_id(77)}, {}, false},
      // Fixed and built answers.
      {"GET", "/v1/disk-guard/incidents", "", 200, Want::Exact, "[]"},
      {"GET", "/v1/forms/" + kForm, "", 200, Want::Contains, "", {R"("name":"Анкета")", kForm}},
      {"GET", "/v1/forms/" + kForm + "/uiConfig", "", 200, Want::Contains, "", {"имя"}},
      {"GET", "/v1/forms/" + kForm + "/editorConfig", "", 200, Want::Contains, "", {"light"}},
      {"GET", "/v1/folders/f1", "", 200, Want::Contains, "", {R"("name":"Документы")"}},
      {"GET", "/v1/folders/f1/contents", "", 200, Want::Contains, "", {"Архив", "Главная", "a1.txt", "Анкета"}, {"Подстраница"}},
      // Folders are listed by folder contents, not by the item tree.
      {"GET", "/v1/items/tree/w1?depth=1", "", 200, Want::Contains, "", {"Проект"}, {"Документы", "Спринт 1"}},
      {"GET", "/v1/items/tree/w1?depth=2", "", 200, Want::Contains, "", {"Проект", "Спринт 1", "Релиз"}, {"Документы"}},
      {"GET", "/v1/items/tree/p1?depth=1", "", 200, Want::Contains, "", {"Главная", "Подстраница"}},
      {"GET", "/v1/items/tree/p2/path", "", 200, Want::Contains, "", {"w1", "f1", "p1"}},
      {"GET", "/v1/pages/workspace/w1", "", 200, Want::Contains, "", {"Главная", "Подстраница"}, {"Чужая"}},
      {"GET", "/v1/pages/p1/meeting-model", "", 404, Want::Contains, "", {}, {}, false},
      {"GET", "/v1/favorites/workspace/w1", "", 200, Want::Contains, "", {"p1"}},
      {"GET", "/v1/access/roles?workspaceItemId=w1", "", 200, Want::Contains, "", {"OWNER"}},
      {"GET", "/v1/disk/search?search=a1", "", 200, Want::Contains, "", {"a1.txt"}, {"Архив"}},
      {"GET", "/v1/folders/search?search=%D0%B0%D1%80%D1%85", "", 200, Want::Contains, "", {"Архив"}},
      // The copy is not the whole truth about a thread the node holds: the proxy's own 503 answers it.
      {"GET", "/v1/comments/tree2?parentId=" + kT1, "", 503, Want::Contains, "", {"Нет связи с сервером"}, {}, false},
      {"GET", "/v1/attachments/by-parent?parentId=f1", "", 200, Want::Contains, "", {"a1.txt"}},
      {"GET", "/v1/item-statuses/by-parent?parentId=pr1", "", 200, Want::Contains, "", {"Открыта", "Готова"}},
      {"GET", "/v1/task-types/by-parent?parentId=pr1", "", 200, Want::Contains, "", {"tt-task"}},
      {"GET", "/v1/sprint-priorities/by-parent?parentId=pr1", "", 200, Want::Contains, "", {"pr-high"}},
      {"GET", "/v1/task-tags/by-parent?parentId=pr1", "", 200, Want::Contains, "", {"срочно"}},
      {"GET", "/v1/workspaces/items/hierarchy/tree/multiple/w1", "", 200, Want::Contains, "", {"Документы", "Проект", "Главная"}, {"Чужая"}},
      // Reads the node answers to POST.
      {"POST", "/v1/search?query=%D0%BF%D0%BE%D0%B4%D1%81%D1%82%D1%80", "{}", 200, Want::Contains, "", {"Подстраница"}, {"Главная"}},
      {"POST", "/v1/project/task/list/smart", R"({"parentId":"pr1","parentType":"PROJECT","size":5,"page":1})", 200,
       Want::Contains, "", {R"("totalElements":270)", R"("totalPages":54)", R"("size":5)"}},
      {"POST", "/v1/project/dashboard/statistics", R"({"projectId":"pr1"})", 200, Want::Contains, "",
       {R"("summary")", R"("statusDistribution")", R"("priorityDistribution")", "pr-high"}},
  };
}

TEST(OfflineReads, EveryReadRouteAnswersAsTheNodeWouldHave) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  run.node_away();
  const std::size_t node_requests = world.node.request_count();
  for (const ReadRow& row : read_rows()) {
    SCOPED_TRACE(row.method + " " + row.target);
    auto answer = run.call(row.method, row.target, row.body);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    EXPECT_EQ(answer.headers.contains("x-ostrel-data-source") ? answer.headers["x-ostrel-data-source"] : "",
              row.local ? "local" : "");
    switch (row.want) {
      case Want::Online: {
        const std::string& online = row.golden.empty() ? row.target : row.golden;
        ASSERT_TRUE(world.online.contains(online));
        EXPECT_EQ(answer.body, world.online[online]);
        break;
      }
      case Want::Exact:
        EXPECT_EQ(answer.body, row.golden);
        break;
      case Want::Contains:
        for (const auto& text : row.holds) EXPECT_NE(answer.body.find(text), std::string::npos) << text << "\n" << answer.body;
        for (const auto& text : row.lacks) EXPECT_EQ(answer.body.find(text), std::string::npos) << text << "\n" << answer.body;
        break;
    }
  }
  EXPECT_EQ(world.node.request_count(), node_requests) << "nothing reached the node";
  run.stop();
}

}  // namespace
}  // namespace q7::test::road
