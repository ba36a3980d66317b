// The node wire's own costs: decoding one snapshot page of 200 top-level elements with nested children,
// attachments and roles into entities (µs per page), and pushing 1,000 queued operations in batches
// of 100 through the node client to the simulated node on loopback (operations per second).
// Figures only; nothing is asserted.
#include "app/http_client_builder.h"
#include "kernel/bearer.h"
#include "kernel/contracts.h"
#include "kernel/json.h"
#include "support/async.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"
#include "sync/node/http_remote.h"
#include "sync/node/wire.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace json = q7::kernel::json;
using json::Json;

// push_all fills each batch up to start + kBatch with no check against kOpsPerRun, so kOpsPerRun
// has to stay a multiple of kBatch; 1,000 over 100 makes ten batches per run.
constexpr int kElements = 200;
constexpr int kOpsPerRun = 1000;
constexpr int kBatch = 100;

// One top-level element: a workspace holding two folders of three pages each, one attachment per
// page and a role, the shape a node snapshot page has.
Json element(int n) {
  // Built from the inside out, pages before their folder and folders before the workspace, because
  // each level is copied into its parent's children. One element carries 1 workspace, 2 folders, 6
  // pages, 6 attachments and 7 roles.
  Json folders = Json::array();
  for (int f = 0; f < 2; ++f) {
    Json pages = Json::array();
    for (int p = 0; p < 3; ++p) {
      // The indices make ids unique across the whole page of elements: n=5, f=1, p=2 gives page
      // p-5-1-2 in folder f-5-1 of workspace w-5, with attachment a-p-5-1-2 and its role
      // ra-p-5-1-2.
      const std::string id = fmt::format("p-{}-{}-{}", n, f, p);
      pages.push_back(Json{
          {"item",
           {{"type", "PAGE"},
            {"id", id},
            {"version", 3},
            {"title", "Страница " + id},
            {"folderId", fmt::format("f-{}-{}", n, f)},
            {"workspaceId", fmt::format("w-{}", n)},
            {"updatedAt", 1700000000000},
            {"permissions", {{"edit", true}}}}},
          {"attachments", Json::array({{{"id", "a-" + id},
                                        {"version", 1},
                                        {"fileName", "f.pdf"},
                                        {"parentId", id},
                                        {"roles", Json::array({{{"id", "ra-" + id}, {"version", 1}}})}}})}});
    }
    folders.push_back(Json{{"item",
                            {{"type", "FOLDER"},
                             {"id", fmt::format("f-{}-{}", n, f)},
                             {"version", 2},
                             {"name", "Папка"},
                             {"parentId", fmt::format("w-{}", n)},
                             {"children", pages}}}});
  }
  return Json{{"item",
               {{"type", "WORKSPACE"},
                {"id", fmt::format("w-{}", n)},
                {"version", 7},
                {"name", "Пространство"},
                {"children", folders},
                {"roles", Json::array({{{"id", fmt::format("r-{}", n)}, {"version", 1}}})}}}};
}

void BM_DecodeSnapshotPage(benchmark::State& state) {
  Json items = Json::array();
  for (int i = 0; i < kElements; ++i) items.push_back(element(i));
  // The text is made once, before the timed loop, so neither building the elements nor dumping
  // them counts.
  const std::string text = json::dump(Json{{"items", items}});
  std::size_t entities = 0;
  for (auto _ : state) {
    // decode_snapshot takes the body by move, so each iteration parses a fresh one and the figure
    // covers parsing as well as decoding.
    auto body = json::parse(text);
    // w-199 is the id of the last element, from n = kElements - 1. It is written out here and does
    // not follow a change of kElements.
    auto page = q7::sync::node::decode_snapshot(std::move(*body), 200, 0, true, std::string("w-199"));
    if (!page) {
      // SkipWithError does not leave the loop by itself, hence the return.
      state.SkipWithError("the page did not decode");
      return;
    }
    entities = page->entities.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["entities"] = static_cast<double>(entities);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeSnapshotPage)->Unit(benchmark::kMicrosecond);

// Answers HttpRemote with one fixed node and token, so no sign-in takes part in the push figures.
class BenchAuth final : public q7::sync::node::Auth {
 public:
  explicit BenchAuth(std::string node) : node_(std::move(node)) {}
  std::optional<std::string> node_url() const override { return node_; }
  q7::kernel::Task<std::optional<q7::kernel::Bearer>> bearer() override {
    // The url object owns its text, while parse_uri only gives a view into node_. node_ has to be
    // a full URI, as the parse result is dereferenced directly.
    co_return q7::kernel::Bearer{boost::urls::url(*boost::urls::parse_uri(node_)), "bench-token"};
  }

 private:
  std::string node_;
};

// Sends one run's operations batch by batch, awaiting each answer before building the next batch,
// and returns how many batches failed. A batch passes when it brings back one outcome per
// operation; what the outcomes say is not looked at.
q7::kernel::Task<int> push_all(q7::sync::node::HttpRemote& remote, int run) {
  int failures = 0;
  for (int start = 0; start < kOpsPerRun; start += kBatch) {
    std::vector<q7::sync::store::Op> ops;
    for (int i = start; i < start + kBatch; ++i) {
      q7::sync::store::Op op;
      // seq starts over at 1 in every run, while run keeps the ids apart: run 2, i 150 has seq
      // 151, op-2-150 and page-2-150.
      op.seq = i + 1;
      op.op_id = fmt::format("op-{}-{}", run, i);
      op.entity_type = "PAGE";
      op.entity_id = fmt::format("page-{}-{}", run, i);
      op.operation = q7::sync::store::Operation::Create;
      op.data = Json{{"title", fmt::format("Страница {}", i)}, {"workspaceId", "w"}};
      ops.push_back(std::move(op));
    }
    auto outcomes = co_await remote.push_batch(std::move(ops));
    if (!outcomes || outcomes->size() != static_cast<std::size_t>(kBatch)) ++failures;
  }
  co_return failures;
}

void BM_PushThousandOps(benchmark::State& state) {
  // The node is declared first because sim and remote both work against it and must be gone before
  // it is. All iterations of one call share it.
  q7::test::SimNode node;
  q7::test::SimSync sim(node);
  auto http = q7::kernel::Http::lazy(q7::desktop::build_http_client);
  q7::sync::node::HttpRemote remote("bench-device", http, std::make_shared<BenchAuth>(node.origin()));
  int run = 0;
  int failures = 0;
  for (auto _ : state) failures += q7::test::run_sync(push_all(remote, run++));
  // The library multiplies this by the iterations and divides by the elapsed time: 10 iterations
  // in 0.5 s give 1,000 * 10 / 0.5 = 20,000 operations per second.
  state.counters["ops_per_second"] =
      benchmark::Counter(static_cast<double>(kOpsPerRun), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["failed_batches"] = static_cast<double>(failures);
}
// Wall time is what the rate needs: much of a push is spent waiting on loopback, which this
// thread's CPU time would leave out.
BENCHMARK(BM_PushThousandOps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
