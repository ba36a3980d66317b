// A small database of the earlier product, made from our own SQL, converted table by table: every
// entity and detail record must equal, byte for byte, the JSON written down by hand in
// data/local_db_golden.json.
#include "migrate/local_db/answers.h"
#include "migrate/local_db/entities.h"
#include "support/legacy_entity_fixture.h"
#include "support/legacy_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace q7::migrate::local_db {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path data_dir() {
  const char* root = std::getenv("Q7_TEST_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tests" / "migrate" / "data";
}

std::vector<Row> must_rows(kernel::db::Connection& conn, std::string_view table) {
  auto r = rows(conn, table);
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// Every table converted in the order the entity reader goes, without its folder moves.
LocalSnapshot convert_database(kernel::db::Connection& conn) {
  constexpr std::pair<std::string_view, std::string_view> kMain[] = {
      {"WORKSPACE", "workspaces"}, {"FOLDER", "folders"}, {"PAGE", "pages"},   {"PROJECT", "projects"},
      {"SPRINT", "sprints"},       {"PROJECTTASK", "tasks"}, {"FORM", "forms"}};
  LocalSnapshot snapshot;
  HierarchyData hierarchy;
  for (const Row& row : must_rows(conn, "hierarchy_entity")) {
    if (auto id = text(row, {"id"})) hierarchy[*id] = text_or_null(row, {"additionaldata", "additionalData"});
  }
  MainRows main;
  for (const auto& [type, table] : kMain) {
    for (Row& row : must_rows(conn, table)) main.emplace_back(std::string(type), std::move(row));
  }
  NodeMap nodes;
  for (const auto& [type, row] : main) {
    auto id = text(row, {"id"});
    if (!id) continue;
    auto parent = type == "PROJECTTASK" ? text(row, {"parent_id", "parentId"}) : text(row, {"parentId", "parent_id"});
    nodes[*id] = Node{std::move(parent), text(row, {"root_id"}), type};
  }
  StatusMap statuses;
  std::vector<DictionaryRecord> dictionary;
  for (const DictionaryTable& table : kDictionaryTables) {
    for (const Row& row : must_rows(conn, table.table)) {
      if (auto record = convert_dictionary(table, row, statuses)) dictionary.push_back(std::move(*record));
    }
  }
  const LinkMap tags = *task_links(conn, "task_tags", "tag_id");
  const LinkMap performers = *task_links(conn, "task_performers", "performer_id");
  const ChildCounts children = child_task_counts(main);

  std::vector<OutputEntry> output;
  for (const auto& [type, row] : main) {
    auto id = text(row, {"id"});
    if (!id) continue;
    const auto parent = nodes[*id].parent;
    const bool workspace = type == "WORKSPACE";
    const std::string name = entity_name(row, type);
    Json data = convert_main({.row = row,
                              .type = type,
                              .id = *id,
                              .name = name,
                              .parent = parent,
                              .parent_type = workspace ? std::nullopt : parent_type_code(nodes, row, parent),
                              .workspace_id = workspace ? id : workspace_of(nodes, *id),
                              .nodes = nodes,
                              .hierarchy = hierarchy,
                              .statuses = statuses,
                              .tags = tags,
                              .performers = performers,
                              .child_counts = children,
                              .dictionary = dictionary},
                             snapshot);
    output.push_back({depth_of(nodes, *id), type, *id, std::move(data)});
  }
  for (DictionaryRecord& record : dictionary) {
    auto ws = workspace_of(nodes, record.parent_id);
    record.data["workspaceId"] = ws ? Json(*ws) : Json(nullptr);
    output.push_back({depth_of(nodes, record.parent_id) + 1, record.type, record.id, record.data});
  }
  convert_answers(must_rows(conn, "form_data"), nodes, form_controls(must_rows(conn, "forms")), snapshot);
  convert_attachments(must_rows(conn, "attachments"), nodes, snapshot, output);
  sort_output(output);
  std::set<std::pair<std::string, std::string>> kept;
  for (OutputEntry& e : output) {
    if (kept.emplace(e.type, e.id).second) snapshot.entities.push_back({e.type, e.id, std::move(e.data)});
  }
  return snapshot;
}

void expect_records(const std::vector<Record>& actual, const Json& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(actual[i].type + " " + actual[i].id);
    EXPECT_EQ(actual[i].type, expected[i][0]);
    EXPECT_EQ(actual[i].id, expected[i][1]);
    EXPECT_EQ(kernel::json::dump(actual[i].data), kernel::json::dump(expected[i][2]));
  }
}

TEST(LocalDbGolden, EveryEntityAndDetailAsWrittenDown) {
  const fs::path dir = fs::temp_directory_path() / ("q7-local-db-golden-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    test::LegacyDb db(dir / "local.sqlite", false);
    db.exec(test::kLegacyEntitySchema);
    db.exec(read_file(data_dir() / "local_db_golden.sql"));
    const LocalSnapshot snapshot = convert_database(db.conn());
    auto expected = kernel::json::parse(read_file(data_dir() / "local_db_golden.json"));
    ASSERT_TRUE(expected) << expected.error().message;

    expect_records(snapshot.entities, (*expected)["entities"]);
    expect_records(snapshot.details, (*expected)["details"]);
    std::vector<LocalFile> files;
    for (const Json& f : (*expected)["files"]) files.push_back({f[0].get<std::string>(), f[1].get<std::string>()});
    EXPECT_EQ(snapshot.files, files);
    EXPECT_EQ(Json(snapshot.notes), (*expected)["notes"]);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace q7::migrate::local_db
