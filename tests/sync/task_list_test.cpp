// The offline task list over one account copy built as the sync would build it: node copies with and
// without cached details, offline creations, edits and deletions recorded through the queue, sub-task
// chains (one deeper than 64) and the dictionaries sorting reads. Requests go through the write
// dispatcher's row, so errors come back as the interface sees them.
#include "disk_fixture.h"
#include "sync/api/dispatch.h"
#include "sync/items/task_list.h"
#include "sync/items/task_view.h"
#include "sync/store/limits.h"

#include <fmt/format.h>

#include <limits>

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;
// Passed as depth, size, page and offset to check that sums and products with it are bounded
// rather than overflow.
constexpr std::int64_t kTaskListMax = std::numeric_limits<std::int64_t>::max();
// The links are k00 to k65. The last one lies 65 levels below the first, one more than the depth
// of 64 at which counting stops, so 66 is the shortest chain that shows the cap.
constexpr std::size_t kChain = 66;

// Keeps the order of the answer, so comparing two lists checks the sorting as well as the
// selection. An item without an id appears as "<no id>" and fails the comparison visibly.
std::vector<std::string> ids_in(const Json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.value("id", "<no id>"));
  return out;
}

using Ids = std::vector<std::string>;
using Groups = std::vector<std::pair<std::string, Ids>>;

// Each group's key with the ids of its tasks, in the answer's order.
Groups groups_in(const Json& answer) {
  // A vector of pairs rather than a map: the order of the groups is part of what is checked, and a
  // task may stand in several groups or twice in one.
  Groups out;
  for (const auto& g : answer["groups"]) out.emplace_back(g["key"], ids_in(g["items"]));
  return out;
}

// Each test starts from the same seed: four live tasks directly under project p (a1, b2, c3, d4),
// their sub-tasks, one orphan and a long chain under p2. The helpers write through the store, so
// whatever the store derives from its rows is built as well.
class TaskList : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    seed();
  }

  // The row's parent is taken from parentId in the data, so the two agree, and it is copied out
  // before the data is moved. Without a detail the task stands for one whose details were not
  // fetched yet.
  void node_task(const std::string& id, Json data, std::optional<Json> detail = std::nullopt) {
    std::optional<std::string> parent;
    if (auto p = data.find("parentId"); p != data.end()) parent = p->get<std::string>();
    put_all(store(), {entity("PROJECTTASK", id, std::move(data), parent, "w", 1)});
    if (detail) {
      ASSERT_TRUE(store().caches().put_detail("PROJECTTASK", id, 1, *detail).has_value());
    }
  }
  // Records the change as an offline edit would be, through the queue, instead of writing the
  // entity row. A failed ASSERT leaves only this helper, not the test that called it.
  void queue(store::Operation op, const std::string& id, Json data) {
    store::Change change;
    change.operation = op;
    change.entity_type = "PROJECTTASK";
    change.entity_id = id;
    change.data = std::move(data);
    change.workspace_id = "w";
    auto done = store().queue().enqueue(std::move(change));
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  // A dictionary is cached as a detail whose type is "BYPARENT:" plus the kind and whose id is the
  // parent's, for example BYPARENT:task-types with id p.
  void dictionary(const std::string& kind, const std::string& parent, Json list) {
    ASSERT_TRUE(store().caches().put_detail("BYPARENT:" + kind, parent, 1, list).has_value());
  }

  // The values are chosen so that a wrong rule gives a visibly wrong order. Milestone m1 has order
  // 2 and m2 order 1, against their ids; tag tg-y is named "Игрек", which sorts before tg-x's
  // "Икс".
  void seed() {
    put_all(store(), {entity("WORKSPACE", "w", Json{{"name", "W"}}),
                      entity("PROJECT", "p", Json{{"name", "Проект"}}, "w", "w", 1),
                      entity("PROJECT", "p2", Json{{"name", "Цепочки"}}, "w", "w", 1),
                      entity("ITEMSTATUS", "st-open", Json{{"name", "Открыта"}, {"orderIndex", 2}}, "p", "w", 1),
                      entity("TAG", "tg-x", Json{{"name", "Икс"}}, "w", "w", 1),
                      entity("TAG", "tg-y", Json{{"title", "Игрек"}}, "w", "w", 1),
                      entity("MILESTONE", "m1", Json{{"name", "Первая"}, {"order", 2}}, "p", "w", 1),
                      entity("MILESTONE", "m2", Json{{"title", "Вторая"}, {"order", 1}}, "p", "w", 1)});
    // The dictionaries give their ranks under different names: orderIndex, order and weight, once
    // even as the text "1". By them st-done comes before st-open, tt-task before tt-bug and pr-low
    // before pr-high.
    dictionary("item-statuses", "p", Json::array({{{"id", "st-done"}, {"orderIndex", 1}}, {{"id", "st-open"}, {"orderIndex", 9}}}));
    dictionary("task-types", "p", Json::array({{{"id", "tt-bug"}, {"order", 2}}, {{"id", "tt-task"}, {"orderIndex", "1"}}}));
    dictionary("sprint-priorities", "p",
               Json::array({{{"id", "pr-high"}, {"weight", 10}}, {{"id", "pr-low"}, {"weight", 1}}}));

    // The lambda below takes its base by value, so this shared object stays as it is while each
    // task lays its own members over it.
    const Json under_p{{"parentId", "p"}, {"parentType", "PROJECT"}};
    auto with = [](Json base, Json more) {
      for (auto& [k, v] : more.items()) base[k] = v;
      return base;
    };
    // The start date in milliseconds is 2024-03-01T00:00Z. The change time at +03:00 is 21:00 on
    // 30 April in UTC, so a filter for that day finds the task and a sort puts it before b2. The
    // tags carry spaces and a blank entry to be cleaned.
    node_task("a1",
              with(under_p, {{"title", "Альфа"}, {"key", "PRJ-1"}, {"status", "st-open"}, {"priority", "pr-high"},
                             {"typeId", "tt-bug"}, {"tags", {"tg-y", " tg-x ", ""}}, {"performerIds", {"u1", "u2"}},
                             {"milestoneId", "m2"}, {"dueDate", "2024-03-01"}, {"startDate", 1709251200000},
                             {"createdAt", "2024-01-03T00:00:00Z"}, {"updatedAt", "2024-05-01T00:00:00+03:00"},
                             {"estimated", 10}, {"actualResourceHours", 5}, {"sortOrder", 3}}),
              Json{{"id", "a1"}, {"title", "Альфа"}, {"commentsCount", 4}, {"statusName", "Открыта"},
                   {"timestamp", "2023-12-31T00:00:00.000Z"}, {"createdAt", "2024-01-03T00:00:00Z"},
                   {"updatedAt", "2024-05-01T00:00:00+03:00"}});
    // The due date is 01:30 on 2 March in UTC, though its text says 1 March: filters go by the
    // first reading, groups by the second. The change time is a number for 2024-05-01T00:00Z, half
    // a second before d4's, and the hours are text.
    node_task("b2",
              with(under_p, {{"title", "бета"}, {"key", "PRJ-2"}, {"status", "st-done"}, {"priority", "pr-low"},
                             {"typeId", "tt-task"}, {"tags", {"tg-y"}}, {"performerId", "u2"}, {"milestoneId", "m1"},
                             {"dueDate", "2024-03-01T23:30:00-02:00"}, {"startDate", "2024-02-01"},
                             {"createdAt", "2024-01-01T00:00:00Z"}, {"updatedAt", 1714521600000}, {"estimated", 20},
                             {"actualResourceHours", "7"}, {"order", 2}}),
              Json{{"id", "b2"}, {"title", "бета"}, {"commentsCount", nullptr}, {"createdAt", "2024-01-01T00:00:00Z"},
                   {"updatedAt", 1714521600000}});
    // Edited offline: a new title, the description cleared.
    node_task("d4",
              with(under_p, {{"title", "Старое"}, {"key", "PRJ-4"}, {"status", "st-open"}, {"typeId", "tt-bug"},
                             {"tags", {"tg-x"}}, {"milestoneId", "m2"}, {"description", "было"},
                             {"createdAt", "2024-01-04T00:00:00Z"}, {"estimated", 5}, {"actualResourceHours", 5}}),
              Json{{"id", "d4"}, {"title", "Старое"}, {"description", "было"}, {"commentsCount", 2},
                   {"createdAt", "2024-01-04T00:00:00Z"}, {"updatedAt", "2024-05-01T00:00:00.5"}});
    // After this the task holds the new title over the node's old one, and a null that has to show
    // as cleared instead of letting the detail's text through.
    queue(store::Operation::Update, "d4",
          Json{{"title", "Дельта"}, {"description", nullptr}, {"updatedAt", "2024-05-01T00:00:00.5"}});
    // Deleted offline.
    node_task("e5", with(under_p, {{"title", "Эпсилон"}, {"status", "st-open"}}), Json{{"id", "e5"}});
    // The deleted task stays in no list; kAll does not count it.
    queue(store::Operation::Delete, "e5", Json::object());
    // Created offline: no detail.
    queue(store::Operation::Create, "c3",
          with(under_p, {{"id", "c3"}, {"title", "Гамма"}, {"key", "PRJ-12"}, {"dueDate", "2024-02-28"},
                         {"createdAt", "2024-01-02T00:00:00Z"}, {"authorId", "u9"}, {"order", 0}}));
    // Sub-tasks of a1, one of them with a sub-task of its own.
    node_task("s1",
              {{"title", "Подзадача 1"}, {"key", "PRJ-5"}, {"status", "st-done"}, {"sortOrder", 2},
               {"tags", {"tg-x"}}, {"parentType", "PROJECTTASK"}, {"parentId", "a1"}},
              Json{{"id", "s1"}});
    // Its parent type is the number 5 instead of a name, and it has no detail. s1 above uses
    // "PROJECTTASK" and s3 below "TASK"; the three must be read as the same type.
    node_task("s2", {{"title", "Подзадача 2"}, {"key", "PRJ-6"}, {"status", "st-open"}, {"sortOrder", 1},
                     {"parentType", 5}, {"parentId", "a1"}});
    queue(store::Operation::Create, "s3",
          {{"id", "s3"}, {"title", "Подзадача 3"}, {"key", "PRJ-7"}, {"parentType", "TASK"}, {"parentId", "s1"}});
    // A sub-task whose parent is not in the copy.
    node_task("o1", {{"title", "Сирота"}, {"parentType", "PROJECTTASK"}, {"parentId", "gone"}});
    // A chain deeper than 64 under another project; parent types come from the parents themselves.
    for (std::size_t i = 0; i < kChain; ++i) {
      // Each link names the one before it, k05 naming k04, and k00 names the project. The ids are
      // padded to two digits so that their text order is the order of the chain.
      node_task(fmt::format("k{:02}", i), {{"title", fmt::format("Звено {:02}", i)},
                                           {"key", fmt::format("CH-{}", i)},
                                           {"parentId", i == 0 ? std::string("p2") : fmt::format("k{:02}", i - 1)}});
    }
  }

  // Every call makes a new Notify, so nothing can be observed through it; the tests look at the
  // answer's wake flag instead.
  api::SyncHandle handle() {
    return api::SyncHandle{disk(), std::make_shared<kernel::Notify>(), status_.subscribe()};
  }
  // An empty answer is recorded as a failure and replaced by a blank one, so the test goes on
  // without dereferencing it.
  api::WriteAnswer post(std::string body) {
    auto answer = api::offline_write(handle(), kernel::RequestCtx{}, "POST", kernel::Target("/v1/project/task/list/smart"),
                                          kernel::Headers{}, std::move(body));
    EXPECT_TRUE(answer.has_value());
    return answer ? std::move(*answer) : api::WriteAnswer{};
  }
  // For requests that must succeed: a status other than 200 is reported with both the request and
  // the reply.
  Json list(const Json& body) {
    auto answer = post(body.dump());
    EXPECT_EQ(answer.response.status, 200) << body.dump() << " " << body_json(answer.response).dump();
    return body_json(answer.response);
  }
  // The default page of 50 would cut the 74 live tasks, so 200 is asked for unless the test sets a
  // size itself.
  Ids ids(Json body) {
    if (!body.contains("size")) body["size"] = 200;
    return ids_in(list(body)["content"]);
  }
  // The whole list's order without the chain.
  static Ids short_order(const Ids& all) {
    // Works by the first letter: of the seeded ids, only the chain's begin with k. A task added by
    // a test should not begin with it either, or it would vanish from the comparison.
    Ids out;
    for (const auto& id : all) {
      if (id[0] != 'k') out.push_back(id);
    }
    return out;
  }
  // Narrows a request to the direct children of p, which are a1, c3, d4 and b2 in the default
  // order, and replaces any parent the body had.
  static Json in_p(Json body) {
    body["parentType"] = "PROJECT";
    body["parentId"] = "p";
    return body;
  }

  kernel::Watch<engine::Status> status_{engine::Status{}};
};

// The eight are a1, b2, c3, d4, s1, s2, s3 and o1, which makes 74 with the chain.
constexpr std::size_t kAll = 8 + kChain;  // every live task

// An empty body counts as an empty object. 74 tasks at 50 a page give two pages, rounded up.
TEST_F(TaskList, AnEmptyRequestListsEveryLiveTaskInTheDefaultOrder) {
  for (std::string body : {"", "{}"}) {
    auto answer = post(body);
    EXPECT_EQ(answer.response.status, 200);
    EXPECT_FALSE(answer.wake);
    EXPECT_EQ(answer.response.headers.get("x-ostrel-data-source"), std::optional<std::string_view>("local"));
    const Json page = body_json(answer.response);
    EXPECT_EQ(page["totalElements"], kAll);
    EXPECT_EQ(page["content"].size(), 50u);
    EXPECT_EQ(page["size"], 50);
    EXPECT_EQ(page["page"], 0);
    EXPECT_EQ(page["totalPages"], 2);
    EXPECT_EQ(page["hasMore"], true);
    EXPECT_EQ(page["offline"], true);
  }
  // Rank (sortOrder, else order), then order, then id; e5 was deleted offline.
  EXPECT_EQ(short_order(ids(Json::object())), (Ids{"s2", "s1", "a1", "c3", "d4", "o1", "s3", "b2"}));
}

// Different filters must all hold, while the values of one list are alternatives. Names are
// trimmed and read in any case, and a text is split at commas with blanks dropped, so "m1, ,"
// means m1.
TEST_F(TaskList, FiltersByEachKindAndFieldName) {
  // Two dates are the ends of a range, both included, in either order: 1 January to 3 January also
  // finds c3 of the 2nd. A blank or null end is open, but a task without the date does not pass
  // such a half-open range. One date means that UTC day, so midnight at +03:00 on 1 March asks for
  // 29 February and finds nothing.
  const struct {
    Json filters;
    Ids want;
  } cases[] = {
      {{{"status", "st-open"}}, {"s2", "a1", "d4"}},
      {{{"status", {"st-open", "st-done"}}}, {"s2", "s1", "a1", "d4", "b2"}},
      {{{" STATUS ", "st-done"}}, {"s1", "b2"}},
      {{{"tags", "tg-x"}}, {"s1", "a1", "d4"}},
      {{{"performerId", "u2"}}, {"a1", "b2"}},
      // Both name performerIds; the key that sorts first is the one tested.
      {{{"performerIds", "u1"}, {"performerId", "u2"}}, {"a1", "b2"}},
      {{{"typeId", "tt-bug"}}, {"a1", "d4"}},
      {{{"milestoneId", "m1, ,"}}, {"b2"}},
      {{{"milestoneId", "m2"}}, {"a1", "d4"}},
      {{{"authorId", {"u9", 7, true}}}, {"c3"}},
      {{{"priority", "pr-low"}}, {"b2"}},
      {{{"dueDate", "2024-03-01"}}, {"a1"}},
      // 23:30 at -02:00 is the next day in UTC.
      {{{"dueDate", "2024-03-02"}}, {"b2"}},
      {{{"dueDate", {"2024-03-01", "2024-02-28"}}}, {"a1", "c3"}},
      {{{"dueDate", " , 2024-02-28"}}, {"c3"}},
      {{{"dueDate", {nullptr, "2024-02-28T12:00:00Z"}}}, {"c3"}},
      {{{"dueDate", "2024-03-01T00:00:00+03:00"}}, {}},
      {{{"startDate", "2024-03-01"}}, {"a1"}},
      // Creation and change times come from the node's detail, else from the task's own data (c3 was
      // created here and has no detail).
      {{{"createdAt", {"2024-01-01", "2024-01-03T10:00:00.123456789+0000"}}}, {"a1", "c3", "b2"}},
      {{{"createdAt", "2024-01-02"}}, {"c3"}},
      {{{"updatedAt", "2024-04-30"}}, {"a1"}},
      {{{"actualResourceHours", {5}}}, {"a1", "d4"}},
      {{{"actualResourceHours", "7"}}, {"b2"}},
      {{{"status", "st-open"}, {"tags", "tg-x"}}, {"a1", "d4"}},
      {{{"status", "none"}}, {}},
  };
  // The chain has no status, dates or other filtered members, so no row expects one of its links;
  // short_order only keeps a failure readable.
  for (const auto& c : cases) {
    EXPECT_EQ(short_order(ids(Json{{"filters", c.filters}})), c.want) << c.filters.dump();
  }
}

// The four tasks differ in where their times are found. n3 mixes both sources: its creation time
// comes from the detail, 1 May against the data's 1 June, while the detail's null change time
// gives way to the data's 4 June.
TEST_F(TaskList, CreationAndChangeTimesComeFromTheDataWhenTheDetailLacksThem) {
  // No entity p3 is stored in this test; the tasks are selected by the parent named in their own
  // data.
  const Json under{{"parentId", "p3"}, {"parentType", "PROJECT"}};
  auto with = [&](Json more) {
    Json data = under;
    for (auto& [k, v] : more.items()) data[k] = v;
    return data;
  };
  // No detail has arrived yet.
  node_task("n1", with({{"title", "Н1"}, {"createdAt", "2025-06-01T08:00:00Z"}, {"updatedAt", "2025-06-02T08:00:00Z"}}));
  // A detail without either time.
  node_task("n2", with({{"title", "Н2"}, {"createdAt", 1748822400000}, {"updatedAt", "2025-06-03"}}), Json{{"id", "n2"}});
  // The detail's creation time stands; its change time is null.
  node_task("n3", with({{"title", "Н3"}, {"createdAt", "2025-06-01T00:00:00Z"}, {"updatedAt", "2025-06-04T00:00:00Z"}}),
            Json{{"id", "n3"}, {"createdAt", "2025-05-01T00:00:00Z"}, {"updatedAt", nullptr}});
  // Created here.
  queue(store::Operation::Create, "n4", with({{"id", "n4"}, {"title", "Н4"}, {"createdAt", "2025-06-01T23:00:00-02:00"}}));

  // In UTC n2 was created at 00:00 on 2 June and n4, written as 23:00 at -02:00 on the 1st, at
  // 01:00 on the 2nd. That is why both match the 2nd and n4 sorts after n2. n4 has no change time
  // and comes first in that ascending sort.
  const struct {
    Json body;
    Ids want;
  } cases[] = {
      {{{"filters", {{"createdAt", "2025-06-01"}}}}, {"n1"}},
      {{{"filters", {{"createdAt", "2025-06-02"}}}}, {"n2", "n4"}},
      {{{"filters", {{"createdAt", "2025-05-01"}}}}, {"n3"}},
      {{{"filters", {{"updatedAt", {"2025-06-03", "2025-06-04"}}}}}, {"n2", "n3"}},
      {{{"sorting", {{{"field", "createdAt"}, {"dir", "asc"}}}}}, {"n3", "n1", "n2", "n4"}},
      {{{"sorting", {{{"field", "updatedAt"}, {"dir", "asc"}}}}}, {"n4", "n1", "n2", "n3"}},
  };
  // A last sort entry that names the order "SortOrder" is read from the full rows, not the side table.
  for (const bool full_rows : {false, true}) {
    // The same expectations run over both ways of reading, which is what holds the two to one
    // result.
    for (const auto& c : cases) {
      Json body = c.body;
      body["parentType"] = "PROJECT";
      body["parentId"] = "p3";
      // Added at the end, so that it decides only between tasks the earlier entries leave equal
      // and cannot change the expected order. For the filter cases it is the sole entry and gives
      // the default order.
      if (full_rows) body["sorting"].push_back(Json{{"field", "SortOrder"}, {"dir", "asc"}});
      EXPECT_EQ(ids(body), c.want) << body.dump();
    }
  }
}

// A value that is blank after trimming must not become a filter for the empty text, which would
// leave nothing of the list. The total stays at 74.
TEST_F(TaskList, EmptyFilterValuesAddNoFilter) {
  for (const Json& value : {Json(""), Json::array(), Json(" , "), Json(nullptr), Json::array({""})}) {
    EXPECT_EQ(list(Json{{"filters", {{"status", value}}}})["totalElements"], kAll) << value.dump();
  }
  // A date filter of one empty entry is open at both ends; an empty list adds none.
  for (const Json& value : {Json(""), Json::array(), Json::array({nullptr})}) {
    EXPECT_EQ(list(Json{{"filters", {{"dueDate", value}}}})["totalElements"], kAll) << value.dump();
  }
  // Filters that are not an object are passed over, not refused.
  EXPECT_EQ(list(Json{{"filters", "status"}})["totalElements"], kAll);
}

// An empty filter joined with a value filter on the same field widens it: st-done or no status
// gives b2 and c3. Empty filters on different fields narrow each other: d4 has no performer but
// has a tag, so asking for both leaves c3. A single name may be given as text, in any case.
TEST_F(TaskList, EmptyFiltersLetTasksWithoutAValuePass) {
  EXPECT_EQ(ids(in_p({{"filters", {{"status", "st-done"}}}, {"emptyFilters", {"status"}}})), (Ids{"c3", "b2"}));
  EXPECT_EQ(ids(in_p({{"emptyFilters", "milestoneId"}})), (Ids{"c3"}));
  EXPECT_EQ(ids(in_p({{"emptyFilters", {"performerids"}}})), (Ids{"c3", "d4"}));
  EXPECT_EQ(ids(in_p({{"emptyFilters", {"Tags", "performerids"}}})), (Ids{"c3"}));
  EXPECT_EQ(ids(in_p({{"emptyFilters", "dueDate"}})), (Ids{"d4"}));
}

// The query is trimmed and matched in any case, Cyrillic included, anywhere in the key or title:
// "prj-1" finds PRJ-1 and PRJ-12. Excluding a task takes its sub-tasks with it: without a1 the
// status filter in the last row no longer gives s1 and s2.
TEST_F(TaskList, ParentQueryAndExclusion) {
  const struct {
    Json body;
    Ids want;
  } cases[] = {
      {{{"parentType", "task"}, {"parentId", "a1"}}, {"s2", "s1"}},
      {{{"parentType", "PROJECTTASK"}, {"parentId", "gone"}}, {"o1"}},
      {{{"parentType", "PROJECT"}, {"parentId", "p2"}}, {"k00"}},
      {{{"query", "prj-1"}}, {"a1", "c3"}},
      {{{"query", "  ДЕЛЬТА "}}, {"d4"}},
      {{{"query", "старое"}}, {}},  // the title edited offline is the one searched
      {in_p({{"excludeIds", "a1"}}), {"c3", "d4", "b2"}},
      {{{"excludeIds", {"a1", "nothing"}}, {"filters", {{"status", {"st-open", "st-done"}}}}}, {"d4", "b2"}},
  };
  for (const auto& c : cases) {
    Ids got = ids(c.body);
    // The chain is dropped only where no parent is named; the row for p2 expects k00 itself.
    if (!c.body.contains("parentType")) got = short_order(got);
    EXPECT_EQ(got, c.want) << c.body.dump();
  }
  // Without a parent type there is no parent condition.
  EXPECT_EQ(list({{"parentId", "a1"}})["totalElements"], kAll);
}

// The sub-tasks are added to the tasks that matched, then the whole set is sorted together, which
// puts s2 and s1 before their parent a1. Depth 1 stops before s3, which hangs under s1, and
// excluding s1 removes s3 with it. An unknown mode such as "flatter" expands nothing.
TEST_F(TaskList, FlatExpansionAddsDescendantsByDepth) {
  const struct {
    Json body;
    Ids want;
  } cases[] = {
      {in_p({{"includeSubTasks", "FLAT"}}), {"s2", "s1", "a1", "c3", "d4", "s3", "b2"}},
      {in_p({{"includeSubTasks", "flat"}, {"subTasksDepth", 1}}), {"s2", "s1", "a1", "c3", "d4", "b2"}},
      {in_p({{"includeSubTasks", "flat"}, {"subTasksDepth", 0}}), {"a1", "c3", "d4", "b2"}},
      {in_p({{"includeSubTasks", "flat"}, {"excludeIds", "s1"}}), {"s2", "a1", "c3", "d4", "b2"}},
      // Added sub-tasks are not filtered.
      {in_p({{"includeSubTasks", "flat"}, {"filters", {{"status", "st-open"}}}}), {"s2", "s1", "a1", "d4", "s3"}},
      {in_p({{"includeSubTasks", "flatter"}}), {"a1", "c3", "d4", "b2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.body), c.want) << c.body.dump();

  // No depth is given, so this shows the default of ten levels. The size of 100 is above the
  // chain's length, and the total would not depend on it anyway.
  auto chain = list({{"parentType", "PROJECT"}, {"parentId", "p2"}, {"includeSubTasks", "flat"}, {"size", 100}});
  EXPECT_EQ(chain["totalElements"], 11);  // k00 and ten levels below it
}

// In this mode the sub-tasks hang inside their parent's object instead of joining the list.
// subTasks is null where the depth forbids looking further, and an empty array where looking was
// allowed and nothing is shown.
TEST_F(TaskList, TreeModeNestsSubTasksByDepthAndSize) {
  // Gives a copy of a1 out of the page, or null when it is absent, which the checks that follow
  // then report.
  auto a1_of = [&](Json body) {
    body["includeSubTasks"] = "Tree";
    const Json page = list(in_p(body));
    for (const auto& item : page["content"]) {
      if (item["id"] == "a1") return item;
    }
    return Json();
  };
  // With no depth or size given both levels appear: s2 and s1 by their sortOrder, then s3 under
  // s1. s3 has no sub-tasks, so its own list is empty rather than null.
  Json a1 = a1_of(Json::object());
  EXPECT_EQ(a1["subTasksCount"], 2);
  EXPECT_EQ(a1["hasChildren"], true);
  ASSERT_EQ(ids_in(a1["subTasks"]), (Ids{"s2", "s1"}));
  EXPECT_EQ(a1["subTasks"][0]["depth"], 1);
  EXPECT_EQ(ids_in(a1["subTasks"][1]["subTasks"]), (Ids{"s3"}));
  EXPECT_EQ(a1["subTasks"][1]["subTasks"][0]["depth"], 2);
  EXPECT_EQ(a1["subTasks"][1]["subTasks"][0]["subTasks"], Json::array());

  // The size cuts what is nested, not what is counted: one of the two sub-tasks is shown and the
  // count stays 2. At the last permitted depth the nested task's own list is null.
  a1 = a1_of({{"subTasksDepth", 1}, {"subTasksSize", 1}});
  ASSERT_EQ(ids_in(a1["subTasks"]), (Ids{"s2"}));
  EXPECT_EQ(a1["subTasks"][0]["subTasks"], nullptr);
  EXPECT_EQ(a1["subTasksCount"], 2);

  // Depth 0 forbids nesting, hence null. In the next two lines nesting is allowed but the size is
  // 0, or negative and read as 0, hence an empty array.
  EXPECT_EQ(a1_of({{"subTasksDepth", 0}})["subTasks"], nullptr);
  EXPECT_EQ(a1_of({{"subTasksDepth", 1}, {"subTasksSize", 0}})["subTasks"], Json::array());
  EXPECT_EQ(a1_of({{"subTasksDepth", 1}, {"subTasksSize", -4}})["subTasks"], Json::array());
  // An excluded sub-task leaves the count too, unlike one cut by the size.
  a1 = a1_of({{"excludeIds", "s2"}});
  EXPECT_EQ(a1["subTasksCount"], 1);
  EXPECT_EQ(ids_in(a1["subTasks"]), (Ids{"s1"}));
  // Huge depths and sizes nest only what is there.
  a1 = a1_of({{"subTasksDepth", kTaskListMax}, {"subTasksSize", kTaskListMax}});
  EXPECT_EQ(ids_in(a1["subTasks"][1]["subTasks"]), (Ids{"s3"}));

  // Two tasks that name each other as parent nest once instead of without end.
  node_task("cy1", {{"title", "Цикл 1"}, {"parentType", "PROJECTTASK"}, {"parentId", "cy2"}});
  node_task("cy2", {{"title", "Цикл 2"}, {"parentType", "PROJECTTASK"}, {"parentId", "cy1"}});
  // Both titles match the query, so each of the two is a top-level task as well as the other's
  // child.
  const Json cycle = list({{"query", "цикл"}, {"includeSubTasks", "tree"}, {"subTasksDepth", kTaskListMax}});
  ASSERT_EQ(ids_in(cycle["content"]), (Ids{"cy1", "cy2"}));
  const Json& cy1 = cycle["content"][0];
  // Counting upwards from cy1 goes cy2, cy1, cy2 and so on without reaching a project, so it ends
  // at the cap of 64.
  EXPECT_EQ(cy1["depth"], 64);
  ASSERT_EQ(ids_in(cy1["subTasks"]), (Ids{"cy2"}));
  // cy2 still counts its one child, but that child is cy1, already above it on this branch, and is
  // not nested again.
  EXPECT_EQ(cy1["subTasks"][0]["subTasksCount"], 1);
  EXPECT_EQ(cy1["subTasks"][0]["subTasks"], Json::array());
}

TEST_F(TaskList, DepthsOfSubTasks) {
  // The query matches parts of keys, so "CH-1" also brings CH-10 to CH-19. The exact comparison
  // picks the task that was meant, and the size of 100 keeps it from falling on another page.
  auto depth_of = [&](const std::string& id) {
    auto page = list({{"query", id}, {"size", 100}});
    for (const auto& item : page["content"]) {
      if (item["key"] == id || item["title"] == id) return item["depth"];
    }
    return Json("<missing>");
  };
  // The depth is the number of tasks above: none for k00 under its project, 63 for k63, and 64
  // instead of 65 for k65. The orphan has depth 1 because it names a task as parent, even though
  // that task is not stored. PRJ-7 is s3, under s1 and a1.
  EXPECT_EQ(depth_of("CH-0"), 0);
  EXPECT_EQ(depth_of("CH-1"), 1);
  EXPECT_EQ(depth_of("CH-63"), 63);
  EXPECT_EQ(depth_of("CH-65"), 64);
  EXPECT_EQ(depth_of("Сирота"), 1);
  EXPECT_EQ(depth_of("PRJ-7"), 2);
}

// Tasks without a value come first ascending and last descending. Equal keys keep the default
// order in both directions, so a1 stays before d4 in either status sort, and the descending list
// is not simply the ascending one reversed.
TEST_F(TaskList, SortsByEveryFieldBothWays) {
  // Keys compare by their number, PRJ-4 before PRJ-12, and titles without regard to case, so
  // "бета" stands between "Альфа" and "Гамма". Tags go by name: "Игрек" puts a1 and b2 before d4.
  // "sortOrder" and "SortOrder" are different fields; the second is the default order, and its
  // direction changes nothing.
  const struct {
    std::string field;
    Ids asc, desc;
  } cases[] = {
      {"status", {"c3", "b2", "a1", "d4"}, {"a1", "d4", "b2", "c3"}},
      {"priority", {"c3", "d4", "b2", "a1"}, {"a1", "b2", "c3", "d4"}},
      {"typeId", {"c3", "b2", "a1", "d4"}, {"a1", "d4", "b2", "c3"}},
      {"tags", {"c3", "a1", "b2", "d4"}, {"d4", "a1", "b2", "c3"}},
      {"tag", {"c3", "a1", "b2", "d4"}, {"d4", "a1", "b2", "c3"}},
      {"milestone", {"c3", "a1", "d4", "b2"}, {"b2", "a1", "d4", "c3"}},
      {"milestoneId", {"c3", "a1", "d4", "b2"}, {"b2", "a1", "d4", "c3"}},
      {"Title", {"a1", "b2", "c3", "d4"}, {"d4", "c3", "b2", "a1"}},
      {"key", {"a1", "b2", "d4", "c3"}, {"c3", "d4", "b2", "a1"}},
      {"sequence", {"a1", "b2", "d4", "c3"}, {"c3", "d4", "b2", "a1"}},
      {"order", {"a1", "d4", "c3", "b2"}, {"b2", "c3", "a1", "d4"}},
      {"sortOrder", {"c3", "d4", "b2", "a1"}, {"a1", "c3", "d4", "b2"}},
      {"SortOrder", {"a1", "c3", "d4", "b2"}, {"a1", "c3", "d4", "b2"}},
      {"dueDate", {"d4", "c3", "a1", "b2"}, {"b2", "a1", "c3", "d4"}},
      {"startDate", {"c3", "d4", "b2", "a1"}, {"a1", "b2", "c3", "d4"}},
      {"createdAt", {"b2", "c3", "a1", "d4"}, {"d4", "a1", "c3", "b2"}},
      {"updatedAt", {"c3", "a1", "b2", "d4"}, {"d4", "b2", "a1", "c3"}},
      {"estimated", {"c3", "d4", "a1", "b2"}, {"b2", "a1", "d4", "c3"}},
      {"actualHours", {"c3", "a1", "d4", "b2"}, {"b2", "a1", "d4", "c3"}},
      {"spentResourceHours", {"c3", "a1", "d4", "b2"}, {"b2", "a1", "d4", "c3"}},
      {"actualResourceHours", {"c3", "a1", "d4", "b2"}, {"b2", "a1", "d4", "c3"}},
      {"subTasksCount", {"c3", "d4", "b2", "a1"}, {"a1", "c3", "d4", "b2"}},
  };
  for (const auto& c : cases) {
    // The capitals are deliberate: the direction is read in any case.
    EXPECT_EQ(ids(in_p({{"sorting", {{{"field", c.field}, {"dir", "ASC"}}}}})), c.asc) << c.field;
    EXPECT_EQ(ids(in_p({{"sorting", {{{"field", c.field}, {"dir", "desc"}}}}})), c.desc) << c.field;
  }
  // No "dir", or anything but exactly "asc", is descending.
  for (const Json& dir : {Json(nullptr), Json("ascending"), Json(1)}) {
    // A null in the loop stands for leaving the member out, not for sending null.
    Json entry{{"field", "dueDate"}};
    if (!dir.is_null()) entry["dir"] = dir;
    EXPECT_EQ(ids(in_p({{"sorting", {entry}}})), (Ids{"b2", "a1", "c3", "d4"})) << dir.dump();
  }
  // The first entry that differs decides; equal keys fall back to the default order.
  EXPECT_EQ(ids(in_p({{"sorting", {{{"field", "milestone"}, {"dir", "asc"}}, {{"field", "title"}}}}})),
            (Ids{"c3", "d4", "a1", "b2"}));
  // A bare text, an entry whose field is a number and one without a field are passed over, which
  // leaves the default order.
  EXPECT_EQ(ids(in_p({{"sorting", {"status", {{"field", 3}}, {{"dir", "asc"}}}}})), (Ids{"a1", "c3", "d4", "b2"}));
}

// The new task names a status and a tag that neither the entities nor the dictionaries have, so
// there is no rank or name to sort it by. One such task under p is enough to refuse the whole
// sort.
TEST_F(TaskList, SortsTheCopyCannotGiveAreRefused) {
  queue(store::Operation::Create, "x9",
        {{"id", "x9"}, {"title", "Икс"}, {"status", "st-gone"}, {"tags", {"tg-none"}}, {"parentType", "PROJECT"},
         {"parentId", "p"}});
  const struct {
    Json sorting;
    std::string reason;
  } cases[] = {
      {{{{"field", "nope"}}}, "сортировка по nope"},
      {{{{"field", "Status"}}}, "сортировка по Status: st-gone нет в копии"},
      {{{{"field", "tags"}}}, "сортировка по tags: tg-none нет в копии"},
  };
  // Each refusal is asked for in both modes. The reason is the same text, with the field spelled
  // as the request spelled it; the status, the code and the sentence around the reason differ, 503
  // for offline and 501 for local only.
  for (const auto& c : cases) {
    for (bool local : {false, true}) {
      ASSERT_TRUE(store().set_local_only(local).has_value());
      auto answer = post(in_p({{"sorting", c.sorting}}).dump());
      EXPECT_FALSE(answer.wake);
      const Json want =
          local ? Json{{"code", "LOCAL_LIST_UNSUPPORTED"},
                       {"local", true},
                       {"message", "Без сервера этот список не собрать: " + c.reason},
                       {"success", false}}
                : Json{{"code", "OFFLINE_LIST_UNSUPPORTED"},
                       {"message", "Без сети этот список не собрать: " + c.reason + ". Откроется, когда появится сеть"},
                       {"offline", true},
                       {"success", false}};
      EXPECT_EQ(answer.response.status, local ? 501 : 503) << c.reason;
      EXPECT_EQ(body_json(answer.response), want);
    }
  }
  // The mode is kept in the store, and the loop ended with it switched on.
  ASSERT_TRUE(store().set_local_only(false).has_value());
  // Nothing selected: no key is computed, so nothing is refused.
  EXPECT_EQ(ids({{"sorting", {{{"field", "nope"}}}}, {"filters", {{"status", "none"}}}}), Ids{});
}

// Two kinds of refusal are kept apart: 503 for a well-formed request that the copy cannot answer,
// 400 for one that is wrong in itself. A date filter's message uses the field's proper spelling,
// so "startdate" is reported as 'startDate', while an unsupported empty filter is repeated as it
// was written.
TEST_F(TaskList, RequestsThatCannotBeAnsweredGetTheirReplies) {
  // Unlike an unknown sort field, an unknown groupBy is refused even when no task is selected.
  // parentType "5" as text is refused as well, although stored task data may hold the number 5.
  const struct {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"filters":{"nope":1}})", 503, "Без сети этот список не собрать: фильтр nope. Откроется, когда появится сеть"},
      {R"({"emptyFilters":["createdAt"]})", 503,
       "Без сети этот список не собрать: пустой фильтр createdAt. Откроется, когда появится сеть"},
      {R"({"emptyFilters":"status, updatedat"})", 503,
       "Без сети этот список не собрать: пустой фильтр updatedat. Откроется, когда появится сеть"},
      {R"({"emptyFilters":["zzz"]})", 503,
       "Без сети этот список не собрать: пустой фильтр zzz. Откроется, когда появится сеть"},
      {R"({"groupBy":"nope","filters":{"status":"none"}})", 503,
       "Без сети этот список не собрать: группы по nope. Откроется, когда появится сеть"},
      {R"({"filters":{"dueDate":"01.03.2024"}})", 400,
       "неверный запрос: Invalid date for filter 'dueDate': 01.03.2024 (expected yyyy-MM-dd or an ISO-8601 moment)"},
      {R"({"filters":{"startdate":["2024-02-30"]}})", 400,
       "неверный запрос: Invalid date for filter 'startDate': 2024-02-30 (expected yyyy-MM-dd or an ISO-8601 moment)"},
      {R"({"filters":{"actualResourceHours":[1.5]}})", 400, "неверный запрос: фильтр actualResourceHours: не число 1.5"},
      {R"({"filters":{"actualResourceHours":"5,x"}})", 400, "неверный запрос: фильтр actualResourceHours: не число x"},
      {R"({"parentType":"TAG","parentId":"p"})", 400, "неверный запрос: parentType TAG"},
      {R"({"parentType":"5","parentId":"a1"})", 400, "неверный запрос: parentType 5"},
      {R"([1])", 400, "неверный запрос: ждали JSON-объект"},
      // The first failing step decides.
      {R"({"filters":{"dueDate":"x","zzz":1}})", 400,
       "неверный запрос: Invalid date for filter 'dueDate': x (expected yyyy-MM-dd or an ISO-8601 moment)"},
  };
  for (const auto& c : cases) {
    auto answer = post(c.body);
    EXPECT_EQ(answer.response.status, c.status) << c.body;
    EXPECT_EQ(body_json(answer.response)["message"], c.message) << c.body;
    EXPECT_FALSE(answer.wake);
    // The header marks answers made from the local copy, so a refusal must not carry it.
    EXPECT_FALSE(answer.response.headers.get("x-ostrel-data-source").has_value()) << c.body;
  }
  EXPECT_EQ(post("{").response.status, 400);  // the window's mistake
}

// The groups stand in the order in which the list first reaches them; with a1, c3, d4, b2 the
// group without a status comes second. Milestones are the exception: they follow their own order,
// m2 before m1, with the tasks that have none at the end.
TEST_F(TaskList, GroupsByEveryFieldAndType) {
  auto groups = [&](Json body) { return groups_in(list(in_p(std::move(body)))); };
  using G = Groups;
  // Dates are grouped by the day as written, so b2's 23:30 at -02:00 falls under 2024-03-01,
  // although a filter counts it to the 2nd. A task with several tags or performers is filed under
  // each: a1 appears in both tg-y and tg-x. First letters are raised to capitals, "бета" giving
  // "Б".
  const struct {
    Json body;
    G want;
  } cases[] = {
      {{{"groupBy", "status"}}, {{"st-open", {"a1", "d4"}}, {"no_status", {"c3"}}, {"st-done", {"b2"}}}},
      {{{"groupBy", "Milestone"}}, {{"m2", {"a1", "d4"}}, {"m1", {"b2"}}, {"no_milestone", {"c3"}}}},
      {{{"groupBy", "dueDate"}}, {{"2024-03-01", {"a1", "b2"}}, {"2024-02-28", {"c3"}}, {"no_dueDate", {"d4"}}}},
      {{{"groupBy", "dueDate"}, {"groupType", "MONTH"}},
       {{"2024-03", {"a1", "b2"}}, {"2024-02", {"c3"}}, {"no_dueDate", {"d4"}}}},
      {{{"groupBy", "dueDate"}, {"groupType", "year"}}, {{"2024", {"a1", "c3", "b2"}}, {"no_dueDate", {"d4"}}}},
      {{{"groupBy", "startDate"}, {"groupType", "week"}},
       {{"2024-03-01", {"a1"}}, {"no_startDate", {"c3", "d4"}}, {"2024-02-01", {"b2"}}}},
      {{{"groupBy", "title"}, {"groupType", "first_letter"}},
       {{"А", {"a1"}}, {"Г", {"c3"}}, {"Д", {"d4"}}, {"Б", {"b2"}}}},
      {{{"groupBy", "title"}}, {{"Альфа", {"a1"}}, {"Гамма", {"c3"}}, {"Дельта", {"d4"}}, {"бета", {"b2"}}}},
      {{{"groupBy", "tags"}}, {{"tg-y", {"a1", "b2"}}, {"tg-x", {"a1", "d4"}}, {"no_tag", {"c3"}}}},
      {{{"groupBy", "performerId"}}, {{"u1", {"a1"}}, {"u2", {"a1", "b2"}}, {"no_performer", {"c3", "d4"}}}},
      {{{"groupBy", "type"}}, {{"tt-bug", {"a1", "d4"}}, {"no_typeId", {"c3"}}, {"tt-task", {"b2"}}}},
      {{{"groupBy", "priority"}}, {{"pr-high", {"a1"}}, {"no_priority", {"c3", "d4"}}, {"pr-low", {"b2"}}}},
      {{{"groupBy", "estimated"}}, {{"10", {"a1"}}, {"no_estimated", {"c3"}}, {"5", {"d4"}}, {"20", {"b2"}}}},
      {{{"groupBy", "actualHours"}}, {{"5", {"a1", "d4"}}, {"no_actualResourceHours", {"c3"}}, {"7", {"b2"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(groups(c.body), c.want) << c.body.dump();

  // totalElements counts tasks, not places in groups: a1 stands in two groups, which makes five
  // places for four tasks. The name is returned trimmed, and a field that is not a date gets the
  // type "value".
  const Json tags = list(in_p({{"groupBy", " tags "}}));
  EXPECT_EQ(tags["groupBy"], "tags");
  EXPECT_EQ(tags["groupType"], "value");
  EXPECT_EQ(tags["totalElements"], 4);
  EXPECT_EQ(tags["totalGroups"], 3);
  // A date field without a groupType is grouped by day.
  EXPECT_EQ(list(in_p({{"groupBy", "dueDate"}}))["groupType"], "day");

  const Json none = list({{"groupBy", "status"}, {"filters", {{"status", "none"}}}});
  EXPECT_EQ(none["groups"], Json::array());
  EXPECT_EQ(none["totalGroups"], 0);
}

// Keys as the fields give them: list members trimmed, blank ones dropped, a repeat right after itself
// filed once (a repeat further on files the task again); numbers as their text; the title trimmed.
TEST_F(TaskList, GroupKeysOfRepeatsBlanksAndNumbers) {
  put_all(store(), {entity("PROJECT", "p3", Json{{"name", "Ключи"}}, "w", "w", 1)});
  const Json under{{"parentId", "p3"}, {"parentType", "PROJECT"}};
  auto with = [](Json base, Json more) {
    for (auto& [k, v] : more.items()) base[k] = v;
    return base;
  };
  // The second tag equals the first once trimmed and is skipped; the last one follows tg-b and is
  // filed again, so x1 stands twice under tg-a. The empty performerIds give way to performerId,
  // whose number becomes the key "7".
  node_task("x1", with(under, {{"title", "  ёлка "}, {"tags", {"tg-a", " tg-a", "tg-b", "tg-a"}},
                               {"performerIds", Json::array()}, {"performerId", 7}, {"sortOrder", 1}}));
  // The number 42 serves as a title, with "4" as its first letter. Both tags are blank, which
  // leaves the task in no_tag, and the blank performer is dropped before the two u5 are compared.
  node_task("x2", with(under, {{"title", 42}, {"tags", {"", "  "}}, {"performerIds", {"", "u5", "u5"}},
                               {"sortOrder", 2}}));
  // The title is blank once trimmed and files the task under no_title. The empty performerId,
  // however, is taken as it stands and gives a group whose key is the empty text.
  node_task("x3", with(under, {{"title", " \t"}, {"performerId", ""}, {"sortOrder", 3}}));
  auto groups = [&](Json body) {
    body["parentType"] = "PROJECT";
    body["parentId"] = "p3";
    return groups_in(list(body));
  };
  using G = Groups;
  const struct {
    Json body;
    G want;
  } cases[] = {
      {{{"groupBy", "title"}}, {{"ёлка", {"x1"}}, {"42", {"x2"}}, {"no_title", {"x3"}}}},
      {{{"groupBy", "title"}, {"groupType", "first_letter"}}, {{"Ё", {"x1"}}, {"4", {"x2"}}, {"no_title", {"x3"}}}},
      {{{"groupBy", "tags"}}, {{"tg-a", {"x1", "x1"}}, {"tg-b", {"x1"}}, {"no_tag", {"x2", "x3"}}}},
      {{{"groupBy", "performerIds"}}, {{"7", {"x1"}}, {"u5", {"x2"}}, {"", {"x3"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(groups(c.body), c.want) << c.body.dump();
}

// A size below 1 becomes 1. An offset, when given, wins over the page, and the page is worked out
// from it: 60 / 50 is page 1. The offset shown is held to the total of 74, while the page number
// is returned as asked, even far past the end.
TEST_F(TaskList, PagesAtTheEndsAndWithHugeValues) {
  // Numbers may come as text or with a fraction: "20" and 20.9 both mean 20. A text too large for
  // 64 bits falls back to page 0, but the number 1e300 is held to the largest value. Page 1 of
  // size 37 ends exactly at 74, so nothing more follows.
  const struct {
    Json body;
    std::int64_t size, page, offset, items;
    bool more;
    std::int64_t pages;
  } cases[] = {
      {{{"size", 0}}, 1, 0, 0, 1, true, kAll},
      {{{"size", -5}, {"page", 2}}, 1, 2, 2, 1, true, kAll},
      {{{"size", "20"}}, 20, 0, 0, 20, true, 4},
      {{{"size", 20.9}}, 20, 0, 0, 20, true, 4},
      {{{"size", 50}, {"offset", 60}}, 50, 1, 60, kAll - 60, false, 2},
      {{{"size", 50}, {"offset", 120}}, 50, 2, kAll, 0, false, 2},
      {{{"size", 37}, {"page", 1}}, 37, 1, 37, 37, false, 2},
      {{{"offset", -5}, {"page", 1}}, 50, 0, 0, 50, true, 2},
      {{{"page", -1}}, 50, 0, 0, 50, true, 2},
      {{{"page", kTaskListMax}}, 50, kTaskListMax, kAll, 0, false, 2},
      {{{"page", "99999999999999999999"}}, 50, 0, 0, 50, true, 2},
      {{{"page", 1e300}}, 50, kTaskListMax, kAll, 0, false, 2},
      {{{"size", kTaskListMax}, {"page", 3}}, kTaskListMax, 3, kAll, 0, false, 1},
      {{{"size", kTaskListMax}, {"offset", 10}}, kTaskListMax, 0, 10, kAll - 10, false, 1},
      {{{"size", 10}, {"offset", kTaskListMax}}, 10, kTaskListMax / 10, kAll, 0, false, 8},
  };
  for (const auto& c : cases) {
    const Json page = list(c.body);
    EXPECT_EQ(page["size"], c.size) << c.body.dump();
    EXPECT_EQ(page["page"], c.page) << c.body.dump();
    EXPECT_EQ(page["offset"], c.offset) << c.body.dump();
    EXPECT_EQ(static_cast<std::int64_t>(page["content"].size()), c.items) << c.body.dump();
    EXPECT_EQ(page["hasMore"], c.more) << c.body.dump();
    EXPECT_EQ(page["totalPages"], c.pages) << c.body.dump();
  }
  // Groups page their own items: a group shorter than the offset shows none.
  const Json grouped = list(in_p({{"groupBy", "status"}, {"page", 1}, {"size", 1}}));
  // The groups are st-open with a1 and d4, then no_status with c3. From offset 1 with size 1 the
  // first shows d4 and has no more, while the second is already used up and its offset stops at
  // its length of 1.
  EXPECT_EQ(grouped["offset"], 1);
  EXPECT_EQ(grouped["groups"][0]["items"].size(), 1u);
  EXPECT_EQ(grouped["groups"][0]["offset"], 1);
  EXPECT_EQ(grouped["groups"][0]["hasMore"], false);
  EXPECT_EQ(grouped["groups"][1]["items"], Json::array());
  EXPECT_EQ(grouped["groups"][1]["offset"], 1);
  // Page times size is far beyond 64 bits. The outer offset is held to the four tasks under p, and
  // the first group's to its own two.
  const Json far = list(in_p({{"groupBy", "status"}, {"page", kTaskListMax}, {"size", kTaskListMax}}));
  EXPECT_EQ(far["offset"], 4);
  EXPECT_EQ(far["groups"][0]["offset"], 2);
  EXPECT_EQ(far["groups"][0]["hasMore"], false);
  EXPECT_EQ(far["groups"][0]["totalPages"], 1);
}

// The flat mode brings the sub-tasks into the same page, so one request gives the objects of both
// levels, looked up by id below.
TEST_F(TaskList, TaskObjectsShowLocalDataOverTheDetail) {
  Json objects = Json::object();
  const Json page = list(in_p({{"includeSubTasks", "flat"}}));
  for (const auto& item : page["content"]) objects[item["id"].get<std::string>()] = item;

  // Created offline, never described by the node: the default object under its own fields.
  const Json& c3 = objects["c3"];
  // c3 has only the members it was created with, so the rest shows what the default is for each:
  // null, an empty array, false or 0. Its timestamp is taken from createdAt for want of one in a
  // detail.
  EXPECT_EQ(c3["title"], "Гамма");
  EXPECT_EQ(c3["statusName"], nullptr);
  EXPECT_EQ(c3["attributes"], Json::array());
  EXPECT_EQ(c3["hiddenFieldIds"], Json::array());
  EXPECT_EQ(c3["completed"], false);
  EXPECT_EQ(c3["commentsCount"], 0);
  EXPECT_EQ(c3["subTasks"], nullptr);
  EXPECT_EQ(c3["offline"], true);
  // Parent types are shown as numbers: 3 for a project and 5 for a task.
  EXPECT_EQ(c3["parentType"], 3);
  EXPECT_EQ(c3["timestamp"], "2024-01-02T00:00:00Z");
  EXPECT_EQ(c3["updated"], nullptr);
  EXPECT_EQ(c3["depth"], 0);
  EXPECT_EQ(c3["hasChildren"], false);

  // A local edit that clears a field shows null; the detail's other members stay.
  const Json& d4 = objects["d4"];
  EXPECT_EQ(d4["title"], "Дельта");
  EXPECT_EQ(d4["description"], nullptr);
  EXPECT_EQ(d4["commentsCount"], 2);
  EXPECT_EQ(d4["updated"], "2024-05-01T00:00:00.5");

  const Json& a1 = objects["a1"];
  // A date stored as milliseconds is shown as ISO text with milliseconds. One stored as text is
  // passed on unchanged, as d4's "updated" above shows.
  EXPECT_EQ(a1["startDate"], "2024-03-01T00:00:00.000Z");
  EXPECT_EQ(a1["timestamp"], "2023-12-31T00:00:00.000Z");
  EXPECT_EQ(a1["statusName"], "Открыта");
  EXPECT_EQ(a1["subTasksCount"], 2);
  // The detail holds null here, and a count is shown as 0 rather than null.
  EXPECT_EQ(objects["b2"]["commentsCount"], 0);
  EXPECT_EQ(objects["b2"]["updated"], "2024-05-01T00:00:00.000Z");
  // "TASK" in the data, a number 5 in the data, and a parent type found from the parent.
  EXPECT_EQ(objects["s3"]["parentType"], 5);
  EXPECT_EQ(objects["s2"]["parentType"], 5);
  // The query also matches CH-30 to CH-39, but in the default order k03 comes first. Its data has
  // no parent type; the 5 comes from its parent k02, and the 3 in the next line from the project
  // p2.
  EXPECT_EQ(list({{"query", "CH-3"}})["content"][0]["parentType"], 5);
  EXPECT_EQ(list({{"query", "CH-0"}})["content"][0]["parentType"], 3);

  // The view of one task for other answers reads the detail itself.
  const Json view = items::task_view(store(), "d4", (*store().entities().entity("PROJECTTASK", "d4").value()).data, 0, 0);
  EXPECT_EQ(view["title"], "Дельта");
  EXPECT_EQ(view["commentsCount"], 2);
  EXPECT_EQ(view["parentType"], 3);
  // No task zz is stored, so the object is made from the passed data alone. An unknown parent type
  // gives null, and a date of 0 is a real moment in 1970, not a missing value.
  const Json bare = items::task_view(store(), "zz", Json{{"parentType", "UNKNOWN"}, {"dueDate", 0}}, 1, 3);
  EXPECT_EQ(bare["parentType"], nullptr);
  EXPECT_EQ(bare["dueDate"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(bare["hasChildren"], true);
  EXPECT_EQ(bare["id"], "zz");
}

// Two readings of the same value. str_list is for sets of names: it trims, drops blanks and skips
// null, true and nested arrays. raw_list keeps one entry for each position, blanks included,
// because in a date range an empty first entry means an open start. A bare number is a list in
// neither.
TEST(TaskListReaders, ValueAndPositionLists) {
  const struct {
    Json value;
    std::vector<std::string> str, raw;
  } cases[] = {
      {" a, ,b ,", {"a", "b"}, {"a", "", "b", ""}},
      {"", {}, {""}},
      {Json::array({" x ", "", nullptr, 3, 1.5, true, Json::array()}), {"x", "3", "1.5"}, {"x", "", "", "3", "1.5", "true", "[]"}},
      {7, {}, {}},
      {nullptr, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(items::str_list(c.value), c.str) << c.value.dump();
    EXPECT_EQ(items::raw_list(c.value), c.raw) << c.value.dump();
  }
}

}  // namespace
}  // namespace q7::sync::test

namespace q7::sync::test {
namespace {

// The tasks' side tables as rows of text, for comparing.
std::vector<std::string> side_rows(kernel::db::Connection& conn) {
  std::vector<std::string> out;
  // The three tables are brought to five text columns. Joining a NULL in SQL makes the whole text
  // NULL, so the columns that may be NULL are replaced by '-' first. The rows are ordered by
  // content, since a table filled again may hand them out in another order.
  auto ok = conn.for_each(
      "SELECT 'task', id, coalesce(parent_id,'-'), deleted || '/' || coalesce(project_id,'-') || '/' || data_valid || '/' || "
      "coalesce(sort_order,'-'), coalesce(fields,'-') FROM task_index "
      "UNION ALL SELECT 'key', CAST(kind AS TEXT), id, key, '' FROM task_keys "
      "UNION ALL SELECT 'text', id, coalesce(text,'-'), '', '' FROM task_texts ORDER BY 1, 2, 3",
      [&](const kernel::db::Row& row) {
        std::string line;
        for (int i = 0; i < 5; ++i) line += *row.get<std::string>(i) + "|";
        out.push_back(std::move(line));
      });
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message);
  return out;
}

// Requests that read every filtered, sorted and grouped member, and the task objects of every task.
const std::vector<Json>& probe_requests() {
  // Built once and returned by reference. The test below pairs each request with its answer by
  // index, so the list must not change between its rounds.
  static const std::vector<Json> requests = {
      Json{{"size", 200}},
      Json{{"size", 200}, {"includeSubTasks", "tree"}, {"subTasksDepth", 5}},
      Json{{"filters", {{"status", {"st-open", "st-done"}}, {"performerIds", "u2"}, {"dueDate", {"2024-02-01", ""}}}},
           {"sorting", Json::array({{{"field", "priority"}, {"dir", "desc"}}, {{"field", "dueDate"}, {"dir", "asc"}}})}},
      Json{{"sorting", Json::array({{{"field", "key"}}, {{"field", "createdAt"}, {"dir", "asc"}},
                                    {{"field", "updatedAt"}}, {{"field", "order"}}, {{"field", "title"}}})},
           {"size", 200}},
      Json{{"sorting", Json::array({{{"field", "SortOrder"}, {"dir", "asc"}}})}, {"size", 200}},
      Json{{"groupBy", "milestone"}, {"size", 3}},
      Json{{"groupBy", "dueDate"}, {"groupType", "month"}},
      Json{{"query", "ПОД"}, {"emptyFilters", "tags"}, {"filters", {{"createdAt", {"2024-01-02", "2024-12-31"}}}}},
      Json{{"includeSubTasks", "flat"}, {"parentType", "PROJECT"}, {"parentId", "p"}, {"excludeIds", "s1"}},
      // Pages of groups: groups with no task shown before, between and after the ones with some, a
      // task in several groups, pages past every group.
      Json{{"groupBy", "status"}, {"page", 1}, {"size", 1}},
      Json{{"groupBy", "tags"}, {"page", 1}, {"size", 1}},
      Json{{"groupBy", "tags"}, {"size", 2}},
      Json{{"groupBy", "tags"}, {"size", 200}},
      Json{{"groupBy", "performerIds"}, {"page", 2}, {"size", 1}},
      Json{{"groupBy", "title"}, {"page", 1}, {"size", 1}},
      Json{{"groupBy", "milestone"}, {"page", 1000}, {"size", 1}},
      Json{{"size", 3}, {"page", 2}},
      Json{{"size", 3}, {"page", 1000}},
  };
  return requests;
}

// One set of answers and side rows is recorded and then compared after each disturbance: rows
// written again, side tables missing, the file upgraded, and rows written by a foreign connection.
// The data itself must stay the same after the recording, or the comparisons would mean nothing.
TEST_F(TaskList, SideTablesFollowEveryWriterAndAnUpgradedFile) {
  // More writers than the seed's: a node id for a task made here, a detail dropped and rewritten,
  // a subtree purged, an entity row removed under the store.
  ASSERT_TRUE(store()
                  .with_tx([&](store::Tx& tx) { return store().entities().adopt_server_id_tx(tx, "PROJECTTASK", "c3", "c3-node"); })
                  .has_value());
  ASSERT_TRUE(store().caches().drop_detail("PROJECTTASK", "b2").has_value());
  ASSERT_TRUE(store().caches().put_detail("PROJECTTASK", "s2", 1, Json{{"id", "s2"}, {"sequence", 40}, {"key", "DET-3"}}).has_value());
  // Purging k60 cuts the chain there and takes the links below it too. The error is passed on so
  // that the transaction's own result reports it.
  ASSERT_TRUE(store().with_tx([&](store::Tx& tx) -> store::Result<void> {
    auto gone = store().entities().purge_subtree_tx(tx, "k60");
    if (!gone) return std::unexpected(std::move(gone.error()));
    return {};
  }).has_value());
  // Done in plain SQL past the store's methods, so the side rows have to follow the table itself.
  exec("DELETE FROM entities WHERE id='o1'");
  // Stored texts the list's text writer declines (keys out of order, spacing) among the ones it writes:
  // those objects are written alone and put in their places.
  exec("UPDATE details SET json='{\"title\":\"Альфа\",\"id\":\"a1\",\"commentsCount\":4}' "
       "WHERE entity_type='PROJECTTASK' AND id='a1'");
  exec("UPDATE entities SET data='{ \"title\" : \"Подзадача 2\", \"key\":\"PRJ-6\", \"status\":\"st-open\", "
       "\"sortOrder\":1, \"parentType\":5, \"parentId\":\"a1\" }' WHERE entity_type='PROJECTTASK' AND id='s2'");

  std::vector<std::string> answers;
  // Recorded only after the last change to the data, as whole texts, so later comparisons also
  // notice a different order of members or spacing.
  for (const auto& request : probe_requests()) answers.push_back(std::get<std::string>(post(request.dump()).response.body));
  const auto kept = side_rows(main_conn(store()).conn());
  // Without this, two empty lists would compare equal further down and prove nothing.
  ASSERT_FALSE(kept.empty());

  // Every row written again from scratch gives the same side rows.
  exec("CREATE TEMP TABLE e2 AS SELECT * FROM entities; CREATE TEMP TABLE d2 AS SELECT * FROM details;"
       "DELETE FROM details; DELETE FROM entities;");
  // Deleting the rows must have emptied the side tables, otherwise the refill could pass on
  // leftovers.
  EXPECT_EQ(one<std::int64_t>("SELECT (SELECT count(*) FROM task_index)+(SELECT count(*) FROM task_keys)+"
                              "(SELECT count(*) FROM task_texts)"),
            0);
  // Details go in before their entities, the reverse of how node_task writes them, so the side
  // rows must not depend on which half arrives first.
  exec("INSERT INTO details SELECT * FROM d2; INSERT INTO entities SELECT * FROM e2; DROP TABLE e2; DROP TABLE d2;");
  EXPECT_EQ(side_rows(main_conn(store()).conn()), kept);

  // A file of the program before the side tables gets them, filled, when it opens.
  exec("DROP TRIGGER task_index_insert; DROP TRIGGER task_index_update; DROP TRIGGER task_index_delete; "
       "DROP TRIGGER task_detail_insert; DROP TRIGGER task_detail_update; DROP TRIGGER task_detail_delete; "
       "DROP TRIGGER task_stats_name; DROP TRIGGER search_insert; DROP TRIGGER search_update; DROP TRIGGER search_delete; DROP TRIGGER search_state; "
       "DROP TRIGGER task_texts_entity_insert; DROP TRIGGER task_texts_entity_update; DROP TRIGGER task_texts_entity_delete; "
       "DROP TRIGGER task_texts_detail_insert; DROP TRIGGER task_texts_detail_update; DROP TRIGGER task_texts_detail_delete; "
       "DROP TABLE task_index; DROP TABLE task_keys; DROP TABLE task_texts; DROP TABLE search_fts; DROP TABLE search_docs; "
       "PRAGMA user_version=8");
  // Without them (a file that could not be brought forward) the lists are read from the full rows.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The store is still open at this point, so the missing tables have to be noticed per request.
    // The answers must be equal to the byte.
    auto answer = post(probe_requests()[i].dump());
    EXPECT_EQ(std::get<std::string>(answer.response.body), answers[i]) << probe_requests()[i].dump();
  }
  reopen();
  // The file was marked with version 8 above; opening it has to bring it to the current schema and
  // fill the tables, not merely create them.
  EXPECT_EQ(one<std::int64_t>("PRAGMA user_version"), store::kSchemaVersion);
  EXPECT_EQ(side_rows(main_conn(store()).conn()), kept);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto answer = post(probe_requests()[i].dump());
    EXPECT_EQ(std::get<std::string>(answer.response.body), answers[i]) << probe_requests()[i].dump();
  }

  // A writer without the program's text writer (another connection to the file) leaves the texts
  // of what it wrote out, never stale ones: those objects are read from their rows, and the next
  // open writes the texts again.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM task_texts WHERE id IN ('a1','k05','k06','s1')"), 4);
  {
    // The path is asked of the open database itself. The second connection lives only in this
    // block and is closed before the answers are read again.
    auto other = kernel::db::Connection::open(one<std::string>("SELECT file FROM pragma_database_list WHERE name='main'"));
    ASSERT_TRUE(other.has_value());
    // The store keeps its own connection to the same file, so a lock held for a moment is waited
    // for instead of failing the write.
    ASSERT_TRUE(other->set_busy_timeout(5000).has_value());
    // Each statement puts back the values that were there: an update to itself, or a deletion
    // followed by the same detail. The triggers run all the same, while the expected answers stay
    // as recorded.
    raw_exec(*other, "UPDATE entities SET data=data WHERE entity_type='PROJECTTASK' AND id IN ('k05','k06');"
                     "UPDATE details SET json=json WHERE entity_type='PROJECTTASK' AND id='a1';"
                     "DELETE FROM details WHERE entity_type='PROJECTTASK' AND id='s1';"
                     "INSERT INTO details(entity_type,id,version,json,fetched_at) "
                     "SELECT 'PROJECTTASK','s1',1,'{\"id\":\"s1\"}',0;");
  }
  // The four texts counted just before are gone, not left over from the earlier write. The answers
  // below must not change for it.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM task_texts WHERE id IN ('a1','k05','k06','s1')"), 0);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto answer = post(probe_requests()[i].dump());
    EXPECT_EQ(std::get<std::string>(answer.response.body), answers[i]) << probe_requests()[i].dump();
  }
  reopen();
  // Opening the file again fills in the four missing texts, so the side rows equal the recorded
  // ones in full.
  EXPECT_EQ(side_rows(main_conn(store()).conn()), kept);
}

}  // namespace
}  // namespace q7::sync::test
