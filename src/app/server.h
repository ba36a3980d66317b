// The loopback HTTP/1.1 server: serves one router on one listening socket. Each connection is its own
// task; a request head must arrive within the header time-out (also the idle limit of a kept-alive
// connection); request bodies are read only as the route asks (whole up to the route's limit, or as a
// stream), never capped by the server itself. HTTP/1.0 and absolute-form targets are understood.
// `stop` ends accepting, closes idle connections and lets requests in progress finish; `serve` returns
// once they have.
#pragma once
#include "app/constants.h"
#include "app/data_dir.h"
#include "app/router.h"
#include "kernel/task.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace q7::desktop {

struct ServerOptions {
  std::chrono::milliseconds header_timeout = kHeaderReadTimeout;
  std::chrono::milliseconds io_timeout = kBodyIoTimeout;
  std::size_t header_limit = kHeaderLimit;
  // Run on the blocking pool once requests have been served and then none has come for
  // `idle_after`, and again when the quiet has lasted `late_idle_after` (past the blocking pool's
  // idle time, so the threads a burst started have left): the program gives back what a burst of
  // requests left behind.
  std::function<void()> on_idle;
  std::chrono::milliseconds idle_after{1000};
  std::chrono::milliseconds late_idle_after{12000};
  // Where each new connection is served: an executor run by one thread alone (a lane), so that the
  // steps of its requests stay on that thread. None: a strand of the server's executor.
  std::function<kernel::Executor()> connection_executor;
};

class HttpServer {
 public:
  // Takes over a bound, listening socket.
  static std::shared_ptr<HttpServer> create(kernel::Executor ex, Listener listener,
                                            std::shared_ptr<const Router> router, ServerOptions options = {});
  virtual ~HttpServer() = default;

  // Accepts and serves until `stop` has been called and every connection has ended. Fails only when
  // accepting fails for good.
  virtual kernel::Task<std::expected<void, std::string>> serve() = 0;
  // Stops accepting (the socket is closed), closes connections waiting for a request and lets the
  // requests in progress finish; their connections then close. Callable from any thread, repeatedly.
  virtual void stop() = 0;
  virtual std::uint16_t port() const = 0;
  // Connections open right now.
  virtual std::size_t connections() const = 0;
};

}  // namespace q7::desktop
