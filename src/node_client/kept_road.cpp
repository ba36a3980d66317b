// The kept-connection road (see kept_road.h). Everything here runs on the lane of its core: the
// connections, their waits and the one timer that watches the node's silences are the lane's.
#include "node_client/kept_road.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace q7::node_client {

namespace beast_http = boost::beast::http;

namespace kept_road {
namespace {

// One connection curl made for the road. Its easy handle stays in the lane's multi handle (curl
// finds the connection for curl_easy_send through it) until the connection closes.
struct KeptConn {
  KeptConn(Core& c, CURL* e, curl_socket_t s, std::string o)
      : core(&c), easy(e), fd(s), d(*c.lane()), origin(std::move(o)) {}
  ~KeptConn() { close(); }
  KeptConn(const KeptConn&) = delete;
  KeptConn& operator=(const KeptConn&) = delete;

  void close() {
    if (!easy) return;
    if (d.is_open()) (void)d.release();
    // Without this curl would put the connection back in its pool when the handle leaves, where
    // nothing would ever use it again; forbidden reuse closes it at once.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_multi_remove_handle(core->multi_handle(), easy);
    curl_easy_cleanup(easy);
    easy = nullptr;
  }

  Core* core;
  CURL* easy;
  curl_socket_t fd;
  asio::posix::stream_descriptor d;
  std::string origin;
  // What a read fills: one per connection, for as long as it stands. A buffer this size taken and
  // given back for every answer is handed back to the system and faulted in again each time.
  static constexpr std::size_t kRead = 32 * 1024;
  std::unique_ptr<char[]> buffer;
  Clock::time_point idle_since{};
  bool carried = false;  // it carried an answer before: the node may have closed it since
};

struct Exchange;

// Status, header lines (names as sent, in order) and body of one answer; the body goes to the
// exchange's buffer as it is parsed.
class AnswerParser final : public beast_http::basic_parser<false> {
 public:
  using string_view = boost::beast::string_view;
  explicit AnswerParser(std::string& body, bool head_only) : body_(body) {
    header_limit(kernel::kAnswerHeadLimit);
    body_limit(boost::none);
    eager(true);
    skip(head_only);
  }

  std::uint16_t status = 0;
  Headers headers;

 private:
  void on_request_impl(beast_http::verb, string_view, string_view, int, boost::system::error_code&) override {
  }
  void on_response_impl(int code, string_view, int, boost::system::error_code&) override {
    status = static_cast<std::uint16_t>(code);
    headers.reserve(16);
  }
  void on_field_impl(beast_http::field, string_view name, string_view value,
                     boost::system::error_code&) override {
    if (trailers_) return;  // a chunked answer's trailers are not its head (curl's road drops them too)
    headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override { trailers_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(string_view s, boost::system::error_code&) override {
    body_.append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view s, boost::system::error_code&) override {
    body_.append(s.data(), s.size());
    return s.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  std::string& body_;
  bool trailers_ = false;
};

bool cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

ClientError failed(std::string message, int code) {
  return make_error(ClientErrorKind::Failed, std::move(message), code);
}

}  // namespace
}  // namespace kept_road

// The road's part of a lane's core.
struct DirectPool {
  explicit DirectPool(const Executor& ex) : watch(ex) {}
  std::vector<std::unique_ptr<kept_road::KeptConn>> idle;
  std::vector<kept_road::Exchange*> waiting;  // exchanges waiting for the node
  asio::steady_timer watch;                   // the next end of a silence or of a whole request
  std::optional<Clock::time_point> armed;
  bool stopped = false;
};

namespace kept_road {
namespace {

DirectPool& pool_of(Core& core) {
  if (!core.direct) core.direct = std::make_shared<DirectPool>(*core.lane());
  return *core.direct;
}

// One request and its answer on a kept connection.
struct Exchange {
  explicit Exchange(std::shared_ptr<Core> c, bool head) : core(std::move(c)), head_only(head) {
    core->count_on_wire(true);
  }
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void new_answer() {
    body.clear();
    parser.emplace(body, head_only);
  }

  // When the wait in progress must end: the node silent for the read time-out, or the whole request
  // past its own limit.
  std::optional<Clock::time_point> due() const {
    std::optional<Clock::time_point> at = deadline;
    const auto silence = core->settings.read_timeout;
    if (silence.count() > 0) {
      const Clock::time_point quiet = last_activity + silence;
      if (!at || quiet < *at) at = quiet;
    }
    return at;
  }

  std::shared_ptr<Core> core;
  bool head_only;
  std::unique_ptr<KeptConn> conn;
  std::optional<AnswerParser> parser;
  std::string in;                // received, not parsed yet
  std::string body;              // parsed, not handed over yet
  std::size_t answer_bytes = 0;  // received on this connection for this request
  std::size_t head_total = 0;    // bytes of this request's answer heads read whole so far
  std::size_t head_scanned = 0;  // bytes at the start of `in` known to hold no head's end
  Clock::time_point last_activity{};
  std::optional<Clock::time_point> deadline;
  bool expired = false;
  bool deadline_passed = false;
};

void arm_watch(DirectPool& pool, Core& core, Clock::time_point at);

// A coroutine torn down in the middle of a wait (its lane going away) leaves no trace in the pool.
Exchange::~Exchange() {
  if (core->direct) std::erase(core->direct->waiting, this);
  conn.reset();
  core->count_on_wire(false);
}

void on_watch(const std::weak_ptr<DirectPool>& weak, Core* core) {
  auto pool = weak.lock();
  if (!pool || pool->stopped) return;
  pool->armed.reset();
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> next;
  for (Exchange* x : pool->waiting) {
    const auto due = x->due();
    if (!due || x->expired) continue;
    if (*due <= now) {
      x->expired = true;
      x->deadline_passed = x->deadline && *x->deadline <= now;
      x->conn->d.cancel();
    } else if (!next || *due < *next) {
      next = due;
    }
  }
  if (next) arm_watch(*pool, *core, *next);
}

void arm_watch(DirectPool& pool, Core& core, Clock::time_point at) {
  if (pool.armed && *pool.armed <= at) return;
  pool.armed = at;
  pool.watch.expires_at(at);
  pool.watch.async_wait(
      [weak = std::weak_ptr<DirectPool>(core.direct), core = &core](const boost::system::error_code& ec) {
        if (ec) return;
        on_watch(weak, core);
      });
}

ClientError expired_error(const Exchange& x) {
  if (x.deadline_passed)
    return make_error(ClientErrorKind::Failed, "the request took longer than its limit",
                      CURLE_OPERATION_TIMEDOUT, true);
  return make_error(
      ClientErrorKind::Failed,
      "no data from the server for " + std::to_string(x.core->settings.read_timeout.count()) + " ms",
      CURLE_OPERATION_TIMEDOUT, true);
}

// Before a wait on the connection: the request may not wait at all.
std::optional<ClientError> before_wait(Exchange& x, DirectPool& pool, bool gone) {
  if (pool.stopped || gone) return cancelled_error();
  if (x.deadline && Clock::now() >= *x.deadline) {
    x.deadline_passed = true;
    return expired_error(x);
  }
  x.expired = false;
  if (const auto due = x.due()) arm_watch(pool, *x.core, *due);
  pool.waiting.push_back(&x);
  return std::nullopt;
}

// After a wait on the connection that ended with `ec`: why it ended so.
ClientError after_wait(const Exchange& x, const DirectPool& pool, bool gone,
                       const boost::system::error_code& ec) {
  if (x.expired) return expired_error(x);
  if (pool.stopped || gone || ec == asio::error::operation_aborted) return cancelled_error();
  return failed("Recv failure: " + ec.message(), CURLE_RECV_ERROR);
}

// Waits until the connection can be written, under the watch of the node's silence.
Task<std::expected<void, ClientError>> wait_to_write(Exchange& x) {
  DirectPool& pool = pool_of(*x.core);
  if (auto e = before_wait(x, pool, cancelled(co_await asio::this_coro::cancellation_state))) {
    co_return std::unexpected(std::move(*e));
  }
  boost::system::error_code ec;
  co_await x.conn->d.async_wait(asio::posix::stream_descriptor::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
  std::erase(pool.waiting, &x);
  if (!ec) co_return std::expected<void, ClientError>();
  co_return std::unexpected(after_wait(x, pool, cancelled(co_await asio::this_coro::cancellation_state), ec));
}

// Some more bytes of the answer into `x.in`; 0 at the node's end of the connection. Read from the
// socket by the reactor's own read: it waits for an answer already on its way without asking the
// kernel again for the socket's events (a wait alone re-registers the socket each time), and a plain
// connection to the node holds nothing curl would have to decode.
Task<std::expected<std::size_t, ClientError>> receive(Exchange& x) {
  KeptConn& c = *x.conn;
  if (!c.buffer) c.buffer.reset(new char[KeptConn::kRead]);
  DirectPool& pool = pool_of(*x.core);
  if (auto e = before_wait(x, pool, cancelled(co_await asio::this_coro::cancellation_state))) {
    co_return std::unexpected(std::move(*e));
  }
  boost::system::error_code ec;
  const std::size_t n = co_await c.d.async_read_some(asio::buffer(c.buffer.get(), KeptConn::kRead),
                                                     asio::redirect_error(asio::use_awaitable, ec));
  std::erase(pool.waiting, &x);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec)
    co_return std::unexpected(
        after_wait(x, pool, cancelled(co_await asio::this_coro::cancellation_state), ec));
  x.in.append(c.buffer.get(), n);
  x.answer_bytes += n;
  x.last_activity = Clock::now();
  co_return n;
}

Task<std::expected<void, ClientError>> send_head(Exchange& x, const std::string& head) {
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t n = 0;
    const CURLcode rc = curl_easy_send(x.conn->easy, head.data() + at, head.size() - at, &n);
    if (rc == CURLE_OK) {
      at += n;
      x.last_activity = Clock::now();
      continue;
    }
    if (rc != CURLE_AGAIN) co_return std::unexpected(failed(curl_easy_strerror(rc), rc));
    auto ready = co_await wait_to_write(x);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
  }
  co_return std::expected<void, ClientError>();
}

// Where the head that starts at `from` in `in` ends (one past its empty line), looked for from `at` on
// (what lies before it was looked at already, so each byte is looked at once); none while it has not
// arrived whole.
std::optional<std::size_t> head_end(const std::string& in, std::size_t from, std::size_t at) {
  for (std::size_t i = std::max(at, from); i < in.size(); ++i) {
    if (in[i] != '\n') continue;
    // An empty line: its line feed, after a carriage return or not, starts the head or follows
    // another line's end.
    std::size_t line = i;
    if (line > from && in[line - 1] == '\r') --line;
    if (line == from || in[line - 1] == '\n') return i + 1;
  }
  return std::nullopt;
}

// Curl takes a head whose lines end in a bare line feed, and a status line without the space
// before its (empty) reason; the parser does not. The head in `in` from `from` to `end` is rewritten
// into the strict form before the parser sees it.
void tidy_head(std::string& in, std::size_t from, std::size_t end) {
  bool bare = false;
  for (std::size_t i = from; i < end && !bare; ++i) bare = in[i] == '\n' && (i == from || in[i - 1] != '\r');
  const std::size_t first_end = in.find('\n', from);
  // "HTTP/1.1 200" and its line end: the space the status line lacks goes before the line end.
  const std::size_t status_end = first_end > from && in[first_end - 1] == '\r' ? first_end - 1 : first_end;
  const bool no_reason = status_end - from == 12 && in.compare(from, 5, "HTTP/") == 0;
  if (!bare && !no_reason) return;
  std::string head;
  head.reserve(end - from + 64);
  for (std::size_t i = from; i < end; ++i) {
    if (i == status_end && no_reason) head.push_back(' ');
    if (in[i] == '\n' && (i == from || in[i - 1] != '\r')) head.push_back('\r');
    head.push_back(in[i]);
  }
  in.replace(from, end - from, head);
}

ClientError head_too_long() {
  return make_error(ClientErrorKind::BadAnswer,
                    "the answer's head is longer than " + std::to_string(kernel::kAnswerHeadLimit / 1024) + " KiB",
                    CURLE_WEIRD_SERVER_REPLY);
}

// Parses what has arrived; interim (1xx) answers are passed over. The heads of one request's answers
// (interim ones included) are held to the limit together.
std::expected<void, ClientError> parse(Exchange& x) {
  std::size_t start = 0;
  while (start < x.in.size() && !x.parser->is_done()) {
    if (!x.parser->is_header_done()) {
      const auto end = head_end(x.in, start, start == 0 ? x.head_scanned : start);
      if (x.head_total + (end ? *end : x.in.size()) - start > kernel::kAnswerHeadLimit) {
        return std::unexpected(head_too_long());
      }
      if (!end) {
        x.head_scanned = x.in.size() - start;  // where the search goes on once `start` is let go of
        break;
      }
      x.head_total += *end - start;
      x.head_scanned = 0;
      tidy_head(x.in, start, *end);
    }
    const bool in_head = !x.parser->is_header_done();
    boost::system::error_code ec;
    const std::size_t used = x.parser->put(asio::buffer(x.in.data() + start, x.in.size() - start), ec);
    start += used;
    if (ec == beast_http::error::need_more) {
      // What the parser cannot take yet is a chunk's size line or the trailers, which are read whole:
      // held to the head's limit as well.
      if (x.in.size() - start > kernel::kAnswerHeadLimit) return std::unexpected(head_too_long());
      break;
    }
    if (ec == beast_http::error::header_limit) return std::unexpected(head_too_long());
    if (ec && in_head) {
      return std::unexpected(make_error(ClientErrorKind::BadAnswer,
                                        "malformed answer from the server: " + ec.message(),
                                        CURLE_WEIRD_SERVER_REPLY));
    }
    if (ec)
      return std::unexpected(
          failed("malformed answer from the server: " + ec.message(), CURLE_WEIRD_SERVER_REPLY));
    if (x.parser->is_done() && x.parser->status >= 100 && x.parser->status < 200 && x.parser->status != 101) {
      x.new_answer();
      continue;
    }
    if (used == 0) break;
  }
  x.in.erase(0, start);
  return {};
}

// Reads until the parser has what `enough` asks for, or the answer ended.
template <class Enough>
Task<std::expected<void, ClientError>> read_until(Exchange& x, Enough enough) {
  for (;;) {
    if (auto parsed = parse(x); !parsed) co_return parsed;
    if (enough() || x.parser->is_done()) co_return std::expected<void, ClientError>();
    auto n = co_await receive(x);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      if (x.parser->is_header_done() && x.parser->need_eof()) {
        boost::system::error_code ec;
        x.parser->put_eof(ec);
        if (!ec) co_return std::expected<void, ClientError>();
      }
      if (x.answer_bytes == 0)
        co_return std::unexpected(failed("Empty reply from server", CURLE_GOT_NOTHING));
      co_return std::unexpected(
          failed("the connection closed before the end of the answer", CURLE_PARTIAL_FILE));
    }
  }
}

std::unique_ptr<KeptConn> take_idle(DirectPool& pool, const std::string& origin, Clock::duration keep) {
  const Clock::time_point now = Clock::now();
  std::unique_ptr<KeptConn> found;
  for (std::size_t i = pool.idle.size(); i-- > 0;) {
    KeptConn& c = *pool.idle[i];
    const bool stale = now - c.idle_since > keep;
    if (!stale && (found || c.origin != origin)) continue;
    // Bytes that came after its last answer (a late stray answer, a 408 the node sent before it closed
    // the connection), or its end: nothing the next request could own, so the connection goes.
    if (!stale && nothing_to_read(c.fd)) found = std::move(pool.idle[i]);
    pool.idle.erase(pool.idle.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return found;
}

// The answer is whole: its connection waits for the next request when the answer lets it.
void answer_done(Exchange& x) {
  if (!x.conn) return;
  DirectPool& pool = pool_of(*x.core);
  constexpr std::size_t kIdleMax = 64;
  // Not after a switch of protocols, nor with bytes beyond the answer (nothing the next request
  // could own).
  const bool keep = x.parser->keep_alive() && !x.parser->need_eof() && x.parser->status != 101 &&
                    x.in.empty() && !pool.stopped && pool.idle.size() < kIdleMax;
  if (!keep) {
    x.conn.reset();
    return;
  }
  x.conn->carried = true;
  x.conn->idle_since = Clock::now();
  pool.idle.push_back(std::move(x.conn));
}

Task<std::expected<std::unique_ptr<KeptConn>, ClientError>> connect(const std::shared_ptr<Core>& core,
                                                                    const DirectRequest& r) {
  const HttpClientSettings& s = core->settings;
  auto t = std::make_shared<Transfer>();
  t->core = core.get();
  t->connect_only = true;
  t->easy.reset(curl_easy_init());
  if (!t->easy) co_return std::unexpected(make_error(ClientErrorKind::NotSent, "cannot create a transfer"));
  CURL* e = t->easy.get();
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = curl_easy_setopt(e, option, value) == CURLE_OK && ok;
  };
  set(CURLOPT_URL, r.origin.c_str());
  set(CURLOPT_CONNECT_ONLY, 1L);
  set(CURLOPT_ERRORBUFFER, t->errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http");
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, s.connect_timeout.count())));
  if (r.total_timeout)
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, r.total_timeout->count())));
  set(CURLOPT_PROXY, "");
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &Core::on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(core.get()));
  set(CURLOPT_CLOSESOCKETFUNCTION, &Core::on_close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(core.get()));
  if (!ok)
    co_return std::unexpected(make_error(ClientErrorKind::NotSent, "the transfer library refused an option"));
  DoneResult done = co_await core->start_and_done(t);
  if (!done) co_return std::unexpected(std::move(done.error()));
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (!t->easy || curl_easy_getinfo(t->easy.get(), CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
      fd == CURL_SOCKET_BAD) {
    co_return std::unexpected(make_error(ClientErrorKind::NotSent, "the connection to the server was lost"));
  }
  core->lane_forget(fd);
  auto conn = std::make_unique<KeptConn>(*core, t->easy.release(), fd, r.origin);
  boost::system::error_code ec;
  conn->d.assign(fd, ec);
  if (ec) co_return std::unexpected(make_error(ClientErrorKind::NotSent, ec.message()));
  co_return conn;
}

// Sends the request and reads up to the end of the answer's head. A connection kept from an earlier
// answer that turns out closed (the head cannot leave, or not a byte of the answer comes back) is
// given up for a new one, once, as curl does.
Task<std::expected<void, ClientError>> begin(Exchange& x, const DirectRequest& r) {
  DirectPool& pool = pool_of(*x.core);
  if (r.total_timeout) x.deadline = Clock::now() + *r.total_timeout;
  for (int attempt = 0;; ++attempt) {
    if (pool.stopped || cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return std::unexpected(cancelled_error());
    }
    std::unique_ptr<KeptConn> c;
    if (attempt == 0) c = take_idle(pool, r.origin, x.core->settings.idle_keep);
    if (!c) {
      auto made = co_await connect(x.core, r);
      if (!made) {
        // On the second try the request had left once already: whatever fails now failed after.
        if (attempt > 0 && made.error().kind == ClientErrorKind::NotSent)
          made.error().kind = ClientErrorKind::Failed;
        co_return std::unexpected(std::move(made.error()));
      }
      c = std::move(*made);
    }
    const bool may_retry = c->carried && attempt == 0;
    x.conn = std::move(c);
    x.in.clear();
    x.answer_bytes = 0;
    x.head_total = 0;
    x.head_scanned = 0;
    x.last_activity = Clock::now();
    x.new_answer();
    auto result = co_await send_head(x, r.head);
    if (result) result = co_await read_until(x, [&] { return x.parser->is_header_done(); });
    if (result) co_return result;
    const ClientError& e = result.error();
    if (may_retry && x.answer_bytes == 0 && e.kind == ClientErrorKind::Failed && !e.timed_out) {
      x.conn.reset();
      continue;
    }
    x.conn.reset();
    co_return result;
  }
}

// An answer read as its reader asks: one read from the node at a time, so it never runs far ahead.
class DirectBodyStream final : public BodyStream {
 public:
  DirectBodyStream(std::shared_ptr<Exchange> x, std::optional<std::uint64_t> size)
      : x_(std::move(x)), size_(size) {}
  ~DirectBodyStream() override { let_go(); }

  Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (failure_) co_return std::unexpected(*failure_);
    if (!x_) co_return std::optional<std::string>();
    std::expected<std::optional<std::string>, ClientError> r;
    if (x_->core->on_lane()) {
      r = co_await pull(x_);
    } else {
      r = co_await asio::co_spawn(*x_->core->lane(), pull(x_), asio::use_awaitable);
    }
    if (!r) {
      failure_ = r.error().message;
      let_go();
      co_return std::unexpected(*failure_);
    }
    if (!*r) {
      x_.reset();
    }
    co_return std::move(*r);
  }

  std::optional<std::uint64_t> size_hint() const override { return size_; }

 private:
  // The exchange and its connection belong to the lane: they end there (an answer left unread
  // cannot be kept).
  void let_go() {
    if (!x_) return;
    if (x_->core->on_lane()) {
      x_.reset();
    } else {
      const Executor lane = *x_->core->lane();
      post_from_outside(lane, [x = std::move(x_)]() mutable { x.reset(); });
    }
  }

  static Task<std::expected<std::optional<std::string>, ClientError>> pull(std::shared_ptr<Exchange> x) {
    // The node's silence counts from here: the time the reader took is not the node's.
    x->last_activity = Clock::now();
    if (x->body.empty() && !x->parser->is_done()) {
      auto read = co_await read_until(*x, [&] { return !x->body.empty(); });
      if (!read) co_return std::unexpected(std::move(read.error()));
    }
    if (!x->body.empty()) {
      std::string out = std::move(x->body);
      x->body = std::string();
      x->core->note_buffered(out.size());
      if (x->parser->is_done()) answer_done(*x);
      co_return std::optional<std::string>(std::move(out));
    }
    answer_done(*x);
    co_return std::optional<std::string>();
  }

  std::shared_ptr<Exchange> x_;
  std::optional<std::uint64_t> size_;
  std::optional<std::string> failure_;
};

}  // namespace
}  // namespace kept_road

using kept_road::Exchange;

void direct_stop(Core& core) {
  if (!core.direct) return;
  DirectPool& pool = *core.direct;
  pool.stopped = true;
  pool.watch.cancel();
  pool.idle.clear();
  for (Exchange* x : pool.waiting) {
    if (x->conn) x->conn->d.cancel();
  }
}

Task<std::expected<ClientResponse, ClientError>> direct_send(std::shared_ptr<Core> core,
                                                             DirectRequest request) {
  auto x = std::make_shared<Exchange>(core, request.head_only);
  auto begun = co_await kept_road::begin(*x, request);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  auto read = co_await kept_road::read_until(*x, [] { return false; });
  if (!read) {
    x->conn.reset();
    co_return std::unexpected(std::move(read.error()));
  }
  kept_road::answer_done(*x);
  ClientResponse r;
  r.status = x->parser->status;
  r.headers = std::move(x->parser->headers);
  r.body = std::move(x->body);
  co_return r;
}

Task<std::expected<StreamedResponse, ClientError>> direct_open(std::shared_ptr<Core> core,
                                                               DirectRequest request) {
  auto x = std::make_shared<Exchange>(core, request.head_only);
  auto begun = co_await kept_road::begin(*x, request);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  StreamedResponse r;
  r.status = x->parser->status;
  r.headers = std::move(x->parser->headers);
  // The size its Content-Length announces, as on the ordinary road (a HEAD answer's too).
  const std::optional<std::uint64_t> size = content_length(r.headers);
  if (x->parser->is_done()) {
    // The whole answer came with its head.
    kept_road::answer_done(*x);
    std::string whole = std::move(x->body);
    x.reset();
    struct Whole final : BodyStream {
      Whole(std::string b, std::optional<std::uint64_t> s) : bytes(std::move(b)), size(s) {}
      Task<std::expected<std::optional<std::string>, std::string>> next() override {
        if (done || bytes.empty()) {
          done = true;
          co_return std::optional<std::string>();
        }
        done = true;
        co_return std::optional<std::string>(std::move(bytes));
      }
      std::optional<std::uint64_t> size_hint() const override { return size; }
      std::string bytes;
      std::optional<std::uint64_t> size;
      bool done = false;
    };
    r.body = std::make_shared<Whole>(std::move(whole), size);
    co_return r;
  }
  r.body = std::make_shared<kept_road::DirectBodyStream>(std::move(x), size);
  co_return r;
}

}  // namespace q7::node_client
