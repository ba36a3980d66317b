// Memory of the real program when the node's answers are large and valid (printed, never asserted):
// tools/node-sim serves a signed-in account whose every detail read (pages, and with tasks their
// project and the tasks too) is padded with the blocks of a long document ({"t":"p","c":[1,2,3]}
// repeated), or whose snapshot comes as one page of many tiny elements. For each case: the program's
// peak resident size (VmHWM) until the work is done, what it holds once left alone for a few seconds
// after it (VmRSS), and the slowest answer of its liveness route meanwhile; with details, then every
// page and task read again with the node away (answered from the copy) and the peak those reads reach
// on their own; with tasks, an edit of a task's title with the node away, a second one, the queue's
// view and the push of the edits once the node is back, each with its own peak. Goals: 5 MB details,
// peak under 160 MiB and under
// 64 MiB idle; any answer or page of S bytes, peak under 3 S + 64 MiB, and the memory given back once
// idle.
//
// Run it against a release build: Q7_DESKTOP_BINARY=build/release/src/app/q7-desktop large_answers_bench
// (`--case details|details55|tasks|tasks55|snapshot|paged` runs one case; `--case roads` a window's
// roads over long details, below).
#include "bench_support.h"
#include "program_support.h"
#include "kernel/json.h"
#include "support/program.h"
#include "support/raw_socket.h"
#include "sync/accounts/server_folder.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using q7::kernel::json::Json;

// How long the program is left alone after the work before its memory is read.
constexpr auto kSettle = 5s;

struct Case {
  std::string name;
  int pages = 0;                    // PAGE entities, each read as a detail
  int tasks = 0;                    // PROJECTTASK entities of one project, each read as a detail
  std::uint64_t detail_bytes = 0;   // padding of every detail answer
  int folders = 0;                  // tiny top-level folders in the snapshot
  std::uint64_t page_elements = 0;  // snapshot elements per page, whatever the request asks
};

// One number out of the account's store (read-only); none while it cannot be read.
std::optional<std::int64_t> store_number(const fs::path& db, const char* sql) {
  if (!fs::exists(db)) return std::nullopt;
  sqlite3* conn = nullptr;
  const std::string uri = "file:" + db.string() + "?mode=ro";
  std::optional<std::int64_t> out;
  if (sqlite3_open_v2(uri.c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 1000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

std::string sign_in_request(std::uint16_t port, const std::string& origin) {
  const std::string body = q7::kernel::json::dump(
      Json{{"email", "ann@example.com"}, {"password", "pw-ann"}, {"serverUrl", origin}});
  return "POST /v1/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The slowest answer of the liveness route, asked every 100 ms until stopped; -1 when one failed.
class LivenessWatch {
 public:
  explicit LivenessWatch(std::uint16_t port)
      : thread_([this, port] {
          const std::string req = "GET /desktop/health/live HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
          while (!stop_) {
            const auto t0 = std::chrono::steady_clock::now();
            auto answer = q7::test::raw_exchange(port, req, 30s);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            auto parsed = answer ? q7::test::parse_response(*answer) : std::nullopt;
            if (!parsed || parsed->status != 200) failed_ = true;
            if (ms > worst_) worst_ = ms;
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~LivenessWatch() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double worst_ms() const { return failed_ ? -1 : worst_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<double> worst_{0};
  std::thread thread_;
};

// One request of a window to the program; the status and the body's size (0, 0 when it did not answer).
std::pair<int, std::size_t> window_request(std::uint16_t port, const std::string& cookie, std::string_view method,
                                           std::string_view path, std::string_view body = {}) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {}\r\nConnection: close\r\n", method,
                                path, cookie);
  if (!body.empty()) req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  req += "\r\n";
  req += body;
  auto answer = q7::test::raw_exchange(port, req, 120s);
  auto parsed = answer ? q7::test::parse_response(*answer) : std::nullopt;
  if (!parsed) return {0, 0};
  return {parsed->status, parsed->body.size()};
}

void set_online(std::uint16_t port, bool online) {
  const std::string body = online ? R"({"online":true})" : R"({"online":false})";
  (void)q7::test::raw_exchange(port,
                               "POST /desktop/system/online-state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body,
                               10s);
}

// The roads of an edit made with the node away, each with the peak it reaches on its own (the peak is
// set back to the resident size first): a window edits a big task's title, then the same task's title
// again, reads the queue's view, and the node comes back and the edits are sent (until no operation is
// left unsent). Then what the program holds a few seconds after.
std::string offline_edit_rows(const Case& c, std::uint16_t port, const std::string& cookie, const std::string& pid,
                              const fs::path& db) {
  if (c.tasks == 0) return {};
  auto peak_of = [&](auto&& step) {
    std::ofstream("/proc/" + pid + "/clear_refs") << "5";
    step();
    return q7::bench::peak_rss_kib(pid) / 1024.0;
  };
  set_online(port, false);
  std::pair<int, std::size_t> first, second, view;
  const double edit_mib = peak_of(
      [&] { first = window_request(port, cookie, "PATCH", "/v1/project/task/t0000", R"({"title":"edited away"})"); });
  const double again_mib = peak_of(
      [&] { second = window_request(port, cookie, "PATCH", "/v1/project/task/t0000", R"({"title":"edited twice"})"); });
  const double view_mib = peak_of([&] { view = window_request(port, cookie, "GET", "/desktop/sync/queue"); });
  bool sent = false;
  double took = 0;
  const double push_mib = peak_of([&] {
    const auto t0 = std::chrono::steady_clock::now();
    set_online(port, true);
    const auto end = t0 + 3min;
    while (!sent && std::chrono::steady_clock::now() < end) {
      sent = store_number(db, "SELECT COUNT(*) FROM ops WHERE state<>'done'").value_or(1) == 0;
      if (!sent) std::this_thread::sleep_for(50ms);
    }
    took = q7::bench::seconds_since(t0);
  });
  std::this_thread::sleep_for(kSettle);
  const double after_mib = q7::bench::rss_kib(pid) / 1024.0;
  return fmt::format(
      "\n{:<10} offline edits of a task of {:.1f} MiB (goal: peak < {:.0f} MiB, < 64 MiB after): title edit {} "
      "peak {:.0f} MiB; second edit {} peak {:.0f} MiB; queue view {} ({} bytes) peak {:.0f} MiB; node back, "
      "edits {} in {:.1f} s, peak {:.0f} MiB; {:.0f} MiB {} s after",
      c.name, static_cast<double>(c.detail_bytes) / (1 << 20), 3.0 * static_cast<double>(c.detail_bytes) / (1 << 20) + 64,
      first.first, edit_mib, second.first, again_mib, view.first, view.second, view_mib, sent ? "sent" : "NOT sent",
      took, push_mib, after_mib, std::chrono::duration_cast<std::chrono::seconds>(kSettle).count());
}

int run_case(const Case& c) {
  const fs::path work = q7::bench::scratch_dir("large-answers-" + c.name);
  {
    Json entities = Json::array({{{"type", "WORKSPACE"}, {"id", "ws"}, {"data", {{"name", "WS"}}}}});
    for (int i = 0; i < c.pages; ++i) {
      entities.push_back({{"type", "PAGE"},
                          {"id", fmt::format("p{:04}", i)},
                          {"data", {{"title", fmt::format("page {}", i)}, {"workspaceId", "ws"}}}});
    }
    if (c.tasks > 0) {
      entities.push_back({{"type", "PROJECT"}, {"id", "pr"}, {"data", {{"name", "Project"}, {"workspaceId", "ws"}}}});
    }
    for (int i = 0; i < c.tasks; ++i) {
      entities.push_back({{"type", "PROJECTTASK"},
                          {"id", fmt::format("t{:04}", i)},
                          {"data", {{"title", fmt::format("task {}", i)}, {"projectId", "pr"}}}});
    }
    for (int i = 0; i < c.folders; ++i) {
      entities.push_back({{"type", "FOLDER"},
                          {"id", fmt::format("f{:07}", i)},
                          {"data", {{"name", fmt::format("folder number {:07} of a long list", i)}, {"workspaceId", "ws"}}}});
    }
    Json seed = {{"users", Json::array({{{"login", "ann@example.com"}, {"password", "pw-ann"}, {"userId", "u1"}}})},
                 {"requireToken", false},
                 {"entities", std::move(entities)}};
    if (c.detail_bytes > 0) seed["detailBytes"] = c.detail_bytes;
    if (c.page_elements > 0) seed["snapshotPageElements"] = c.page_elements;
    std::ofstream(work / "seed.json") << q7::kernel::json::dump(seed);
  }
  auto node_sim = q7::bench::start_node_sim(work / "seed.json");
  if (!node_sim) return 1;
  const fs::path db = q7::sync::accounts::account_dir_for(work / "data" / "sync", "u1", node_sim->origin).value() / "sync.db";

  auto p = q7::bench::start_desktop(work);
  auto ready = p ? q7::bench::ready_answer(*p) : std::nullopt;
  if (!ready) return 1;
  const auto port = static_cast<std::uint16_t>(ready->value("port", 0));
  const long start_kib = q7::bench::rss_kib(std::to_string(p->pid()));
  const auto t0 = std::chrono::steady_clock::now();
  LivenessWatch live(port);
  const auto signed_in = q7::test::raw_exchange(port, sign_in_request(port, node_sim->origin), 60s);
  const auto signed_in_answer = signed_in ? q7::test::parse_response(*signed_in) : std::nullopt;
  if (!signed_in_answer) {
    fmt::print(stderr, "{}: the sign-in did not answer\n", c.name);
    return 1;
  }
  // The window's session, as a browser would keep it.
  const std::string set_cookie = signed_in_answer->headers.contains("set-cookie") ? signed_in_answer->headers.at("set-cookie") : "";
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  // Done: the snapshot is in (the feed's cursor is stored) and every page's and task's detail is kept.
  bool done = false;
  const auto end = std::chrono::steady_clock::now() + 10min;
  while (!done && std::chrono::steady_clock::now() < end && p->running()) {
    const bool synced = store_number(db, "SELECT COUNT(*) FROM meta WHERE key='cursor'").value_or(0) > 0;
    const auto pages = store_number(db, "SELECT COUNT(*) FROM details WHERE entity_type='PAGE'").value_or(0);
    const auto tasks = store_number(db, "SELECT COUNT(*) FROM details WHERE entity_type='PROJECTTASK'").value_or(0);
    done = synced && pages >= c.pages && tasks >= c.tasks;
    if (!done) std::this_thread::sleep_for(50ms);
  }
  const double took = q7::bench::seconds_since(t0);
  if (!done) {
    for (const auto& line : p->stderr_lines()) fmt::print(stderr, "  program: {}\n", line);
  }
  std::this_thread::sleep_for(kSettle);
  live.finish();
  const std::string pid = std::to_string(p->pid());
  const long peak_kib = q7::bench::peak_rss_kib(pid);
  const long idle_kib = q7::bench::rss_kib(pid);
  // What the idle figure is made of: the heap and other private memory, mapped files, shared memory.
  std::string parts;
  {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("RssAnon:") || line.starts_with("RssFile:") || line.starts_with("RssShmem:")) {
        parts += (parts.empty() ? "" : ", ") + line.substr(0, line.find(':')) + " " +
                 fmt::format("{:.0f} MiB", std::stol(line.substr(line.find(':') + 1)) / 1024.0);
      }
    }
  }
  const std::string edit_rows = done ? offline_edit_rows(c, port, cookie, pid, db) : std::string();
  // Every page and task read again with the node away, each answered from the copy: the peak those
  // reads reach on their own (the peak is set back to the resident size first).
  std::string offline_reads;
  if (done && c.detail_bytes > 0) {
    node_sim->process->close_stdin();
    node_sim->process->wait_exit(30s);
    std::ofstream("/proc/" + pid + "/clear_refs") << "5";
    const std::string body = R"({"online":false})";
    (void)q7::test::raw_exchange(port,
                                 "POST /desktop/system/online-state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\n\r\n" + body,
                                 10s);
    int local = 0;
    const auto r0 = std::chrono::steady_clock::now();
    for (int i = 0; i < c.pages + c.tasks; ++i) {
      const std::string path =
          i < c.pages ? fmt::format("/v1/pages/p{:04}", i) : fmt::format("/v1/project/task/t{:04}", i - c.pages);
      const std::string req =
          fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {}\r\nConnection: close\r\n\r\n", path, cookie);
      auto answer = q7::test::raw_exchange(port, req, 60s);
      auto parsed = answer ? q7::test::parse_response(*answer) : std::nullopt;
      const bool from_copy = parsed && parsed->status == 200 && parsed->headers.contains("x-ostrel-data-source") &&
                             parsed->headers.at("x-ostrel-data-source") == "local";
      if (from_copy) ++local;
      if (!from_copy && i < 3) {
        fmt::print(stderr, "{}: a read of {} with the node away answered {} ({} bytes)\n", c.name, path,
                   parsed ? parsed->status : 0, parsed ? parsed->body.size() : 0);
      }
    }
    offline_reads = fmt::format("; {} of {} details read with the node away in {:.1f} s, peak {:.0f} MiB", local,
                                c.pages + c.tasks,
                                q7::bench::seconds_since(r0), q7::bench::peak_rss_kib(pid) / 1024.0);
  }
  p->send_signal(SIGTERM);
  p->wait_exit(30s);
  node_sim->process->close_stdin();
  node_sim->process->wait_exit(30s);

  const double answer_mib = c.detail_bytes > 0 ? static_cast<double>(c.detail_bytes) / (1 << 20)
                                               : static_cast<double>(c.folders) * 170 / (1 << 20);
  fmt::print("{:<10} {}: {} in {:.1f} s; program memory: at start {:.0f} MiB, peak {:.0f} MiB "
             "(goal < {:.0f} MiB), idle {:.0f} MiB {} s after ({}); slowest liveness answer {:.0f} ms{}\n",
             c.name,
             c.detail_bytes > 0   ? fmt::format("{} page and {} task details of {:.1f} MiB", c.pages, c.tasks, answer_mib)
             : c.page_elements > 0 ? fmt::format("{} tiny elements in one snapshot page (~{:.0f} MiB)", c.folders, answer_mib)
                                   : fmt::format("{} tiny elements in snapshot pages as asked", c.folders),
             done ? "done" : "NOT done", took, start_kib / 1024.0, peak_kib / 1024.0,
             c.name == "details" || c.name == "tasks" ? 160.0 : 3 * answer_mib + 64, idle_kib / 1024.0,
             std::chrono::duration_cast<std::chrono::seconds>(kSettle).count(), parts, live.worst_ms(), offline_reads);
  if (!edit_rows.empty()) fmt::print("{}\n", edit_rows);
  fs::remove_all(work);
  return done ? 0 : 1;
}

// --- A window's roads over long details -----------------------------------------------------------
// After the details are kept: a window opens a long task and page with the node there, saves each one's
// title (the check before the write, the copies updated after it and the re-read), then, with the node
// away, lists the workspace's pages, its item tree, its trash and its hierarchy (pages whose data has
// no "order" read their detail for it). The peak is set back before each step; each step's peak and
// the memory held once the program is left alone after them, for a detail whose keys are out of order
// (the node's usual writing), one whose keys are in byte order, and one with a float member.

struct RoadsCase {
  std::string name;
  bool blocks_first = false;  // the detail's keys in byte order
  bool float_member = false;  // a float among the detail's members
};

// One request of the window; its status, 0 when it got no answer.
int window_status(std::uint16_t port, const std::string& cookie, std::string_view method, const std::string& path,
                   const std::string& body = {}) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {}\r\nConnection: close\r\n", method,
                                path, cookie);
  if (!body.empty()) {
    req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  req += "\r\n" + body;
  auto answer = q7::test::raw_exchange(port, req, 120s);
  auto parsed = answer ? q7::test::parse_response(*answer) : std::nullopt;
  return parsed ? parsed->status : 0;
}

int run_roads(const RoadsCase& c) {
  constexpr std::uint64_t kDetailBytes = 54'600'000;
  const fs::path work = q7::bench::scratch_dir("large-roads-" + c.name);
  {
    Json extra = c.float_member ? Json{{"estimate", 2.5}} : Json::object();
    Json entities = Json::array({{{"type", "WORKSPACE"}, {"id", "ws"}, {"data", {{"name", "WS"}}}},
                                 {{"type", "PROJECT"}, {"id", "pr"}, {"data", {{"name", "Project"}, {"workspaceId", "ws"}}}}});
    for (int i = 0; i < 2; ++i) {
      Json page = {{"title", fmt::format("page {}", i)}, {"workspaceId", "ws"}};
      Json task = {{"title", fmt::format("task {}", i)}, {"projectId", "pr"}};
      page.update(extra);
      task.update(extra);
      entities.push_back({{"type", "PAGE"}, {"id", fmt::format("p{:04}", i)}, {"data", std::move(page)}});
      entities.push_back({{"type", "PROJECTTASK"}, {"id", fmt::format("t{:04}", i)}, {"data", std::move(task)}});
    }
    Json seed = {{"users", Json::array({{{"login", "ann@example.com"}, {"password", "pw-ann"}, {"userId", "u1"}}})},
                 {"requireToken", false},
                 {"detailBytes", kDetailBytes},
                 {"detailBlocksFirst", c.blocks_first},
                 {"entities", std::move(entities)}};
    std::ofstream(work / "seed.json") << q7::kernel::json::dump(seed);
  }
  auto node_sim = q7::bench::start_node_sim(work / "seed.json");
  if (!node_sim) return 1;
  const fs::path db = q7::sync::accounts::account_dir_for(work / "data" / "sync", "u1", node_sim->origin).value() / "sync.db";
  auto p = q7::bench::start_desktop(work);
  auto ready = p ? q7::bench::ready_answer(*p) : std::nullopt;
  if (!ready) return 1;
  const auto port = static_cast<std::uint16_t>(ready->value("port", 0));
  const std::string pid = std::to_string(p->pid());
  const auto signed_in = q7::test::raw_exchange(port, sign_in_request(port, node_sim->origin), 60s);
  const auto signed_in_answer = signed_in ? q7::test::parse_response(*signed_in) : std::nullopt;
  if (!signed_in_answer) return 1;
  const std::string set_cookie = signed_in_answer->headers.contains("set-cookie") ? signed_in_answer->headers.at("set-cookie") : "";
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  bool kept = false;
  for (const auto end = std::chrono::steady_clock::now() + 10min; !kept && std::chrono::steady_clock::now() < end && p->running();) {
    kept = store_number(db, "SELECT COUNT(*) FROM meta WHERE key='cursor'").value_or(0) > 0 &&
           store_number(db, "SELECT COUNT(*) FROM details WHERE entity_type IN ('PAGE','PROJECTTASK')").value_or(0) >= 4;
    if (!kept) std::this_thread::sleep_for(50ms);
  }
  if (!kept) {
    fmt::print(stderr, "roads {}: the details were not kept\n", c.name);
    return 1;
  }
  std::this_thread::sleep_for(kSettle);
  const double goal = 3 * static_cast<double>(kDetailBytes) / (1 << 20) + 64;
  std::string line = fmt::format("roads {:<7} details of {:.1f} MB{}{}: peak (goal < {:.0f} MiB)", c.name,
                                 kDetailBytes / 1e6, c.blocks_first ? ", keys in byte order" : ", keys out of order",
                                 c.float_member ? ", a float member" : "", goal);
  bool answered = true;
  // Runs one step with the peak set back first; its peak, and whether every request of it succeeded.
  auto step = [&](std::string_view name, auto&& work_of_step) {
    std::ofstream("/proc/" + pid + "/clear_refs") << "5";
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = work_of_step();
    answered = answered && ok;
    line += fmt::format("; {} {:.0f} MiB{} in {:.1f} s", name, q7::bench::peak_rss_kib(pid) / 1024.0, ok ? "" : " (FAILED)",
                        q7::bench::seconds_since(t0));
  };
  // The background work that follows a request (the detail kept, the re-read) has no answer to wait for.
  constexpr auto kAfterwork = 4s;
  step("open", [&] {
    const bool ok = window_status(port, cookie, "GET", "/v1/project/task/t0000") == 200 &&
                    window_status(port, cookie, "GET", "/v1/pages/p0000") == 200;
    std::this_thread::sleep_for(kAfterwork);
    return ok;
  });
  step("save", [&] {
    const bool ok = window_status(port, cookie, "PUT", "/v1/project/task/t0000", R"({"title":"renamed task"})") == 200 &&
                    window_status(port, cookie, "PUT", "/v1/pages/p0000", R"({"title":"renamed page"})") == 200;
    std::this_thread::sleep_for(kAfterwork);
    return ok;
  });
  node_sim->process->close_stdin();
  node_sim->process->wait_exit(30s);
  const std::string offline = R"({"online":false})";
  (void)q7::test::raw_exchange(port,
                               "POST /desktop/system/online-state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "Content-Type: application/json\r\nContent-Length: " + std::to_string(offline.size()) +
                                   "\r\n\r\n" + offline,
                               10s);
  step("lists with the node away", [&] {
    return window_status(port, cookie, "GET", "/v1/pages/workspace/ws") == 200 &&
           window_status(port, cookie, "GET", "/v1/items/tree/ws") == 200 &&
           window_status(port, cookie, "GET", "/v1/items/tree/ws?deletedFilter=onlyDeleted") == 200 &&
           window_status(port, cookie, "GET", "/v1/workspaces/items/hierarchy/tree/multiple/ws") == 200;
  });
  std::this_thread::sleep_for(kSettle);
  line += fmt::format("; idle {:.0f} MiB {} s after (goal < 64 MiB)\n", q7::bench::rss_kib(pid) / 1024.0,
                      std::chrono::duration_cast<std::chrono::seconds>(kSettle).count());
  fmt::print("{}", line);
  p->send_signal(SIGTERM);
  p->wait_exit(30s);
  fs::remove_all(work);
  return answered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Case> cases = {
      {.name = "details", .pages = 43, .detail_bytes = 5'000'000},
      {.name = "details55", .pages = 6, .detail_bytes = 55'000'000},
      // Tasks beside pages: a task's detail also feeds the task list's side tables.
      {.name = "tasks", .pages = 22, .tasks = 21, .detail_bytes = 5'000'000},
      {.name = "tasks55", .pages = 3, .tasks = 3, .detail_bytes = 55'000'000},
      {.name = "snapshot", .folders = 375'000, .page_elements = 1'000'000},
      // The same entities in the pages the program asks for: what a store of that many entities holds.
      {.name = "paged", .folders = 375'000},
  };
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--case") only = argv[i + 1];
  }
  int failed = 0;
  for (const auto& c : cases) {
    if (!only.empty() && c.name != only) continue;
    failed += run_case(c);
  }
  // A window's roads: `--case roads` runs all three, `--case roads-sorted` one.
  for (const RoadsCase& c : {RoadsCase{.name = "node"}, RoadsCase{.name = "sorted", .blocks_first = true},
                             RoadsCase{.name = "float", .blocks_first = true, .float_member = true}}) {
    if (!only.empty() && only != "roads" && only != "roads-" + c.name) continue;
    failed += run_roads(c);
  }
  return failed == 0 ? 0 : 1;
}
