// An account without a node through the real program: the rows offered only to such accounts work,
// every operation is recorded as done (there is nowhere to send it), a miss is 404 "ERR_NOT_FOUND"
// with "local" true, and a task list the copy cannot build faithfully is 501.
#include "offline_road/road.h"

#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "sync/store/store.h"

#include <gtest/gtest.h>

#include <cctype>

namespace q7::test::road {
namespace {

namespace json = kernel::json;

// Runs as one long story on one program and one account: the workspace, project and sprint ids
// returned by earlier steps are the inputs of later ones. Steps whose result the rest depends on
// use ASSERT, the others EXPECT, so one wrong answer does not hide those after it.
TEST(OfflineLocalAccount, LocalRowsMissesAndUnsupportedLists) {
  Instance run = Instance::empty();
  std::string user;
  {
    // The sign-in is written straight into the desktop.db under the data folder that launch later
    // passes as --data-dir. The inner scope ends before launch, so the test's own handles on the
    // database are gone when the program opens it.
    auto db = session::db::Db::open(run.data() / "desktop.db");
    ASSERT_TRUE(db.has_value());
    // The session manager is given an in-memory secret store and an HTTP factory that yields
    // nullptr, since a local sign-in here has no node to talk to.
    auto sessions = session::SessionManager::create(*db, std::make_shared<session::secrets::MemoryStore>(),
                                                    kernel::Http::lazy([] { return nullptr; }));
    auto signed_in = sessions->sign_in_local();
    ASSERT_TRUE(signed_in.has_value());
    // The user id outlives the scope because account_folder needs it to find this account's store.
    user = *signed_in;
  }
  run.launch();
  ASSERT_TRUE(eventually([&] { return run.shell("GET", "/desktop/sync/status").status == 200; }));
  auto status = run.shell("GET", "/desktop/sync/status");
  EXPECT_EQ(json::parse(status.body).value_or(nullptr)["phase"], "LOCAL");

  auto miss = run.shell("GET", "/v1/pages/missing");
  EXPECT_EQ(miss.status, 404) << miss.body;
  EXPECT_NE(miss.body.find(R"("code":"ERR_NOT_FOUND")"), std::string::npos) << miss.body;
  EXPECT_NE(miss.body.find(R"("local":true)"), std::string::npos) << miss.body;

  auto list = run.shell("POST", "/v1/project/task/list/smart", R"({"filters":{"nope":1}})");
  EXPECT_EQ(list.status, 501) << list.body;
  EXPECT_NE(list.body.find("LOCAL_LIST_UNSUPPORTED"), std::string::npos) << list.body;

  // A favorite (offered to local accounts only) and a folder: both kept, both done at once.
  const fs::path folder = run.account_folder(user, std::nullopt);
  auto store = sync::store::Store::open_read_only(folder / "sync.db");
  ASSERT_TRUE(store);
  std::string page;
  // Keeps the id of the last page listed. A failed read and an empty list both leave it empty,
  // which the next assertion catches.
  for (const auto& p : (*store)->entities().list("PAGE", std::nullopt).value_or(std::vector<sync::store::Entity>{})) page = p.id;
  ASSERT_FALSE(page.empty()) << "the welcome page";
  const std::string workspace = (*store)->entities().entity("PAGE", page).value_or(std::nullopt)->workspace_id.value_or("");
  auto favorite = run.shell("POST", "/v1/favorites", json::dump(Json{{"workspaceItemId", page}, {"workspaceId", workspace}}));
  EXPECT_EQ(favorite.status, 200) << favorite.body;
  auto listed = run.shell("GET", "/v1/favorites/workspace/" + workspace);
  EXPECT_NE(listed.body.find(page), std::string::npos) << listed.body;
  auto made = run.shell("POST", "/v1/folders", json::dump(Json{{"name", "Своя"}, {"parentId", workspace}}));
  EXPECT_EQ(made.status, 200) << made.body;

  // Projects, their sprints, dictionaries and tags, and flows: made here and read back.
  auto field = [](const RawResponse& r, std::string_view key) {
    // An unparseable body or a missing key gives an empty string, so a bad reply shows up as a
    // failed check in the caller.
    const Json reply = json::parse(r.body).value_or(nullptr);
    return std::string(json::get_str(reply, key).value_or(""));
  };
  auto project = run.shell("POST", "/v1/project", json::dump(Json{{"name", "Свой проект"}, {"workspaceId", workspace}}));
  EXPECT_EQ(project.status, 200) << project.body;
  const std::string project_id = field(project, "id");
  // The sprint, the tasks and the dictionaries below hang off this id, so going on without it
  // would only produce misleading failures.
  ASSERT_FALSE(project_id.empty()) << project.body;
  auto sprint = run.shell("POST", "/v1/project/save/sprint", json::dump(Json{{"parentId", project_id}, {"name", "Свой спринт"}}));
  EXPECT_EQ(sprint.status, 200) << sprint.body;
  auto sprint_back = run.shell("GET", "/v1/project/sprint/" + field(sprint, "id"));
  EXPECT_EQ(sprint_back.status, 200) << sprint_back.body;
  EXPECT_NE(sprint_back.body.find("Свой спринт"), std::string::npos) << sprint_back.body;
  // The same sprint must be found when its id comes in upper case and wrapped in braces. The cast
  // to unsigned char is needed because toupper is undefined for negative char values.
  std::string upper_sprint = field(sprint, "id");
  for (char& c : upper_sprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto sprint_upper = run.shell("GET", "/v1/project/sprint/{" + upper_sprint + "}");
  EXPECT_EQ(sprint_upper.status, 200) << sprint_upper.body;
  EXPECT_NE(sprint_upper.body.find("Свой спринт"), std::string::npos) << sprint_upper.body;

  // Two tasks made today (they go into the project's sprint) are found by a creation-day filter for
  // the day their own time shows.
  std::string day;
  for (const char* title : {"Первая своя", "Вторая своя"}) {
    auto task = run.shell("POST", "/v1/project/task", json::dump(Json{{"parentId", project_id}, {"title", title}}));
    EXPECT_EQ(task.status, 200) << task.body;
    // The first ten characters of the timestamp are its date part, as in 2031-04-05 from
    // 2031-04-05T10:00:00. A missing timestamp leaves an empty string, which the size check below
    // stops before it is used as a filter.
    day = field(task, "timestamp").substr(0, 10);
  }
  ASSERT_EQ(day.size(), 10u);
  // The tasks were created with the project as parent but are listed with the sprint as parent, so
  // a total of 2 proves both the placement in the sprint and the day filter.
  auto today = run.shell("POST", "/v1/project/task/list/smart",
                         json::dump(Json{{"parentId", field(sprint, "id")}, {"parentType", "SPRINT"},
                                         {"filters", {{"createdAt", day}}},
                                         {"sorting", {{{"field", "createdAt"}, {"dir", "asc"}}}}}));
  EXPECT_EQ(today.status, 200) << today.body;
  EXPECT_EQ(json::parse(today.body).value_or(nullptr)["totalElements"], 2) << today.body;

  auto flow = run.shell("POST", "/v1/flow", json::dump(Json{{"workspaceId", workspace}, {"name", "Свой поток"}}));
  EXPECT_EQ(flow.status, 200) << flow.body;
  auto flow_back = run.shell("GET", "/v1/flow/" + field(flow, "id"));
  EXPECT_EQ(flow_back.status, 200) << flow_back.body;
  EXPECT_NE(flow_back.body.find("Свой поток"), std::string::npos) << flow_back.body;
  const std::string under_project = "?parentId=" + project_id + "&parentType=PROJECT";
  // Each row gives the path to create an entry, the body to send and the name to look for
  // afterwards. The tag path takes a single object, while the batch paths take an array.
  const struct {
    std::string target, body, name;
  } dictionaries[] = {
      {"/v1/task-tags", R"({"name":"свой ярлык"})", "свой ярлык"},
      {"/v1/item-statuses/batch", R"([{"name":"Своё состояние"}])", "Своё состояние"},
      {"/v1/task-types/batch", R"([{"name":"Свой вид"}])", "Свой вид"},
      {"/v1/sprint-priorities/batch", R"([{"name":"Своя важность"}])", "Своя важность"},
  };
  for (const auto& d : dictionaries) {
    SCOPED_TRACE(d.target);
    auto made_entry = run.shell("POST", d.target + under_project, d.body);
    EXPECT_EQ(made_entry.status, 200) << made_entry.body;
    // Takes the path segment after "/v1/", which the listing path reuses. For
    // "/v1/item-statuses/batch" the next slash is at 17, so 13 characters from 4 give
    // "item-statuses"; "/v1/task-tags" has no further slash, so npos takes the rest.
    const std::string kind = d.target.substr(4, d.target.find('/', 4) == std::string::npos ? std::string::npos
                                                                                              : d.target.find('/', 4) - 4);
    auto listed_entries = run.shell("GET", "/v1/" + kind + "/by-parent?parentId=" + project_id);
    EXPECT_EQ(listed_entries.status, 200) << listed_entries.body;
    EXPECT_NE(listed_entries.body.find(d.name), std::string::npos) << listed_entries.body;
  }

  using State = sync::store::OpState;
  auto reopened = sync::store::Store::open_read_only(folder / "sync.db");
  ASSERT_TRUE(reopened);
  auto unsent = (*reopened)->queue().ops({State::Pending, State::Inflight, State::Failed, State::Conflict});
  // Tells a queue that could not be read from one that is empty; without it the check below would
  // have nothing valid to look at.
  ASSERT_TRUE(unsent);
  EXPECT_TRUE(unsent->empty()) << "a local account's operations are done when recorded";
  // An ASSERT that fails earlier returns before this line, and the destructor of run then kills
  // the program instead.
  run.stop();
}

}  // namespace
}  // namespace q7::test::road
