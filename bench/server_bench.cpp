// Requests per second of the loopback server on GET /desktop/health/live, beside nginx serving a
// static file of the same bytes on the same machine, in the same run (printed, nothing asserted):
//   - one connection (wrk -t1 -c1) and 64 connections from 4 client threads (wrk -t4 -c64);
//   - nginx runs as many worker processes as the program has runtime threads;
//   - runs alternate between the two servers, several rounds; the medians are printed with the CPU
//     time each server spent per request, and the ratio (goal: q7-desktop at least 0.8x nginx).
// The machine is shared, so only figures of one run compare with each other.
//
// Needs wrk and nginx, the opt-in benchmark tools (bash scripts/setup --bench); without wrk it says
// so and measures nothing, without nginx only the program's column is printed.
// Measure a release build: Q7_DESKTOP_BINARY=build/release/src/app/q7-desktop build/asan/bench/server_bench
#include "load_support.h"

#include <fmt/format.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace q7::bench;

constexpr int kRounds = 3;
constexpr int kSecondsPerRun = 3;
constexpr std::string_view kHealthPath = "/desktop/health/live";
constexpr std::string_view kHealthBody = R"({"status":"UP"})";

// nginx serving the health answer as a static file.
std::optional<Server> start_static_nginx(const fs::path& work, unsigned workers) {
  fs::create_directories(work / "nginx" / "www" / "desktop" / "health");
  std::ofstream(work / "nginx" / "www" / "desktop" / "health" / "live") << kHealthBody;
  return start_nginx(work, workers,
                     fmt::format("  server {{ listen 127.0.0.1:{{port}}; root {}; default_type application/json; }}",
                                 (work / "nginx" / "www").string()),
                     kHealthPath);
}

}  // namespace

int main() {
  if (!fs::exists(kWrk)) {
    fmt::print("server_bench: wrk is not installed (bash scripts/setup --bench installs it); nothing measured\n");
    return 0;
  }
  fs::path work = q7::bench::scratch_dir("server-bench");
  fmt::print("program: {} (measure a release build)\n", program_path());
  auto q7 = start_program(work);
  if (!q7) {
    fmt::print("q7-desktop did not start\n");
    fs::remove_all(work);
    return 1;
  }
  const unsigned workers = runtime_threads();
  std::optional<Server> nginx;
  if (fs::exists(kNginx)) {
    nginx = start_static_nginx(work, workers);
    if (!nginx) fmt::print("nginx did not answer; its column is left out\n");
  } else {
    fmt::print("nginx is not installed (bash scripts/setup --bench installs it); its column is left out\n");
  }

  fmt::print("\nGET {} ({} bytes), keep-alive, wrk {} s per run, median of {} alternating rounds; nginx with {} "
             "workers (the program's runtime threads)\n",
             kHealthPath, kHealthBody.size(), kSecondsPerRun, kRounds, workers);
  fmt::print("{:>10} {:>14} {:>10} {:>14} {:>10} {:>9}\n", "wrk", "q7 req/s", "q7 us CPU", "nginx req/s",
             "nginx us", "q7/nginx");
  struct Load {
    int threads;
    int connections;
  };
  for (Load load : {Load{1, 1}, Load{4, 64}}) {
    std::vector<Figure> ours;
    std::vector<Figure> theirs;
    for (int round = 0; round < kRounds; ++round) {
      WrkRun run{.threads = load.threads, .connections = load.connections, .seconds = kSecondsPerRun,
                 .path = std::string(kHealthPath)};
      if (auto f = run_wrk(q7->port, run, q7->pids)) ours.push_back(*f);
      if (nginx) {
        if (auto f = run_wrk(nginx->port, run, nginx->pids)) theirs.push_back(*f);
      }
    }
    if (ours.empty()) continue;
    Figure a = median(ours);
    std::string label = fmt::format("-t{} -c{}", load.threads, load.connections);
    if (theirs.empty()) {
      fmt::print("{:>10} {:>14.0f} {:>10.1f} {:>14} {:>10} {:>9}\n", label, a.per_second, a.cpu_us_per_request, "-",
                 "-", "-");
      continue;
    }
    Figure b = median(theirs);
    fmt::print("{:>10} {:>14.0f} {:>10.1f} {:>14.0f} {:>10.1f} {:>9.2f}{}\n", label, a.per_second,
               a.cpu_us_per_request, b.per_second, b.cpu_us_per_request,
               b.per_second > 0 ? a.per_second / b.per_second : 0.0,
               a.errors || b.errors ? "   (wrk saw errors)" : "");
  }

  q7->program->send_signal(SIGTERM);
  q7->program->wait_exit(5s);
  if (nginx) {
    nginx->program->send_signal(SIGQUIT);
    if (!nginx->program->wait_exit(5s)) nginx->program->send_signal(SIGKILL);
  }
  fs::remove_all(work);
  return 0;
}
