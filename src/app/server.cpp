// The loopback server's connection loop: accepting connections, handing each request read
// (server_request.cpp) to the router and its answer to the writers (server_answer.cpp), keeping the
// connection alive or ending it, and ending late or idle connections.
#include "app/server.h"
#include "app/server_socket.h"

#include "kernel/log.h"
#include "kernel/panic.h"
#include "kernel/runtime.h"
#include "kernel/coro_sync.h"
#include "kernel/text.h"
#include "kernel/time_slice.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <vector>

namespace q7::desktop::serving {

void Connection::end_if_idle(std::shared_ptr<Connection> self) {
  auto ex = self->stream.get_executor();
  asio::post(ex, [self = std::move(self)] {
    if (!self->idle) return;
    beast::error_code ignored;
    self->stream.socket().shutdown(tcp::socket::shutdown_receive, ignored);
  });
}

void Connection::end_if_late(std::shared_ptr<Connection> self) {
  auto ex = self->stream.get_executor();
  asio::post(ex, [self = std::move(self)] {
    if (!self->stream.expired(std::chrono::steady_clock::now())) return;
    beast::error_code ignored;
    self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  });
}

namespace {

// A strand per connection. Over the io_context's own executor the strand fits inside the type-erased
// executor that every operation copies; a strand over the type-erased one would be allocated and
// reference-counted at every step of every request.
kernel::Executor connection_strand(const kernel::Executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

// A connection task ends by itself; an exception escaping it is a bug of the server, not of a route.
struct SessionDone {
  void operator()(std::exception_ptr error) const {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      kernel::panic(fmt::format("соединение HTTP завершилось ошибкой: {}", e.what()));
    } catch (...) {
      kernel::panic("соединение HTTP завершилось исключением без текста");
    }
  }
};

class Server final : public HttpServer, public std::enable_shared_from_this<Server> {
 public:
  Server(kernel::Executor ex, Listener listener, std::shared_ptr<const Router> router, ServerOptions options)
      : ex_(ex),
        strand_(asio::make_strand(ex)),
        acceptor_(strand_, listener.ipv6 ? tcp::v6() : tcp::v4(), listener.fd.release()),
        router_(std::move(router)),
        options_(options) {
    beast::error_code ec;
    port_ = acceptor_.local_endpoint(ec).port();
  }

  Task<std::expected<void, std::string>> serve() override {
    auto self = shared_from_this();
    struct Finish {
      Server& s;
      ~Finish() { s.finished_.store(true); }
    } finish{*this};
    asio::co_spawn(strand_, sweep(), SessionDone{});
    // The acceptor is used by the accept loop and closed by `stop`: both on one strand.
    auto accepted = co_await asio::co_spawn(strand_, accept_loop(), asio::use_awaitable);
    if (!accepted) co_return accepted;
    while (active_.load() > 0) co_await drained_.notified();
    co_return std::expected<void, std::string>{};
  }

  void stop() override {
    if (stopping_.exchange(true)) return;
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      beast::error_code ec;
      self->acceptor_.close(ec);
    });
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(mutex_);
      for (auto& weak : connections_) {
        if (auto c = weak.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) Connection::end_if_idle(std::move(c));
  }

  std::uint16_t port() const override { return port_; }
  std::size_t connections() const override { return active_.load(); }

 private:
  // Ends the connections whose read or write has outlasted its deadline, a few times per shortest
  // time-out, until serving has ended.
  Task<void> sweep() {
    auto self = shared_from_this();
    auto every = std::min(options_.header_timeout, options_.io_timeout) / 4;
    every = std::clamp(every, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    asio::steady_timer tick(strand_);
    while (!finished_.load()) {
      tick.expires_after(every);
      co_await tick.async_wait(kTuple);
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::shared_ptr<Connection>> late;
      {
        std::lock_guard lock(mutex_);
        for (auto& weak : connections_) {
          auto c = weak.lock();
          if (c && c->stream.expired(now)) late.push_back(std::move(c));
        }
      }
      for (auto& c : late) Connection::end_if_late(std::move(c));
      co_await idle_work(now);
    }
  }

  // After a spell of requests, once none is in progress and none has come for a while.
  // Once more when the quiet has lasted `late_idle_after`: the helper threads the burst started have
  // left by then, and what they held only returns to the allocator as they go.
  Task<void> idle_work(std::chrono::steady_clock::time_point now) {
    if (!options_.on_idle) co_return;
    const bool served = served_.load(std::memory_order_relaxed);
    if (!served && !late_due_) co_return;
    if (in_flight_.load(std::memory_order_relaxed) != 0) co_return;
    const auto last = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_request_.load(std::memory_order_relaxed)));
    if (served) {
      if (now - last < options_.idle_after) co_return;
      served_.store(false, std::memory_order_relaxed);
      late_due_ = true;
    } else {
      if (now - last < options_.late_idle_after) co_return;
      late_due_ = false;
    }
    auto job = options_.on_idle;
    co_await kernel::blocking(std::move(job));
  }

  Task<std::expected<void, std::string>> accept_loop() {
    auto self = shared_from_this();
    while (!stopping_.load()) {
      // Each connection lives on a lane, or else on a strand of its own: whatever completes on the
      // socket's executor must never run beside the connection's task on another worker.
      auto [ec, socket] = co_await acceptor_.async_accept(
          options_.connection_executor ? options_.connection_executor() : connection_strand(ex_), kTuple);
      if (ec) {
        if (stopping_.load() || ec == asio::error::operation_aborted) break;
        if (ec == asio::error::connection_aborted) continue;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec.value() == ENFILE) {
          // Out of descriptors or memory for a moment: let connections end, then go on.
          asio::steady_timer pause(strand_, std::chrono::milliseconds(100));
          co_await pause.async_wait(kTuple);
          continue;
        }
        co_return std::unexpected(ec.message());
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      socket.non_blocking(true, ignored);
      auto conn = std::make_shared<Connection>(std::move(socket));
      {
        std::lock_guard lock(mutex_);
        std::erase_if(connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        connections_.push_back(conn);
      }
      active_.fetch_add(1);
      // The task runs on the connection's own executor, not on a strand of it: each step of a request
      // then passes one strand (or none, on a lane) instead of two.
      asio::co_spawn(conn->stream.get_executor(), session(conn), SessionDone{});
    }
    co_return std::expected<void, std::string>{};
  }

  Task<void> session(std::shared_ptr<Connection> conn) {
    auto self = shared_from_this();
    struct Leave {
      Server& s;
      ~Leave() {
        s.active_.fetch_sub(1);
        s.drained_.notify_one();
      }
    } leave{*this};

    bool unread_body = false;
    std::shared_ptr<BodyState> state;
    while (!stopping_.load()) {
      // The last request's state is used again unless a stream of its body is still held elsewhere
      // (it then fails its reads, as it would anyway): a request without a body shares it with no one.
      if (state && state.use_count() == 1) {
        state->length.reset();
        state->expect_continue = false;
        state->continue_sent = false;
        state->reading = false;
        state->broken = false;
        state->detached = false;
      } else {
        state = std::make_shared<BodyState>();
        state->conn = conn;
        state->io_timeout = options_.io_timeout;
      }
      Parser& parser = state->new_parser();
      parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
      parser.body_limit(boost::none);  // each route applies its own limit

      // Marked idle before the stop flag is read again, on the executor `stop` posts to: `stop` then
      // either finds the mark and ends the read, or has raised the flag before this reads it.
      conn->idle = true;
      if (stopping_.load()) break;
      conn->stream.expires_after(options_.header_timeout);
      std::optional<beast::error_code> read = co_await read_head(*conn, parser, options_.header_limit);
      conn->idle = false;
      if (!read) break;
      if (const beast::error_code ec = *read) {
        if (ec == http::error::header_limit) {
          co_await write_refusal(conn->stream, http::status::request_header_fields_too_large,
                                 "Request Header Fields Too Large", options_.io_timeout);
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          co_await write_refusal(conn->stream, http::status::bad_request, "Bad Request", options_.io_timeout);
        }
        break;
      }
      conn->stream.expires_never();

      auto& head = parser.get();
      if (!framing_sound(head)) {
        // Where this request's body ends is uncertain: whatever follows could be taken for a request
        // of its own, so nothing more is read from this connection.
        co_await write_refusal(conn->stream, http::status::bad_request, "Bad Request", options_.io_timeout);
        unread_body = true;
        break;
      }
      const unsigned version = head.version();
      const bool head_only = head.method() == http::verb::head;
      bool keep = head.keep_alive();

      IncomingRequest in;
      in.http.method = std::string(sv(head.method_string()));
      auto [target, authority] = split_target(sv(head.target()));
      in.http.set_target(std::move(target));
      in.target_authority = std::move(authority);
      in.http.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
      for (const auto& field : head) {
        in.http.headers.add(std::string(sv(field.name_string())), std::string(sv(field.value())));
      }
      if (parser.is_done()) {
        in.http.body = std::string();
      } else {
        in.http.body = socket_body(state);
      }

      struct InFlight {
        Server& s;
        explicit InFlight(Server& server) : s(server) {
          s.in_flight_.fetch_add(1, std::memory_order_relaxed);
          s.served_.store(true, std::memory_order_relaxed);
        }
        ~InFlight() {
          s.last_request_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                std::memory_order_relaxed);
          s.in_flight_.fetch_sub(1, std::memory_order_relaxed);
        }
      };
      // Until the answer has been written: a streamed answer is still work in progress.
      std::optional<InFlight> in_flight;
      if (options_.on_idle) in_flight.emplace(*this);

      // A failing handler costs this request an answer and its connection, never the program.
      HttpResponse res;
      std::optional<std::string> failure;
      kernel::RequestCtx ctx;
      try {
        // The request and its context stay in this frame: the router hands them down by reference.
        ctx.window = kernel::window_from(in.http.headers);
        res = co_await router_->handle(in, ctx);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "не исключение std";
      }
      // Whatever the route left of the request goes before the answer is written.
      in = IncomingRequest();
      ctx = kernel::RequestCtx();
      state->detached = true;
      if (failure) {
        log_failure(head, *failure);
        res = text_response(500, "Internal Server Error");
        keep = false;
      }
      // Unread body bytes would be taken for the next request: such a connection ends here.
      if (!parser.is_done() || state->broken || state->reading) {
        keep = false;
        unread_body = !state->broken;
      }
      if (stopping_.load()) keep = false;

      bool written;
      if (auto* bytes = std::get_if<std::string>(&res.body)) {
        Unsent unsent;
        const auto now = write_bytes(conn->stream, res, std::move(*bytes), version, head_only, keep, unsent);
        if (now) {
          written = *now;
        } else {
          written = co_await write_rest(conn->stream, std::move(unsent), options_.io_timeout);
        }
      } else {
        kernel::BodyStreamPtr body;
        if (auto* file = std::get_if<kernel::FileBody>(&res.body)) {
          auto opened = co_await open_file_body(*file);
          if (!opened) {
            HttpResponse failed = text_response(500, "file: " + opened.error());
            Unsent unsent;
            const auto now = write_bytes(conn->stream, failed, std::get<std::string>(std::move(failed.body)),
                                         version, head_only, keep, unsent);
            if (now) {
              written = *now;
            } else {
              written = co_await write_rest(conn->stream, std::move(unsent), options_.io_timeout);
            }
            if (!written || !keep) break;
            continue;
          }
          body = std::move(*opened);
        } else {
          body = std::get<kernel::BodyStreamPtr>(std::move(res.body));
        }
        std::optional<std::string> broke;
        written = co_await write_stream(conn->stream, res, std::move(body), version, head_only, keep,
                                        options_.io_timeout, broke);
        if (broke) log_failure(head, *broke);
      }
      // Its client is about to run again: long background work gives way for a while.
      kernel::note_answer_written();
      if (!written || !keep) break;
    }

    beast::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Closing with unread bytes pending makes the kernel reset the connection, which can destroy
    // the answer before the client has read it: read and drop what still comes, for a short while.
    if (unread_body) co_await linger(conn->stream);
    conn->stream.socket().close(ignored);
  }

  static void log_failure(const RequestHead& head, const std::string& what) {
    auto [target, authority] = split_target(sv(head.target()));
    log::error("q7_desktop", "запрос оборвался из-за ошибки обработчика",
               {{"method", std::string(sv(head.method_string()))},
                {"path", std::string(target_path(target))},
                {"error", what}});
  }

  kernel::Executor ex_;
  asio::strand<kernel::Executor> strand_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const Router> router_;
  ServerOptions options_;
  std::uint16_t port_ = 0;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};  // serving has ended: the sweep stops
  std::atomic<std::size_t> active_{0};
  // For the idle work: requests in progress, whether any came since the last idle work, and when the
  // last one ended (steady clock ticks).
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<bool> served_{false};
  bool late_due_ = false;  // the second idle work of this quiet spell is still to come (sweep only)
  std::atomic<std::chrono::steady_clock::rep> last_request_{0};
  kernel::Notify drained_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Connection>> connections_;
};

}  // namespace

}  // namespace q7::desktop::serving

namespace q7::desktop {

std::shared_ptr<HttpServer> HttpServer::create(kernel::Executor ex, Listener listener,
                                               std::shared_ptr<const Router> router, ServerOptions options) {
  return std::make_shared<serving::Server>(std::move(ex), std::move(listener), std::move(router), options);
}

}  // namespace q7::desktop
