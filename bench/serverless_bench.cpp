// Requests per second of GET /v1/me in serverless mode (the local person built from the settings on
// every call), beside GET /desktop/health/live of the same program in the same run (printed, nothing
// asserted; goal: /v1/me at least 0.5x the health route):
//   - the program signs in to the serverless account from the shell, and the window's cookie goes
//     with every /v1/me request;
//   - wrk -t4 -c64, runs alternating between the two routes, several rounds; the medians are printed
//     with the CPU time the program spent per request, and the ratio.
// The machine is shared, so only figures of one run compare with each other.
//
// Needs wrk, an opt-in benchmark tool (bash scripts/setup --bench); without it nothing is measured.
// Measure a release build: Q7_DESKTOP_BINARY=build/release/src/app/q7-desktop build/asan/bench/serverless_bench
#include "load_support.h"

#include <fmt/format.h>

#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace q7::bench;

constexpr int kRounds = 3;
constexpr int kSecondsPerRun = 3;
constexpr std::string_view kSecret = "serverless-bench-launch-secret-0123456789";

// Signs in to the serverless account from the shell; the window's session cookie.
std::optional<std::string> local_sign_in(std::uint16_t port) {
  const std::string body = R"({"serverUrl":"local://this-computer"})";
  const std::string request = fmt::format(
      "POST /v1/login HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nx-q7-launch-secret: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      port, kSecret, body.size(), body);
  auto bytes = q7::test::raw_exchange(port, request, 30s);
  if (!bytes) return std::nullopt;
  auto answer = q7::test::parse_response(*bytes);
  if (!answer || answer->status != 200) return std::nullopt;
  auto cookie = answer->headers.find("set-cookie");
  if (cookie == answer->headers.end()) return std::nullopt;
  return cookie->second.substr(0, cookie->second.find(';'));
}

}  // namespace

int main() {
  if (!fs::exists(kWrk)) {
    fmt::print("serverless_bench: wrk is not installed (bash scripts/setup --bench installs it); nothing measured\n");
    return 0;
  }
  fs::path work = q7::bench::scratch_dir("serverless-bench");
  fmt::print("program: {} (measure a release build)\n", program_path());
  auto q7 = start_program(work, {{"Q7_DESKTOP_LAUNCH_SECRET", std::string(kSecret)}});
  if (!q7) {
    fmt::print("q7-desktop did not start\n");
    fs::remove_all(work);
    return 1;
  }
  auto cookie = local_sign_in(q7->port);
  if (!cookie) {
    fmt::print("the serverless sign-in failed\n");
    fs::remove_all(work);
    return 1;
  }

  fmt::print("\nwrk -t4 -c64, {} s per run, median of {} alternating rounds\n", kSecondsPerRun, kRounds);
  std::vector<Figure> me;
  std::vector<Figure> health;
  for (int round = 0; round < kRounds; ++round) {
    WrkRun run_me{.threads = 4, .connections = 64, .seconds = kSecondsPerRun, .path = "/v1/me",
                  .headers = {"Cookie: " + *cookie}, .latency = false};
    if (auto f = run_wrk(q7->port, run_me, q7->pids)) me.push_back(*f);
    WrkRun run_health{.threads = 4, .connections = 64, .seconds = kSecondsPerRun, .path = "/desktop/health/live",
                      .headers = {}, .latency = false};
    if (auto f = run_wrk(q7->port, run_health, q7->pids)) health.push_back(*f);
  }
  if (!me.empty() && !health.empty()) {
    Figure a = median(me);
    Figure b = median(health);
    fmt::print("{:>22} {:>12} {:>10}\n", "route", "req/s", "us CPU");
    fmt::print("{:>22} {:>12.0f} {:>10.1f}\n", "GET /v1/me", a.per_second, a.cpu_us_per_request);
    fmt::print("{:>22} {:>12.0f} {:>10.1f}\n", "GET /desktop/health/live", b.per_second, b.cpu_us_per_request);
    fmt::print("/v1/me / health: {:.2f} (goal >= 0.5){}\n", b.per_second > 0 ? a.per_second / b.per_second : 0.0,
               a.errors || b.errors ? "   (wrk saw errors)" : "");
  }

  q7->program->send_signal(SIGTERM);
  q7->program->wait_exit(5s);
  fs::remove_all(work);
  return 0;
}
