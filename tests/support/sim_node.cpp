/*
 * Runs a small HTTP/1.1 server on the loopback address, on a thread of its own, for tests to talk
 * to. Each connection is a coroutine that reads a request, passes it to `answer` to be recorded
 * and matched with a forced answer, script or route, and has `write` send the result with its
 * delays, cuts or drops. Tests change the switches under a mutex from their own threads, while the
 * acceptor and the open sockets are touched on the node's thread through `on_node`. The request
 * log, the counters and `wait_requests` let a test see what arrived.
 */
#include "support/sim_node.h"
#include "support/sim_node_port.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace q7::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Makes awaited operations return their error code in a tuple instead of throwing, so the
// coroutines below test `ec` after each step.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// 1 GiB (1073741824 bytes), for bodies held in memory; a body that goes to a sink has no limit.
constexpr std::uint64_t kMaxRequestBody = 1ull << 30;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%2Fb" into "a/b" (2 * 16 + 15 = 47, the slash). An incomplete or non-hex escape stays as
// it is, and "+" is not turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Cuts at every slash and keeps empty parts: "/a/b" gives "", "a", "b", and "/a/" gives "", "a",
// "". The parts are views into `path`, so `on` copies them before storing a route.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

struct Route {
  std::string method;
  std::vector<std::string> segments;
  SimHandler handler;
};

// Matches `path` against the route's segments, filling `params` on success.
bool match(const Route& route, std::string_view path, std::map<std::string, std::string>& params) {
  // The path is split before it is decoded, so a "%2F" inside a segment does not start a new one.
  auto parts = split_path(path);
  // Collected apart so that a failed match leaves `params` untouched for the next route tried.
  std::map<std::string, std::string> found;
  std::size_t i = 0;
  for (std::size_t k = 0; k < route.segments.size(); ++k) {
    const std::string& seg = route.segments[k];
    const bool param = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
    // A last segment such as "{*path}" takes whatever remains, slashes included: with
    // "/files/{*path}", "/files/a/b" gives "a/b" and plain "/files" gives an empty value. Anywhere
    // but last it counts as an ordinary parameter.
    if (param && seg.size() > 3 && seg[1] == '*' && k + 1 == route.segments.size()) {
      std::string rest;
      for (std::size_t j = i; j < parts.size(); ++j) {
        if (j > i) rest.push_back('/');
        rest.append(parts[j]);
      }
      // Drops "{*" in front and "}" behind: "{*path}" has 7 characters, so 4 are kept from
      // position 2.
      found[seg.substr(2, seg.size() - 3)] = percent_decode(rest);
      params = std::move(found);
      return true;
    }
    if (i >= parts.size()) return false;
    if (param) {
      // A parameter needs at least one character, so "/items/" does not match "/items/{id}".
      if (parts[i].empty()) return false;
      found[seg.substr(1, seg.size() - 2)] = percent_decode(parts[i]);
    } else if (parts[i] != seg) {
      return false;
    }
    ++i;
  }
  // Path parts beyond the last segment mean the route is too short for this path.
  if (i != parts.size()) return false;
  params = std::move(found);
  return true;
}

// Scrambles a 64-bit number in a fixed way, so the same input gives the same word in each run and
// on both sides of a test. The products are meant to wrap, which unsigned arithmetic defines.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// The first pair with the name wins. A name without "=" gives an empty string, while an absent
// name gives none; names and values are both decoded, so the name asked for is the plain one.
std::optional<std::string> SimRequest::query_value(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq));
    if (key == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

SimResponse SimResponse::text(std::uint16_t status, std::string body) {
  SimResponse r;
  r.status = status;
  r.headers.add("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

SimResponse SimResponse::json(std::uint16_t status, std::string body) {
  SimResponse r;
  r.status = status;
  r.headers.add("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// The body is made piece by piece while it is sent, so a huge answer takes little memory: a total
// of 10 with pieces of 4 yields 4, 4 and 2 bytes. Since the length is declared up front, the body
// is not sent chunked.
SimResponse SimResponse::pattern(std::uint64_t total, std::size_t piece) {
  SimResponse r;
  r.headers.add("Content-Type", "application/octet-stream");
  r.content_length = total;
  // An empty piece would never move `offset` forward, and the source would not end.
  if (piece == 0) piece = 1;
  r.source = [offset = std::uint64_t{0}, total, piece]() mutable -> std::optional<std::string> {
    if (offset >= total) return std::nullopt;
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - offset));
    std::string bytes = pattern_bytes(offset, n);
    offset += n;
    return bytes;
  };
  return r;
}

// Each byte depends only on its absolute position, so a range can be checked without the bytes
// before it. For offset 6 and length 4, bytes 6 and 7 come from word 0, then bytes 0 and 1 from
// word 1.
std::string pattern_bytes(std::uint64_t offset, std::size_t length) {
  // One mix per eight bytes: tests check hundreds of megabytes with it.
  std::string out(length, '\0');
  std::size_t i = 0;
  while (i < length) {
    const std::uint64_t p = offset + i;
    const std::uint64_t word = mix(p / 8);
    for (std::uint64_t k = p % 8; k < 8 && i < length; ++k, ++i) out[i] = static_cast<char>(word >> (k * 8));
  }
  return out;
}

struct SimNode::Impl {
  // Declared first so it goes last: the coroutines it still holds die with it.
  asio::io_context io{1};
  // Keeps `run` from returning while the acceptor is closed and nothing is pending; without it the
  // thread would end and a later `reset` could not listen again.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  // Guards the members from `routes` to `sinks`, which tests change while the node's thread reads
  // them.
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<Route> routes;
  std::vector<SimRequest> recorded;
  // Numbers requests from 1 over the node's whole life; `clear` does not restart it.
  std::uint64_t seq = 0;
  std::chrono::milliseconds delay{0};
  bool cut = false;
  std::optional<SimResponse> forced;
  std::vector<SimScript> scripts;
  std::vector<std::pair<std::string, SimSink>> sinks;

  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::size_t> open{0};
  // Node thread only.
  std::map<std::uint64_t, std::weak_ptr<beast::tcp_stream>> sessions;

  // A `wanted` of 0 lets the system choose, and the port it chose is read back, so `reset` can
  // pass it in again and return on the same one. Address reuse allows that although old
  // connections on the port may still be winding down. Throws when the port cannot be bound.
  void listen(std::uint16_t wanted) {
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), wanted);
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  // Runs `fn` on the node's thread and waits for it (directly when already there).
  template <class F>
  void on_node(F fn) {
    // Posting from the node's own thread and then waiting would block the one thread that has to
    // run the task.
    if (io.get_executor().running_in_this_thread()) {
      fn();
      return;
    }
    std::promise<void> done;
    asio::post(io, [&] {
      try {
        fn();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    // Waiting here keeps `fn` and `done` alive for the posted task, and rethrows to the caller
    // what `fn` threw.
    done.get_future().get();
  }

  // Node thread only. Closing a socket makes its session's pending read or write fail, and the
  // session then ends by itself; its own later erase finds nothing, which does no harm.
  void drop_connections() {
    for (auto& [id, weak] : sessions) {
      if (auto s = weak.lock()) {
        beast::error_code ec;
        s->socket().shutdown(tcp::socket::shutdown_both, ec);
        s->socket().close(ec);
      }
    }
    sessions.clear();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      // Closing the acceptor ends this loop; `listen` starts a new one.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // `fetch_add` returns the old value, so the first connection has id 1.
      const std::uint64_t id = connections.fetch_add(1) + 1;
      // The session coroutine owns the stream; `sessions` has a weak pointer and so does not keep
      // an ended connection open.
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      sessions[id] = stream;
      asio::co_spawn(io, session(stream, id), asio::detached);
    }
  }

  // Records the request and decides the answer; the handler runs outside the lock so it may look at
  // the node itself.
  SimResponse answer(SimRequest& r) {
    SimHandler handler;
    std::optional<SimResponse> preset;
    std::optional<SimScript> scripted;
    std::chrono::milliseconds extra_delay{0};
    bool cut_now = false;
    {
      std::lock_guard lock(mutex);
      r.seq = ++seq;
      // The first registered route that matches wins, so a narrow route has to be added before a
      // broad one such as "/v1/{*rest}".
      for (const Route& route : routes) {
        if (route.method != "*" && route.method != r.method) continue;
        if (match(route, r.path, r.params)) {
          handler = route.handler;
          break;
        }
      }
      // Recorded once `seq` and `params` are filled in and before the answer is made, so
      // `wait_requests` can return while a handler still runs.
      recorded.push_back(r);
      arrived.notify_all();
      preset = forced;
      // A matching script is spent here even if a forced answer takes precedence below.
      scripted = take_script(r);
      extra_delay = delay;
      cut_now = cut;
    }
    SimResponse resp;
    // Order of precedence: the forced answer, a script that stands in for the route, the route's
    // handler, then 404.
    if (preset) {
      resp = std::move(*preset);
    } else if (scripted && !scripted->after_route) {
      resp = std::move(scripted->response);
    } else if (handler) {
      try {
        resp = handler(r);
      } catch (const std::exception& e) {
        // The error text goes into the answer, where the test can read it, and the connection
        // carries on.
        resp = SimResponse::text(500, std::string("handler failed: ") + e.what());
      }
    } else {
      resp = SimResponse::text(404, "not found");
    }
    // With `after_route` the handler has run and its effects stay, but the client gets the
    // script's answer instead.
    if (!preset && scripted && scripted->after_route) resp = std::move(scripted->response);
    resp.delay += extra_delay;
    // A cut the answer brought itself is kept. Otherwise a body of 11 bytes stops after 5, an
    // empty one turns into one byte of which none is sent, and a streamed one stops right after
    // the header.
    if (cut_now && !resp.cut_after) {
      if (resp.source) {
        resp.cut_after = 0;
      } else {
        if (resp.body.empty()) resp.body = "-";
        resp.cut_after = resp.body.size() / 2;
      }
    }
    return resp;
  }

  // The first script that matches, spent by one use (called under the lock).
  std::optional<SimScript> take_script(const SimRequest& r) {
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if (it->method != "*" && it->method != r.method) continue;
      const std::string& p = it->path;
      const bool prefix = !p.empty() && p.back() == '*';
      if (prefix ? !r.path.starts_with(std::string_view(p).substr(0, p.size() - 1)) : r.path != p) continue;
      // Copied before the count goes down, as the erase would destroy it.
      SimScript found = *it;
      if (--it->times == 0) scripts.erase(it);
      return found;
    }
    return std::nullopt;
  }

  // Waits on a timer rather than by sleeping, so the single thread goes on serving other
  // connections.
  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(kAwait);
  }

  // Writes the answer; false when the connection must close afterwards.
  static asio::awaitable<bool> write(beast::tcp_stream& stream, SimResponse& resp, bool keep, bool head) {
    // The delay comes before everything else, so a dropped or raw answer is late too.
    co_await pause(resp.delay);
    if (resp.drop) co_return false;
    // Raw bytes go out exactly as given; as they may not end where HTTP expects, the connection is
    // not used again.
    if (resp.raw) {
      co_await asio::async_write(stream, asio::buffer(*resp.raw), kAwait);
      co_return false;
    }
    http::response<http::empty_body> res;
    res.version(11);
    res.result(resp.status);
    for (const auto& h : resp.headers) res.insert(h.name, h.value);
    res.keep_alive(keep);

    const bool streamed = static_cast<bool>(resp.source);
    if (resp.cut_after) {
      // Declare more than will come, then drop the connection.
      std::string body;
      if (streamed) {
        // Pulls only as many pieces as the cut needs: with pieces of 4 and a cut after 6, two are
        // taken and 8 bytes are at hand.
        while (body.size() < *resp.cut_after) {
          auto piece = resp.source();
          if (!piece) break;
          body += *piece;
        }
      } else {
        body = resp.body;
      }
      // A known stream length is declared in full, otherwise the bytes at hand, and at least 1 so
      // that even an empty body falls short. A body of 10 cut after 5 declares 10 and sends 5.
      const std::uint64_t declared =
          streamed && resp.content_length ? *resp.content_length : std::max<std::uint64_t>(body.size(), 1);
      res.content_length(declared);
      res.keep_alive(false);
      http::response_serializer<http::empty_body> sr(res);
      auto [ec, n] = co_await http::async_write_header(stream, sr, kAwait);
      if (!ec) {
        co_await pause(resp.chunk_pause);
        std::size_t send = std::min(*resp.cut_after, body.size());
        if (send > 0) co_await asio::async_write(stream, asio::buffer(body.data(), send), kAwait);
      }
      co_return false;
    }

    if (!streamed) {
      res.content_length(resp.body.size());
      http::response_serializer<http::empty_body> sr(res);
      auto [ec, n] = co_await http::async_write_header(stream, sr, kAwait);
      if (ec) co_return false;
      // An answer to HEAD declares the body's length without sending the body.
      if (!head && !resp.body.empty()) {
        auto [ec2, m] = co_await asio::async_write(stream, asio::buffer(resp.body), kAwait);
        if (ec2) co_return false;
      }
      co_return keep;
    }

    const bool chunked = !resp.content_length;
    if (chunked) {
      res.chunked(true);
    } else {
      res.content_length(*resp.content_length);
    }
    http::response_serializer<http::empty_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(stream, sr, kAwait);
    if (ec) co_return false;
    // The source is not called for HEAD, so nothing is generated in vain.
    if (head) co_return keep;
    bool first = true;
    for (;;) {
      auto piece = resp.source();
      if (!piece) break;
      // Pauses lie between pieces; the first follows the header at once.
      if (!first) co_await pause(resp.chunk_pause);
      first = false;
      // In chunked coding an empty chunk marks the end of the body, so an empty piece must not be
      // sent.
      if (piece->empty()) continue;
      beast::error_code wec;
      if (chunked) {
        std::tie(wec, std::ignore) =
            co_await asio::async_write(stream, http::make_chunk(asio::buffer(*piece)), kAwait);
      } else {
        std::tie(wec, std::ignore) = co_await asio::async_write(stream, asio::buffer(*piece), kAwait);
      }
      if (wec) co_return false;
    }
    if (chunked) {
      auto [ec3, m] = co_await asio::async_write(stream, http::make_chunk_last(), kAwait);
      if (ec3) co_return false;
    }
    co_return keep;
  }

  // Serves one connection, request after request, until a read fails or `write` says to close. The
  // header is read on its own first, because the target decides whether the body is held in memory
  // or handed to a sink.
  asio::awaitable<void> session(std::shared_ptr<beast::tcp_stream> stream, std::uint64_t id) {
    open.fetch_add(1);
    // Lives across requests, since a read may already have taken in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      auto [ec, n] = co_await http::async_read_header(*stream, buffer, parser, kAwait);
      if (ec) break;
      auto expect = parser.get()[http::field::expect];
      // Such a client may hold its body back until it sees this interim answer.
      if (beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec2, m] = co_await asio::async_write(*stream, asio::buffer(kContinue), kAwait);
        if (ec2) break;
      }
      SimSink sink;
      {
        std::string_view target = parser.get().target();
        std::lock_guard lock(mutex);
        for (const auto& [prefix, s] : sinks) {
          // No break, so of several matching prefixes the last one added wins. The sink is copied
          // and then called without the lock.
          if (target.starts_with(prefix)) sink = s;
        }
      }
      std::uint64_t sunk = 0;
      http::request<http::string_body> req;
      if (sink) {
        // The parser changes its body type while keeping the header it has read, and then fills a
        // buffer supplied for each read instead of a growing string.
        http::request_parser<http::buffer_body> streamed{std::move(parser)};
        streamed.body_limit(boost::none);
        std::string piece(64 * 1024, '\0');
        bool broken = false;
        while (!streamed.is_done()) {
          streamed.get().body().data = piece.data();
          streamed.get().body().size = piece.size();
          auto [ec3, m] = co_await http::async_read(*stream, buffer, streamed, kAwait);
          // Means only that the piece is full, not that the read failed.
          if (ec3 == http::error::need_buffer) ec3 = {};
          if (ec3) {
            broken = true;
            break;
          }
          // The parser leaves the unused room in `size`: with 60000 of 65536 bytes left, 5536
          // arrived.
          const std::size_t got = piece.size() - streamed.get().body().size;
          if (got > 0) sink(sunk, std::string_view(piece.data(), got));
          sunk += got;
        }
        if (broken) break;
        const auto& head = streamed.get();
        // Rebuilds a request without a body from the streamed header, so the code below serves
        // both cases.
        req.method_string(head.method_string());
        req.target(head.target());
        req.version(head.version());
        for (const auto& field : head) req.insert(field.name_string(), field.value());
      } else {
        if (!parser.is_done()) {
          auto [ec3, m] = co_await http::async_read(*stream, buffer, parser, kAwait);
          if (ec3) break;
        }
        req = parser.release();
      }

      SimRequest r;
      r.connection = id;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      // "/a?b=1" gives path "/a" and query "b=1"; without a "?" the path is the whole target.
      auto q = r.target.find('?');
      r.path = r.target.substr(0, q);
      if (q != std::string::npos) r.query = r.target.substr(q + 1);
      for (const auto& field : req)
        r.headers.add(std::string(field.name_string()), std::string(field.value()));
      r.body = std::move(req.body());
      r.body_length = sink ? sunk : r.body.size();

      SimResponse resp = answer(r);
      // The acceptor closes before the answer is written, so a client that has read the answer
      // already finds new connections refused. This connection still gets its answer.
      if (resp.refuse_after) {
        beast::error_code closed;
        acceptor.close(closed);
      }
      bool again = co_await write(*stream, resp, req.keep_alive(), req.method() == http::verb::head);
      if (!again) break;
    }
    beast::error_code ec;
    stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    stream->socket().close(ec);
    sessions.erase(id);
    open.fetch_sub(1);
  }
};

SimNode::SimNode() : SimNode(0) {}

// Listening starts before the thread does, so `port` is set when the constructor returns and a
// port that cannot be bound throws here with no thread to join.
SimNode::SimNode(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->listen(port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// `stop` abandons waiting coroutines, but a handler already running is waited for by the join.
SimNode::~SimNode() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t SimNode::port() const {
  return impl_->port;
}

std::string SimNode::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::string SimNode::url(std::string_view target) const {
  return origin() + std::string(target);
}

void SimNode::on(std::string method, std::string pattern, SimHandler handler) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("route pattern must start with /");
  Route route;
  route.method = std::move(method);
  for (auto seg : split_path(pattern)) route.segments.emplace_back(seg);
  route.handler = std::move(handler);
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back(std::move(route));
}

void SimNode::clear_routes() {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.clear();
}

std::vector<SimRequest> SimNode::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t SimNode::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

bool SimNode::wait_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts the requests recorded since the last `clear`, and returns at once if enough are there.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

void SimNode::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

void SimNode::script(SimScript s) {
  // `take_script` lowers the count before comparing it with zero, so a script for zero uses would
  // still answer once.
  if (s.times == 0) return;
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(s));
}

void SimNode::clear_scripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
}

void SimNode::delay(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mutex);
  impl_->delay = d;
}

void SimNode::close_mid_answer() {
  std::lock_guard lock(impl_->mutex);
  impl_->cut = true;
}

void SimNode::sink(std::string path_prefix, SimSink sink) {
  std::lock_guard lock(impl_->mutex);
  impl_->sinks.emplace_back(std::move(path_prefix), std::move(sink));
}

void SimNode::answer_status(std::uint16_t status, std::string body, kernel::Headers headers) {
  SimResponse r = SimResponse::text(status, std::move(body));
  // `set` replaces a header of the same name, so a caller's Content-Type takes the place of the
  // plain-text one.
  for (const auto& h : headers) r.headers.set(h.name, h.value);
  std::lock_guard lock(impl_->mutex);
  impl_->forced = std::move(r);
}

void SimNode::refuse_connections() {
  impl_->on_node([impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->drop_connections();
  });
}

// Routes, sinks and recorded requests stay. The lock is released before `on_node`, because the
// node's thread may need it in `answer` and would never reach the posted task while this thread
// waits holding it.
void SimNode::reset() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->delay = std::chrono::milliseconds(0);
    impl_->cut = false;
    impl_->forced.reset();
    impl_->scripts.clear();
  }
  impl_->on_node([impl = impl_.get()] {
    if (!impl->acceptor.is_open()) impl->listen(impl->port);
  });
}

std::uint64_t SimNode::connections_accepted() const {
  return impl_->connections.load();
}

std::size_t SimNode::open_connections() const {
  return impl_->open.load();
}

std::unique_ptr<SimNode> sim_node_below_ephemeral_ports() {
  for (int attempt = 0;; ++attempt) {
    // The process id spreads test processes running side by side, and each attempt moves on:
    // process 100 tries 31900 first, then 28629.
    const auto port = static_cast<std::uint16_t>(20000 + (::getpid() * 7919 + attempt * 104729) % 12000);
    try {
      return std::make_unique<SimNode>(port);
    } catch (const std::exception&) {
      // After 51 failed attempts the last error goes to the caller.
      if (attempt == 50) throw;
    }
  }
}

}  // namespace q7::test
