// Accounts database and offline sign-in figures (printed, never asserted):
//  - response-cache puts and gets per second on a cache holding 50 MiB of answers (every put is its
//    own durable transaction, and every 64th put also trims, as in the program);
//  - the time of one offline sign-in check, PBKDF2-HMAC-SHA-256 with the verifier's 210000 rounds.
#include "kernel/db.h"
#include "session/db.h"
#include "session/offline_login.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using q7::session::db::Cached;
using q7::session::db::Db;

constexpr int kRows = 6400;
constexpr std::size_t kBodyBytes = 8192;  // 6400 x 8 KiB = 50 MiB
constexpr std::string_view kServer = "https://node.example";

std::string path_of(int i) {
  return fmt::format("/v1/items/{:05}", i);
}

// One desktop.db with a full cache, shared by the cache benchmarks and removed at exit.
class CacheFile {
 public:
  CacheFile() {
    std::string pattern = (fs::temp_directory_path() / "q7-session-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    const auto path = dir_ / "desktop.db";
    {
      auto opened = Db::open(path);  // the schema
      if (!opened) std::abort();
    }
    {
      // Filled in one transaction of a plain connection: the setup is not what is measured.
      auto conn = q7::kernel::db::Connection::open(path.string());
      if (!conn) std::abort();
      (void)conn->exec("BEGIN");
      const std::string body(kBodyBytes, 'x');
      for (int i = 0; i < kRows; ++i) {
        (void)conn->execute(
            "INSERT INTO response_cache (account, path, status, content_type, body, at) "
            "VALUES (?1, ?2, 200, 'application/json', ?3, strftime('%s','now'))",
            kServer, path_of(i), q7::kernel::db::Blob(std::string_view(body)));
      }
      (void)conn->exec("COMMIT");
    }
    auto opened = Db::open(path);
    if (!opened) std::abort();
    db_ = std::move(*opened);
  }
  ~CacheFile() {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Db& db() { return *db_; }

 private:
  fs::path dir_;
  std::shared_ptr<Db> db_;
};

CacheFile& cache_file() {
  static CacheFile file;
  return file;
}

void BM_CachePut(benchmark::State& state) {
  Db& db = cache_file().db();
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> pick(0, kRows - 1);
  const Cached answer{
      .status = 200, .content_type = "application/json", .body = std::string(kBodyBytes, 'y')};
  for (auto _ : state) db.cache_put(kServer, path_of(pick(rng)), answer);
  state.SetItemsProcessed(state.iterations());
  state.counters["puts_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CachePut)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CacheGet(benchmark::State& state) {
  Db& db = cache_file().db();
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> pick(0, kRows - 1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto hit = db.cache_get(kServer, path_of(pick(rng)));
    if (hit) bytes += hit->body.size();
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["gets_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CacheGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_VerifierCheck(benchmark::State& state) {
  const std::string verifier = q7::session::offline_login::make_verifier("correct horse battery staple");
  for (auto _ : state) {
    benchmark::DoNotOptimize(q7::session::offline_login::check("correct horse battery staple", verifier));
  }
}
BENCHMARK(BM_VerifierCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
