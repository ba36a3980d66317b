// Local store figures (printed, never asserted):
//  - writing 100,000 node entities of about 2 KB of JSON in pages of 200 through the store's node
//    write, beside plain SQLite inserts of the same rows into the same schema (goal: at least half
//    the plain rate);
//  - p50 of reading one entity by id, and of listing 1,000 children of one parent.
#include "bench_support.h"
#include "kernel/db.h"
#include "kernel/json.h"
#include "kernel/text.h"
#include "sync/store/store.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>

namespace {

namespace fs = std::filesystem;
using q7::kernel::json::Json;
using q7::sync::store::Entity;
using q7::sync::store::Store;

// kEntities has to stay a multiple of both numbers below. write_all and the plain insert index
// whole pages without a bounds check (100,000 / 200 = 500 transactions), and the listing benchmark
// expects every one of the 100 parents to have exactly 1,000 children.
constexpr int kEntities = 100'000;
constexpr int kPage = 200;
constexpr int kChildrenPerParent = 1'000;

// The folder is made on the first call and remembered, so all benchmarks and the clean-up in main
// see the same path.
fs::path bench_dir() {
  static const fs::path dir = q7::bench::scratch_dir("store-bench");
  return dir;
}

// Integer division groups neighbouring rows: 0 to 999 belong to folder-000, and 99,999 belongs to
// folder-099.
std::string parent_of(int i) {
  return fmt::format("folder-{:03}", i / kChildrenPerParent);
}
std::string id_of(int i) {
  return fmt::format("page-{:06}", i);
}

Entity make_entity(int i) {
  Entity e;
  e.entity_type = "PAGE";
  e.id = id_of(i);
  e.workspace_id = "ws-1";
  e.parent_id = parent_of(i);
  e.version = i + 1;
  std::string text;
  // size() counts bytes, and Cyrillic letters take two each in UTF-8. The loop stops at the first
  // paragraph that reaches 1700, so the text overshoots by less than one paragraph; the other
  // fields bring the JSON to about 2 KB.
  while (text.size() < 1700)
    text += fmt::format("Абзац {} страницы {} с текстом для проверки. ", text.size(), i);
  e.data = Json{{"id", e.id},
                {"name", fmt::format("Страница номер {}", i)},
                {"parentId", *e.parent_id},
                {"workspaceId", *e.workspace_id},
                {"version", i + 1},
                {"createdAt", 1700000000000 + i},
                {"updatedAt", 1700000000000 + 2 * i},
                {"tags", Json::array({"a", "b", fmt::format("t{}", i % 17)})},
                {"content", text}};
  return e;
}

// Built once, on the first call, and then shared. The write benchmarks call this before their
// clocks start, so making the rows is not measured.
std::vector<Entity>& entities() {
  static std::vector<Entity> all = [] {
    std::vector<Entity> v;
    v.reserve(kEntities);
    for (int i = 0; i < kEntities; ++i) v.push_back(make_entity(i));
    return v;
  }();
  return all;
}

// The two rates outlive their benchmarks so that main can print the ratio; g_store hands the
// filled store from the node write to the read benchmarks.
double g_node_rate = 0;
double g_plain_rate = 0;
std::shared_ptr<Store> g_store;

// Removes the whole folder, not just sync.db, so SQLite's side files go with it. A store still
// open under the same name must be released first.
std::shared_ptr<Store> open_fresh(const std::string& name) {
  auto path = bench_dir() / name / "sync.db";
  fs::remove_all(path.parent_path());
  auto store = Store::open(path);
  if (!store) {
    fmt::print(stderr, "store did not open: {}\n", store.error().message());
    std::abort();
  }
  return *store;
}

void write_all(Store& store) {
  const auto& all = entities();
  for (int start = 0; start < kEntities; start += kPage) {
    // One transaction for each page of 200. The first failing row ends the lambda with its error,
    // and a failed page aborts the run, so no rate is ever computed from a partial write.
    auto done = store.with_tx([&](q7::sync::store::Tx& tx) -> q7::sync::store::Result<void> {
      for (int i = start; i < start + kPage; ++i) {
        if (auto ok = store.entities().put_remote_entity_tx(tx, all[static_cast<std::size_t>(i)]); !ok) return ok;
      }
      return {};
    });
    if (!done) {
      fmt::print(stderr, "node write failed: {}\n", done.error().message());
      std::abort();
    }
  }
}

void BM_NodeWrite(benchmark::State& state) {
  entities();
  for (auto _ : state) {
    state.PauseTiming();
    // Lets go of the store kept from an earlier pass before open_fresh deletes the folder it lives
    // in.
    g_store.reset();
    auto store = open_fresh("node");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    write_all(*store);
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_node_rate = kEntities / secs;
    state.PauseTiming();
    // Keeps the filled store for the read benchmarks, which then need not write the rows again.
    g_store = std::move(store);
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = g_node_rate;
}
// One iteration is fixed because a single pass already writes all 100,000 rows.
BENCHMARK(BM_NodeWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same rows, already serialised and named, with one prepared INSERT into the same schema.
void BM_PlainInsert(benchmark::State& state) {
  const auto& all = entities();
  // Both lists run parallel to the entities: element k holds the JSON and the lower-cased name of
  // row k.
  std::vector<std::string> texts;
  std::vector<std::string> names;
  texts.reserve(all.size());
  names.reserve(all.size());
  for (const auto& e : all) {
    texts.push_back(q7::kernel::json::dump(e.data));
    names.push_back(q7::kernel::text::to_lower(e.data["name"].get<std::string>()));
  }
  for (auto _ : state) {
    state.PauseTiming();
    { open_fresh("plain"); }  // the same schema and settings as the store's
    // The pointer from open_fresh is dropped at the end of its own statement, so the inserts go
    // through this separate connection to the file it left behind.
    auto conn = q7::kernel::db::Connection::open((bench_dir() / "plain" / "sync.db").native(),
                                                 q7::kernel::db::OpenOptions{.standard_pragmas = true});
    (void)conn->exec("PRAGMA foreign_keys=ON");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (int start = 0; start < kEntities; start += kPage) {
      (void)conn->exec("BEGIN");
      // Prepared once per page and reused for its 200 rows, inside the measured time. Eight values
      // fill eleven columns: ?7 supplies both data and server_data, while deleted and local_dirty
      // are constant zeros.
      auto st = conn->prepare(
          "INSERT INTO "
          "entities(entity_type,id,workspace_id,parent_id,name_lc,version,data,deleted,local_dirty,"
          "updated_at,server_data) VALUES(?1,?2,?3,?4,?5,?6,?7,0,0,?8,?7)");
      for (int i = start; i < start + kPage; ++i) {
        const auto& e = all[static_cast<std::size_t>(i)];
        const auto k = static_cast<std::size_t>(i);
        auto ok = st->execute(e.entity_type, e.id, e.workspace_id, e.parent_id, names[k], e.version, texts[k],
                              std::int64_t{1700000000000});
        if (!ok) std::abort();
      }
      (void)conn->exec("COMMIT");
    }
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_plain_rate = kEntities / secs;
  }
  state.counters["rows_per_s"] = g_plain_rate;
}
BENCHMARK(BM_PlainInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reuses the store left by the node write. If that benchmark was filtered out, the rows are
// written here, before the caller takes its first sample.
Store& filled_store() {
  if (!g_store) {
    g_store = open_fresh("node");
    write_all(*g_store);
  }
  return *g_store;
}

void BM_ReadById(benchmark::State& state) {
  auto& store = filled_store();
  // The fixed seed gives the same sequence of ids in every run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kEntities - 1);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto id = id_of(pick(rng));
    // The clock starts after the id is formatted, so a sample covers just the lookup.
    const auto t0 = std::chrono::steady_clock::now();
    auto e = store.entities().entity("PAGE", id);
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    // Two checks are needed: the first catches a failed read, the second a read that found no such
    // row.
    if (!e || !*e) std::abort();
    benchmark::DoNotOptimize(e);
  }
  state.counters["p50_us"] = q7::bench::p50(samples);
}
BENCHMARK(BM_ReadById)->Iterations(20'000)->Unit(benchmark::kMicrosecond);

void BM_ListChildren(benchmark::State& state) {
  auto& store = filled_store();
  std::vector<double> samples;
  int round = 0;
  for (auto _ : state) {
    // Steps through the parents in turn and wraps after 100: round 101 gives 1 * 1,000, which is
    // folder-001. The 200 iterations therefore visit each parent twice.
    const auto parent = parent_of((round++ % (kEntities / kChildrenPerParent)) * kChildrenPerParent);
    const auto t0 = std::chrono::steady_clock::now();
    auto list = store.entities().children("PAGE", parent);
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    // A short or overlong list would make the timing meaningless, so the exact count is required.
    if (!list || list->size() != static_cast<std::size_t>(kChildrenPerParent)) std::abort();
    benchmark::DoNotOptimize(list);
  }
  state.counters["p50_us"] = q7::bench::p50(samples);
}
BENCHMARK(BM_ListChildren)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!q7::bench::run_benchmarks(argc, argv)) return 1;
  // A rate stays 0 when its benchmark was filtered out, so the comparison is printed only if both
  // ran. For example, 30,000 against 50,000 rows/s prints 60%.
  if (g_node_rate > 0 && g_plain_rate > 0) {
    fmt::print("node write: {:.0f} rows/s, plain insert: {:.0f} rows/s, ratio {:.0f}% (goal: at least 50%)\n",
               g_node_rate, g_plain_rate, 100.0 * g_node_rate / g_plain_rate);
  }
  // The global would otherwise hold the store until after main, so it is released before its
  // folder is deleted. The error_code overload keeps a failed removal from throwing.
  g_store.reset();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
