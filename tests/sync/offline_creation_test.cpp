// Items created while the node is away: the entity data, the cached detail and the reply of each kind
// byte for byte, where a new task goes and which order, depth and key it gets, the creations of an
// account without a node, repeated requests, a failure inside the recording, the read-back of sprints
// and flows, and tasks opened by key.
#include "disk_fixture.h"
#include "kernel/router.h"
#include "sync/api/dispatch.h"
#include "sync/api/hooks.h"
#include "sync/items/create.h"
#include "sync/items/readers.h"
#include "sync/items/task_keys.h"

#include <cctype>
#include <limits>

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;
namespace json = kernel::json;

// The top of the signed 64-bit range. Tests put sort orders and key numbers at or near it to show
// that the next value stops there, since stepping past it would be signed overflow.
constexpr std::int64_t kOfflineCreationMax = std::numeric_limits<std::int64_t>::max();
// Sent as the idempotency-key header. Tests send the same id twice to make the second request a
// repeat of the first.
constexpr std::string_view kOpId = "5b1c2d3e-0000-4000-8000-0000000000aa";
constexpr std::string_view kSprintId = "0b7e7f34-1111-4222-8333-444455556666";

// The body is a variant, so one that holds something other than a string gives a marker text. The
// marker is not valid JSON, and json_of then turns it into its own marker, so a wrong body type
// shows up as a failed comparison.
std::string text_of(const HttpResponse& r) {
  const auto* text = std::get_if<std::string>(&r.body);
  return text ? *text : "<not bytes>";
}
// A parse failure becomes a JSON string instead of an exception, so a comparison prints what was
// wrong with the answer.
Json json_of(const HttpResponse& r) {
  auto parsed = json::parse(text_of(r));
  return parsed ? *parsed : Json("<not json>");
}
// A golden text with "@ID@" and "@T@" standing for the new id and the creation time.
std::string golden(std::string text, std::string_view id, std::string_view time) {
  // Each mark is replaced wherever it occurs. The search resumes behind the inserted value, so a
  // value that itself contained the mark could not make the loop run forever.
  for (auto [mark, value] : {std::pair<std::string_view, std::string_view>{"@ID@", id}, {"@T@", time}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  // Parsing and dumping again drops the line breaks and indentation of the raw literals, so a
  // golden laid out over several lines can be compared byte for byte with the output of
  // json::dump. A golden that does not parse fails the test here and is returned as it is.
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? json::dump(*parsed) : text;
}

// Fixture for an account that has a node: creations go into the queue of unsent operations and are
// checked there, in the entity rows and in the cached details. It seeds a small tree, wraps the
// creation calls so that a failure is reported without stopping the test, and offers readers for
// the stored rows. Other fixtures below build on it.
class OfflineCreation : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    // The tree: workspace w holds folder f and two projects, pr with the key ABC and "empty" with
    // neither key nor sprint. Sprint s1 is in pr, task top in s1 and sub under top. The two tasks
    // give parentType once as text and once as a number, so code that walks up the parents has to
    // understand both forms.
    put_all(store(),
            {entity("WORKSPACE", "w", Json{{"name", "W"}}), entity("FOLDER", "f", Json{{"name", "F"}}, "w", "w"),
             entity("PROJECT", "pr", Json{{"name", "P"}, {"key", "ABC"}}, "w", "w"),
             entity("PROJECT", "empty", Json{{"name", "E"}}, "w", "w"),
             entity("SPRINT", "s1", Json{{"name", "S1"}, {"order", 0}}, "pr", "w"),
             entity("PROJECTTASK", "top", Json{{"name", "top"}, {"parentType", "SPRINT"}}, "s1", "w"),
             entity("PROJECTTASK", "sub", Json{{"name", "sub"}, {"parentType", 5}}, "top", "w")});
    // The role is held in w, so creations that resolve to w are allowed, while one whose workspace
    // cannot be found is refused. The goldens expect the user u1 as author, creator and updater.
    set_role_tx("w", "EDITOR");
    set_user("u1");
  }

  // Sends the body as text, as a request would carry it, and hands back the result unchecked so
  // that tests can also inspect a refusal.
  store::Result<HttpResponse> make(std::string_view type, const Json& body, kernel::Headers headers = {}) {
    return items::create(disk(), type, headers, json::dump(body));
  }
  // A creation that must succeed; its answer.
  HttpResponse made(std::string_view type, const Json& body, kernel::Headers headers = {}) {
    // On failure the expectation prints the error and a 599 answer with an empty body stands in,
    // so the helper can still return a response and the later comparisons fail visibly.
    auto r = make(type, body, std::move(headers));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : kernel::text_response(599, "");
  }
  // The task object of a new task.
  Json task(const Json& body) { return json_of(made("PROJECTTASK", body)); }
  // A success gives a marker, so searching the result for an expected error text fails instead of
  // touching an error that is not there.
  std::string error_of(const store::Result<HttpResponse>& r) { return r ? "<answered>" : r.error().message(); }

  // A store error and a missing row both fail the expectation. The null value returned then keeps
  // the caller running without a dereference of an empty result.
  Json data_of(std::string_view type, std::string_view id) {
    auto e = store().entities().entity(type, id);
    EXPECT_TRUE(e && *e) << type << " " << id;
    return e && *e ? (*e)->data : Json();
  }
  // The missing case is a text and not null, because JSON null is a legitimate stored detail and
  // the two must stay distinguishable.
  Json detail_of(std::string_view type, std::string_view id) {
    auto d = store().caches().detail(type, id);
    EXPECT_TRUE(d && *d) << type << " " << id;
    return d && *d ? **d : Json("<no detail>");
  }
  // The stored creation checked against golden texts: entity data and CREATE data, detail, reply.
  void expect_stored(std::string_view type, const HttpResponse& answer, std::uint16_t status, std::string_view id,
                     const std::string& data, const std::string& detail, const std::string& reply) {
    // The time comes from the stored row and not from a clock. The goldens then prove that the
    // timestamps in the data, the queued operation, the detail and the reply are one and the same
    // value. It is copied into a string within this statement, since data_of returns a temporary.
    const std::string time = json::get_str(data_of(type, id), "createdAt").value_or("?").data();
    EXPECT_EQ(answer.status, status) << type;
    EXPECT_EQ(answer.headers.get("x-ostrel-data-source").value_or(""), "local");
    EXPECT_EQ(json::dump(data_of(type, id)), golden(data, id, time)) << type;
    // Exactly one operation may be queued, so a test that checks several kinds has to empty ops
    // between them. It is an ASSERT because the next lines index the first element.
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0].operation.text(), "CREATE");
    // The queued operation carries the same data as the entity row, hence the same golden for
    // both.
    EXPECT_EQ(json::dump(*queued()[0].data), golden(data, id, time)) << type;
    EXPECT_EQ(json::dump(detail_of(type, id)), golden(detail, id, time)) << type;
    EXPECT_EQ(text_of(answer), golden(reply, id, time)) << type;
  }
};

// Sends deliberately uneven bodies, one kind after another, so the goldens show which values are
// normalised, derived or dropped. The form's order "3" becomes the number 3, its name loses the
// outer spaces, and publicConfig reaches the detail and the reply but not the entity data.
TEST_F(OfflineCreation, EachKindIsStoredQueuedAndAnsweredAsTheNodeMakesIt) {
  const auto form = made("FORM", Json{{"parentId", "f"}, {"name", " Анкета "}, {"order", "3"},
                                      {"uiConfig", Json{{"a", 1}}}, {"publicConfig", true}});
  const std::string form_id(json::get_str(json_of(form), "id").value_or(""));
  // The parent's kind is stored as the number 7 in the entity data but as the text FOLDER in the
  // form's detail and reply. The body gave no parentType; it is derived from f. The reply is the
  // detail plus "offline".
  expect_stored("FORM", form, 200, form_id,
                R"({"createdAt":"@T@","createdBy":"u1","deleted":false,"editorConfig":null,"formData":null,
                    "icon":null,"id":"@ID@","inheritAccess":false,"inheritRoles":false,"name":"Анкета","order":3,
                    "parentId":"f","parentType":7,"rootId":"w","type":"FORM","uiConfig":{"a":1},"updatedAt":"@T@",
                    "updatedBy":"u1","workspaceId":"w"})",
                R"({"archived":false,"createdAt":"@T@","deleted":false,"description":null,"editorConfig":null,
                    "formData":null,"icon":null,"id":"@ID@","isPublic":false,"lastOpened":null,
                    "methodChain":["NONE"],"name":"Анкета","order":3,"parentId":"f","parentType":"FOLDER",
                    "pinned":false,"public":false,"publicAccess":null,"publicConfig":true,"publicRootId":null,
                    "shared":false,"sharedWithGroup":[],"sharedWithUser":[],"size":0,"sortOrder":0,
                    "statusChain":null,"uiConfig":{"a":1},"updatedAt":"@T@","workspaceId":"w"})",
                R"({"archived":false,"createdAt":"@T@","deleted":false,"description":null,"editorConfig":null,
                    "formData":null,"icon":null,"id":"@ID@","isPublic":false,"lastOpened":null,
                    "methodChain":["NONE"],"name":"Анкета","offline":true,"order":3,"parentId":"f",
                    "parentType":"FOLDER","pinned":false,"public":false,"publicAccess":null,"publicConfig":true,
                    "publicRootId":null,"shared":false,"sharedWithGroup":[],"sharedWithUser":[],"size":0,
                    "sortOrder":0,"statusChain":null,"uiConfig":{"a":1},"updatedAt":"@T@","workspaceId":"w"})");
  // expect_stored demands a single queued operation, so the form's must go before the page is
  // made.
  exec("DELETE FROM ops");

  // The body claims that its parent is a page, yet f is a folder and 7 is stored: a known parent
  // outranks the body. Among the page settings, smallText "yes" is not a boolean and falls back to
  // false, and the unknown "extra" is dropped.
  const auto page = made("PAGE", Json{{"parentId", "f"}, {"parentType", "PAGE"}, {"title", "План"},
                                      {"content", "<p>x</p>"}, {"isInherit", true},
                                      {"coverPicture", Json{{"url", "u.png"}}},
                                      {"pageSettings", Json{{"font", "serif"}, {"lock", true}, {"smallText", "yes"},
                                                            {"extra", 1}}}});
  const std::string page_id(json::get_str(json_of(page), "id").value_or(""));
  // A page differs from the other kinds in its answer: status 201 and nothing but the id.
  // isInherit sets both inheritAccess and inheritRoles, and the content is kept as contentText in
  // the entity data but as content in the detail.
  expect_stored("PAGE", page, 201, page_id,
                R"({"contentText":"<p>x</p>","coverPictureUrl":"u.png","createdAt":"@T@","createdBy":"u1",
                    "deleted":false,"font":"serif","fullWidth":false,"icon":null,"id":"@ID@","inheritAccess":true,
                    "inheritRoles":true,"lock":true,"name":"План","order":0,"parentId":"f","parentType":7,
                    "plainText":null,"rootId":"w","smallText":false,"title":"План","type":"PAGE",
                    "updatedAt":"@T@","updatedBy":"u1","verticalPosition":null,"workspaceId":"w"})",
                R"({"content":"<p>x</p>","coverPicture":{"url":"u.png","verticalPosition":null},"createdAt":"@T@",
                    "deletedAt":"1970-01-01T00:00:00.000Z","favorite":[],"hasDraft":false,"hasUnoCollection":false,
                    "icon":null,"id":"@ID@","isDeleted":false,"isPublic":false,"methodChain":["NONE"],"order":0,
                    "pageSettings":{"font":"serif","fullWidth":false,"lock":true,"smallText":false},"parentId":"f",
                    "parentType":7,"plainText":null,"publicAccess":{"canCopySelection":true,"canDuplicate":true,
                    "showHeader":true,"showSidebar":true},"shared":false,"sharedWithGroup":[],"sharedWithUser":[],
                    "title":"План","updatedAt":"@T@","version":0,"workspaceId":"w"})",
                R"({"id":"@ID@"})");
  // A page also gets a second detail row whose value is JSON null. The expected value is an
  // optional holding null, so a row that was not written at all would fail here.
  EXPECT_EQ(store().caches().detail("PAGE_MEETING", page_id).value(), std::optional<Json>(Json(nullptr)));
  exec("DELETE FROM ops");

  // The title is stored as both title and name, and performerId is the first entry of
  // performerIds. The sibling top has no sortOrder, so the task gets the starting value 65535.
  const auto made_task = made("PROJECTTASK", Json{{"parentId", "s1"}, {"title", "Сделать"}, {"priority", "HIGH"},
                                                  {"performerIds", Json::array({"u2", "u3"})}});
  const std::string task_id(json::get_str(json_of(made_task), "id").value_or(""));
  // The entity data has no key and no depth. Those two, here ABC-1 and 0, appear in the detail
  // alone.
  const std::string task_data =
      R"({"authorId":"u1","createdAt":"@T@","createdBy":"u1","deleted":false,"description":null,"dueDate":null,
          "dueDateHasTime":null,"endDate":null,"endDateHasTime":null,"estimated":null,"id":"@ID@",
          "inheritAccess":true,"inheritRoles":true,"milestoneId":null,"name":"Сделать","order":0,"parentId":"s1",
          "parentType":4,"performerId":"u2","performerIds":["u2","u3"],"priority":"HIGH","projectId":"pr",
          "rootId":"w","sortOrder":65535,"sprintId":"s1","startDate":null,"startDateHasTime":null,"status":null,
          "tags":[],"timestamp":"@T@","title":"Сделать","topParentId":null,"type":"PROJECTTASK","typeId":null,
          "updatedAt":"@T@","updatedBy":"u1","workspaceId":"w"})";
  // The detail leaves out name, parent workspace and the HasTime flags that the entity data has,
  // and calls the change time "updated". The two texts are separate contracts and have to be kept
  // up separately.
  const std::string task_detail =
      R"({"activities":null,"attachments":null,"attributes":[],"authorId":"u1","calendarReminder":null,
          "cancelled":false,"commentsCount":0,"completed":false,"deleted":false,"depth":0,"description":null,
          "dueDate":null,"endDate":null,"estimated":null,"hasAttachments":false,"hasAttributes":false,
          "hasChildren":false,"hasLinks":false,"hiddenFieldIds":[],"id":"@ID@","key":"ABC-1","links":null,
          "milestoneId":null,"order":0,"parentId":"s1","parentType":4,"performerId":"u2",
          "performerIds":["u2","u3"],"performerRoleId":null,"priority":"HIGH","projectId":"pr","sortOrder":65535,
          "sprintId":"s1","startDate":null,"status":null,"statusGroup":null,"statusName":null,"subTasks":null,
          "subTasksCount":0,"tags":[],"timestamp":"@T@","title":"Сделать","typeId":null,"updated":"@T@"})";
  // The reply differs from the stored detail by the "offline" mark alone, so it is derived here
  // instead of being written out a third time.
  Json task_reply = json::parse(task_detail).value();
  task_reply["offline"] = true;
  expect_stored("PROJECTTASK", made_task, 200, task_id, task_data, task_detail, json::dump(task_reply));
}

// Checks how the parent is found from what the body gives, and how sprint, project and depth
// follow from it. As the expected values show, parent kinds are numbered 3 for a project, 4 for a
// sprint and 5 for a task.
TEST_F(OfflineCreation, ANewTaskIsPlacedByItsParentSprintAndProject) {
  // s0 shares its project and its order 0 with s1, so the status END is what has to rule it out
  // when the first open sprint is picked.
  put_all(store(), {entity("SPRINT", "s0", Json{{"name", "S0"}, {"order", 0}, {"status", "END"}}, "pr", "w")});
  const Json sprint = "SPRINT";
  const Json project = "PROJECT";
  // The unknown sprint sx is accepted because the body names its kind and its workspace; its
  // project cannot be found and stays null. Below another task the sprint is null while the
  // project is still found through the parents: sub lies in top, top in s1, s1 in pr, giving depth
  // 2 for a child of sub.
  const struct {
    std::string name;
    Json body;
    Json parent, parent_type, sprint, project;
    std::int64_t depth;
  } cases[] = {
      {"project only: its first open sprint", Json{{"projectId", "pr"}, {"parentType", project}}, "s1", 4, "s1", "pr",
       0},
      {"a project as parent: its first open sprint", Json{{"parentId", "pr"}}, "s1", 4, "s1", "pr", 0},
      {"a project without sprints keeps the task", Json{{"parentId", "empty"}}, "empty", 3, nullptr, "empty", 0},
      {"a sprint as parent", Json{{"parentId", "s1"}}, "s1", 4, "s1", "pr", 0},
      {"sprintId only", Json{{"sprintId", "s1"}}, "s1", 4, "s1", "pr", 0},
      {"an unknown sprint by body type", Json{{"parentId", "sx"}, {"parentType", sprint}, {"workspaceId", "w"}}, "sx", 4,
       "sx", nullptr, 0},
      {"under a top-level task", Json{{"parentId", "top"}}, "top", 5, nullptr, "pr", 1},
      {"under a sub-task", Json{{"parentId", "sub"}}, "sub", 5, nullptr, "pr", 2},
  };
  // The tasks pile up in one store, so later cases have more siblings than earlier ones. That is
  // harmless because parent, sprint, project and depth do not depend on siblings.
  for (const auto& c : cases) {
    const Json t = task(c.body);
    EXPECT_EQ(t["parentId"], c.parent) << c.name;
    EXPECT_EQ(t["parentType"], c.parent_type) << c.name;
    EXPECT_EQ(t["sprintId"], c.sprint) << c.name;
    EXPECT_EQ(t["projectId"], c.project) << c.name;
    EXPECT_EQ(t["depth"], c.depth) << c.name;
  }
  // The cases above have already queued operations, so the refusals are checked against this count
  // and not against zero.
  const auto before = queued().size();
  // Naming the sprintless project by projectId is refused, whereas naming it as parentId in the
  // table above is accepted and leaves the task directly in the project. A body that gives no
  // place at all is refused in the same words.
  for (const Json& body : {Json{{"projectId", "empty"}, {"parentType", project}}, Json{{"title", "x"}}}) {
    EXPECT_NE(error_of(make("PROJECTTASK", body)).find("нет parentId или sprintId"), std::string::npos)
        << body.dump();
  }
  EXPECT_EQ(queued().size(), before);
}

TEST_F(OfflineCreation, SortOrderDepthAndTheFieldsOfANewTask) {
  // Folder f holds no tasks, so the order starts at 65535.
  EXPECT_EQ(task(Json{{"parentId", "f"}})["sortOrder"], 65535);
  // Folder g has two tasks with a gap of 65536 between them, and h has one that is 10 below the
  // maximum. Separate folders keep the two calculations from influencing each other.
  put_all(store(), {entity("FOLDER", "g", Json{{"name", "g"}}, "w", "w"), entity("FOLDER", "h", Json{{"name", "h"}}, "w", "w"),
                    entity("PROJECTTASK", "a", Json{{"sortOrder", 65535}}, "g", "w"),
                    entity("PROJECTTASK", "b", Json{{"sortOrder", 131071}}, "g", "w"),
                    entity("PROJECTTASK", "top1", Json{{"sortOrder", kOfflineCreationMax - 10}}, "h", "w")});
  // The largest sibling order is 131071, and the new task goes one step of 65536 behind it: 131071
  // + 65536 = 196607.
  EXPECT_EQ(task(Json{{"parentId", "g"}})["sortOrder"], 196607);
  // An order given in the body is taken as it is, even though it puts the task before its
  // siblings.
  EXPECT_EQ(task(Json{{"parentId", "g"}, {"sortOrder", 5}})["sortOrder"], 5);
  // A full step from 10 below the maximum would overflow, so the result is held at the maximum.
  EXPECT_EQ(task(Json{{"parentId", "h"}})["sortOrder"], kOfflineCreationMax);

  // A chain of 70 tasks: the depth stops at 64.
  std::vector<store::Entity> chain;
  // c0 lies in sprint s1 and each later task lies under the one before it. The parent kind is
  // written as TASK here, a further text form that the walk up the parents must recognise.
  for (int i = 0; i < 70; ++i) {
    chain.push_back(entity("PROJECTTASK", fmt::format("c{}", i), Json{{"parentType", i == 0 ? Json(4) : Json("TASK")}},
                           i == 0 ? std::string("s1") : fmt::format("c{}", i - 1), "w"));
  }
  put_all(store(), chain);
  // c69 has 69 tasks above it, so a child of it would be at depth 70 if the count were not
  // limited.
  EXPECT_EQ(task(Json{{"parentId", "c69"}})["depth"], 64);

  // Each row names the fields sent, the field to look at and the value expected in the entity
  // data. A description that is not text is stored as its JSON text, and the object comes out with
  // its keys sorted. performerIds must be an array or it becomes empty, whereas tags are replaced
  // when null but otherwise kept, even as plain text.
  const struct {
    std::string name;
    Json body;
    std::string key;
    Json want;
  } fields[] = {
      {"description as a number", Json{{"description", 3}}, "description", "3"},
      {"description as an object", Json{{"description", Json{{"b", 1}, {"a", 2}}}}, "description", R"({"a":2,"b":1})"},
      {"description as text", Json{{"description", "d"}}, "description", "d"},
      {"given performer wins", Json{{"performerId", "p"}, {"performerIds", Json::array({"u2"})}}, "performerId", "p"},
      {"no performers", Json{{"performerIds", "u2"}}, "performerIds", Json::array()},
      {"a date without time", Json{{"startDate", "2025-03-01"}}, "startDateHasTime", false},
      {"a date with time", Json{{"dueDate", "2025-03-01T10:00:00Z"}}, "dueDateHasTime", true},
      {"a numeric date", Json{{"endDate", 1'700'000'000'000}}, "endDateHasTime", nullptr},
      {"tags null", Json{{"tags", nullptr}}, "tags", Json::array()},
      {"tags kept as sent", Json{{"tags", "x"}}, "tags", "x"},
      {"order", Json{{"order", "7"}}, "order", 7},
  };
  for (const auto& c : fields) {
    Json body = c.body;
    // One common parent is added so that the rows state only the field they are about. f belongs
    // to no project, so no sprint or project values come into play.
    body["parentId"] = "f";
    const Json answer = task(body);
    // The stored entity is checked and not the answer, because fields such as startDateHasTime
    // exist in the entity data alone.
    const Json data = data_of("PROJECTTASK", answer["id"].get<std::string>());
    EXPECT_EQ(data[c.key], c.want) << c.name;
    // The key belongs to the detail; the field must be absent from the entity data, not merely
    // null.
    EXPECT_FALSE(data.contains("key")) << c.name;
  }
}

// The next key number is one above the largest found for the project's key, whether it stands in a
// detail or in entity data. The steps build on each other, since every task created here takes a
// number that the next one has to pass.
TEST_F(OfflineCreation, TaskKeysCountBothTheDetailsAndTheEntityData) {
  // With in_detail the entity row has no key and the detail carries it; otherwise the key is in
  // the entity data and no detail exists. So each planted key can be found in one place only. The
  // lambda returns nothing, which ASSERT needs inside it.
  const auto put_key = [&](std::string id, std::string key, bool in_detail) {
    put_all(store(), {entity("PROJECTTASK", id, in_detail ? Json{{"name", id}} : Json{{"key", key}}, "s1", "w")});
    if (in_detail) {
      ASSERT_TRUE(store().caches().put_detail("PROJECTTASK", id, 1, Json{{"id", id}, {"key", key}}).has_value());
    }
  };
  // No task has a key yet, so counting starts at 1.
  EXPECT_EQ(task(Json{{"parentId", "s1"}})["key"], "ABC-1");
  put_key("k1", "ABC-12", true);
  put_key("k2", "ABD-40", true);
  put_key("k3", "ABC-x", true);
  put_key("k4", "abc-90", true);
  // Of the four planted keys ABC-12 alone counts. ABD-40 has another prefix, ABC-x has no number,
  // and abc-90 differs in case, which matters when numbers are counted. 12 + 1 = 13.
  EXPECT_EQ(task(Json{{"parentId", "s1"}})["key"], "ABC-13");
  // A task from the node carries its key in its entity data only.
  put_key("k5", "ABC-20", false);
  // The details reach 13 and the entity data 20. The larger of the two decides, so the result is
  // 21.
  EXPECT_EQ(task(Json{{"parentId", "s1"}})["key"], "ABC-21");
  // A detail that is not JSON, or not an object, is passed over.
  exec("INSERT INTO details(entity_type,id,version,json,fetched_at) VALUES('PROJECTTASK','bad',1,'{not json',0)");
  // These rows are written with SQL to bypass the store's own writer. The array holds ABC-99 to
  // prove that a key text inside a non-object is not picked up: the next number is 22 and not 100.
  exec("INSERT INTO details(entity_type,id,version,json,fetched_at) VALUES('PROJECTTASK','arr',1,'[\"ABC-99\"]',0)");
  EXPECT_EQ(task(Json{{"parentId", "s1"}})["key"], "ABC-22");
  // At the top of the range the number stays there instead of wrapping around.
  put_key("k6", fmt::format("ABC-{}", kOfflineCreationMax), true);
  EXPECT_EQ(task(Json{{"parentId", "s1"}})["key"], fmt::format("ABC-{}", kOfflineCreationMax));
  // The project's cached detail names the key first.
  ASSERT_TRUE(store().caches().put_detail("PROJECT", "pr", 1, Json{{"key", "Проект"}}).has_value());
  // The entity data of pr still says ABC. The key from the detail replaces it, and since no task
  // uses the new prefix yet, counting begins again at 1.
  EXPECT_EQ(task(Json{{"parentId", "s1"}})["key"], "Проект-1");
  // Without a project key, or without a project, no key.
  EXPECT_EQ(task(Json{{"parentId", "empty"}})["key"], nullptr);
  // A folder leads to no project, so there is nothing to take a key from and the field is null.
  EXPECT_EQ(task(Json{{"parentId", "f"}})["key"], nullptr);

  // The number must follow the exact prefix. A leading plus is accepted, an empty rest is not, and
  // 99999999999999999999 has 20 digits while the 64-bit maximum has 19, so it counts as no number
  // instead of being cut down.
  EXPECT_EQ(items::task_key_number("ABC-+7", "ABC-"), 7);
  EXPECT_EQ(items::task_key_number("ABC-", "ABC-"), std::nullopt);
  EXPECT_EQ(items::task_key_number("ABC-99999999999999999999", "ABC-"), std::nullopt);
  EXPECT_EQ(items::task_key_number("abc-1", "ABC-"), std::nullopt);
}

TEST_F(OfflineCreation, PagesAndFormsTakeTheirParentOrderAndDefaults) {
  // A page's answer holds its id alone, so the values are read from the entity row under that id.
  const auto page = [&](const Json& body) {
    const Json answer = json_of(made("PAGE", body));
    return data_of("PAGE", answer["id"].get<std::string>());
  };
  // Without parentId the workspace itself becomes the parent, and the stored kind is 1 even though
  // the body says FOLDER.
  Json first = page(Json{{"workspaceId", "w"}, {"parentType", "FOLDER"}});
  EXPECT_EQ(first["parentId"], "w");
  EXPECT_EQ(first["parentType"], 1);
  EXPECT_EQ(first["order"], 0);
  put_all(store(), {entity("PAGE", "o3", Json{{"order", 3}}, "f", "w")});
  // The largest order among the pages in f is 3, so the new page gets 4. Pages and forms step by
  // one, unlike the wide steps of a task's sortOrder.
  EXPECT_EQ(page(Json{{"parentId", "f"}})["order"], 4);
  // An order sent as text is converted, and it is not raised or lowered to fit the siblings.
  EXPECT_EQ(page(Json{{"parentId", "f"}, {"order", "10"}})["order"], 10);
  // Each value has the wrong type: a number for the font, text for the inherit flag and text for
  // the cover. The page is still made, with the default font, no inheritance and no cover.
  const Json odd = page(Json{{"parentId", "f"}, {"pageSettings", Json{{"font", 3}}}, {"inherit", "true"},
                             {"coverPicture", "x"}});
  EXPECT_EQ(odd["font"], "default");
  EXPECT_EQ(odd["inheritAccess"], false);
  EXPECT_EQ(odd["coverPictureUrl"], nullptr);
  // Settings that are not an object at all give the same defaults as missing ones.
  EXPECT_EQ(page(Json{{"parentId", "f"}, {"pageSettings", 5}})["font"], "default");

  // The name is trimmed, and one made of spaces becomes an empty text instead of being refused or
  // falling back to a default name.
  const Json form = json_of(made("FORM", Json{{"workspaceId", "w"}, {"name", "   "}}));
  EXPECT_EQ(form["parentId"], "w");
  EXPECT_EQ(form["workspaceId"], "w");
  EXPECT_EQ(form["name"], "");
  EXPECT_EQ(form["order"], 0);
  // A parent the copy does not know takes its workspace from the body (and its role from there).
  const Json lost = json_of(made("FORM", Json{{"parentId", "nowhere"}, {"workspaceId", "w"}}));
  EXPECT_EQ(lost["workspaceId"], "w");
  // With neither a known parent nor a parentType in the body, the kind falls back to WORKSPACE.
  EXPECT_EQ(lost["parentType"], "WORKSPACE");
  // Here no workspace can be found from the parent or the body, so no role can be found either and
  // access is denied.
  EXPECT_EQ(refusal(make("FORM", Json{{"parentId", "nowhere"}})), "нет доступа");

  const auto before = queued().size();
  // Kinds are matched with their case: "form" is not FORM and is turned down as unsupported, even
  // with a valid parent.
  const struct {
    std::string type;
    Json body;
    std::string error;
  } refused[] = {
      {"FORM", Json::object(), "нет parentId"},
      {"PAGE", Json{{"title", "t"}}, "нет parentId и workspaceId"},
      {"form", Json{{"parentId", "f"}}, "создание form без сети не поддерживается"},
  };
  for (const auto& c : refused) EXPECT_NE(error_of(make(c.type, c.body)).find(c.error), std::string::npos) << c.type;
  // The first body is valid JSON but not an object, the second breaks off. Both have to come back
  // as errors, and the count below shows that neither queued anything.
  EXPECT_FALSE(items::create(disk(), "PAGE", {}, "[1]").has_value());
  EXPECT_FALSE(items::create(disk(), "PAGE", {}, "{").has_value());
  EXPECT_EQ(queued().size(), before);
}

TEST_F(OfflineCreation, ARepeatedOperationIdAnswersTheFirstItemAndRecordsNothing) {
  // All three kinds use this one id. That works because ops is emptied at the start of each round;
  // otherwise the page request would meet the form's operation.
  const kernel::Headers once{{"idempotency-key", std::string(kOpId)}};
  const struct {
    std::string type;
    Json body;
    std::uint16_t status;
    bool id_only;
  } kinds[] = {
      {"FORM", Json{{"parentId", "f"}, {"name", "A"}}, 200, false},
      {"PAGE", Json{{"parentId", "f"}, {"title", "A"}}, 201, true},
      {"PROJECTTASK", Json{{"parentId", "s1"}, {"title", "A"}}, 200, false},
  };
  for (const auto& k : kinds) {
    exec("DELETE FROM ops");
    const HttpResponse first = made(k.type, k.body, once);
    const std::string id = json_of(first)["id"].get<std::string>();
    // The repeat carries different content under the same id. Both title and name change because
    // forms take their name from one and pages and tasks from the other, so a wrongly recorded
    // second item would be called B in each kind.
    Json second_body = k.body;
    second_body["title"] = "B";
    second_body["name"] = "B";
    const HttpResponse second = made(k.type, second_body, once);
    EXPECT_EQ(second.status, k.status) << k.type;
    // The repeat is answered from what was stored the first time: the id for a page, the cached
    // detail for a form or a task. That is why it lacks the "offline" mark of the first answer.
    Json want = k.id_only ? Json{{"id", id}} : detail_of(k.type, id);
    EXPECT_EQ(json_of(second), want) << k.type;
    EXPECT_FALSE(json_of(second).contains("offline")) << k.type;
    EXPECT_EQ(queued().size(), 1u) << k.type;
    // The queue count could stay at one even if the entity row had been added or overwritten, so
    // the rows are searched for the second name as well.
    EXPECT_EQ(one<std::int64_t>(fmt::format("SELECT count(*) FROM entities WHERE entity_type='{}' AND "
                                            "json_extract(data,'$.name')='B'",
                                            k.type)),
              0)
        << k.type;
  }
}

// The entity, the details and the queued operation have to be recorded together or not at all.
// Triggers make the detail insert fail, and the test then looks for leftovers of the other writes.
TEST_F(OfflineCreation, AFailedDetailWriteLeavesNothingRecorded) {
  for (std::string_view type : {"FORM", "PAGE", "PROJECTTASK"}) {
    exec("CREATE TEMP TRIGGER no_detail BEFORE INSERT ON details BEGIN SELECT RAISE(ABORT, 'отказ'); END");
    auto failed = make(type, Json{{"parentId", "s1"}, {"title", "x"}});
    // Dropped before the assertions, because an ASSERT leaves the test at once, and because the
    // next round creates a trigger of the same name.
    exec("DROP TRIGGER no_detail");
    ASSERT_FALSE(failed.has_value()) << type;
    EXPECT_TRUE(queued().empty()) << type;
    // top and sub come from the fixture and are left out of the count; any other row found here
    // would be left over from the failed creation.
    EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM entities WHERE entity_type IN ('FORM','PAGE') OR "
                                "(entity_type='PROJECTTASK' AND id NOT IN ('top','sub'))"),
              0)
        << type;
  }
  // The page's second detail row (its meeting model) failing takes the page and its detail back too.
  exec("CREATE TEMP TRIGGER no_meeting BEFORE INSERT ON details WHEN NEW.entity_type='PAGE_MEETING' "
       "BEGIN SELECT RAISE(ABORT, 'отказ'); END");
  // The trigger's condition lets the page's own detail through, so the failure comes after that
  // row was written. An early failure as in the loop above would not show that an already written
  // detail is taken back.
  EXPECT_FALSE(make("PAGE", Json{{"parentId", "f"}}).has_value());
  exec("DROP TRIGGER no_meeting");
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM details WHERE entity_type='PAGE'"), 0);
}

// The same tree for an account that has no node. Creations finish locally, so tests look for
// operations in the state done and expect an empty queue. It adds wrappers for sprints, flows and
// tags, which have creation functions of their own, and one for reading created items back.
class LocalCreation : public OfflineCreation {
 protected:
  void SetUp() override {
    OfflineCreation::SetUp();
    ASSERT_TRUE(store().set_local_only(true).has_value());
  }
  HttpResponse sprint(const Json& body, kernel::Headers headers = {}) {
    auto r = items::create_sprint(disk(), headers, json::dump(body));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : kernel::text_response(599, "");
  }
  HttpResponse flow(const Json& body, kernel::Headers headers = {}) {
    auto r = items::create_flow(disk(), headers, json::dump(body));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : kernel::text_response(599, "");
  }
  // The parent of a tag travels in the query string and not in the body, so the two are passed
  // separately.
  Json tag(std::string_view query, const Json& body) {
    auto r = items::tag_create(disk(), kernel::Target(fmt::format("/v1/task-tags?{}", query)), json::dump(body));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? json_of(*r) : Json();
  }
  // The account without a node records each creation as an operation already done, nothing unsent.
  std::int64_t done_creations() {
    // Checks on every call that nothing waits to be sent, then counts the finished creations of
    // all kinds in the database, so callers compare totals and not kinds.
    EXPECT_TRUE(queued().empty());
    return one<std::int64_t>("SELECT count(*) FROM ops WHERE operation='CREATE' AND state='done'");
  }
  // Runs inside a read scope, which created_read needs. An empty result means that the request is
  // not one it answers, which is different from an error response.
  std::optional<HttpResponse> read_back(std::string_view method, std::string_view uri) {
    return store().reading([&](const store::ReadScope& scope) { return items::created_read(scope, method, kernel::Target(uri)); });
  }
};

TEST_F(LocalCreation, SprintsTakeTheirOrderAndProjectAndReadBack) {
  // A deleted sprint beside s1. The live sibling s1 has order 0, so the new sprint is expected at
  // 1, and the deleted one must not move it.
  put_all(store(), {entity("SPRINT", "gone", Json{{"name", "G"}}, "pr", "w", std::nullopt, true)});
  const HttpResponse second = sprint(Json{{"parentId", "pr"}, {"name", "S2"}, {"startDate", "2025-01-01"}});
  const Json made_sprint = json_of(second);
  const std::string id = made_sprint["id"].get<std::string>();
  const std::string time = made_sprint["createdAt"].get<std::string>();
  EXPECT_EQ(text_of(second),
            golden(R"({"accessMethods":null,"color":null,"createdAt":"@T@","createdBy":"u1","deleted":false,
                       "deletedAt":"1970-01-01T00:00:00.000Z","description":null,"endDate":null,"flags":null,
                       "icon":null,"id":"@ID@","inheritAccess":true,"inheritRoles":true,"name":"S2","offline":true,
                       "order":1,"parentId":"pr","parentType":3,"projectId":"pr","public":false,"publicRootId":null,
                       "rootId":"w","startDate":"2025-01-01","status":null,"type":"SPRINT","updatedAt":"@T@",
                       "updatedBy":"u1","workspaceId":"w"})",
                   id, time));
  // For a sprint the reply, the cached detail and the entity data are one object; "offline" is
  // added to the reply alone.
  Json stored = made_sprint;
  stored.erase("offline");
  EXPECT_EQ(detail_of("SPRINT", id), stored);
  EXPECT_EQ(data_of("SPRINT", id), stored);
  EXPECT_EQ(done_creations(), 1);

  // The parent is a task, and the project is found by going up: top lies in s1, and s1 lies in pr.
  EXPECT_EQ(json_of(sprint(Json{{"parentId", "top"}}))["projectId"], "pr");
  // The workspace becomes the parent and its real kind 1 replaces the PROJECT of the body. Nothing
  // above it is a project, so projectId is null, and with no sprints there the order starts at 0.
  const Json by_workspace = json_of(sprint(Json{{"workspaceId", "w"}, {"parentType", "PROJECT"}}));
  EXPECT_EQ(by_workspace["parentId"], "w");
  EXPECT_EQ(by_workspace["parentType"], 1);
  EXPECT_EQ(by_workspace["projectId"], nullptr);
  EXPECT_EQ(by_workspace["order"], 0);

  // Read back while it lives; the other shapes are not answered here.
  auto back = read_back("GET", "/v1/project/sprint/" + id + "?x=1");
  // The query string "?x=1" does not get in the way of recognising the path.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(json_of(*back), stored);
  EXPECT_EQ(back->headers.get("x-ostrel-data-source").value_or(""), "local");
  // In turn: a trailing slash, another method, the seeded sprint that has no cached detail, the
  // sprint's id on the flow route, and another API version.
  for (const auto& [method, uri] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/project/sprint/" + id + "/"}, {"POST", "/v1/project/sprint/" + id},
           {"GET", "/v1/project/sprint/s1"}, {"GET", "/v1/flow/" + id}, {"GET", "/v2/project/sprint/" + id}}) {
    EXPECT_FALSE(read_back(method, uri).has_value()) << method << " " << uri;
  }
  // Marks only the entity row as deleted and leaves the cached detail in place. The read must
  // therefore check the live row and not answer from the detail alone.
  exec(fmt::format("UPDATE entities SET deleted=1 WHERE id='{}'", id));
  EXPECT_FALSE(read_back("GET", "/v1/project/sprint/" + id).has_value());

  // Repeated with the same operation id: the first sprint's stored detail, without "offline".
  const kernel::Headers once{{"idempotency-key", std::string(kOpId)}};
  const Json first = json_of(sprint(Json{{"parentId", "pr"}, {"name", "R"}}, once));
  // Taken after the first of the two requests, so an equal count later proves that the repeat
  // recorded no operation.
  const auto recorded = done_creations();
  Json again = json_of(sprint(Json{{"parentId", "pr"}, {"name", "R2"}}, once));
  EXPECT_TRUE(first.contains("offline"));
  Json want = first;
  want.erase("offline");
  EXPECT_EQ(again, want);
  EXPECT_EQ(done_creations(), recorded);

  // A request without a parent and one whose parent is unknown fail with different messages. For a
  // sprint an unknown parent is an error, unlike a form, which can fall back on the workspace
  // given in the body.
  const struct {
    Json body;
    std::string error;
  } refused[] = {{Json{{"name", "x"}}, "Either parentId or workspaceId must be provided"},
                 {Json{{"parentId", "nowhere"}}, "Parent not found"}};
  for (const auto& c : refused) {
    auto r = items::create_sprint(disk(), {}, json::dump(c.body));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

TEST_F(LocalCreation, FlowsKeepTwoShapesAndReadBack) {
  // The body mixes values that the two shapes treat differently. order 5 is stored as sortOrder
  // while order stays 0, the text "true" does not count as pinned, and inheritAccess ends up false
  // although true was sent.
  const HttpResponse answer = flow(Json{{"workspaceId", "w"}, {"order", 5}, {"shared", true}, {"pinned", "true"},
                                        {"inheritAccess", true}, {"name", "F"}, {"nodes", Json::array({1})}});
  const Json reply = json_of(answer);
  const std::string id = reply["id"].get<std::string>();
  const std::string time = reply["createdAt"].get<std::string>();
  EXPECT_EQ(json::dump(data_of("FLOW", id)),
            golden(R"({"accessMethods":null,"archived":false,"color":null,"createdAt":"@T@","createdBy":"u1",
                       "deleted":false,"deletedAt":"1970-01-01T00:00:00.000Z","description":null,"icon":null,
                       "id":"@ID@","inheritAccess":false,"inheritRoles":false,"name":"F","order":0,"parentId":"w",
                       "parentType":1,"pinned":false,"public":false,"publicRootId":null,"rootId":"w","shared":true,
                       "sortOrder":5,"type":"FLOW","updatedAt":"@T@","updatedBy":"u1","workspaceId":"w"})",
                   id, time));
  EXPECT_EQ(done_creations(), 1);
  // The detail is not a copy of the entity data. shared is false here but true there, nodes appear
  // here only, and createdBy and the inherit flags are missing.
  const std::string detail =
      golden(R"({"accessRight":"EDIT","accessType":"PRIVATE","archived":false,"color":null,"createdAt":"@T@",
                 "deleted":false,"deletedAt":"1970-01-01T00:00:00.000Z","description":null,"edges":null,"icon":null,
                 "id":"@ID@","isPublic":false,"lastOpened":null,"methodChain":["NONE"],"name":"F","nodes":[1],
                 "parentId":"w","parentType":1,"pinned":false,"publicAccess":{"canCopySelection":true,
                 "canDuplicate":true,"showHeader":true,"showSidebar":true},"publicRootId":null,"shared":false,
                 "sharedWithGroup":[],"sharedWithUser":[],"size":0,"sortOrder":5,"statusChain":null,"updatedAt":"@T@","version":0})",
             id, time);
  EXPECT_EQ(json::dump(detail_of("FLOW", id)), detail);
  Json want_reply = json::parse(detail).value();
  want_reply["offline"] = true;
  EXPECT_EQ(text_of(answer), json::dump(want_reply));
  // Reading back returns the stored detail byte for byte, so it has no "offline" mark.
  auto back = read_back("GET", "/v1/flow/" + id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(text_of(*back), detail);

  // The kind is that of the actual parent, folder 7, and not the PAGE claimed in the body.
  EXPECT_EQ(json_of(flow(Json{{"parentId", "f"}, {"parentType", "PAGE"}}))["parentType"], 7);
  for (const auto& [body, error] : std::vector<std::pair<Json, std::string>>{
           {Json::object(), "нет parentId"}, {Json{{"parentId", "nowhere"}}, "Parent not found"}}) {
    auto r = items::create_flow(disk(), {}, json::dump(body));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(error), std::string::npos) << r.error().message();
  }
}

TEST_F(LocalCreation, AFailedDetailWriteLeavesNoSprintOrFlow) {
  exec("CREATE TEMP TRIGGER no_detail BEFORE INSERT ON details BEGIN SELECT RAISE(ABORT, 'отказ'); END");
  EXPECT_FALSE(items::create_sprint(disk(), {}, R"({"parentId":"pr"})").has_value());
  EXPECT_FALSE(items::create_flow(disk(), {}, R"({"parentId":"f"})").has_value());
  exec("DROP TRIGGER no_detail");
  // The seeded sprint s1 is left out, so any other sprint or any flow would be a leftover.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM entities WHERE entity_type IN ('FLOW') OR "
                              "(entity_type='SPRINT' AND id<>'s1')"),
            0);
  // Counts the table itself. In this mode operations are recorded as done, so one left behind
  // would not show up in queued().
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM ops"), 0);
}

// order and orderIndex are kept equal. The number comes from orderIndex, else from order, else
// from one above the largest among the parent's tags. The calls share the parent pr, so their
// sequence matters to the expected numbers.
TEST_F(LocalCreation, TagsTakeTheirOrderFromTheBodyOrTheirSiblings) {
  const Json first = tag("parentId=pr&parentType=PROJECT", Json{{"name", "a"}});
  const std::string time = first["createdAt"].get<std::string>();
  EXPECT_EQ(json::dump(first),
            golden(R"({"color":null,"createdAt":"@T@","deleted":false,"deletedAt":"1970-01-01T00:00:00.000Z",
                       "icon":null,"id":"@ID@","name":"a","order":0,"orderIndex":0,"parentId":"pr",
                       "parentType":"PROJECT","updatedAt":"@T@","version":0})",
                   first["id"].get<std::string>(), time));
  // The answer and the entity data are identical: a tag is returned without an "offline" mark. The
  // next line shows that it gets no cached detail either.
  EXPECT_EQ(data_of("TAG", first["id"].get<std::string>()), first);
  EXPECT_FALSE(store().caches().detail("TAG", first["id"].get<std::string>()).value().has_value());
  // The first tag has 0, so this one gets 1.
  EXPECT_EQ(tag("parentId=pr&parentType=PROJECT", Json::object())["orderIndex"], 1);
  // When both fields are sent, orderIndex wins and is copied into order.
  EXPECT_EQ(tag("parentId=pr&parentType=PROJECT", Json{{"orderIndex", 7}, {"order", 3}})["order"], 7);
  EXPECT_EQ(tag("parentId=pr&parentType=PROJECT", Json{{"order", 3}})["orderIndex"], 3);
  // An explicit null does not fall through to the order 3 in the same body. The number is computed
  // from the siblings: the largest so far is 7, so the result is 8.
  EXPECT_EQ(tag("parentId=pr&parentType=PROJECT", Json{{"orderIndex", nullptr}, {"order", 3}})["orderIndex"], 8);
  // parentType is stored as sent, without a check against the parent's kind; s1 is a sprint.
  EXPECT_EQ(tag("parentId=s1&parentType=WHATEVER", Json::object())["parentType"], "WHATEVER");

  // Both query fields are required, and the parent must exist in the local copy. The body is a
  // valid empty object, so the query is what causes each refusal.
  const struct {
    std::string query, error;
  } refused[] = {{"parentType=PROJECT", "нет parentId"},
                 {"parentId=pr", "нет parentType"},
                 {"parentId=zz&parentType=PROJECT", "zz не найден в копии"}};
  for (const auto& c : refused) {
    auto r = items::tag_create(disk(), kernel::Target("/v1/task-tags?" + c.query), "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

// Seeds tasks whose keys stand in different places, then asks for them through the read
// dispatcher. The rows cover one key used in two workspaces, a key in the detail only, a key
// outside ASCII, a deleted task, and a task whose key is present in both places.
class TaskByKey : public OfflineCreation {
 protected:
  void SetUp() override {
    OfflineCreation::SetUp();
    put_all(store(), {entity("WORKSPACE", "w2", Json{{"name", "W2"}}),
                      entity("PROJECTTASK", "from-node", Json{{"name", "b"}, {"key", "ABC-7"}, {"projectId", "pr"}},
                             "s1", "w"),
                      entity("PROJECTTASK", "other-ws", Json{{"name", "a"}, {"key", "ABC-7"}}, "x", "w2"),
                      entity("PROJECTTASK", "made-here", Json{{"name", "c"}}, "s1", "w"),
                      entity("PROJECTTASK", "ru", Json{{"name", "d"}, {"key", "ЗАДАЧА-3"}}, "s1", "w"),
                      entity("PROJECTTASK", "data-wins", Json{{"name", "e"}, {"key", "XYZ-1"}}, "s1", "w"),
                      entity("PROJECTTASK", "gone", Json{{"name", "f"}, {"key", "DEL-1"}}, "s1", "w", 1, true),
                      entity("PROJECTTASK", "twice", Json{{"name", "g"}, {"key", "TWO-2"}}, "s1", "w")});
    ASSERT_TRUE(store().caches().put_detail("PROJECTTASK", "made-here", 1, Json{{"id", "made-here"}, {"key", "NEW-1"}}));
    ASSERT_TRUE(store().caches().put_detail("PROJECTTASK", "data-wins", 1, Json{{"id", "data-wins"}, {"key", "OLD-1"}}));
    // This detail and the next hold a title but no key, so the tests can tell from the title which
    // of the two ABC-7 tasks was opened.
    ASSERT_TRUE(store().caches().put_detail("PROJECTTASK", "from-node", 1, Json{{"id", "from-node"}, {"title", "node"}}));
    ASSERT_TRUE(store().caches().put_detail("PROJECTTASK", "other-ws", 1, Json{{"id", "other-ws"}, {"title", "other"}}));
    // Its data and its detail both give the key: still one task.
    ASSERT_TRUE(store().caches().put_detail("PROJECTTASK", "twice", 1, Json{{"id", "twice"}, {"key", "two-2"}, {"title", "both"}}));
  }
  // Goes through api::offline_read and so covers the routing as well as the lookup. The handle
  // subscribes to status_, a member of the fixture, which outlives each call.
  std::optional<HttpResponse> read(std::string_view uri) {
    api::SyncHandle h{disk(), std::make_shared<kernel::Notify>(), status_.subscribe()};
    return store().reading([&](const store::ReadScope& scope) {
      return api::offline_read(h, scope, kernel::RequestCtx{}, "GET", kernel::Target(uri));
    });
  }
  kernel::Watch<engine::Status> status_{engine::Status{}};
};

TEST_F(TaskByKey, BothRoutesFindATaskByItsKey) {
  // The expected body is read in three ways: an object is the whole answer, a text with status 200
  // is the title of the opened task, and a text with 503 is the error message. ASCII letters match
  // in either case, but задача-3 does not find ЗАДАЧА-3. The percent sign in ABC% is taken
  // literally and not as a wildcard. For made-here the key is null, because the answer takes it
  // from the entity data.
  const struct {
    std::string uri;
    std::uint16_t status;
    Json body;
  } cases[] = {
      {"/v1/project/task/by-key?key=abc-7", 200, Json{{"key", "ABC-7"}, {"projectId", nullptr}, {"task", "other-ws"}}},
      {"/v1/project/task/by-key?key=ABC-7&workspaceId=w", 200,
       Json{{"key", "ABC-7"}, {"projectId", "pr"}, {"task", "from-node"}}},
      {"/v1/project/task/by-key?key=new-1", 200, Json{{"key", nullptr}, {"projectId", nullptr}, {"task", "made-here"}}},
      {"/v1/project/task/by-key?key=%D0%97%D0%90%D0%94%D0%90%D0%A7%D0%90-3", 200,
       Json{{"key", "ЗАДАЧА-3"}, {"projectId", nullptr}, {"task", "ru"}}},
      {"/v1/project/task/by-key?key=OLD-1", 503, Json("задачи OLD-1 нет в копии")},
      {"/v1/project/task/by-key?key=DEL-1", 503, Json("задачи DEL-1 нет в копии")},
      {"/v1/project/task/by-key?key=задача-3", 503, Json("задачи задача-3 нет в копии")},
      {"/v1/project/task/by-key?key=ABC%25", 503, Json("задачи ABC% нет в копии")},
      {"/v1/project/task/by-key", 503, Json("нужен key")},
      {"/v1/project/task/XYZ-1", 503, Json("PROJECTTASK data-wins: подробностей нет в копии")},
      {"/v1/project/task/abc-7", 200, Json("other")},
      {"/v1/project/task/ABC-8", 503, Json("задачи ABC-8 нет в копии")},
      {"/v1/project/task/by-key?key=Two-2", 200, Json{{"key", "TWO-2"}, {"projectId", nullptr}, {"task", "twice"}}},
      {"/v1/project/task/two-2", 200, Json("both")},
  };
  // The detail is replaced by JSON null. XYZ-1 then still finds its task, but a null detail counts
  // as no detail and opening the task gives 503.
  ASSERT_TRUE(store().caches().drop_detail("PROJECTTASK", "data-wins").has_value());
  ASSERT_TRUE(store().caches().put_detail("PROJECTTASK", "data-wins", 1, Json(nullptr)).has_value());
  for (const auto& c : cases) {
    auto answer = read(c.uri);
    ASSERT_TRUE(answer.has_value()) << c.uri;
    EXPECT_EQ(answer->status, c.status) << c.uri;
    const Json body = json_of(*answer);
    // The two routes answer differently: by-key returns a small object naming the task, while a
    // key in the path opens the task itself, of which only the title is compared.
    if (c.status == 200 && c.body.is_string()) {
      EXPECT_EQ(body["title"], c.body) << c.uri;
    } else if (c.status == 200) {
      EXPECT_EQ(body, c.body) << c.uri;
    } else {
      EXPECT_EQ(body["message"], c.body) << c.uri;
    }
  }
  // A task made here is found by the key its cached detail holds.
  const Json made_task = task(Json{{"parentId", "s1"}});
  // The highest ABC number so far is 7, so this task gets ABC-8. The table above expects that key
  // to be missing, which is why the task is made after the loop.
  auto opened = read("/v1/project/task/" + made_task["key"].get<std::string>());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(json_of(*opened)["id"], made_task["id"]);
}

// Creations and read-backs through the dispatchers, as the sync service's hooks call them.
class Dispatched : public OfflineCreation {
 protected:
  // A new handle for each call, over the same disk and status, so no state passes from one request
  // to the next except through the store.
  api::SyncHandle handle() { return api::SyncHandle{disk(), std::make_shared<kernel::Notify>(), status_.subscribe()}; }
  HttpResponse post(std::string_view uri, const Json& body, kernel::Headers headers = {}) {
    auto answer = api::offline_write(handle(), kernel::RequestCtx{}, "POST", kernel::Target(uri), headers, json::dump(body));
    EXPECT_TRUE(answer.has_value()) << uri;
    return answer ? std::move(answer->response) : kernel::text_response(599, "");
  }
  // The general read dispatcher is asked first, and created_read only if it has no answer. Both
  // run in the same read scope.
  std::optional<HttpResponse> get(std::string_view uri) {
    auto h = handle();
    return store().reading([&](const store::ReadScope& scope) -> std::optional<HttpResponse> {
      if (auto answer = api::offline_read(h, scope, kernel::RequestCtx{}, "GET", kernel::Target(uri))) return answer;
      return items::created_read(scope, "GET", kernel::Target(uri));
    });
  }
  kernel::Watch<engine::Status> status_{engine::Status{}};
};

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Every spelling of one id a client may send: as stored, upper-case, braced, as a URN, without hyphens.
std::vector<std::string> spellings(const std::string& id) {
  // Four shapes, each in lower and upper case, make eight spellings. The urn:uuid: prefix itself
  // stays in lower case. Hyphens are removed from a copy, as the other shapes still need them.
  std::string bare = id;
  std::erase(bare, '-');
  return {id, upper(id), "{" + id + "}", "{" + upper(id) + "}", "urn:uuid:" + id, "urn:uuid:" + upper(id), bare,
          upper(bare)};
}

TEST_F(Dispatched, SprintsFlowsAndFormsReadBackUnderAnySpellingOfTheirId) {
  // Without a node, sprints and flows are created here, and this test needs both in order to read
  // them back.
  ASSERT_TRUE(store().set_local_only(true).has_value());
  const Json sprint = json_of(post("/v1/project/save/sprint", Json{{"parentId", "pr"}, {"name", "S"}}));
  const Json flow = json_of(post("/v1/flow", Json{{"workspaceId", "w"}, {"name", "F"}}));
  const std::string sprint_id = sprint.value("id", std::string());
  const std::string flow_id = flow.value("id", std::string());
  const std::string form = "0e8ad3f1-7c4b-4d2a-9f10-aabbccddeeff";
  // Only a detail is stored and no entity row, which shows that a form is read from its detail
  // alone.
  ASSERT_TRUE(store().caches().put_detail("FORM", form, 1, Json{{"id", form}, {"uiConfig", {{"a", 1}}}}).has_value());
  // A detail kept under a spelling of its own is still found by that spelling.
  const std::string odd = "{0E8AD3F1-7C4B-4D2A-9F10-AABBCCDDEE00}";
  ASSERT_TRUE(store().caches().put_detail("FORM", odd, 1, Json{{"id", odd}}).has_value());

  // The key column is appended to the path to ask for one field of a form. editorConfig is absent
  // from the stored detail, and the answer is then null with status 200, not a miss.
  const struct {
    std::string path, id, key;
    Json want;
  } items[] = {
      {"/v1/project/sprint/", sprint_id, "", detail_of("SPRINT", sprint_id)},
      {"/v1/flow/", flow_id, "", detail_of("FLOW", flow_id)},
      {"/v1/forms/", form, "", Json{{"id", form}, {"uiConfig", {{"a", 1}}}}},
      {"/v1/forms/", form, "/uiConfig", Json{{"a", 1}}},
      {"/v1/forms/", form, "/editorConfig", nullptr},
  };
  for (const auto& item : items) {
    for (const auto& spelled : spellings(item.id)) {
      const std::string uri = item.path + spelled + item.key;
      auto answer = get(uri);
      ASSERT_TRUE(answer.has_value()) << uri;
      EXPECT_EQ(answer->status, 200) << uri;
      EXPECT_EQ(json_of(*answer), item.want) << uri;
    }
  }
  auto kept = get("/v1/forms/" + odd);
  ASSERT_TRUE(kept.has_value());
  // The braced upper-case id is also the stored one. Normalising the id before the lookup and
  // trying nothing else would lose this row.
  EXPECT_EQ(json_of(*kept), (Json{{"id", odd}}));
  // A form that was never described is still a miss, named as asked.
  const std::string missing = "{0E8AD3F1-7C4B-4D2A-9F10-AABBCCDDEE11}";
  auto miss = get("/v1/forms/" + missing);
  ASSERT_TRUE(miss.has_value());
  EXPECT_EQ(miss->status, 404);
  // The message repeats the spelling the client used, with braces and capitals, and not a
  // normalised form.
  EXPECT_EQ(json_of(*miss)["message"], "форма " + missing + ": подробностей нет в копии");
}

TEST_F(Dispatched, AFailedReadOfAnItemMadeHereIsTheStoresErrorNotAMiss) {
  ASSERT_TRUE(store().set_local_only(true).has_value());
  const Json sprint = json_of(post("/v1/project/save/sprint", Json{{"parentId", "pr"}, {"name", "S"}}));
  const Json flow = json_of(post("/v1/flow", Json{{"workspaceId", "w"}, {"name", "F"}}));
  // The addresses are built while the table is intact, so the failure provoked below can affect
  // nothing but the reads.
  const std::string uris[] = {"/v1/project/sprint/" + sprint.value("id", std::string()),
                              "/v1/flow/" + flow.value("id", std::string())};
  const auto before = queued().size();
  for (const auto& uri : uris) {
    // The detail is still read; the live row behind it cannot be.
    exec("ALTER TABLE entities RENAME TO entities_kept");
    auto answer = get(uri);
    // Restored before anything is asserted, because a failing ASSERT would leave the test with the
    // table still renamed.
    exec("ALTER TABLE entities_kept RENAME TO entities");
    ASSERT_TRUE(answer.has_value()) << uri;
    EXPECT_EQ(answer->status, 500) << uri << " " << text_of(*answer);
    EXPECT_EQ(json_of(*answer)["code"], "DESKTOP_OFFLINE_ERROR") << uri;
    // The name of the missing table in the message shows that the store's own error is passed on
    // and not replaced by a general text.
    EXPECT_NE(json_of(*answer).value("message", std::string()).find("entities"), std::string::npos)
        << uri << " " << text_of(*answer);
    // The same request succeeds once the table is back, so the failure was not remembered and did
    // not damage the item.
    auto again = get(uri);
    ASSERT_TRUE(again.has_value()) << uri;
    EXPECT_EQ(again->status, 200) << uri;
  }
  EXPECT_EQ(queued().size(), before);
}

TEST_F(Dispatched, AFailedReadOfTheSiblingsOrderIsTheStoresErrorAndQueuesNothing) {
  // Tasks and pages both compute their place from their siblings, tasks in s1 and pages in f. The
  // parent column puts the broken sibling where that computation will meet it.
  const struct {
    std::string uri, type, parent;
    Json body;
  } kinds[] = {
      {"/v1/project/task", "PROJECTTASK", "s1", Json{{"parentId", "s1"}, {"title", "A"}}},
      {"/v1/pages/ui", "PAGE", "f", Json{{"parentId", "f"}, {"title", "A"}}},
  };
  for (const auto& k : kinds) {
    exec("DELETE FROM ops");
    // A sibling whose stored data cannot be read makes the largest order among the siblings unreadable.
    put_all(store(), {entity(k.type, "unreadable", Json{{"name", "x"}}, k.parent, "w")});
    // Written with SQL because the helper takes a parsed value and could not store broken text.
    // SQLite's JSON functions raise an error on such text.
    exec("UPDATE entities SET data='{' WHERE id='unreadable'");
    const HttpResponse answer = post(k.uri, k.body);
    // The broken row is removed before the checks, so it cannot disturb them or the next kind.
    exec("DELETE FROM entities WHERE id='unreadable'");
    EXPECT_EQ(answer.status, 500) << k.uri << " " << text_of(answer);
    EXPECT_EQ(json_of(answer)["code"], "DESKTOP_OFFLINE_ERROR") << k.uri;
    EXPECT_NE(json_of(answer).value("message", std::string()).find("JSON"), std::string::npos)
        << k.uri << " " << text_of(answer);
    // If the error were treated as "no siblings", the item would be queued with a starting order.
    // An empty queue shows that the creation stopped.
    EXPECT_TRUE(queued().empty()) << k.uri;
  }
}

TEST_F(Dispatched, AStoreErrorReadingTheEarlierOperationOfARepeatIsThatError) {
  const kernel::Headers once{{"idempotency-key", std::string(kOpId)}};
  const struct {
    std::string uri;
    Json body;
  } kinds[] = {
      {"/v1/project/task", Json{{"parentId", "s1"}, {"title", "A"}}},
      {"/v1/forms", Json{{"parentId", "f"}, {"name", "A"}}},
      {"/v1/pages/ui", Json{{"parentId", "f"}, {"title", "A"}}},
  };
  for (const auto& k : kinds) {
    exec("DELETE FROM ops");
    const HttpResponse first = post(k.uri, k.body, once);
    // The first creation has to succeed or there is no earlier operation to repeat. The bound of
    // 300 covers both 200 and the page's 201.
    ASSERT_LT(first.status, 300) << k.uri << " " << text_of(first);
    // Finding the earlier operation by its id still works; reading it back by its number fails.
    exec("ALTER TABLE ops RENAME TO ops_kept");
    // The view holds each operation twice. In the first half op_id is NULL, so a search by
    // operation id matches the second half only and works. A lookup by seq also meets the first
    // half, where evaluating json('{') raises an error. The columns are listed in the same order
    // in both halves, as UNION ALL pairs them by position.
    exec("CREATE VIEW ops AS SELECT seq, NULL AS op_id, entity_type, entity_id, operation, json('{') AS data, "
         "base_version, blob, workspace_id, state, attempts, next_try_at, last_error, transfer, created_at, device_id "
         "FROM ops_kept UNION ALL SELECT seq, op_id, entity_type, entity_id, operation, data, base_version, blob, "
         "workspace_id, state, attempts, next_try_at, last_error, transfer, created_at, device_id FROM ops_kept");
    const HttpResponse again = post(k.uri, k.body, once);
    // The view must go first, since the table cannot take back the name ops while the view holds
    // it.
    exec("DROP VIEW ops");
    exec("ALTER TABLE ops_kept RENAME TO ops");
    EXPECT_EQ(again.status, 500) << k.uri << " " << text_of(again);
    EXPECT_EQ(json_of(again)["code"], "DESKTOP_OFFLINE_ERROR") << k.uri;
    // The first operation is still there and the failed repeat added none: an unreadable earlier
    // operation must not be taken for a missing one.
    EXPECT_EQ(queued().size(), 1u) << k.uri;
  }
}

}  // namespace
}  // namespace q7::sync::test
