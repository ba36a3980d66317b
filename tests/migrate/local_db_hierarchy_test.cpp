// The rebuilt hierarchy and its bounded walks, status words, the page and form helpers, and the two
// output orders.
#include "migrate/local_db/constants.h"
#include "migrate/local_db/hierarchy.h"
#include "migrate/local_db/page.h"
#include "migrate/local_db/snapshot.h"
#include "migrate/local_db/status.h"

#include <gtest/gtest.h>

namespace q7::migrate::local_db {
namespace {

using std::int64_t;
using Opt = std::optional<std::string>;

// Takes the kind first, unlike Node's own field order of parent, root, kind, so that a node
// without links needs one argument.
Node node(std::string kind, Opt parent = std::nullopt, Opt root = std::nullopt) {
  return Node{std::move(parent), std::move(root), std::move(kind)};
}

// n0 ← n1 ← … ← n(count-1), each the parent of the next; n0 has no parent.
NodeMap chain(int count, std::string kind = "FOLDER") {
  NodeMap nodes;
  for (int i = 0; i < count; ++i) {
    nodes["n" + std::to_string(i)] = node(kind, i == 0 ? Opt() : Opt("n" + std::to_string(i - 1)));
  }
  return nodes;
}

// Names are trimmed and matched in any letter case, but only as whole words: "tasks" has no code.
// Two names can share a code, as "task" and "PROJECTTASK" do with 5, and "NONE" has the real code
// 0, which is not the same as no code.
TEST(LocalDbTypes, Codes) {
  const struct {
    std::string_view name;
    std::optional<int64_t> code;
  } cases[] = {{" task ", 5}, {"Folder", 7}, {"PROJECTTASK", 5}, {"assistantchat", 15}, {"NONE", 0},
               {"tasks", std::nullopt}, {"", std::nullopt}, {"Задача", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(type_code(c.name), c.code) << c.name;
  EXPECT_EQ(type_name(7), "FOLDER");
  EXPECT_EQ(type_name(14), std::nullopt);  // no type has code 14
  EXPECT_EQ(type_name(-1), std::nullopt);
}

TEST(LocalDbWalks, WorkspaceOf) {
  // "orphan" and "rootless" both have a parent that does not exist and differ only in their root;
  // a and b are each other's parent.
  NodeMap nodes{{"w", node("WORKSPACE")},
                {"f", node("FOLDER", "w")},
                {"p", node("PAGE", "f")},
                {"orphan", node("PAGE", "gone", "w")},
                {"rootless", node("PAGE", "gone", "f")},
                {"a", node("FOLDER", "b")},
                {"b", node("FOLDER", "a")}};
  EXPECT_EQ(workspace_of(nodes, "w"), "w");
  EXPECT_EQ(workspace_of(nodes, "p"), "w");
  EXPECT_EQ(workspace_of(nodes, "orphan"), "w");  // the root names a workspace though the chain is broken
  // The root here is a folder. It is not walked further, although f itself lies in w, so only a
  // root that is a workspace helps a broken chain.
  EXPECT_EQ(workspace_of(nodes, "rootless"), std::nullopt);
  EXPECT_EQ(workspace_of(nodes, "a"), std::nullopt);  // a loop ends after the limit
  EXPECT_EQ(workspace_of(nodes, "missing"), std::nullopt);

  // A workspace at the top of a chain is found when at most kWalkLimit nodes stand on the way.
  NodeMap reach = chain(kWalkLimit);
  reach["n0"].kind = "WORKSPACE";
  EXPECT_EQ(workspace_of(reach, "n" + std::to_string(kWalkLimit - 1)), "n0");
  // One node more than the limit. The starting node counts as well, so the walk would have to
  // visit kWalkLimit + 1 nodes to reach n0 and stops before it.
  NodeMap too_far = chain(kWalkLimit + 1);
  too_far["n0"].kind = "WORKSPACE";
  EXPECT_EQ(workspace_of(too_far, "n" + std::to_string(kWalkLimit)), std::nullopt);
}

// Depth is the number of steps up to a node without a parent: n3 reaches n0 in 3. An unknown id
// gives 0, just like a top node, so the result cannot tell the two apart.
TEST(LocalDbWalks, DepthOf) {
  NodeMap nodes = chain(4);
  nodes["a"] = node("FOLDER", "b");
  nodes["b"] = node("FOLDER", "a");
  nodes["self"] = node("FOLDER", "self");
  EXPECT_EQ(depth_of(nodes, "n3"), 3);
  EXPECT_EQ(depth_of(nodes, "n0"), 0);
  EXPECT_EQ(depth_of(nodes, "missing"), 0);
  // A loop has no top, so the walk runs out of steps and gives the marker value instead of a
  // count.
  EXPECT_EQ(depth_of(nodes, "a"), kDepthTooDeep);
  EXPECT_EQ(depth_of(nodes, "self"), kDepthTooDeep);
  // Here the limit counts steps, not nodes as in workspace_of: the last of kWalkLimit + 1 nodes is
  // exactly kWalkLimit steps down and still gets its true depth. One node more gives the marker.
  const NodeMap long_chain = chain(kWalkLimit + 1);
  EXPECT_EQ(depth_of(long_chain, "n" + std::to_string(kWalkLimit)), kWalkLimit);
  const NodeMap longer = chain(kWalkLimit + 2);
  EXPECT_EQ(depth_of(longer, "n" + std::to_string(kWalkLimit + 1)), kDepthTooDeep);
}

// The row's own value comes first, as a number or as a type name; a number is taken even when no
// type has it, as with 14. If the text is neither, the kind of the parent's node decides:
// "unknown" under pr gives 3. No value at all results when the parent is absent, not in the map or
// of a kind without a code.
TEST(LocalDbWalks, ParentTypeCode) {
  const NodeMap nodes{{"pr", node("PROJECT")}, {"x", node("STRANGE")}};
  const struct {
    Row row;
    Opt parent;
    std::optional<int64_t> want;
  } cases[] = {
      {Row{{"parent_type", int64_t{14}}}, "pr", 14},
      {Row{{"parentType", Text{" 4 "}}}, "pr", 4},
      {Row{{"parentType", Text{"folder"}}}, "pr", 7},
      {Row{{"parentType", Text{"unknown"}}}, "pr", 3},
      {Row{}, "pr", 3},
      {Row{}, "x", std::nullopt},
      {Row{}, "missing", std::nullopt},
      {Row{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_type_code(nodes, c.row, c.parent), c.want);
}

TEST(LocalDbWalks, TaskDepthAndChildCounts) {
  NodeMap nodes{{"pr", node("PROJECT")},
                {"t1", node("PROJECTTASK", "pr")},
                {"t2", node("PROJECTTASK", "t1")},
                {"t3", node("PROJECTTASK", "t2")},
                {"lost", node("PROJECTTASK", "gone")},
                {"l1", node("PROJECTTASK", "l2")},
                {"l2", node("PROJECTTASK", "l1")}};
  // Only tasks above the task are counted: t2 and t1 make 2, and the project on top adds nothing.
  // A parent missing from the map ends the count as well.
  EXPECT_EQ(task_depth(nodes, "t3"), 2);
  EXPECT_EQ(task_depth(nodes, "t1"), 0);
  EXPECT_EQ(task_depth(nodes, "lost"), 0);
  EXPECT_EQ(task_depth(nodes, "l1"), kTaskDepthLimit + 1);  // a loop of tasks ends bounded
  const NodeMap long_chain = chain(200, "PROJECTTASK");
  // The true depth would be 199, but counting stops one past the limit, so a very long chain gives
  // the same value as a loop.
  EXPECT_EQ(task_depth(long_chain, "n199"), kTaskDepthLimit + 1);

  // Deleted tasks count as children too. The folder row and the task without a parent do not.
  const MainRows main{
      {"PROJECTTASK", Row{{"parent_id", Text{"a"}}}},
      {"PROJECTTASK", Row{{"parentId", Text{"a"}}, {"is_deleted", int64_t{1}}}},
      {"PROJECTTASK", Row{{"parent_id", Text{" a"}}}},
      {"PROJECTTASK", Row{{"id", Text{"x"}}}},
      {"FOLDER", Row{{"parentId", Text{"a"}}}},
  };
  const ChildCounts counts = child_task_counts(main);
  EXPECT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts.at("a"), 2);
  // Parent ids are compared exactly as stored, so " a" with its leading blank is a parent of its
  // own.
  EXPECT_EQ(counts.at(" a"), 1);
}

TEST(LocalDbWalks, NotForm) {
  const Node form = node("FORM");
  const Node folder = node("FOLDER");
  EXPECT_FALSE(not_form(&form));
  EXPECT_TRUE(not_form(&folder));
  // A node that was not found counts as not being a form, so callers can pass the result of a
  // failed look-up directly.
  EXPECT_TRUE(not_form(nullptr));
}

// A group that is not blank decides alone: "Готово" in the group "started" is open, and "Open" in
// "completed" or "cancelled" is closed. Without a group, or with a blank one, the name is matched
// in any letter case. A missing name gives no answer even with a closed group, while an empty name
// is simply open.
TEST(LocalDbStatus, ClosedAndCancelled) {
  const struct {
    Opt name;
    Opt group;
    std::optional<bool> closed;
  } cases[] = {
      {"Готово", std::nullopt, true},
      {"Готово", "started", false},
      {"Готово", "  ", true},
      {"ВЫПОЛНЕНА", std::nullopt, true},
      {"В работе", std::nullopt, false},
      {"Open", "completed", true},
      {"Open", "cancelled", true},
      {"", std::nullopt, false},
      {std::nullopt, "completed", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(is_closed_status(c.name, c.group), c.closed) << c.name.value_or("-");
  EXPECT_TRUE(is_cancelled_status("Отклонено"));
  // The word is looked for anywhere in the name and in any letter case, Cyrillic included.
  EXPECT_TRUE(is_cancelled_status("Was DECLINED by client"));
  EXPECT_TRUE(is_cancelled_status("ОТМЕНЁН"));
  EXPECT_FALSE(is_cancelled_status("Готово"));
  EXPECT_FALSE(is_cancelled_status(""));
}

// Outer blanks and letter case are ignored, and a space, a hyphen and an underscore between words
// are equal. The whole text must match, so "in_progress_now" has no group.
TEST(LocalDbStatus, CanonicalGroup) {
  const struct {
    Opt text;
    Opt group;
  } cases[] = {
      {"  In Progress ", "started"}, {"in-progress", "started"},   {"IN_PROGRESS", "started"},
      {"TO-DO", "planned"},          {"to do", "planned"},         {"canceled", "cancelled"},
      {"Backlog", "not_started"},    {"not started", "not_started"}, {"Resolved", "completed"},
      {"ok", std::nullopt},          {"in_progress_now", std::nullopt}, {"В работе", std::nullopt},
      {"new", "not_started"},        {"", std::nullopt},            {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_group(c.text), c.group) << c.text.value_or("-");
}

// The first column with at least one step is taken, "ui_config" before "editor_config". When
// neither has steps, the "ui_config" text is returned unchanged, even if it is not JSON or its
// root is an array. An "editor_config" without steps is never returned, so that row gives nothing.
TEST(LocalDbForms, UiConfig) {
  const std::string one_step = R"({"steps":[{"controls":[]}]})";
  const std::string no_steps = R"({"steps":[]})";
  const struct {
    Row row;
    std::optional<std::string> want;
  } cases[] = {
      {Row{{"ui_config", Text{one_step}}, {"editor_config", Text{"{}"}}}, one_step},
      {Row{{"ui_config", Text{no_steps}}, {"editor_config", Text{one_step}}}, one_step},
      {Row{{"ui_config", Text{"not json"}}}, "not json"},
      {Row{{"ui_config", Text{"[1]"}}, {"editor_config", Text{R"({"steps":{}})"}}}, "[1]"},
      {Row{{"editor_config", Text{no_steps}}}, std::nullopt},
      {Row{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(form_ui_config(c.row), c.want);
}

TEST(LocalDbPages, ContentOutsideTheDatabaseIsNotedAndThePageStillConverted) {
  LocalSnapshot snapshot;
  ObjectText members;
  // These members must be in place before convert_page runs: it copies them into the detail, with
  // the name also becoming the title, and then adds page members such as "font" to the same
  // object.
  members.string("name", "Заметки").string("parentId", "f1");
  const Row row{{"storage_type", Text{"FILE"}}, {"file_path", Text{"/pages/p1.html"}}, {"draft_content", Text{""}}};
  convert_page(row, "p1", members, snapshot);
  const Json entity = *kernel::json::parse(members.text());
  EXPECT_EQ(snapshot.notes, std::vector<std::string>{"страница p1: содержимое в хранилище FILE (/pages/p1.html) — не прочитано"});
  ASSERT_EQ(snapshot.details.size(), 1u);
  const Json detail = snapshot.details[0].data();
  EXPECT_EQ(snapshot.details[0].type, "PAGE");
  EXPECT_EQ(detail["content"], nullptr);
  // The draft column is present but empty, which counts as no draft.
  EXPECT_EQ(detail["hasDraft"], false);
  EXPECT_EQ(detail["draftContent"], nullptr);
  EXPECT_EQ(detail["title"], "Заметки");
  EXPECT_EQ(detail["parentId"], "f1");
  EXPECT_EQ(entity["title"], "Заметки");
  EXPECT_EQ(entity["font"], "default");

  // A storage name in other letter case is not the database either; no storage at all is.
  LocalSnapshot other;
  // One object gathers the members of all three pages below. That does no harm here, because only
  // the notes and the details are checked.
  ObjectText e2;
  convert_page(Row{{"storage_type", Text{"database"}}}, "p2", e2, other);
  EXPECT_EQ(other.notes.size(), 1u);
  // The brackets are empty because the row has no file path.
  EXPECT_EQ(other.notes[0], "страница p2: содержимое в хранилище database () — не прочитано");
  convert_page(Row{}, "p3", e2, other);
  convert_page(Row{{"storage_type", Text{"FILE"}}, {"content_text", Text{"<p/>"}}}, "p4", e2, other);
  // Neither page added a note: p3 names no storage, and p4 has its text in the row, so its "FILE"
  // storage does not matter.
  EXPECT_EQ(other.notes.size(), 1u);
  EXPECT_EQ(other.details[0].data()["title"], nullptr);  // no "name" member to copy
}

// Type rank is compared before depth, so "c" and "a" come last although their depth is 0. f1 and
// f1b are equal in both and keep their input order.
TEST(LocalDbOrder, OutputByRankThenDepthStable) {
  std::vector<OutputEntry> out = {
      {2, "FOLDER", "f2", nullptr}, {0, "WORKSPACE", "w", nullptr}, {1, "FOLDER", "f1", nullptr},
      {0, "COMMENT", "c", nullptr}, {1, "FOLDER", "f1b", nullptr},  {0, "ATTACHMENT", "a", nullptr},
  };
  sort_output(out);
  std::vector<std::string> ids;
  for (const auto& e : out) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"w", "f1", "f1b", "f2", "a", "c"}));
  EXPECT_EQ(type_rank("FLOW"), 11);
  // Ranks are found by the exact upper-case name; anything else gets the rank for other types.
  EXPECT_EQ(type_rank("workspace"), kOtherTypeRank);
}

// Only a string counts as a time. An absent member, a number and an item that is not an object are
// all treated as missing and come first in their input order. Strings are compared as text, so
// "2024-01-01" sorts before the longer values that begin with it.
TEST(LocalDbOrder, AnswersBySubmittedAt) {
  std::vector<Json> answers = {
      {{"id", "later"}, {"submittedAt", "2024-02-01T00:00:00Z"}},
      {{"id", "missing"}},
      {{"id", "earlier"}, {"submittedAt", "2024-01-01T00:00:00Z"}},
      {{"id", "number"}, {"submittedAt", 5}},
      {{"id", "prefix"}, {"submittedAt", "2024-01-01"}},
      {{"id", "earlier-too"}, {"submittedAt", "2024-01-01T00:00:00Z"}},
      "not an object",
  };
  by_submitted_at(answers);
  std::vector<std::string> ids;
  for (const auto& a : answers) ids.push_back(a.is_object() ? a["id"].get<std::string>() : a.get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"missing", "number", "not an object", "prefix", "earlier", "earlier-too",
                                           "later"}));
}

TEST(LocalDbOrder, LargeListsStayStable) {
  std::vector<OutputEntry> out;
  // The id is the input position and there are only six pairs of type and depth, so rising ids
  // among equal keys prove that the order was kept. The list is long because an unstable sort
  // often leaves a short one in order by chance.
  for (int i = 0; i < 20000; ++i) out.push_back({i % 3, i % 2 ? "PAGE" : "FOLDER", std::to_string(i), nullptr});
  sort_output(out);
  for (std::size_t i = 1; i < out.size(); ++i) {
    const auto& a = out[i - 1];
    const auto& b = out[i];
    const auto key = [](const OutputEntry& e) { return std::pair(type_rank(e.type), e.depth); };
    ASSERT_LE(key(a), key(b));
    if (key(a) == key(b)) {
      ASSERT_LT(std::stoi(a.id), std::stoi(b.id));
    }
  }
}

// The third record repeats the type and id of the first and must never be the one returned. The
// folder with the same id shows that the type is part of the key.
TEST(LocalDbSnapshot, EntityLookUpTakesTheFirstMatch) {
  LocalSnapshot s;
  s.entities.push_back(Record::entity("PAGE", "p", Json{{"n", 1}}));
  s.entities.push_back(Record::entity("FOLDER", "p", Json{{"n", 2}}));
  s.entities.push_back(Record::entity("PAGE", "p", Json{{"n", 3}}));
  // Scanned while the list has no index, then through the index; both give the first match.
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "scanned");
    if (indexed) s.index_entities();
    ASSERT_NE(s.entity("PAGE", "p"), nullptr);
    EXPECT_EQ(s.entity("PAGE", "p")->data()["n"], 1);
    EXPECT_EQ(s.entity("FOLDER", "p")->data()["n"], 2);
    // Types are matched by exact letter case.
    EXPECT_EQ(s.entity("page", "p"), nullptr);
    EXPECT_EQ(s.entity("PAGE", "q"), nullptr);
  }
}

TEST(LocalDbSnapshot, TheIndexOfManyEntitiesFindsEachFirstMatchAndNothingElse) {
  LocalSnapshot s;
  // Enough entities for the index to grow several times; ids repeat across types, and a type and id
  // that run together alike ("AB" + "C", "A" + "BC") stay apart.
  for (int i = 0; i < 3000; ++i) {
    // Each id from 0 to 1499 is used twice, once for a folder and once for a page, and "n" holds
    // the position, so finding the wrong record shows at once.
    s.entities.push_back(Record::entity(i % 2 ? "PAGE" : "FOLDER", std::to_string(i / 2), Json{{"n", i}}));
  }
  s.entities.push_back(Record::entity("AB", "C", Json{{"n", -1}}));
  s.entities.push_back(Record::entity("A", "BC", Json{{"n", -2}}));
  s.entities.push_back(Record::entity("PAGE", "7", Json{{"n", -3}}));  // a repeat: the first stays found
  s.index_entities();
  for (int i = 0; i < 3000; ++i) {
    const Record* e = s.entity(i % 2 ? "PAGE" : "FOLDER", std::to_string(i / 2));
    ASSERT_NE(e, nullptr) << i;
    // For i = 15 this looks up PAGE "7", which is also the repeat added above with -3; 15 is
    // expected because the first match wins.
    ASSERT_EQ(e->data()["n"], i);
  }
  EXPECT_EQ(s.entity("AB", "C")->data()["n"], -1);
  EXPECT_EQ(s.entity("A", "BC")->data()["n"], -2);
  // One past the largest id in use, 1499.
  EXPECT_EQ(s.entity("FOLDER", "1500"), nullptr);
  // Empty parts must not match either, though "ABC" joined with nothing reads the same as the two
  // records above.
  EXPECT_EQ(s.entity("ABC", ""), nullptr);
  EXPECT_EQ(s.entity("", "ABC"), nullptr);
  // An entity added after indexing sends look-ups back to the scan, which still finds it.
  s.entities.push_back(Record::entity("TAG", "late", Json{{"n", 9}}));
  ASSERT_NE(s.entity("TAG", "late"), nullptr);
  EXPECT_EQ(s.entity("TAG", "late")->data()["n"], 9);
}

}  // namespace
}  // namespace q7::migrate::local_db
