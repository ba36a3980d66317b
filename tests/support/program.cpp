#include "support/program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace q7::test {

struct Program::Output {
  std::mutex mutex;
  std::condition_variable grew;
  std::vector<std::string> lines;
  std::string partial;
  bool ended = false;
  std::thread reader;

  void read_from(int fd) {
    reader = std::thread([this, fd] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex);
        if (n <= 0) {
          if (!partial.empty()) lines.push_back(std::move(partial));
          ended = true;
          grew.notify_all();
          break;
        }
        partial.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
          lines.push_back(partial.substr(0, nl));
          partial.erase(0, nl + 1);
        }
        grew.notify_all();
      }
      ::close(fd);
    });
  }

  std::optional<std::string> wait(const LineTest& matches, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    std::size_t checked = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      for (; checked < lines.size(); ++checked) {
        if (matches(lines[checked])) return lines[checked];
      }
      if (ended) return std::nullopt;
      if (grew.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (; checked < lines.size(); ++checked) {
          if (matches(lines[checked])) return lines[checked];
        }
        return std::nullopt;
      }
    }
  }

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

std::string desktop_binary(std::string_view fallback) {
  if (const char* v = std::getenv("Q7_DESKTOP_BINARY"); v != nullptr && *v != '\0') return v;
  return std::string(fallback);
}

std::unique_ptr<Program> Program::start(const std::string& binary, ProgramSetup setup) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  // The sanitizers of an instrumented build read their settings from the environment.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep); v != nullptr && !setup.env.contains(keep)) setup.env[keep] = v;
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : setup.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{binary};
  args.insert(args.end(), setup.args.begin(), setup.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", binary.c_str(), std::strerror(rc));
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return nullptr;
  }
  std::unique_ptr<Program> p(new Program());
  p->pid_ = pid;
  p->stdin_fd_ = in[1];
  p->out_ = std::make_shared<Output>();
  p->err_ = std::make_shared<Output>();
  p->out_->read_from(out[0]);
  p->err_->read_from(err[0]);
  return p;
}

Program::~Program() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  close_stdin();
  for (auto* o : {out_.get(), err_.get()}) {
    if (o != nullptr && o->reader.joinable()) o->reader.join();
  }
}

std::optional<std::string> Program::wait_stdout(const LineTest& matches, std::chrono::milliseconds timeout) {
  return out_->wait(matches, timeout);
}

std::optional<std::string> Program::wait_stderr(const LineTest& matches, std::chrono::milliseconds timeout) {
  return err_->wait(matches, timeout);
}

std::optional<std::string> Program::wait_stdout_prefix(std::string_view prefix,
                                                       std::chrono::milliseconds timeout) {
  return wait_stdout([prefix](const std::string& l) { return l.starts_with(prefix); }, timeout);
}

std::optional<std::string> Program::wait_stderr_prefix(std::string_view prefix,
                                                       std::chrono::milliseconds timeout) {
  return wait_stderr([prefix](const std::string& l) { return l.starts_with(prefix); }, timeout);
}

std::vector<std::string> Program::stdout_lines() const {
  return out_->snapshot();
}
std::vector<std::string> Program::stderr_lines() const {
  return err_->snapshot();
}

void Program::send_signal(int sig) {
  if (!exit_) ::kill(pid_, sig);
}

void Program::close_stdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

std::optional<ProgramExit> Program::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ProgramExit e;
      if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
      exit_ = e;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_;
}

bool Program::running() {
  if (exit_ || pid_ < 0) return false;
  return !wait_exit(std::chrono::milliseconds(0)).has_value();
}

std::optional<std::string> raw_exchange(std::uint16_t port, std::string_view request,
                                        std::chrono::milliseconds timeout, bool ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

std::optional<RawResponse> parse_response(std::string_view bytes) {
  std::size_t head_end = bytes.find("\r\n\r\n");
  if (!bytes.starts_with("HTTP/") || head_end == std::string_view::npos) return std::nullopt;
  RawResponse r;
  std::string_view head = bytes.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  std::size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  r.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers[name] = std::string(value);
  }
  std::string_view rest = bytes.substr(head_end + 4);
  if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
    rest = rest.substr(0, static_cast<std::size_t>(std::atoll(cl->second.c_str())));
  }
  r.body = std::string(rest);
  return r;
}

bool ipv6_loopback_available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace q7::test
