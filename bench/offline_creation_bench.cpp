// Offline creation and lookup by key (printed, never asserted), over a project of 10,000 tasks whose
// keys sit half in their entity data (tasks from the node) and half in their cached details (tasks
// made here): a task created in the project's sprint (placement, sort order, depth and key, with its
// recording) and GET /v1/project/task/{key} through the read dispatcher, each beside one indexed
// entity lookup alone in the same run (goal: each under 20 ms at p50).
#include "kernel/contracts.h"
#include "kernel/coro_sync.h"
#include "sync/api/dispatch.h"
#include "sync/disk/disk.h"
#include "sync/items/create.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>

namespace {

namespace fs = std::filesystem;
using q7::kernel::json::Json;
namespace store = q7::sync::store;

// The fill loop runs each batch to its full size, so kTasks has to stay a multiple of kBatch; here
// that makes ten transactions.
constexpr int kTasks = 10'000;
constexpr int kBatch = 1'000;

// Being noreturn, it lets callers use the result right after the check. std::abort runs no
// destructors, so the scratch folder stays on disk after a failure.
[[noreturn]] void fail(std::string_view what, const q7::sync::Error& e) {
  fmt::print(stderr, "{}: {}\n", what, e.message());
  std::abort();
}

// Every row lands in workspace w at version 1; the parent is the one link that varies, and it is
// empty for the workspace itself.
store::Entity row(std::string type, std::string id, Json data, std::optional<std::string> parent) {
  store::Entity e;
  e.entity_type = std::move(type);
  e.id = std::move(id);
  e.data = std::move(data);
  e.parent_id = std::move(parent);
  e.workspace_id = "w";
  e.version = 1;
  return e;
}

// The store that all three benchmarks share: one workspace, project and sprint, with kTasks tasks
// under the sprint.
struct World {
  fs::path dir = q7::bench::scratch_dir("offline-creation-bench");
  std::optional<q7::sync::disk::Disk> disk;
  q7::kernel::Watch<q7::sync::engine::Status> status{q7::sync::engine::Status{}};

  World() {
    auto opened = q7::sync::disk::Disk::open(dir / "acct");
    if (!opened) fail("store did not open", opened.error());
    disk.emplace(std::move(*opened));
    auto s = disk->store();
    auto fixed = s->with_tx([&](store::Tx& tx) -> store::Result<void> {
      // Parents go in before their children: w, then pr under it, then s1 under pr. The first put
      // that fails ends the fill with its error.
      for (const auto& e : {row("WORKSPACE", "w", Json{{"name", "W"}}, std::nullopt),
                            row("PROJECT", "pr", Json{{"name", "P"}, {"key", "ABC"}}, "w"),
                            row("SPRINT", "s1", Json{{"name", "S"}, {"order", 0}}, "pr")}) {
        if (auto ok = s->entities().put_remote_entity_tx(tx, e); !ok) return ok;
      }
      return s->entities().set_role_tx(tx, "w", "ADMIN");
    });
    if (!fixed) fail("fill failed", fixed.error());
    for (int start = 0; start < kTasks; start += kBatch) {
      auto done = s->with_tx([&](store::Tx& tx) -> store::Result<void> {
        for (int i = start; i < start + kBatch; ++i) {
          const std::string id = fmt::format("task-{:05}", i);
          const std::string key = fmt::format("ABC-{}", i + 1);
          // Even i keeps its key in the entity data, odd i only in the cached detail: task-00000
          // has ABC-1 in its data, task-00001 has ABC-2 in its detail.
          const bool from_node = i % 2 == 0;
          // sortOrder rises in steps of 65535 from 65535 itself; the last task gets 65535 * 10,000
          // = 655,350,000, which still fits a 32-bit int.
          Json data{{"title", fmt::format("Задача {}", i)},
                    {"projectId", "pr"},
                    {"sprintId", "s1"},
                    {"parentType", 4},
                    {"sortOrder", 65535 * (i + 1)},
                    {"description", std::string(600, 'x')}};
          if (from_node) data["key"] = key;
          if (auto ok = s->entities().put_remote_entity_tx(tx, row("PROJECTTASK", id, data, "s1")); !ok) return ok;
          // Every task gets a detail, so the two halves differ only in where the key sits.
          Json detail{{"id", id}, {"title", data["title"]}, {"description", std::string(600, 'x')}};
          if (!from_node) detail["key"] = key;
          if (auto ok = s->caches().put_detail_tx(tx, "PROJECTTASK", id, 1, detail); !ok) return ok;
        }
        return {};
      });
      if (!done) fail("fill failed", done.error());
    }
  }
  // The disk is closed before its folder is removed. The error code keeps a failed removal from
  // throwing out of the destructor.
  ~World() {
    disk.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Filled on the first call, which each benchmark makes ahead of its timed loop. Tasks that
// BM_CreateTask adds remain for the benchmarks that run after it.
World& world() {
  static World w;
  return w;
}

// Medians in milliseconds, handed from the benchmarks to the summary in main. One that did not run
// leaves its 0 there.
double g_create = 0;
double g_by_key = 0;
double g_lookup = 0;

// Times a single call in milliseconds on the steady clock, which a change of the system time does
// not move.
template <class F>
double timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CreateTask(benchmark::State& state) {
  auto& w = world();
  const std::string body = R"({"parentId":"s1","title":"Новая"})";
  std::vector<double> samples;
  for (auto _ : state) {
    samples.push_back(timed([&] {
      auto made = q7::sync::items::create(*w.disk, "PROJECTTASK", {}, body);
      // Aborting on anything but 200 keeps a quick refusal from passing as a quick creation.
      if (!made || made->status != 200) std::abort();
      benchmark::DoNotOptimize(made);
    }));
  }
  g_create = q7::bench::p50(samples);
  state.counters["p50_ms"] = g_create;
}
// The count is fixed because each iteration adds a task to the sprint: 100 of them grow the store
// by one percent at most.
BENCHMARK(BM_CreateTask)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_TaskByKeyPath(benchmark::State& state) {
  auto& w = world();
  q7::sync::api::SyncHandle h{*w.disk, std::make_shared<q7::kernel::Notify>(), w.status.subscribe()};
  std::vector<double> samples;
  std::size_t round = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 10,000, so the walk jumps about and repeats no task within 10,000
    // rounds: rounds 0, 1, 2 ask for abc-1, abc-7920, abc-5839. As 7919 is odd, rounds alternate
    // between keys in the entity data and keys in the detail. The stored keys say ABC, so a 200
    // also needs a match that ignores case.
    const std::string uri = fmt::format("/v1/project/task/abc-{}", (round++ * 7919) % kTasks + 1);
    samples.push_back(timed([&] {
      // Opening the read scope is inside the timed part, as is parsing the target.
      auto answer = w.disk->store()->reading([&](const store::ReadScope& scope) {
        return q7::sync::api::offline_read(h, scope, q7::kernel::RequestCtx{}, "GET", q7::kernel::Target(uri));
      });
      if (!answer || answer->status != 200) std::abort();
      benchmark::DoNotOptimize(answer);
    }));
  }
  g_by_key = q7::bench::p50(samples);
  state.counters["p50_ms"] = g_by_key;
}
BENCHMARK(BM_TaskByKeyPath)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_EntityAlone(benchmark::State& state) {
  auto s = world().disk->store();
  std::vector<double> samples;
  std::size_t round = 0;
  for (auto _ : state) {
    // The same walk as BM_TaskByKeyPath without the + 1, since ids count from 0 and keys from 1:
    // round 1 reads task-07919, whose key is ABC-7920.
    const std::string id = fmt::format("task-{:05}", (round++ * 7919) % kTasks);
    samples.push_back(timed([&] {
      auto e = s->entities().entity("PROJECTTASK", id);
      // The first test catches a failed read, the second a row that is not there.
      if (!e || !*e) std::abort();
      benchmark::DoNotOptimize(e);
    }));
  }
  g_lookup = q7::bench::p50(samples);
  state.counters["p50_ms"] = g_lookup;
}
BENCHMARK(BM_EntityAlone)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // World is a static, so its folder is removed only after main returns, once the summary is
  // printed.
  if (!q7::bench::run_benchmarks(argc, argv)) return 1;
  fmt::print(
      "over {} tasks: task created in the project p50 {:.3f} ms, GET /v1/project/task/{{key}} p50 {:.3f} ms, "
      "one indexed entity lookup alone p50 {:.3f} ms (goal: each under 20 ms)\n",
      kTasks, g_create, g_by_key, g_lookup);
  return 0;
}
