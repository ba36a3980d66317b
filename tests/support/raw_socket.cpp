/*
 * Blocking loopback sockets with deadlines on reading, and just enough HTTP parsing to cut answers
 * out of a byte stream. RawClient gathers what it receives in got_; `answer` reads until one
 * answer is there, parses it and erases its bytes, so that whatever follows is kept for the next
 * call. raw_exchange looks for no length and reads until the peer closes or the time is up. A
 * socket that cannot be opened shows as -1, an empty result or a false flag, not as an exception.
 */
#include "support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace q7::test {

int connect_loopback(std::uint16_t port, bool ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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
  // A failed connect gives the caller only -1, so the descriptor has to be closed here.
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}


RawClient::RawClient(std::uint16_t port, bool ipv6) : fd_(connect_loopback(port, ipv6)), connected_(fd_ >= 0) {}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

// One call may take only part of the bytes, so the loop drops what went out and sends the rest.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which would end
// the test process.
void RawClient::send(std::string_view bytes) {
  while (connected_ && !bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawClient::half_close() {
  if (connected_) ::shutdown(fd_, SHUT_WR);
}

std::string RawClient::read(std::chrono::milliseconds timeout,
                            const std::function<bool(const std::string&)>& enough) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // `enough` is asked before the first wait, so bytes left by an earlier call can satisfy it
  // without touching the socket.
  while (connected_ && !closed_ && !enough(got_)) {
    // Counted from a fixed deadline, so a peer that drips bytes cannot stretch the wait: with 5000
    // ms given and 1200 ms gone, poll gets 3800 ms.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // End of stream and a receive error both count as closed. A time-out leaves the loop earlier
    // with closed_ still false, which is the difference closed_within reports.
    if (n <= 0) {
      closed_ = true;
      break;
    }
    got_.append(buf, static_cast<std::size_t>(n));
  }
  return got_;
}

std::optional<RawResponse> RawClient::answer(std::chrono::milliseconds timeout) {
  // The head is parsed once: a large body is then read to its length without parsing it again.
  std::optional<std::size_t> whole;
  std::string bytes = read(timeout, [&whole](const std::string& s) {
    if (!whole) {
      const std::size_t head_end = s.find("\r\n\r\n");
      if (head_end == std::string::npos) return false;
      auto r = parse_response(std::string_view(s).substr(0, head_end + 4));
      if (!r) return false;
      auto cl = r->headers.find("content-length");
      // With no Content-Length there is no end to compute, so reading goes on until the peer
      // closes or the time is up.
      if (cl == r->headers.end()) return false;
      // With the blank line at offset 36 and a Content-Length of 10, the answer is whole at 36 + 4
      // + 10 = 50 bytes.
      whole = head_end + 4 + std::stoull(cl->second);
    }
    return s.size() >= *whole;
  });
  auto r = parse_response(bytes);
  if (r) {
    std::size_t used = bytes.find("\r\n\r\n") + 4 + r->body.size();
    got_.erase(0, used);
  }
  return r;
}

bool RawClient::closed_within(std::chrono::milliseconds timeout) {
  read(timeout, [](const std::string&) { return false; });
  return closed_;
}

std::optional<std::string> raw_exchange(std::uint16_t port, std::string_view request,
                                        std::chrono::milliseconds timeout, bool ipv6) {
  RawClient client(port, ipv6);
  if (!client.connected()) return std::nullopt;
  client.send(request);
  return client.read(timeout, [](const std::string&) { return false; });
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
  // line_end marks the end of the line just handled. For a head of "HTTP/1.1 200 OK", CR LF, "A:
  // 1" it starts at 15, 17 characters are dropped, and "A: 1" is then the last line because no
  // further CR LF is found.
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
  // Cuts off the bytes of a following answer; a body that is still shorter is returned as far as
  // it came.
  if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
    rest = rest.substr(0, static_cast<std::size_t>(std::atoll(cl->second.c_str())));
  }
  r.body = std::string(rest);
  return r;
}

PortHolder::PortHolder(std::uint16_t port, bool listen) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listen || ::listen(fd_, 4) == 0);
  // Asked back from the system because port 0 lets bind choose the number. port_ stays 0 when
  // binding or listening failed.
  socklen_t len = sizeof a;
  if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

bool ipv6_loopback_available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port in the address is 0, so a port in use elsewhere cannot make IPv6 look unavailable.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace q7::test
