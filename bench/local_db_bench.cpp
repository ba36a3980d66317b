// The earlier product's entity databases read and imported.
//
//  - 100,000 task rows (each with two tags, a performer and one of five status records) turned into
//    entity and detail JSON on one thread, beside `rows` alone reading the same table in the same run;
//    goal at least a quarter of the rows/s of reading them alone.
//  - A whole serverless database of 100,000 entity rows (workspaces, folders, pages, projects, sprints,
//    80,000 tasks with tags and performers, dictionaries, attachments; tests/support's generator):
//    `local_db::read` beside plain SQLite stepping every column of the same tables, goal at least a
//    quarter of the plain read's rows/s; and the whole `migrate_local` into a fresh store, goal under
//    20 s on two cores.
//
// Figures are printed, not asserted. Beside them, a SHA-256 of everything each conversion wrote (the
// converted tasks, and the whole snapshot of the serverless database), so that a change made for
// speed shows that the output stayed byte for byte the same.
#include "kernel/digest.h"
#include "migrate/local_db/converters.h"
#include "migrate/local_db/entities.h"
#include "migrate/local_db/reader.h"
#include "migrate/local_import.h"
#include "support/legacy_entity_fixture.h"
#include "support/legacy_fixture.h"
#include "sync/disk/disk.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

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

// Scratch folders made in this run, removed at its end.
std::vector<fs::path>& scratch() {
  static std::vector<fs::path> dirs;
  return dirs;
}

const fs::path& database() {
  static const fs::path file = [] {
    scratch().push_back(q7::bench::scratch_dir("local-db-bench"));
    const fs::path f = scratch().back() / "db-copy" / "local.sqlite";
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

// Median seconds of reading the task rows alone and of converting them, for the ratio printed at the end.
double g_rows_alone_s = 0;
double g_tasks_s = 0;
// SHA-256 of the last run's output of the two conversions.
std::string g_tasks_digest;
std::string g_snapshot_digest;

// Each record as type, id and text on a line of its own.
void dump_records(std::string& out, const std::vector<Record>& records) {
  for (const Record& r : records) {
    out += r.type;
    out += '\t';
    out += r.id;
    out += '\t';
    out += r.json;
    out += '\n';
  }
}

std::string snapshot_digest(const LocalSnapshot& s) {
  std::string out;
  for (const LocalWorkspace& w : s.workspaces) out += w.id + '\t' + w.name + '\n';
  dump_records(out, s.entities);
  dump_records(out, s.details);
  for (const LocalFile& f : s.files) out += f.attachment_id + '\t' + f.path.string() + '\n';
  for (const std::string& note : s.notes) out += note + '\n';
  out += s.old_user_id.value_or("-");
  return q7::kernel::sha256_hex(out);
}

void BM_RowsAlone(benchmark::State& state) {
  database();  // made before the clock starts
  std::size_t count = 0;
  g_rows_alone_s = q7::bench::timed_p50(state, [&] {
    db::Connection conn = open();
    auto tasks = rows(conn, "tasks");
    if (!tasks) state.SkipWithError("rows");
    count = tasks->size();
    benchmark::DoNotOptimize(tasks->data());
  }) / 1000;
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}

// The tasks read and converted the way one converter of a read does; none when a read failed.
std::optional<ConvertedBatch> convert_tasks() {
  db::Connection conn = open();
  auto cursor = TableCursor::open(conn, "tasks");
  auto status_rows = rows(conn, "item_statuses");
  auto tags = task_links(conn, "task_tags", "tag_id");
  auto performers = task_links(conn, "task_performers", "performer_id");
  if (!cursor || !status_rows || !tags || !performers) return std::nullopt;
  auto tasks = cursor->next_rows(kTasks);
  if (!tasks || !*tasks) return std::nullopt;
  StatusMap statuses;
  std::vector<DictionaryRecord> dictionary;
  for (const Row& row : *status_rows) {
    if (auto r = convert_dictionary(kDictionaryTables[0], row, statuses)) dictionary.push_back(std::move(*r));
  }
  MainRows main;
  main.reserve((*tasks)->row_count());
  for (std::size_t i = 0; i < (*tasks)->row_count(); ++i) main.emplace_back("PROJECTTASK", Row(*tasks, i));
  NodeMap nodes;
  nodes["ws1"] = Node{std::nullopt, std::nullopt, "WORKSPACE"};
  nodes["pr1"] = Node{std::string("ws1"), std::nullopt, "PROJECT"};
  for (const auto& [type, row] : main) {
    if (auto id = text(row, {"id"})) nodes[*id] = Node{text(row, {"parent_id", "parentId"}), text(row, {"root_id"}), type};
  }
  const ChildCounts children = child_task_counts(main);
  const HierarchyData hierarchy;
  const IdSet none;
  const MainContext context{.maps = {.nodes = nodes,
                                     .hierarchy = hierarchy,
                                     .statuses = statuses,
                                     .tags = *tags,
                                     .performers = *performers,
                                     .child_counts = children,
                                     .dictionary = dictionary},
                            .moved_folders = none,
                            .moved_tasks = none};
  // On this one thread, as one converter of a read does.
  ConvertedBatch converted;
  convert_main_rows(context, "PROJECTTASK", *tasks, converted);
  return converted;
}

void BM_TasksToEntityAndDetailJson(benchmark::State& state) {
  database();
  std::size_t count = 0;
  g_tasks_s = q7::bench::timed_p50(state, [&] {
    auto converted = convert_tasks();
    if (!converted) {
      state.SkipWithError("read");
      return;
    }
    count = converted->output.size();
    if (count != kTasks) state.SkipWithError("task count");
    benchmark::DoNotOptimize(converted->made.details.data());
  }) / 1000;
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
  // Once more for the digest, off the clock.
  if (auto last = convert_tasks()) {
    std::string out;
    for (const OutputEntry& e : last->output) out += std::to_string(e.depth) + '\t';
    dump_records(out, {last->output.begin(), last->output.end()});
    dump_records(out, last->made.details);
    g_tasks_digest = q7::kernel::sha256_hex(out);
  }
}

BENCHMARK(BM_RowsAlone)->Unit(benchmark::kMillisecond)->Iterations(3);
// Timed with the reads of the tables it needs, so the figure is what a reader of tasks gets.
BENCHMARK(BM_TasksToEntityAndDetailJson)->Unit(benchmark::kMillisecond)->Iterations(3);

// --- A whole serverless database -----------------------------------------------------------------

// Every fourth attachment has its file in the earlier product's "data" folder.
constexpr std::int64_t kFileEvery = 4;
constexpr std::size_t kFileBytes = 4096;

struct WholeDb {
  fs::path legacy;     // the earlier product's folder, with "local.sqlite" and "data"
  fs::path copy;       // a copy of the database in a "db-copy" folder, as the reader wants it
  fs::path work;       // stores and migration folders of the import runs
  std::int64_t rows = 0;
};

const WholeDb& whole_db() {
  static const WholeDb made = [] {
    WholeDb w;
    scratch().push_back(q7::bench::scratch_dir("local-db-whole-bench"));
    const fs::path root = scratch().back();
    w.legacy = root / "legacy";
    w.copy = root / "db-copy" / "local.sqlite";
    w.work = root / "work";
    const q7::test::LegacyEntityDbSizes sizes;
    {
      q7::test::LegacyFolder folder(w.legacy);
      q7::test::LegacyDb db(w.legacy / "local.sqlite", false);
      db.exec(q7::test::kLegacyEntitySchema);
      w.rows = q7::test::fill_legacy_entity_db(db, sizes);
      const std::string bytes(kFileBytes, 'x');
      for (std::int64_t i = 0; i < sizes.attachments; i += kFileEvery) {
        folder.data_file(fmt::format("file-{}.bin", i), bytes + std::to_string(i));
      }
    }
    fs::create_directories(w.copy.parent_path());
    fs::copy_file(w.legacy / "local.sqlite", w.copy);
    return w;
  }();
  return made;
}

// Median seconds of the two reads, for the ratio printed at the end.
double g_plain_s = 0;
double g_read_s = 0;

// Every table the reader reads, every row stepped and every column taken in its own kind.
void BM_PlainSqliteEveryColumn(benchmark::State& state) {
  const WholeDb& w = whole_db();
  constexpr std::string_view kTables[] = {
      "users",  "hierarchy_entity", "workspaces",    "folders",    "pages",     "projects",
      "sprints", "tasks",           "forms",         "forms",      "item_statuses", "task_types",
      "priorities", "tags",         "task_tags",     "task_performers", "form_data", "attachments"};
  std::uint64_t sum = 0;
  const double median = q7::bench::timed_p50(state, [&] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(w.copy.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      state.SkipWithError("open");
    }
    for (std::string_view table : kTables) {
      sqlite3_stmt* st = nullptr;
      const std::string sql = "SELECT * FROM \"" + std::string(table) + "\"";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) continue;  // a missing table
      const int columns = sqlite3_column_count(st);
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < columns; ++c) {
          switch (sqlite3_column_type(st, c)) {
            case SQLITE_INTEGER: sum += static_cast<std::uint64_t>(sqlite3_column_int64(st, c)); break;
            case SQLITE_FLOAT: sum += static_cast<std::uint64_t>(sqlite3_column_double(st, c)); break;
            case SQLITE_TEXT: {
              const unsigned char* text = sqlite3_column_text(st, c);
              sum += static_cast<std::uint64_t>(sqlite3_column_bytes(st, c)) + (text ? text[0] : 0);
              break;
            }
            case SQLITE_BLOB: {
              const void* blob = sqlite3_column_blob(st, c);
              sum += static_cast<std::uint64_t>(sqlite3_column_bytes(st, c)) + (blob ? 1 : 0);
              break;
            }
            default: break;
          }
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    benchmark::DoNotOptimize(sum);
  });
  g_plain_s = median / 1000;
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(w.rows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LocalDbRead(benchmark::State& state) {
  const WholeDb& w = whole_db();
  std::size_t entities = 0;
  const double median = q7::bench::timed_p50(state, [&] {
    auto snapshot = q7::migrate::local_db::read(w.copy, false);
    if (!snapshot) {
      state.SkipWithError(snapshot.error().message().c_str());
      return;
    }
    entities = snapshot->entities.size();
    benchmark::DoNotOptimize(snapshot->entities.data());
  });
  g_read_s = median / 1000;
  state.counters["entities"] = static_cast<double>(entities);
  // Once more for the digest, off the clock.
  if (auto last = q7::migrate::local_db::read(w.copy, false)) g_snapshot_digest = snapshot_digest(*last);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(w.rows), benchmark::Counter::kIsIterationInvariantRate);
}

// Copy, read, files, entities, roles, contents, details and page meeting records, into a fresh store.
void BM_MigrateLocal(benchmark::State& state) {
  const WholeDb& w = whole_db();
  namespace local_import = q7::migrate::local_import;
  int run = 0;
  std::uint64_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = w.work / std::to_string(run++);
    auto disk = q7::sync::disk::Disk::open(dir / "store");
    if (!disk) {
      state.SkipWithError(disk.error().message().c_str());
      break;
    }
    state.ResumeTiming();
    auto report = local_import::migrate_local(w.legacy, dir / "migration", *disk, "new-user");
    state.PauseTiming();
    if (!report || !*report) {
      state.SkipWithError(report ? "nothing imported" : report.error().message().c_str());
      break;
    }
    files = (*report)->files;
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(w.rows), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_PlainSqliteEveryColumn)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LocalDbRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MigrateLocal)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_rows_alone_s > 0 && g_tasks_s > 0) {
    fmt::print("{} task rows converted on one thread at {:.2f}x the rows/s of reading them alone (goal >= 0.25x)\n",
               kTasks, g_rows_alone_s / g_tasks_s);
  }
  if (g_plain_s > 0 && g_read_s > 0) {
    fmt::print("local_db::read at {:.2f}x the rows/s of plain SQLite stepping every column (goal >= 0.25x)\n",
               g_plain_s / g_read_s);
  }
  if (!g_tasks_digest.empty()) fmt::print("converted tasks: sha256 {}\n", g_tasks_digest);
  if (!g_snapshot_digest.empty()) fmt::print("serverless database snapshot: sha256 {}\n", g_snapshot_digest);
  for (const fs::path& dir : scratch()) fs::remove_all(dir);
  return 0;
}
