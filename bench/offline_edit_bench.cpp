// Offline edit figures (printed, never asserted): one page edit recorded through the replay of a
// recorded write (body, before copy, role check, queued operation, cached detail and row in one
// transaction) with 10,000 operations already queued, beside the same replay on a queue that starts
// empty, in the same run (goal: under 5 ms at p50 with the full queue).
#include "kernel/contracts.h"
#include "kernel/coro_sync.h"
#include "sync/api/edits.h"
#include "sync/disk/disk.h"
#include "sync/engine/status.h"
#include "sync/store/queue.h"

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

constexpr int kQueued = 10'000;
// Both the number of stored pages and the number of timed edits per account.
constexpr int kPages = 2'000;
constexpr int kBatch = 1'000;

// Ends the program when a fill step fails, so no figure comes from a half-filled account.
void check(const store::Result<void>& r, std::string_view what) {
  if (!r) {
    fmt::print(stderr, "{} failed: {}\n", what, r.error().message());
    std::abort();
  }
}

// One store with its own folder and handle. handle is built from disk and status and therefore
// declared after them, so it is also destroyed before them.
struct Account {
  fs::path dir;
  std::optional<q7::sync::disk::Disk> disk;
  q7::kernel::Watch<q7::sync::engine::Status> status{q7::sync::engine::Status{}};
  std::optional<q7::sync::api::SyncHandle> handle;

  Account(const fs::path& base, std::string_view name, int queued) : dir(base / name) {
    auto opened = q7::sync::disk::Disk::open(dir);
    if (!opened) std::abort();
    disk.emplace(std::move(*opened));
    auto s = disk->store();
    check(s->with_tx([&](store::Tx& tx) -> store::Result<void> {
      // The role and the workspace row come before the pages, because the replay checks the role
      // in w and every page names w as its parent.
      if (auto ok = s->entities().set_role_tx(tx, "w", "EDITOR"); !ok) return ok;
      store::Entity ws;
      ws.entity_type = "WORKSPACE";
      ws.id = "w";
      ws.data = Json{{"name", "W"}};
      ws.version = 1;
      if (auto ok = s->entities().put_remote_entity_tx(tx, ws); !ok) return ok;
      for (int i = 0; i < kPages; ++i) {
        store::Entity page;
        page.entity_type = "PAGE";
        page.id = fmt::format("page-{:05}", i);
        page.workspace_id = "w";
        page.parent_id = "w";
        page.version = 3;
        page.data = Json{{"id", page.id}, {"title", fmt::format("Страница {}", i)}, {"content", std::string(1500, 'x')}};
        if (auto ok = s->entities().put_remote_entity_tx(tx, page); !ok) return ok;
        // The detail has the same version, 3, and the same data as the row, so the two copies of a
        // page agree before its edit.
        if (auto ok = s->caches().put_detail_tx(tx, "PAGE", page.id, 3, page.data); !ok) return ok;
      }
      return {};
    }), "fill");
    // The second bound in the inner loop allows a count that is no multiple of kBatch: 1,500 would
    // give batches of 1,000 and 500. With 0 the outer loop is never entered and the queue starts
    // empty.
    for (int start = 0; start < queued; start += kBatch) {
      check(s->with_tx([&](store::Tx& tx) -> store::Result<void> {
        for (int i = start; i < start + kBatch && i < queued; ++i) {
          store::Change change;
          // The backlog is about tasks while the timed edits are about pages, so no queued
          // operation concerns a page being edited.
          change.entity_type = "PROJECTTASK";
          change.entity_id = fmt::format("task-{:05}", i);
          change.data = Json{{"title", "x"}};
          change.workspace_id = "w";
          // enqueue_tx returns a different result type, so its error is wrapped again to fit this
          // lambda's Result<void>.
          if (auto ok = s->queue().enqueue_tx(tx, std::move(change)); !ok) return std::unexpected(ok.error());
        }
        return {};
      }), "queue");
    }
    handle.emplace(q7::sync::api::SyncHandle{*disk, std::make_shared<q7::kernel::Notify>(), status.subscribe()});
  }
};

// base comes first because both accounts are built inside it. They hold the same pages and differ
// only in the queue, which is what the two figures compare.
struct World {
  fs::path base = q7::bench::scratch_dir("offline-edit-bench");
  Account full{base, "full", kQueued};
  Account empty{base, "empty", 0};
  ~World() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

World& world() {
  static World w;
  return w;
}

double g_full_p50 = 0;
double g_empty_p50 = 0;

// The shared body of both benchmarks, so the same edits in the same order meet each account.
double run(benchmark::State& state, Account& account) {
  const q7::kernel::RequestCtx ctx{std::string("bench-window")};
  int round = 0;
  return q7::bench::timed_p50(state, [&] {
    // Building the id and the uri is part of the measured callable, equally for both accounts.
    const std::string id = fmt::format("page-{:05}", round++ % kPages);
    const std::string uri = "/v1/pages/" + id;
    // The new title differs from every stored one, so the first edit of a page really changes it.
    auto answer = q7::sync::api::replay(*account.handle, ctx, "PAGE", id, "PATCH", q7::kernel::Target(uri), R"({"title":"Новое"})");
    if (!answer || answer->status != 200) std::abort();
    benchmark::DoNotOptimize(answer);
  });
}

void BM_ReplayFullQueue(benchmark::State& state) { g_full_p50 = run(state, world().full); }
// As many iterations as pages: at one edit each, round % kPages reaches every page without
// returning to one already edited. The edits queue operations of their own, so the queue lengths
// are those at the start of the run.
BENCHMARK(BM_ReplayFullQueue)->Iterations(kPages)->Unit(benchmark::kMicrosecond);

void BM_ReplayEmptyQueue(benchmark::State& state) { g_empty_p50 = run(state, world().empty); }
BENCHMARK(BM_ReplayEmptyQueue)->Iterations(kPages)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // On failure no summary is printed, as the medians may still be 0.
  if (!q7::bench::run_benchmarks(argc, argv)) return 1;
  fmt::print(
      "one page edit replayed: with {} operations queued p50 {:.3f} ms, on a queue that starts empty p50 "
      "{:.3f} ms (goal: under 5 ms)\n",
      kQueued, g_full_p50, g_empty_p50);
  return 0;
}
