// Local search figures (printed, never asserted): p50 per query of the interface's search and of the
// ranked name search over a store of 100,000 entities with Latin and Cyrillic names, beside a bare
// LIKE scan of name_lc for the same words in the same run (goal: the search under 25 ms per query,
// growing more slowly than the store), and what an entity write costs with the search's index kept in
// its transaction. Q7_BENCH_ENTITIES=400000 measures the larger store.
#include "kernel/db.h"
#include "kernel/json.h"
#include "sync/search/search.h"
#include "sync/store/store.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>

namespace {

namespace fs = std::filesystem;
using q7::kernel::json::Json;
using q7::sync::store::Entity;
using q7::sync::store::Store;

// The store's size: 100,000 entities unless Q7_BENCH_ENTITIES names another count.
int entity_count() {
  static const int count = [] {
    const char* asked = std::getenv("Q7_BENCH_ENTITIES");
    const int n = asked ? std::atoi(asked) : 0;
    return n > 0 ? n : 100'000;
  }();
  return count;
}
constexpr int kPage = 500;

constexpr std::array<std::string_view, 24> kWords = {
    "Отчёт",  "План",    "Бюджет", "Договор",   "Встреча", "Задача",  "Проект",  "Квартал",
    "Report", "Roadmap", "Budget", "Meeting",   "Design",  "Release", "Invoice", "Sprint",
    "Анализ", "Продажи", "Клиент", "Маркетинг", "Review",  "Backlog", "Notes",   "Hiring"};
constexpr std::array<std::string_view, 8> kTypes = {"PAGE", "PROJECT", "SPRINT", "PROJECTTASK",
                                                    "FORM", "FLOW",    "FOLDER", "ATTACHMENT"};

const fs::path& bench_dir() {
  static const fs::path dir = q7::bench::scratch_dir("search-bench");
  return dir;
}

Entity make_entity(int i, std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1);
  Entity e;
  e.entity_type = std::string(kTypes[static_cast<std::size_t>(i) % kTypes.size()]);
  e.id = fmt::format("e-{:06}", i);
  e.workspace_id = fmt::format("ws-{}", i % 5);
  e.parent_id = fmt::format("folder-{:04}", i / 100);
  const std::string title = fmt::format("{} {} {}", kWords[word(rng)], kWords[word(rng)], i);
  e.data =
      Json{{"id", e.id},
           {"title", title},
           {"workspaceId", *e.workspace_id},
           {"createdAt", 1700000000000 + i},
           {"icon", Json{{"emoji", "📄"}}},
           {"description", fmt::format("Описание элемента {} для проверки поиска по локальной базе", i)}};
  if (e.entity_type == "PROJECTTASK") e.data["key"] = fmt::format("PRJ-{}", i);
  return e;
}

std::shared_ptr<Store>& filled_store() {
  static std::shared_ptr<Store> store = [] {
    auto s = q7::bench::open_store(bench_dir() / "sync.db");
    std::mt19937 rng(11);
    q7::bench::fill(*s, entity_count(), kPage, [&](q7::sync::store::Tx& tx, int i) {
      return s->entities().put_remote_entity_tx(tx, make_entity(i, rng));
    });
    return s;
  }();
  return store;
}

// Common words, rare words, two-word searches, task keys, Cyrillic in other cases, no match.
constexpr std::array<std::string_view, 10> kQueries = {
    "query=%D0%BE%D1%82%D1%87%D1%91%D1%82",  // отчёт
    "query=budget",
    "query=ПЛАН+Квартал",
    "query=roadmap%20release",
    "query=prj-4242",
    "query=99999",
    "query=%D0%BC%D0%B0%D1%80%D0%BA%D0%B5%D1%82%D0%B8%D0%BD%D0%B3+notes",  // маркетинг notes
    "query=nothing-like-this",
    "query=review&workspaceIds=ws-1,ws-2",
    "query=hiring",
};

// The key word of each query, lower-cased, for the bare scan.
constexpr std::array<std::string_view, kQueries.size()> kScanWords = {
    "отчёт", "budget", "квартал", "roadmap", "prj-4242", "99999", "маркетинг", "nothing-like-this", "review", "hiring"};

double g_search_p50 = 0;
double g_scan_p50 = 0;
double g_name_p50 = 0;
std::array<double, kQueries.size()> g_query_p50{};
// The ranked name search's words: common, rare, two words, and words too short for the index.
constexpr std::array<std::string_view, 6> kNames = {"отчёт", "budget 1", "план бюджет", "x", "99", "sprint"};
std::array<double, kNames.size()> g_name_query_p50{};

void BM_Search(benchmark::State& state) {
  auto& store = *filled_store();
  std::vector<double> samples;
  std::array<std::vector<double>, kQueries.size()> per_query;
  std::size_t round = 0;
  for (auto _ : state) {
    const std::size_t which = round % kQueries.size();
    const auto path = fmt::format("/v1/search?{}", kQueries[which]);
    // Every query with both bodies: the default types and a page of 20, and one type from the 6th on.
    const auto body = (round / kQueries.size()) % 2 == 0 ? std::string(R"({"size":20})")
                                                         : std::string(R"({"type":"page","from":5})");
    ++round;
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = q7::sync::search::search(store, q7::kernel::Target(path), body);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!answer) std::abort();
    benchmark::DoNotOptimize(answer);
    samples.push_back(ms);
    per_query[which].push_back(ms);
  }
  g_search_p50 = q7::bench::p50(samples);
  for (std::size_t i = 0; i < kQueries.size(); ++i) g_query_p50[i] = q7::bench::p50(per_query[i]);
  state.counters["p50_ms"] = g_search_p50;
}
BENCHMARK(BM_Search)->Iterations(200)->Unit(benchmark::kMillisecond);

// The reference: every live row's name_lc read with LIKE, on a connection of its own.
void BM_BareScan(benchmark::State& state) {
  (void)filled_store();
  auto conn = q7::kernel::db::Connection::open((bench_dir() / "sync.db").native(),
                                               q7::kernel::db::OpenOptions{.read_only = true, .create = false});
  if (!conn) std::abort();
  std::size_t round = 0;
  g_scan_p50 = q7::bench::timed_p50(state, [&] {
    const auto word = kScanWords[round++ % kScanWords.size()];
    auto n = conn->query_one<std::int64_t>(
        "SELECT count(*) FROM entities WHERE deleted=0 AND name_lc LIKE ?1", fmt::format("%{}%", word));
    if (!n) std::abort();
    benchmark::DoNotOptimize(n);
  });
}
BENCHMARK(BM_BareScan)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_NameSearch(benchmark::State& state) {
  auto& store = *filled_store();
  const std::vector<std::string> types = {"FOLDER", "ATTACHMENT"};
  std::vector<double> samples;
  std::array<std::vector<double>, kNames.size()> per_name;
  std::size_t round = 0;
  for (auto _ : state) {
    const std::size_t which = round++ % kNames.size();
    const auto query = kNames[which];
    const auto t0 = std::chrono::steady_clock::now();
    auto found = store.queries().search(query, types, 50);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    samples.push_back(ms);
    per_name[which].push_back(ms);
    if (!found) std::abort();
    benchmark::DoNotOptimize(found);
  }
  g_name_p50 = q7::bench::p50(samples);
  for (std::size_t i = 0; i < kNames.size(); ++i) g_name_query_p50[i] = q7::bench::p50(per_name[i]);
  state.counters["p50_ms"] = g_name_p50;
}
BENCHMARK(BM_NameSearch)->Iterations(120)->Unit(benchmark::kMillisecond);

// What the search's index costs every entity write: batches of 500 entities put in one transaction
// each, new ones (insert) and then the same ones again with other names (update), per entity.
double g_insert_us = 0;
double g_update_us = 0;
void BM_Write(benchmark::State& state) {
  auto& store = *filled_store();
  constexpr int kBatch = 500;
  std::mt19937 rng(29);
  std::vector<double> inserts;
  std::vector<double> updates;
  int round = 0;
  for (auto _ : state) {
    const int first = entity_count() + 1'000'000 + round++ * kBatch;
    for (auto* samples : {&inserts, &updates}) {
      const auto t0 = std::chrono::steady_clock::now();
      auto done = store.with_tx([&](q7::sync::store::Tx& tx) -> q7::sync::store::Result<void> {
        for (int i = first; i < first + kBatch; ++i) {
          auto e = make_entity(i, rng);
          e.version = samples == &updates ? 2 : 1;
          if (auto ok = store.entities().put_remote_entity_tx(tx, e); !ok) return ok;
        }
        return {};
      });
      if (!done) std::abort();
      samples->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                         kBatch);
    }
  }
  g_insert_us = q7::bench::p50(inserts);
  g_update_us = q7::bench::p50(updates);
  state.counters["insert_us"] = g_insert_us;
  state.counters["update_us"] = g_update_us;
}
BENCHMARK(BM_Write)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!q7::bench::run_benchmarks(argc, argv)) return 1;
  fmt::print(
      "local search over {} entities: p50 {:.2f} ms per query; name search p50 {:.2f} ms; bare LIKE scan of "
      "name_lc p50 {:.2f} ms (goal: search under 25 ms, growing sub-linearly: compare Q7_BENCH_ENTITIES=400000)\n",
      entity_count(), g_search_p50, g_name_p50, g_scan_p50);
  for (std::size_t i = 0; i < kQueries.size(); ++i)
    fmt::print("  {:>8.2f} ms  {}\n", g_query_p50[i], kQueries[i]);
  for (std::size_t i = 0; i < kNames.size(); ++i)
    fmt::print("  {:>8.2f} ms  name search \"{}\"\n", g_name_query_p50[i], kNames[i]);
  fmt::print("entity write, batches of 500 in a transaction, p50 per entity: insert {:.1f} us, update {:.1f} us\n",
             g_insert_us, g_update_us);
  filled_store().reset();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
