// Forwarded interface calls of the real program beside nginx as a reverse proxy in front of the same
// simulated node, in the same run (printed, nothing asserted). The program is signed in against the
// node (its sync engine runs as it would for a user); nginx passes the same bearer token itself.
//   - the liveness route (nginx: a static file of the same bytes) and two forwarded small GETs: the
//     pass-through GET /v1/sync/cursor and the cached GET /v1/me, each with one connection
//     (wrk -t1 -c1) and with 64 (wrk -t2 -c64), runs alternating between the two servers, three
//     rounds, medians: req/s, p99 and CPU per call of each, and the ratios (goal for the forwarded
//     calls: at least 0.75x nginx's req/s with one connection and 0.9x with 64, p99 within 2x; at
//     least 1x for the liveness route);
//   - the program's resident memory when idle before the load, right after it, after a few quiet
//     seconds (the freed heap goes back to the system once the server is idle) and after the helper
//     threads the load started have left.
// nginx runs as many workers as the program has runtime threads and keeps a keep-alive pool to the
// node. The machine is shared, so only figures of one run compare: Q7_DESKTOP_BEFORE names another
// build of the program, measured in the same rounds, alternating with this one and nginx (its rows
// are marked "before"). Thread switches per call are printed beside the CPU. Q7_BENCH_ONLY=text
// measures only the rows whose name holds the text. The node keeps a core of its own (see below).
//
// Needs wrk and nginx (bash scripts/setup --bench); without either it says so and measures nothing.
// Measure a release build: Q7_DESKTOP_BINARY=build/release/src/app/q7-desktop build/asan/bench/forward_bench
#include "load_support.h"
#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "support/sim_auth.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"

#include <fmt/format.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace q7::bench;

constexpr int kRounds = 3;  // Q7_BENCH_ROUNDS=n: more, for rows whose runs scatter on a loaded machine
constexpr int kSecondsPerRun = 4;
constexpr std::string_view kHealthPath = "/desktop/health/live";
constexpr std::string_view kHealthBody = R"({"status":"UP"})";
constexpr std::string_view kCursorPath = "/v1/sync/cursor?deviceId=bench-device";
constexpr std::string_view kMePath = "/v1/me";
constexpr auto kQuiet = 4s;
// Past the blocking pool's idle time: the helper threads the load started have left.
constexpr auto kLongQuiet = 15s;

// Signs the account in as the sign-in routes would leave it; the window session's id.
std::optional<std::string> sign_in(const fs::path& data, const fs::path& secrets_file, const std::string& origin,
                                   const q7::test::SimTokens& issued) {
  fs::create_directories(data);
  auto db = q7::session::db::Db::open(data / "desktop.db");
  if (!db) return std::nullopt;
  auto store = std::make_shared<q7::session::secrets::FileStore>(secrets_file);
  auto sessions = q7::session::SessionManager::create(*db, store, q7::kernel::Http::lazy([] { return nullptr; }));
  q7::session::Tokens tokens{
      .access_token = issued.access_token,
      .refresh_token = issued.refresh_token,
      .expires_in = 86400,
      .user_id = issued.user_id};
  if (!sessions->store_tokens_from(origin, "bench@example.org", tokens, std::nullopt)) return std::nullopt;
  auto id = sessions->open_local_session();
  if (!id) return std::nullopt;
  return *id;
}

struct Row {
  std::string what;
  std::string path;
  int threads = 1;
  int connections = 1;
  bool forwarded = true;
};

void print_row(const std::string& what, const Row& row, const std::vector<Figure>& ours,
               const std::vector<Figure>& theirs) {
  if (ours.empty() || theirs.empty()) {
    fmt::print("{:<41} no figure (a run failed)\n", what);
    return;
  }
  const Figure a = median(ours);
  const Figure b = median(theirs);
  const double ratio = b.per_second > 0 ? a.per_second / b.per_second : 0.0;
  const double p99_ratio = b.p99_ms > 0 ? a.p99_ms / b.p99_ms : 0.0;
  const std::string goal = !row.forwarded           ? ">= 1x"
                           : row.connections == 1 ? ">= 0.75x, p99 <= 2x"
                                                  : ">= 0.9x, p99 <= 2x";
  fmt::print("{:<41} q7 {:>7.0f} req/s p99 {:>6.2f} ms {:>6.1f} us CPU {:>5.1f} sw | nginx {:>7.0f} req/s p99 "
             "{:>6.2f} ms {:>6.1f} us CPU {:>5.1f} sw | {:.2f}x, p99 {:.2f}x (goal {}){}\n",
             what, a.per_second, a.p99_ms, a.cpu_us_per_request, a.switches_per_request, b.per_second, b.p99_ms,
             b.cpu_us_per_request, b.switches_per_request, ratio, p99_ratio, goal,
             a.errors || b.errors ? " (wrk saw errors)" : "");
}

double mib(long kib) { return static_cast<double>(kib) / 1024; }

}  // namespace

int main() {
  if (!fs::exists(kWrk)) {
    fmt::print("forward_bench: wrk is not installed (bash scripts/setup --bench installs it); nothing measured\n");
    return 0;
  }
  if (!fs::exists(kNginx)) {
    fmt::print("forward_bench: nginx is not installed (bash scripts/setup --bench installs it); nothing measured\n");
    return 0;
  }
  const fs::path work = scratch_dir("forward-bench");

  const std::vector<int> before_node = task_ids(::getpid());
  q7::test::SimNode node;
  // The node's one thread serves both servers and is the busiest thread of a run: sharing cores with
  // the program, it was preempted thousands of times per run by the program's threads, which ask for
  // short slices and so take a core at once when they wake, where nginx's workers do not. A node across
  // the network is never held up by the program, so here it keeps a core of its own
  // (Q7_BENCH_NODE_APART=0: the old layout, everything on every core).
  if (const char* apart = std::getenv("Q7_BENCH_NODE_APART"); !apart || std::string_view(apart) != "0") {
    std::vector<int> node_threads = task_ids(::getpid());
    std::erase_if(node_threads, [&](int tid) { return std::ranges::find(before_node, tid) != before_node.end(); });
    if (auto core = keep_last_core_for(node_threads)) {
      fmt::print("the node on core {}, the servers and wrk on this process's other cores\n", *core);
    }
  }
  q7::test::SimAuth auth(node);
  q7::test::SimSync sync(node);
  node.on("GET", "/v1/mode", [](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, "\"SERVER\""); });
  const q7::test::SimTokens tokens = auth.sign_in("bench-user");
  auth.set_profile("bench-user", {{"id", "bench-user"},
                                  {"email", "bench@example.org"},
                                  {"name", "Бенч Пользователь"},
                                  {"locale", "ru"},
                                  {"timezone", "Europe/Moscow"},
                                  {"features", {"docs", "tasks", "comments", "dashboard"}}});

  const fs::path secrets = work / "secrets.json";
  auto window = sign_in(work / "data", secrets, node.origin(), tokens);
  if (!window) {
    fmt::print("the account could not be signed in\n");
    return 1;
  }
  const std::string cookie = "Cookie: accessToken=" + *window;
  const std::string bearer = "Authorization: Bearer " + tokens.access_token;

  fmt::print("program: {} (measure a release build)\n", program_path());
  auto q7 = start_program(work, {{"Q7_SECRETS_FILE", secrets.string()}});
  if (!q7) {
    fmt::print("q7-desktop did not start\n");
    return 1;
  }
  // The other build, signed in to the same node in a data folder of its own.
  std::optional<Server> before;
  std::string before_cookie;
  if (const char* other = std::getenv("Q7_DESKTOP_BEFORE"); other && *other) {
    const fs::path before_work = work / "before";
    const fs::path before_secrets = before_work / "secrets.json";
    auto before_window = sign_in(before_work / "data", before_secrets, node.origin(), tokens);
    if (before_window) before = start_program(before_work, {{"Q7_SECRETS_FILE", before_secrets.string()}}, other);
    if (!before) {
      fmt::print("the build before ({}) did not start\n", other);
      q7->program->send_signal(SIGTERM);
      q7->program->wait_exit(5s);
      return 1;
    }
    fmt::print("before: {}\n", other);
    before_cookie = "Cookie: accessToken=" + *before_window;
  }
  const unsigned workers = runtime_threads();
  fs::create_directories(work / "www" / "desktop" / "health");
  std::ofstream(work / "www" / "desktop" / "health" / "live") << kHealthBody;
  auto nginx = start_nginx(work, workers,
                           fmt::format("  upstream node {{ server 127.0.0.1:{}; keepalive 64; }}\n"
                                       "  server {{ listen 127.0.0.1:{{port}}; default_type application/json;\n"
                                       "    location = {} {{ root {}; }}\n"
                                       "    location / {{ proxy_pass http://node; proxy_http_version 1.1;\n"
                                       "      proxy_set_header Connection \"\"; }} }}",
                                       node.port(), kHealthPath, (work / "www").string()),
                           kHealthPath);
  if (!nginx) {
    fmt::print("nginx did not answer; nothing measured\n");
    q7->program->send_signal(SIGTERM);
    q7->program->wait_exit(5s);
    return 1;
  }

  // The sync engine's first rounds are over before anything is measured.
  std::this_thread::sleep_for(2s);
  const int pid = q7->program->pid();
  if (const char* hold = std::getenv("Q7_BENCH_HOLD")) {
    // For profiling by hand (perf record -p): both servers stay up this many seconds first.
    fmt::print("holding {} s: q7 pid {} on port {} ({}), nginx on port {} ({})\n", hold, pid, q7->port, cookie,
               nginx->port, bearer);
    if (before) {
      fmt::print("  before: pid {} on port {} ({})\n", before->program->pid(), before->port, before_cookie);
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
  }
  const long idle_before = status_kib(pid, "VmRSS");
  const long threads_before = status_kib(pid, "Threads");

  const std::vector<Row> rows{
      {"liveness route, 1 connection", std::string(kHealthPath), 1, 1, false},
      {"liveness route, 64 connections", std::string(kHealthPath), 2, 64, false},
      {"GET /v1/sync/cursor, 1 connection", std::string(kCursorPath), 1, 1, true},
      {"GET /v1/sync/cursor, 64 connections", std::string(kCursorPath), 2, 64, true},
      {"GET /v1/me, 1 connection", std::string(kMePath), 1, 1, true},
      {"GET /v1/me, 64 connections", std::string(kMePath), 2, 64, true},
  };
  const char* rounds_env = std::getenv("Q7_BENCH_ROUNDS");
  const int rounds = rounds_env && std::atoi(rounds_env) > 0 ? std::atoi(rounds_env) : kRounds;
  fmt::print("\nwrk {}s per run, median of {} rounds; nginx with {} workers, q7 with a window cookie, nginx "
             "passing the same bearer token\n",
             kSecondsPerRun, rounds, workers);
  // Q7_BENCH_ONLY=text: only the rows whose name holds it (for a quicker look at one call).
  const char* only = std::getenv("Q7_BENCH_ONLY");
  // Q7_BENCH_EACH_ROUND=1: every round's figures too, not only the medians (a tail that comes and goes).
  const bool each_round = std::getenv("Q7_BENCH_EACH_ROUND") != nullptr;
  for (const Row& row : rows) {
    if (only && *only && row.what.find(only) == std::string::npos) continue;
    std::vector<Figure> ours;
    std::vector<Figure> theirs;
    std::vector<Figure> earlier;
    for (int round = 0; round < rounds; ++round) {
      WrkRun run{.threads = row.threads, .connections = row.connections, .seconds = kSecondsPerRun,
                 .path = row.path, .headers = {cookie}, .latency = true};
      // The node keeps every request it saw: forgotten after each run, or its growing record (copied
      // whole as it outgrows its room) holds up the node, and whichever server runs then, for a second.
      if (auto f = run_wrk(q7->port, run, q7->pids)) ours.push_back(*f);
      node.clear();
      if (before) {
        run.headers = {before_cookie};
        if (auto f = run_wrk(before->port, run, before->pids)) earlier.push_back(*f);
        node.clear();
      }
      run.headers = {bearer};
      if (auto f = run_wrk(nginx->port, run, nginx->pids)) theirs.push_back(*f);
      node.clear();
      if (each_round) {
        auto show = [](const std::vector<Figure>& f) {
          return f.size() > static_cast<std::size_t>(0) ? fmt::format("{:>7.0f} req/s p99 {:>6.2f} ms", f.back().per_second,
                                                                      f.back().p99_ms)
                                                        : std::string("-");
        };
        fmt::print("  round {}: q7 {}{} | nginx {}\n", round + 1, show(ours),
                   before ? " | before " + show(earlier) : std::string(), show(theirs));
        std::fflush(stdout);
      }
    }
    print_row(row.what, row, ours, theirs);
    if (before) print_row(row.what + " (before)", row, earlier, theirs);
  }

  const long right_after = status_kib(pid, "VmRSS");
  const long threads_after = status_kib(pid, "Threads");
  std::this_thread::sleep_for(kQuiet);
  const long idle_after = status_kib(pid, "VmRSS");
  std::this_thread::sleep_for(kLongQuiet - kQuiet);
  const long idle_long_after = status_kib(pid, "VmRSS");
  fmt::print("\nq7 resident memory: idle before the load {:.1f} MiB, right after it {:.1f} MiB, after {} s quiet "
             "{:.1f} MiB, after {} s {:.1f} MiB (peak {:.1f} MiB)\n",
             mib(idle_before), mib(right_after), std::chrono::seconds(kQuiet).count(), mib(idle_after),
             std::chrono::seconds(kLongQuiet).count(), mib(idle_long_after), mib(status_kib(pid, "VmHWM")));
  // The blocking pool's growth under the load is where the per-thread heaps kept after it come from.
  fmt::print("q7 threads: {} before the load, {} right after it\n", threads_before, threads_after);

  q7->program->send_signal(SIGTERM);
  q7->program->wait_exit(5s);
  if (before) {
    before->program->send_signal(SIGTERM);
    before->program->wait_exit(5s);
  }
  nginx->program->send_signal(SIGQUIT);
  if (!nginx->program->wait_exit(5s)) nginx->program->send_signal(SIGKILL);
  fs::remove_all(work);
  return 0;
}
