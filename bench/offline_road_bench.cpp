// The offline road's speed (printed, never asserted): the real program on loopback, its account filled
// from the simulated node with 10,000 tasks and the node then away, answers a page detail, an items tree
// and the project's task list from its local copy; beside each, the same answer from the offline
// dispatchers called in this process on a copy of the same store, the two taking turns in the same run.
// The difference is what HTTP, the proxy and the sync service's hooks add (goal: under 5 ms at p50).
//
// Run it against a release build: build/release/bench/offline_road_bench
#include "bench_support.h"
#include "load_support.h"
#include "kernel/contracts.h"
#include "kernel/json.h"
#include "kernel/coro_sync.h"
#include "support/raw_socket.h"
#include "support/sim_auth.h"
#include "support/sim_login.h"
#include "support/sim_node_port.h"
#include "support/sim_seed.h"
#include "support/sim_sync.h"
#include "sync/accounts/server_folder.h"
#include "sync/disk/disk.h"
#include "sync/api/dispatch.h"
#include "sync/engine/status.h"
#include "sync/api/handle.h"
#include "sync/store/store.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = q7::kernel::json;
using json::Json;
using namespace std::chrono_literals;
using q7::test::seed::kUser;

constexpr int kTasks = 10'000;
constexpr const char* kLogin = "ann@example.com";
constexpr const char* kPassword = "ann-password-1";
const std::string kSecret = "offline-road-bench-launch-secret-0123456789";

// The three answers measured, asked as the interface asks them.
struct Read {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  int iterations;
};

const std::vector<Read>& reads() {
  static const std::vector<Read> all = {
      {"page detail", "GET", "/v1/pages/" + std::string(q7::test::seed::kPage), "", 300},
      {"items tree", "GET", "/v1/items/tree/" + std::string(q7::test::seed::kOwnWorkspace) + "?depth=2", "", 30},
      {"task list", "POST", "/v1/project/task/list/smart",
       json::dump(Json{{"parentId", q7::test::seed::kProject}, {"parentType", "PROJECT"}, {"page", 0}, {"size", 50}}),
       40},
  };
  return all;
}

[[noreturn]] void fail(std::string_view what) {
  fmt::print(stderr, "offline_road_bench: {}\n", what);
  std::exit(1);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string request_text(const std::string& method, const std::string& target, const std::string& body,
                         std::uint16_t port, const std::string& headers) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     method, target, port, headers, body.size(), body);
}

// The node, the program on the account's data folder, and the in-process copy of its store.
struct World {
  fs::path work = q7::bench::scratch_dir("offline-road-bench");
  std::unique_ptr<q7::test::SimNode> node = q7::test::sim_node_below_ephemeral_ports();
  q7::test::SimAuth auth{*node};
  q7::test::SimLogin login{*node, auth};
  q7::test::SimSync sync{*node};
  std::optional<q7::bench::Server> program;
  std::string cookie;
  std::optional<q7::sync::disk::Disk> disk;
  q7::kernel::Watch<q7::sync::engine::Status> status{q7::sync::engine::Status{}};
  std::optional<q7::sync::api::SyncHandle> handle;

  q7::test::RawResponse once(const std::string& method, const std::string& target, const std::string& body,
                             const std::string& headers) {
    auto bytes = q7::test::raw_exchange(
        program->port, request_text(method, target, body, program->port, "Connection: close\r\n" + headers), 120s);
    auto parsed = bytes ? q7::test::parse_response(*bytes) : std::nullopt;
    if (!parsed) fail(fmt::format("no answer to {} {}", method, target));
    return *parsed;
  }
  q7::test::RawResponse shell(const std::string& method, const std::string& target, const std::string& body = {}) {
    return once(method, target, body, "x-q7-launch-secret: " + kSecret + "\r\n");
  }
  std::string window_headers() const { return "Cookie: " + cookie + "\r\n"; }

  void start() {
    program = q7::bench::start_program(work, {{"Q7_DESKTOP_LAUNCH_SECRET", kSecret}});
    if (!program) fail("the program did not start");
  }
  void stop() {
    program->program->send_signal(SIGTERM);
    if (!program->program->wait_exit(60s)) fail("the program did not end");
    program.reset();
  }

  World() {
    node->on("GET", "/v1/mode", [](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, "\"SERVER\""); });
    login.add_user({kLogin, kPassword, kUser, std::nullopt, std::nullopt, false});
    sync.load_seed(q7::test::seed::workspace_seed(kTasks));
    const fs::path account = q7::sync::accounts::account_dir_for(work / "data" / "sync", kUser, node->origin()).value();

    // Online: the sign-in, the snapshot, and the page's detail passed through once, which keeps it.
    start();
    auto signed_in = shell("POST", "/v1/login",
                           json::dump(Json{{"email", kLogin}, {"password", kPassword}, {"serverUrl", node->origin()}}));
    if (signed_in.status != 200) fail("sign-in: " + signed_in.body);
    const std::string set_cookie = signed_in.headers["set-cookie"];
    cookie = set_cookie.substr(0, set_cookie.find(';'));
    auto read_only = [&] { return q7::sync::store::Store::open_read_only(account / "sync.db"); };
    if (!eventually([&] {
          auto store = read_only();
          return store && (*store)->meta("cursor").value_or(std::nullopt).has_value();
        }, 10min)) {
      fail("the snapshot did not fill the store");
    }
    if (once("GET", reads()[0].target, "", window_headers()).status != 200) fail("the page's online read");
    if (!eventually([&] {
          auto store = read_only();
          return store && (*store)->caches().detail("PAGE", q7::test::seed::kPage).value_or(std::nullopt).has_value();
        }, 60s)) {
      fail("the page's detail was not kept");
    }
    stop();

    // The in-process side reads a copy of the same store.
    fs::copy(account, work / "copy", fs::copy_options::recursive);
    auto opened = q7::sync::disk::Disk::open(work / "copy");
    if (!opened) fail("the copy did not open: " + opened.error().message());
    disk.emplace(std::move(*opened));
    handle.emplace(q7::sync::api::SyncHandle{*disk, std::make_shared<q7::kernel::Notify>(), status.subscribe()});

    // The node away: the program starts again and the shell says the computer is offline.
    node->refuse_connections();
    start();
    if (shell("POST", "/desktop/system/online-state", R"({"online":false})").status != 204) fail("forced offline");
    if (!eventually([&] {
          auto c = json::parse(shell("GET", "/local/connectivity").body).value_or(nullptr);
          return c.is_object() && c.value("status", "") == "offline";
        }, 60s) ||
        !eventually([&] { return shell("GET", "/desktop/sync/status").status == 200; }, 60s)) {
      fail("the program did not go offline with its account's sync service");
    }
  }

  ~World() {
    if (program) stop();
    handle.reset();
    disk.reset();
    std::error_code ec;
    fs::remove_all(work, ec);
  }

  // One answer of the offline dispatchers, as the sync service's hooks ask for it.
  std::optional<q7::kernel::HttpResponse> in_process(const Read& r) {
    const q7::kernel::RequestCtx ctx;
    if (r.method == "GET") {
      return disk->store()->reading([&](const q7::sync::store::ReadScope& scope) {
        return q7::sync::api::offline_read(*handle, scope, ctx, r.method, q7::kernel::Target(r.target));
      });
    }
    q7::kernel::Headers headers;
    headers.add("content-type", "application/json");
    auto answer = q7::sync::api::offline_write(*handle, ctx, r.method, q7::kernel::Target(r.target), headers, r.body);
    if (!answer) return std::nullopt;
    return std::move(answer->response);
  }
};

World& world() {
  static World w;
  return w;
}

struct Figures {
  double program = 0;
  double in_process = 0;
  std::size_t bytes = 0;
};
std::map<std::string, Figures> g_figures;

template <class F>
double ms_of(F&& body) {
  const auto t0 = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The two sides take turns within each iteration, so both meet the same load of a shared machine.
void side_by_side(benchmark::State& state, const Read& r) {
  World& w = world();
  q7::test::RawClient client(w.program->port);
  if (!client.connected()) fail("no connection to the program");
  const std::string request = request_text(r.method, r.target, r.body, w.program->port, w.window_headers());
  std::vector<double> program;
  std::vector<double> inside;
  Figures& f = g_figures[r.name];
  for (auto _ : state) {
    program.push_back(ms_of([&] {
      client.send(request);
      auto answer = client.answer(60s);
      if (!answer || answer->status != 200) fail(fmt::format("{}: {}", r.name, answer ? answer->body : "no answer"));
      if (!answer->headers["x-ostrel-data-source"].starts_with("local")) fail(r.name + ": not from the local copy");
      f.bytes = answer->body.size();
      benchmark::DoNotOptimize(answer);
    }));
    inside.push_back(ms_of([&] {
      auto answer = w.in_process(r);
      if (!answer || answer->status != 200) fail(r.name + ": the dispatcher did not answer");
      benchmark::DoNotOptimize(answer);
    }));
  }
  f.program = q7::bench::p50(program);
  f.in_process = q7::bench::p50(inside);
  state.counters["program_p50_ms"] = f.program;
  state.counters["in_process_p50_ms"] = f.in_process;
  state.counters["overhead_ms"] = f.program - f.in_process;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  world();
  for (const Read& r : reads()) {
    benchmark::RegisterBenchmark(r.name.c_str(), side_by_side, r)->Iterations(r.iterations)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fmt::print("offline through the program on loopback, {} tasks, the node away (p50; goal: HTTP and proxy overhead "
             "under 5 ms):\n",
             kTasks);
  for (const auto& [name, f] : g_figures) {
    fmt::print("  {:<12} program {:8.3f} ms  in-process {:8.3f} ms  overhead {:7.3f} ms  ({} bytes)\n", name,
               f.program, f.in_process, f.program - f.in_process, f.bytes);
  }
  return 0;
}
