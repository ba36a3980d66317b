// The program killed at random points of a series of offline writes, many times over (each run's seed is
// printed; Q7_CRASH_SEED repeats a series): after a restart with the node back, every write the program
// answered reaches the node exactly once, and no write takes effect twice.
#include "offline_road/road.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

namespace q7::test::road {
namespace {

constexpr int kRuns = 20;
constexpr int kAtOnce = 10;  // programs running side by side
constexpr int kMaxWrites = 8;

struct Write {
  std::string task;
  bool answered = false;
};

std::size_t applied(const std::vector<SimWrite>& writes, const std::string& target) {
  std::size_t n = 0;
  for (const auto& w : writes) n += w.target == target && !w.replayed && w.status >= 200 && w.status < 300 ? 1 : 0;
  return n;
}

template <class F>
void in_batches(int count, F each) {
  for (int first = 0; first < count; first += kAtOnce) {
    std::vector<std::thread> threads;
    for (int i = first; i < std::min(count, first + kAtOnce); ++i) threads.emplace_back([&each, i] { each(i); });
    for (auto& t : threads) t.join();
  }
}

TEST(OfflineCrash, EveryAnsweredWriteReachesTheNodeOnceAfterAKillAndARestart) {
  World& world = World::get();
  unsigned base = std::random_device{}();
  if (const char* fixed = std::getenv("Q7_CRASH_SEED")) base = static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
  std::vector<Instance> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(Instance::copy(fmt::format("-{}", i)));
  std::vector<std::vector<Write>> writes(kRuns);

  // Offline writes, each series cut short by SIGKILL at a random moment.
  world.node.refuse_connections();
  in_batches(kRuns, [&](int i) {
    const unsigned seed = base + static_cast<unsigned>(i);
    std::printf("crash run %d: seed %u\n", i, seed);
    std::fflush(stdout);
    std::mt19937 rng(seed);
    Instance& run = runs[static_cast<std::size_t>(i)];
    run.launch();
    run.node_away();
    const int count = 2 + static_cast<int>(rng() % (kMaxWrites - 1));
    const auto kill_after = std::chrono::microseconds(rng() % 600'000);
    std::thread killer([&run, kill_after] {
      std::this_thread::sleep_for(kill_after);
      run.program().send_signal(SIGKILL);
    });
    for (int w = 0; w < count; ++w) {
      Write write{seed::task_id(100 + i * kMaxWrites + w)};
      const std::string headers = "Cookie: " + world.cookie + "\r\nIdempotency-Key: " +
                                  fmt::format("30000000-0000-4000-8000-{:06}{:06}", i, w) +
                                  "\r\nContent-Type: application/json\r\n";
      auto answer = run.try_call("PATCH", "/v1/project/task/" + write.task,
                                 fmt::format(R"({{"name":"после сбоя {}"}})", w), headers);
      write.answered = answer && answer->status == 200;
      writes[static_cast<std::size_t>(i)].push_back(std::move(write));
    }
    killer.join();
    EXPECT_TRUE(run.program().wait_exit(std::chrono::seconds(30)).has_value());
  });

  // The node returns; each program starts again on its folder and sends what it kept.
  world.node.reset();
  in_batches(kRuns, [&](int i) {
    Instance& run = runs[static_cast<std::size_t>(i)];
    run.launch();
    EXPECT_TRUE(run.drained(std::chrono::seconds(60))) << "run " << i << ": seed " << base + static_cast<unsigned>(i);
    run.stop();
  });

  const auto received = world.sync.writes();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(fmt::format("run {}: seed {}", i, base + static_cast<unsigned>(i)));
    for (const Write& w : writes[static_cast<std::size_t>(i)]) {
      const auto n = applied(received, "/v1/project/task/" + w.task);
      if (w.answered) {
        EXPECT_EQ(n, 1u) << w.task << " was answered";
      } else {
        EXPECT_LE(n, 1u) << w.task;
      }
    }
  }
}

}  // namespace
}  // namespace q7::test::road
