// What hostile input costs the program in memory (printed, never asserted): the real program, signed in
// to the simulated node of this process, is sent bodies nested 1,000,000 levels deep (a sign-in, a page
// edit online and offline) and feed pages of growing size that the node streams as they are read (never
// held whole, up to 1 GiB). After each input the liveness route is asked; beside it the program's
// resident memory before the input and its peak above the idle size while it took that input.
// Goal: every input leaves the liveness route answering 200, and past the page bound (64 MiB) the peak
// above idle does not grow with the page.
//
// Run it against a release build: Q7_DESKTOP_BINARY=build/rel/src/app/q7-desktop hostile_input_bench
#include "bench_support.h"
#include "program_support.h"
#include "kernel/json.h"
#include "support/program.h"
#include "support/raw_socket.h"
#include "support/sim_auth.h"
#include "support/sim_login.h"
#include "support/sim_node.h"
#include "support/sim_seed.h"
#include "support/sim_sync.h"
#include "sync/accounts/server_folder.h"
#include "sync/store/store.h"

#include <fmt/format.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace json = q7::kernel::json;
using namespace std::chrono_literals;
using json::Json;

const std::string kSecret = "hostile-input-bench-launch-secret-0123";
constexpr std::uint64_t kMiB = 1024 * 1024;

struct Desktop {
  q7::test::Program& program;
  std::uint16_t port;
  std::string cookie;  // the window's session, "accessToken=..."

  std::string pid() const { return std::to_string(program.pid()); }

  q7::test::RawResponse call(std::string_view method, std::string_view target, std::string_view body,
                             std::string_view headers) const {
    const std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n{}\r\n{}",
        method, target, port, body.size(), headers, body);
    auto bytes = q7::test::raw_exchange(port, request, 120s);
    return bytes ? q7::test::parse_response(*bytes).value_or(q7::test::RawResponse{}) : q7::test::RawResponse{};
  }
  q7::test::RawResponse shell(std::string_view method, std::string_view target, std::string_view body = {}) const {
    return call(method, target, body, "x-q7-launch-secret: " + kSecret + "\r\n");
  }
  q7::test::RawResponse window(std::string_view method, std::string_view target, std::string_view body) const {
    return call(method, target, body, "Cookie: " + cookie + "\r\n");
  }
  Json engine_status() const {
    auto parsed = json::parse(shell("GET", "/desktop/sync/status").body);
    const Json* status = parsed ? json::get_object(*parsed, "status") : nullptr;
    return status ? *status : Json::object();
  }
};

std::optional<std::uint16_t> ready_port(q7::test::Program& p) {
  auto line = p.wait_stdout_prefix("Q7_DESKTOP_READY ", 60s);
  if (!line) return std::nullopt;
  auto parsed = json::parse(line->substr(17));
  if (!parsed) return std::nullopt;
  return static_cast<std::uint16_t>(parsed->value("port", 0));
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Asks for a sync round and waits until the round that read the node's next feed page ends: good, or
// with an error, which is returned ("" for a good round).
std::string sync_round(const Desktop& d, const q7::test::SimNode& node) {
  const auto before = d.engine_status().value("last_sync_at", std::int64_t{0});
  const std::size_t asked = node.request_count();
  d.shell("POST", "/local/manualSync");
  wait_until(
      [&] {
        for (const auto& r : node.requests()) {
          if (r.seq > asked && r.path == "/v1/sync/changes") return true;
        }
        return false;
      },
      600s);
  std::string error;
  wait_until(
      [&] {
        const Json s = d.engine_status();
        if (s.value("syncing", false)) return false;
        if (const auto* e = json::find(s, "last_error"); e && e->is_string()) {
          error = e->get<std::string>();
          return true;
        }
        return s.value("last_sync_at", std::int64_t{0}) > before;
      },
      600s);
  return error;
}

}  // namespace

int main() {
  const fs::path work = q7::bench::scratch_dir("hostile-input-bench");
  q7::test::SimNode node;
  node.on("GET", "/v1/mode", [](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, "\"SERVER\""); });
  q7::test::SimAuth auth(node);
  q7::test::SimLogin login(node, auth);
  q7::test::SimSync sync(node);
  sync.load_seed(q7::test::seed::workspace_seed(50));
  login.add_user({"ann@example.com", "pw-ann", q7::test::seed::kUser, std::nullopt, std::nullopt, false});
  const fs::path folder =
      q7::sync::accounts::account_dir_for(work / "data" / "sync", q7::test::seed::kUser, node.origin()).value();

  auto program = q7::bench::start_desktop(work, {{"Q7_DESKTOP_LAUNCH_SECRET", kSecret}});
  auto port = program ? ready_port(*program) : std::nullopt;
  if (!port) return 1;
  Desktop d{*program, *port, {}};
  const Json credentials = {{"email", "ann@example.com"}, {"password", "pw-ann"}, {"serverUrl", node.origin()}};
  auto signed_in = d.shell("POST", "/v1/login", json::dump(credentials));
  const std::string set_cookie = signed_in.headers["set-cookie"];
  d.cookie = set_cookie.substr(0, set_cookie.find(';'));
  const bool synced = wait_until(
      [&] {
        if (!fs::exists(folder / "sync.db")) return false;
        auto store = q7::sync::store::Store::open_read_only(folder / "sync.db");
        return store && (*store)->meta("cursor").value_or(std::nullopt).has_value();
      },
      120s);
  if (signed_in.status != 200 || !synced) {
    fmt::print(stderr, "the sign-in did not sync: {} {}\n", signed_in.status, signed_in.body.substr(0, 300));
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const long idle_kib = q7::bench::rss_kib(d.pid());

  const std::size_t levels = 1'000'000;
  const std::string deep = std::string(levels, '[') + std::string(levels, ']');
  struct Input {
    std::string name;
    std::function<std::string()> send;  // the program's answer, in a few words
  };
  std::vector<Input> inputs = {
      {"sign-in body, 1,000,000 levels",
       [&] { return std::to_string(d.shell("POST", "/v1/login", deep).status); }},
      {"page edit online, 1,000,000 levels",
       [&] { return std::to_string(d.window("PATCH", "/v1/pages/p1", deep).status); }},
      {"page edit offline, 1,000,000 levels",
       [&] {
         d.shell("POST", "/desktop/system/online-state", R"({"online":false})");
         const int status = d.window("PATCH", "/v1/pages/p1", deep).status;
         d.shell("POST", "/desktop/system/online-state", R"({"online":true})");
         wait_until([&] { return d.engine_status().value("online", false); }, 60s);
         return std::to_string(status);
       }},
  };
  // The pages past the bound first: a page read whole leaves the heap it took resident afterwards.
  for (const std::uint64_t mib : {1024ull, 256ull, 16ull}) {
    inputs.push_back({fmt::format("feed page of {} MiB", mib), [&, mib] {
                        sync.serve_huge_page("/v1/sync/changes", mib * kMiB);
                        const std::string error = sync_round(d, node);
                        return error.empty() ? std::string("applied") : "refused: " + error;
                      }});
  }

  fmt::print("program idle: {:.1f} MiB resident\n", idle_kib / 1024.0);
  fmt::print("{:<38} {:>6} {:>18} {:>22}  {}\n", "input", "live", "resident before", "peak above idle, MiB",
             "answer");
  bool all_live = true;
  for (const auto& input : inputs) {
    q7::bench::reset_peak_rss(d.pid());
    const long before = q7::bench::rss_kib(d.pid());
    const std::string answer = input.send();
    const int live = d.call("GET", "/desktop/health/live", "", "").status;
    all_live = all_live && live == 200 && program->running();
    const long peak = q7::bench::peak_rss_kib(d.pid());
    fmt::print("{:<38} {:>6} {:>18.1f} {:>22.1f}  {}\n", input.name, live, before / 1024.0,
               (peak - idle_kib) / 1024.0, answer);
  }
  fmt::print("program resident after all: {:.1f} MiB; liveness answered every time: {}\n",
             q7::bench::rss_kib(d.pid()) / 1024.0, all_live ? "yes" : "NO");
  program->send_signal(SIGTERM);
  program->wait_exit(30s);
  fs::remove_all(work);
  return all_live ? 0 : 1;
}
