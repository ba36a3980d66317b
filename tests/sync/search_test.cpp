// Local search: the word splitting, the interface's search answered from the store (Latin and
// Cyrillic names through the shared lower-casing, types, workspaces and paging) and the ranked name
// search.
#include "sync/search/search.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

namespace q7::sync::test {
namespace {

using search::clean_query;
using Words = std::vector<std::string>;

TEST(SearchWords, CleanQuery) {
  struct Case {
    std::string text;
    Words words;
  };
  const Case cases[] = {
      {R"("Plan" OR -notes (v2))", {"plan", "notes", "v2"}},
      {"a AND b NOT c && d || e", {"a", "b", "c", "d", "e"}},
      {"cats and dogs or not", {"cats", "and", "dogs", "or", "not"}},
      {"- -- ---", {}},
      {"", {}},
      {"*+?^~()\"", {}},
      {"ОТЧЁТ\u00a0за\u3000Март\tQ3", {"отчёт", "за", "март", "q3"}},  // Unicode white space splits
      {"--a-b c- ORb", {"a-b", "c-", "orb"}},
      {"ΟΔΟΣ", {"οδος"}},  // full case mapping: a final sigma by context
      {"plan plan", {"plan", "plan"}},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_query(c.text), c.words) << c.text;
}

class Search : public StoreTest {
 protected:
  // Adds an entity whose last change is `updated_at` (higher is newer).
  void add(std::string type, std::string id, Json data, std::int64_t updated_at,
           std::optional<std::string> ws = std::nullopt) {
    put_all(*store_, {entity(std::move(type), id, std::move(data), {}, std::move(ws))});
    exec(fmt::format("UPDATE entities SET updated_at={} WHERE id='{}'", updated_at, id));
  }
  // The answer's items; a failed search fails the test.
  Json run(std::string_view path, std::string_view body = "{}") {
    auto answer = search::search(*store_, kernel::Target(path), body);
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    if (!answer) return Json();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->headers.get("x-ostrel-data-source"), "local");
    auto parsed = kernel::json::parse(std::get<std::string>(answer->body));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : Json();
  }
  // The store as a file from before the search index: every search reads every row.
  void drop_search_index() {
    exec("DROP TRIGGER search_insert; DROP TRIGGER search_update; DROP TRIGGER search_delete; "
         "DROP TRIGGER search_state; DROP TABLE search_fts; DROP TABLE search_docs");
  }
  std::vector<std::string> ids(std::string_view path, std::string_view body = "{}") {
    std::vector<std::string> out;
    for (const auto& item : run(path, body)) out.push_back(item.at("id").get<std::string>());
    return out;
  }
};

TEST_F(Search, LatinAndCyrillicNamesIgnoreCase) {
  add("PAGE", "plan-q3", Json{{"title", "Plan for Q3"}}, 1);
  add("PAGE", "plan", Json{{"title", "Plan"}}, 2);
  add("PROJECT", "report", Json{{"name", "Отчёт за МАРТ"}}, 3);
  add("PROJECTTASK", "task", Json{{"title", "Задача"}, {"key", "PRJ-12"}}, 4);
  add("ATTACHMENT", "file", Json{{"fileName", "ДОГОВОР.PDF"}}, 5);

  EXPECT_EQ(ids("/v1/search?query=plan+q3"), Words{"plan-q3"});
  EXPECT_EQ(ids("/v1/search?query=q3%20PLAN"), Words{"plan-q3"});
  EXPECT_EQ(ids("/v1/search?query=PLAN"), (Words{"plan", "plan-q3"}));           // newest change first
  EXPECT_EQ(ids("/v1/search?query=%D0%BC%D0%B0%D1%80%D1%82"), Words{"report"});  // "март"
  EXPECT_EQ(ids("/v1/search?query=ОТЧЁТ"), Words{"report"});
  EXPECT_EQ(ids("/v1/search?query=отчет"), Words{});         // ё and е are different letters
  EXPECT_EQ(ids("/v1/search?query=prj-12"), Words{"task"});  // the data's "key" counts
  EXPECT_EQ(ids("/v1/search?query=-12"), Words{"task"});     // a word without letters
  add("PROJECTTASK", "cyr-task", Json{{"title", "Другая"}, {"key", "зад-5"}}, 6);
  EXPECT_EQ(ids("/v1/search?query=ЗАД-5"), Words{"cyr-task"});
  EXPECT_EQ(ids("/v1/search?query=договор.pdf"), Words{"file"});
  EXPECT_EQ(ids("/v1/search?query=plan+nothing"), Words{});
}

TEST_F(Search, WithoutWordsNothingIsAsked) {
  add("PAGE", "p", Json{{"title", "OR"}}, 1);
  exec("DROP TABLE entities");
  for (auto path : {"/v1/search", "/v1/search?query=", "/v1/search?query=OR+AND+%22%22", "/v1/search?x=1"}) {
    EXPECT_EQ(run(path), Json::array()) << path;
  }
  // Once the database is asked, its failure is the search's error.
  auto failed = search::search(*store_, kernel::Target("/v1/search?query=plan"), "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<error::Db>());
  EXPECT_TRUE(failed.error().message().starts_with("база: ")) << failed.error().message();
}

TEST_F(Search, LikeCharactersMatchThemselves) {
  add("PAGE", "percent", Json{{"title", "100% done"}}, 1);
  add("PAGE", "digits", Json{{"title", "1000 done"}}, 2);
  add("PAGE", "under", Json{{"title", "a_b"}}, 3);
  add("PAGE", "plain", Json{{"title", "axb"}}, 4);
  add("PAGE", "slash", Json{{"title", "c\\d"}}, 5);
  EXPECT_EQ(ids("/v1/search?query=100%25"), Words{"percent"});
  EXPECT_EQ(ids("/v1/search?query=a_b"), Words{"under"});
  EXPECT_EQ(ids("/v1/search?query=c%5Cd"), Words{"slash"});
  // A key is stored with its backslash escaped; the search still finds it.
  add("PROJECTTASK", "task", Json{{"title", "Task"}, {"key", "K\\Q-7"}}, 6);
  EXPECT_EQ(ids("/v1/search?query=k%5Cq-7"), Words{"task"});
  EXPECT_EQ(ids("/v1/search?query=K%5CQ"), Words{"task"});
}

TEST_F(Search, SystemFoldersAreNeverFound) {
  add("FOLDER", "sys", Json{{"name", "_system.Trash"}}, 1);
  add("FOLDER", "mine", Json{{"name", "Trash bin"}}, 2);
  add("PAGE", "deleted", Json{{"title", "Trash notes"}}, 3);
  exec("UPDATE entities SET deleted=1 WHERE id='deleted'");
  EXPECT_EQ(ids("/v1/search?query=trash"), Words{"mine"});
  auto by_name = store_->queries().search("trash", {}, 10);
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(ids_of(*by_name), (Words{"mine", "sys"}));
}

TEST_F(Search, BodyChoosesTypesAndPage) {
  add("PAGE", "page", Json{{"title", "Budget"}}, 1);
  add("FOLDER", "folder", Json{{"name", "Budget"}}, 2);
  add("COMMENT", "comment", Json{{"title", "Budget"}}, 3);  // not a default type
  struct Case {
    const char* body;
    Words ids;
  };
  const Case cases[] = {
      {R"({"type":"page"})", {"page"}},
      {R"({"type":["folder",7,"comment"]})", {"comment", "folder"}},
      {R"({"type":[]})", {}},
      {R"({"type":[1]})", {}},
      {R"({"type":""})", {"folder", "page"}},
      {R"({"type":null})", {"folder", "page"}},
      {R"({"from":1})", {"page"}},
      {R"({"from":2.5})", {"folder", "page"}},
      {R"({"from":-1})", {"folder", "page"}},
      {R"({"size":1})", {"folder"}},
      {R"({"size":0})", {"folder", "page"}},
      {R"({"size":-3})", {"folder", "page"}},
      {R"({"size":"1"})", {"folder", "page"}},
      {R"(not json)", {"folder", "page"}},
      {R"([1,2])", {"folder", "page"}},
      {"", {"folder", "page"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids("/v1/search?query=budget", c.body), c.ids) << c.body;
}

TEST_F(Search, PagesInOrderOfLastChange) {
  for (int i = 1; i <= 25; ++i)
    add("PAGE", fmt::format("p{:02}", i), Json{{"title", fmt::format("Note {}", i)}}, i);
  Words expected;
  for (int i = 15; i >= 6; --i) expected.push_back(fmt::format("p{:02}", i));
  EXPECT_EQ(ids("/v1/search?query=note", R"({"from":10,"size":10})"), expected);
  EXPECT_EQ(ids("/v1/search?query=note", R"({"from":20,"size":10})").size(), 5u);
  EXPECT_EQ(ids("/v1/search?query=note").size(), 10u);
}

TEST_F(Search, WorkspaceFilter) {
  add("PAGE", "in-a", Json{{"title", "Doc"}}, 1, "a");
  add("PAGE", "in-b", Json{{"title", "Doc"}}, 2, "b");
  add("PAGE", "in-c", Json{{"title", "Doc"}}, 3, "c");
  add("PAGE", "in-d", Json{{"title", "Doc"}}, 4, "d");
  add("PAGE", "nowhere", Json{{"title", "Doc"}}, 5);
  EXPECT_EQ(ids("/v1/search?query=doc&workspaceIds=a,%20b&workspaceIds[]=c"),
            (Words{"in-c", "in-b", "in-a"}));
  EXPECT_EQ(ids("/v1/search?workspaceIds%5B%5D=d&query=doc&query=other"), Words{"in-d"});
  EXPECT_EQ(ids("/v1/search?query=doc&workspaceIds=,%20,").size(), 5u);  // nothing usable: no filter
}

TEST_F(Search, ResultItems) {
  add("PAGE", "p1",
      Json{{"title", "Title wins"}, {"name", "name"}, {"createdAt", 0}, {"icon", {{"emoji", "x"}}}}, 1, "w1");
  add("PAGE", "p2", Json{{"name", "Named"}, {"title", 5}, {"createdAt", 1.5}}, 2);
  add("PAGE", "p3", Json{{"fileName", "file.named"}, {"createdAt", "yesterday"}}, 3);
  const Json items = run("/v1/search?query=name");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(kernel::json::dump(items[2]),
            R"({"createdAt":"1970-01-01T00:00:00.000Z","icon":{"emoji":"x"},"id":"p1","name":"Title wins",)"
            R"("type":"PAGE","workspaceId":"w1"})");
  EXPECT_EQ(kernel::json::dump(items[1]),
            R"({"createdAt":null,"icon":null,"id":"p2","name":"Named","type":"PAGE","workspaceId":null})");
  EXPECT_EQ(items[0].at("createdAt"), "yesterday");
  EXPECT_EQ(items[0].at("name"), "file.named");
}

TEST_F(Search, NameSearchRanks) {
  add("PAGE", "my-plan", Json{{"title", "My plan"}}, 1);
  add("PAGE", "planning", Json{{"title", "Planning"}}, 2);
  add("PAGE", "plan", Json{{"title", "PLAN"}}, 3);
  add("PAGE", "long", Json{{"title", "The big plan of ours"}}, 4);
  add("FOLDER", "folder-plan", Json{{"name", "Plan folder"}}, 5);
  add("PAGE", "гость", Json{{"title", "ПЛАН Б"}}, 6);
  add("PAGE", "gone", Json{{"title", "plan"}}, 7);
  exec("UPDATE entities SET deleted=1 WHERE id='gone'");

  auto all = store_->queries().search("  Plan ", {}, 10);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(ids_of(*all), (Words{"plan", "planning", "folder-plan", "my-plan", "long"}));
  auto pages = store_->queries().search("plan", {"PAGE"}, 2);
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(ids_of(*pages), (Words{"plan", "planning"}));
  EXPECT_EQ(ids_of(store_->queries().search("план", {}, 10).value()), Words{"гость"});
  EXPECT_EQ(ids_of(store_->queries().search("PLAN", {"FOLDER", "ATTACHMENT"}, 50).value()), Words{"folder-plan"});
  for (auto query : {"", "   ", "\u3000"})
    EXPECT_TRUE(store_->queries().search(query, {}, 10).value().empty()) << query;
}

}  // namespace
}  // namespace q7::sync::test

namespace q7::sync::test {
namespace {

TEST_F(Search, TheIndexFindsWhatReadingEveryRowFinds) {
  add("PAGE", "p1", Json{{"title", "Квартальный ОТЧЁТ"}}, 5);
  add("PAGE", "p2", Json{{"title", "отчёты за год"}}, 5);  // the same moment: first stored first
  add("PROJECT", "p3", Json{{"name", "Report \"draft\" 2024"}}, 7);
  add("PROJECTTASK", "t1", Json{{"title", "Задача"}, {"key", "ОТЧ-15"}}, 8);
  add("PROJECTTASK", "t2", Json{{"title", "Review"}, {"key", "REP-3"}}, 9);
  add("FOLDER", "f1", Json{{"name", "Re"}}, 10);
  add("ATTACHMENT", "a1", Json{{"fileName", "ΟΔΟΣ.txt"}}, 11);
  const std::vector<std::string> queries = {
      "отчёт", "ОТЧ", "от", "о", "re", "rep", "REPORT", "%22draft%22", "2024", "-15", "οδος", "οδοσ", "zzz"};
  std::vector<Words> indexed;
  for (const auto& q : queries) indexed.push_back(ids("/v1/search?query=" + q));
  EXPECT_EQ(indexed[0], (Words{"p1", "p2"}));
  EXPECT_EQ(indexed[1], (Words{"p1", "p2"}));  // SQLite's lower() leaves the Cyrillic key as it is
  EXPECT_EQ(indexed[4], (Words{"f1", "t2", "p3"}));

  drop_search_index();
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(ids("/v1/search?query=" + queries[i]), indexed[i]) << queries[i];
  }
}

TEST_F(Search, TheNameSearchFindsThroughTheIndexWhatReadingEveryRowFinds) {
  // Names that rank alike (first stored first), LIKE's own characters, Cyrillic, several words.
  add("FOLDER", "f-b", Json{{"name", "Отчёт бюджет"}}, 9);
  add("FOLDER", "f-a", Json{{"name", "отчёт БЮДЖЕТ"}}, 1);
  add("ATTACHMENT", "a-1", Json{{"fileName", "отчёт"}}, 2);
  add("PAGE", "p-1", Json{{"title", "Годовой отчёт"}}, 3);
  add("ATTACHMENT", "a-2", Json{{"fileName", "100%_done.txt"}}, 4);
  add("ATTACHMENT", "a-3", Json{{"fileName", "100x done.txt"}}, 5);
  add("FOLDER", "f-gone", Json{{"name", "отчёт"}}, 6);
  exec("UPDATE entities SET deleted=1 WHERE id='f-gone'");
  for (int i = 0; i < 6; ++i) add("FOLDER", fmt::format("f-{}", i), Json{{"name", fmt::format("Budget {}", 5 - i % 3)}}, 7);
  const std::vector<std::pair<std::string, std::vector<std::string>>> searches = {
      {"отчёт", {"FOLDER", "ATTACHMENT"}}, {"ОТЧЁТ Б", {}}, {"100%_", {"ATTACHMENT"}}, {"00x", {}},
      {"budget", {"FOLDER"}},              {"budget 4", {}}, {"от", {}},                  {"ёт ", {"PAGE", "FOLDER"}}};
  std::vector<Words> indexed;
  for (const auto& [query, types] : searches) indexed.push_back(ids_of(store_->queries().search(query, types, 3).value()));
  EXPECT_EQ(indexed[0], (Words{"a-1", "f-b", "f-a"}));
  EXPECT_EQ(indexed[2], (Words{"a-2"}));
  EXPECT_EQ(indexed[4], (Words{"f-0", "f-1", "f-2"}));

  drop_search_index();
  for (std::size_t i = 0; i < searches.size(); ++i) {
    EXPECT_EQ(ids_of(store_->queries().search(searches[i].first, searches[i].second, 3).value()), indexed[i])
        << searches[i].first;
  }
}

}  // namespace
}  // namespace q7::sync::test

namespace q7::sync::test {
namespace {

// The rows the search would look at for `word`, in its order, as "TYPE/id".
Words candidates_of(const store::Reader& store, std::string_view word) {
  auto found = store.queries().search_candidates(word);
  EXPECT_TRUE(found.has_value()) << word << ": " << (found ? "" : found.error().message());
  Words out;
  if (found) {
    for (const auto& c : *found) out.push_back(c.entity_type + "/" + c.id);
  }
  return out;
}

TEST_F(Search, CommonAndRareWordsFindWhatReadingEveryRowFinds) {
  // 700 rows, stored out of id order, a handful changed at each moment: more rows than the
  // candidates' 500 hold for "итог", every other one a task with a key, Cyrillic names, deleted
  // rows and system folders among them.
  std::vector<Entity> rows;
  for (int n = 0; n < 700; ++n) {
    const int i = (n * 337) % 700;
    const bool task = i % 2 == 1;
    std::string title =
        fmt::format("{} {} {}", i % 3 == 0 ? "Отчёт" : "Plan", i % 50 == 7 ? "Квартал" : "итог", i);
    if (i % 97 == 0) title = fmt::format("Задача r\"{}", i);
    Json data{{"title", title}};
    if (task) data["key"] = fmt::format("PRJ-{}", i);
    rows.push_back(entity(task ? "PROJECTTASK" : (i % 4 == 0 ? "PAGE" : "FOLDER"), fmt::format("e{:03}", i),
                          std::move(data)));
  }
  for (int i = 0; i < 4; ++i)
    rows.push_back(entity("FOLDER", fmt::format("sys{}", i), Json{{"name", "_system.Plan"}}));
  put_all(*store_, rows);
  exec("UPDATE entities SET updated_at=CAST(substr(id,2) AS INTEGER) / 7 WHERE id LIKE 'e%'");
  exec("UPDATE entities SET updated_at=1000 WHERE id IN ('e650','e013','e301')");  // newest, tied
  exec("UPDATE entities SET deleted=1 WHERE CAST(substr(id,2) AS INTEGER) % 5 = 4");

  // Common words (far more matches than a walk over the newest rows needs), rare ones, words of the
  // key only, words too short for the index, Cyrillic, a quote, nothing.
  const Words words = {"plan", "отчёт", "итог", "prj-", "prj-42", "prj-421", "квартал", "ртал",
                       "pl",   "о",     "6",    "r\"1", "_sys",   "zzz",     "plan 6",  "отчёт итог 69"};
  std::vector<Words> indexed;
  for (const auto& w : words) indexed.push_back(candidates_of(*store_, w));
  ASSERT_GE(indexed[0].size(), 3u);
  EXPECT_EQ(Words(indexed[0].begin(), indexed[0].begin() + 3),
            (Words{"PROJECTTASK/e301", "PROJECTTASK/e013", "FOLDER/e650"}));  // the tie: first stored first
  EXPECT_EQ(indexed[2].size(), 500u);
  EXPECT_EQ(indexed[5], Words{"PROJECTTASK/e421"});
  EXPECT_EQ(indexed[13], Words{});
  // Through the interface: one type and a page further on; two words, the longer in keys only.
  const Words pages = ids("/v1/search?query=plan", R"({"type":"page","from":3,"size":4})");
  const Words tasks = ids("/v1/search?query=prj-4+%D0%B8%D1%82%D0%BE%D0%B3", R"({"type":"projecttask"})");
  EXPECT_EQ(pages.size(), 4u);
  EXPECT_EQ(tasks.size(), 10u);

  drop_search_index();
  for (std::size_t i = 0; i < words.size(); ++i)
    EXPECT_EQ(candidates_of(*store_, words[i]), indexed[i]) << words[i];
  EXPECT_EQ(ids("/v1/search?query=plan", R"({"type":"page","from":3,"size":4})"), pages);
  EXPECT_EQ(ids("/v1/search?query=prj-4+%D0%B8%D1%82%D0%BE%D0%B3", R"({"type":"projecttask"})"), tasks);
}

}  // namespace
}  // namespace q7::sync::test

namespace q7::sync::test {
namespace {

// The name search's page for each case, as "id name" (the ranking shows in the names).
struct NameCase {
  std::string query;
  std::vector<std::string> types;
  std::int64_t limit;
};

Words named_page(const store::Reader& store, const NameCase& c) {
  auto found = store.queries().search(c.query, c.types, c.limit);
  EXPECT_TRUE(found.has_value()) << c.query << ": " << (found ? "" : found.error().message());
  Words out;
  if (found) {
    for (const auto& e : *found) out.push_back(e.id + " " + store::entity_name(e.data).value_or(""));
  }
  return out;
}

TEST_F(Search, TheNameSearchRanksLikeReadingEveryRow) {
  // 700 rows stored out of id order: whole names that tie (first stored first), names beginning with
  // the query or holding it further in, of many lengths, Cyrillic ones, deleted rows, system folders;
  // then renamed, deleted, brought back and removed rows, so the index follows every kind of write.
  std::vector<Entity> rows;
  for (int n = 0; n < 700; ++n) {
    const int i = (n * 337) % 700;
    std::string name;
    switch (i % 8) {
      case 0: name = "Plan"; break;
      case 1: name = fmt::format("Plan {}", i * 7); break;
      case 2: name = fmt::format("My plan {}", i); break;
      case 3: name = fmt::format("ПЛАН {}", i % 40); break;
      case 4: name = fmt::format("Годовой план и отчёт {}", i); break;
      case 5: name = "Planning"; break;
      case 6: name = i % 3 == 0 ? "_system.plan" : fmt::format("x{}", i); break;
      default: name = fmt::format("100%_{} план", i); break;
    }
    const char* type = i % 3 == 0 ? "FOLDER" : i % 3 == 1 ? "ATTACHMENT" : "PAGE";
    rows.push_back(entity(type, fmt::format("e{:03}", i), Json{{"name", name}}));
  }
  put_all(*store_, rows);
  exec("UPDATE entities SET deleted=1 WHERE CAST(substr(id,2) AS INTEGER) % 11 = 3");
  exec("UPDATE entities SET deleted=0 WHERE id IN ('e003','e014')");
  exec("UPDATE entities SET name_lc='plan', data='{\"name\":\"plan\"}' WHERE id IN ('e601','e602')");
  exec("UPDATE entities SET name_lc='plan b' WHERE id='e000'");
  exec("UPDATE entities SET name_lc='PLAN' WHERE id='e024'");  // LIKE folds it; equality does not
  exec("DELETE FROM entities WHERE id IN ('e008','e016')");

  const std::vector<std::string> folders = {"FOLDER", "ATTACHMENT"};
  const std::vector<NameCase> cases = {
      {"plan", {}, 3},         {"plan", folders, 50},  {"Plan", {}, 500},        {"план", {}, 10},
      {"ПЛАН 1", {}, 20},      {"план 3", folders, 5}, {"planning", {}, 4},      {"plan 1", {}, 30},
      {"pl", {}, 12},          {"п", folders, 40},     {"7", {}, 25},            {"x1", {}, 6},
      {"100%_", {}, 8},        {"_sys", {}, 5},        {"отчёт 1", {"PAGE"}, 3}, {"an", {}, 300},
      {"zzz", {}, 10},         {"план и", {}, 1},      {"plan", {}, 100},
  };
  std::vector<Words> indexed;
  for (const auto& c : cases) indexed.push_back(named_page(*store_, c));
  // The whole name first, first stored first (e648 is the first row named Plan left), then the names
  // beginning with it, shorter first, Cyrillic alike (the only one-digit "план N" is "план 3").
  EXPECT_EQ(indexed[0], (Words{"e648 plan", "e544 plan", "e440 plan"}));
  EXPECT_EQ(indexed[1].size(), 50u);
  EXPECT_EQ(Words(indexed[3].begin(), indexed[3].begin() + 2), (Words{"e283 план 3", "e203 план 3"}));
  EXPECT_EQ(indexed[16], Words{});

  drop_search_index();
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(named_page(*store_, cases[i]), indexed[i]) << cases[i].query << " limit " << cases[i].limit;
}

}  // namespace
}  // namespace q7::sync::test
