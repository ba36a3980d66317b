// 100,000 task rows of an earlier entity database (each with two tags, a performer and one of five
// status records) turned into entity and detail JSON, beside `rows` alone reading the same table in
// the same run. The goal is the conversion at no less than a quarter of the bare read's rows/s.
// Figures are printed, not asserted.
#include "migrate/local_db/entities.h"
#include "support/legacy_entity_fixture.h"
#include "support/legacy_fixture.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
namespace db = q7::kernel::db;
using namespace q7::migrate::local_db;

constexpr int kTasks = 100'000;

constexpr std::string_view kFill = R"sql(
BEGIN;
INSERT INTO workspaces(id, name) VALUES('ws1', 'Рабочее');
INSERT INTO projects(id, name, parentId) VALUES('pr1', 'Проект', 'ws1');
INSERT INTO item_statuses(id, parentId, name, group_name) VALUES
  ('st0','pr1','Новая','new'), ('st1','pr1','В работе','In Progress'), ('st2','pr1','На проверке',NULL),
  ('st3','pr1','Готово','done'), ('st4','pr1','Отклонена','rejected');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO tasks(id, title, parent_id, project_id, description, pr_status, dueDate, due_date_has_time, estimated,
  sort_order, key_value, author_id, createdAt, updatedAt, is_deleted, version)
SELECT 'task-' || i, 'Задача номер ' || i, CASE WHEN i % 10 = 0 THEN 'pr1' ELSE 'task-' || (i - i % 10) END, 'pr1',
  'Описание задачи, достаточно длинное для настоящих данных ' || i, 'st' || (i % 5), '2024-03-05 10:00:00', 'true',
  i % 40, i, 'PRJ-' || i, 'u1', 1700000000000 + i, '2024-01-02T03:04:05Z', 0, 1 + i % 7 FROM n;
INSERT INTO task_tags SELECT id, 'tag-' || (rowid % 20) FROM tasks;
INSERT INTO task_tags SELECT id, 'tag-' || (rowid % 7) FROM tasks;
INSERT INTO task_performers SELECT id, 'user-' || (rowid % 50) FROM tasks;
COMMIT;
)sql";

const fs::path& database() {
  static const fs::path file = [] {
    const fs::path f = q7::bench::scratch_dir("local-db-bench") / "db-copy" / "local.sqlite";
    q7::test::LegacyDb db(f, false);
    db.exec(q7::test::kLegacyEntitySchema);
    db.exec(kFill);
    return f;
  }();
  return file;
}

db::Connection open() {
  db::OpenOptions options;
  options.read_only = true;
  options.create = false;
  options.uri = false;
  options.standard_pragmas = false;
  return std::move(*db::Connection::open(database().string(), options));
}

void BM_RowsAlone(benchmark::State& state) {
  std::size_t count = 0;
  for (auto _ : state) {
    db::Connection conn = open();
    auto tasks = rows(conn, "tasks");
    if (!tasks) state.SkipWithError("rows");
    count = tasks->size();
    benchmark::DoNotOptimize(tasks->data());
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TasksToEntityAndDetailJson(benchmark::State& state) {
  std::size_t count = 0;
  for (auto _ : state) {
    db::Connection conn = open();
    auto tasks = rows(conn, "tasks");
    auto status_rows = rows(conn, "item_statuses");
    auto tags = task_links(conn, "task_tags", "tag_id");
    auto performers = task_links(conn, "task_performers", "performer_id");
    if (!tasks || !status_rows || !tags || !performers) state.SkipWithError("read");
    StatusMap statuses;
    std::vector<DictionaryRecord> dictionary;
    for (const Row& row : *status_rows) {
      if (auto r = convert_dictionary(kDictionaryTables[0], row, statuses)) dictionary.push_back(std::move(*r));
    }
    MainRows main;
    main.reserve(tasks->size());
    for (Row& row : *tasks) main.emplace_back("PROJECTTASK", std::move(row));
    NodeMap nodes;
    nodes["ws1"] = Node{std::nullopt, std::nullopt, "WORKSPACE"};
    nodes["pr1"] = Node{std::string("ws1"), std::nullopt, "PROJECT"};
    for (const auto& [type, row] : main) {
      if (auto id = text(row, {"id"})) nodes[*id] = Node{text(row, {"parent_id", "parentId"}), text(row, {"root_id"}), type};
    }
    const ChildCounts children = child_task_counts(main);
    const HierarchyData hierarchy;
    LocalSnapshot snapshot;
    std::vector<OutputEntry> output;
    output.reserve(main.size());
    for (const auto& [type, row] : main) {
      auto id = text(row, {"id"});
      const auto parent = nodes[*id].parent;
      const std::string name = entity_name(row, type);
      Json data = convert_main({.row = row,
                                .type = type,
                                .id = *id,
                                .name = name,
                                .parent = parent,
                                .parent_type = parent_type_code(nodes, row, parent),
                                .workspace_id = workspace_of(nodes, *id),
                                .nodes = nodes,
                                .hierarchy = hierarchy,
                                .statuses = statuses,
                                .tags = *tags,
                                .performers = *performers,
                                .child_counts = children,
                                .dictionary = dictionary},
                               snapshot);
      output.push_back({depth_of(nodes, *id), type, std::move(*id), std::move(data)});
    }
    count = output.size();
    if (count != kTasks) state.SkipWithError("task count");
    benchmark::DoNotOptimize(snapshot.details.data());
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_RowsAlone)->Unit(benchmark::kMillisecond)->Iterations(3);
// Timed with the reads of the tables it needs, so the figure is what a reader of tasks gets.
BENCHMARK(BM_TasksToEntityAndDetailJson)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(database().parent_path().parent_path());
  return 0;
}
