// What the benchmarks that load a server with wrk share: a free loopback port, the CPU time of a
// server's processes, one wrk run with its figures, nginx started over a folder, medians.
#pragma once
#include "bench_support.h"
#include "support/program.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace q7::bench::wrk {

namespace fs = std::filesystem;

// Absolute paths, so neither tool is looked up through PATH.
inline constexpr std::string_view kWrk = "/usr/bin/wrk";
inline constexpr std::string_view kNginx = "/usr/sbin/nginx";

// Binding with port 0, left by the zeroed address, makes the kernel choose a free port, which
// getsockname then reads back. The socket is closed before returning so that the server can bind
// the port itself.
inline std::uint16_t free_port() {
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
inline double cpu_seconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself contain spaces or parentheses, so fields
  // are counted from the last closing one. A process that has gone gives empty text and counts as
  // 0.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0;
  double stime = 0;
  fields >> utime >> stime;
  // The kernel reports clock ticks: with 100 ticks a second, 150 user and 50 system ticks make 2
  // seconds.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The process and its direct children (nginx's workers).
inline std::vector<int> with_children(int pid) {
  // The given process always comes first, even if it has no children. Grandchildren are not
  // followed.
  std::vector<int> out{pid};
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    // A process may end between the listing and this read, which leaves nothing to parse.
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    int ppid = 0;
    fields >> state >> ppid;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

// The list is fixed by the caller, so processes started after it was taken are not counted.
inline double cpu_seconds(const std::vector<int>& pids) {
  double sum = 0;
  for (int pid : pids) sum += cpu_seconds(pid);
  return sum;
}

// CPU time is in microseconds, summed over all the server processes given. The errors flag marks a
// run but does not discard its figures.
struct Figure {
  double per_second = 0;
  double cpu_us_per_request = 0;
  bool errors = false;
};

// One wrk run against `port`, with the CPU the server's processes spent meanwhile.
inline std::optional<Figure> run_wrk(std::uint16_t port, std::string_view path, int seconds, int threads,
                                     int connections, const std::vector<int>& pids) {
  // wrk's error output is merged into the pipe, so that its complaint can be shown when no figures
  // come back.
  std::string command =
      fmt::format("{} -t{} -c{} -d{}s http://127.0.0.1:{}{} 2>&1", kWrk, threads, connections, seconds, port, path);
  // Read before wrk starts and again after pclose, which waits for wrk to exit, so the difference
  // spans the whole run. wrk's own CPU time is not in it unless its pid is listed.
  double cpu_before = cpu_seconds(pids);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  double cpu = cpu_seconds(pids) - cpu_before;
  std::size_t at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    fmt::print("wrk said: {}\n", out);
    return std::nullopt;
  }
  Figure f;
  // 13 is the length of "Requests/sec:", and atof skips the blanks before the number.
  f.per_second = std::atof(out.c_str() + at + 13);
  // At 50,000 requests a second for 10 seconds there are 500,000 requests, so 5 CPU seconds come
  // to 10 microseconds each. A run with no requests gives 0 instead of dividing by zero.
  double requests = f.per_second * seconds;
  f.cpu_us_per_request = requests > 0 ? cpu * 1e6 / requests : 0;
  f.errors = out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos;
  return f;
}

// Owns the started program. The pids are a snapshot taken when the server first answered.
struct Server {
  std::unique_ptr<q7::test::Program> program;
  std::uint16_t port = 0;
  std::vector<int> pids;
};

// nginx with `workers` worker processes serving `www`, answering `probe` once it is up.
inline std::optional<Server> start_nginx(const fs::path& work, const fs::path& www, unsigned workers,
                                         std::string_view probe) {
  fs::path root = work / "nginx";
  fs::create_directories(root);
  Server s;
  s.port = free_port();
  // "daemon off" keeps the started process as nginx's master, so its pid leads to the workers.
  // Under root the workers would otherwise switch to an unprivileged user that may be unable to
  // read the folder. The temp paths stay inside the work folder, and the huge keepalive limit
  // stops nginx from closing connections mid-run.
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
      "  server {{ listen 127.0.0.1:{port}; root {www}; default_type application/json; }}\n"
      "}}\n",
      fmt::arg("workers", workers), fmt::arg("user", ::geteuid() == 0 ? "user root;\n" : ""),
      fmt::arg("root", root.string()), fmt::arg("www", www.string()), fmt::arg("port", s.port));
  // The temporary stream closes at the end of this statement, so the configuration is on disk
  // before nginx starts.
  std::ofstream(root / "nginx.conf") << conf;
  q7::test::ProgramSetup setup;
  setup.args = {"-p", root.string(), "-c", (root / "nginx.conf").string()};
  setup.env = {{"PATH", "/usr/bin:/bin"}};
  s.program = q7::test::Program::start(std::string(kNginx), std::move(setup));
  if (!s.program) return std::nullopt;
  // Up to 200 tries with 10 ms between them allow at least two seconds for startup.
  for (int i = 0; i < 200; ++i) {
    auto r = q7::test::raw_exchange(s.port, fmt::format("GET {} HTTP/1.0\r\n\r\n", probe), std::chrono::seconds(1));
    // nginx answers with an HTTP/1.1 status line even though the probe asks in HTTP/1.0.
    if (r && r->starts_with("HTTP/1.1 200")) {
      // Workers are forked after the master starts, so the children are looked up only once a
      // request has been served.
      s.pids = with_children(s.program->pid());
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Each figure gets its own median, so the two may come from different runs. One run with errors
// marks the whole result.
inline Figure median(std::vector<Figure> runs) {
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

}  // namespace q7::bench::wrk
