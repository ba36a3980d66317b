// Push and download figures (printed, never asserted):
//  - the push pass sending 10,000 queued creations to the simulated node on loopback (operations per
//    second and requests per operation; goal >= 10,000 ops/s), beside the store's own ready -> claim
//    -> done rate in batches of 100 on the same kind of queue, without any node: once with a commit
//    per claim (each operation claimed alone, the batch settled together) and once as the pass does
//    it (the batch claimed with one commit, settled with one more);
//  - one 500 MiB attachment downloaded in ranged pieces into the blob store, three rounds (MB/s, beside
//    `curl -o` of the same URL, OpenSSL's SHA-256, `cp` and a durable copy of the same file, each taken
//    in the same round; goal >= 0.8x the slower of curl and SHA-256, and the peak resident memory
//    less than 10 MiB above idle).
#include "bench_support.h"
#include "kernel/bearer.h"
#include "node_client/client.h"
#include "support/async.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"
#include "sync/disk/disk.h"
#include "sync/engine/engine.h"
#include "sync/node/http_remote.h"
#include "sync/store/store.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>

namespace {

namespace fs = std::filesystem;
using q7::kernel::json::Json;
using namespace q7::sync;

constexpr int kOps = 10'000;
constexpr std::uint64_t kFileBytes = 500ull * 1024 * 1024;

class NoAuth final : public node::Auth {
 public:
  explicit NoAuth(std::string node) : node_(std::move(node)) {}
  std::optional<std::string> node_url() const override { return node_; }
  q7::kernel::Task<std::optional<q7::kernel::Bearer>> bearer() override { co_return std::nullopt; }

 private:
  std::string node_;
};

using q7::bench::seconds_since;

// CPU seconds (user and system) and context switches of the whole process so far: the pass, the
// simulated node and the store all run in it.
struct Usage {
  double cpu = 0;
  long switches = 0;
};
Usage usage_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {secs(u.ru_utime) + secs(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

// The same rows as 10,000 separate local creations, written in one commit: the setting up is not measured.
void queue_creations(store::Store& store) {
  auto queued = store.with_tx([&](store::Tx& tx) -> store::Result<void> {
    for (int i = 0; i < kOps; ++i) {
      auto q = store.queue().enqueue_tx(
          tx, {store::Operation::Create, "FOLDER", fmt::format("f{:05}", i),
               Json{{"name", fmt::format("folder {}", i)}, {"description", std::string(200, 'x')}}});
      if (!q) return std::unexpected(std::move(q.error()));
    }
    return {};
  });
  if (!queued) throw std::runtime_error(queued.error().message());
}

std::optional<double> curl_seconds(const std::string& url, const fs::path& out) {
  return q7::bench::command_seconds({"curl", "-s", "-o", out.string(), url});
}

// The push figures: the pass end to end and the store alone, as described above.
void push_figures(engine::Engine& engine, q7::test::SimNode& node, store::Store& online_store, const fs::path& dir) {
  // Push, end to end.
  queue_creations(online_store);
  node.clear();
  const Usage u0 = usage_now();
  auto t0 = std::chrono::steady_clock::now();
  if (auto ok = q7::test::run_sync(engine.push_all()); !ok) {
    fmt::print(stderr, "push failed: {}\n", ok.error().message());
    std::exit(1);
  }
  const double push = seconds_since(t0);
  const Usage u1 = usage_now();
  const std::size_t requests = node.request_count();

  // The store alone: a commit per claim.
  auto local = disk::Disk::open(dir / "local");
  if (!local) throw std::runtime_error(local.error().message());
  store::Store& store = *local->store();
  queue_creations(store);
  t0 = std::chrono::steady_clock::now();
  for (;;) {
    auto ready = store.queue().ready_ops(store::now_ms(), 100);
    if (!ready || ready->empty()) break;
    std::vector<store::DoneOp> done;
    for (const auto& op : *ready) {
      if (auto got = store.queue().claim(op.seq); got && *got) done.push_back(store::DoneOp{1, std::nullopt, std::nullopt, op.seq, op.data});
    }
    if (auto ok = store.queue().mark_done_many(done); !ok) throw std::runtime_error(ok.error().message());
  }
  const double store_only = seconds_since(t0);

  // The store alone, as the pass claims and settles: a commit per claimed batch and one per settled batch.
  auto batched = disk::Disk::open(dir / "batched");
  if (!batched) throw std::runtime_error(batched.error().message());
  store::Store& batch_store = *batched->store();
  queue_creations(batch_store);
  t0 = std::chrono::steady_clock::now();
  for (;;) {
    auto ready = batch_store.queue().ready_ops(store::now_ms(), 100);
    if (!ready || ready->empty()) break;
    std::vector<std::int64_t> seqs;
    for (const auto& op : *ready) seqs.push_back(op.seq);
    auto claimed = batch_store.queue().claim_many(seqs);
    if (!claimed) throw std::runtime_error(claimed.error().message());
    std::vector<store::Settlement> done;
    for (const auto& op : *claimed) done.emplace_back(store::DoneOp{1, std::nullopt, std::nullopt, op.seq, op.data});
    if (auto ok = batch_store.queue().settle_many(done); !ok) throw std::runtime_error(ok.error().message());
  }
  const double store_batched = seconds_since(t0);

  fmt::print("push {} creations: end to end {:.0f} ops/s ({:.2f} s, {:.3f} requests per operation; goal >= 10000 "
             "ops/s); store only, a commit per claim {:.0f} ops/s ({:.2f} s), end to end / that {:.2f}; store only, "
             "a batch claimed and settled in two commits {:.0f} ops/s ({:.2f} s), end to end / that {:.2f}\n",
             kOps, kOps / push, push, static_cast<double>(requests) / kOps, kOps / store_only, store_only,
             store_only / push, kOps / store_batched, store_batched, store_batched / push);
  // CPU and switches do not stretch with a loaded machine as the wall clock does.
  fmt::print(
      "push {} creations: CPU {:.0f} us per operation (program, simulated node and store together), {:.0f} "
      "context switches per batch of 100\n",
      kOps, (u1.cpu - u0.cpu) * 1e6 / kOps, static_cast<double>(u1.switches - u0.switches) * 100 / kOps);

}

}  // namespace

int main(int argc, char** argv) {
  // `push_bench push`: the push figures alone, without the 500 MiB download; `push_bench download`: the
  // download alone.
  const bool push_only = argc > 1 && std::string_view(argv[1]) == "push";
  const bool download_only = argc > 1 && std::string_view(argv[1]) == "download";
  const fs::path dir = q7::bench::scratch_dir("push-bench");
  q7::test::SimNode node;
  q7::test::SimSync sim(node);
  q7::kernel::HttpClientSettings settings;
  settings.user_agent = std::string(q7::kernel::kBaseUserAgent);
  settings.default_headers = q7::kernel::node_headers(true);
  auto http = q7::kernel::Http::lazy([settings] { return q7::node_client::create(settings); });
  auto remote = std::make_shared<node::HttpRemote>("bench", http, std::make_shared<NoAuth>(node.origin() + "/"));

  auto disk = disk::Disk::open(dir / "online");
  if (!disk) throw std::runtime_error(disk.error().message());
  q7::kernel::Watch<bool> online(true);
  auto status = std::make_shared<q7::kernel::Watch<engine::Status>>(engine::Status{});
  engine::Engine engine(engine::Engine::Parts{disk->store(), disk->blobs(), remote,
                                              std::make_shared<q7::kernel::Notify>(), online.subscribe(), status,
                                              [](const Json&) { return false; }, {}, {}, {}});

  if (!download_only) push_figures(engine, node, *disk->store(), dir);
  if (push_only) {
    fs::remove_all(dir);
    return 0;
  }

  // Download of 500 MiB, three rounds, each beside its references taken in the same round: `curl -o`
  // of the same URL, `cp` of curl's file, the program's durable copy of it (written, flushed: the disk's
  // floor for a file that must survive a crash) and OpenSSL's SHA-256 of as many bytes.
  sim.put("ATTACHMENT", "big", Json{{"fileName", "big.bin"}});
  sim.set_content("big", q7::test::pattern_bytes(0, kFileBytes));
  const std::string url = node.url("/v1/attachments/big/content");
  q7::bench::Rates ours, curl, cp, durable, sha;
  std::vector<double> grew_mib;
  for (int round = 0; round < 3; ++round) {
    q7::bench::reset_peak_rss();
    const long idle_kib = q7::bench::peak_rss_kib();
    const auto t0 = std::chrono::steady_clock::now();
    auto got = q7::test::run_sync(engine.download_blob_versioned("big", std::nullopt));
    ours.add(seconds_since(t0));
    grew_mib.push_back(static_cast<double>(q7::bench::peak_rss_kib() - idle_kib) / 1024);
    if (!got) {
      fmt::print(stderr, "download failed: {}\n", got.error().message());
      return 1;
    }
    // The next round downloads into an empty store again.
    fs::remove(disk->blobs().path(got->blob.sha256));
    const fs::path fetched = dir / "curl.bin";
    curl.add(curl_seconds(url, fetched));
    cp.add(q7::bench::cp_seconds(fetched, dir / "cp.bin"));
    fs::remove(dir / "cp.bin");
    durable.add(q7::bench::durable_copy_seconds(fetched, dir / "durable.bin"));
    fs::remove(fetched);
    sha.add(q7::bench::sha256_run_seconds(kFileBytes));
  }
  const double mine = ours.mb_per_s(kFileBytes);
  const double curl_rate = curl.mb_per_s(kFileBytes);
  const double goal_ref = curl_rate > 0 ? std::min(curl_rate, sha.mb_per_s(kFileBytes)) : sha.mb_per_s(kFileBytes);
  fmt::print("download 500 MiB, medians of 3 alternated rounds (load {}): {}; curl -o {}; OpenSSL SHA-256 {}; cp of "
             "curl's file {}; durable copy of it (write + fsync) {}\n",
             q7::bench::load_average(), ours.text(kFileBytes), curl.text(kFileBytes), sha.text(kFileBytes),
             cp.text(kFileBytes), durable.text(kFileBytes));
  const std::string each_mib = fmt::format("{:.1f} {:.1f} {:.1f}", grew_mib[0], grew_mib[1], grew_mib[2]);
  fmt::print("download 500 MiB: / min(curl -o, SHA-256) = {:.2f} (goal >= 0.8); / durable copy = {:.2f}; peak "
             "resident memory above idle, the most of the rounds {:.1f} MiB (each: {}; goal < 10 MiB; it counts the "
             "simulated node in the same process too, which copies each 4 MiB piece it answers)\n",
             goal_ref > 0 ? mine / goal_ref : 0.0,
             durable.mb_per_s(kFileBytes) > 0 ? mine / durable.mb_per_s(kFileBytes) : 0.0,
             std::max({grew_mib[0], grew_mib[1], grew_mib[2]}), each_mib);
  fs::remove_all(dir);
  return 0;
}
