// An account without a node through the real program: the rows offered only to such accounts work,
// every operation is recorded as done (there is nowhere to send it), a miss is 404 "ERR_NOT_FOUND"
// with "local" true, and a task list the copy cannot build faithfully is 501.
#include "offline_road/road.h"

#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "sync/store/store.h"

#include <gtest/gtest.h>

namespace q7::test::road {
namespace {

namespace json = kernel::json;

TEST(OfflineLocalAccount, LocalRowsMissesAndUnsupportedLists) {
  Instance run = Instance::empty();
  std::string user;
  {
    auto db = session::db::Db::open(run.data() / "desktop.db");
    ASSERT_TRUE(db.has_value());
    auto sessions = session::SessionManager::create(*db, std::make_shared<session::secrets::MemoryStore>(),
                                                    kernel::Http::lazy([] { return nullptr; }));
    auto signed_in = sessions->sign_in_local();
    ASSERT_TRUE(signed_in.has_value());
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
  for (const auto& p : (*store)->list("PAGE", std::nullopt).value_or(std::vector<sync::store::Entity>{})) page = p.id;
  ASSERT_FALSE(page.empty()) << "the welcome page";
  const std::string workspace = (*store)->entity("PAGE", page).value_or(std::nullopt)->workspace_id.value_or("");
  auto favorite = run.shell("POST", "/v1/favorites", json::dump(Json{{"workspaceItemId", page}, {"workspaceId", workspace}}));
  EXPECT_EQ(favorite.status, 200) << favorite.body;
  auto listed = run.shell("GET", "/v1/favorites/workspace/" + workspace);
  EXPECT_NE(listed.body.find(page), std::string::npos) << listed.body;
  auto made = run.shell("POST", "/v1/folders", json::dump(Json{{"name", "Своя"}, {"parentId", workspace}}));
  EXPECT_EQ(made.status, 200) << made.body;
  using State = sync::store::OpState;
  auto reopened = sync::store::Store::open_read_only(folder / "sync.db");
  ASSERT_TRUE(reopened);
  auto unsent = (*reopened)->ops({State::Pending, State::Inflight, State::Failed, State::Conflict});
  ASSERT_TRUE(unsent);
  EXPECT_TRUE(unsent->empty()) << "a local account's operations are done when recorded";
  run.stop();
}

}  // namespace
}  // namespace q7::test::road
