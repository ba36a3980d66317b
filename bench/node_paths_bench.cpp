// Matching one request target against the node path tables a forwarded read consults (the proxy's
// cached reads and document paths, the detail reads, the offline read and write rows, the after-write
// follow-up): the target taken apart once and handed to every table, beside the same tables each
// taking the text apart again as they did when every table split the path by itself. Prints the time
// per request for a few typical targets; nothing is asserted.
#include "kernel/node_paths.h"
#include "kernel/target.h"

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

namespace {

namespace paths = q7::kernel::node_paths;
using q7::kernel::Target;

constexpr std::array<std::string_view, 4> kTargets{
    "/v1/pages/0e8ad3f1-7c4b-4d2a-9f10-aabbccddeeff",
    "/v1/items/tree/0e8ad3f1-7c4b-4d2a-9f10-aabbccddeeff?depth=3&entityTypes=PAGE,FOLDER",
    "/v1/comments/tree2?parentId=0e8ad3f1-7c4b-4d2a-9f10-aabbccddeeff&limit=20&page=1",
    "/v1/workspaces/w1/projects/p1/fields/with-options",
};

bool no_key(std::string_view) {
  return false;
}

int consult(const Target& a, const Target& b, const Target& c, const Target& d, const Target& e, const Target& f) {
  int hits = 0;
  hits += paths::proxy_readable(a) ? 1 : 0;
  hits += paths::docs_path("GET", b) ? 1 : 0;
  hits += paths::detail_read(c) ? 1 : 0;
  hits += paths::offline_read_row("GET", d, &no_key) ? 1 : 0;
  hits += paths::offline_write_row("PUT", e) ? 1 : 0;
  hits += paths::op_target_from_path("PUT", f) ? 1 : 0;
  return hits;
}

void BM_ParsedOnce(benchmark::State& state) {
  const std::string_view text = kTargets[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    const Target t(text);
    benchmark::DoNotOptimize(consult(t, t, t, t, t, t));
  }
}

void BM_ParsedPerTable(benchmark::State& state) {
  const std::string_view text = kTargets[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    benchmark::DoNotOptimize(consult(Target(text), Target(text), Target(text), Target(text), Target(text), Target(text)));
  }
}

BENCHMARK(BM_ParsedOnce)->DenseRange(0, kTargets.size() - 1);
BENCHMARK(BM_ParsedPerTable)->DenseRange(0, kTargets.size() - 1);

}  // namespace

BENCHMARK_MAIN();
