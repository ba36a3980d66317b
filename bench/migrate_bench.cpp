// The earlier product's queue of 50,000 unsent operations read from its database and handed over to
// a local store by the whole migration run (consistent copy, snapshot, hand-over, report), beside
// plain SQLite reading the same change_log rows. The goal is the whole run under 10 s: a sign-in
// waits at most 120 s for the first migration. Figures are printed, not asserted.
#include "migrate/driver.h"
#include "support/legacy_fixture.h"
#include "sync/disk/disk.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace q7::migrate;

constexpr int kOps = 50'000;

const fs::path& root() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("q7-migrate-bench-" + std::to_string(::getpid()));
    fs::remove_all(d);
    q7::test::LegacyFolder folder(d / "legacy");
    q7::test::LegacyDb db(folder.db_path());
    db.account({"https://node.example", "bench", "u1", "token", 1, std::nullopt});
    db.exec("BEGIN");
    for (int i = 0; i < kOps; ++i) {
      q7::test::LegacyOpRow op;
      op.id = "op-" + std::to_string(i);
      op.entity_id = "page-" + std::to_string(i % 500);
      op.seq = i;
      op.version = 3;
      op.timestamp = 1'700'000'000'000 + i;
      op.user_id = "u1";
      op.data = R"({"title":"Заголовок","contentText":"текст страницы"})";
      db.op(op);
    }
    db.exec("COMMIT");
    return d;
  }();
  return dir;
}

struct StoreTarget : Target {
  fs::path store_dir;
  std::expected<void, std::string> import_account(const LegacyAccount&) override { return {}; }
  std::expected<sync::Accepted, std::string> import_sync(const std::vector<LegacyOp>& ops,
                                                         const std::vector<LegacyFile>& files) override {
    auto disk = q7::sync::disk::Disk::open(store_dir);
    if (!disk) return std::unexpected(disk.error().message());
    return sync::sync_import(*disk, ops, files);
  }
  std::expected<void, std::string> set_device_id(const std::string&) override { return {}; }
  std::optional<std::pair<std::string, std::string>> session() override {
    return std::pair{std::string("https://node.example"), std::string("u1")};
  }
};

void BM_PlainSqliteReadOfTheQueue(benchmark::State& state) {
  const fs::path file = root() / "legacy" / "ostrel.sqlite";
  std::int64_t rows = 0;
  for (auto _ : state) {
    q7::kernel::db::OpenOptions options;
    options.standard_pragmas = false;
    auto conn = q7::kernel::db::Connection::open(file.string(), options);
    if (!conn) state.SkipWithError("open");
    rows = 0;
    auto ok = conn->for_each(
        "select id, entityType, entityId, operation, data, seq, version, timestamp, userId, deviceId, local_only "
        "from change_log where synced = 0 and local_only = 0 order by coalesce(seq, 0), coalesce(timestamp, 0), id",
        [&](const q7::kernel::db::Row& row) {
          benchmark::DoNotOptimize(row.get<std::string>(0));
          benchmark::DoNotOptimize(row.get<std::optional<std::string>>(4));
          ++rows;
        });
    if (!ok) state.SkipWithError("query");
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WholeMigrationRun(benchmark::State& state) {
  int run = 0;
  std::uint64_t handed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path work = root() / ("run-" + std::to_string(run++));
    fs::remove_all(work);
    StoreTarget target;
    target.store_dir = work / "store";
    state.ResumeTiming();
    auto report = migrate(root() / "legacy", work / "migration", target);
    if (!report) {
      state.SkipWithError(report.error().message().c_str());
      break;
    }
    handed = report->ops;
    state.PauseTiming();
    fs::remove_all(work);
    state.ResumeTiming();
  }
  state.counters["ops"] = static_cast<double>(handed);
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(handed), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_PlainSqliteReadOfTheQueue)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WholeMigrationRun)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(root());
  return 0;
}
