// Projects and dictionary batches of an account without a node: the project key (stem and uniqueness),
// the recorded project with its detail and empty dictionaries, and batches of item statuses, task
// types and sprint priorities; every failure leaves the store as it was.
#include "disk_fixture.h"
#include "kernel/http.h"
#include "sync/items/projects.h"

#include <limits>

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;

// 2023-11-14T22:13:20.000Z.
constexpr std::int64_t kProjectItemsNow = 1'700'000'000'000;
// This is kProjectItemsNow written out. The helpers pass the number and the tests expect the text,
// so change both together.
constexpr std::string_view kNowText = "2023-11-14T22:13:20.000Z";

// The message is read only when the result holds an error, so this can be streamed into an
// assertion whatever the outcome.
template <class T>
std::string error_text(const store::Result<T>& r) {
  return r ? std::string("no error") : r.error().message();
}

// The stem is the first four usable letters, turned into upper-case Latin and padded with X. "Мой
// проект" gives M, O, J, P across the space, and "ЭЮЯ" gives E, U, A and one X. Digits, spaces,
// hyphens, hard and soft signs and letters outside the known alphabets are dropped, so "Q7 Проект"
// becomes QPRO and "2024" becomes XXXX. One source letter yields one Latin letter at most: "Щ" is
// just S.
TEST(ProjectKeys, StemOfTheName) {
  const struct {
    std::string_view name;
    std::string_view stem;
  } cases[] = {
      {"Мой проект", "MOJP"}, {"Объект", "OBEK"}, {"Жёлтый", "ZELT"},   {"AI", "AIXX"},
      {"", "XXXX"},           {"2024", "XXXX"},   {"ab-cd ef", "ABCD"}, {"Q7 Проект", "QPRO"},
      {"ЭЮЯ", "EUAX"},        {"Їжак", "IZAK"},   {"Ґанок", "GANO"},    {"ъьЪЬ", "XXXX"},
      {"Щука", "SUKA"},       {"ѓѕђѐ", "XXXX"},  {"Αλφα", "XXXX"},     {"Цех Чая", "CEHC"},
  };
  for (const auto& c : cases) EXPECT_EQ(items::project_key_base(c.name), c.stem) << c.name;
}

// Gives the tests a local-only store with user u1 as OWNER of two workspaces, w and w2, and a
// folder f inside w. Both request helpers pass the same fixed time, so timestamps in the answers
// can be compared exactly.
class LocalProjects : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    ASSERT_TRUE(store().set_local_only(true).has_value());
    set_user("u1");
    // After the data come the parent id and the workspace id. Where a test adds a number and true
    // after them, the row is stored as deleted.
    put_all(store(), {entity("WORKSPACE", "w", Json{{"name", "W"}}), entity("WORKSPACE", "w2", Json{{"name", "W2"}}),
                      entity("FOLDER", "f", Json{{"name", "Папка"}}, "w", "w")});
    set_role_tx("w", "OWNER");
    set_role_tx("w2", "OWNER");
  }

  store::Result<HttpResponse> create(std::string_view body, const kernel::Headers& headers = {}) {
    return items::create_project(disk(), headers, body, kProjectItemsNow);
  }
  // The query is glued to the path as it is, so it has to bring its own "?".
  store::Result<HttpResponse> batch(std::string_view kind, std::string_view query, std::string_view body) {
    return items::dict_batch(disk(), kind, kernel::Target(fmt::format("/v1/{}/batch{}", kind, query)), body, kProjectItemsNow);
  }

  // Every entity, operation and cached detail, as text.
  std::string snapshot() {
    // quote() keeps NULL apart from an empty string. group_concat over no rows yields NULL, and
    // joining NULL with || would turn the whole text into NULL, hence the coalesce around each
    // part. The fixed row order makes two snapshots of the same state equal.
    return one<std::string>(
        "SELECT coalesce((SELECT group_concat(x, char(10)) FROM (SELECT quote(entity_type)||quote(id)||"
        "quote(data)||quote(deleted)||quote(version) AS x FROM entities ORDER BY rowid)),'') || '|' || "
        "coalesce((SELECT group_concat(x, char(10)) FROM (SELECT quote(entity_id)||quote(operation)||quote(data) "
        "AS x FROM ops ORDER BY seq)),'') || '|' || "
        "coalesce((SELECT group_concat(x, char(10)) FROM (SELECT quote(entity_type)||quote(id)||quote(json) AS x "
        "FROM details ORDER BY rowid)),'')");
  }

  // The outer result tells whether the read worked, the inner optional whether the row exists. If
  // either fails, the test is marked failed and goes on with a null Json instead of dereferencing
  // nothing.
  Json stored(std::string_view type, std::string_view id) {
    auto found = store().entities().entity(type, id);
    EXPECT_TRUE(found && *found) << type << " " << id;
    return found && *found ? (*found)->data : Json();
  }
};

// Keys are compared without regard to case, and numbering starts at 2. In w, MOJP is held by p1
// and mojp2 by p2, so the answer is MOJP3. Across all workspaces p4 holds MOJP3 too, which gives
// MOJP4. The deleted p3 does not block ABCD.
TEST_F(LocalProjects, KeysAreUniqueInTheWorkspaceAmongLiveProjects) {
  put_all(store(), {entity("PROJECT", "p1", Json{{"key", "MOJP"}, {"name", "a"}}, "w", "w"),
                    entity("PROJECT", "p2", Json{{"name", "b"}}, "w", "w"),
                    entity("PROJECT", "p3", Json{{"key", "ABCD"}, {"name", "c"}}, "w", "w", 1, true),
                    entity("PROJECT", "p4", Json{{"key", "MOJP3"}, {"name", "d"}}, "w2", "w2"),
                    entity("PROJECT", "p5", Json{{"key", "OBEK"}, {"name", "e"}}, "w2", "w2"),
                    // The entity's own key wins over its detail's.
                    entity("PROJECT", "p6", Json{{"key", "ZELT"}, {"name", "f"}}, "w", "w")});
  // p2 has no key of its own, so the one in its cached detail counts. p6 has both, so its detail's
  // AIXX stays free while ZELT is taken and becomes ZELT2.
  ASSERT_TRUE(store().caches().put_detail("PROJECT", "p2", std::nullopt, Json{{"key", "mojp2"}}).has_value());
  ASSERT_TRUE(store().caches().put_detail("PROJECT", "p6", std::nullopt, Json{{"key", "AIXX"}}).has_value());

  const struct {
    std::string_view stem;
    // With no workspace given, the projects of all workspaces are compared, which is why OBEK is
    // free in w but becomes OBEK2 without one.
    std::optional<std::string_view> workspace;
    std::string_view key;
  } cases[] = {
      {"MOJP", "w", "MOJP3"},   {"MOJP", std::nullopt, "MOJP4"}, {"mojp", "w", "mojp3"},
      {"OBEK", "w", "OBEK"},    {"OBEK", std::nullopt, "OBEK2"}, {"ABCD", "w", "ABCD"},
      {"AIXX", "w", "AIXX"},    {"ZELT", "w", "ZELT2"},          {"XXXX", "nowhere", "XXXX"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(items::unique_project_key(store(), c.stem, c.workspace).value_or(""), c.key)
        << c.stem << " in " << c.workspace.value_or("(all)");
  }

  // With every numbered key taken the stem itself is given.
  std::vector<Entity> taken;
  // z1 takes the bare stem and the loop takes the numbers 2 to 999, in lower case so that the
  // comparison has to ignore case here as well.
  taken.push_back(entity("PROJECT", "z1", Json{{"key", "ZZZZ"}}, "w2", "w2"));
  for (int n = 2; n <= 999; ++n) {
    taken.push_back(entity("PROJECT", fmt::format("z{}", n), Json{{"key", fmt::format("zzzz{}", n)}}, "w2", "w2"));
  }
  put_all(store(), taken);
  // The two equal answers have different causes: in w2 the stem comes back although z1 holds it,
  // because no number above 999 is tried; in w nothing has taken it.
  EXPECT_EQ(items::unique_project_key(store(), "ZZZZ", "w2").value_or(""), "ZZZZ");
  EXPECT_EQ(items::unique_project_key(store(), "ZZZZ", "w").value_or(""), "ZZZZ");
}

// The request becomes three different shapes: the reply, the stored entity and the cached detail.
// Each is compared whole, so a member added to or dropped from one of them fails here.
TEST_F(LocalProjects, AProjectIsRecordedWithItsDetailAndEmptyDictionaries) {
  // These two hold MOJP and, in another case, MOJP2, so the new project's key has to be MOJP3.
  put_all(store(), {entity("PROJECT", "p1", Json{{"key", "MOJP"}, {"name", "a"}}, "w", "w"),
                    entity("PROJECT", "p2", Json{{"key", "mojp2"}, {"name", "b"}}, "w", "w")});
  auto answer = create(
      R"({"name":"  Мой проект ","workspaceId":"w","icon":5,"color":"#fff","description":"d","flags":[1],)"
      R"("order":"12","inherit":false})");
  ASSERT_TRUE(answer.has_value()) << error_text(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers.get("x-ostrel-data-source"), std::optional<std::string_view>("local"));
  Json reply = body_json(*answer);
  // The id is made during the call, so the expected objects below are built around the one
  // returned.
  const std::string id = reply.value("id", "");
  ASSERT_FALSE(id.empty());
  // The name is trimmed and the order "12" becomes the number 12. An icon that is not text is
  // answered as an empty string, although the stored entity keeps the 5.
  EXPECT_EQ(reply, (Json{{"color", "#fff"},
                         {"icon", ""},
                         {"id", id},
                         {"key", "MOJP3"},
                         {"name", "Мой проект"},
                         {"offline", true},
                         {"order", 12},
                         {"parentId", "w"}}));

  // The single "inherit" of the body sets both inheritAccess and inheritRoles. parentId and rootId
  // come from workspaceId, as the body names no parent.
  EXPECT_EQ(stored("PROJECT", id), (Json{{"accessMethods", nullptr},
                                         {"color", "#fff"},
                                         {"createdAt", kNowText},
                                         {"createdBy", "u1"},
                                         {"customerId", 0},
                                         {"deleted", false},
                                         {"deletedAt", "1970-01-01T00:00:00.000Z"},
                                         {"description", "d"},
                                         {"flags", Json::array({1})},
                                         {"icon", 5},
                                         {"id", id},
                                         {"inheritAccess", false},
                                         {"inheritRoles", false},
                                         {"key", "MOJP3"},
                                         {"name", "Мой проект"},
                                         {"order", 12},
                                         {"parentId", "w"},
                                         {"parentType", 1},
                                         {"public", false},
                                         {"publicRootId", nullptr},
                                         {"rootId", "w"},
                                         {"type", "PROJECT"},
                                         {"updatedAt", kNowText},
                                         {"updatedBy", "u1"},
                                         {"workspaceId", "w"}}));
  auto detail = store().caches().detail("PROJECT", id);
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ(**detail, (Json{{"color", "#fff"},
                            {"customerId", 0},
                            {"description", "d"},
                            {"icon", ""},
                            {"id", id},
                            {"key", "MOJP3"},
                            {"name", "Мой проект"},
                            {"order", 12},
                            {"parentId", "w"},
                            {"parentType", 1},
                            {"shared", false},
                            {"sharedWithGroup", Json::array()},
                            {"sharedWithUser", Json::array()},
                            {"updated", kNowText}}));
  // Each dictionary is cached under the project's id as an empty array, which a reader can tell
  // from a list that was not cached at all.
  for (std::string_view word : {"item-statuses", "task-types", "task-tags", "sprint-priorities"}) {
    auto list = store().caches().detail(fmt::format("BYPARENT:{}", word), id);
    ASSERT_TRUE(list && *list) << word;
    EXPECT_EQ(**list, Json::array()) << word;
  }
  // A local account records the creation as already done.
  EXPECT_EQ(one<std::int64_t>(fmt::format("SELECT count(*) FROM ops WHERE entity_type='PROJECT' AND "
                                          "operation='CREATE' AND entity_id='{}'",
                                          id)),
            1);
}

// A folder as parent gives parentType 7 and a workspace gives 1; the workspace id is then found
// through the folder. Values of the wrong type fall back to defaults: the text "false" is not a
// boolean, so inheriting stays on, and the order "x" becomes 0, while 4.9 is cut to 4. An explicit
// null customerId is kept, whereas leaving it out stores 0.
TEST_F(LocalProjects, BodyFieldsAndTheParentDecideTheRecord) {
  put_all(store(), {entity("PROJECT", "p1", Json{{"key", "ABC"}, {"name", "a"}}, "w", "w")});
  const struct {
    std::string body;
    Json want;  // members of the stored entity
  } cases[] = {
      // A typed key is kept as typed when the project goes straight into a workspace.
      {R"({"name":"Альфа","workspaceId":"w","key":" abc "})", Json{{"key", "abc"}, {"parentType", 1}}},
      // Under a parent the key is always made from the name.
      {R"({"name":"Abc","parentId":"f","key":"abc"})",
       Json{{"key", "ABCX"}, {"parentId", "f"}, {"parentType", 7}, {"workspaceId", "w"}}},
      {R"({"name":"x","workspaceId":"w","inherit":"false"})", Json{{"inheritAccess", true}, {"inheritRoles", true}}},
      {R"({"name":"x","workspaceId":"w","order":"x"})", Json{{"order", 0}}},
      {R"({"name":"x","workspaceId":"w","order":4.9})", Json{{"order", 4}}},
      {R"({"name":"x","workspaceId":"w","customerId":null})", Json{{"customerId", nullptr}}},
      {R"({"name":"   ","parentId":"w"})", Json{{"name", ""}, {"parentType", 1}}},
  };
  for (const auto& c : cases) {
    auto answer = create(c.body);
    ASSERT_TRUE(answer.has_value()) << c.body << ": " << error_text(answer);
    const Json reply = body_json(*answer);
    // These members belong to the stored entity and are not part of the reply.
    EXPECT_FALSE(reply.contains("description") || reply.contains("flags") || reply.contains("customerId"));
    const Json data = stored("PROJECT", reply.value("id", ""));
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(data.value(key, Json()), value) << c.body << " " << key;
  }
}

// A blank workspaceId counts as none. A parentId that cannot be found is refused even beside a
// valid workspaceId, with no falling back to the workspace, and a deleted parent counts as not
// found.
TEST_F(LocalProjects, RefusedRequestsWriteNothing) {
  put_all(store(), {entity("FOLDER", "gone", Json{{"name", "g"}}, "w", "w", 1, true)});
  // Taken after the deleted folder is stored, so any difference at the end comes from the refused
  // requests.
  const std::string before = snapshot();
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"name":"x"})", "неверный запрос: нет parentId и workspaceId"},
      {R"({"name":"x","workspaceId":"  "})", "неверный запрос: нет parentId и workspaceId"},
      {R"({"name":"x","parentId":"nope","workspaceId":"w"})", "неверный запрос: Parent not found"},
      {R"({"name":"x","parentId":"gone"})", "неверный запрос: Parent not found"},
      {R"({"name":"x","workspaceId":"nope"})", "неверный запрос: Parent not found"},
      {R"([1])", "неверный запрос: ждали JSON-объект"},
  };
  for (const auto& c : cases) {
    auto answer = create(c.body);
    ASSERT_FALSE(answer.has_value()) << c.body;
    EXPECT_EQ(answer.error().message(), c.message) << c.body;
  }
  EXPECT_FALSE(create("{").has_value());
  EXPECT_EQ(snapshot(), before);
}

// The idempotency key alone decides. The second request carries another name, yet it gets the
// first reply, with the key OBEK made from "Объект", and writes nothing.
TEST_F(LocalProjects, ARepeatedOperationIdAnswersTheEarlierProject) {
  const kernel::Headers headers{{"idempotency-key", "5b1c2d3e-0000-4000-8000-000000000001"}};
  auto first = create(R"({"name":"Объект","workspaceId":"w"})", headers);
  ASSERT_TRUE(first.has_value()) << error_text(first);
  const std::string after_first = snapshot();
  auto again = create(R"({"name":"Другое","workspaceId":"w"})", headers);
  ASSERT_TRUE(again.has_value()) << error_text(again);
  EXPECT_EQ(body_json(*again), body_json(*first));
  EXPECT_EQ(body_json(*again)["key"], "OBEK");
  EXPECT_EQ(snapshot(), after_first);
}

TEST_F(LocalProjects, AFailedDetailWriteLeavesNoProject) {
  // The last dictionary list cannot be written: the project and its operation must go with it, or a
  // second attempt would make a second project.
  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON details WHEN NEW.entity_type='BYPARENT:sprint-priorities' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string before = snapshot();
  auto answer = create(R"({"name":"Объект","workspaceId":"w"})");
  ASSERT_FALSE(answer.has_value());
  // ABORT undoes just the failing INSERT. An unchanged snapshot therefore means that the call
  // itself rolled back the project, its operation and the details written before the refused one.
  EXPECT_EQ(snapshot(), before);
  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(create(R"({"name":"Объект","workspaceId":"w"})").has_value());
  // Exactly one project shows that the retry succeeded and that the failed attempt left none
  // behind.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM entities WHERE entity_type='PROJECT'"), 1);
}

// --- Dictionary batches ---------------------------------------------------------------------------

class LocalBatches : public LocalProjects {
 protected:
  // The base set-up has to run first: it prepares the store and the workspace w that the project
  // pr is put into.
  void SetUp() override {
    LocalProjects::SetUp();
    put_all(store(), {entity("PROJECT", "pr", Json{{"key", "PRJ"}, {"name", "P"}}, "w", "w")});
  }
  // Both parameters are required; leaving out either one is refused even for an empty batch.
  static constexpr std::string_view kQuery = "?parentId=pr&parentType=PROJECT";
};

// Elements that are not objects are skipped, so four elements give two records. The id 7 is a
// number, not text, so that entry counts as new and gets its own id. The sender's "deleted" and
// "extra" are not taken over.
TEST_F(LocalBatches, EntriesAreCreatedAsNewRecords) {
  auto answer = batch("item-statuses", kQuery,
                      R"([1,"x",{"name":"Новый","order":"3","orderIndex":4,"group":"todo","deleted":true,"extra":1},)"
                      R"({"id":7,"name":"Второй","orderIndex":4}])");
  ASSERT_TRUE(answer.has_value()) << error_text(answer);
  const Json reply = body_json(*answer);
  ASSERT_EQ(reply.size(), 2u);
  const std::string first = reply[0].value("id", ""), second = reply[1].value("id", "");
  EXPECT_NE(first, second);
  EXPECT_NE(second, "7");
  EXPECT_EQ(reply[0], (Json{{"createdAt", kNowText},
                            {"deleted", false},
                            {"deletedAt", "1970-01-01T00:00:00.000Z"},
                            {"group", "todo"},
                            {"icon", nullptr},
                            {"id", first},
                            {"name", "Новый"},
                            {"orderIndex", 3},
                            {"parentId", "pr"},
                            {"parentType", "PROJECT"},
                            {"pattern", nullptr},
                            {"updatedAt", kNowText},
                            {"version", 0}}));
  // Item statuses take their position from "order" and ignore "orderIndex": the first entry has
  // order "3" and gets 3, this one has just orderIndex 4 and gets 0.
  EXPECT_EQ(reply[1]["orderIndex"], 0);
  EXPECT_EQ(stored("ITEMSTATUS", first), reply[0]);
  auto row = store().entities().entity("ITEMSTATUS", first);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->parent_id, std::optional<std::string>("pr"));
  // The query names only the project, so the workspace of the new row was taken from that project.
  EXPECT_EQ((*row)->workspace_id, std::optional<std::string>("w"));
}

// Task types read their position from "order", priorities from "orderIndex". A priority without a
// weight takes its position as the weight, so orderIndex "2" gives weight 2, while an explicit "9"
// gives 9 and leaves the position at 2.
TEST_F(LocalBatches, KindSpecificReadings) {
  const struct {
    std::string_view kind;
    std::string element;
    std::string_view type;
    Json want;  // members of the new record
  } cases[] = {
      {"task-types", R"({"name":"Баг","order":5,"color":"red","type":"BUG","pattern":"p"})", "TASKTYPE",
       Json{{"color", "red"}, {"orderIndex", 5}, {"pattern", "p"}, {"type", "BUG"}}},
      {"task-types", R"({"name":"Баг","orderIndex":5})", "TASKTYPE", Json{{"orderIndex", 0}, {"color", nullptr}}},
      {"sprint-priorities", R"({"name":"Высокий","orderIndex":"2"})", "PRIORITY", Json{{"orderIndex", 2}, {"weight", 2}}},
      {"sprint-priorities", R"({"name":"Высокий","orderIndex":2,"weight":"9"})", "PRIORITY",
       Json{{"orderIndex", 2}, {"weight", 9}}},
      {"sprint-priorities", R"({"name":"Высокий","order":2})", "PRIORITY", Json{{"orderIndex", 0}, {"weight", 0}}},
      // Any other word stands for the priorities.
      {"task-tags", R"({"name":"t","weight":1})", "PRIORITY", Json{{"orderIndex", 0}, {"weight", 1}}},
  };
  for (const auto& c : cases) {
    auto answer = batch(c.kind, kQuery, "[" + c.element + "]");
    ASSERT_TRUE(answer.has_value()) << c.element << ": " << error_text(answer);
    const Json record = body_json(*answer)[0];
    // The fallback text makes a member that is not there differ from one that is null, which the
    // expected null color relies on.
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(record.value(key, Json("absent")), value) << c.element << " " << key;
    EXPECT_EQ(stored(c.type, record.value("id", "")), record) << c.element;
  }
}

TEST_F(LocalBatches, ChangesMergeIntoTheStoredEntryAndCountVersions) {
  auto created = batch("task-types", kQuery, R"([{"name":"Баг","order":1,"color":"red"}])");
  ASSERT_TRUE(created.has_value()) << error_text(created);
  const std::string id = body_json(*created)[0]["id"];

  // A new entry has version 0, so the first change gives 1 and the second 2. The loop value is
  // both the expected version and part of the new name.
  for (std::int64_t version : {1, 2}) {
    // The doubled braces are fmt escapes for single ones. The spaces around the id check that it
    // is trimmed before the lookup; otherwise the change would be refused as not found.
    auto changed = batch("task-types", kQuery, fmt::format(R"([{{"id":" {} ","name":"Ошибка {}"}}])", id, version));
    ASSERT_TRUE(changed.has_value()) << error_text(changed);
    const Json entry = body_json(*changed)[0];
    EXPECT_EQ(entry["version"], version);
    EXPECT_EQ(entry["id"], id);
    EXPECT_EQ(entry["createdAt"], kNowText);
    EXPECT_EQ(entry["name"], fmt::format("Ошибка {}", version));
    EXPECT_EQ(entry["color"], nullptr);  // the record is built afresh from the element
    EXPECT_EQ(stored("TASKTYPE", id), entry);
  }

  // A version at the largest integer stays there.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Adding one to the largest int64 would overflow, which is undefined for signed integers, so the
  // count has to stop there. "bare" has no version, which is read as 0 and becomes 1.
  put_all(store(), {entity("TASKTYPE", "old", Json{{"id", "old"}, {"name", "o"}, {"version", kMax}}, "pr", "w"),
                    entity("TASKTYPE", "bare", Json{{"id", "bare"}, {"name", "b"}}, "pr", "w")});
  auto saturated = batch("task-types", kQuery, R"([{"id":"old","name":"o"},{"id":"bare","name":"b"}])");
  ASSERT_TRUE(saturated.has_value()) << error_text(saturated);
  EXPECT_EQ(body_json(*saturated)[0]["version"], kMax);
  EXPECT_EQ(body_json(*saturated)[1]["version"], 1);
}

// One bad entry refuses the whole batch, even when it comes last: the two valid entries before
// "nope" must not be stored. An id is looked up among live entries of the batch's own type, so a
// deleted status and a task type are both reported as not found.
TEST_F(LocalBatches, RefusedBatchesWriteNothing) {
  put_all(store(), {entity("ITEMSTATUS", "gone", Json{{"id", "gone"}, {"name", "g"}}, "pr", "w", 1, true),
                    entity("TASKTYPE", "tt", Json{{"id", "tt"}, {"name", "t"}}, "pr", "w")});
  const std::string before = snapshot();
  const struct {
    std::string_view kind;
    std::string_view query;
    std::string body;
    std::string message;
  } cases[] = {
      {"item-statuses", "?parentType=PROJECT", "[]", "неверный запрос: нет parentId"},
      {"item-statuses", "?parentId=pr", "[]", "неверный запрос: нет parentType"},
      {"item-statuses", "?parentId=nope&parentType=PROJECT", "[]", "не найдено: nope не найден в копии"},
      {"item-statuses", kQuery, R"({"name":"x"})", "неверный запрос: ждали JSON-массив"},
      {"item-statuses", kQuery, R"([{"name":"a"},{"name":"b"},{"id":"nope","name":"c"}])",
       "неверный запрос: update ITEMSTATUS not found: nope"},
      {"item-statuses", kQuery, R"([{"name":"a"},{"id":"gone"}])", "неверный запрос: update ITEMSTATUS not found: gone"},
      // An entry of another dictionary is not one of these.
      {"item-statuses", kQuery, R"([{"id":"tt"}])", "неверный запрос: update ITEMSTATUS not found: tt"},
  };
  for (const auto& c : cases) {
    auto answer = batch(c.kind, c.query, c.body);
    ASSERT_FALSE(answer.has_value()) << c.body;
    EXPECT_EQ(answer.error().message(), c.message) << c.body;
  }
  // Text that is not JSON is checked by the kind of error, unlike a valid object in place of an
  // array, which has a fixed message.
  auto not_json = batch("item-statuses", kQuery, "[");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_TRUE(not_json.error().is<error::Json>());

  // An empty array is a valid batch with an empty answer. The snapshot is compared after it, so it
  // too is shown to write nothing.
  auto empty = batch("item-statuses", kQuery, "[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(body_json(*empty), Json::array());
  EXPECT_EQ(snapshot(), before);
}

// The trigger matches the lower-cased name, so it refuses just the entry "Третий". By then the
// batch has a new entry and a change to s1 behind it, and both have to be undone.
TEST_F(LocalBatches, AFailureOnTheThirdEntryLeavesNothingApplied) {
  put_all(store(), {entity("ITEMSTATUS", "s1", Json{{"id", "s1"}, {"name", "s"}, {"version", 3}}, "pr", "w")});
  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON entities WHEN NEW.name_lc='третий' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string before = snapshot();
  auto answer = batch("item-statuses", kQuery, R"([{"name":"Первый"},{"id":"s1","name":"s2"},{"name":"Третий"}])");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().is<error::Db>()) << answer.error().message();
  EXPECT_EQ(snapshot(), before);

  // Sent again once the store takes it, the batch is applied once.
  exec("DROP TRIGGER refuse");
  auto again = batch("item-statuses", kQuery, R"([{"name":"Первый"},{"id":"s1","name":"s2"},{"name":"Третий"}])");
  ASSERT_TRUE(again.has_value()) << error_text(again);
  // s1 started at version 3, so 4 means it was counted up once; 5 would mean that the failed run
  // had left its change behind.
  EXPECT_EQ(body_json(*again)[1]["version"], 4);
  // The three are s1 and the two new entries, so "Первый" was not stored twice.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM entities WHERE entity_type='ITEMSTATUS'"), 3);
}

// The role is taken from the workspace of the parent project, so GUEST on w, replacing the
// fixture's OWNER, covers entries under pr. A guest may comment but not create or edit, and the
// batch tries both.
TEST_F(LocalBatches, ARoleThatMayNotEditRefusesTheWholeBatch) {
  set_role_tx("w", "GUEST");
  put_all(store(), {entity("ITEMSTATUS", "s1", Json{{"id", "s1"}, {"name", "s"}}, "pr", "w")});
  const std::string before = snapshot();
  auto answer = batch("item-statuses", kQuery, R"([{"name":"a"},{"id":"s1","name":"b"}])");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(refusal(answer).empty(), false);
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace q7::sync::test
