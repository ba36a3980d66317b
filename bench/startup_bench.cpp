// Start-up and serving figures of the real q7-desktop program, printed (nothing is asserted):
//   1. the READY line's "ms" over 20 starts (median, with the spread; the goal is under 30 ms);
//   2. requests per second on GET /desktop/health/live with 1 and 64 keep-alive connections, beside
//      nginx serving a static file of the same size on loopback in the same run, as a ratio.
// The load comes from a small client of our own (this file): each connection sends one request,
// reads the whole answer and sends the next, for a fixed time.
//
// Run it from a release build (scripts/run makes one): build/release/bench/startup_bench
// Q7_DESKTOP_BINARY names another program; without nginx on the machine its column is left out.
#include "support/program.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr int kStarts = 20;
constexpr auto kLoadTime = 3s;
constexpr std::string_view kHealthPath = "/desktop/health/live";
constexpr std::string_view kHealthBody = R"({"status":"UP"})";

fs::path self_dir() {
  return fs::canonical("/proc/self/exe").parent_path();
}

std::string program_path() {
  return q7::test::desktop_binary((self_dir().parent_path() / "src" / "app" / "q7-desktop").string());
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::map<std::string, std::string> program_env(const fs::path& home) {
  return {{"HOME", home.string()},
          {"PATH", "/usr/bin:/bin"},
          {"Q7_KEYCHAIN_DIR", (home / "keychain").string()},
          {"Q7_LOG", "warn"}};
}

// --- Start-up time -------------------------------------------------------------------------------

void bench_startup(const fs::path& work) {
  std::vector<std::int64_t> ms;
  for (int i = 0; i < kStarts; ++i) {
    q7::test::ProgramSetup setup;
    setup.args = {"--data-dir", (work / "data").string(), "--port=0", "--no-watch-stdin"};
    setup.env = program_env(work);
    auto p = q7::test::Program::start(program_path(), std::move(setup));
    if (!p) return;
    auto line = p->wait_stdout_prefix("Q7_DESKTOP_READY ", 30s);
    if (line) {
      std::string_view text = *line;
      std::size_t at = text.find("\"ms\":");
      if (at != std::string_view::npos) ms.push_back(std::atoll(std::string(text.substr(at + 5)).c_str()));
    }
    p->send_signal(SIGTERM);
    p->wait_exit(5s);
  }
  if (ms.empty()) {
    fmt::print("READY ms: no start succeeded\n");
    return;
  }
  std::sort(ms.begin(), ms.end());
  fmt::print(
      "READY ms over {} starts (first start made the data folder): median {} ms, min {} ms, max {} ms "
      "(goal: median under 30 ms)\n",
      ms.size(), ms[ms.size() / 2], ms.front(), ms.back());
}

// --- Load ------------------------------------------------------------------------------------------

struct LoadResult {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  double seconds = 0;
  double per_second() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

// One keep-alive connection: request, whole answer, next request, until the stop flag is raised.
asio::awaitable<void> drive(tcp::endpoint ep, std::string request, std::atomic<bool>& stop,
                            std::atomic<std::uint64_t>& done, std::atomic<std::uint64_t>& errors) {
  auto ex = co_await asio::this_coro::executor;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  while (!stop.load(std::memory_order_relaxed)) {
    tcp::socket socket(ex);
    auto [cec] = co_await socket.async_connect(ep, tuple);
    if (cec) {
      errors.fetch_add(1);
      continue;
    }
    socket.set_option(tcp::no_delay(true));
    asio::streambuf buf;
    while (!stop.load(std::memory_order_relaxed)) {
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), tuple);
      if (wec) break;
      auto [hec, hn] = co_await asio::async_read_until(socket, buf, "\r\n\r\n", tuple);
      if (hec) break;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + hn);
      buf.consume(hn);
      std::size_t length = 0;
      for (std::string_view key : {"Content-Length: ", "content-length: "}) {
        if (auto at = head.find(key); at != std::string::npos)
          length = std::stoul(head.substr(at + key.size()));
      }
      if (!head.starts_with("HTTP/1.1 200")) errors.fetch_add(1);
      while (buf.size() < length) {
        auto [rec, rn] = co_await socket.async_read_some(buf.prepare(length - buf.size()), tuple);
        if (rec) break;
        buf.commit(rn);
      }
      buf.consume(length);
      done.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

LoadResult load(std::uint16_t port, int connections) {
  asio::io_context io;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> errors{0};
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", kHealthPath, port);
  for (int i = 0; i < connections; ++i)
    asio::co_spawn(io, drive(ep, request, stop, done, errors), asio::detached);
  unsigned threads = std::min(4u, std::max(1u, std::thread::hardware_concurrency() / 2));
  std::vector<std::thread> pool;
  auto started = std::chrono::steady_clock::now();
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&io] { io.run(); });
  std::this_thread::sleep_for(kLoadTime);
  LoadResult r;
  r.requests = done.load();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stop = true;
  io.stop();
  for (auto& t : pool) t.join();
  r.errors = errors.load();
  return r;
}

// --- nginx beside it -------------------------------------------------------------------------------

struct Nginx {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::unique_ptr<q7::test::Program> program;
};

std::optional<Nginx> start_nginx(const fs::path& work) {
  const fs::path binary = "/usr/sbin/nginx";
  if (!fs::exists(binary)) return std::nullopt;
  fs::path root = work / "nginx";
  fs::create_directories(root / "www" / "desktop" / "health");
  std::ofstream(root / "www" / "desktop" / "health" / "live") << kHealthBody;
  Nginx n;
  n.port = free_port();
  std::string conf = fmt::format(
      "worker_processes {workers};\n"
      "daemon off;\n"
      "{user}"
      "pid {root}/nginx.pid;\n"
      "error_log {root}/error.log warn;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{\n"
      "  access_log off;\n"
      "  client_body_temp_path {root}/tmp-body; proxy_temp_path {root}/tmp-proxy;\n"
      "  fastcgi_temp_path {root}/tmp-fcgi; uwsgi_temp_path {root}/tmp-uwsgi; scgi_temp_path "
      "{root}/tmp-scgi;\n"
      "  keepalive_requests 100000000;\n"
      "  server {{ listen 127.0.0.1:{port}; root {root}/www; default_type application/json; }}\n"
      "}}\n",
      fmt::arg("workers", std::max(1u, std::thread::hardware_concurrency())),
      fmt::arg("user", ::geteuid() == 0 ? "user root;\n" : ""), fmt::arg("root", root.string()),
      fmt::arg("port", n.port));
  std::ofstream(root / "nginx.conf") << conf;
  q7::test::ProgramSetup setup;
  setup.args = {"-p", root.string(), "-c", (root / "nginx.conf").string()};
  setup.env = {{"PATH", "/usr/bin:/bin"}};
  n.program = q7::test::Program::start(binary.string(), std::move(setup));
  if (!n.program) return std::nullopt;
  // Ready once it answers.
  for (int i = 0; i < 200; ++i) {
    auto r = q7::test::raw_exchange(n.port, "GET /desktop/health/live HTTP/1.0\r\n\r\n", 1s);
    if (r && r->starts_with("HTTP/1.1 200")) return n;
    std::this_thread::sleep_for(10ms);
  }
  fmt::print("nginx did not answer; its column is left out\n");
  return std::nullopt;
}

}  // namespace

int main() {
  fs::path work = fs::temp_directory_path() / fmt::format("q7-startup-bench-{}", ::getpid());
  fs::create_directories(work);
  fmt::print("program: {}\n", program_path());
  bench_startup(work);

  q7::test::ProgramSetup setup;
  setup.args = {"--data-dir", (work / "data").string(), "--port=0", "--no-watch-stdin"};
  setup.env = program_env(work);
  auto program = q7::test::Program::start(program_path(), std::move(setup));
  std::optional<std::string> ready =
      program ? program->wait_stdout_prefix("Q7_DESKTOP_READY ", 30s) : std::nullopt;
  if (!ready) {
    fmt::print("q7-desktop did not start\n");
    fs::remove_all(work);
    return 1;
  }
  std::size_t at = ready->find("\"port\":");
  auto port = static_cast<std::uint16_t>(std::atoi(ready->c_str() + at + 7));
  auto nginx = start_nginx(work);

  fmt::print("\nGET {} ({} bytes), {} s per run, keep-alive, client of our own\n", kHealthPath,
             kHealthBody.size(), std::chrono::duration_cast<std::chrono::seconds>(kLoadTime).count());
  fmt::print("{:>12} {:>16} {:>16} {:>10}\n", "connections", "q7-desktop req/s", "nginx req/s", "q7/nginx");
  for (int connections : {1, 64}) {
    LoadResult q7 = load(port, connections);
    std::optional<LoadResult> ng;
    if (nginx) ng = load(nginx->port, connections);
    std::string ng_text = ng ? fmt::format("{:.0f}", ng->per_second()) : "-";
    std::string ratio =
        ng && ng->per_second() > 0 ? fmt::format("{:.2f}", q7.per_second() / ng->per_second()) : "-";
    fmt::print("{:>12} {:>16.0f} {:>16} {:>10}", connections, q7.per_second(), ng_text, ratio);
    if (q7.errors != 0 || (ng && ng->errors != 0)) {
      fmt::print("   (errors: q7 {}, nginx {})", q7.errors, ng ? ng->errors : 0);
    }
    fmt::print("\n");
  }

  program->send_signal(SIGTERM);
  program->wait_exit(5s);
  if (nginx) {
    nginx->program->send_signal(SIGQUIT);
    if (!nginx->program->wait_exit(5s)) nginx->program->send_signal(SIGKILL);
  }
  fs::remove_all(work);
  return 0;
}
