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
#include "wrk_support.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRounds = 3;
constexpr int kSecondsPerRun = 3;
constexpr std::string_view kHealthPath = "/desktop/health/live";
constexpr std::string_view kHealthBody = R"({"status":"UP"})";
using q7::bench::wrk::Figure;
using q7::bench::wrk::kNginx;
using q7::bench::wrk::kWrk;
using q7::bench::wrk::median;
using q7::bench::wrk::Server;

std::string program_path() {
  fs::path self = fs::canonical("/proc/self/exe").parent_path();
  return q7::test::desktop_binary((self.parent_path() / "src" / "app" / "q7-desktop").string());
}

// The runtime's worker count of the program: the hardware threads, at least 2.
unsigned runtime_threads() {
  return std::max(2u, std::thread::hardware_concurrency());
}

std::optional<Server> start_program(const fs::path& work) {
  q7::test::ProgramSetup setup;
  setup.args = {"--data-dir", (work / "data").string(), "--port=0", "--no-watch-stdin"};
  setup.env = {{"HOME", work.string()},
               {"PATH", "/usr/bin:/bin"},
               {"Q7_KEYCHAIN_DIR", (work / "keychain").string()},
               {"Q7_LOG", "warn"}};
  Server s;
  s.program = q7::test::Program::start(program_path(), std::move(setup));
  if (!s.program) return std::nullopt;
  auto ready = s.program->wait_stdout_prefix("Q7_DESKTOP_READY ", 30s);
  if (!ready) return std::nullopt;
  std::size_t at = ready->find("\"port\":");
  s.port = static_cast<std::uint16_t>(std::atoi(ready->c_str() + at + 7));
  s.pids = {s.program->pid()};
  return s;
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
    fs::create_directories(work / "www" / "desktop" / "health");
    std::ofstream(work / "www" / "desktop" / "health" / "live") << kHealthBody;
    nginx = q7::bench::wrk::start_nginx(work, work / "www", workers, kHealthPath);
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
      if (auto f = q7::bench::wrk::run_wrk(q7->port, kHealthPath, kSecondsPerRun, load.threads, load.connections, q7->pids)) ours.push_back(*f);
      if (nginx) {
        if (auto f = q7::bench::wrk::run_wrk(nginx->port, kHealthPath, kSecondsPerRun, load.threads, load.connections, nginx->pids)) theirs.push_back(*f);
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
