// Offline browsing figures (printed, never asserted): the hierarchy of a workspace of 20,000 items
// (pages, projects, sprints and 15,000 tasks) and the contents of a folder of 5,000 entries, each read
// through the offline read dispatcher and beside the entity query alone in the same run (goals:
// hierarchy under 250 ms, folder contents under 50 ms at p50).
#include "kernel/contracts.h"
#include "sync/disk/disk.h"
#include "sync/api/dispatch.h"
#include "sync/api/handle.h"
#include "sync/store/store.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace {

namespace fs = std::filesystem;
using q7::kernel::json::Json;
using q7::sync::store::Entity;

// The four counts below add up to the hierarchy's 2,000 + 100 + 2,900 + 15,000 = 20,000 items.
// BM_HierarchyQueryAlone compares its result with that sum, so an item added to workspace "ws"
// outside these counts makes it abort.
constexpr int kPages = 2'000;
constexpr int kProjects = 100;
constexpr int kSprints = 2'900;
constexpr int kTasks = 15'000;
// Files and pages together are the 3,000 + 2,000 = 5,000 children that BM_FolderQueryAlone expects
// under "big-folder".
constexpr int kFolderFiles = 3'000;
constexpr int kFolderPages = 2'000;
constexpr std::int64_t kBaseTime = 1'700'000'000'000;

// Builds one entity in workspace "ws"; callers that need another workspace or other data overwrite
// those fields afterwards. `n` spreads the values: n = 100 gives a creation time of base + 100, an
// update time of base + 200 and order 3. Orders repeat after 97 items, so siblings can share one.
Entity item(std::string type, std::string id, std::string parent, std::string title, int n) {
  Entity e;
  e.entity_type = std::move(type);
  e.id = std::move(id);
  e.workspace_id = "ws";
  e.parent_id = std::move(parent);
  e.version = 1;
  e.data = Json{{"title", std::move(title)},
                {"createdAt", kBaseTime + n},
                {"updatedAt", kBaseTime + 2 * n},
                {"createdBy", "user-1"},
                {"order", n % 97}};
  return e;
}

// The account that the benchmarks share, filled once by the constructor and only read afterwards.
// `disk` is optional so that it can be opened after `dir` exists and closed before `dir` is
// removed.
struct World {
  fs::path dir = q7::bench::scratch_dir("browse-bench");
  std::optional<q7::sync::disk::Disk> disk;
  q7::kernel::Watch<q7::sync::engine::Status> status{q7::sync::engine::Status{}};

  // Writes the whole batch in one transaction. The first row that fails ends the loop with its
  // error, and the program aborts rather than time a partly filled store.
  void put(const std::vector<Entity>& batch) {
    auto store = disk->store();
    auto done = store->with_tx([&](q7::sync::store::Tx& tx) -> q7::sync::store::Result<void> {
      for (const auto& e : batch) {
        if (auto ok = store->entities().put_remote_entity_tx(tx, e); !ok) return ok;
      }
      return {};
    });
    if (!done) {
      fmt::print(stderr, "fill failed: {}\n", done.error().message());
      std::abort();
    }
  }

  World() {
    auto opened = q7::sync::disk::Disk::open(dir / "acct");
    if (!opened) {
      fmt::print(stderr, "store did not open: {}\n", opened.error().message());
      std::abort();
    }
    // This must come before put(), which reaches the store through `disk`.
    disk.emplace(std::move(*opened));
    auto store = disk->store();
    Entity ws;
    ws.entity_type = "WORKSPACE";
    ws.id = "ws";
    ws.workspace_id = "ws";
    ws.version = 1;
    ws.data = Json{{"name", "Пространство"}};
    std::vector<Entity> batch{ws};
    // Pages form two levels: 0 to 199 sit under the workspace, and the others go round those by
    // remainder, so page 200 falls under page-0 and page 1,999 under page-199. Each top page gets
    // nine children.
    for (int i = 0; i < kPages; ++i) {
      // A tenth of the pages on top, the rest under them.
      const std::string parent = i < kPages / 10 ? std::string("ws") : fmt::format("page-{}", i % (kPages / 10));
      batch.push_back(item("PAGE", fmt::format("page-{}", i), parent, fmt::format("Страница {}", i), i));
    }
    for (int i = 0; i < kProjects; ++i) {
      batch.push_back(item("PROJECT", fmt::format("project-{}", i), "ws", fmt::format("Проект {}", i), i));
    }
    // Sprints go round the projects, 29 to each: sprint 100 is again under project-0.
    for (int i = 0; i < kSprints; ++i) {
      batch.push_back(item("SPRINT", fmt::format("sprint-{}", i), fmt::format("project-{}", i % kProjects),
                           fmt::format("Спринт {}", i), i));
    }
    // 15,000 tasks over 2,900 sprints make five full rounds and 500 more, so sprints 0 to 499 hold
    // six tasks and the others five.
    for (int i = 0; i < kTasks; ++i) {
      auto task = item("PROJECTTASK", fmt::format("task-{}", i), fmt::format("sprint-{}", i % kSprints),
                       fmt::format("Задача {}", i), i);
      task.data["parentType"] = 4;
      batch.push_back(std::move(task));
    }
    Entity folder = item("FOLDER", "big-folder", "ws", "Большая папка", 0);
    folder.workspace_id = "other-ws";  // outside the hierarchy's workspace
    batch.push_back(folder);
    for (int i = 0; i < kFolderFiles; ++i) {
      Entity file = item("ATTACHMENT", fmt::format("file-{}", i), "big-folder", "", i);
      file.workspace_id = "other-ws";
      // Replaces the data item() made, so a file carries no title, order or update time; its sizes
      // run from 1,000 to 3,999.
      file.data = Json{{"originalFileName", fmt::format("Отчёт {}.pdf", i)}, {"fileSize", 1000 + i},
                       {"contentType", "application/pdf"}, {"createdAt", kBaseTime + i}};
      batch.push_back(std::move(file));
    }
    for (int i = 0; i < kFolderPages; ++i) {
      Entity page = item("PAGE", fmt::format("folder-page-{}", i), "big-folder", fmt::format("Заметка {}", i), i);
      page.workspace_id = "other-ws";
      batch.push_back(std::move(page));
    }
    put(batch);
    // A third of the files are on the computer (all with the same bytes), roles for both workspaces.
    auto blob = disk->blobs().put_bytes("%PDF-1.7 bench\n");
    // The blob is stored before the transaction because the content rows below refer to its hash.
    if (!blob) std::abort();
    auto done = store->with_tx([&](q7::sync::store::Tx& tx) -> q7::sync::store::Result<void> {
      if (auto ok = store->entities().set_role_tx(tx, "ws", "EDITOR"); !ok) return ok;
      if (auto ok = store->entities().set_role_tx(tx, "other-ws", "READER"); !ok) return ok;
      // Steps of three mark files 0, 3, 6 up to 2,997, which is 1,000 of the 3,000. The 15 passed
      // with each is the length of the blob's bytes.
      for (int i = 0; i < kFolderFiles; i += 3) {
        if (auto ok = store->caches().put_content_tx(tx, fmt::format("file-{}", i), "1", blob->sha256, 15, false); !ok) return ok;
      }
      return {};
    });
    if (!done) std::abort();
  }
  // The store is closed before its folder is deleted, and the error code keeps a failed removal
  // from throwing out of the destructor.
  ~World() {
    disk.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Answers a GET through the dispatcher inside one read scope, without a network server. The
  // handle is built anew on each call, so its cost is part of the measured time.
  std::optional<q7::kernel::HttpResponse> read(std::string_view uri) {
    q7::sync::api::SyncHandle h{*disk, std::make_shared<q7::kernel::Notify>(), status.subscribe()};
    return disk->store()->reading([&](const q7::sync::store::ReadScope& scope) {
      return q7::sync::api::offline_read(h, scope, q7::kernel::RequestCtx{}, "GET", q7::kernel::Target(uri));
    });
  }
};

// Built on the first call. The benchmarks call it before their timed loop, so the filling does not
// count in the samples.
World& world() {
  static World w;
  return w;
}

// Medians in milliseconds, left by the benchmarks for main to print; one that a command-line
// filter leaves out stays 0.
double g_hierarchy = 0, g_hierarchy_query = 0, g_contents = 0, g_contents_query = 0;

// An empty optional, meaning the dispatcher gave no answer, ends the program just as a status
// other than 200 does, so an error reply is never timed as a result.
void check(const std::optional<q7::kernel::HttpResponse>& answer) {
  if (!answer || answer->status != 200) {
    fmt::print(stderr, "unexpected answer\n");
    std::abort();
  }
}

void BM_Hierarchy(benchmark::State& state) {
  auto& w = world();
  g_hierarchy = q7::bench::timed_p50(state, [&] {
    auto answer = w.read("/v1/workspaces/items/hierarchy/tree/multiple/ws");
    check(answer);
    benchmark::DoNotOptimize(answer);
  });
}
// With 15 samples p50 takes the eighth smallest; the folder benchmarks' 30 samples give the
// sixteenth, the upper of the two middle ones.
BENCHMARK(BM_Hierarchy)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_HierarchyQueryAlone(benchmark::State& state) {
  auto store = world().disk->store();
  g_hierarchy_query = q7::bench::timed_p50(state, [&] {
    // Uses the same kind of read scope as World::read, so the gap between the two medians is
    // roughly what the dispatcher adds to the query.
    auto items = store->reading([](const q7::sync::store::ReadScope& scope) {
      return scope.queries().hierarchy_items("ws");
    });
    // Neither the workspace's own row nor the entities of "other-ws" may appear here, or the count
    // would pass 20,000.
    if (!items || items->size() != kPages + kProjects + kSprints + kTasks) std::abort();
    benchmark::DoNotOptimize(items);
  });
}
BENCHMARK(BM_HierarchyQueryAlone)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_FolderContents(benchmark::State& state) {
  auto& w = world();
  g_contents = q7::bench::timed_p50(state, [&] {
    auto answer = w.read("/v1/folders/big-folder/contents");
    check(answer);
    benchmark::DoNotOptimize(answer);
  });
}
BENCHMARK(BM_FolderContents)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_FolderQueryAlone(benchmark::State& state) {
  auto store = world().disk->store();
  g_contents_query = q7::bench::timed_p50(state, [&] {
    auto children = store->reading([](const q7::sync::store::ReadScope& scope) {
      return scope.entities().children_any("big-folder", true);
    });
    if (!children || children->size() != kFolderFiles + kFolderPages) std::abort();
    benchmark::DoNotOptimize(children);
  });
}
BENCHMARK(BM_FolderQueryAlone)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The figures are printed only after the benchmarks have run, since they fill the medians; an
  // argument that is not understood ends the program before that.
  if (!q7::bench::run_benchmarks(argc, argv)) return 1;
  fmt::print("hierarchy of {} items: answer p50 {:.1f} ms, its item query alone p50 {:.1f} ms (goal: under 250 ms)\n",
             kPages + kProjects + kSprints + kTasks, g_hierarchy, g_hierarchy_query);
  fmt::print("contents of a folder of {} entries: answer p50 {:.1f} ms, its children query alone p50 {:.1f} ms "
             "(goal: under 50 ms)\n",
             kFolderFiles + kFolderPages, g_contents, g_contents_query);
  return 0;
}
