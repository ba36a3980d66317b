// The node client's own calls to the system: the transfer thread waits here on the sockets curl names
// and on a wake-up any other thread may ring (Linux's epoll and eventfd, socket_waits.cpp; another
// system gets a file of its own behind this interface), and a kept connection is looked at here before
// it carries another request.
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace q7::node_client {

// Whether nothing waits to be read on connected socket `fd`: no byte, no end of the stream, no error.
// Bytes on a connection between two answers are nobody's answer; a kept connection is reused only when
// this holds.
bool nothing_to_read(int fd);

// The two ends of connected socket `fd`, addresses as numbers; none while it is not connected, or
// when the system does not tell.
struct SocketEnds {
  std::string peer_ip;
  long peer_port = 0;
  long local_port = 0;
};
std::optional<SocketEnds> socket_ends(int fd);

class SocketWaits {
 public:
  // What a socket is waited for, and what it showed.
  enum Event : int { kIn = 1, kOut = 2, kError = 4 };

  SocketWaits();
  ~SocketWaits();
  SocketWaits(const SocketWaits&) = delete;
  SocketWaits& operator=(const SocketWaits&) = delete;

  // False when the system refused the set or the wake-up: nothing can be waited for.
  bool ready() const;
  // Waits for `events` (kIn, kOut) on `fd` from now on, instead of what it was waited for before
  // (`known`: it was watched already, as far as the caller knows). False when the system refuses.
  bool watch(int fd, int events, bool known);
  // No more waits on `fd` (it may be closed already).
  void forget(int fd);
  // From any thread: the wait in progress, or the next one, returns at once.
  void wake();
  // Waits up to `wait_ms` (-1: without end) and calls `moved` for each socket that showed an event;
  // the number of sockets that did.
  int wait(int wait_ms, const std::function<void(int fd, int events)>& moved);

 private:
  int set_ = -1;
  int wake_ = -1;
};

}  // namespace q7::node_client
