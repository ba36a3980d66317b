// Operation queue figures (printed, never asserted):
//  - 10,000 changes on 1,000 entities recorded through the queue (changes per second);
//  - one full cycle of ready -> claim -> done for 10,000 operations, settled in batches of 100 as the
//    sync engine does (operations per second);
//  - adopting the node's ids for 200 creations (in two batches of 100) in a store of 100,000 entities
//    of about 2 KB of JSON, with 1,000 unsent children referring to them (goal: under 2 s for the 200);
//    beside it, the cost of one creation settled alone, which scans the entities once per id.
#include "bench_support.h"
#include "kernel/json.h"
#include "sync/store/queue.h"
#include "sync/store/store.h"
#include "sync/store_access.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using q7::kernel::json::Json;
using q7::sync::store::Change;
using q7::sync::store::DoneOp;
using q7::sync::store::Entity;
using q7::sync::store::Operation;
using q7::sync::store::Store;
using q7::sync::test::main_conn;

// Ten changes fall on each changed entity (10,000 / 1,000), so most changes meet an entity that
// already has one in the queue.
constexpr int kChanges = 10'000;
constexpr int kChangedEntities = 1'000;
constexpr int kCycleOps = 10'000;
constexpr std::size_t kBatch = 100;
constexpr int kBigStore = 100'000;
constexpr int kCreations = 200;
constexpr int kChildrenPerCreation = 5;
// How many creations are settled singly; the cost of all 200 is extrapolated from these three.
constexpr int kAlone = 3;

// The static makes scratch_dir run once, at the first call. The stores sit side by side under that
// one folder, so main can remove them with a single call.
fs::path bench_dir() {
  static const fs::path dir = q7::bench::scratch_dir("queue-bench");
  return dir;
}

// Ends the process through abort, so neither destructors nor main's removal of the scratch folder
// run; callers can use a result right after the check.
[[noreturn]] void fail(std::string_view what, const q7::sync::Error& e) {
  fmt::print(stderr, "{}: {}\n", what, e.message());
  std::abort();
}

std::shared_ptr<Store> open_at(const fs::path& path) {
  auto store = Store::open(path);
  if (!store) fail("store did not open", store.error());
  return *store;
}

// Clears the named folder first, so a repeated pass never starts with the entities or queued
// operations of the one before.
std::shared_ptr<Store> open_fresh(const std::string& name) {
  fs::remove_all(bench_dir() / name);
  return open_at(bench_dir() / name / "sync.db");
}

using q7::bench::seconds_since;

Change make_change(Operation op, std::string type, std::string id, Json data) {
  Change c;
  c.operation = op;
  c.entity_type = std::move(type);
  c.entity_id = std::move(id);
  c.data = std::move(data);
  c.workspace_id = "ws-1";
  return c;
}

void enqueue(Store& store, Change c) {
  if (auto done = store.queue().enqueue(std::move(c)); !done) fail("enqueue", done.error());
}

// A page as if received from the node. Pages are grouped by thousands: i = 12345 gives page-012345
// under folder-012. These parents lack the "local-" prefix, so the check in BM_AdoptIds does not
// count them.
Entity node_entity(int i, std::size_t text_bytes) {
  Entity e;
  e.entity_type = "PAGE";
  e.id = fmt::format("page-{:06}", i);
  e.workspace_id = "ws-1";
  e.parent_id = fmt::format("folder-{:03}", i / 1000);
  e.version = 1;
  // The size is in bytes, and a Cyrillic letter takes two in UTF-8. The loop stops at the first
  // sentence that reaches text_bytes, so the text may run over by part of a sentence.
  std::string text;
  while (text.size() < text_bytes) text += fmt::format("Абзац {} страницы {} с текстом. ", text.size(), i);
  e.data = Json{{"id", e.id},
                {"name", fmt::format("Страница {}", i)},
                {"parentId", *e.parent_id},
                {"content", text},
                {"createdAt", 1700000000000 + i},
                {"workspaceId", "ws-1"},
                {"tags", Json::array({"a", "b", fmt::format("t{}", i % 17)})}};
  return e;
}

// Writes in transactions of 500 entities, the last one cut short by the min: 1,000 entities take
// two transactions and 100,000 take 200. An error from one entity leaves the lambda at once and
// ends the run.
void put_node_entities(Store& store, int count, std::size_t text_bytes) {
  for (int start = 0; start < count; start += 500) {
    auto done = store.with_tx([&](q7::sync::store::Tx& tx) -> q7::sync::store::Result<void> {
      for (int i = start; i < std::min(count, start + 500); ++i) {
        if (auto ok = store.entities().put_remote_entity_tx(tx, node_entity(i, text_bytes)); !ok) return ok;
      }
      return {};
    });
    if (!done) fail("node write", done.error());
  }
}

// --- Recording changes ----------------------------------------------------------------------------

double g_record_rate = 0;

void BM_RecordChanges(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_fresh("record");
    // Writes page-000000 to page-000999, exactly the ids that the updates below name.
    put_node_entities(*store, kChangedEntities, 900);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kChanges; ++i) {
      // Walks round the entities, so changes 0, 1000, 2000 and so on all update page-000000 and
      // two changes to one page are never adjacent.
      const int n = i % kChangedEntities;
      enqueue(*store, make_change(Operation::Update, "PAGE", fmt::format("page-{:06}", n),
                                  Json{{"name", fmt::format("Правка {}", i)}, {"n", i}}));
    }
    g_record_rate = kChanges / seconds_since(t0);
  }
  state.counters["changes_per_s"] = g_record_rate;
}
// One iteration, since a pass is already a workload of thousands of operations with costly setup;
// the library would otherwise choose the count itself.
BENCHMARK(BM_RecordChanges)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- One cycle of the queue -----------------------------------------------------------------------

double g_cycle_rate = 0;

void BM_ReadyClaimDone(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_fresh("cycle");
    // Each operation gets its own page, so no two concern the same entity and exactly kCycleOps
    // should come out settled.
    for (int i = 0; i < kCycleOps; ++i)
      enqueue(*store, make_change(Operation::Update, "PAGE", fmt::format("page-{:06}", i), Json{{"n", i}}));
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    int settled = 0;
    for (;;) {
      // The clock is read anew for each batch. The loop ends when nothing is ready, after 100 full
      // batches if every claim succeeds.
      auto ready = store->queue().ready_ops(q7::sync::store::now_ms(), kBatch);
      if (!ready) fail("ready", ready.error());
      if (ready->empty()) break;
      std::vector<DoneOp> done;
      for (const auto& op : *ready) {
        auto claimed = store->queue().claim(op.seq);
        if (!claimed) fail("claim", claimed.error());
        if (*claimed) done.push_back(DoneOp{.version = 2, .seq = op.seq, .sent = op.data});
      }
      if (auto ok = store->queue().mark_done_many(done); !ok) fail("done", ok.error());
      settled += static_cast<int>(done.size());
    }
    g_cycle_rate = settled / seconds_since(t0);
    // A rate over fewer operations would not be comparable, so a queue that runs dry early or a
    // refused claim stops the run.
    if (settled != kCycleOps) std::abort();
  }
  state.counters["ops_per_s"] = g_cycle_rate;
}
BENCHMARK(BM_ReadyClaimDone)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- Adopting node ids in a big store -------------------------------------------------------------

double g_adopt_secs = 0;
// Seconds per creation, already divided by kAlone, whereas g_adopt_secs is the total for all 200.
double g_alone_secs = 0;

// 100,000 node entities of about 2 KB, 200 unsent creations of folders and 1,000 unsent pages under
// them; built once and copied for each measurement.
const fs::path& big_store_file() {
  static const fs::path file = [] {
    auto store = open_fresh("big");
    put_node_entities(*store, kBigStore, 1750);
    for (int f = 0; f < kCreations; ++f) {
      const auto folder = fmt::format("local-folder-{:03}", f);
      enqueue(*store,
              make_change(Operation::Create, "FOLDER", folder, Json{{"name", fmt::format("Папка {}", f)}}));
      for (int c = 0; c < kChildrenPerCreation; ++c) {
        enqueue(*store, make_change(Operation::Create, "PAGE", fmt::format("local-page-{:03}-{}", f, c),
                                    Json{{"name", "Новая"}, {"parentId", folder}}));
      }
    }
    // Lets go of the store before the path is handed out: big_store_copy copies only sync.db, and
    // an open database may keep recent writes outside its main file.
    store.reset();
    return bench_dir() / "big" / "sync.db";
  }();
  return file;
}

// Settling uses up the unsent creations, so each measurement needs its own copy. The folder is
// made by hand because copy_file does not create missing directories.
std::shared_ptr<Store> big_store_copy() {
  const auto dir = bench_dir() / "big-copy";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(big_store_file(), dir / "sync.db");
  return open_at(dir / "sync.db");
}

// Picks the folder creations and skips the pages under them. The check in BM_AdoptIds expects an
// empty list after settling, so it relies on ops() leaving out settled operations.
std::vector<std::int64_t> creation_seqs(Store& store) {
  std::vector<std::int64_t> seqs;
  auto ops = store.queue().ops();
  if (!ops) fail("ops", ops.error());
  for (const auto& op : *ops) {
    if (op.entity_type == "FOLDER") seqs.push_back(op.seq);
  }
  return seqs;
}

// Runs `settle(store, seqs)` on a fresh copy of the big store and returns the seconds it took; `check`
// (untimed) looks at the result.
template <class F, class C>
double time_on_big_copy(benchmark::State& state, F&& settle, C&& check) {
  // Must be entered with the benchmark's timer running and leaves it running. Copying, opening and
  // looking up the seqs stay outside both that timer and the separate clock around settle.
  state.PauseTiming();
  auto store = big_store_copy();
  const auto seqs = creation_seqs(*store);
  state.ResumeTiming();
  const auto t0 = std::chrono::steady_clock::now();
  settle(*store, seqs);
  const double secs = seconds_since(t0);
  state.PauseTiming();
  check(*store);
  store.reset();
  state.ResumeTiming();
  return secs;
}

void BM_AdoptIds(benchmark::State& state) {
  // Builds the big store before the loop starts the timer; inside the loop only the copy is made.
  big_store_file();
  for (auto _ : state) {
    auto settle = [](Store& store, const std::vector<std::int64_t>& seqs) {
      // With 200 seqs the batches start at 0 and 100. The index i runs on across them, so the ids
      // srv-0 to srv-199 are all distinct.
      for (std::size_t start = 0; start < seqs.size(); start += kBatch) {
        std::vector<DoneOp> done;
        for (std::size_t i = start; i < std::min(seqs.size(), start + kBatch); ++i)
          done.push_back(DoneOp{.version = 1, .server_id = fmt::format("srv-{}", i), .seq = seqs[i]});
        if (auto ok = store.queue().mark_done_many(done); !ok) fail("done", ok.error());
      }
    };
    // Every child now names its parent by the node's id, in its row and in its operation.
    auto check = [](Store& store) {
      // The quote before local-folder- ties the match to the start of a JSON string, such as a
      // parentId of "local-folder-007". Settled operations are excluded, as they may still hold
      // the old id.
      auto still = main_conn(store)->query_one<std::int64_t>(
          "SELECT (SELECT count(*) FROM entities WHERE data LIKE '%\"local-folder-%') + "
          "(SELECT count(*) FROM ops WHERE state<>'done' AND data LIKE '%\"local-folder-%')");
      if (!still || *still != 0 || !creation_seqs(store).empty()) std::abort();
    };
    g_adopt_secs = time_on_big_copy(state, settle, check);
  }
  state.counters["secs_for_200"] = g_adopt_secs;
}
BENCHMARK(BM_AdoptIds)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AdoptOneAtATime(benchmark::State& state) {
  big_store_file();
  for (auto _ : state) {
    auto settle = [](Store& store, const std::vector<std::int64_t>& seqs) {
      for (int i = 0; i < kAlone; ++i) {
        auto ok =
            store.queue().mark_done(seqs[static_cast<std::size_t>(i)], fmt::format("srv-{}", i), 1, std::nullopt);
        if (!ok) fail("done", ok.error());
      }
    };
    // The check is empty because only three of the 200 folders get a node id; the children of the
    // others rightly keep their local parent.
    g_alone_secs = time_on_big_copy(state, settle, [](Store&) {}) / kAlone;
  }
  state.counters["secs_per_creation"] = g_alone_secs;
}
BENCHMARK(BM_AdoptOneAtATime)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!q7::bench::run_benchmarks(argc, argv)) return 1;
  // A figure still at zero means its benchmark did not run, for example when a filter left it out,
  // so its line is skipped.
  if (g_record_rate > 0)
    fmt::print("recording: {:.0f} changes/s ({} changes on {} entities)\n", g_record_rate, kChanges,
               kChangedEntities);
  if (g_cycle_rate > 0)
    fmt::print("ready -> claim -> done: {:.0f} operations/s ({} operations)\n", g_cycle_rate, kCycleOps);
  if (g_adopt_secs > 0)
    fmt::print("adopting node ids: {:.2f} s for {} creations in {} entities (goal: under 2 s)\n",
               g_adopt_secs, kCreations, kBigStore);
  if (g_alone_secs > 0)
    fmt::print("one creation settled alone: {:.3f} s ({:.1f} s for {} one by one)\n", g_alone_secs,
               g_alone_secs * kCreations, kCreations);
  // The error_code overload keeps a failed removal from throwing after the figures are printed.
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
