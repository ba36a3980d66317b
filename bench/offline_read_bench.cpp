// Offline read figures (printed, never asserted): a cached page detail read through the sync
// service's `offline_read` hook (the hop to the blocking pool and back included, with the served
// answer recorded for the window) beside the store's detail read alone, over 100,000 stored page
// details (goal: hook overhead under 1 ms at p50).
#include "kernel/contracts.h"
#include "kernel/runtime.h"
#include "sync/disk/disk.h"
#include "sync/service/service.h"

#include "bench_session.h"
#include "bench_support.h"
#include "support/async.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>

namespace {

namespace fs = std::filesystem;
using q7::kernel::json::Json;

constexpr int kDetails = 100'000;
constexpr int kBatch = 1'000;

// Members are declared in the order they depend on each other; the destructor still takes them
// down by hand, because the service has to stop before the runtime it runs on.
struct World {
  fs::path dir = q7::bench::scratch_dir("offline-read-bench");
  q7::kernel::Runtime rt{2};
  std::optional<q7::sync::disk::Disk> disk;
  q7::kernel::Watch<q7::kernel::NetState> net{q7::kernel::NetState::Offline};
  std::optional<q7::sync::service::SyncService> service;

  World() {
    // The runtime has to be running before run_on below can finish the service's start on it.
    rt.start();
    auto opened = q7::sync::disk::Disk::open(dir / "acct");
    if (!opened) {
      fmt::print(stderr, "store did not open: {}\n", opened.error().message());
      std::abort();
    }
    disk.emplace(std::move(*opened));
    auto store = disk->store();
    q7::bench::fill(*store, kDetails, kBatch, [&](q7::sync::store::Tx& tx, int i) {
      // Six digits, the same form that page_id builds; with another width the reads would miss and
      // abort.
      const std::string id = fmt::format("page-{:06}", i);
      Json detail{{"id", id},
                  {"title", fmt::format("Страница {}", i)},
                  {"content", std::string(1500, 'x')},
                  {"updatedAt", 1'700'000'000'000 + i}};
      // Only cached details are stored, without entity rows: 1,500 characters of content each,
      // about 150 MB in all.
      return store->caches().put_detail_tx(tx, "PAGE", id, 1, detail);
    });
    // An account without a node: the service runs local-only and no engine runs beside the hook.
    auto session = std::make_shared<q7::bench::BenchSession>(std::nullopt, "bench-user");
    // The network state is Offline and the client factory yields a null pointer, so the reads have
    // to be answered from the store.
    q7::kernel::KernelCtx ctx{dir, session, net.subscribe(), q7::kernel::Http::lazy([] {
                                return std::shared_ptr<q7::kernel::HttpClient>();
                              })};
    auto started =
        q7::test::run_on(rt, q7::sync::service::SyncService::start(
                                 rt.executor(), ctx, *disk, std::nullopt, [](const Json&) { return false; }));
    if (!started) {
      fmt::print(stderr, "service did not start: {}\n", started.error().message());
      std::abort();
    }
    service.emplace(std::move(*started));
  }
  // The order matters: the service is stopped and dropped while its runtime and disk still exist,
  // then the runtime's threads are joined, and only then is the store closed and its folder
  // removed.
  ~World() {
    service->stop();
    service.reset();
    rt.stop();
    rt.join();
    disk.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

// 7919 shares no factor with 100,000, so no page comes up twice within 100,000 rounds; round 13
// gives 102,947 % 100,000, page-002947. Both benchmarks start at round 0 and so read the same
// pages in the same order.
std::string page_id(std::size_t round) {
  return fmt::format("page-{:06}", (round * 7919) % kDetails);
}

double g_hook_p50 = 0;
double g_detail_p50 = 0;

void BM_HookRead(benchmark::State& state) {
  auto& w = world();
  const q7::kernel::RequestCtx ctx{std::string("bench-window")};
  std::size_t round = 0;
  g_hook_p50 = q7::bench::timed_p50(state, [&] {
    const std::string uri = "/v1/pages/" + page_id(round++);
    // run_on holds the benchmark thread until the hook's answer is back, which brings the thread
    // hops into the figure.
    auto answer = q7::test::run_on(w.rt, w.service->offline_read(ctx, "GET", q7::kernel::Target(uri), q7::kernel::Headers{}));
    if (!answer || answer->status != 200) std::abort();
    benchmark::DoNotOptimize(answer);
  });
}
BENCHMARK(BM_HookRead)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_DetailAlone(benchmark::State& state) {
  // The store is fetched once up front, so the loop measures the detail read without the call to
  // store().
  auto store = world().disk->store();
  std::size_t round = 0;
  g_detail_p50 = q7::bench::timed_p50(state, [&] {
    const std::string id = page_id(round++);
    auto detail = store->caches().detail("PAGE", id);
    // A failed read and a missing detail both abort; a miss would otherwise count as a very fast
    // read.
    if (!detail || !*detail) std::abort();
    benchmark::DoNotOptimize(detail);
  });
}
BENCHMARK(BM_DetailAlone)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

// The overhead printed is the difference of two medians: 0.150 ms through the hook and 0.020 ms
// alone would give 0.130 ms. It needs both benchmarks to have run, since a median not measured
// stays 0.
int main(int argc, char** argv) {
  if (!q7::bench::run_benchmarks(argc, argv)) return 1;
  fmt::print(
      "cached page detail over {} details: through the offline_read hook p50 {:.3f} ms, CacheReads::detail alone "
      "p50 {:.3f} ms, hook overhead {:.3f} ms (goal: under 1 ms)\n",
      kDetails, g_hook_p50, g_detail_p50, g_hook_p50 - g_detail_p50);
  return 0;
}
