// Forwarding figures of the real program beside nginx proxying to the same simulated node, in the same
// run (printed, nothing asserted):
//   - a signed-in window's GET of a 1 KiB JSON answer, wrk -t2 -c64 -d10s --latency, alternating
//     rounds: req/s and p99 of each and the ratios (goal: at least 0.8x nginx's req/s, p99 within 2x);
//   - a 900 MiB download and a 900 MiB upload through each (MB/s), with how far the program's peak
//     resident memory rose above idle over each (goal: under 64 MiB).
// nginx keeps a keep-alive pool to the node, speaks HTTP/1.1 to it and runs as many workers as the
// program has runtime threads. The machine is shared, so only figures of one run compare.
//
// Needs wrk, nginx and curl (bash scripts/setup --bench); without wrk it measures nothing, without
// nginx only the program's column is printed.
// Measure a release build: Q7_DESKTOP_BINARY=build/release/src/app/q7-desktop build/asan/bench/proxy_bench
#include "load_support.h"
#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "support/sim_node.h"
#include "support/sim_proxy.h"

#include <fmt/format.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace q7::bench;

constexpr int kRounds = 2;
constexpr int kSecondsPerRun = 10;
constexpr std::uint64_t kBigBytes = 900ull * 1024 * 1024;
constexpr std::string_view kDocPath = "/v1/bench/doc";
constexpr std::string_view kBigPath = "/v1/bench/big";
constexpr std::string_view kUploadPath = "/v1/bench/upload";

std::string one_kib_json() {
  std::string items;
  for (int i = 0; items.size() < 960; ++i) {
    if (i > 0) items += ",";
    items += fmt::format(R"({{"id":"item-{:04}","name":"Документ {}"}})", i, i);
  }
  return R"({"items":[)" + items + "]}";
}

// Signs the account in as the sign-in routes would leave it; the window session's id.
std::optional<std::string> sign_in(const fs::path& data, const fs::path& secrets_file, const std::string& origin) {
  fs::create_directories(data);
  auto db = q7::session::db::Db::open(data / "desktop.db");
  if (!db) return std::nullopt;
  auto store = std::make_shared<q7::session::secrets::FileStore>(secrets_file);
  auto sessions = q7::session::SessionManager::create(*db, store, q7::kernel::Http::lazy([] { return nullptr; }));
  q7::session::Tokens tokens{.access_token = "access-1", .refresh_token = "refresh-1", .expires_in = 86400};
  if (!sessions->store_tokens_from(origin, "bench@example.org", tokens, std::nullopt)) return std::nullopt;
  auto id = sessions->open_local_session();
  if (!id) return std::nullopt;
  return *id;
}

// Seconds curl took for `args` (after "curl -s -o /dev/null"), none when it failed.
std::optional<double> curl_seconds(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-s", "-f", "-o", "/dev/null"});
  return command_seconds(std::move(args));
}

void reset_peak(int pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

struct Transfer {
  std::optional<double> q7_s;
  std::optional<double> nginx_s;
  double q7_peak_mib = 0;
};

Transfer transfer(const Server& q7, const std::optional<Server>& nginx, const std::string& cookie,
                  std::vector<std::string> args, std::string_view path) {
  Transfer t;
  const int pid = q7.program->pid();
  reset_peak(pid);
  const long idle = status_kib(pid, "VmRSS");
  auto with = [&](std::uint16_t port, bool window) {
    auto a = args;
    if (window) a.insert(a.end(), {"-H", cookie});
    a.push_back(fmt::format("http://127.0.0.1:{}{}", port, path));
    return a;
  };
  t.q7_s = curl_seconds(with(q7.port, true));
  t.q7_peak_mib = static_cast<double>(status_kib(pid, "VmHWM") - idle) / 1024;
  if (nginx) t.nginx_s = curl_seconds(with(nginx->port, false));
  return t;
}

void print_transfer(std::string_view what, const Transfer& t) {
  const double mb = static_cast<double>(kBigBytes) / (1024 * 1024);
  auto rate = [&](const std::optional<double>& s) { return s ? fmt::format("{:.0f} MB/s", mb / *s) : "failed"; };
  fmt::print("{}: q7 {}, nginx {}{}; q7 peak memory above idle {:.1f} MiB (goal < 64 MiB)\n", what, rate(t.q7_s),
             t.nginx_s ? rate(t.nginx_s) : "-",
             t.q7_s && t.nginx_s ? fmt::format(" ({:.2f}x)", *t.nginx_s / *t.q7_s) : "", t.q7_peak_mib);
}

}  // namespace

int main() {
  if (!fs::exists(kWrk)) {
    fmt::print("proxy_bench: wrk is not installed (bash scripts/setup --bench installs it); nothing measured\n");
    return 0;
  }
  const fs::path work = scratch_dir("proxy-bench");
  const std::string doc = one_kib_json();

  q7::test::SimNode node;
  q7::test::PatternSink uploaded;
  node.on("GET", "/v1/mode", [](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, "\"SERVER\""); });
  node.on("GET", std::string(kDocPath), [&doc](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, doc); });
  node.on("GET", std::string(kBigPath),
          [](const q7::test::SimRequest&) { return q7::test::SimResponse::pattern(kBigBytes); });
  node.sink(std::string(kUploadPath), uploaded.sink());
  node.on("PUT", std::string(kUploadPath), [](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, "{}"); });

  const fs::path secrets = work / "secrets.json";
  auto window = sign_in(work / "data", secrets, node.origin());
  if (!window) {
    fmt::print("the account could not be signed in\n");
    return 1;
  }
  const std::string cookie = "Cookie: accessToken=" + *window;

  fmt::print("program: {} (measure a release build)\n", program_path());
  auto q7 = start_program(work, {{"Q7_SECRETS_FILE", secrets.string()}});
  if (!q7) {
    fmt::print("q7-desktop did not start\n");
    return 1;
  }
  const unsigned workers = runtime_threads();
  std::optional<Server> nginx;
  if (fs::exists(kNginx)) {
    nginx = start_nginx(work, workers,
                        fmt::format("  upstream node {{ server 127.0.0.1:{}; keepalive 64; }}\n"
                                    "  server {{ listen 127.0.0.1:{{port}}; client_max_body_size 0;\n"
                                    "    proxy_request_buffering off; proxy_buffering off;\n"
                                    "    location / {{ proxy_pass http://node; proxy_http_version 1.1;\n"
                                    "      proxy_set_header Connection \"\"; }} }}",
                                    node.port()),
                        kDocPath);
    if (!nginx) fmt::print("nginx did not answer; its column is left out\n");
  } else {
    fmt::print("nginx is not installed (bash scripts/setup --bench installs it); its column is left out\n");
  }

  fmt::print("\nGET {} ({} bytes) with the window cookie, wrk -t2 -c64 -d{}s --latency, median of {} rounds; "
             "nginx with {} workers\n",
             kDocPath, doc.size(), kSecondsPerRun, kRounds, workers);
  std::vector<Figure> ours;
  std::vector<Figure> theirs;
  for (int round = 0; round < kRounds; ++round) {
    WrkRun run{.threads = 2, .connections = 64, .seconds = kSecondsPerRun, .path = std::string(kDocPath),
               .headers = {cookie}, .latency = true};
    if (auto f = run_wrk(q7->port, run, q7->pids)) ours.push_back(*f);
    if (nginx) {
      run.headers.clear();
      if (auto f = run_wrk(nginx->port, run, nginx->pids)) theirs.push_back(*f);
    }
  }
  if (!ours.empty()) {
    Figure a = median(ours);
    fmt::print("q7:    {:.0f} req/s, p99 {:.2f} ms, {:.1f} us CPU per request{}\n", a.per_second, a.p99_ms,
               a.cpu_us_per_request, a.errors ? " (wrk saw errors)" : "");
    if (!theirs.empty()) {
      Figure b = median(theirs);
      fmt::print("nginx: {:.0f} req/s, p99 {:.2f} ms, {:.1f} us CPU per request{}\n", b.per_second, b.p99_ms,
                 b.cpu_us_per_request, b.errors ? " (wrk saw errors)" : "");
      fmt::print("q7 / nginx: {:.2f}x req/s (goal >= 0.8x), p99 {:.2f}x (goal <= 2x)\n",
                 b.per_second > 0 ? a.per_second / b.per_second : 0.0, b.p99_ms > 0 ? a.p99_ms / b.p99_ms : 0.0);
    }
  }

  fmt::print("\n");
  print_transfer("900 MiB download", transfer(*q7, nginx, cookie, {}, kBigPath));
  {
    const fs::path file = work / "upload.bin";
    {
      std::ofstream out(file, std::ios::binary);
      for (std::uint64_t at = 0; at < kBigBytes; at += 1 << 20) {
        auto piece = q7::test::pattern_bytes(at, 1 << 20);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      }
    }
    print_transfer("900 MiB upload",
                   transfer(*q7, nginx, cookie,
                            {"-X", "PUT", "-H", "Content-Type: application/octet-stream", "-T", file.string()},
                            kUploadPath));
    if (!uploaded.intact) fmt::print("the node received damaged upload bytes\n");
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
