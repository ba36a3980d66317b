// Offline task list figures (printed, never asserted): p50 of the smart task list over 10,000 tasks
// with cached details — a status filter, two sort entries, page 0 of 50, then the same grouped by
// status, then the slowest of every sort field and every grouping the list offers (page 0 of 50 of
// all tasks) — beside the task-listing query alone (every live task joined with its detail) in the
// same run. Goal: the list under 50 ms in each.
#include "kernel/digest.h"
#include "kernel/json.h"
#include "sync/items/task_list.h"
#include "sync/store/store.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
using q7::kernel::json::Json;
using q7::sync::store::Entity;
using q7::sync::store::Store;

// BM_TaskRowsQuery aborts unless the query returns exactly this many rows, so the fill must add
// one live task per index and nothing else of that type.
constexpr int kTasks = 10'000;
constexpr int kBatch = 500;
// These ids must match the item-statuses list in filled_store and the filters in the request
// bodies. With i % 4 each status gets 2,500 tasks, so the three-status filter keeps 7,500.
constexpr std::array<std::string_view, 4> kStatuses = {"st-new", "st-open", "st-review", "st-done"};
// The priority changes every seven tasks (0 to 6 low, 7 to 13 mid, 14 to 20 high, 21 low again),
// so it does not move in step with the status.
constexpr std::array<std::string_view, 3> kPriorities = {"pr-low", "pr-mid", "pr-high"};

// The static makes the first call pick the folder and later calls return the same one; main
// removes it at the end.
const fs::path& bench_dir() {
  static const fs::path dir = q7::bench::scratch_dir("task-list-bench");
  return dir;
}

// Everything here derives from i alone, so each run stores the same tasks and the answer digests
// of two builds can be compared.
Entity make_task(int i) {
  Entity e;
  e.entity_type = "PROJECTTASK";
  e.id = fmt::format("t-{:05}", i);
  e.workspace_id = "ws";
  // Every tenth task is a sub-task of the one before it.
  const bool sub = i % 10 == 9;
  // Task 19 hangs under t-00018, and 18 % 10 is 8, so that parent sits directly in the project:
  // nesting is one level deep. The first sub-task is 9, so i - 1 is never negative.
  e.parent_id = sub ? fmt::format("t-{:05}", i - 1) : std::string("project");
  e.version = 1;
  // Due dates advance by 86,400,000 ms, one day, and wrap after 97 values, so about 103 tasks
  // share each date and the sort has many ties. When i % 5 is 1, as for task 6, both tags are
  // tg-1. The parent id is dereferenced here, so it must be set before this point.
  e.data = Json{{"id", e.id},
                {"title", fmt::format("Задача {} по плану", i)},
                {"key", fmt::format("PRJ-{}", i)},
                {"status", kStatuses[static_cast<std::size_t>(i) % kStatuses.size()]},
                {"priority", kPriorities[static_cast<std::size_t>(i / 7) % kPriorities.size()]},
                {"dueDate", 1'700'000'000'000 + static_cast<std::int64_t>(i % 97) * 86'400'000},
                {"tags", Json::array({"tg-1", fmt::format("tg-{}", i % 5)})},
                {"performerIds", Json::array({fmt::format("u-{}", i % 13)})},
                {"sortOrder", i},
                {"parentId", *e.parent_id},
                {"parentType", sub ? "PROJECTTASK" : "PROJECT"}};
  return e;
}

// Starts from the entity's own data, so the cached detail agrees with the entity on every field
// they share and only adds to it.
Json make_detail(const Entity& e) {
  Json d = e.data;
  d["statusName"] = "Статус";
  d["description"] = "Описание задачи для проверки списка по локальной копии: несколько предложений текста.";
  d["commentsCount"] = 3;
  d["attributes"] = Json::array({Json{{"id", "a1"}, {"value", "x"}}, Json{{"id", "a2"}, {"value", 42}}});
  d["timestamp"] = "2024-01-01T00:00:00.000Z";
  return d;
}

// The lambda runs once, on the first call, and that caller pays for the whole fill. A reference to
// the static pointer is returned, rather than a copy, so that main can reset it.
std::shared_ptr<Store>& filled_store() {
  static std::shared_ptr<Store> store = [] {
    auto s = q7::bench::open_store(bench_dir() / "sync.db");
    // The entity and its detail are written through the same transaction, and a failed entity
    // write returns before the detail is tried.
    q7::bench::fill(*s, kTasks, kBatch, [&](q7::sync::store::Tx& tx, int i) -> q7::sync::store::Result<void> {
      const Entity e = make_task(i);
      if (auto ok = s->entities().put_remote_entity_tx(tx, e); !ok) return ok;
      return s->caches().put_detail_tx(tx, "PROJECTTASK", e.id, 1, make_detail(e));
    });
    // The order index and the weight give each id a rank that its text does not carry:
    // alphabetically st-done would precede st-new, while here it ranks last.
    const Json statuses = Json::array({Json{{"id", "st-new"}, {"orderIndex", 0}}, Json{{"id", "st-open"}, {"orderIndex", 1}},
                                       Json{{"id", "st-review"}, {"orderIndex", 2}}, Json{{"id", "st-done"}, {"orderIndex", 3}}});
    const Json priorities = Json::array({Json{{"id", "pr-low"}, {"weight", 1}}, Json{{"id", "pr-mid"}, {"weight", 5}},
                                         Json{{"id", "pr-high"}, {"weight", 9}}});
    // Five tags cover every id that i % 5 can produce in make_task.
    Json tags = Json::array();
    for (int i = 0; i < 5; ++i) tags.push_back(Json{{"id", fmt::format("tg-{}", i)}, {"name", fmt::format("Метка {}", i)}});
    // A store without these lists would give figures for a different workload, so the first failed
    // write ends the program.
    if (!s->caches().put_detail("BYPARENT:item-statuses", "project", 1, statuses) ||
        !s->caches().put_detail("BYPARENT:sprint-priorities", "project", 1, priorities) ||
        !s->caches().put_detail("BYPARENT:task-tags", "project", 1, tags)) {
      std::abort();
    }
    return s;
  }();
  return store;
}

// Leaves out st-new. Priority decides first, and the due date only orders tasks of equal priority.
const std::string kListBody =
    R"({"filters":{"status":["st-open","st-review","st-done"]},)"
    R"("sorting":[{"field":"priority","dir":"desc"},{"field":"dueDate","dir":"asc"}],"page":0,"size":50})";
// Keeps the filter, sorting and paging of kListBody, so the difference between the two figures
// comes from the grouping.
const std::string kGroupedBody =
    R"({"filters":{"status":["st-open","st-review","st-done"]},)"
    R"("sorting":[{"field":"priority","dir":"desc"},{"field":"dueDate","dir":"asc"}],"page":0,"size":50,)"
    R"("groupBy":"status"})";

// Every sort field and every grouping the list offers, one request each.
const std::vector<std::pair<std::string, std::string>>& every_order() {
  // Builds 15 sorted and 11 grouped requests once. The first string of each pair labels the output
  // and is what Q7_ONLY_ORDER is matched against.
  static const auto all = [] {
    std::vector<std::pair<std::string, std::string>> out;
    // make_task writes no value for some of these, such as estimated, startDate and milestoneId,
    // so those orders also exercise tasks that lack the field.
    for (const char* field : {"key", "title", "sortOrder", "estimated", "actualResourceHours", "subTasksCount",
                              "dueDate", "createdAt", "updatedAt", "startDate", "tags", "status", "typeId",
                              "priority", "milestoneId"}) {
      // Doubled braces are fmt's escape for a single one, so the field key gives
      // {"sorting":[{"field":"key","dir":"asc"}],"page":0,"size":50}.
      out.emplace_back(fmt::format("sorted by {}", field),
                       fmt::format(R"({{"sorting":[{{"field":"{}","dir":"asc"}}],"page":0,"size":50}})", field));
    }
    for (const char* group : {"typeId", "tags", "title", "status", "priority", "estimated", "dueDate", "startDate",
                              "milestoneId", "performerIds", "actualResourceHours"}) {
      out.emplace_back(fmt::format("grouped by {}", group),
                       fmt::format(R"({{"groupBy":"{}","page":0,"size":50}})", group));
    }
    return out;
  }();
  return all;
}

// The benchmarks leave their results here for main to print after the run. A benchmark that was
// filtered out leaves its figure at 0.
double g_list_p50 = 0;
double g_grouped_p50 = 0;
double g_query_p50 = 0;
double g_worst_order_p50 = 0;
std::string g_worst_order;
std::string g_over_goal;  // the orders over the goal, with their p50 and the tasks their answer shows
std::string g_every_order;  // every order with its p50
std::string g_digests;      // every order's answer's SHA-256 (Q7_ANSWER_DIGESTS=1), to compare two builds

// Page faults taken by this thread so far: a fault costs several microseconds on a virtual machine,
// and an answer written into memory the process has just been given takes one per page.
double thread_faults() {
  // RUSAGE_THREAD is Linux's per-thread count, so faults of other threads stay out. A failed call
  // yields 0 instead of stopping the benchmark.
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

// Makes one complete request inside a read scope. Anything but a 200 aborts, so a quick error
// answer can never pass for a fast list.
void list_once(const std::string& body) {
  auto& store = *filled_store();
  auto answer = store.reading([&](const q7::sync::store::ReadScope& scope) {
    return q7::sync::items::task_list(scope, body);
  });
  if (!answer || answer->status != 200) std::abort();
  benchmark::DoNotOptimize(answer);
}

void BM_TaskList(benchmark::State& state) {
  g_list_p50 = q7::bench::timed_p50(state, [] { list_once(kListBody); });
}
BENCHMARK(BM_TaskList)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_TaskListGrouped(benchmark::State& state) {
  g_grouped_p50 = q7::bench::timed_p50(state, [] { list_once(kGroupedBody); });
}
BENCHMARK(BM_TaskListGrouped)->Iterations(15)->Unit(benchmark::kMillisecond);

// The task objects an answer holds: its page's, or every group's page's.
std::size_t shown(const std::string& body) {
  // Repeats the request outside any timed section, because list_once discards its answer.
  auto& store = *filled_store();
  auto answer = store.reading([&](const q7::sync::store::ReadScope& scope) {
    return q7::sync::items::task_list(scope, body);
  });
  const auto* text = answer ? std::get_if<std::string>(&answer->body) : nullptr;
  if (!text) std::abort();
  auto read = q7::kernel::json::parse(*text);
  if (!read) std::abort();
  const Json& parsed = *read;
  // An ungrouped answer carries its tasks in content. A grouped one has items per group, and the
  // sum counts entries, not distinct tasks.
  if (parsed.contains("content")) return parsed["content"].size();
  std::size_t n = 0;
  for (const Json& group : parsed["groups"]) n += group["items"].size();
  return n;
}

void BM_TaskListEveryOrder(benchmark::State& state) {
  // Q7_ROUNDS=<n> times each order n times instead of 5 (for profiling).
  const char* rounds_env = std::getenv("Q7_ROUNDS");
  // atoi returns 0 for text that is not a number, so both "abc" and "0" end up as one round; the
  // code below needs at least one sample.
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 5;
  for (auto _ : state) {
    for (const auto& [name, body] : every_order()) {
      // Q7_ONLY_ORDER=<part of a name> times only the orders so named (for profiling one of them).
      if (const char* only = std::getenv("Q7_ONLY_ORDER"); only && name.find(only) == std::string::npos) continue;
      std::vector<double> samples;
      std::vector<double> cpu;
      std::vector<double> faults;
      for (int i = 0; i < rounds; ++i) {
        // The readings nest: wall clock outermost, then CPU time, then faults, taken in reverse
        // order afterwards. The fault count therefore covers only list_once, without the vectors'
        // own growth.
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = q7::bench::cpu_ms(CLOCK_THREAD_CPUTIME_ID);
        const double f0 = thread_faults();
        list_once(body);
        faults.push_back(thread_faults() - f0);
        cpu.push_back(q7::bench::cpu_ms(CLOCK_THREAD_CPUTIME_ID) - c0);
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      // Only the variable's presence counts, not its value. The digest needs a further request,
      // made after the rounds so that hashing does not enter the samples.
      if (std::getenv("Q7_ANSWER_DIGESTS")) {
        auto& store = *filled_store();
        auto answer = store.reading(
            [&](const q7::sync::store::ReadScope& scope) { return q7::sync::items::task_list(scope, body); });
        const auto* text = answer ? std::get_if<std::string>(&answer->body) : nullptr;
        if (!text) std::abort();
        g_digests += fmt::format("{}: {} ({} bytes)\n", name, q7::kernel::sha256_hex(*text), text->size());
      }
      const double median = q7::bench::p50(samples);
      // Dereferencing the maximum needs a non-empty vector, which the minimum of one round
      // guarantees.
      const double most_faults = *std::ranges::max_element(faults);
      // An entry reads like "sorted by key 12.3 (11.9, 40/52)": median wall time, median CPU time,
      // then median and highest fault count.
      g_every_order += fmt::format("{}{} {:.1f} ({:.1f}, {:.0f}/{:.0f})", g_every_order.empty() ? "" : "; ", name, median,
                                   q7::bench::p50(cpu), q7::bench::p50(faults), most_faults);
      // The goal is under 50 ms, so exactly 50 counts as over. Each entry brings its own leading
      // "; ", which main relies on when it prints straight after "over the goal".
      if (median >= 50) g_over_goal += fmt::format("; {} {:.1f} ms ({} tasks shown)", name, median, shown(body));
      // The comparison is strict, so of two equally slow orders the earlier one keeps its name
      // here.
      if (median > g_worst_order_p50) {
        g_worst_order_p50 = median;
        g_worst_order = name;
      }
    }
  }
  state.counters["worst_p50_ms"] = g_worst_order_p50;
}
// One iteration is enough because the body repeats each order itself; the time the library reports
// is for the whole pass, and the useful figure is the counter.
BENCHMARK(BM_TaskListEveryOrder)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TaskRowsQuery(benchmark::State& state) {
  // Gives the cost of reading the rows without filtering, sorting or building an answer, as a
  // baseline for the list figures.
  g_query_p50 = q7::bench::timed_p50(state, [] {
    auto& store = *filled_store();
    auto rows = store.reading([](const q7::sync::store::ReadScope& scope) { return scope.queries().task_rows(); });
    if (!rows || rows->size() != kTasks) std::abort();
    benchmark::DoNotOptimize(rows);
  });
}
BENCHMARK(BM_TaskRowsQuery)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!q7::bench::run_benchmarks(argc, argv)) return 1;
  fmt::print(
      "offline task list over {} tasks with details: p50 {:.2f} ms (page 0 of 50), {:.2f} ms grouped by status, "
      "slowest of every order {:.2f} ms ({}); the task-listing query alone p50 {:.2f} ms (goal: list under 50 ms)\n",
      kTasks, g_list_p50, g_grouped_p50, g_worst_order_p50, g_worst_order, g_query_p50);
  fmt::print("every order, p50 ms (thread CPU p50 ms, page faults p50/most): {}\n", g_every_order);
  if (!g_over_goal.empty()) fmt::print("over the goal{}\n", g_over_goal);
  if (!g_digests.empty()) fmt::print("answers:\n{}", g_digests);
  // The static would otherwise hold the store until exit; its reference is dropped before the
  // folder holding sync.db is deleted.
  filled_store().reset();
  // With an error code remove_all reports failure without throwing, so a failed cleanup does not
  // change the exit status.
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
