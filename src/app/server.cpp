// The Beast side of the loopback server. Beast and the socket types stay in this file; the rest of
// the program sees the project's own HTTP values.
#include "app/server.h"

#include "kernel/panic.h"
#include "kernel/runtime.h"
#include "kernel/sync.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace q7::desktop {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using kernel::HttpResponse;
using kernel::Task;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Parser = http::request_parser<http::buffer_body>;

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

// One accepted connection. Its socket is used by the connection's task alone (and, while a route
// reads a streamed body, by that route in the task's stead), on the connection's strand.
struct Connection {
  explicit Connection(tcp::socket s)
      : stream(std::move(s)), wake_fd_(::fcntl(stream.socket().native_handle(), F_DUPFD_CLOEXEC, 0)) {}
  ~Connection() { close(); }

  // Called by `stop` from any thread: a connection waiting for a request head ends as if the client
  // had closed it. Only a descriptor of our own is touched, never the socket object, which belongs
  // to the connection's task; being a duplicate, it cannot have been closed and reused meanwhile
  // (the stream closes its own descriptor by itself when a time-out strikes).
  void end_if_idle() {
    std::lock_guard lock(fd_mutex_);
    if (wake_fd_ >= 0 && idle.load()) ::shutdown(wake_fd_, SHUT_RD);
  }
  void close() {
    std::lock_guard lock(fd_mutex_);
    beast::error_code ignored;
    stream.socket().close(ignored);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  // Waiting for a request head: such a connection is ended at once when the server stops.
  std::atomic<bool> idle{false};

 private:
  std::mutex fd_mutex_;
  int wake_fd_;  // -1 when it could not be made: the connection then ends at its head time-out
};

// The unread body of one request, shared by the connection task and the stream handed to the route.
// The route reads it while the connection task waits for the route's answer; once the answer is there
// the stream is detached and reads fail.
struct BodyState {
  std::shared_ptr<Connection> conn;
  std::unique_ptr<Parser> parser;
  std::chrono::milliseconds io_timeout{};
  std::optional<std::uint64_t> length;
  bool expect_continue = false;
  bool continue_sent = false;
  std::atomic<bool> reading{false};
  std::atomic<bool> broken{false};
  std::atomic<bool> detached{false};  // the request has been answered: the stream may not read any more
};

using Piece = std::expected<std::optional<std::string>, std::string>;

Task<Piece> read_piece(std::shared_ptr<BodyState> s) {
  if (s->detached) co_return std::unexpected("запрос уже завершён");
  if (s->broken) co_return std::unexpected("тело запроса оборвалось");
  Parser& p = *s->parser;
  if (p.is_done()) co_return std::nullopt;
  s->reading = true;
  struct Done {
    BodyState& s;
    ~Done() { s.reading = false; }
  } done{*s};

  beast::tcp_stream& stream = s->conn->stream;
  if (s->expect_continue && !s->continue_sent) {
    // The client holds the body back until we ask for it.
    s->continue_sent = true;
    http::response<http::empty_body> go_on{http::status::continue_, p.get().version()};
    stream.expires_after(s->io_timeout);
    auto [ec, n] = co_await http::async_write(stream, go_on, kTuple);
    if (ec) {
      s->broken = true;
      co_return std::unexpected(ec.message());
    }
  }

  // Beast reads no more than the buffer's free room at a time: give it room for a whole piece, or a
  // large body arrives a few hundred bytes per read.
  if (s->conn->buffer.capacity() < kStreamChunk) s->conn->buffer.reserve(kStreamChunk);
  std::string piece(kStreamChunk, '\0');
  while (true) {
    p.get().body().data = piece.data();
    p.get().body().size = piece.size();
    stream.expires_after(s->io_timeout);
    auto [ec, n] = co_await http::async_read_some(stream, s->conn->buffer, p, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      s->broken = true;
      co_return std::unexpected(ec.message());
    }
    std::size_t got = piece.size() - p.get().body().size;
    if (got > 0) {
      piece.resize(got);
      co_return std::optional<std::string>(std::move(piece));
    }
    if (p.is_done()) co_return std::nullopt;
  }
}

// A request body read from the socket as the route asks for it.
class SocketBody final : public kernel::BodyStream {
 public:
  explicit SocketBody(std::shared_ptr<BodyState> s) : s_(std::move(s)), length_(s_->length) {}

  Task<Piece> next() override {
    Piece piece = co_await read_piece(s_);
    co_return piece;
  }
  std::optional<std::uint64_t> size_hint() const override { return length_; }

 private:
  std::shared_ptr<BodyState> s_;
  std::optional<std::uint64_t> length_;
};

// A file range handed out as a stream; reads run on the blocking pool.
class FileStream final : public kernel::BodyStream {
 public:
  FileStream(UniqueFd fd, std::uint64_t offset, std::uint64_t length)
      : fd_(std::make_shared<UniqueFd>(std::move(fd))), offset_(offset), left_(length), length_(length) {}

  Task<Piece> next() override {
    if (left_ == 0) co_return std::nullopt;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kStreamChunk));
    // Named before the co_await: a temporary closure there is destroyed twice by this compiler.
    auto job = [fd = fd_, offset = offset_, want]() -> Piece {
      std::string buf(want, '\0');
      if (auto read = kernel::fs::pread_exact(fd->get(), buf, offset); !read) {
        if (read.error() == kernel::fs::short_file_error()) return std::unexpected("файл короче, чем ожидалось");
        return std::unexpected(os_error_text(read.error()));
      }
      return std::optional<std::string>(std::move(buf));
    };
    Piece read = co_await kernel::blocking(std::move(job));
    if (read && *read) {
      offset_ += (*read)->size();
      left_ -= (*read)->size();
    }
    co_return read;
  }
  std::optional<std::uint64_t> size_hint() const override { return length_; }

 private:
  std::shared_ptr<UniqueFd> fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
  std::uint64_t length_;
};

// Opens the range of a file answer; an error text when the file is gone or shorter than the range.
Task<std::expected<kernel::BodyStreamPtr, std::string>> open_file_body(kernel::FileBody f) {
  auto job = [f]() -> std::expected<kernel::BodyStreamPtr, std::string> {
    UniqueFd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(os_error_text({errno, std::generic_category()}));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text({errno, std::generic_category()}));
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (f.offset > size) return std::unexpected("начало за концом файла");
    std::uint64_t length = f.length ? *f.length : size - f.offset;
    if (length > size - f.offset) return std::unexpected("файл короче, чем ожидалось");
    return std::make_shared<FileStream>(std::move(fd), f.offset, length);
  };
  auto opened = co_await kernel::blocking(std::move(job));
  co_return opened;
}

// "http://host:port/path?q" -> ("host:port", "/path?q"); origin-form targets pass unchanged.
std::pair<std::string, std::optional<std::string>> split_target(std::string_view target) {
  if (target.empty() || target.front() == '/') return {std::string(target), std::nullopt};
  std::size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return {std::string(target), std::nullopt};
  for (char c : target.substr(0, sep)) {
    bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '-' || c == '.';
    if (!scheme_char) return {std::string(target), std::nullopt};
  }
  std::string_view rest = target.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string authority(rest.substr(0, end));
  // Credentials are not part of the host the guard checks.
  if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string origin = end == std::string_view::npos ? std::string("/") : std::string(rest.substr(end));
  if (origin.front() != '/') origin.insert(origin.begin(), '/');
  return {std::move(origin), std::move(authority)};
}

bool status_without_body(unsigned status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

std::optional<std::uint64_t> declared_length(const kernel::Headers& h) {
  auto v = h.get("content-length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

template <class Message>
void fill_head(Message& msg, const HttpResponse& res, unsigned version, bool& keep) {
  msg.version(version);
  msg.result(res.status);
  for (const kernel::Header& h : res.headers) {
    if (kernel::iequals_ascii(h.name, "connection")) {
      if (kernel::iequals_ascii(h.value, "close")) keep = false;
      continue;
    }
    // The server frames the body itself.
    if (kernel::iequals_ascii(h.name, "content-length") ||
        kernel::iequals_ascii(h.name, "transfer-encoding")) {
      continue;
    }
    msg.insert(h.name, h.value);
  }
}

Task<bool> write_bytes(beast::tcp_stream& stream, HttpResponse& res, std::string body, unsigned version,
                       bool head_only, bool& keep, std::chrono::milliseconds timeout) {
  http::response<http::string_body> msg;
  fill_head(msg, res, version, keep);
  std::optional<std::uint64_t> head_length =
      head_only && body.empty() ? declared_length(res.headers) : std::nullopt;
  if (status_without_body(res.status)) body.clear();
  msg.body() = std::move(body);
  msg.keep_alive(keep);
  msg.prepare_payload();
  if (head_length) msg.content_length(*head_length);
  stream.expires_after(timeout);
  if (head_only) {
    http::response_serializer<http::string_body> sr{msg};
    auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, msg, kTuple);
  co_return !ec;
}

Task<bool> write_stream(beast::tcp_stream& stream, HttpResponse& res, kernel::BodyStreamPtr body,
                        unsigned version, bool head_only, bool& keep, std::chrono::milliseconds timeout) {
  http::response<http::buffer_body> msg;
  fill_head(msg, res, version, keep);
  bool no_body = status_without_body(res.status);
  std::optional<std::uint64_t> length = declared_length(res.headers);
  if (!length) length = body->size_hint();
  if (!no_body) {
    if (length) {
      msg.content_length(*length);
    } else if (version >= 11) {
      msg.chunked(true);
    } else {
      keep = false;  // the end of the body is the end of the connection
    }
  }
  msg.keep_alive(keep);
  msg.body().data = nullptr;
  msg.body().more = true;
  http::response_serializer<http::buffer_body> sr{msg};
  stream.expires_after(timeout);
  auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
  if (ec) co_return false;
  if (head_only || no_body) co_return true;

  while (true) {
    auto piece = co_await body->next();
    if (!piece) co_return false;  // the answer broke off: only closing tells the client
    std::string bytes;
    if (*piece) {
      bytes = std::move(**piece);
      if (bytes.empty()) continue;
      msg.body().data = bytes.data();
      msg.body().size = bytes.size();
      msg.body().more = true;
    } else {
      msg.body().data = nullptr;
      msg.body().size = 0;
      msg.body().more = false;
    }
    stream.expires_after(timeout);
    auto [wec, wn] = co_await http::async_write(stream, sr, kTuple);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return false;
    if (!*piece) co_return true;
  }
}

Task<void> write_refusal(beast::tcp_stream& stream, http::status status, std::string_view text,
                         std::chrono::milliseconds timeout) {
  http::response<http::string_body> msg{status, 11};
  msg.set(http::field::content_type, "text/plain; charset=utf-8");
  msg.body() = std::string(text);
  msg.keep_alive(false);
  msg.prepare_payload();
  stream.expires_after(timeout);
  co_await http::async_write(stream, msg, kTuple);
}

Task<void> linger(beast::tcp_stream& stream) {
  std::array<char, 4096> scratch;
  std::uint64_t dropped = 0;
  const auto until = std::chrono::steady_clock::now() + kLingerTime;
  while (dropped < kLingerBytes && std::chrono::steady_clock::now() < until) {
    stream.expires_at(until);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    dropped += n;
  }
}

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
    for (auto& c : live) c->end_if_idle();
  }

  std::uint16_t port() const override { return port_; }
  std::size_t connections() const override { return active_.load(); }

 private:
  Task<std::expected<void, std::string>> accept_loop() {
    auto self = shared_from_this();
    while (!stopping_.load()) {
      // Each connection lives on a strand of its own: the stream's time-out timer completes on the
      // socket's executor and must never run beside the connection's task on another worker.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ex_), kTuple);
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
      auto conn = std::make_shared<Connection>(std::move(socket));
      {
        std::lock_guard lock(mutex_);
        std::erase_if(connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        connections_.push_back(conn);
      }
      active_.fetch_add(1);
      kernel::spawn(conn->stream.get_executor(), session(conn), "q7-http-connection");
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
    while (!stopping_.load()) {
      auto state = std::make_shared<BodyState>();
      state->conn = conn;
      state->parser = std::make_unique<Parser>();
      state->io_timeout = options_.io_timeout;
      Parser& parser = *state->parser;
      parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
      parser.body_limit(boost::none);  // each route applies its own limit

      // Marked idle before the stop flag is read again: a concurrent `stop` then either sees the mark
      // and ends the read, or has raised the flag before this reads it.
      conn->idle.store(true);
      if (stopping_.load()) break;
      conn->stream.expires_after(options_.header_timeout);
      auto [ec, n] = co_await http::async_read_header(conn->stream, conn->buffer, parser, kTuple);
      conn->idle.store(false);
      if (ec) {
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
      const unsigned version = head.version();
      const bool head_only = head.method() == http::verb::head;
      bool keep = head.keep_alive();

      IncomingRequest in;
      in.http.method = std::string(sv(head.method_string()));
      auto [target, authority] = split_target(sv(head.target()));
      in.http.target = std::move(target);
      in.target_authority = std::move(authority);
      for (const auto& field : head) {
        in.http.headers.add(std::string(sv(field.name_string())), std::string(sv(field.value())));
      }
      if (parser.is_done()) {
        in.http.body = std::string();
      } else {
        if (auto len = parser.content_length()) state->length = *len;
        auto expect = head[http::field::expect];
        state->expect_continue = version >= 11 && kernel::iequals_ascii(sv(expect), "100-continue");
        in.http.body = std::make_shared<SocketBody>(state);
      }

      HttpResponse res = co_await router_->handle(std::move(in));
      state->detached = true;
      // Unread body bytes would be taken for the next request: such a connection ends here.
      if (!parser.is_done() || state->broken || state->reading) {
        keep = false;
        unread_body = !state->broken;
      }
      if (stopping_.load()) keep = false;

      bool written;
      if (auto* bytes = std::get_if<std::string>(&res.body)) {
        written = co_await write_bytes(conn->stream, res, std::move(*bytes), version, head_only, keep,
                                       options_.io_timeout);
      } else {
        kernel::BodyStreamPtr body;
        if (auto* file = std::get_if<kernel::FileBody>(&res.body)) {
          auto opened = co_await open_file_body(*file);
          if (!opened) {
            HttpResponse failed = text_response(500, "file: " + opened.error());
            written =
                co_await write_bytes(conn->stream, failed, std::get<std::string>(std::move(failed.body)),
                                     version, head_only, keep, options_.io_timeout);
            if (!written || !keep) break;
            continue;
          }
          body = std::move(*opened);
        } else {
          body = std::get<kernel::BodyStreamPtr>(std::move(res.body));
        }
        written = co_await write_stream(conn->stream, res, std::move(body), version, head_only, keep,
                                        options_.io_timeout);
      }
      if (!written || !keep) break;
    }

    beast::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Closing with unread bytes pending makes the kernel reset the connection, which can destroy
    // the answer before the client has read it: read and drop what still comes, for a short while.
    if (unread_body) co_await linger(conn->stream);
    conn->close();
  }

  kernel::Executor ex_;
  asio::strand<kernel::Executor> strand_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const Router> router_;
  ServerOptions options_;
  std::uint16_t port_ = 0;

  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> active_{0};
  kernel::Notify drained_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Connection>> connections_;
};

}  // namespace

std::shared_ptr<HttpServer> HttpServer::create(kernel::Executor ex, Listener listener,
                                               std::shared_ptr<const Router> router, ServerOptions options) {
  return std::make_shared<Server>(std::move(ex), std::move(listener), std::move(router), options);
}

}  // namespace q7::desktop
