/*
 * Plays a scripted HTTP peer over real sockets. One acceptor thread numbers the connections from 0
 * and starts a thread for each, which collects bytes, cuts out whole requests, records the head,
 * asks the script and writes what its Reply says. The connection number indexes both fds_ and
 * closed_by_client_, so entries are never removed while the server lives. Shutting down goes in
 * order: stop accepting, shut the sockets to wake blocked threads, join them, and only then close
 * the descriptors.
 */
#include "support/scripted_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace q7::test {

using namespace std::chrono_literals;

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address carries port 0, so the system picks a free port; getsockname below finds out
  // which.
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0) {
    throw std::runtime_error("the scripted server cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  stop_listening();
  close_all();
  // Walked without the lock: the acceptor has been joined, so threads_ no longer grows. Holding
  // mutex_ here would deadlock with a serve thread that needs it to finish.
  for (std::thread& t : threads_) t.join();
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void ScriptedServer::stop_listening() {
  if (listen_ < 0) return;
  // Set before the shutdown that wakes accept4, so the loop sees it and ends instead of retrying.
  // The descriptor is closed only after the join, as the acceptor uses it until then.
  stop_ = true;
  ::shutdown(listen_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_);
  listen_ = -1;
}

// Only shuts the sockets down: their threads may be inside read or send, and closing would free
// the number for reuse under them.
void ScriptedServer::close_all() {
  std::lock_guard lock(mutex_);
  for (int fd : fds_) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
}

std::string ScriptedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ScriptedServer::Seen> ScriptedServer::seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

// Counts every connection accepted so far, ended ones included.
int ScriptedServer::connections() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(fds_.size());
}

bool ScriptedServer::client_closed(int n) {
  // 500 rounds of 2 ms make up the second; the lock is dropped while sleeping so that serve can
  // set the flag.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex_);
      if (closed_by_client_.size() > static_cast<std::size_t>(n) && closed_by_client_[static_cast<std::size_t>(n)]) {
        return true;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

void ScriptedServer::accept_loop() {
  while (!stop_) {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    const int number = static_cast<int>(fds_.size());
    fds_.push_back(fd);
    closed_by_client_.push_back(false);
    threads_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

namespace {

std::size_t body_length(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text: CR LF, the 14 letters of the name and the colon. stoull
  // skips the space after it and stops at the line's end.
  return static_cast<std::size_t>(std::stoull(lower.substr(at + 17)));
}

bool send_all(int fd, const std::string& bytes) {
  // The socket blocks, so a short count means the connection failed midway and is treated like an
  // error.
  return bytes.empty() || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

void ScriptedServer::serve(int fd, int number) {
  std::string in;
  int requests = 0;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      std::lock_guard lock(mutex_);
      if (n == 0) closed_by_client_[static_cast<std::size_t>(number)] = true;
      break;
    }
    in.append(buf, static_cast<std::size_t>(n));
    bool closing = false;
    // One read may bring several requests or half of one. Whole ones are answered in turn; the
    // remainder waits in `in` for more bytes.
    for (std::size_t end; !closing && (end = in.find("\r\n\r\n")) != std::string::npos;) {
      std::string head = in.substr(0, end + 4);
      const std::size_t body = body_length(head);
      if (in.size() < end + 4 + body) break;  // the body is still on its way
      in.erase(0, end + 4 + body);
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(Seen{head, number});
      }
      // Called without the lock, so a script may use seen() or connections(). Scripts for
      // different connections can run at the same time and must guard state they share.
      Reply r = script_(head, number, requests++);
      if (r.stall.count() > 0) std::this_thread::sleep_for(r.stall);
      bool sent = send_all(fd, r.bytes);
      while (sent && !r.repeat.empty()) sent = send_all(fd, r.repeat);
      if (sent && !r.more.empty()) {
        std::this_thread::sleep_for(r.more_after);
        send_all(fd, r.more);
      }
      if (r.reset_after) {
        std::this_thread::sleep_for(100ms);
        // Closed with nothing to linger on: the kernel resets the connection. Its number is given up
        // under the lock, so nothing closes it again.
        const linger none{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);
        std::lock_guard lock(mutex_);
        ::close(fd);
        fds_[static_cast<std::size_t>(number)] = -1;
        return;
      }
      closing = r.close_after || !r.repeat.empty();
    }
    // Shut down but not closed, so the number in fds_ stays valid until the destructor closes it.
    if (closing) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
}

// `client` is taken by value so that the coroutine keeps it alive across its suspensions. An error
// in the middle of the body discards the pieces already read and is returned as Failed; an empty
// piece marks the end.
kernel::Task<std::expected<kernel::ClientResponse, kernel::ClientError>> opened(
    std::shared_ptr<kernel::HttpClient> client, kernel::ClientRequest r) {
  auto s = co_await client->open(std::move(r));
  if (!s) co_return std::unexpected(s.error());
  kernel::ClientResponse out;
  out.status = s->status;
  out.headers = s->headers;
  for (;;) {
    auto piece = co_await s->body->next();
    if (!piece) co_return std::unexpected(kernel::ClientError{kernel::ClientErrorKind::Failed, false, 0, piece.error()});
    if (!*piece) break;
    out.body += **piece;
  }
  co_return out;
}

}  // namespace q7::test
