// Offline read figures (printed, never asserted): a cached page detail read through the sync
// service's `offline_read` hook (the hop to the blocking pool and back included, with the served
// answer recorded for the window) beside the store's detail read alone, over 100,000 stored page
// details (goal: hook overhead under 1 ms at p50).
#include "kernel/contracts.h"
#include "kernel/runtime.h"
#include "sync/dispatch/offline_api.h"
#include "sync/disk/disk.h"
#include "sync/engine/service.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

namespace {

namespace fs = std::filesystem;
using q7::kernel::json::Json;

constexpr int kDetails = 100'000;
constexpr int kBatch = 1'000;

// An account without a node: the service runs local-only and no engine runs beside the hook.
class NoSession final : public q7::kernel::Session {
 public:
  std::optional<boost::urls::url> node_url() const override { return std::nullopt; }
  q7::kernel::Task<std::optional<q7::kernel::Bearer>> bearer() override { co_return std::nullopt; }
  std::optional<std::string> account_id() const override { return "bench-user"; }
};

struct World {
  fs::path dir = q7::bench::scratch_dir("offline-read-bench");
  q7::kernel::Runtime rt{2};
  std::optional<q7::sync::disk::Disk> disk;
  q7::kernel::Watch<q7::kernel::NetState> net{q7::kernel::NetState::Offline};
  std::optional<q7::sync::engine::SyncService> service;

  template <class T>
  T on_rt(q7::kernel::Task<T> task) {
    std::optional<T> out;
    std::promise<void> done;
    auto future = done.get_future();
    auto body = [](q7::kernel::Task<T> t, std::optional<T>& out) -> q7::kernel::Task<void> {
      out.emplace(co_await std::move(t));
    };
    boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), body(std::move(task), out),
                          [&done](std::exception_ptr e) { e ? done.set_exception(e) : done.set_value(); });
    future.get();
    return std::move(*out);
  }

  World() {
    rt.start();
    auto opened = q7::sync::disk::Disk::open(dir / "acct");
    if (!opened) {
      fmt::print(stderr, "store did not open: {}\n", opened.error().message());
      std::abort();
    }
    disk.emplace(std::move(*opened));
    auto store = disk->store();
    for (int start = 0; start < kDetails; start += kBatch) {
      auto done = store->with_tx([&](q7::sync::store::Tx& tx) -> q7::sync::store::Result<void> {
        for (int i = start; i < start + kBatch; ++i) {
          const std::string id = fmt::format("page-{:06}", i);
          Json detail{{"id", id},
                      {"title", fmt::format("Страница {}", i)},
                      {"content", std::string(1500, 'x')},
                      {"updatedAt", 1'700'000'000'000 + i}};
          if (auto ok = store->put_detail_tx(tx, "PAGE", id, 1, detail); !ok) return ok;
        }
        return {};
      });
      if (!done) {
        fmt::print(stderr, "fill failed: {}\n", done.error().message());
        std::abort();
      }
    }
    q7::kernel::KernelCtx ctx{dir, std::make_shared<NoSession>(), net.subscribe(),
                                 q7::kernel::Http::lazy([] { return std::shared_ptr<q7::kernel::HttpClient>(); })};
    auto started = on_rt(q7::sync::engine::SyncService::start(rt.executor(), ctx, *disk, std::nullopt,
                                                              [](const Json&) { return false; },
                                                              std::make_shared<q7::sync::dispatch::OfflineApi>()));
    if (!started) {
      fmt::print(stderr, "service did not start: {}\n", started.error().message());
      std::abort();
    }
    service.emplace(std::move(*started));
  }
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
    auto answer = w.on_rt(w.service->offline_read(ctx, "GET", uri, q7::kernel::Headers{}));
    if (!answer || answer->status != 200) std::abort();
    benchmark::DoNotOptimize(answer);
  });
}
BENCHMARK(BM_HookRead)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_DetailAlone(benchmark::State& state) {
  auto store = world().disk->store();
  std::size_t round = 0;
  g_detail_p50 = q7::bench::timed_p50(state, [&] {
    const std::string id = page_id(round++);
    auto detail = store->detail("PAGE", id);
    if (!detail || !*detail) std::abort();
    benchmark::DoNotOptimize(detail);
  });
}
BENCHMARK(BM_DetailAlone)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fmt::print(
      "cached page detail over {} details: through the offline_read hook p50 {:.3f} ms, Store::detail alone "
      "p50 {:.3f} ms, hook overhead {:.3f} ms (goal: under 1 ms)\n",
      kDetails, g_hook_p50, g_detail_p50, g_hook_p50 - g_detail_p50);
  return 0;
}
