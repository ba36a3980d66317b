// What the benchmarks that put the real program beside nginx share: the program and nginx started in a
// scratch folder, wrk runs with the CPU the servers spent, and the process figures read from /proc.
// wrk and nginx are the opt-in benchmark tools (bash scripts/setup --bench).
#pragma once
#include "bench_support.h"
#include "kernel/platform.h"
#include "kernel/runtime.h"
#include "support/program.h"
#include "support/raw_socket.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace q7::bench {

inline constexpr std::string_view kWrk = "/usr/bin/wrk";
inline constexpr std::string_view kNginx = "/usr/sbin/nginx";

// The q7-desktop beside this benchmark's build (Q7_DESKTOP_BINARY names another).
inline std::string program_path() {
  namespace fs = std::filesystem;
  fs::path self = fs::canonical("/proc/self/exe").parent_path();
  return q7::test::desktop_binary((self.parent_path() / "src" / "app" / "q7-desktop").string());
}

// The runtime's worker count of the program: the CPUs this process (and so the program and nginx it
// starts) may run on, at least 2.
inline unsigned runtime_threads() { return std::max(2u, q7::kernel::platform::usable_cpus()); }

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

// The fields of /proc/<pid>/stat after the command's closing parenthesis.
inline std::istringstream stat_fields(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  return std::istringstream(close == std::string::npos ? std::string() : text.substr(close + 2));
}

// CPU seconds (user and system) spent so far by a process.
inline double cpu_seconds(int pid) {
  auto fields = stat_fields(fmt::format("/proc/{}/stat", pid));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0;
  double stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double cpu_seconds(const std::vector<int>& pids) {
  double sum = 0;
  for (int pid : pids) sum += cpu_seconds(pid);
  return sum;
}

// The process and its direct children (nginx's workers).
inline std::vector<int> with_children(int pid) {
  std::vector<int> out{pid};
  std::error_code ec;
  // Processes come and go while the folder is read: an entry that vanished is skipped.
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto fields = stat_fields(entry.path() / "stat");
    std::string state;
    int ppid = 0;
    fields >> state >> ppid;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

// A line "<key>: <n> kB" of /proc/<pid>/status, in KiB (0 when missing).
inline long status_kib(int pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return 0;
}

// Thread switches (voluntary and not) of a process's threads so far. A thread that has left takes
// its count with it.
inline long context_switches(int pid) {
  long sum = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        sum += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return sum;
}

inline long context_switches(const std::vector<int>& pids) {
  long sum = 0;
  for (int pid : pids) sum += context_switches(pid);
  return sum;
}

struct Figure {
  double per_second = 0;
  double cpu_us_per_request = 0;
  double switches_per_request = 0;
  double p99_ms = 0;  // with `latency` only
  bool errors = false;
};

struct WrkRun {
  int threads = 1;
  int connections = 1;
  int seconds = 3;
  std::string path = "/";
  std::vector<std::string> headers;  // "Name: value"
  bool latency = false;
};

// wrk's latency figure ("1.23ms", "850.00us", "1.01s") in milliseconds.
inline double wrk_ms(std::string_view text) {
  double v = std::atof(std::string(text).c_str());
  if (text.find("us") != std::string_view::npos) return v / 1000;
  if (text.find("ms") != std::string_view::npos) return v;
  if (text.find('s') != std::string_view::npos) return v * 1000;
  return v;
}

// One wrk run against `port`, with the CPU the server's processes spent meanwhile.
inline std::optional<Figure> run_wrk(std::uint16_t port, const WrkRun& run, const std::vector<int>& pids) {
  std::string command = fmt::format("{} -t{} -c{} -d{}s{}", kWrk, run.threads, run.connections, run.seconds,
                                    run.latency ? " --latency" : "");
  for (const auto& h : run.headers) command += fmt::format(" -H '{}'", h);
  command += fmt::format(" http://127.0.0.1:{}{} 2>&1", port, run.path);
  double cpu_before = cpu_seconds(pids);
  long switches_before = context_switches(pids);
  // wrk must not inherit this process's descriptors (the simulated node's sockets among them): it
  // sizes its event loop for its own connections only, and a socket numbered past that fails as a
  // "connect" error, so a run would go on with fewer connections than asked.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  double cpu = cpu_seconds(pids) - cpu_before;
  long switches = context_switches(pids) - switches_before;
  std::size_t at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    fmt::print("wrk said: {}\n", out);
    return std::nullopt;
  }
  Figure f;
  f.per_second = std::atof(out.c_str() + at + 13);
  double requests = f.per_second * run.seconds;
  f.cpu_us_per_request = requests > 0 ? cpu * 1e6 / requests : 0;
  f.switches_per_request = requests > 0 ? static_cast<double>(switches) / requests : 0;
  f.errors = out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos;
  // Which errors: a time-out is a request unanswered for wrk's 2 s, the others are failures.
  for (std::string_view what : {"Non-2xx", "Socket errors"}) {
    if (std::size_t at = out.find(what); at != std::string::npos) {
      fmt::print("wrk on port {}: {}\n", port, out.substr(at, out.find('\n', at) - at));
    }
  }
  // In the distribution's lines only: a "+/- Stdev" column above them may end in "99%" too ("98.99%").
  if (std::size_t d = out.find("Latency Distribution"); d != std::string::npos) {
    std::istringstream rest(out.substr(d));
    for (std::string word; rest >> word;) {
      if (word == "99%") {
        rest >> word;
        f.p99_ms = wrk_ms(word);
        break;
      }
    }
  }
  return f;
}

inline Figure median(const std::vector<Figure>& runs) {
  std::vector<double> rps;
  std::vector<double> cpu;
  std::vector<double> p99;
  std::vector<double> switches;
  Figure out;
  for (const Figure& f : runs) {
    rps.push_back(f.per_second);
    cpu.push_back(f.cpu_us_per_request);
    switches.push_back(f.switches_per_request);
    p99.push_back(f.p99_ms);
    out.errors = out.errors || f.errors;
  }
  out.per_second = p50(rps);
  out.cpu_us_per_request = p50(cpu);
  out.switches_per_request = p50(switches);
  out.p99_ms = p50(p99);
  return out;
}

struct Server {
  std::unique_ptr<q7::test::Program> program;
  std::uint16_t port = 0;
  std::vector<int> pids;
};

inline std::map<std::string, std::string> program_env(const std::filesystem::path& work) {
  return {{"HOME", work.string()},
          {"PATH", "/usr/bin:/bin"},
          {"Q7_KEYCHAIN_DIR", (work / "keychain").string()},
          {"Q7_LOG", "warn"}};
}

// The program on a port the system chooses, with the data folder `work`/data.
// `binary`: another build of the program (none: `program_path`).
inline std::optional<Server> start_program(const std::filesystem::path& work,
                                           std::map<std::string, std::string> extra_env = {},
                                           std::optional<std::string> binary = std::nullopt) {
  using namespace std::chrono_literals;
  q7::test::ProgramSetup setup;
  setup.args = {"--data-dir", (work / "data").string(), "--port=0", "--no-watch-stdin"};
  setup.env = program_env(work);
  for (auto& [k, v] : extra_env) setup.env[k] = v;
  Server s;
  s.program = q7::test::Program::start(binary ? *binary : program_path(), std::move(setup));
  if (!s.program) return std::nullopt;
  auto ready = s.program->wait_stdout_prefix("Q7_DESKTOP_READY ", 30s);
  if (!ready) return std::nullopt;
  std::size_t at = ready->find("\"port\":");
  s.port = static_cast<std::uint16_t>(std::atoi(ready->c_str() + at + 7));
  s.pids = {s.program->pid()};
  return s;
}

// nginx with `workers` workers in `work`/nginx, its http block holding `http_conf` (where "{port}"
// stands for the port it listens on); ready once `probe_path` answers 200.
inline std::optional<Server> start_nginx(const std::filesystem::path& work, unsigned workers,
                                         const std::string& http_conf, std::string_view probe_path) {
  using namespace std::chrono_literals;
  std::filesystem::path root = work / "nginx";
  std::filesystem::create_directories(root / "www");
  Server s;
  s.port = free_port();
  std::string server_conf = http_conf;
  for (std::size_t at; (at = server_conf.find("{port}")) != std::string::npos;) {
    server_conf.replace(at, 6, std::to_string(s.port));
  }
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
      "{server}\n"
      "}}\n",
      fmt::arg("workers", workers), fmt::arg("user", ::geteuid() == 0 ? "user root;\n" : ""),
      fmt::arg("root", root.string()), fmt::arg("server", server_conf));
  std::ofstream(root / "nginx.conf") << conf;
  q7::test::ProgramSetup setup;
  setup.args = {"-p", root.string(), "-c", (root / "nginx.conf").string()};
  setup.env = {{"PATH", "/usr/bin:/bin"}};
  s.program = q7::test::Program::start(std::string(kNginx), std::move(setup));
  if (!s.program) return std::nullopt;
  const std::string probe = fmt::format("GET {} HTTP/1.0\r\n\r\n", probe_path);
  for (int i = 0; i < 200; ++i) {
    auto r = q7::test::raw_exchange(s.port, probe, 1s);
    if (r && r->starts_with("HTTP/1.1 200")) {
      // The master answers through its first worker while the others may still be starting: their
      // CPU counts only if they are all in the list (a worker left out made a run read 0 us CPU).
      for (int wait = 0; wait < 200; ++wait) {
        s.pids = with_children(s.program->pid());
        if (s.pids.size() >= workers + 1) break;
        std::this_thread::sleep_for(10ms);
      }
      return s;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

}  // namespace q7::bench
