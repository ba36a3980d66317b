// Reading the loopback server's requests: the head (after any empty lines before it), the framing
// check, the target's parts, and a body read from the socket as the route asks for it.
#include "app/server_socket.h"

#include "kernel/lanes.h"
#include "kernel/text.h"

#include <boost/asio/detail/reactive_socket_service_base.hpp>
#include <boost/asio/version.hpp>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <optional>
#include <tuple>

namespace q7::desktop::serving {

namespace {

// Room offered to the first read of a request head; a head that is larger arrives in further reads.
constexpr std::size_t kFirstRead = 16 * 1024;

Task<Piece> read_piece(std::shared_ptr<BodyState> s) {
  if (s->detached) co_return std::unexpected("запрос уже завершён");
  if (s->broken) co_return std::unexpected(std::string(kernel::kBodyBrokeOff));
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

  // A short read of the head marked the socket empty, but a client that closed its side right after
  // the bytes it sent has nothing left to raise the reactor's next event: the end of its body would
  // never be seen, and the read would wait out its timeout. A body's read tries the socket first.
  if (s->conn->on_lane) may_hold_more(stream.socket());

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

}  // namespace

Connection::Connection(tcp::socket s)
    : stream(std::move(s)), on_lane(kernel::lane_id(stream.get_executor()) != nullptr) {}

// Before it queues a read, the reactor tries it at once unless it was told that the socket was found
// empty since its last readiness event for it. It keeps that per socket, out of reach of its public
// interface (asking it to wait without reading re-arms the socket with a system call of its own); it is
// reached here for the reactor of the Asio release this is built with. With any other reactor, every
// read tries the socket first.
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && BOOST_ASIO_VERSION == 102600
namespace {
using Reactor = asio::detail::epoll_reactor;
using DescriptorState = Reactor::descriptor_state;
struct SocketImplTag {};
struct TryFirstTag {};
struct LockTag {};
// Naming a member in an explicit instantiation is exempt from access checks; the friend hands the
// member pointer out.
template <auto Member, class Tag>
struct Reach {
  friend auto reach(Tag) { return Member; }
};
auto reach(SocketImplTag);
auto reach(TryFirstTag);
auto reach(LockTag);
template struct Reach<&tcp::socket::impl_, SocketImplTag>;
template struct Reach<&DescriptorState::try_speculative_, TryFirstTag>;
template struct Reach<&DescriptorState::mutex_, LockTag>;

// The reactor's "try a read first" flag of the socket: read, or set to `to`.
bool try_first(tcp::socket& socket, std::optional<bool> to) {
  DescriptorState* state = (socket.*reach(SocketImplTag{})).get_implementation().reactor_data_;
  if (state == nullptr) return true;
  auto& lock = state->*reach(LockTag{});
  lock.lock();
  bool& flag = (state->*reach(TryFirstTag{}))[Reactor::read_op];
  const bool was = flag;
  if (to) flag = *to;
  lock.unlock();
  return was;
}
}  // namespace

bool known_empty(tcp::socket& socket) {
  return !try_first(socket, std::nullopt);
}
void found_empty(tcp::socket& socket) {
  try_first(socket, false);
}
void may_hold_more(tcp::socket& socket) {
  try_first(socket, true);
}
#else
bool known_empty(tcp::socket&) {
  return false;
}
void found_empty(tcp::socket&) {}
void may_hold_more(tcp::socket&) {}
#endif

Task<std::optional<beast::error_code>> read_head(Connection& c, Parser& parser, std::size_t limit) {
  // Empty lines before a request line are skipped (RFC 9112 2.2), up to `limit` bytes of them.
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
    if (line_ahead) break;
    if (skipped > limit) co_return std::nullopt;
    beast::error_code ec = asio::error::would_block;
    std::size_t n = 0;
    if (c.on_lane) {
      // Unless the socket was found empty after its last readiness event, the request may be there.
      // Looked for here rather than by the reactor's own first try: a read that finds the socket
      // empty must tell the reactor so before the reactor next looks for events (see `found_empty`),
      // and the reactor's try hands its result over only after such a look.
      if (!known_empty(c.stream.socket())) {
        n = c.stream.read_some(c.buffer.prepare(kFirstRead), ec);
        if (would_block(ec)) found_empty(c.stream.socket());
      }
    } else if (c.look_before_waiting()) {
      n = c.stream.read_some(c.buffer.prepare(kFirstRead), ec);
      c.looked(!would_block(ec));
    }
    if (would_block(ec)) std::tie(ec, n) = co_await c.stream.async_read_some(c.buffer.prepare(kFirstRead), kTuple);
    if (ec) co_return std::nullopt;
    c.buffer.commit(n);
    // A read that came back with less than it had room for took all the kernel held. On a lane this
    // runs right after that read: the reactor's read of a waiting request resumes this task in place.
    if (c.on_lane && n < kFirstRead) found_empty(c.stream.socket());
  }
  beast::error_code ec;
  http::read_header(c.stream, c.buffer, parser, ec);
  if (would_block(ec)) {
    auto [read_ec, n] = co_await http::async_read_header(c.stream, c.buffer, parser, kTuple);
    ec = read_ec;
  }
  co_return ec;
}

kernel::BodyStreamPtr socket_body(std::shared_ptr<BodyState> state) {
  const Parser& parser = *state->parser;
  if (auto len = parser.content_length()) state->length = *len;
  auto expect = parser.get()[http::field::expect];
  state->expect_continue = parser.get().version() >= 11 && kernel::text::iequals_ascii(sv(expect), "100-continue");
  return std::make_shared<SocketBody>(std::move(state));
}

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

// Whether the head frames its body beyond doubt (RFC 9112 3.2, 6.1, 6.3): one Host at most, and a
// Transfer-Encoding only in HTTP/1.1, without Content-Length, and ending in "chunked". Otherwise the
// body's end is unknown and its bytes could pass for another request.
bool framing_sound(const RequestHead& head) {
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

}  // namespace q7::desktop::serving
