// Requests per second of the web interface's files and of a cached node image (printed, nothing
// asserted):
//   - GET of the interface's largest file (a 2 MiB bundle under /assets/) with 64 connections from 4
//     client threads (wrk -t4 -c64), beside nginx serving the same folder in the same run, as many
//     nginx workers as the program has runtime threads; the goal is q7-desktop at least 0.8x nginx;
//   - GET of a node image kept in the program's image cache (a hit: the node is never asked).
// Runs alternate between the servers, several rounds; medians are printed with the CPU time each
// server spent per request. The machine is shared, so only figures of one run compare.
//
// Needs wrk and nginx, the opt-in benchmark tools (bash scripts/setup --bench); without wrk it says
// so and measures nothing, without nginx only the program's column is printed.
// Measure a release build: Q7_DESKTOP_BINARY=build/release/src/app/q7-desktop build/asan/bench/spa_bench
#include "kernel/fs.h"
#include "load_support.h"
#include "support/sim_node.h"

#include <signal.h>

namespace {

namespace fs = std::filesystem;
namespace lb = q7::bench;
using namespace std::chrono_literals;

constexpr int kRounds = 3;
constexpr int kSecondsPerRun = 3;
constexpr std::string_view kBundlePath = "/assets/app-3f9c2e.js";
constexpr std::size_t kBundleSize = 2 * 1024 * 1024;
constexpr std::string_view kImagePath = "/images/covers/cover-1.png";
constexpr std::size_t kImageSize = 180 * 1024;

lb::WrkRun load(std::string_view path) {
  lb::WrkRun run;
  run.threads = 4;
  run.connections = 64;
  run.seconds = kSecondsPerRun;
  run.path = std::string(path);
  return run;
}

std::optional<lb::Server> start_program(const fs::path& work, const fs::path& spa) {
  q7::test::ProgramSetup setup;
  setup.args = {"--data-dir", (work / "data").string(), "--spa-dir", spa.string(), "--port=0", "--no-watch-stdin"};
  setup.env = lb::program_env(work);
  lb::Server s;
  s.program = q7::test::Program::start(lb::program_path(), std::move(setup));
  if (!s.program) return std::nullopt;
  auto ready = s.program->wait_stdout_prefix("Q7_DESKTOP_READY ", 30s);
  if (!ready) return std::nullopt;
  std::size_t at = ready->find("\"port\":");
  s.port = static_cast<std::uint16_t>(std::atoi(ready->c_str() + at + 7));
  s.pids = {s.program->pid()};
  return s;
}

void print_row(std::string_view label, const std::vector<lb::Figure>& ours, const std::vector<lb::Figure>& theirs) {
  if (ours.empty()) return;
  lb::Figure a = lb::median(ours);
  if (theirs.empty()) {
    fmt::print("{:>24} {:>12.0f} {:>10.1f} {:>12} {:>10} {:>9}{}\n", label, a.per_second, a.cpu_us_per_request, "-",
               "-", "-", a.errors ? "   (wrk saw errors)" : "");
    return;
  }
  lb::Figure b = lb::median(theirs);
  fmt::print("{:>24} {:>12.0f} {:>10.1f} {:>12.0f} {:>10.1f} {:>9.2f}{}\n", label, a.per_second,
             a.cpu_us_per_request, b.per_second, b.cpu_us_per_request,
             b.per_second > 0 ? a.per_second / b.per_second : 0.0,
             a.errors || b.errors ? "   (wrk saw errors)" : "");
}

}  // namespace

int main() {
  if (!fs::exists(lb::kWrk)) {
    fmt::print("spa_bench: wrk is not installed (bash scripts/setup --bench installs it); nothing measured\n");
    return 0;
  }
  fs::path work = q7::bench::scratch_dir("spa-bench");
  const fs::path spa = work / "spa";
  fs::create_directories(spa / "assets");
  (void)q7::kernel::fs::write_durable(spa / "index.html", "<!doctype html><script src=\"/assets/app-3f9c2e.js\"></script>",
                                      0644);
  (void)q7::kernel::fs::write_durable(spa / std::string(kBundlePath.substr(1)), q7::test::pattern_bytes(0, kBundleSize),
                                      0644);
  // The image as an earlier download left it in the program's cache.
  const fs::path cached = work / "data" / "cache" / "spa-assets" / std::string(kImagePath.substr(1));
  fs::create_directories(cached.parent_path());
  (void)q7::kernel::fs::write_durable(cached, q7::test::pattern_bytes(7, kImageSize), 0600);

  fmt::print("program: {} (measure a release build)\n", lb::program_path());
  auto q7 = start_program(work, spa);
  if (!q7) {
    fmt::print("q7-desktop did not start\n");
    fs::remove_all(work);
    return 1;
  }
  const unsigned workers = lb::runtime_threads();
  std::optional<lb::Server> nginx;
  if (fs::exists(lb::kNginx)) {
    const std::string conf = fmt::format(
        "  server {{ listen 127.0.0.1:{{port}}; root {}; types {{ text/html html; text/javascript js; }} }}",
        spa.string());
    nginx = lb::start_nginx(work, workers, conf, "/index.html");
    if (!nginx) fmt::print("nginx did not answer; its column is left out\n");
  } else {
    fmt::print("nginx is not installed (bash scripts/setup --bench installs it); its column is left out\n");
  }

  fmt::print("\nwrk -t4 -c64, keep-alive, {} s per run, median of {} alternating rounds; nginx with {} workers\n",
             kSecondsPerRun, kRounds, workers);
  fmt::print("{:>24} {:>12} {:>10} {:>12} {:>10} {:>9}\n", "GET", "q7 req/s", "q7 us CPU", "nginx req/s", "nginx us",
             "q7/nginx");
  std::vector<lb::Figure> ours;
  std::vector<lb::Figure> theirs;
  for (int round = 0; round < kRounds; ++round) {
    if (auto f = lb::run_wrk(q7->port, load(kBundlePath), q7->pids)) ours.push_back(*f);
    if (nginx) {
      if (auto f = lb::run_wrk(nginx->port, load(kBundlePath), nginx->pids)) theirs.push_back(*f);
    }
  }
  print_row(fmt::format("bundle {} KiB", kBundleSize / 1024), ours, theirs);
  ours.clear();
  for (int round = 0; round < kRounds; ++round) {
    if (auto f = lb::run_wrk(q7->port, load(kImagePath), q7->pids)) ours.push_back(*f);
  }
  print_row(fmt::format("cached image {} KiB", kImageSize / 1024), ours, {});

  q7->program->send_signal(SIGTERM);
  q7->program->wait_exit(5s);
  if (nginx) {
    nginx->program->send_signal(SIGQUIT);
    if (!nginx->program->wait_exit(5s)) nginx->program->send_signal(SIGKILL);
  }
  fs::remove_all(work);
  return 0;
}
