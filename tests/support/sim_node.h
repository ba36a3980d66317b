// The simulated node: a real HTTP/1.1 server on 127.0.0.1 inside the test process, on a port the
// system chooses, with its own io_context on its own thread. Tests register routes, read back every
// request it received, and flip switches that make it slow, cut answers short, refuse connections
// or answer one status to everything.
//
// This is the transport core only: routing, recording, switches, scripted answers and body streaming.
// The node's wire model lives in modules that register their routes with `on`: the sign-in side in
// sim_auth.h, the sync side (entities, feed, snapshot, pushes, recorded writes, uploads, downloads) in
// sim_sync.h.
#pragma once
#include "kernel/http.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::test {

// A request as the node received it.
struct SimRequest {
  std::uint64_t seq = 0;         // arrival order, from 1
  std::uint64_t connection = 0;  // the connection that carried it, from 1
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // the target before "?", still percent-encoded
  std::string query;   // the target after "?", empty when there is none
  kernel::Headers headers;
  std::string body;  // empty for a request whose body went to a sink
  std::uint64_t body_length = 0;  // bytes of the body received, sunk or kept
  std::map<std::string, std::string> params;  // route parameters, percent-decoded

  // First value of a query parameter, percent-decoded ("+" stays "+").
  std::optional<std::string> query_value(std::string_view name) const;
  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
};

// Hands out an answer body piece by piece; none ends it. Called on the node's thread.
using SimBodySource = std::function<std::optional<std::string>()>;

struct SimResponse {
  std::uint16_t status = 200;
  kernel::Headers headers;
  std::string body;
  // When set, the body comes from here instead of `body`: chunked, unless `content_length` is given.
  SimBodySource source;
  std::optional<std::uint64_t> content_length;
  std::chrono::milliseconds delay{0};        // silence before the status line
  std::chrono::milliseconds chunk_pause{0};  // silence between pieces of `source`
  // Declare the whole length, send the headers and this many body bytes, then close the connection
  // (`chunk_pause` is kept between the headers and those bytes).
  std::optional<std::size_t> cut_after;
  // Close the connection without answering at all (after `delay`).
  bool drop = false;
  // Write these bytes instead of an answer (after `delay`), then close the connection: an answer the
  // node broke off anywhere, its head included.
  std::optional<std::string> raw;
  // Refuse connections from the moment the request was taken (before its answer or drop) until `reset`.
  bool refuse_after = false;

  static SimResponse text(std::uint16_t status, std::string body);
  static SimResponse json(std::uint16_t status, std::string body);
  // `total` bytes of `pattern_bytes` from offset 0, in pieces of `piece` bytes, length declared.
  static SimResponse pattern(std::uint64_t total, std::size_t piece = 64 * 1024);
};

// Bytes that depend only on their position, so any range of a large body can be checked.
std::string pattern_bytes(std::uint64_t offset, std::size_t length);

using SimHandler = std::function<SimResponse(const SimRequest&)>;

// Takes the body of a request piece by piece as it arrives, instead of it being kept (very large
// uploads). `offset` is the position of `piece` in the body. Called on the node's thread.
using SimSink = std::function<void(std::uint64_t offset, std::string_view piece)>;

// An answer given instead of the route's to the next `times` requests that match.
struct SimScript {
  std::string method = "*";  // "*" matches any method
  std::string path;          // the exact path, or a prefix when it ends with "*"
  SimResponse response;
  std::size_t times = 1;
  // Let the route handle the request first (its effects stay), then answer `response` instead: an
  // answer lost on the way back.
  bool after_route = false;
};

class SimNode {
 public:
  SimNode();  // listening on a port the system chooses before it returns
  // Listening on `port` (0: the system chooses); throws when the port cannot be bound.
  explicit SimNode(std::uint16_t port);
  ~SimNode();
  SimNode(const SimNode&) = delete;
  SimNode& operator=(const SimNode&) = delete;

  std::uint16_t port() const;
  std::string origin() const;                      // "http://127.0.0.1:N"
  std::string url(std::string_view target) const;  // origin followed by `target`

  // The first registered route whose method and pattern match answers; no match answers 404.
  // `method` "*" matches any method. A pattern segment "{name}" matches one non-empty segment; a
  // last segment "{*name}" matches the rest of the path (possibly empty). Other segments match
  // exactly. Handlers run on the node's thread, one at a time.
  void on(std::string method, std::string pattern, SimHandler handler);
  void clear_routes();
  // Bodies of requests whose path begins with `path_prefix` go to `sink` (the route still answers,
  // and sees `body_length`).
  void sink(std::string path_prefix, SimSink sink);

  // Every request received, answered by a route or by a switch, in arrival order.
  std::vector<SimRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have been received; false on time-out.
  bool wait_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear();  // forgets the recorded requests

  // Scripted answers, used in the order they were added; each is spent after `times` matches.
  void script(SimScript s);
  void clear_scripts();

  // Switches, in force for every request until `reset`.
  void delay(std::chrono::milliseconds d);  // added before every answer
  void close_mid_answer();                  // headers and part of the body, then the connection drops
  void answer_status(std::uint16_t status, std::string body = {}, kernel::Headers headers = {});
  // Closes the listener and drops open connections: connecting is refused until `reset`.
  void refuse_connections();
  // All switches and scripts off; listening again (same port) if connections were refused.
  void reset();

  std::uint64_t connections_accepted() const;
  std::size_t open_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q7::test
