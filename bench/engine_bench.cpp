// Sync engine figures (printed, never asserted):
//  - bootstrap of 100,000 entities served by the simulated node on loopback in keyset pages of 200,
//    end to end (entities per second), beside applying the same entities to a fresh store in pages of
//    200 without any node (goal: end to end at least 0.5x the store-only rate), the folders being
//    top-level elements of their own; and the memory that bootstrap takes beyond the seeded node, at
//    its peak (goal under 128 MiB) and once it is over (goal under 64 MiB);
//  - feed catch-up of 10,000 changes in pages of 500, the same comparison.
#include "bench_support.h"
#include "kernel/bearer.h"
#include "node_client/client.h"
#include "support/async.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"
#include "sync/disk/disk.h"
#include "sync/engine/engine.h"
#include "sync/node/http_remote.h"
#include "sync/node/wire.h"

#include <fmt/format.h>

#include <chrono>

namespace {

namespace fs = std::filesystem;
using q7::kernel::json::Json;
using namespace q7::sync;

constexpr int kEntities = 100'000;
constexpr int kChanges = 10'000;
constexpr std::size_t kSnapshotPage = 200;
constexpr std::size_t kFeedPage = 500;

class NoAuth final : public node::Auth {
 public:
  explicit NoAuth(std::string node) : node_(std::move(node)) {}
  std::optional<std::string> node_url() const override { return node_; }
  q7::kernel::Task<std::optional<q7::kernel::Bearer>> bearer() override { co_return std::nullopt; }

 private:
  std::string node_;
};

Json folder(int i, int round) {
  return Json{{"name", fmt::format("folder {} round {}", i, round)},
              {"description", std::string(400, 'x')},
              {"workspaceId", "ws"}};
}

struct Account {
  disk::Disk disk;
  std::unique_ptr<engine::Engine> engine;
  std::shared_ptr<q7::kernel::Watch<engine::Status>> status = std::make_shared<q7::kernel::Watch<engine::Status>>(engine::Status{});
  q7::kernel::Watch<bool> online{true};
};

std::unique_ptr<Account> open_account(const fs::path& dir, std::shared_ptr<node::HttpRemote> remote) {
  auto disk = disk::Disk::open(dir);
  if (!disk) throw std::runtime_error(disk.error().message());
  auto a = std::unique_ptr<Account>(new Account{std::move(*disk), nullptr});
  a->engine = std::make_unique<engine::Engine>(engine::Engine::Parts{
      a->disk.store(), a->disk.blobs(), std::move(remote), std::make_shared<q7::kernel::Notify>(),
      a->online.subscribe(), a->status, {}, {}, {}, {}});
  return a;
}

using q7::bench::seconds_since;

// Applies entities straight to the store, page by page, as the pull would after decoding.
double store_only(Account& a, const std::vector<store::Entity>& all, std::size_t page_size, std::int64_t& cursor) {
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < all.size(); at += page_size) {
    node::ChangePage page;
    page.entities.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                         all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + page_size)));
    page.cursor = ++cursor;
    if (auto ok = q7::test::run_sync(a.engine->apply_page(page)); !ok)
      throw std::runtime_error(ok.error().message());
  }
  return seconds_since(t0);
}

std::vector<store::Entity> entities(int n, int round) {
  std::vector<store::Entity> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    out.push_back(node::entity_from_data("FOLDER", fmt::format("f{:06}", i), round, folder(i, round), false));
  }
  return out;
}

}  // namespace

int main() {
  const fs::path dir = q7::bench::scratch_dir("engine-bench");
  q7::test::SimNode node;
  q7::test::SimSync sim(node);
  sim.put("WORKSPACE", "ws", Json{{"name", "WS"}});
  for (int i = 0; i < kEntities; ++i) sim.put_at("FOLDER", fmt::format("f{:06}", i), folder(i, 1), 1);

  q7::kernel::HttpClientSettings settings;
  settings.user_agent = std::string(q7::kernel::kBaseUserAgent);
  settings.default_headers = q7::kernel::node_headers(true);
  auto http = q7::kernel::Http::lazy([settings] { return q7::node_client::create(settings); });
  auto remote = std::make_shared<node::HttpRemote>("bench", http, std::make_shared<NoAuth>(node.origin() + "/"));

  // Bootstrap, end to end.
  auto online = open_account(dir / "online", remote);
  const long rss_before = q7::bench::rss_kib();
  q7::bench::reset_peak_rss();
  auto t0 = std::chrono::steady_clock::now();
  if (auto ok = q7::test::run_sync(online->engine->pull()); !ok) {
    fmt::print(stderr, "bootstrap failed: {}\n", ok.error().message());
    return 1;
  }
  const double boot = seconds_since(t0);
  const long boot_peak = q7::bench::peak_rss_kib() - rss_before;
  const long boot_after = q7::bench::rss_kib() - rss_before;

  // The same entities, store only.
  auto local = open_account(dir / "local", remote);
  std::int64_t cursor = 0;
  const double boot_store = store_only(*local, entities(kEntities, 1), kSnapshotPage, cursor);

  // Feed catch-up of changes to entities the store already holds.
  for (int i = 0; i < kChanges; ++i) sim.patch("FOLDER", fmt::format("f{:06}", i * 7), folder(i * 7, 2));
  t0 = std::chrono::steady_clock::now();
  if (auto ok = q7::test::run_sync(online->engine->pull()); !ok) {
    fmt::print(stderr, "feed failed: {}\n", ok.error().message());
    return 1;
  }
  const double feed = seconds_since(t0);
  std::vector<store::Entity> changed;
  for (int i = 0; i < kChanges; ++i) {
    changed.push_back(node::entity_from_data("FOLDER", fmt::format("f{:06}", i * 7), 2, folder(i * 7, 2), false));
  }
  const double feed_store = store_only(*local, changed, kFeedPage, cursor);

  auto rate = [](int n, double s) { return s > 0 ? n / s : 0.0; };
  fmt::print("bootstrap {} entities: end to end {:.0f}/s ({:.2f} s), store only {:.0f}/s ({:.2f} s), ratio {:.2f} (goal >= 0.5)\n",
             kEntities, rate(kEntities, boot), boot, rate(kEntities, boot_store), boot_store,
             boot_store > 0 ? boot_store / boot : 0.0);
  fmt::print("bootstrap memory beyond the seeded node: peak {:.0f} MiB (goal < 128 MiB), {:.0f} MiB once over (goal < 64 MiB)\n",
             boot_peak / 1024.0, boot_after / 1024.0);
  fmt::print("feed catch-up {} changes: end to end {:.0f}/s ({:.2f} s), store only {:.0f}/s ({:.2f} s), ratio {:.2f} (goal >= 0.5)\n",
             kChanges, rate(kChanges, feed), feed, rate(kChanges, feed_store), feed_store,
             feed_store > 0 ? feed_store / feed : 0.0);
  online.reset();
  local.reset();
  fs::remove_all(dir);
  return 0;
}
