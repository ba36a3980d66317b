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
#include "bench_support.h"
#include "support/program.h"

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

// With 3 s per run, 3 rounds, two loads and two servers, the measured time is 3 * 3 * 2 * 2 = 36
// s.
constexpr int kRounds = 3;
constexpr int kSecondsPerRun = 3;
constexpr std::string_view kHealthPath = "/desktop/health/live";
// Has to match the program's own health reply byte for byte, since it becomes nginx's static file
// and the printed size (15 bytes).
constexpr std::string_view kHealthBody = R"({"status":"UP"})";
constexpr std::string_view kWrk = "/usr/bin/wrk";
constexpr std::string_view kNginx = "/usr/sbin/nginx";

// Goes up from this executable's directory to the build root and names the program there:
// build/asan/bench/server_bench leads to build/asan/src/app/q7-desktop, which is handed to
// desktop_binary.
std::string program_path() {
  fs::path self = fs::canonical("/proc/self/exe").parent_path();
  return q7::test::desktop_binary((self.parent_path() / "src" / "app" / "q7-desktop").string());
}

// The runtime's worker count of the program: the hardware threads, at least 2.
unsigned runtime_threads() {
  // hardware_concurrency may return 0 when the count is unknown; the maximum turns that into 2 as
  // well.
  return std::max(2u, std::thread::hardware_concurrency());
}

// Binds a loopback socket with port 0, so the kernel picks an unused port, and reads the number
// back with getsockname. The socket is closed before returning because nginx has to bind the port
// itself.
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

// CPU seconds (user and system) spent so far by a process.
double cpu_seconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last closing one. A process that has gone gives an empty text and counts
  // as 0.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  // Skipping 11 fields from the state (field 3) passes field 13, so the next two reads are utime
  // (14) and stime (15).
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0;
  double stime = 0;
  fields >> utime >> stime;
  // Both values are clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The process and its direct children (nginx's workers).
std::vector<int> with_children(int pid) {
  // Finds children by scanning /proc for processes whose parent is pid. It is a snapshot: workers
  // started later are not in the list.
  std::vector<int> out{pid};
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    // A process can end between the directory listing and this read; it is then skipped.
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    int ppid = 0;
    fields >> state >> ppid;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

double cpu_seconds(const std::vector<int>& pids) {
  double sum = 0;
  for (int pid : pids) sum += cpu_seconds(pid);
  return sum;
}

struct Figure {
  double per_second = 0;
  double cpu_us_per_request = 0;
  bool errors = false;
};

// One wrk run against `port`, with the CPU the server's processes spent meanwhile.
std::optional<Figure> run_wrk(std::uint16_t port, int threads, int connections, const std::vector<int>& pids) {
  // wrk's error output is merged into the pipe so that a failed run can be printed below with its
  // reason.
  std::string command = fmt::format("{} -t{} -c{} -d{}s http://127.0.0.1:{}{} 2>&1", kWrk, threads, connections,
                                    kSecondsPerRun, port, kHealthPath);
  double cpu_before = cpu_seconds(pids);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  // pclose has waited for wrk to end, so the difference spans the whole run. wrk's own CPU time is
  // not in it, because only the server's pids are summed.
  double cpu = cpu_seconds(pids) - cpu_before;
  std::size_t at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    fmt::print("wrk said: {}\n", out);
    return std::nullopt;
  }
  Figure f;
  // 13 is the length of "Requests/sec:"; atof skips the blanks after it.
  f.per_second = std::atof(out.c_str() + at + 13);
  double requests = f.per_second * kSecondsPerRun;
  // For example, 50,000 requests/s over 3 s are 150,000 requests; 1.5 s of CPU then gives 10 us
  // each.
  f.cpu_us_per_request = requests > 0 ? cpu * 1e6 / requests : 0;
  f.errors = out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos;
  return f;
}

// A started server: it owns the process handle, and pids lists the processes whose CPU time is
// charged to it.
struct Server {
  std::unique_ptr<q7::test::Program> program;
  std::uint16_t port = 0;
  std::vector<int> pids;
};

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
  // With --port=0 the port is known only from this ready line, so nothing can be sent before it
  // arrives.
  auto ready = s.program->wait_stdout_prefix("Q7_DESKTOP_READY ", 30s);
  if (!ready) return std::nullopt;
  std::size_t at = ready->find("\"port\":");
  // 7 is the length of "port": with its quotes and colon; atoi stops at the first character after
  // the digits.
  s.port = static_cast<std::uint16_t>(std::atoi(ready->c_str() + at + 7));
  s.pids = {s.program->pid()};
  return s;
}

std::optional<Server> start_nginx(const fs::path& work, unsigned workers) {
  fs::path root = work / "nginx";
  fs::create_directories(root / "www" / "desktop" / "health");
  // The file's path under the root mirrors kHealthPath, so wrk requests the same URL from both
  // servers.
  std::ofstream(root / "www" / "desktop" / "health" / "live") << kHealthBody;
  Server s;
  s.port = free_port();
  // "daemon off" keeps the master as the started process, so its pid leads to the workers and
  // signals reach it. Started as root, nginx would otherwise run its workers as another user, who
  // may not be able to read the scratch directory. The high keepalive_requests stops nginx from
  // closing connections during a run. Doubled braces are fmt's escape for single ones.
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
      fmt::arg("workers", workers), fmt::arg("user", ::geteuid() == 0 ? "user root;\n" : ""),
      fmt::arg("root", root.string()), fmt::arg("port", s.port));
  std::ofstream(root / "nginx.conf") << conf;
  q7::test::ProgramSetup setup;
  setup.args = {"-p", root.string(), "-c", (root / "nginx.conf").string()};
  setup.env = {{"PATH", "/usr/bin:/bin"}};
  s.program = q7::test::Program::start(std::string(kNginx), std::move(setup));
  if (!s.program) return std::nullopt;
  // Polls until the health file is served, at most 200 tries with 10 ms between them.
  for (int i = 0; i < 200; ++i) {
    auto r = q7::test::raw_exchange(s.port, "GET /desktop/health/live HTTP/1.0\r\n\r\n", 1s);
    if (r && r->starts_with("HTTP/1.1 200")) {
      // The workers are the master's children, so they are collected only after an answer shows
      // that one is serving.
      s.pids = with_children(s.program->pid());
      return s;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Takes each column's median by itself, so the rate and the CPU time may come from different
// rounds. One run with errors marks the whole result.
Figure median(std::vector<Figure> runs) {
  std::vector<double> rps;
  std::vector<double> cpu;
  Figure out;
  for (const Figure& f : runs) {
    rps.push_back(f.per_second);
    cpu.push_back(f.cpu_us_per_request);
    out.errors = out.errors || f.errors;
  }
  out.per_second = q7::bench::p50(rps);
  out.cpu_us_per_request = q7::bench::p50(cpu);
  return out;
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
  // Stays empty when nginx is missing or does not answer; the runs, the table and the shutdown
  // below all check it.
  std::optional<Server> nginx;
  if (fs::exists(kNginx)) {
    nginx = start_nginx(work, workers);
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
      // Both servers are measured within each round, so a slow change in the machine's load
      // touches both. A failed run is left out, and the median is taken over the remaining ones.
      if (auto f = run_wrk(q7->port, load.threads, load.connections, q7->pids)) ours.push_back(*f);
      if (nginx) {
        if (auto f = run_wrk(nginx->port, load.threads, load.connections, nginx->pids)) theirs.push_back(*f);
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

  // The program is asked to stop and given up to 5 s before its data directory is removed.
  q7->program->send_signal(SIGTERM);
  q7->program->wait_exit(5s);
  if (nginx) {
    // SIGQUIT is nginx's graceful shutdown: workers finish their open requests. SIGKILL follows
    // only if the master is still there after 5 s.
    nginx->program->send_signal(SIGQUIT);
    if (!nginx->program->wait_exit(5s)) nginx->program->send_signal(SIGKILL);
  }
  fs::remove_all(work);
  return 0;
}
