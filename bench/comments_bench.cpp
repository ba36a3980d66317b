// Comment thread and amend figures (printed, never asserted):
//  - the thread of a page created here with 500 comments in eight reply levels (GET
//    /v1/comments/tree2, 50 top-level comments a page) in a store of about 100,000 comments over
//    2,000 parents, beside the one indexed query of its top level alone (goal: under 20 ms at p50);
//  - the amend of a page detail the node answered, with 10,000 operations queued (three of them the
//    page's own recorded edits), beside the one indexed query of the page's unsent operations alone
//    (goal: under 2 ms at p50).
#include "sync/disk/disk.h"
#include "sync/items/amend.h"
#include "sync/items/comment_tree.h"
#include "sync/store/store.h"
#include "sync/store/queue.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <optional>

namespace {

namespace fs = std::filesystem;
namespace store = q7::sync::store;
using q7::kernel::json::Json;

// With the page's own thread this makes 1,999 x 50 + 500 = 100,450 comments.
constexpr int kOtherParents = 1'999;
constexpr int kPerParent = 50;
constexpr int kTopLevel = 50;     // of the benchmarked page
constexpr int kChainLength = 10;  // each top-level comment and nine replies below it: 500 in all
constexpr int kPendingComments = 200;
constexpr int kQueued = 10'000;
constexpr int kBatch = 1'000;
constexpr std::string_view kPage = "bench-page";

// Turns a failed setup step into a labelled message and an abort, so no figure is taken from a
// partly filled store.
void must(const store::Result<void>& r, std::string_view what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message());
    std::abort();
  }
}

// Both strings are copied into the entity's own fields first and moved into the JSON last; in the
// other order the fields would be set from moved-from strings.
store::Entity comment(std::string id, std::string parent, int minute) {
  store::Entity e;
  e.entity_type = "COMMENT";
  e.id = id;
  e.parent_id = parent;
  e.workspace_id = "w";
  e.version = 1;
  // The minute becomes the creation time: 3 gives 1'700'000'180'000. It is widened before the
  // multiplication, since as an int the product would overflow from minute 35,792 on.
  e.data = Json{{"id", std::move(id)},
                {"parentId", std::move(parent)},
                {"parentType", "PAGE"},
                {"text", fmt::format("<p>Комментарий {}</p>", minute)},
                {"createdAt", 1'700'000'000'000 + std::int64_t{minute} * 60'000},
                {"reactions", Json::array()}};
  return e;
}

store::Change change(store::Operation op, std::string type, std::string id, Json data) {
  store::Change c;
  c.operation = op;
  c.entity_type = std::move(type);
  c.entity_id = std::move(id);
  c.data = std::move(data);
  return c;
}

// Owns the scratch directory, the disk opened inside it and a ready page answer. All seeded ids,
// times and queue entries come from loop counters, so they are the same on each run.
struct World {
  fs::path dir = q7::bench::scratch_dir("comments-bench");
  std::optional<q7::sync::disk::Disk> disk;
  std::string page_answer;

  World() {
    auto opened = q7::sync::disk::Disk::open(dir / "acct");
    if (!opened) {
      fmt::print(stderr, "store did not open: {}\n", opened.error().message());
      std::abort();
    }
    // From here on the store is reached through the member, because the move leaves the local
    // result without its disk.
    disk.emplace(std::move(*opened));
    auto& s = *disk->store();

    // The node's comments on other items.
    std::vector<store::Entity> rows;
    for (int p = 0; p < kOtherParents; ++p) {
      for (int i = 0; i < kPerParent; ++i) rows.push_back(comment(fmt::format("c-{}-{}", p, i), fmt::format("item-{}", p), i));
    }
    // The page's thread: chains of replies under each top-level comment.
    for (int t = 0; t < kTopLevel; ++t) {
      // Each chain starts at the page, and every comment written becomes the parent of the next:
      // t-3-0 hangs under bench-page, t-3-1 under t-3-0, and so on to t-3-9. The minute t * 10 + d
      // is unique within the thread and makes a reply later than its parent (t-3-2 gets 32).
      std::string parent(kPage);
      for (int d = 0; d < kChainLength; ++d) {
        std::string id = fmt::format("t-{}-{}", t, d);
        rows.push_back(comment(id, parent, t * kChainLength + d));
        parent = std::move(id);
      }
    }
    // Writes the rows in transactions of 1,000; std::min cuts the last one short, so 100,450 rows
    // take 101 transactions, the last with 450. The first failing row ends its batch and reaches
    // must().
    for (std::size_t start = 0; start < rows.size(); start += kBatch) {
      must(s.with_tx([&](store::Tx& tx) -> store::Result<void> {
             for (std::size_t i = start; i < std::min(rows.size(), start + kBatch); ++i) {
               if (auto ok = s.entities().put_remote_entity_tx(tx, rows[i]); !ok) return ok;
             }
             return {};
           }),
           "comments");
    }

    // The queue: the page's own creation and edits, comments not sent yet, and edits of other pages.
    std::vector<store::Change> changes;
    // The page's creation is queued ahead of its edits, so in the queue no edit precedes the page
    // it changes.
    changes.push_back(change(store::Operation::Create, "PAGE", std::string(kPage), Json{{"id", kPage}, {"title", "T"}}));
    for (int i = 0; i < 3; ++i) {
      // The first two edits go to the page's own path and the third to its /draftContent path. The
      // icons i0, i1 and i2 tell them apart.
      changes.push_back(change(store::Operation::Http, "PAGE", std::string(kPage),
                               Json{{"method", "PATCH"},
                                    {"path", fmt::format("/v1/pages/{}{}", kPage, i == 2 ? "/draftContent" : "")},
                                    {"body", {{"draftContent", "<p>черновик</p>"}, {"icon", fmt::format("i{}", i)}}}}));
    }
    // These comments sit under item-0 to item-199, not under the benchmarked page, so they add to
    // the queue without belonging to the page's thread.
    for (int i = 0; i < kPendingComments; ++i) {
      const std::string id = fmt::format("pending-{}", i);
      changes.push_back(change(store::Operation::Create, "COMMENT", id, comment(id, fmt::format("item-{}", i), i).data));
    }
    // Starting at the current size (1 + 3 + 200 = 204) makes the total exactly kQueued: 9,796
    // updates, other-204 to other-9999. Whatever is queued above therefore has to stay below
    // kQueued.
    for (int i = static_cast<int>(changes.size()); i < kQueued; ++i) {
      changes.push_back(change(store::Operation::Update, "PAGE", fmt::format("other-{}", i), Json{{"title", "x"}}));
    }
    for (std::size_t start = 0; start < changes.size(); start += kBatch) {
      must(s.with_tx([&](store::Tx& tx) -> store::Result<void> {
             for (std::size_t i = start; i < std::min(changes.size(), start + kBatch); ++i) {
               auto queued = s.queue().enqueue_tx(tx, changes[i]);
               // The enqueue result has another type than the transaction's Result<void>, so its
               // error is moved into a new one.
               if (!queued) return std::unexpected(std::move(queued.error()));
             }
             return {};
           }),
           "queue");
    }
    // Serialized once here, so the amend benchmark does not pay for building the answer.
    page_answer = Json{{"id", kPage},
                       {"title", "Страница"},
                       {"content", std::string(2000, 'x')},
                       {"updatedAt", "2024-01-01T00:00:00.000Z"},
                       {"version", 7}}
                      .dump();
  }
  // The disk is closed before its directory is deleted. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~World() {
    disk.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and destroyed at normal exit. The benchmarks call it before their timed
// lambda, which keeps the seeding out of the samples. After an abort the destructor does not run
// and the scratch directory stays.
World& world() {
  static World w;
  return w;
}

// Filled by the benchmarks and read by main; a figure stays 0 if its benchmark did not run.
double g_tree = 0, g_top = 0, g_amend = 0, g_unsent = 0;

// The limit equals the number of top-level comments, so one page of the answer covers all the
// chains. The target is parsed once, outside the timed lambda.
void BM_Tree(benchmark::State& state) {
  auto& w = world();
  const q7::kernel::Target uri(fmt::format("/v1/comments/tree2?parentId={}&limit={}", kPage, kTopLevel));
  g_tree = q7::bench::timed_p50(state, [&] {
    auto answer = q7::sync::items::comments_tree(*w.disk, uri);
    // The answer is nested: the call can fail, succeed without an answer, or carry a status. Each
    // is checked, so an error path is never timed as a fast read.
    if (!answer || !*answer || (*answer)->status != 200) std::abort();
    benchmark::DoNotOptimize(answer);
  });
}
// A fixed iteration count replaces the library's own estimate, so the median always rests on the
// same number of samples.
BENCHMARK(BM_Tree)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_TopLevelQueryAlone(benchmark::State& state) {
  auto& s = *world().disk->store();
  const std::string parent(kPage);
  g_top = q7::bench::timed_p50(state, [&] {
    auto rows = s.queries().comment_replies(std::span<const std::string>(&parent, 1));
    // Exactly 50 rows are expected: only the first comment of each chain has the page as its
    // parent, the other 450 have a comment.
    if (!rows || rows->size() != kTopLevel) std::abort();
    benchmark::DoNotOptimize(rows);
  });
}
BENCHMARK(BM_TopLevelQueryAlone)->Iterations(200)->Unit(benchmark::kMicrosecond);

// Unlike in the tree benchmark, the target is built inside the lambda, so parsing the path counts
// towards the amend figure.
void BM_AmendDetail(benchmark::State& state) {
  auto& w = world();
  const std::string uri = fmt::format("/v1/pages/{}", kPage);
  g_amend = q7::bench::timed_p50(state, [&] {
    auto amended = q7::sync::items::amend_read(*w.disk, std::string_view("bench-window"), q7::kernel::Target(uri),
                                               std::string_view(w.page_answer));
    if (!amended) std::abort();
    benchmark::DoNotOptimize(amended);
  });
}
BENCHMARK(BM_AmendDetail)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_UnsentQueryAlone(benchmark::State& state) {
  auto& s = *world().disk->store();
  g_unsent = q7::bench::timed_p50(state, [&] {
    auto ops = s.queries().unsent_ops_of(kPage);
    // The setup queued four operations for this page, so an empty result means the query missed
    // them and its time would be meaningless.
    if (!ops || ops->empty()) std::abort();
    benchmark::DoNotOptimize(ops);
  });
}
BENCHMARK(BM_UnsentQueryAlone)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the printing, which reads the figures the benchmarks leave in the globals.
  if (!q7::bench::run_benchmarks(argc, argv)) return 1;
  fmt::print("comment thread of {} comments in {} levels among {} comments: p50 {:.3f} ms (goal: under 20 ms); "
             "its top-level query alone p50 {:.3f} ms\n",
             kTopLevel * kChainLength, kChainLength, kOtherParents * kPerParent + kTopLevel * kChainLength, g_tree,
             g_top);
  fmt::print("amend of a page detail with {} operations queued: p50 {:.3f} ms (goal: under 2 ms); its unsent "
             "query alone p50 {:.3f} ms\n",
             kQueued, g_amend, g_unsent);
  return 0;
}
