// What the loopback server's files share: the connection with its socket and deadline, the readers of
// requests (server_request.cpp) and the writers of answers (server_answer.cpp) that the connection loop
// (server.cpp) calls. Beast and the socket types stay in these files; the rest of the program sees the
// project's own HTTP values.
#pragma once
#include "app/server.h"
#include "kernel/http.h"
#include "kernel/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string_type.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace q7::desktop::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using kernel::HttpResponse;
using kernel::Task;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A piece of a streamed body: bytes, the end (none), or why the stream broke off.
using Piece = std::expected<std::optional<std::string>, std::string>;

// A request head's fields and target are taken from memory the connection keeps for its requests
// (see `HeadMemory`) rather than from one heap block each.
using HeadAllocator = std::pmr::polymorphic_allocator<char>;
using HeadFields = http::basic_fields<HeadAllocator>;
using RequestHead = http::request_header<HeadFields>;
using Parser = http::request_parser<http::buffer_body, HeadAllocator>;

inline bool would_block(const beast::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

inline std::string_view sv(beast::string_view s) {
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
  explicit Connection(tcp::socket s);

  // Called by `stop` from any thread: a connection waiting for a request head ends as if the client
  // had closed it.
  static void end_if_idle(std::shared_ptr<Connection> self);
  // Called by the sweep: an operation past its deadline fails, and the connection with it.
  static void end_if_late(std::shared_ptr<Connection> self);

  // Off a lane: whether the next request is looked for with a read that does not wait before the
  // reactor is asked to wait for it. That read saves the reactor's round when the request is already
  // there, but when it is not, the wait itself first tries a read of its own: two failed reads for one
  // request. A client that sends its next request only after reading the answer (most do) is rarely
  // that quick, so after a miss the connection goes straight to the wait, trying again once every few
  // requests. (On a lane the reactor's own knowledge decides, see `known_empty`.)
  bool look_before_waiting() {
    if (look_first_) return true;
    if (++waited_ < kLookAgainAfter) return false;
    waited_ = 0;
    return true;
  }
  void looked(bool found) { look_first_ = found; }

  TimedSocket stream;
  beast::flat_buffer buffer;
  // Waiting for a request head: such a connection is ended at once when the server stops. Read and
  // written on the connection's executor only.
  bool idle = false;
  // The connection's reactor is run by one thread, the one its steps run on (a lane).
  const bool on_lane;

 private:
  static constexpr unsigned kLookAgainAfter = 16;
  bool look_first_ = true;
  unsigned waited_ = 0;
};

// The unread body of one request, shared by the connection task and the stream handed to the route.
// The route reads it while the connection task waits for the route's answer; once the answer is there
// the stream is detached and reads fail.
struct BodyState {
  // Where the parser's fields live: a block held here, enough for the heads of most requests, and
  // heap blocks beyond it, all given back at once when the next request starts (`new_parser`).
  class HeadMemory {
   public:
    HeadMemory() = default;
    HeadMemory(const HeadMemory&) = delete;
    HeadMemory& operator=(const HeadMemory&) = delete;
    std::pmr::memory_resource* resource() { return &arena_; }
    void release() { arena_.release(); }

   private:
    alignas(std::max_align_t) std::array<std::byte, 2048> held_;
    std::pmr::monotonic_buffer_resource arena_{held_.data(), held_.size(), std::pmr::new_delete_resource()};
  };

  // A parser for the next request, its fields in `memory` afresh. The last one's must be gone.
  Parser& new_parser() {
    parser.reset();
    memory.release();
    return parser.emplace(std::piecewise_construct, std::make_tuple(),
                          std::make_tuple(HeadAllocator(memory.resource())));
  }

  std::shared_ptr<Connection> conn;
  HeadMemory memory;             // before the parser: it outlives the fields taken from it
  std::optional<Parser> parser;  // held in place: one allocation per request for both
  std::chrono::milliseconds io_timeout{};
  std::optional<std::uint64_t> length;
  bool expect_continue = false;
  bool continue_sent = false;
  std::atomic<bool> reading{false};
  std::atomic<bool> broken{false};
  std::atomic<bool> detached{false};  // the request has been answered: the stream may not read any more
};

// --- Reading requests (server_request.cpp) --------------------------------------------------------

// What a connection on a lane knows of its socket without a system call. A read that found the socket
// empty (or came back with less than it had room for) tells the reactor so with `found_empty`, on the
// thread that runs the socket's reactor alone, before that reactor looks for events again; until the
// socket's next readiness event `known_empty` holds, and a read started meanwhile waits for that event
// instead of first trying a read that would find nothing (a system call per request on a kept
// connection). Whatever the client sends after the look raises that event, so nothing is missed.
// Without the reactor this relies on, nothing is known and every read tries the socket first.
bool known_empty(tcp::socket& socket);
void found_empty(tcp::socket& socket);
// Undoes `found_empty`: the next read tries the socket first. A short read does not prove the socket
// empty when the client closed its side with the same bytes (the end of the stream raises no event of
// its own then), so a read that must see that end (a request body's) asks for a try first.
void may_hold_more(tcp::socket& socket);

// Skips the empty lines before a request line and reads the request's head into `parser`. None when
// the connection ended (or timed out) before a request line came; else the error of reading the head.
Task<std::optional<beast::error_code>> read_head(Connection& c, Parser& parser, std::size_t limit);
// The body of the request whose head `state`'s parser holds (its length and whether the client waits
// for a "100 Continue" are taken from the head), read from the socket as the route asks for it.
kernel::BodyStreamPtr socket_body(std::shared_ptr<BodyState> state);
// Whether the head frames its body beyond doubt (see the definition).
bool framing_sound(const RequestHead& head);
// "http://host:port/path?q" -> ("host:port", "/path?q"); origin-form targets pass unchanged.
std::pair<std::string, std::optional<std::string>> split_target(std::string_view target);
// Reads and drops what the client still sends, for a short while, before the connection closes.
Task<void> linger(TimedSocket& stream);

// --- Writing answers (server_answer.cpp) ----------------------------------------------------------

// What of an answer the kernel had no room for at once.
struct Unsent {
  std::string head;
  std::string body;
};
// The answer of a request with its body in memory, sent as far as the kernel takes it at once (not a
// coroutine: most answers leave whole, with no frame for their writing). `keep` comes in as the
// connection's wish and goes out as what the answer said (a "Connection: close" of the route's clears
// it). True when it all went out, false when the connection failed; none when the rest is in `unsent`
// for `write_rest`.
std::optional<bool> write_bytes(TimedSocket& stream, HttpResponse& res, std::string body, unsigned version,
                                bool head_only, bool& keep, Unsent& unsent);
// Sends what `write_bytes` left, as the client reads. False when the connection failed.
Task<bool> write_rest(TimedSocket& stream, Unsent unsent, std::chrono::milliseconds timeout);
// The answer of a request with a streamed body; `failure` receives the text of an exception thrown by
// the answer's stream.
Task<bool> write_stream(TimedSocket& stream, HttpResponse& res, kernel::BodyStreamPtr body,
                        unsigned version, bool head_only, bool& keep, std::chrono::milliseconds timeout,
                        std::optional<std::string>& failure);
// A refusal that closes the connection (a request the server cannot read).
Task<void> write_refusal(TimedSocket& stream, http::status status, std::string_view text,
                         std::chrono::milliseconds timeout);
// Opens the range of a file answer; an error text when the file is gone or shorter than the range.
Task<std::expected<kernel::BodyStreamPtr, std::string>> open_file_body(kernel::FileBody f);

}  // namespace q7::desktop::serving
