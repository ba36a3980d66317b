// Serverless mode's own answers through the whole road (the real dispatcher behind the host's slot):
// the route table, the fixed answers and event streams, profile and preferences, owner roles, form
// submissions kept in the store; and the local model beneath them: the local name, the workspace
// list with its aliases, adoption of the earlier product's workspaces, the environment brand, and
// one workspace however many first calls arrive at once.
#include "proxy/serverless.h"
#include "road_fixture.h"

#include "session/db.h"
#include "sync/disk/disk.h"
#include "kernel/uuid.h"
#include "sync/store/store.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

namespace q7::proxy::test {
namespace {

namespace json = kernel::json;
using json::Json;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because the pointer getenv returns
  // may stop being valid once setenv or unsetenv runs. A null value means unset, which is not the
  // same as setting an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An empty old_ means the variable did not exist before, so it is removed rather than set to
  // empty text. Several guards in one scope unwind in reverse order.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Fixture with a signed-in local user and an open window, whose requests reach the real own_answer
// through the host's slot. The store starts closed: a test that needs it calls open_disk first,
// and the tests without it show what still works then.
class ServerlessAnswersTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    auto user = sessions_->sign_in_local();
    ASSERT_TRUE(user);
    user_ = *user;
    auto window = sessions_->open_local_session();
    ASSERT_TRUE(window);
    window_ = *window;
    host_->handler_wait_nap = std::chrono::milliseconds(1);
    // The disk is given as a callback that reads disk_ at each call, so the same Local notices
    // both open_disk() and a later disk_.reset(). The callback holds the fixture's address, so it
    // must not be called after the fixture is gone. The empty legacy callback leaves the earlier
    // product's list to be found by other means, such as the import report.
    local_ = std::make_shared<serverless::Local>(serverless::Local::Init{
        .sessions = sessions_,
        .data_dir = dir_,
        .legacy_root = dir_ / "legacy",
        .disk = [this]() -> std::optional<sync::disk::Disk> { return disk_; },
        .legacy = {}});
    // The slot wants text, so the Json answer is dumped here. No answer stays nullopt and lets the
    // road go on to its later steps, while a Json null is a real answer: a preference that is not
    // stored comes back as the body "null" with status 200, not as the placeholder. The closure
    // holds its own shared pointer to the Local.
    host_->serverless.own = [local = local_](std::string method, kernel::Target target,
                                             std::string body) -> Task<std::optional<std::string>> {
      auto answer = co_await serverless::own_answer(local, std::move(method), std::move(target), std::move(body));
      if (!answer) co_return std::nullopt;
      co_return json::dump(*answer);
    };
  }

  void open_disk() {
    auto disk = sync::disk::Disk::open(dir_ / "account");
    ASSERT_TRUE(disk);
    disk_ = *disk;
  }

  // Text that does not parse fails the test with the body shown, but the helper still returns a
  // null Json so that the remaining checks run.
  Json body_of(const Got& got) {
    auto parsed = json::parse(got.body);
    EXPECT_TRUE(parsed) << got.body;
    return parsed ? *parsed : Json();
  }

  // A missing row and a row that is not JSON both give nullopt. Tests that need the exact stored
  // text, or need to tell the two apart, read db_->setting directly.
  std::optional<Json> setting(std::string_view key) {
    auto text = db_->setting(key);
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  // Runs the coroutine to its end without the dispatcher, so the model's result can be compared
  // with the routed answer.
  Json run_workspaces() { return q7::test::run_sync(serverless::workspaces(local_)); }

  // The request carries the window's session, so it passes the caller check and the test sees what
  // lies behind it.
  Got call(std::string method, std::string target, std::string body = {}) {
    return run(window_request(std::move(method), std::move(target), std::move(body)));
  }

  std::string user_;
  std::shared_ptr<serverless::Local> local_;
  std::optional<sync::disk::Disk> disk_;
};

constexpr std::string_view kNotHere = R"({"local":true,"message":"Недоступно без сервера"})";

TEST_F(ServerlessAnswersTest, RouteTableFixedAnswersAndEventStreams) {
  struct Case {
    std::string method;
    std::string target;
    std::uint16_t status;
    std::string body;  // empty: not compared
    bool local;        // "x-ostrel-data-source" "local"
  };
  const std::string not_here(kNotHere);
  // Neighbouring rows mark the edges of route matching. Trailing slashes are ignored, even two of
  // them, but a doubled slash inside the path is not: "/v1/me/" answers 200 and "/v1//me" gets the
  // placeholder. HEAD is not taken for GET, and "streams" does not match "stream". The flag key is
  // echoed as it was sent, so "a%20b" stays encoded. Among the 200 rows, the last column separates
  // answers marked with the source header from the fixed ones that go without it.
  const std::vector<Case> cases{
      {"GET", "/v1/me/", 200, "", true},
      {"GET", "/v1/users/me", 200, "", true},
      {"GET", "/v1//me", 501, not_here, false},
      {"HEAD", "/v1/me", 501, not_here, false},
      {"DELETE", "/v1/me", 501, not_here, false},
      {"PATCH", "/v1/ui-prefs/x", 501, not_here, false},
      {"GET", "/v1/ui-prefs/theme", 200, "null", true},
      {"GET", "/v1/ui-prefs", 200, "{}", true},
      {"GET", "/v1/notifications/stream", 204, "", false},
      {"GET", "/v1/livekit/chats/events/", 204, "", false},
      {"HEAD", "/v1/livekit/events", 501, not_here, false},
      {"GET", "/v1/notifications/streams", 501, not_here, false},
      {"GET", "/v1//notifications/stream", 501, not_here, false},
      {"GET", "/v1/cards//", 200, "[]", false},
      {"GET", "/v1//cards", 501, not_here, false},
      {"GET", "/v1/notifications", 200,
       R"({"content":[],"empty":true,"first":true,"last":true,"number":0,"numberOfElements":0,"size":20,"totalElements":0,"totalPages":0})",
       true},
      {"GET", "/v1/me/contacts/requests", 200, "[]", true},
      {"GET", "/v1/workspaces/w1/first-week", 200, "{}", true},
      {"POST", "/v1/object-context/open", 200, "{}", true},
      {"GET", "/v1/mail-hosting/me", 200, R"({"enabled":false})", true},
      {"GET", "/v1/access/check", 200, R"({"hasAccess":true})", true},
      {"GET", "/v1/access/roles", 501, not_here, false},
      {"GET", "/v1/notifications/counts", 200, R"({"all":0,"mentions":0})", true},
      {"GET", "/v1/capabilities", 200,
       R"({"externalRoom":{"enabled":true,"formats":["docx","xlsx","pptx"]},"fastdoc":{"enabled":false,"url":""},"fastsheet":{"enabled":false,"url":""},"fastslide":{"enabled":false,"url":""},"preview":{"enabled":false,"formats":[]},"sendLink":{"enabled":false}})",
       true},
      {"GET", "/v1/app-install/state", 200,
       R"({"cardsEnabled":false,"cardsTotal":0,"cardsWaitingPhone":0,"declined":true,"desktopInstalled":true,"firstPromptAt":null,"mobileInstalled":false,"promptAvailable":false})",
       true},
      {"GET", "/v1/integrations/x/y/status", 200, R"({"connected":false})", true},
      {"GET", "/v1/integrations/status", 200, R"({"connected":false})", true},
      {"POST", "/v1/integrations/x/y/status", 501, not_here, false},
      {"PUT", "/v1/forms/data/f1/submissions", 501, not_here, false},
      {"GET", "/v1/me/voiceprint-consent", 200, R"({"consented":false})", false},
      {"GET", "/v1/me/voiceprint", 501, not_here, false},
      {"GET", "/v1/feature-flags/evaluate/beta", 200, R"({"enabled":false,"key":"beta","reason":"local"})", false},
      {"GET", "/v1/feature-flags/evaluate/a%20b/", 200, R"({"enabled":false,"key":"a%20b","reason":"local"})",
       false},
      {"GET", "/v1/project/dashboard/activity", 200,
       R"({"content":[],"empty":true,"first":true,"last":true,"number":0,"numberOfElements":0,"size":50,"totalElements":0,"totalPages":0})",
       false},
      {"GET", "/v1/project/p1/milestones", 200, "[]", false},
      {"GET", "/v1/forms/f1/limits", 200,
       R"({"accepting":true,"closeAt":null,"closedMessage":null,"maxResponses":null,"open":true,"reason":null,"remaining":null,"showRemaining":false})",
       false},
      {"GET", "/v1/continuity/projects/p1", 200, R"({"meetings":[],"pendingChanges":[],"state":[]})", false},
      {"GET", "/v1/access/workspaces/w1/groups/detailed", 200, R"({"groups":[],"workspaceId":"w1"})", false},
      {"GET", "/v1/workspaces/w/projects/p/fields/with-options", 200, "[]", false},
      {"POST", "/v1/telemetry/events", 200, "{}", false},
      {"GET", "/v1/telemetry/events", 501, not_here, false},
      {"GET", "/v2/me", 501, not_here, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Got got = call(c.method, c.target);
    EXPECT_EQ(got.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body);
    }
    // A missing header compares unequal to "local", so rows with false pass when the header is
    // absent.
    EXPECT_EQ(got.header("x-ostrel-data-source") == std::optional<std::string_view>("local"), c.local);
  }
  // The node saw no request for any row, including those that ended in the placeholder.
  EXPECT_EQ(node_.request_count(), 0u);
}

// USER is set before the first request because the new profile takes its display name and nickname
// from it.
TEST_F(ServerlessAnswersTest, FirstMeMakesTheProfileAndTheLocalWorkspace) {
  ScopedEnv user("USER", "maria");
  // This call has a side effect the next lines rely on: it creates and stores both the workspace
  // and the profile. Reading the settings before it would find nothing.
  Json me = body_of(call("GET", "/v1/me"));
  auto workspace = setting("local_workspace");
  ASSERT_TRUE(workspace);
  EXPECT_EQ((*workspace)["workspaceName"], "Этот компьютер");
  EXPECT_TRUE(kernel::parse_uuid(json::get_str(*workspace, "workspaceId").value_or("")));
  EXPECT_EQ((*workspace)["createdBy"], user_);
  EXPECT_EQ(me["activeWorkspaceId"], (*workspace)["workspaceId"]);
  EXPECT_EQ(me["id"], user_);
  EXPECT_EQ(me["displayName"], "maria");
  EXPECT_EQ(me["nickname"], "maria");
  // The field is a string holding the text of an empty object, not an object itself.
  EXPECT_EQ(me["metaData"], "{}");
  EXPECT_EQ(me["profileRef"], "user:" + user_);
  // The list holds exactly the stored record, so the answer and the setting cannot drift apart in
  // any field.
  EXPECT_EQ(me["workspaces"], Json::array({*workspace}));
  auto profile = setting("local_me");
  ASSERT_TRUE(profile);
  EXPECT_EQ((*profile)["displayName"], "maria");
  EXPECT_TRUE(profile->contains("createdAt"));

  // An active workspace that matches no record is answered as the local one and stays stored.
  db_->set_setting("local_me", R"({"activeWorkspaceId":"gone","createdAt":"5"})");
  me = body_of(call("GET", "/v1/me"));
  EXPECT_EQ(me["activeWorkspaceId"], (*workspace)["workspaceId"]);
  // The creation time comes from the stored profile and is not made anew, even though the active
  // workspace in the answer was replaced.
  EXPECT_EQ(me["createdAt"], "5");
  EXPECT_EQ((*setting("local_me"))["activeWorkspaceId"], "gone");
}

TEST_F(ServerlessAnswersTest, ProfileUpdates) {
  open_disk();
  (void)call("GET", "/v1/me");
  // One body covers four rules: "name" wins over "displayName", so the result is B and not A; an
  // explicit null is stored as null; the unknown key "other" is dropped; and "name" is only
  // answered, while the stored profile keeps it as "displayName".
  Json me = body_of(call("PUT", "/v1/me", R"({"displayName":"A","name":"B","timeZone":null,"other":1})"));
  EXPECT_EQ(me["displayName"], "B");
  EXPECT_EQ(me["name"], "B");
  EXPECT_TRUE(me["timeZone"].is_null());
  Json stored = *setting("local_me");
  EXPECT_EQ(stored["displayName"], "B");
  // Presence is checked apart from the value, since a stored null must be told from a key that was
  // dropped.
  ASSERT_TRUE(stored.contains("timeZone"));
  EXPECT_TRUE(stored["timeZone"].is_null());
  EXPECT_FALSE(stored.contains("other"));
  EXPECT_FALSE(stored.contains("name"));
  // The store's USER entity follows the name.
  auto person = disk_->store()->entities().entity("USER", user_);
  // There are two layers to check: the outer result says the read succeeded, the inner one says
  // the entity exists. Both must hold before the double dereference below.
  ASSERT_TRUE(person && *person);
  EXPECT_EQ((*person)->data["displayName"], "B");

  // A body that is not JSON changes nothing and still answers the profile.
  const auto before = db_->setting("local_me");
  Got got = call("PATCH", "/v1/me/update-profile", "not json");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(body_of(got)["displayName"], "B");
  EXPECT_EQ(db_->setting("local_me"), before);

  // Without a running store the profile is still saved.
  disk_.reset();
  // With the PUT and PATCH above, this POST shows the third method and path leading to the same
  // update.
  EXPECT_EQ(body_of(call("POST", "/v1/me/profile", R"({"lang":"en","darkMode":true})"))["lang"], "en");
  EXPECT_EQ((*setting("local_me"))["darkMode"], true);
}

TEST_F(ServerlessAnswersTest, PreferencesOfAnyJsonType) {
  // The values are already in compact form, because the answer is compared as text. The order
  // matters too: "true" comes last, so it is the theme value that the full list below expects.
  for (std::string value : {R"("dark")", "1", "2.5", "[1,2]", R"({"a":1})", "null", "true"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(call("PUT", "/v1/ui-prefs/theme", value).body, "{}");
    EXPECT_EQ(call("GET", "/v1/ui-prefs/theme").body, value);
  }
  // A body that is not JSON is still accepted and stored as null, which is why "other" shows up
  // with null in the full list.
  EXPECT_EQ(call("POST", "/v1/ui-prefs/other", "oops").body, "{}");
  EXPECT_EQ(call("GET", "/v1/ui-prefs").body, R"({"other":null,"theme":true})");
  EXPECT_EQ(call("GET", "/v1/ui-prefs/missing").body, "null");

  // The stored setting may be valid JSON yet no object. The full list then returns it as it is, a
  // single key reads as null, and the next write starts a new object, so only "x" remains
  // afterwards. Text that does not parse reads as an empty object.
  db_->set_setting("local_ui_prefs", "[1,2]");
  EXPECT_EQ(call("GET", "/v1/ui-prefs").body, "[1,2]");
  EXPECT_EQ(call("GET", "/v1/ui-prefs/theme").body, "null");
  (void)call("POST", "/v1/ui-prefs/x", R"("y")");
  EXPECT_EQ(db_->setting("local_ui_prefs"), R"({"x":"y"})");
  db_->set_setting("local_ui_prefs", "{broken");
  EXPECT_EQ(call("GET", "/v1/ui-prefs").body, "{}");
}

TEST_F(ServerlessAnswersTest, OwnerRoleAndMembers) {
  // The first of the repeated parameters counts and is form-decoded: the plus becomes a space and
  // %21 an exclamation mark, so "a+b%21" gives "a b!" and the second value "c" is ignored.
  Json roles = body_of(call("GET", "/v1/access/roles?x=1&workspaceItemId=a+b%21&workspaceItemId=c"));
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0]["id"], "local-owner-a b!");
  EXPECT_EQ(roles[0]["workspaceItemId"], "a b!");
  EXPECT_EQ(roles[0]["userId"], user_);
  EXPECT_EQ(roles[0]["roleType"], "mO");
  EXPECT_EQ(roles[0]["createdAt"], roles[0]["updatedAt"]);
  EXPECT_EQ(roles[0]["deletedAt"], "1970-01-01T00:00:00.000Z");

  Json me = body_of(call("GET", "/v1/me"));
  // No stored workspace has the id "w1", yet the list answers with the local user as the sole
  // member, built from the same profile that "/v1/me" returns.
  Json members = body_of(call("GET", "/v1/custom/workspaces/w1/members"));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["userId"], me["id"]);
  EXPECT_EQ(members[0]["name"], me["name"]);
  EXPECT_EQ(members[0]["createdAt"], me["createdAt"]);
  EXPECT_EQ(members[0]["accepted"], true);
}

TEST_F(ServerlessAnswersTest, FormSubmissionsKeptInTheStore) {
  const std::string path = "/v1/forms/data/f1/submissions";
  // No running store: nothing of the mode answers, so the placeholder does.
  EXPECT_EQ(call("GET", path).status, 501);
  EXPECT_EQ(call("POST", path, R"({"submissionId":"s1"})").status, 501);

  open_disk();
  // The row is written straight into the cache under the form's id, with an old time of "1". The
  // POST of the same id must then update this record in place, leaving one entry that keeps
  // submittedAt and gets a new updatedAt.
  ASSERT_TRUE(disk_->store()->caches().put_detail(
      "FORM_SUBMISSIONS", "f1", std::nullopt,
      Json::array({Json{{"id", "s1"}, {"submittedAt", "1"}, {"updatedAt", "1"}}})));
  Json answer = body_of(call("POST", path, R"({"submissionId":"s1","data":{"q":[1]},"isSubmitted":true})"));
  EXPECT_EQ(answer["submissionId"], "s1");
  EXPECT_EQ(answer["isSubmitted"], true);
  EXPECT_TRUE(answer["result"].is_null());
  Json list = body_of(call("GET", path));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["submittedAt"], "1");  // the first POST's time stays
  EXPECT_EQ(list[0]["updatedAt"], answer["updatedAt"]);
  // Structured data is kept as its JSON text, and metadata that was not sent becomes an empty
  // string rather than null.
  EXPECT_EQ(list[0]["data"], R"({"q":[1]})");
  EXPECT_EQ(list[0]["metadata"], "");
  EXPECT_EQ(list[0]["formId"], "f1");
  EXPECT_EQ(list[0]["submitted"], true);

  // An empty id and a body that is not JSON both get a new id.
  Json fresh = body_of(call("POST", path, R"({"submissionId":"","metadata":"m"})"));
  EXPECT_TRUE(kernel::parse_uuid(json::get_str(fresh, "submissionId").value_or("")));
  Json junk = body_of(call("POST", path, "not json"));
  EXPECT_EQ(junk["isSubmitted"], false);
  // The seeded submission plus the two with new ids make three; neither of the later posts
  // replaced an earlier one.
  EXPECT_EQ(body_of(call("GET", path)).size(), 3u);

  // DELETE by an object removes nothing; by an array exactly the ids it names.
  EXPECT_EQ(call("DELETE", path, R"({"ids":["s1"]})").body, "{}");
  EXPECT_EQ(body_of(call("GET", path)).size(), 3u);
  // The array mixes two real ids with the number 5. The number is skipped without spoiling the
  // rest, so of the three submissions only the one with the fresh id is left.
  const std::string ids = R"(["s1",5,")" + std::string(*json::get_str(junk, "submissionId")) + R"("])";
  EXPECT_EQ(call("DELETE", path, ids).body, "{}");
  list = body_of(call("GET", path));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], fresh["submissionId"]);
  EXPECT_EQ(list[0]["metadata"], "m");
  // Another form has its own row.
  EXPECT_EQ(call("GET", "/v1/forms/data/f2/submissions").body, "[]");
}

TEST_F(ServerlessAnswersTest, WorkspaceListAliases) {
  auto record = [](std::string id, std::string alias) {
    return Json{{"workspaceAlias", std::move(alias)}, {"workspaceId", std::move(id)}, {"workspaceName", "n"}};
  };
  db_->set_setting("local_workspace", json::dump(record("L", "local")));
  // The list repeats the local id L under another alias and uses "computer" twice. The local
  // workspace comes first and its repeat is left out, so L takes "computer", A becomes
  // "computer-2", B becomes "computer-3", and C keeps its unique "own".
  db_->set_setting("local_workspaces", json::dump(Json::array({record("A", "computer"), record("L", "other"),
                                                                record("B", "computer"), record("C", "own")})));
  // Listing is also what rewrites the stored alias, so it has to run before the settings are
  // checked below.
  Json list = run_workspaces();
  std::vector<std::pair<std::string, std::string>> got;
  for (const Json& w : list) got.emplace_back(w["workspaceId"], w["workspaceAlias"]);
  const std::vector<std::pair<std::string, std::string>> want{
      {"L", "computer"}, {"A", "computer-2"}, {"B", "computer-3"}, {"C", "own"}};
  EXPECT_EQ(got, want);
  // The old alias "local" is rewritten for good; the numbered ones exist only in answers.
  EXPECT_EQ((*setting("local_workspace"))["workspaceAlias"], "computer");
  EXPECT_EQ((*setting("local_workspaces"))[0]["workspaceAlias"], "computer");
  // Asking again through the route gives the same numbering, so answered aliases stay stable
  // between calls.
  EXPECT_EQ(body_of(call("GET", "/v1/workspaces")), list);
}

TEST_F(ServerlessAnswersTest, AdoptionOfTheEarlierProductsWorkspaces) {
  // No local workspace yet: the first adopted one becomes it, and no welcome page is wanted.
  q7::test::run_sync(serverless::adopt_legacy_workspaces(local_, {{"A", "Альфа"}}));
  EXPECT_EQ((*setting("local_workspace"))["workspaceId"], "A");
  EXPECT_EQ(db_->setting("local_welcome_page"), "1");

  // A is already the local workspace, so it is skipped and its new name "again" is not added to
  // the list. B and C are appended in the order given, and here their numbered aliases are stored,
  // not just answered.
  q7::test::run_sync(serverless::adopt_legacy_workspaces(local_, {{"B", "Бета"}, {"C", "Гамма"}, {"A", "again"}}));
  Json stored = *setting("local_workspaces");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["workspaceId"], "B");
  EXPECT_EQ(stored[0]["workspaceAlias"], "computer-2");
  EXPECT_EQ(stored[1]["workspaceId"], "C");
  EXPECT_EQ(stored[1]["workspaceAlias"], "computer-3");
  // Adopting known ids again must leave the stored text as it was, even when they come in another
  // order.
  const auto before = db_->setting("local_workspaces");
  q7::test::run_sync(serverless::adopt_legacy_workspaces(local_, {{"B", "Бета"}, {"A", "Альфа"}}));
  EXPECT_EQ(db_->setting("local_workspaces"), before);
  // One local workspace and two adopted ones.
  EXPECT_EQ(run_workspaces().size(), 3u);
}

TEST_F(ServerlessAnswersTest, TheLocalWorkspaceComesFromTheImportReport) {
  // The folder is made first because an ofstream does not create missing folders. The stream is a
  // temporary, so the file is flushed and closed by the end of the statement, before the workspace
  // call reads it.
  fs::create_directories(dir_ / "migration");
  std::ofstream(dir_ / "migration" / "local-done.json")
      << R"({"workspaces":[{"id":"old-1","name":"Старое"},{"id":"old-2","name":"Второе"}]})";
  Json first = q7::test::run_sync(serverless::workspace(local_));
  // The report names two workspaces, and the first one becomes the local one with its id and name
  // kept.
  EXPECT_EQ(first["workspaceId"], "old-1");
  EXPECT_EQ(first["workspaceName"], "Старое");
  EXPECT_EQ(db_->setting("local_welcome_page"), "1");

  // A failed read of the earlier product's list still gives a new workspace.
  db_->delete_setting("local_workspace");
  db_->delete_setting("local_welcome_page");
  // This Local shares the data folder where the report still lies, so getting the default name
  // below also shows that the callback's failure was not covered by the report.
  auto failing = std::make_shared<serverless::Local>(serverless::Local::Init{
      .sessions = sessions_,
      .data_dir = dir_,
      .legacy_root = dir_,
      .disk = {},
      .legacy = [] { return std::expected<std::vector<serverless::LegacyWorkspace>, std::string>(std::unexpected("no")); }});
  Json made = q7::test::run_sync(serverless::workspace(failing));
  EXPECT_EQ(made["workspaceName"], "Этот компьютер");
  EXPECT_FALSE(db_->setting("local_welcome_page"));
}

TEST_F(ServerlessAnswersTest, ManyFirstCallsAtOnceMakeOneWorkspace) {
  boost::asio::io_context io;
  std::vector<std::string> ids;
  std::mutex ids_mutex;
  for (int i = 0; i < 16; ++i) {
    // The lambda captures nothing and takes its arguments by value, because they are copied into
    // the coroutine's frame and outlive the lambda object, which is gone after each turn of the
    // loop. Even numbers enter through the workspace list and odd ones through the profile, so
    // both paths race to create the workspace.
    auto one = [](std::shared_ptr<serverless::Local> local, int i) -> Task<std::string> {
      if (i % 2 == 0) {
        Json list = co_await serverless::workspaces(local);
        co_return std::string(json::get_str(list[0], "workspaceId").value_or(""));
      }
      Json person = co_await serverless::me(local);
      co_return std::string(json::get_str(person, "activeWorkspaceId").value_or(""));
    };
    // Handlers may run on any of the four threads, hence the lock around the shared vector. A
    // failed ASSERT here leaves only this handler, so the count of 16 after the join is what
    // catches a lost result.
    boost::asio::co_spawn(io, one(local_, i), [&](std::exception_ptr e, std::string id) {
      ASSERT_FALSE(e);
      std::lock_guard lock(ids_mutex);
      ids.push_back(id);
    });
  }
  std::vector<std::thread> threads;
  // The threads start after all the coroutines are queued, since run() returns at once when there
  // is no work. The joins below make the later unlocked reads of ids sound.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(ids.size(), 16u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ((*setting("local_workspace"))["workspaceId"], ids.front());
}

TEST_F(ServerlessAnswersTest, LocalUserNeedsAnAccount) {
  open_disk();
  ScopedEnv name("USER", "maria");
  q7::test::run_sync(serverless::put_local_user(local_, *disk_));
  auto person = disk_->store()->entities().entity("USER", user_);
  ASSERT_TRUE(person && *person);
  EXPECT_EQ((*person)->data["name"], "maria");
  // The entity is written without the local_dirty mark.
  EXPECT_FALSE((*person)->local_dirty);

  // Nobody signed in: nothing is written.
  auto empty_db = session::db::Db::open(dir_ / "empty.db");
  ASSERT_TRUE(empty_db);
  // This Local has a session manager over a fresh database where no sign-in took place, but it is
  // handed the same open store as before. An unchanged count of USER entities therefore shows that
  // nothing was written.
  auto nobody = std::make_shared<serverless::Local>(serverless::Local::Init{
      .sessions = session::SessionManager::create(*empty_db, secrets_, reads_),
      .data_dir = dir_,
      .legacy_root = dir_,
      .disk = {},
      .legacy = {}});
  // The listing is checked once here, because the next line dereferences its result.
  ASSERT_TRUE(disk_->store()->entities().list("USER", std::nullopt));
  const auto users_before = disk_->store()->entities().list("USER", std::nullopt)->size();
  q7::test::run_sync(serverless::put_local_user(nobody, *disk_));
  EXPECT_EQ(disk_->store()->entities().list("USER", std::nullopt)->size(), users_before);
  // The call must not create a workspace as a side effect either.
  EXPECT_FALSE((*empty_db)->setting("local_workspace"));
}

TEST(ServerlessLocalName, FromUserThenUsername) {
  struct Case {
    const char* user;
    const char* username;
    std::string want;
  };
  // A value of only blanks counts as missing, so "   " falls through to USERNAME. A usable value
  // is taken untrimmed, as " ivan " shows, and when both fail the name is "Я".
  const std::vector<Case> cases{{"ivan", "maria", "ivan"},     {"   ", "maria", "maria"}, {nullptr, "maria", "maria"},
                                {" ivan ", nullptr, " ivan "}, {"", " \t", "Я"},         {nullptr, nullptr, "Я"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Both variables are set or unset for each row, otherwise a value from the machine running the
    // test could decide the result.
    ScopedEnv user("USER", c.user);
    ScopedEnv username("USERNAME", c.username);
    EXPECT_EQ(serverless::local_name(), c.want);
  }
}

TEST(ServerlessEnvConfig, BrandFromTheEnvironmentIsFiltered) {
  // The two lengths sit on either side of the limit: a name of 200 characters is kept and one of
  // 201 is dropped.
  const std::string long_name(201, 'n');
  const std::string longest(200, 'n');
  struct Case {
    std::optional<std::string> text;
    std::string want;
  };
  // Text that is missing, not JSON or not an object gives an empty brand. Inside an object each
  // field is judged alone: a number, an empty string or an unknown key is left out while its valid
  // neighbours stay.
  const std::vector<Case> cases{
      {std::nullopt, "{}"},
      {"not json", "{}"},
      {"[1]", "{}"},
      {R"({"appName":")" + long_name + R"(","region":5})", "{}"},
      {R"({"appName":")" + longest + R"("})", R"({"appName":")" + longest + R"("})"},
      {R"({"appUrl":"u","appName":"","copyrightHolder":"c","region":"r","livekit":"x"})",
       R"({"appUrl":"u","copyrightHolder":"c","region":"r"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    EXPECT_EQ(json::dump(serverless::local_brand_from(c.text)), c.want);
  }
  // The "modules" in the variable ask for "meet", but the result still has it false: only the
  // brand fields are taken from the environment, and the rest is fixed.
  ScopedEnv env("Q7_LOCAL_ENV_CONFIG", R"({"appName":"Q7","appUrl":"https://q7.example","modules":{"meet":true}})");
  EXPECT_EQ(json::dump(serverless::env_config()),
            R"({"apiBaseUrl":"","appName":"Q7","appUrl":"https://q7.example","livekit":{"enabled":false,"url":""},"modules":{"assistant":false,"booking":false,"mail":false,"meet":false,"video":false}})");
}

}  // namespace
}  // namespace q7::proxy::test
