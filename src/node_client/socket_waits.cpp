// Linux: an epoll set, and an eventfd counter as the wake-up, watched in the same set. The look at a
// kept connection is plain POSIX.
#include "node_client/socket_waits.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace q7::node_client {

bool nothing_to_read(int fd) {
  char c = 0;
  // Peeking leaves a waiting byte in the queue for the real reader, and MSG_DONTWAIT keeps this
  // one call from blocking even on a blocking socket.
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // A waiting byte gives 1, an orderly close by the peer 0, a reset -1 with another errno: each of
  // them makes this false.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::optional<SocketEnds> socket_ends(int fd) {
  sockaddr_storage peer{};
  sockaddr_storage local{};
  socklen_t peer_len = sizeof peer;
  socklen_t local_len = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return std::nullopt;
  }
  char ip[INET6_ADDRSTRLEN] = {};
  SocketEnds ends;
  if (peer.ss_family == AF_INET && local.ss_family == AF_INET) {
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &p.sin_addr, ip, sizeof ip);
    // Ports lie in network byte order: the bytes 0x01 0xBB become 443.
    ends.peer_port = ntohs(p.sin_port);
    ends.local_port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  } else if (peer.ss_family == AF_INET6 && local.ss_family == AF_INET6) {
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    ::inet_ntop(AF_INET6, &p.sin6_addr, ip, sizeof ip);
    ends.peer_port = ntohs(p.sin6_port);
    ends.local_port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  } else {
    // Other families, such as Unix sockets, have no address and port to tell.
    return std::nullopt;
  }
  ends.peer_ip = ip;
  return ends;
}

SocketWaits::SocketWaits() : set_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Whichever descriptor did open stays for the destructor to close; ready() is false meanwhile.
  if (set_ < 0 || wake_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  if (::epoll_ctl(set_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    ::close(wake_);
    // Back to -1, so that ready() says false and the destructor does not close the same number
    // twice.
    wake_ = -1;
  }
}

SocketWaits::~SocketWaits() {
  if (set_ >= 0) ::close(set_);
  if (wake_ >= 0) ::close(wake_);
}

bool SocketWaits::ready() const { return set_ >= 0 && wake_ >= 0; }

bool SocketWaits::watch(int fd, int events, bool known) {
  epoll_event ev{};
  ev.data.fd = fd;
  if (events & kIn) ev.events |= EPOLLIN;
  if (events & kOut) ev.events |= EPOLLOUT;
  if (known) {
    if (::epoll_ctl(set_, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
    // ENOENT means the set no longer holds this number, as when the socket was closed and its
    // number given to a new one: it is added afresh below.
    if (errno != ENOENT) return false;
  }
  if (::epoll_ctl(set_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  // The opposite case: the caller took the socket for new, but the set still has it, so its events
  // are replaced.
  return errno == EEXIST && ::epoll_ctl(set_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void SocketWaits::forget(int fd) {
  // A closed socket has left the set by itself.
  (void)::epoll_ctl(set_, EPOLL_CTL_DEL, fd, nullptr);
}

void SocketWaits::wake() {
  if (wake_ < 0) return;
  // An eventfd takes writes of eight bytes, which it adds to its counter.
  const std::uint64_t one = 1;
  // A full counter is still a pending wake-up.
  (void)!::write(wake_, &one, sizeof one);
}

int SocketWaits::wait(int wait_ms, const std::function<void(int fd, int events)>& moved) {
  // Sockets beyond 64 that are ready stay so and show up in the next wait.
  std::array<epoll_event, 64> events;
  const int n = ::epoll_wait(set_, events.data(), static_cast<int>(events.size()), wait_ms);
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = events[static_cast<std::size_t>(i)];
    if (e.data.fd == wake_) {
      // One read sets the counter back to zero, so three wake() calls before it end in a single
      // wake-up. Left unread, it would make every later wait return at once.
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
      continue;
    }
    int shown = 0;
    if (e.events & EPOLLIN) shown |= kIn;
    if (e.events & EPOLLOUT) shown |= kOut;
    // Epoll reports these two even when nobody asked for them.
    if (e.events & (EPOLLERR | EPOLLHUP)) shown |= kError;
    moved(e.data.fd, shown);
  }
  // A failed wait, such as one a signal interrupted, gives -1: the loop is skipped and the caller
  // sees 0, as after a time-out.
  return std::max(n, 0);
}

}  // namespace q7::node_client
