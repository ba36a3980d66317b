// Offline project dashboard figures (printed, never asserted): p50 of the dashboard statistics of a
// project of 10,000 tasks and 200 assignees in a store of 50,000 tasks, beside the project's task
// query alone in the same run. Goal: the statistics under 100 ms. Q7_ANSWER_DIGESTS=1 also prints the
// SHA-256 of the answers, unfiltered and filtered, to compare two builds.
#include "kernel/digest.h"
#include "kernel/json.h"
#include "sync/reply/dates.h"
#include "sync/dashboard/statistics.h"
#include "sync/store/dashboard_queries.h"
#include "sync/store/store.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace {

namespace fs = std::filesystem;
using q7::kernel::json::Json;
using q7::sync::store::Entity;
using q7::sync::store::Store;

constexpr int kTasks = 50'000;
constexpr int kProjects = 5;  // every fifth task is the measured project's
// 50,000 / 5 = 10,000, which is also the exact row count the task query is checked against.
constexpr int kProjectTasks = kTasks / kProjects;
constexpr int kAssignees = 200;
constexpr int kBatch = 1'000;
// A fixed clock for both the seeded dates and the statistics call. With the real time, the overdue
// tasks and the summary period would shift between runs and the answer digests could not be
// compared.
constexpr std::int64_t kNow = 1'715'342'400'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::array<std::string_view, 5> kStatuses = {"st-new", "st-open", "st-review", "st-done", "st-off"};
constexpr std::array<std::string_view, 4> kTypes = {"tt-bug", "tt-task", "tt-story", "tt-epic"};
constexpr std::array<std::string_view, 3> kPriorities = {"pr-low", "pr-mid", "pr-high"};

// The static keeps one path for the whole run, so the store is filled in the same directory that
// main removes.
const fs::path& bench_dir() {
  static const fs::path dir = q7::bench::scratch_dir("dashboard-bench");
  return dir;
}

std::string project_of(int i) {
  return fmt::format("project-{}", i % kProjects);
}

// Every field follows from the index. Task 35 belongs to project-0 and gets st-open (35 / 3 = 11,
// 11 % 5 = 1), tt-task, pr-low and performers u-7 and u-24; it was created 35 days before kNow,
// updated 15 days before and due 5 days before. The index is divided before the modulo because
// project-0 holds the multiples of 5: a plain i % 5 would give all its tasks the same status. As
// 20 divides 60, no task is updated before it was created.
Entity make_task(int i) {
  const auto at = [](std::size_t n, auto& list) { return list[n % list.size()]; };
  const auto n = static_cast<std::size_t>(i);
  Entity e;
  e.entity_type = "PROJECTTASK";
  e.id = fmt::format("t-{:05}", i);
  e.workspace_id = "ws";
  e.parent_id = project_of(i);
  e.version = 1;
  e.data = Json{{"id", e.id},
                {"title", fmt::format("Задача {} по плану", i)},
                {"name", fmt::format("Задача {} по плану", i)},
                {"projectId", project_of(i)},
                {"status", at(n / 3, kStatuses)},
                {"typeId", at(n / 7, kTypes)},
                {"priority", at(n / 11, kPriorities)},
                {"performerIds", Json::array({fmt::format("u-{}", (n / 5) % kAssignees),
                                              fmt::format("u-{}", (n / 5 + 17) % kAssignees)})},
                {"createdAt", q7::sync::reply::iso_ms(kNow - static_cast<std::int64_t>(n % 60) * kDay)},
                {"updatedAt", q7::sync::reply::iso_ms(kNow - static_cast<std::int64_t>(n % 20) * kDay)},
                {"dueDate", kNow + (static_cast<std::int64_t>(n % 30) - 10) * kDay},
                {"description", "Описание задачи для проверки панели проекта по локальной копии."}};
  return e;
}

// Fills the store on the first call and returns the static pointer by reference, so that main can
// release the store itself. After that reset the pointer is null and the store is not built again.
std::shared_ptr<Store>& filled_store() {
  static std::shared_ptr<Store> store = [] {
    auto s = q7::bench::open_store(bench_dir() / "sync.db");
    q7::bench::fill(*s, kTasks, kBatch, [&](q7::sync::store::Tx& tx, int i) {
      return s->entities().put_remote_entity_tx(tx, make_task(i));
    });
    // One user for each performer id that make_task can produce, u-0 to u-199. The project's
    // 10,000 tasks name each of them 100 times, 50 in either position.
    auto users = s->with_tx([&](q7::sync::store::Tx& tx) -> q7::sync::store::Result<void> {
      for (int u = 0; u < kAssignees; ++u) {
        Entity e;
        e.entity_type = "USER";
        e.id = fmt::format("u-{}", u);
        e.data = Json{{"id", e.id}, {"name", fmt::format("Сотрудник {}", u)}, {"email", fmt::format("u{}@x", u)}};
        if (auto ok = s->entities().put_remote_entity_tx(tx, e); !ok) return ok;
      }
      return {};
    });
    if (!users) std::abort();
    // Only the first two statuses carry a group, so the statistics also meet statuses without one.
    const Json statuses = Json::array({Json{{"id", "st-new"}, {"name", "Новая"}, {"group", "backlog"}},
                                       Json{{"id", "st-open"}, {"name", "Открыта"}, {"group", "todo"}},
                                       Json{{"id", "st-review"}, {"name", "На проверке"}},
                                       Json{{"id", "st-done"}, {"name", "Готово"}},
                                       Json{{"id", "st-off"}, {"name", "Отменена"}}});
    // There is no entry for tt-epic, although about a quarter of the tasks use it, so the
    // statistics also meet a type without a definition.
    const Json types = Json::array({Json{{"id", "tt-bug"}, {"name", "Ошибка"}}, Json{{"id", "tt-task"}, {"name", "Задача"}},
                                    Json{{"id", "tt-story"}, {"name", "История"}}});
    const Json priorities = Json::array({Json{{"id", "pr-low"}, {"weight", 1}}, Json{{"id", "pr-mid"}, {"weight", 5}},
                                         Json{{"id", "pr-high"}, {"weight", 9}}});
    const std::string project = project_of(0);
    // The three lists are cached for project-0 alone, the only project the benchmarks ask about.
    // The first write that fails aborts the run.
    if (!s->caches().put_detail("BYPARENT:item-statuses", project, 1, statuses) ||
        !s->caches().put_detail("BYPARENT:task-types", project, 1, types) ||
        !s->caches().put_detail("BYPARENT:sprint-priorities", project, 1, priorities)) {
      std::abort();
    }
    return s;
  }();
  return store;
}

// Set by the two benchmarks and printed by main; they stay 0 if a benchmark did not run.
double g_stats_p50 = 0;
double g_query_p50 = 0;

void BM_DashboardStatistics(benchmark::State& state) {
  // Doubled braces are fmt's escape for literal ones, so the body reads
  // {"projectId":"project-0","summaryPeriodDays":14}.
  const std::string body = fmt::format(R"({{"projectId":"{}","summaryPeriodDays":14}})", project_of(0));
  g_stats_p50 = q7::bench::timed_p50(state, [&] {
    // Whichever call comes first in the run also fills the store. The median of 15 samples is
    // hardly moved by one such outlier.
    auto& store = *filled_store();
    auto answer = store.reading([&](const q7::sync::store::ReadScope& scope) {
      return q7::sync::dashboard::statistics(scope, body, kNow);
    });
    if (!answer || answer->status != 200) std::abort();
    benchmark::DoNotOptimize(answer);
  });
}
BENCHMARK(BM_DashboardStatistics)->Iterations(15)->Unit(benchmark::kMillisecond);

// Reads the same project through the same kind of read scope as the statistics, so the gap between
// the two figures is roughly the work done beyond loading the tasks.
void BM_ProjectTaskQuery(benchmark::State& state) {
  g_query_p50 = q7::bench::timed_p50(state, [] {
    auto& store = *filled_store();
    auto rows = store.reading([](const q7::sync::store::ReadScope& scope) {
      return q7::sync::store::project_entities(scope, "PROJECTTASK", project_of(0));
    });
    if (!rows || rows->size() != kProjectTasks) std::abort();
    benchmark::DoNotOptimize(rows);
  });
}
BENCHMARK(BM_ProjectTaskQuery)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!q7::bench::run_benchmarks(argc, argv)) return 1;
  // Runs after the benchmarks, so hashing does not touch their samples, and before the reset
  // below, since it still needs the store.
  if (std::getenv("Q7_ANSWER_DIGESTS")) {
    // Each text is pasted into the body as raw JSON: null stands for the unfiltered request, the
    // object asks for two statuses and overdue tasks only.
    for (const char* filters : {"null", R"({"statuses":["st-open","st-review"],"dueDatePreset":"overdue"})"}) {
      const std::string body = fmt::format(R"({{"projectId":"{}","summaryPeriodDays":14,"filters":{}}})", project_of(0), filters);
      auto answer = filled_store()->reading([&](const q7::sync::store::ReadScope& scope) {
        return q7::sync::dashboard::statistics(scope, body, kNow);
      });
      // Only a body held as a string can be hashed; a failed read or another kind of body gives a
      // null pointer and aborts.
      const auto* text = answer ? std::get_if<std::string>(&answer->body) : nullptr;
      if (!text) std::abort();
      fmt::print("answer with filters {}: {} ({} bytes)\n", filters, q7::kernel::sha256_hex(*text), text->size());
    }
  }
  fmt::print(
      "offline dashboard of a project of {} tasks and {} assignees in a store of {} tasks: p50 {:.2f} ms; the "
      "project's task query alone p50 {:.2f} ms (goal: statistics under 100 ms)\n",
      kProjectTasks, kAssignees, kTasks, g_stats_p50, g_query_p50);
  // Drops the static's reference before the directory is deleted, so that it no longer keeps the
  // database open. Nothing may use filled_store() after this line.
  filled_store().reset();
  std::error_code ec;
  // With the error_code overload a failed removal neither throws nor changes the exit code.
  fs::remove_all(bench_dir(), ec);
  return 0;
}
