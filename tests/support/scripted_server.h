// A server on 127.0.0.1 that answers each request with bytes a test scripts: heads split across reads,
// bytes after an answer, endless heads, a connection dropped after the request was taken. It reads
// request heads, and bodies as long as their Content-Length says; each connection has a thread of its
// own. It records every request head with the number of the connection it came on.
#pragma once

#include "kernel/http_client.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace q7::test {

// What the scripted server does with one request.
struct Reply {
  std::string bytes{};                 // written at once
  bool close_after = false;            // closes the connection after writing
  std::chrono::milliseconds stall{0};  // waits this long before writing
  std::string more{};                  // written `more_after` after `bytes`
  std::chrono::milliseconds more_after{0};
  // Written after `bytes` again and again until the client stops reading (a head without end); the
  // connection closes then.
  std::string repeat{};
  // Resets the connection a moment after writing (the client has read what came by then): a connection
  // that fails under the answer.
  bool reset_after = false;
};

class ScriptedServer {
 public:
  using Script = std::function<Reply(const std::string& head, int connection, int request_on_it)>;

  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // From now on every new connection is refused.
  void stop_listening();
  // Ends every connection that is open now (an idle one the node lets go of).
  void close_all();

  std::string url(std::string_view path) const;
  std::uint16_t port() const { return port_; }

  struct Seen {
    std::string head;
    int connection = 0;
  };
  std::vector<Seen> seen();
  int connections();
  // Whether the client closed connection `n` (the server read its end) within a second.
  bool client_closed(int n);

 private:
  void accept_loop();
  void serve(int fd, int number);

  Script script_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::thread> threads_;    // under mutex_ while the acceptor runs
  std::vector<int> fds_;                // under mutex_; closed when the server goes
  std::vector<Seen> seen_;              // under mutex_
  std::vector<bool> closed_by_client_;  // under mutex_
};

// The whole answer to `r` read through `client->open`, piece by piece, as one result: the streamed
// road of the node client, to be set beside `send`.
kernel::Task<std::expected<kernel::ClientResponse, kernel::ClientError>> opened(
    std::shared_ptr<kernel::HttpClient> client, kernel::ClientRequest r);

}  // namespace q7::test
