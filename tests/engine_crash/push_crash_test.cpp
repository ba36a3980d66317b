// A push cycle killed with SIGKILL at random points must lose no operation and apply none twice on
// the node. The test runs this same program as a child that pushes an account's queue against the
// simulated node living in the test process, kills it when the node has received a random number of
// requests (plus a random few microseconds, so the kill also lands while the child settles answers),
// queues more work, and starts the next child on the same folder. A last child drains what is left.
// Creations and edits travel together in batches, whose answers are settled in one transaction: a kill
// between the node's answer and that commit must leave every operation of the batch to be sent again.
// In some runs a gateway answers 502, 503 or 504 for a request the node applied all the same. The node
// counts every operation id it received and how often each took effect; none may end in a conflict.
#include "kernel/runtime.h"
#include "node_client/client.h"
#include "support/async.h"
#include "support/program.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"
#include "sync/disk/disk.h"
#include "sync/engine/engine.h"
#include "sync/node_fixture.h"
#include "sync/store_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

namespace q7::sync::test {
namespace {

constexpr int kRuns = 50;
constexpr int kCreatesPerRun = 3;
constexpr int kWritesPerRun = 3;
constexpr int kEditsPerRun = 3;
constexpr std::string_view kChildFlag = "--push-child";
constexpr std::string_view kDrained = "PUSH_CHILD_DRAINED";
constexpr std::array<std::uint16_t, 3> kGatewayStatuses = {502, 503, 504};

std::string self_path() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The child: one account folder, the node at `origin`; pushes until the queue has nothing ready.
int child_main(const std::string& folder, const std::string& origin) {
  auto disk = disk::Disk::open(folder);
  if (!disk) {
    std::cerr << "store: " << disk.error().message() << "\n";
    return 2;
  }
  auto session = std::make_shared<FakeSession>();
  session->node = origin + "/";
  session->token = std::string(kToken);
  kernel::Http http = kernel::Http::lazy([] { return node_client::create(node_client_settings()); });
  auto remote =
      std::make_shared<node::HttpRemote>(std::string(kDevice), http, std::make_shared<node::KernelAuth>(session));
  kernel::Watch<bool> online(true);
  engine::Engine::Parts parts{disk->store(),
                              disk->blobs(),
                              remote,
                              std::make_shared<kernel::Notify>(),
                              online.subscribe(),
                              std::make_shared<kernel::Watch<engine::Status>>(engine::Status{}),
                              {},
                              {},
                              {},
                              {}};
  engine::Engine engine(std::move(parts));
  for (;;) {
    auto wait = q7::test::run_sync(engine.push_all());
    if (!wait) {
      std::cerr << "push: " << wait.error().message() << "\n";
      return 3;
    }
    auto counts = disk->store()->queue().counts();
    if (counts && counts->pending == 0) break;
  }
  std::cout << kDrained << std::endl;
  return 0;
}

// Queues this run's work: new pages and edits of pages the node has (one batch), and recorded
// interface writes on pages the node has.
void queue_work(store::Store& store, q7::test::SimSync& sim, int run) {
  for (int i = 0; i < kCreatesPerRun; ++i) {
    auto q = store.queue().enqueue({store::Operation::Create, "PAGE", fmt::format("c{}-{}", run, i),
                            Json{{"title", fmt::format("created {} {}", run, i)}}});
    ASSERT_TRUE(q) << q.error().message();
  }
  for (int i = 0; i < kEditsPerRun; ++i) {
    const std::string id = fmt::format("e{}-{}", run, i);
    sim.put("PAGE", id, Json{{"title", id}});
    auto q = store.queue().enqueue({store::Operation::Update, "PAGE", id, Json{{"note", fmt::format("e{}", run)}}});
    ASSERT_TRUE(q) << q.error().message();
  }
  for (int i = 0; i < kWritesPerRun; ++i) {
    const std::string id = fmt::format("w{}-{}", run, i);
    sim.put("PAGE", id, Json{{"title", id}});
    Json data = {{"method", "PATCH"}, {"path", "/v1/pages/" + id}, {"body", {{"note", fmt::format("n{}", run)}}}};
    auto q = store.queue().enqueue({store::Operation::Http, "PAGE", id, data});
    ASSERT_TRUE(q) << q.error().message();
  }
}

TEST(PushCrash, NoOperationLostOrSentTwiceAfterSigkill) {
  q7::test::SimNode node;
  q7::test::SimSync sim(node);
  TempDir dir;
  const std::string folder = (dir.path() / "acct").string();
  const std::uint64_t base_seed = std::random_device{}();
  std::cout << "push crash base seed " << base_seed << std::endl;

  int killed = 0;
  for (int run = 0; run < kRuns; ++run) {
    {
      auto disk = disk::Disk::open(folder);
      ASSERT_TRUE(disk) << disk.error().message();
      queue_work(*disk->store(), sim, run);
    }
    const std::uint64_t seed = base_seed + static_cast<std::uint64_t>(run);
    std::mt19937_64 rng(seed);
    // Now and then a gateway answers 5xx for a request the node did apply: a batch, or a recorded write.
    if (rng() % 2 == 0) {
      const std::uint16_t status = kGatewayStatuses[rng() % kGatewayStatuses.size()];
      const bool batch = rng() % 2 == 0;
      const std::string path = batch ? "/v1/sync/push" : fmt::format("/v1/pages/w{}-{}", run, rng() % kWritesPerRun);
      std::cout << "run " << run << ": " << path << " applied, answered " << status << std::endl;
      sim.fail_after_applying(batch ? "POST" : "PATCH", path, status);
    }
    // Each run has at least this run's requests to make; the kill comes at one of them.
    const std::size_t at = node.request_count() + 1 + rng() % (kCreatesPerRun + kWritesPerRun + 2);
    const auto extra = std::chrono::microseconds(rng() % 3000);
    std::cout << "run " << run << " seed " << seed << " kill at request " << at << " +" << extra.count() << "us"
              << std::endl;
    auto child = q7::test::Program::start(self_path(), {{std::string(kChildFlag), folder, node.origin()}, {}});
    ASSERT_TRUE(child);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (child->running() && node.request_count() < at && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(extra);
    if (child->running()) {
      child->send_signal(SIGKILL);
      ++killed;
    }
    ASSERT_TRUE(child->wait_exit(std::chrono::seconds(60)));
  }

  auto last = q7::test::Program::start(self_path(), {{std::string(kChildFlag), folder, node.origin()}, {}});
  ASSERT_TRUE(last);
  auto exit = last->wait_exit(std::chrono::seconds(120));
  ASSERT_TRUE(exit);
  ASSERT_EQ(exit->code, std::optional<int>(0));
  EXPECT_TRUE(last->wait_stdout_prefix(kDrained, std::chrono::seconds(1)));
  std::cout << "children killed: " << killed << " of " << kRuns << std::endl;

  auto disk = disk::Disk::open(folder);
  ASSERT_TRUE(disk);
  auto all = disk->store()->queue().ops();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty()) << all->size() << " operations were not settled";
  auto conflicts = disk->store()->conflicts().list(true);
  ASSERT_TRUE(conflicts);
  EXPECT_TRUE(conflicts->empty()) << conflicts->size() << " operations turned into conflicts";
  std::size_t resent = 0;
  for (const auto& [id, n] : sim.received_ops()) resent += n > 1 ? 1 : 0;
  std::cout << "operations the node received more than once (answered from its memory): " << resent << std::endl;
  const auto applied = sim.applied_ops();
  for (const auto& [id, n] : applied) EXPECT_EQ(n, 1u) << "operation " << id << " took effect " << n << " times";
  EXPECT_EQ(applied.size(), static_cast<std::size_t>(kRuns * (kCreatesPerRun + kEditsPerRun + kWritesPerRun)))
      << "operations lost on the way, or applied again under another id";
  for (int run = 0; run < kRuns; ++run) {
    for (int i = 0; i < kCreatesPerRun; ++i) {
      EXPECT_TRUE(sim.entity("PAGE", fmt::format("c{}-{}", run, i))) << run << " " << i;
    }
    for (int i = 0; i < kEditsPerRun; ++i) {
      auto e = sim.entity("PAGE", fmt::format("e{}-{}", run, i));
      ASSERT_TRUE(e);
      EXPECT_EQ(e->data.value("note", ""), fmt::format("e{}", run));
    }
    for (int i = 0; i < kWritesPerRun; ++i) {
      auto e = sim.entity("PAGE", fmt::format("w{}-{}", run, i));
      ASSERT_TRUE(e);
      EXPECT_EQ(e->data.value("note", ""), fmt::format("n{}", run));
    }
  }
}

}  // namespace
}  // namespace q7::sync::test

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == q7::sync::test::kChildFlag) return q7::sync::test::child_main(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
