// The new store's JSON of the earlier product's main rows, dictionary rows, form answers and
// attachments, member by member where the rules differ by type.
#include "migrate/local_db/answers.h"
#include "migrate/local_db/entities.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace q7::migrate::local_db {
namespace {

namespace fs = std::filesystem;
using std::int64_t;
using Opt = std::optional<std::string>;

// Parses the text back into a tree, so the tests compare members instead of bytes. Text that does
// not parse gives a default Json and no message; the failure then shows only in the expectations
// that follow.
Json tree(const ObjectText& data) {
  auto parsed = kernel::json::parse(data.text());
  return parsed ? std::move(*parsed) : Json();
}

Json data_of(const DictionaryRecord& r) {
  return tree(r.data);
}

// The maps of one database; empty unless a test fills them.
struct Maps {
  // Parent links and types by id. The task test needs them because a task's depth is found by
  // walking from its id through this map.
  NodeMap nodes;
  HierarchyData hierarchy;
  StatusMap statuses;
  LinkMap tags;
  // Performer ids by entity id, used for a row that names no performer itself; their order
  // matters, as the first one becomes "performerId".
  LinkMap performers;
  ChildCounts child_counts;
  // Holds records already converted, not raw rows, so a test that fills it has to run
  // convert_dictionary first.
  std::vector<DictionaryRecord> dictionary;

  // Converts one row and returns the entity's own data, while any detail records are added to the
  // snapshot. Parent, parent type and workspace are handed in already resolved, so a test has to
  // pass them even when the row has columns for them.
  Json convert(const Row& row, std::string_view type, std::string_view id, LocalSnapshot& snapshot,
               Opt parent = std::nullopt, std::optional<int64_t> parent_type = std::nullopt,
               Opt workspace = std::nullopt) const {
    // The name and the maps are locals that live through the convert_main call, so the input may
    // refer to them without owning them.
    const std::string name = entity_name(row, type);
    const MainMaps maps{.nodes = nodes,
                        .hierarchy = hierarchy,
                        .statuses = statuses,
                        .tags = tags,
                        .performers = performers,
                        .child_counts = child_counts,
                        .dictionary = dictionary};
    return tree(convert_main({.row = row,
                              .type = type,
                              .id = id,
                              .name = name,
                              .parent = std::move(parent),
                              .parent_type = parent_type,
                              .workspace_id = std::move(workspace),
                              .maps = maps},
                             snapshot));
  }
};

// Finds the first detail with this type and id, or null. The pointer leads into s.details, so a
// later conversion into the same snapshot, which may grow that vector, can leave it dangling.
const Record* detail(const LocalSnapshot& s, std::string_view type, std::string_view id) {
  for (const Record& r : s.details) {
    if (r.type == type && r.id == id) return &r;
  }
  return nullptr;
}

TEST(LocalDbMain, CommonMembersAndTheirDefaults) {
  Maps maps;
  maps.hierarchy["f1"] = "{\"x\":1}";
  LocalSnapshot s;
  // One column is present but null and the other optional ones are absent; both must lead to the
  // same defaults, as "inheritAccess" and "inheritRoles" show below.
  const Row bare{{"id", Text{"f1"}}, {"inherit_access", Null{}}};
  const Json data = maps.convert(bare, "FOLDER", "f1", s, "w1", 1, "w1");
  EXPECT_EQ(data["id"], "f1");
  EXPECT_EQ(data["type"], "FOLDER");
  EXPECT_EQ(data["name"], "");
  EXPECT_EQ(data["parentId"], "w1");
  EXPECT_EQ(data["parentType"], 1);
  // The hierarchy's JSON stays a string inside the data; it is not unfolded into a nested object.
  EXPECT_EQ(data["additionalData"], "{\"x\":1}");
  EXPECT_EQ(data["inheritAccess"], true);
  EXPECT_EQ(data["inheritRoles"], true);
  EXPECT_EQ(data["public"], false);
  EXPECT_EQ(data["deleted"], false);
  EXPECT_EQ(data["rootId"], "w1");  // the workspace stands in for a missing root
  // Defaults differ by member: an absent version stays null, while an absent sort order becomes 0.
  EXPECT_EQ(data["version"], nullptr);
  EXPECT_EQ(data["sortOrder"], 0);
  // A folder is described by its entity alone and adds no detail record.
  EXPECT_TRUE(s.details.empty());

  // The row's own root is used here, and no workspace is passed. With no hierarchy entry for f2,
  // "additionalData" is null, not an empty string.
  const Json rootless = maps.convert(Row{{"root_id", Text{"r9"}}}, "FOLDER", "f2", s);
  EXPECT_EQ(rootless["rootId"], "r9");
  EXPECT_EQ(rootless["additionalData"], nullptr);
  // With neither a root column nor a workspace there is nothing to stand in, so the root is null.
  EXPECT_EQ(maps.convert(Row{}, "FOLDER", "f3", s)["rootId"], nullptr);
}

// With both columns filled, the type decides which wins. The last case shows that the title is
// still the fallback for other types: a form with no name takes "t" from its title.
TEST(LocalDbMain, NamesPreferTitleForPagesAndTasksOnly) {
  const Row row{{"name", Text{"по имени"}}, {"title", Text{"по заголовку"}}};
  EXPECT_EQ(entity_name(row, "PAGE"), "по заголовку");
  EXPECT_EQ(entity_name(row, "PROJECTTASK"), "по заголовку");
  EXPECT_EQ(entity_name(row, "FOLDER"), "по имени");
  EXPECT_EQ(entity_name(Row{{"title", Text{"t"}}}, "FORM"), "t");
}

TEST(LocalDbMain, AWorkspaceNeverHasAParent) {
  Maps maps;
  LocalSnapshot s;
  // The row itself names a parent "x", yet both parent members must come out null.
  const Json data = maps.convert(Row{{"parentId", Text{"x"}}, {"icon", Text{"🏠"}}}, "WORKSPACE", "w1", s,
                                 std::nullopt, std::nullopt, "w1");
  EXPECT_EQ(data["parentId"], nullptr);
  EXPECT_EQ(data["parentType"], nullptr);
  EXPECT_EQ(data["icon"], "🏠");
  EXPECT_EQ(data["workspaceId"], "w1");
}

// The entity keeps the numeric parent code as given, but the detail writes the type's name. No
// type has code 14, so the detail gets null there, while code 7 becomes "FOLDER".
TEST(LocalDbMain, AFormKeepsItsParentCodeInDataAndANameOrNullInItsDetail) {
  Maps maps;
  LocalSnapshot s;
  const Json odd = maps.convert(Row{{"archived", Text{"true"}}}, "FORM", "fo1", s, "f1", 14, "w1");
  EXPECT_EQ(odd["parentType"], 14);
  const Record* d = detail(s, "FORM", "fo1");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->data()["parentType"], nullptr);
  // The column held the text "true"; the detail carries a real boolean.
  EXPECT_EQ(d->data()["archived"], true);
  EXPECT_EQ(d->data()["sortOrder"], 0);
  EXPECT_EQ(d->data()["statusChain"], nullptr);
  // A missing method chain becomes a list with the one word "NONE", unlike the status chain, which
  // stays null.
  EXPECT_EQ(d->data()["methodChain"], Json::array({"NONE"}));
  EXPECT_EQ(odd.contains("archived"), false);  // archived shows only in the detail

  // The pointer d is not used after this call, which adds to s.details and may move the records it
  // pointed at.
  maps.convert(Row{}, "FORM", "fo2", s, "f1", 7, "w1");
  EXPECT_EQ(detail(s, "FORM", "fo2")->data()["parentType"], "FOLDER");
}

TEST(LocalDbMain, AProjectListsItsLiveDictionaryRecordsWithoutWorkspace) {
  Maps maps;
  StatusMap statuses;
  // Looks up the table by its type and keeps the converted record. A row that convert_dictionary
  // refuses, or a type with no table, adds nothing and raises no error, so a mistake in the rows
  // below would show only as a shorter list.
  const auto add = [&](std::string_view table_type, Row row) {
    for (const auto& t : kDictionaryTables) {
      if (t.type == table_type) {
        if (auto r = convert_dictionary(t, row, statuses)) maps.dictionary.push_back(std::move(*r));
      }
    }
  };
  // Of these rows s2 is deleted and g2 belongs to f9, so neither may be listed for pr1. No task
  // type is added at all, which leaves one list empty.
  add("ITEMSTATUS", Row{{"id", Text{"s1"}}, {"parentId", Text{"pr1"}}, {"name", Text{"Новая"}}});
  add("ITEMSTATUS", Row{{"id", Text{"s2"}}, {"parentId", Text{"pr1"}}, {"is_deleted", int64_t{1}}});
  add("TAG", Row{{"id", Text{"g1"}}, {"parent_id", Text{"pr1"}}});
  add("TAG", Row{{"id", Text{"g2"}}, {"parent_id", Text{"f9"}}});
  add("PRIORITY", Row{{"id", Text{"pp"}}, {"parentId", Text{"pr1"}}, {"weight", Text{"3"}}});
  LocalSnapshot s;
  const Json data = maps.convert(Row{{"key", Text{"KEY"}}, {"customerId", Text{"x"}}}, "PROJECT", "pr1", s, "w1",
                                 1, "w1");
  EXPECT_EQ(data["key"], "KEY");
  // The text "x" is not a number, so the customer falls back to 0 and the row is still converted.
  EXPECT_EQ(data["customerId"], 0);
  const Record* d = detail(s, "PROJECT", "pr1");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->data()["icon"], "");
  // The detail repeats the entity's "updatedAt" under a shorter member name.
  EXPECT_EQ(d->data()["updated"], data["updatedAt"]);
  EXPECT_EQ(d->data().contains("workspaceId"), false);

  std::vector<std::string> order;
  for (const Record& r : s.details) order.push_back(r.type);
  // The project's own detail comes first, then its four lists in a fixed order. Each list is
  // stored under the project's id, with the collection name after "BYPARENT:" in its type.
  EXPECT_EQ(order, (std::vector<std::string>{"PROJECT", "BYPARENT:item-statuses", "BYPARENT:task-types",
                                             "BYPARENT:task-tags", "BYPARENT:sprint-priorities"}));
  const Json statuses_list = detail(s, "BYPARENT:item-statuses", "pr1")->data();
  // The size is asserted before element 0 is read, so a wrongly empty list ends the test here.
  ASSERT_EQ(statuses_list.size(), 1u);
  EXPECT_EQ(statuses_list[0]["id"], "s1");
  EXPECT_FALSE(statuses_list[0].contains("workspaceId"));
  // A list with no records is still written, as an empty array.
  EXPECT_EQ(detail(s, "BYPARENT:task-types", "pr1")->data(), Json::array());
  EXPECT_EQ(detail(s, "BYPARENT:task-tags", "pr1")->data().size(), 1u);
  // The weight was given as the text "3" and comes out as a number.
  EXPECT_EQ(detail(s, "BYPARENT:sprint-priorities", "pr1")->data()[0]["weight"], 3);
}

// Unlike forms and projects, whose details differ from their data, a sprint has one detail whose
// tree equals the entity's.
TEST(LocalDbMain, ASprintDetailIsACopyOfItsData) {
  Maps maps;
  LocalSnapshot s;
  const Json data = maps.convert(Row{{"st_icon", Text{"i"}}, {"project_id", Text{"pr1"}}, {"startDate", int64_t{0}}},
                                 "SPRINT", "sp1", s, "pr1", 3, "w1");
  EXPECT_EQ(data["icon"], "i");
  EXPECT_EQ(data["projectId"], "pr1");
  // A number is read as time since the epoch, and 0 is a real moment, not a missing date; the
  // absent end date below is null.
  EXPECT_EQ(data["startDate"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(data["endDate"], nullptr);
  ASSERT_EQ(s.details.size(), 1u);
  EXPECT_EQ(s.details[0].data(), data);
}

// Runs each status and performer case through a fresh snapshot, then converts "t-linked" once more
// with a task as its parent to check the members that depend on links, counts and depth.
TEST(LocalDbMain, TaskMembersAndDetail) {
  Maps maps;
  maps.statuses["st-open"] = {"Открыта", "started"};
  // This status has no group, so its name alone has to mark the task completed.
  maps.statuses["st-done"] = {"Готово", std::nullopt};
  // The group is only blanks. It goes into the detail unchanged as "  ", and the name is what
  // makes the task cancelled.
  maps.statuses["st-rej"] = {"Отклонена", Opt("  ")};
  maps.performers["t-linked"] = {"u2", "u3"};
  // The same tag is linked twice on purpose: the list is carried over with its repeats.
  maps.tags["t-linked"] = {"g1", "g1"};
  maps.child_counts["t-linked"] = 2;
  // The chain is pr, t-top, t-linked. Only tasks above count towards depth, so t-linked has depth
  // 1, not 2.
  maps.nodes["pr"] = Node{std::nullopt, std::nullopt, "PROJECT"};
  maps.nodes["t-top"] = Node{Opt("pr"), std::nullopt, "PROJECTTASK"};
  maps.nodes["t-linked"] = Node{Opt("t-top"), std::nullopt, "PROJECTTASK"};

  // The expected values are Json, so one column can hold null, a string or an array. An unknown
  // status gives null for both its name and its group.
  const struct {
    std::string id;
    Row row;
    Json performer_id;
    Json performer_ids;
    Json status_name;
    Json status_group;
    bool completed;
    bool cancelled;
  } cases[] = {
      {"t-linked", Row{{"pr_status", Text{"st-open"}}}, "u2", Json::array({"u2", "u3"}), "Открыта", "started", false,
       false},
      {"t-own", Row{{"performer_id", Text{"u1"}}, {"pr_status", Text{"st-done"}}}, "u1", Json::array({"u1"}), "Готово",
       nullptr, true, false},
      {"t-nobody", Row{{"pr_status", Text{"st-unknown"}}}, nullptr, Json::array(), nullptr, nullptr, false, false},
      {"t-gone", Row{{"pr_status", Text{"st-unknown"}}, {"is_deleted", Text{"1"}}}, nullptr, Json::array(), nullptr,
       nullptr, true, false},
      {"t-open-deleted", Row{{"pr_status", Text{"st-open"}}, {"is_deleted", int64_t{1}}}, nullptr, Json::array(),
       "Открыта", "started", true, false},
      {"t-rejected", Row{{"pr_status", Text{"st-rej"}}}, nullptr, Json::array(), "Отклонена", "  ", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    LocalSnapshot s;
    const Json data = maps.convert(c.row, "PROJECTTASK", c.id, s, "pr", 3, "w1");
    // "t-linked" names no performer in its row, so the links give u2 and the list u2, u3. "t-own"
    // has u1 in the row and no links, so its list is just u1.
    EXPECT_EQ(data["performerId"], c.performer_id);
    EXPECT_EQ(data["performerIds"], c.performer_ids);
    // A task without a sort order gets 65535, where folders and forms get 0.
    EXPECT_EQ(data["sortOrder"], 65535);
    const Record* d = detail(s, "PROJECTTASK", c.id);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->data()["statusName"], c.status_name);
    EXPECT_EQ(d->data()["statusGroup"], c.status_group);
    // A closed status or a deleted row makes a task completed. "t-gone" has an unknown status and
    // "t-open-deleted" a started one, yet both are completed because they are deleted.
    EXPECT_EQ(d->data()["completed"], c.completed);
    EXPECT_EQ(d->data()["cancelled"], c.cancelled);
    // The 28 task members are in both, with the same values.
    for (const char* m : {"title", "description", "typeId", "status", "priority", "milestoneId", "performerId",
                          "performerIds", "performerRoleId", "projectId", "sprintId", "topParentId", "startDate",
                          "dueDate", "endDate", "startDateHasTime", "dueDateHasTime", "endDateHasTime", "estimated",
                          "timeLeft", "timeSpent", "actualResourceHours", "tags", "sortOrder", "order", "key",
                          "authorId", "timestamp"}) {
      // Presence is asserted first, so a member missing from the entity is reported by its name
      // before any values are compared.
      ASSERT_TRUE(data.contains(m)) << m;
      EXPECT_EQ(d->data()[m], data[m]) << m;
    }
  }
  LocalSnapshot s;
  maps.convert(Row{{"sort_order", int64_t{3}}, {"due_date_has_time", int64_t{0}}}, "PROJECTTASK", "t-linked", s,
               "t-top", 5, "w1");
  const Json d = s.details[0].data();
  EXPECT_EQ(d["sortOrder"], 3);
  EXPECT_EQ(d["tags"], Json::array({"g1", "g1"}));
  EXPECT_EQ(d["depth"], 1);
  EXPECT_EQ(d["hasChildren"], true);
  EXPECT_EQ(d["subTasksCount"], 2);
  // Time flags have three states: a stored 0 is false, while an absent column stays null.
  EXPECT_EQ(d["dueDateHasTime"], false);
  EXPECT_EQ(d["startDateHasTime"], nullptr);
  // A task's detail keeps the parent's numeric code, unlike a form's detail, which has the type
  // name.
  EXPECT_EQ(d["parentType"], 5);
  EXPECT_EQ(d["commentsCount"], 0);
  // Absent hidden fields become an empty list, but absent links become null.
  EXPECT_EQ(d["hiddenFieldIds"], Json::array());
  EXPECT_EQ(d["links"], nullptr);
}

TEST(LocalDbDictionary, RecordsByTypeAndStatusIcons) {
  // Returns a reference into kDictionaryTables, so there is no null to hand back for an unknown
  // type; it throws instead, which fails the test.
  const auto table = [](std::string_view type) -> const DictionaryTable& {
    for (const auto& t : kDictionaryTables) {
      if (t.type == type) return t;
    }
    throw std::logic_error("no table");
  };
  // One map is passed to all the calls below; convert_dictionary adds each converted status to it,
  // and the checks after the loop read it.
  StatusMap statuses;
  // The group text is trimmed, matched without regard to letter case and replaced by a canonical
  // word, which then picks the icon's colour: " In Progress " becomes "started" and orange. A
  // group that is unknown or absent gives null and gray. An icon in the row wins over the derived
  // one.
  const struct {
    Row row;
    Json icon;
    Json group;
  } statuses_cases[] = {
      {Row{{"id", Text{"a"}}, {"parentId", Text{"p"}}, {"group_name", Text{" In Progress "}}}, "c=orange&t=o", "started"},
      {Row{{"id", Text{"b"}}, {"parentId", Text{"p"}}, {"group", Text{"DONE"}}}, "c=green&t=o", "completed"},
      {Row{{"id", Text{"c"}}, {"parentId", Text{"p"}}, {"group", Text{"canceled"}}}, "c=red&t=o", "cancelled"},
      {Row{{"id", Text{"d"}}, {"parentId", Text{"p"}}, {"group", Text{"В работе"}}}, "c=gray&t=o", nullptr},
      {Row{{"id", Text{"e"}}, {"parentId", Text{"p"}}}, "c=gray&t=o", nullptr},
      {Row{{"id", Text{"f"}}, {"parentId", Text{"p"}}, {"icon", Text{"own"}}, {"group", Text{"new"}}}, "own",
       "not_started"},
  };
  for (const auto& c : statuses_cases) {
    auto r = convert_dictionary(table("ITEMSTATUS"), c.row, statuses);
    ASSERT_TRUE(r);
    EXPECT_EQ(data_of(*r)["icon"], c.icon);
    EXPECT_EQ(data_of(*r)["group"], c.group);
    EXPECT_EQ(r->collection, "item-statuses");
  }
  // Row "a" had no name; the map stores an empty string for it, while the group is the canonical
  // word and not the row's text.
  EXPECT_EQ(statuses.at("a").name, "");
  EXPECT_EQ(statuses.at("a").group, "started");
  EXPECT_EQ(statuses.at("d").group, std::nullopt);

  // Without an id or a parent a row is skipped and never reaches the status map.
  EXPECT_FALSE(convert_dictionary(table("ITEMSTATUS"), Row{{"id", Text{"x"}}}, statuses));
  EXPECT_FALSE(convert_dictionary(table("ITEMSTATUS"), Row{{"parentId", Text{"p"}}}, statuses));
  EXPECT_FALSE(statuses.contains("x"));

  auto tag = convert_dictionary(table("TAG"), Row{{"id", Text{"g"}}, {"parent_id", Text{"p"}}, {"orderIndex", int64_t{4}},
                                                  {"parent_type", Text{"Project"}}},
                                statuses);
  ASSERT_TRUE(tag);
  // A tag's "orderIndex" column is written as "order"; task types below keep the name
  // "orderIndex".
  EXPECT_EQ(data_of(*tag)["order"], 4);
  // A dictionary record keeps the parent type as written, with neither a code nor upper case put
  // in its place.
  EXPECT_EQ(data_of(*tag)["parentType"], "Project");
  EXPECT_FALSE(data_of(*tag).contains("workspaceId"));
  auto type = convert_dictionary(table("TASKTYPE"), Row{{"id", Text{"tt"}}, {"parentId", Text{"p"}}, {"type", Text{"BUG"}}},
                                 statuses);
  EXPECT_EQ(data_of(*type)["type"], "BUG");
  EXPECT_EQ(data_of(*type)["orderIndex"], 0);
  auto priority = convert_dictionary(table("PRIORITY"), Row{{"id", Text{"pp"}}, {"parentId", Text{"p"}}}, statuses);
  EXPECT_EQ(data_of(*priority)["weight"], 0);
  // The collection name does not follow from the type word, so it has to come from the table's
  // entry.
  EXPECT_EQ(priority->collection, "sprint-priorities");
}

TEST(LocalDbForms, ControlsComeFromTheFirstColumnThatYieldsAny) {
  // Headings and paragraphs take no input and are not counted as controls, so a column with
  // nothing else yields none and the search goes on.
  const std::string only_text = R"({"steps":[{"controls":[{"id":"h","controlType":"heading"},
      {"id":"p","controlType":"paragraph"}]}]})";
  // Exactly one control here is usable. The one without an id, the number 5, the step that is a
  // string and the controls given as an object are each passed over without spoiling the rest.
  const std::string one_input = R"({"steps":[{"controls":[{"id":"c1","controlType":"input","variableName":"name"},
      {"controlType":"input"}, 5]}, "not a step", {"controls":{}}]})";
  // f1 falls through to its editor column, f2 passes over text that does not parse, f3 has only
  // headings and paragraphs, and the last row has no id to be stored under.
  const std::vector<Row> forms = {
      Row{{"id", Text{"f1"}}, {"public_config", Text{only_text}}, {"editor_config", Text{one_input}}},
      Row{{"id", Text{"f2"}}, {"public_config", Text{"{bad"}}, {"ui_config", Text{one_input}}},
      Row{{"id", Text{"f3"}}, {"public_config", Text{only_text}}},
      Row{{"public_config", Text{one_input}}},
  };
  const ControlsMap controls = form_controls(forms);
  EXPECT_EQ(controls.size(), 2u);
  ASSERT_TRUE(controls.contains("f1"));
  ASSERT_EQ(controls.at("f1").size(), 1u);
  EXPECT_EQ(controls.at("f1")[0]["id"], "c1");
  EXPECT_EQ(controls.at("f2").size(), 1u);
  // A form without controls gets no entry at all, not an empty list.
  EXPECT_FALSE(controls.contains("f3"));
}

TEST(LocalDbForms, Answers) {
  // "form" has controls, "bare" is a form without any, and "folder" exists but is not a form, so
  // its answer must be refused like one whose form is unknown.
  NodeMap nodes{{"form", Node{std::nullopt, std::nullopt, "FORM"}}, {"folder", Node{std::nullopt, std::nullopt, "FOLDER"}},
                {"bare", Node{std::nullopt, std::nullopt, "FORM"}}};
  ControlsMap controls;
  // c3 has no variable name, so it appears in the filled metadata but adds nothing to the answers'
  // data.
  controls["form"] = {Json{{"id", "c1"}, {"variableName", "name"}}, Json{{"id", "c2"}, {"variableName", "age"}},
                      Json{{"id", "c3"}}};
  const std::vector<Row> rows = {
      Row{{"id", Text{"a-late"}}, {"form_id", Text{"form"}}, {"f_data", Text{R"({"name":"Аня","c2":1,"age":2})"}},
          {"metadata", Text{" "}}, {"submitted_at", Text{"2024-02-01 10:00:00"}}, {"submitted", int64_t{1}}},
      Row{{"id", Text{"a-kept"}}, {"formId", Text{"form"}}, {"f_data", Text{R"({"name":"Боря"})"}},
          {"metadata", Text{"{}"}}, {"submitted_at", Text{"2024-01-01 10:00:00"}}},
      Row{{"id", Text{"a-list"}}, {"form_id", Text{"form"}}, {"f_data", Text{"[1,2]"}}},
      Row{{"id", Text{"a-folder"}}, {"form_id", Text{"folder"}}},
      Row{{"id", Text{"a-nowhere"}}, {"form_id", Text{"zzz"}}},
      Row{{"id", Text{"a-bare"}}, {"form_id", Text{"bare"}}, {"geo_data", Text{"55,37"}}},
      Row{{"form_id", Text{"form"}}},
  };
  LocalSnapshot s;
  convert_answers(rows, nodes, controls, s);
  // An answer to a missing form and one to a node of another type get the same note. The row
  // without an id is dropped without a note.
  EXPECT_EQ(s.notes, (std::vector<std::string>{"ответ a-folder: формы folder в базе нет — не перенесён",
                                               "ответ a-nowhere: формы zzz в базе нет — не перенесён"}));
  ASSERT_EQ(s.details.size(), 2u);
  EXPECT_EQ(s.details[0].type, "FORM_SUBMISSIONS");
  EXPECT_EQ(s.details[0].id, "bare");  // forms in byte order of their ids
  const Json bare = s.details[0].data()[0];
  // With no stored data and no controls to fill from, both members are empty strings, not null.
  EXPECT_EQ(bare["data"], "");
  EXPECT_EQ(bare["metadata"], "");
  EXPECT_EQ(bare["geo"], "55,37");
  EXPECT_EQ(bare["submitted"], false);
  EXPECT_EQ(bare["submittedAt"], nullptr);

  const Json answers = s.details[1].data();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["id"], "a-list");  // without "submittedAt" first
  EXPECT_EQ(answers[1]["id"], "a-kept");
  EXPECT_EQ(answers[2]["id"], "a-late");
  const std::string filled_meta = R"({"controls":[{"id":"c1","variableName":"name"},{"id":"c2","variableName":"age"},{"id":"c3"}]})";
  // Data that is not an object is left as it is, though its missing metadata is still filled from
  // the controls.
  EXPECT_EQ(answers[0]["data"], "[1,2]");
  EXPECT_EQ(answers[0]["metadata"], filled_meta);
  // An answer that came with its own metadata keeps its data too: no "c1" is added beside "name".
  EXPECT_EQ(answers[1]["data"], R"({"name":"Боря"})");
  EXPECT_EQ(answers[1]["metadata"], "{}");
  // Values are copied from variable names to control ids. "c1" takes "Аня" from "name"; "c2" was
  // already there and keeps 1, although its variable "age" holds 2.
  EXPECT_EQ(answers[2]["data"], R"({"age":2,"c1":"Аня","c2":1,"name":"Аня"})");
  // The stored metadata was a single blank, which counts as missing.
  EXPECT_EQ(answers[2]["metadata"], filled_meta);
  EXPECT_EQ(answers[2]["submittedAt"], "2024-02-01T10:00:00Z");
  EXPECT_EQ(answers[2]["submitted"], true);
}

// Gives each test a directory with one real file in it, because the conversion treats a storage
// path that is a file differently from one that is a directory. The process id in the name keeps
// parallel runs apart, and the destructor removes the tree even after a failed assertion.
class LocalDbAttachments : public ::testing::Test {
 protected:
  LocalDbAttachments() {
    dir_ = fs::temp_directory_path() / ("q7-local-db-att-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "store");
    // The stream is a temporary, so the file is closed and complete by the end of this statement.
    std::ofstream(dir_ / "store" / "exact.bin") << "x";
  }
  ~LocalDbAttachments() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LocalDbAttachments, LocalFilesNotesAndData) {
  NodeMap nodes{{"w", Node{std::nullopt, std::nullopt, "WORKSPACE"}}, {"p", Node{Opt("w"), std::nullopt, "PAGE"}}};
  const std::string store = (dir_ / "store").string();
  // One row for each way a file is or is not found, plus a repeated id, a row with nothing but an
  // id and a row without one.
  const std::vector<Row> rows = {
      Row{{"id", Text{"a1"}}, {"fileName", Text{"deep/er/отчёт.pdf"}}, {"storageType", Text{"LOCAL"}},
          {"parentId", Text{"p"}}, {"fileSize", Text{"12"}}},
      Row{{"id", Text{"a2"}}, {"fileName", Text{"x.bin"}}, {"storageType", Text{"local"}}},
      Row{{"id", Text{"a3"}}, {"fileName", Text{"x.bin"}}, {"storageType", Text{"LOCAL"}}, {"is_deleted", int64_t{1}}},
      Row{{"id", Text{"a4"}}, {"fileName", Text{"dir/ "}}, {"storageType", Text{"LOCAL"}}},
      Row{{"id", Text{"a5"}}, {"fileName", Text{"y.bin"}}, {"storageType", Text{"LOCAL"}},
          {"storagePath", Text{store + "/exact.bin"}}},
      Row{{"id", Text{"a6"}}, {"fileName", Text{"z.bin"}}, {"storageType", Text{"LOCAL"}}, {"storagePath", Text{store}}},
      Row{{"id", Text{"a7"}}, {"fileName", Text{"r.bin"}}, {"storageType", Text{"LOCAL"}},
          {"storagePath", Text{"relative/dir"}}},
      Row{{"id", Text{"a1"}}, {"fileName", Text{"again.pdf"}}, {"storageType", Text{"LOCAL"}}},
      Row{{"id", Text{"a8"}}},
      Row{{"fileName", Text{"no-id"}}},
  };
  LocalSnapshot s;
  std::vector<OutputEntry> out;
  convert_attachments(rows, nodes, s, out);
  // Without a storage path, the last part of the file name is looked for under "data". A path to
  // an existing file is used as it is (a5), a directory gets the file name added (a6), and a
  // relative path is ignored in favour of "data" (a7). The repeated a1 adds no second file.
  EXPECT_EQ(s.files, (std::vector<LocalFile>{{"a1", fs::path("data") / "отчёт.pdf"},
                                             {"a5", store + "/exact.bin"},
                                             {"a6", fs::path(store) / "z.bin"},
                                             {"a7", fs::path("data") / "r.bin"}}));
  // Only the exact word "LOCAL" counts, so "local" is noted. For a8 the storage is absent and
  // prints as nothing, hence the two spaces. The deleted a3 gets neither a file nor a note.
  EXPECT_EQ(s.notes, (std::vector<std::string>{"файл a2: хранилище local — у локальной учётки содержимого на диске нет",
                                               "файл a4: в базе нет имени файла — содержимое не найти",
                                               "файл a8: хранилище  — у локальной учётки содержимого на диске нет"}));
  // Ten rows give nine entries: only the one without an id is dropped. The repeated a1 and the
  // rows whose content was not found are still written.
  ASSERT_EQ(out.size(), 9u);
  // An attachment stands one deeper than its parent. Page p has depth 1 below w, so a1 gets 2; a2
  // has no parent and gets 1.
  EXPECT_EQ(out[0].depth, 2);
  EXPECT_EQ(out[1].depth, 1);
  const Json a1 = out[0].data();
  EXPECT_EQ(a1["workspaceId"], "w");
  // True because a path was worked out, not because the file was seen: the test never creates
  // "data/отчёт.pdf".
  EXPECT_EQ(a1["contentAvailable"], true);
  EXPECT_EQ(a1["fileSize"], 12);
  // The data keeps the whole stored name, although only its last part was used to find the file.
  EXPECT_EQ(a1["fileName"], "deep/er/отчёт.pdf");
  EXPECT_EQ(out[1].data()["contentAvailable"], false);
  EXPECT_EQ(out[1].data()["workspaceId"], nullptr);
  EXPECT_EQ(out[2].data()["contentAvailable"], false);  // deleted
  EXPECT_EQ(out[2].data()["deleted"], true);
  EXPECT_EQ(out[3].data()["contentAvailable"], false);  // no name to find it by
  EXPECT_EQ(out[8].data()["storageType"], nullptr);
}

}  // namespace
}  // namespace q7::migrate::local_db
