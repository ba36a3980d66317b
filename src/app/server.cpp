// The Beast side of the loopback server. Beast and the socket types stay in this file; the rest of
// the program sees the project's own HTTP values.
#include "app/server.h"

#include "kernel/log.h"
#include "kernel/panic.h"
#include "kernel/runtime.h"
#include "kernel/sync.h"
#include "kernel/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <tuple>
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
// Room offered to the first read of a request head; a head that is larger arrives in further reads.
constexpr std::size_t kFirstRead = 16 * 1024;
using Parser = http::request_parser<http::buffer_body>;

bool would_block(const beast::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

// The socket of a connection with a deadline for the operation in progress. The deadline is a
// number, not a timer: arming it costs no system call and no queued handler per read or write, and
// the server's sweep ends the connections whose deadline has passed. Between operations (while a
// route works) it is disarmed.
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit TimedSocket(tcp::socket s) : socket_(std::move(s)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }
  // Reads and writes that do not wait: the socket is non-blocking, so they fail with would_block when
  // the kernel has nothing (or no room) for them. Tried before the asynchronous forms, they spare a
  // request the hand-over of a queued completion to another worker thread.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return socket_.read_some(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return socket_.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return socket_.write_some(buffers);
  }
  tcp::socket& socket() { return socket_; }

  void expires_after(std::chrono::milliseconds d) { expires_at(std::chrono::steady_clock::now() + d); }
  void expires_at(std::chrono::steady_clock::time_point at) {
    deadline_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void expires_never() { deadline_.store(0, std::memory_order_relaxed); }
  bool expired(std::chrono::steady_clock::time_point now) const {
    auto at = deadline_.load(std::memory_order_relaxed);
    return at != 0 && at <= now.time_since_epoch().count();
  }

 private:
  tcp::socket socket_;
  std::atomic<std::chrono::steady_clock::rep> deadline_{0};
};

// One accepted connection, holding one descriptor. Its socket is used by the connection's task alone
// (and, while a route reads a streamed body, by that route in the task's stead), on the connection's
// executor (a lane or a strand: one step at a time); whoever else must touch it posts there.
struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}

  // Called by `stop` from any thread: a connection waiting for a request head ends as if the client
  // had closed it.
  static void end_if_idle(std::shared_ptr<Connection> self) {
    auto ex = self->stream.get_executor();
    asio::post(ex, [self = std::move(self)] {
      if (!self->idle) return;
      beast::error_code ignored;
      self->stream.socket().shutdown(tcp::socket::shutdown_receive, ignored);
    });
  }
  // Called by the sweep: an operation past its deadline fails, and the connection with it.
  static void end_if_late(std::shared_ptr<Connection> self) {
    auto ex = self->stream.get_executor();
    asio::post(ex, [self = std::move(self)] {
      if (!self->stream.expired(std::chrono::steady_clock::now())) return;
      beast::error_code ignored;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  TimedSocket stream;
  beast::flat_buffer buffer;
  // Waiting for a request head: such a connection is ended at once when the server stops. Read and
  // written on the connection's executor only.
  bool idle = false;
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

  TimedSocket& stream = s->conn->stream;
  if (s->expect_continue && !s->continue_sent) {
    // The client holds the body back until we ask for it.
    s->continue_sent = true;
    http::response<http::empty_body> go_on{http::status::continue_, p.get().version()};
    stream.expires_after(s->io_timeout);
    auto [ec, n] = co_await http::async_write(stream, go_on, kTuple);
    stream.expires_never();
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
    stream.expires_never();  // the route may take its time with the piece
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
  // The whole authority, credentials included: "http://evil.example@127.0.0.1/" must not pass the
  // guard as a loopback host.
  std::string authority(rest.substr(0, end));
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
    if (kernel::text::iequals_ascii(h.name, "connection")) {
      if (kernel::text::iequals_ascii(h.value, "close")) keep = false;
      continue;
    }
    // The server frames the body itself.
    if (kernel::text::iequals_ascii(h.name, "content-length") ||
        kernel::text::iequals_ascii(h.name, "transfer-encoding")) {
      continue;
    }
    msg.insert(h.name, h.value);
  }
}

Task<bool> write_bytes(TimedSocket& stream, HttpResponse& res, std::string body, unsigned version,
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
  http::response_serializer<http::string_body> sr{msg};
  beast::error_code ec;
  if (head_only) {
    http::write_header(stream, sr, ec);
  } else {
    http::write(stream, sr, ec);
  }
  if (!would_block(ec)) co_return !ec;
  // The kernel took part of it: the rest goes out as the client reads.
  stream.expires_after(timeout);
  if (head_only) {
    auto [aec, n] = co_await http::async_write_header(stream, sr, kTuple);
    ec = aec;
  } else {
    auto [aec, n] = co_await http::async_write(stream, sr, kTuple);
    ec = aec;
  }
  stream.expires_never();
  co_return !ec;
}

// `failure` receives the text of an exception thrown by the answer's stream: the head is out by then,
// so closing the connection is all the client can be told.
Task<bool> write_stream(TimedSocket& stream, HttpResponse& res, kernel::BodyStreamPtr body,
                        unsigned version, bool head_only, bool& keep, std::chrono::milliseconds timeout,
                        std::optional<std::string>& failure) {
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
  auto send_head = [&]() -> Task<bool> {
    stream.expires_after(timeout);
    auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
    stream.expires_never();  // the answer's stream may take its time with the next piece
    co_return !ec;
  };
  // A short answer of known length has its head wait for the first piece, and both leave in one
  // write: a small forwarded answer is there whole by then. Should that piece fail, the head still
  // goes out first, as it would have anyway.
  const bool head_with_body = !head_only && !no_body && length && *length <= kStreamChunk;
  if (!head_with_body) {
    if (!co_await send_head()) co_return false;
    if (head_only || no_body) co_return true;
  }

  bool head_out = !head_with_body;
  while (true) {
    std::expected<std::optional<std::string>, std::string> piece;
    try {
      piece = co_await body->next();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "не исключение std";
    }
    if (failure || !piece) {
      // The answer broke off: only closing tells the client.
      if (!head_out) co_await send_head();
      co_return false;
    }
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
    stream.expires_never();
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return false;
    head_out = true;
    if (!*piece) co_return true;
  }
}

Task<void> write_refusal(TimedSocket& stream, http::status status, std::string_view text,
                         std::chrono::milliseconds timeout) {
  http::response<http::string_body> msg{status, 11};
  msg.set(http::field::content_type, "text/plain; charset=utf-8");
  msg.body() = std::string(text);
  msg.keep_alive(false);
  msg.prepare_payload();
  stream.expires_after(timeout);
  co_await http::async_write(stream, msg, kTuple);
}

Task<void> linger(TimedSocket& stream) {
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

// Empty lines before a request line are skipped (RFC 9112 2.2), up to `limit` bytes of them. False when
// the connection ends (or times out) first.
Task<bool> skip_empty_lines(Connection& c, std::size_t limit) {
  std::size_t skipped = 0;
  while (true) {
    auto data = c.buffer.data();
    const char* p = static_cast<const char*>(data.data());
    std::size_t size = data.size();
    std::size_t i = 0;
    while (i < size) {
      if (p[i] == '\n') {
        ++i;
      } else if (p[i] == '\r' && i + 1 < size && p[i + 1] == '\n') {
        i += 2;
      } else {
        break;
      }
    }
    // Something other than an empty line is there (a lone CR waits for what follows it).
    const bool line_ahead = i < size && !(size - i == 1 && p[i] == '\r');
    c.buffer.consume(i);
    skipped += i;
    if (line_ahead) co_return true;
    if (skipped > limit) co_return false;
    beast::error_code ec;
    std::size_t n = c.stream.read_some(c.buffer.prepare(kFirstRead), ec);
    if (would_block(ec)) std::tie(ec, n) = co_await c.stream.async_read_some(c.buffer.prepare(kFirstRead), kTuple);
    if (ec) co_return false;
    c.buffer.commit(n);
  }
}

// Whether the head frames its body beyond doubt (RFC 9112 3.2, 6.1, 6.3): one Host at most, and a
// Transfer-Encoding only in HTTP/1.1, without Content-Length, and ending in "chunked". Otherwise the
// body's end is unknown and its bytes could pass for another request.
bool framing_sound(const http::request_header<>& head) {
  std::size_t hosts = 0;
  std::string codings;
  bool has_coding = false;
  bool has_length = false;
  for (const auto& field : head) {
    switch (field.name()) {
      case http::field::host:
        ++hosts;
        break;
      case http::field::transfer_encoding:
        has_coding = true;
        codings += ',';
        codings += sv(field.value());
        break;
      case http::field::content_length:
        has_length = true;
        break;
      default:
        break;
    }
  }
  if (hosts > 1) return false;
  if (!has_coding) return true;
  if (head.version() < 11 || has_length) return false;
  std::string_view last = codings;
  last = last.substr(last.rfind(',') + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  return kernel::text::iequals_ascii(last, "chunked");
}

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
    while (!stopping_.load()) {
      auto state = std::make_shared<BodyState>();
      state->conn = conn;
      state->parser = std::make_unique<Parser>();
      state->io_timeout = options_.io_timeout;
      Parser& parser = *state->parser;
      parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
      parser.body_limit(boost::none);  // each route applies its own limit

      // Marked idle before the stop flag is read again, on the executor `stop` posts to: `stop` then
      // either finds the mark and ends the read, or has raised the flag before this reads it.
      conn->idle = true;
      if (stopping_.load()) break;
      conn->stream.expires_after(options_.header_timeout);
      bool line_ahead = co_await skip_empty_lines(*conn, options_.header_limit);
      beast::error_code ec;
      if (line_ahead) {
        http::read_header(conn->stream, conn->buffer, parser, ec);
        if (would_block(ec)) {
          auto [read_ec, n] = co_await http::async_read_header(conn->stream, conn->buffer, parser, kTuple);
          ec = read_ec;
        }
      }
      conn->idle = false;
      if (!line_ahead) break;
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
      for (const auto& field : head) {
        in.http.headers.add(std::string(sv(field.name_string())), std::string(sv(field.value())));
      }
      if (parser.is_done()) {
        in.http.body = std::string();
      } else {
        if (auto len = parser.content_length()) state->length = *len;
        auto expect = head[http::field::expect];
        state->expect_continue = version >= 11 && kernel::text::iequals_ascii(sv(expect), "100-continue");
        in.http.body = std::make_shared<SocketBody>(state);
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
      try {
        res = co_await router_->handle(std::move(in));
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "не исключение std";
      }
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
        std::optional<std::string> broke;
        written = co_await write_stream(conn->stream, res, std::move(body), version, head_only, keep,
                                        options_.io_timeout, broke);
        if (broke) log_failure(head, *broke);
      }
      if (!written || !keep) break;
    }

    beast::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Closing with unread bytes pending makes the kernel reset the connection, which can destroy
    // the answer before the client has read it: read and drop what still comes, for a short while.
    if (unread_body) co_await linger(conn->stream);
    conn->stream.socket().close(ignored);
  }

  static void log_failure(const http::request_header<>& head, const std::string& what) {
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

std::shared_ptr<HttpServer> HttpServer::create(kernel::Executor ex, Listener listener,
                                               std::shared_ptr<const Router> router, ServerOptions options) {
  return std::make_shared<Server>(std::move(ex), std::move(listener), std::move(router), options);
}

}  // namespace q7::desktop
