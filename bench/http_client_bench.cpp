// Requests per second through the node client against the simulated node on loopback, next to the
// same number of requests made by the curl command-line tool in the same run, so the client's own
// overhead shows as a ratio. Figures only; nothing is asserted.
#include "app/http_client_builder.h"
#include "node_client/client.h"
#include "support/sim_node.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; it is handed to posix_spawnp so curl runs with
// this process's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Sends the next request only once the previous answer is in, so the number of these coroutines
// alive is the concurrency. The url is taken by value and lives in the coroutine frame, while
// client and failures are references that must outlive the io_context run. The plain int needs no
// lock because one thread runs all of them.
q7::kernel::Task<void> fetch_in_turn(q7::kernel::HttpClient& client, std::string url, int count,
                                     int& failures) {
  for (int i = 0; i < count; ++i) {
    q7::kernel::ClientRequest r;
    r.url = url;
    auto answer = co_await client.send(std::move(r));
    if (!answer || answer->status != 200) ++failures;
  }
}

// Seconds the curl tool needs for `count` fetches of `url`, `parallel` at a time, in one process;
// none when curl cannot be run.
std::optional<double> curl_seconds(const std::string& url, int count, int parallel) {
  auto config =
      std::filesystem::temp_directory_path() / ("q7_http_bench_" + std::to_string(::getpid()) + ".curlrc");
  {
    // The inner scope closes the stream, so the whole config is on disk before curl reads it.
    std::ofstream out(config);
    out << "silent\nnoproxy = \"*\"\n";
    // Each url is paired with an output of its own, since curl applies one output option to one
    // url.
    for (int i = 0; i < count; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  std::vector<std::string> args = {"curl", "--config", config.string()};
  if (parallel > 1) {
    args.push_back("--parallel");
    args.push_back("--parallel-max");
    args.push_back(std::to_string(parallel));
  }
  // These pointers reach into the strings of args, which must not change until the spawn has
  // returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Writing the config stays outside the measured time; starting curl and its reading of the
  // config count.
  const auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::optional<double> seconds;
  if (rc == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  std::filesystem::remove(config);
  return seconds;
}

// Args: concurrent requests, requests per iteration.
void BM_ClientAgainstCurl(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  const int requests = static_cast<int>(state.range(1));
  q7::test::SimNode node;
  node.on("GET", "/ping",
          [](const q7::test::SimRequest&) { return q7::test::SimResponse::text(200, "pong"); });
  const std::string url = node.url("/ping");
  auto client = q7::node_client::create(q7::desktop::http_client_settings());
  if (!client) {
    state.SkipWithError("no HTTP client");
    return;
  }

  asio::io_context io;
  double client_total = 0;
  double curl_total = 0;
  bool curl_ran = true;
  int failures = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int c = 0; c < concurrency; ++c) {
      // The remainder goes to the first coroutines, one each: 10 requests over 4 give 3, 3, 2, 2,
      // and 4000 over 32 give 125 each.
      const int share = requests / concurrency + (c < requests % concurrency ? 1 : 0);
      asio::co_spawn(io, fetch_in_turn(*client, url, share, failures), asio::detached);
    }
    // A run that ended for lack of work leaves the io_context stopped; without the restart, the
    // next iteration's run would return at once and fetch nothing.
    io.restart();
    io.run();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    client_total += elapsed;

    // After one failed curl run the tool is not tried again, and the partial total is dropped
    // below, because done counts the requests of all iterations.
    if (curl_ran) {
      auto seconds = curl_seconds(url, requests, concurrency);
      if (seconds) {
        curl_total += *seconds;
      } else {
        curl_ran = false;
      }
    }
  }

  const double done = static_cast<double>(requests) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  state.counters["client_rps"] = client_total > 0 ? done / client_total : 0;
  state.counters["failures"] = failures;
  if (curl_ran && curl_total > 0) {
    state.counters["curl_rps"] = done / curl_total;
    // Above 1: the client takes longer than curl for the same work.
    state.counters["client_time_per_curl_time"] = client_total / curl_total;
  } else {
    state.counters["curl_rps"] = 0;
  }
}

// Manual time makes the reported time the client's alone, though curl runs inside the same loop.
// With three iterations, the first case makes 6000 requests.
BENCHMARK(BM_ClientAgainstCurl)
    ->Args({1, 2000})
    ->Args({32, 4000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
