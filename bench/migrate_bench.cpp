// The earlier product's queue of 50,000 unsent operations read from its database and handed over to
// a local store by the whole migration run (consistent copy, snapshot, hand-over, report), beside
// plain SQLite reading the same change_log rows. The goal is the whole run under 10 s: a sign-in
// waits at most 120 s for the first migration. Also the peak memory of a run over one large row,
// above the process's size before the run (goal: under 4x the largest row). Figures are printed, not
// asserted; measure them in an optimised build without sanitizers.
#include "migrate/driver.h"
#include "support/legacy_fixture.h"
#include "sync/disk/disk.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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
  std::expected<sync_import::Accepted, std::string> import_sync(
      const std::vector<LegacyOp>& ops, const std::vector<LegacyFile>& files) override {
    auto disk = q7::sync::disk::Disk::open(store_dir);
    if (!disk) return std::unexpected(disk.error().message());
    return sync_import::sync_import(*disk, ops, files);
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

// A figure of this process's memory from /proc/self/status ("VmRSS", "VmHWM"), in KiB; 0 when unknown.
std::uint64_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// What the run's child reports: its resident size before the run and its high-water mark after it.
struct ChildFigures {
  std::uint64_t baseline_kib = 0;
  std::uint64_t peak_kib = 0;
  std::uint64_t imported = 0;
  std::uint64_t kept_back = 0;
  bool ok = false;
};

// Peak memory of a whole run over a queue holding one large row beside a small one, measured in a
// child process of its own: its high-water mark is cleared when it starts (so neither the parent nor
// the building of the row counts) and the peak is taken above its resident size just before the run.
// The goal: under 4x the largest row. A row over the import's limit (64 MiB) stays in the earlier
// product's database and is listed as read-only without being read; a row under it is imported.
// Arguments: the row's size in MiB, and 1 for a creation (written into the entity and the queue)
// instead of an update.
void BM_PeakMemoryOfALargeRow(benchmark::State& state) {
  const std::size_t row_bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const bool create = state.range(1) != 0;
  const fs::path work = fs::temp_directory_path() / ("q7-migrate-large-" + std::to_string(::getpid()));
  fs::remove_all(work);
  // Built in a child too: the parent never holds the row.
  if (pid_t builder = ::fork(); builder == 0) {
    q7::test::LegacyFolder folder(work / "legacy");
    q7::test::LegacyDb db(folder.db_path());
    db.account({"https://node.example", "bench", "u1", "token", 1, std::nullopt});
    q7::test::LegacyOpRow op;
    op.id = "small";
    op.entity_id = "page-1";
    op.seq = 1;
    op.user_id = "u1";
    op.data = R"({"title":"t"})";
    db.op(op);
    op.id = "large";
    op.entity_id = "page-2";
    op.seq = 2;
    if (create) op.operation = "CREATE";
    // A page whose content is most of the row, as a page holding pictures inline would be.
    const std::string_view head = R"({"title":"t","content":")";
    const std::string_view tail = R"("})";
    op.data = std::string(head) + std::string(row_bytes - head.size() - tail.size(), 'a') + std::string(tail);
    db.op(op);
    std::_Exit(0);
  } else {
    int status = 0;
    ::waitpid(builder, &status, 0);
  }
  ChildFigures figures;
  for (auto _ : state) {
    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0) state.SkipWithError("pipe");
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fd[0]);
      ChildFigures out;
      // "5" clears the peak resident size (Linux 4.0 and later).
      { std::ofstream("/proc/self/clear_refs") << "5"; }
      out.baseline_kib = status_kib("VmRSS");
      StoreTarget target;
      target.store_dir = work / "store";
      auto report = migrate(work / "legacy", work / "migration", target);
      out.peak_kib = status_kib("VmHWM");
      out.ok = report.has_value();
      if (report) {
        out.imported = report->ops;
        out.kept_back = report->refused_ops;
      }
      (void)!::write(pipe_fd[1], &out, sizeof out);
      std::_Exit(report ? 0 : 1);
    }
    ::close(pipe_fd[1]);
    if (::read(pipe_fd[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) figures.ok = false;
    ::close(pipe_fd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!figures.ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the run failed");
    state.PauseTiming();
    fs::remove_all(work / "store");
    fs::remove_all(work / "migration");
    state.ResumeTiming();
  }
  fs::remove_all(work);
  const double row_mb = static_cast<double>(row_bytes) / double(1 << 20);
  const double above_mb =
      static_cast<double>(figures.peak_kib > figures.baseline_kib ? figures.peak_kib - figures.baseline_kib : 0) /
      1024.0;
  state.counters["row_MiB"] = row_mb;
  state.counters["baseline_MiB"] = static_cast<double>(figures.baseline_kib) / 1024.0;
  state.counters["peak_above_MiB"] = above_mb;
  state.counters["peak/row"] = above_mb / row_mb;
  state.counters["imported_ops"] = static_cast<double>(figures.imported);
  state.counters["kept_back_ops"] = static_cast<double>(figures.kept_back);
  state.SetLabel(fmt::format("{}: peak {:.0f} MiB above the baseline for a {:.0f} MiB row = {:.2f}x (goal < 4x)",
                             create ? "create" : "update", above_mb, row_mb, above_mb / row_mb));
}

BENCHMARK(BM_PeakMemoryOfALargeRow)
    ->Args({60, 0})
    ->Args({60, 1})
    ->Args({200, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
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
