// The loopback server adapter in-process: framing, HTTP/1.0, absolute-form targets, unlimited bodies,
// streamed bodies both ways, the header time-out and the graceful drain.
#include "app/server.h"
#include "app/server_socket.h"

#include "app/data_dir.h"
#include "app/origin_guard.h"
#include "kernel/lanes.h"
#include "kernel/runtime.h"
#include "support/program.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using q7::desktop::BodyUse;
using q7::desktop::HttpServer;
using q7::desktop::IncomingRequest;
using q7::desktop::PathParams;
using q7::desktop::Router;
using q7::kernel::HttpRequest;
using q7::kernel::HttpResponse;
using q7::kernel::RequestCtx;
using q7::kernel::Task;
using q7::test::parse_response;
using q7::test::raw_exchange;

using Client = q7::test::RawClient;

// Lower-cases ASCII text so header names can be compared without regard to case. The cast to
// unsigned char matters: std::tolower is undefined for a negative argument, which a plain char
// above 127 can be.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Being a coroutine that takes its text by value, it keeps the string in its own frame. A handler
// that is a plain function, such as that of /ignore, can therefore return this task and be gone
// before it runs.
Task<HttpResponse> answer_text(std::string text) {
  co_return q7::desktop::text_response(200, std::move(text));
}

// Runs a real server on a loopback port for the length of one test. start() binds, launches
// serve() on the runtime and routes connections to lanes; TearDown() drains the server before the
// threads it runs on are stopped. served_ carries what serve() returned, so a test can also watch
// the drain itself.
class ServerTest : public ::testing::Test {
 protected:
  // Called once at the head of a test, with the finished router. The ASSERT inside leaves this
  // function alone, not the test that called it. Options given by a test keep their own
  // connection_executor if they set one; otherwise connections are spread over lanes_.
  void start(Router router, q7::desktop::ServerOptions options = {}) {
    // Port 0 lets the system pick a free port, so tests can run side by side. The number actually
    // bound is read back from the server below.
    auto listener = q7::desktop::bind_one(false, 0);
    ASSERT_TRUE(listener.has_value());
    runtime_.start();
    lanes_.start();
    // Connections on lanes, as the program serves them.
    if (!options.connection_executor) options.connection_executor = [this] { return lanes_.next(); };
    server_ = HttpServer::create(runtime_.executor(), std::move(*listener),
                                 std::make_shared<const Router>(std::move(router)), options);
    port_ = server_->port();
    // Shared because the serving task outlives this function: it fulfils the promise when serve()
    // returns, possibly long after start() has ended.
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    served_ = done->get_future();
    // The server and the promise are passed as parameters, not captured. A coroutine's parameters
    // are copied into its frame, while captures stay in the lambda object, which here is a
    // temporary destroyed at the end of this statement.
    q7::kernel::spawn(
        runtime_.executor(),
        [](std::shared_ptr<HttpServer> s, std::shared_ptr<std::promise<std::expected<void, std::string>>> d)
            -> Task<void> { d->set_value(co_await s->serve()); }(server_, done),
        "test-server");
  }
  // The order matters. The server is asked to stop while the runtime and lanes still run, since
  // they must carry out the drain; only then are both stopped and joined. The wait is bounded at
  // ten seconds so that a stuck drain cannot hang the run.
  void TearDown() override {
    if (server_) {
      server_->stop();
      // A test that has already called served_.get() leaves the future without a state, and
      // waiting on such a future is undefined, hence the valid() check.
      if (served_.valid()) served_.wait_for(10s);
    }
    runtime_.stop();
    lanes_.stop();
    runtime_.join();
    lanes_.join();
  }

  // Declared ahead of server_, so that the runtime and the lanes are destroyed after the fixture's
  // own reference to the server has been dropped.
  q7::kernel::Runtime runtime_{2};
  q7::kernel::Lanes lanes_{2};
  std::shared_ptr<HttpServer> server_;
  std::future<std::expected<void, std::string>> served_;
  std::uint16_t port_ = 0;
};

// Answers what it received: method, target and body length.
Router echo_router() {
  Router r;
  auto echo = [](const HttpRequest& req, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
    std::size_t size = 0;
    // The size counts only for a body that arrived as one string; any other kind of body is
    // reported as 0.
    if (auto* b = std::get_if<std::string>(&req.body)) size = b->size();
    co_return q7::desktop::text_response(200, req.method + " " + req.target + " " + std::to_string(size));
  };
  r.route("*", "/echo", echo, {BodyUse::Whole, 64ull * 1024 * 1024});
  // Same handler with a limit of 10 bytes, so a body of 11 is the smallest one refused.
  r.route("*", "/small", echo, {BodyUse::Whole, 10});
  // Answers as /echo does, a few milliseconds later: its client may send the next request meanwhile.
  r.route("GET", "/later",
          [](const HttpRequest& req, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 3ms);
            co_await pause.async_wait(boost::asio::use_awaitable);
            // Drops the six characters of "/later" and puts "/echo" in their place: "/later?i=5"
            // is answered "GET /echo?i=5 0", so a test can check it with the same expectation as
            // an /echo answer.
            co_return q7::desktop::text_response(200, "GET /echo" + req.target.substr(6) + " 0");
          },
          {BodyUse::Whole, 0});
  r.route("*", "/stream",
          [](const HttpRequest& req, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
            // Relies on the route being registered with BodyUse::Stream: std::get throws if the
            // body holds anything else.
            auto stream = std::get<q7::kernel::BodyStreamPtr>(req.body);
            std::uint64_t total = 0;
            std::uint64_t sum = 0;
            while (true) {
              // Three outcomes: an error is answered with 400 and its text, an empty optional is
              // the end of the body, and otherwise there is a piece to count. How the bytes were
              // cut into pieces does not affect the result.
              auto piece = co_await stream->next();
              if (!piece) co_return q7::desktop::text_response(400, piece.error());
              if (!*piece) break;
              total += (*piece)->size();
              // The sum of byte values shows changed content that a length alone would miss. For
              // "abcde" the answer is "5 495", from 97+98+99+100+101.
              for (unsigned char c : **piece) sum += c;
            }
            co_return q7::desktop::text_response(200, std::to_string(total) + " " + std::to_string(sum));
          },
          {BodyUse::Stream, 0});
  // Never touches its body stream, which leaves the body unread on the connection when the answer
  // is ready.
  r.route("POST", "/ignore",
          [](const HttpRequest&, RequestCtx&, const PathParams&) { return answer_text("ignored"); },
          {BodyUse::Stream, 0});
  return r;
}

// `extra` must be whole header lines, each with its own CRLF, because the CRLF appended after it
// is the empty line that ends the head.
std::string server_get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

TEST_F(ServerTest, KeepsAConnectionForSeveralRequests) {
  start(echo_router());
  Client c(port_);
  ASSERT_TRUE(c.connected());
  c.send(server_get("/echo?a=1"));
  auto first = c.answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "GET /echo?a=1 0");
  // Sent on the same client as the first request, so an answer here shows that the connection was
  // kept.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  auto second = c.answer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "POST /echo 3");
}

// However the next request of a kept connection arrives (after a pause, right behind the previous
// one, in pieces, after empty lines, while the previous one is still being answered, behind a head
// larger than a first read, after a body sent late), it is read and answered in order: the server
// looks for it before waiting, or waits at once, by what the connection did before.
TEST_F(ServerTest, KeptConnectionAnswersRequestsHoweverTheyArrive) {
  start(echo_router());
  Client c(port_);
  ASSERT_TRUE(c.connected());
  enum class Way {
    AfterAPause,
    AtOnce,
    TwoInOneSend,
    InPieces,
    AfterEmptyLines,
    WhileTheLastIsAnswered,
    LargeHead,
    AfterALateBody
  };
  // Twelve entries, three of which send two requests per turn. With six turns each and three
  // rounds that makes 15 * 6 * 3 = 270 requests on one connection. Some ways stand next to
  // themselves or return later, which varies what came before each one.
  const Way ways[] = {Way::AfterAPause,           Way::AtOnce,    Way::TwoInOneSend,  Way::InPieces,
                      Way::AfterEmptyLines,       Way::AtOnce,    Way::WhileTheLastIsAnswered,
                      Way::WhileTheLastIsAnswered, Way::LargeHead, Way::AtOnce, Way::AfterALateBody,
                      Way::AfterAPause};
  int n = 0;
  // The number in the target comes back in the body, so an answer that is lost, doubled or out of
  // order fails at the exact request. The ASSERT returns from this lambda only; the loop has to
  // look for the failure itself.
  auto expect_answer = [&](int i, std::string_view method = "GET", int body = 0) {
    auto a = c.answer();
    ASSERT_TRUE(a) << "request " << i;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, std::string(method) + " /echo?i=" + std::to_string(i) + " " + std::to_string(body));
  };
  // Each way several times in a row and in turn, so that both ways of looking for a request are taken.
  for (int round = 0; round < 3; ++round) {
    for (Way way : ways) {
      for (int k = 0; k < 6; ++k) {
        const std::string request = server_get("/echo?i=" + std::to_string(n));
        switch (way) {
          case Way::AfterAPause:
            std::this_thread::sleep_for(2ms);
            c.send(request);
            break;
          case Way::AtOnce:
            c.send(request);
            break;
          case Way::TwoInOneSend:
            // The second request takes number n + 1 while n stays put; n moves on only as the
            // answers are checked below.
            c.send(request + server_get("/echo?i=" + std::to_string(n + 1)));
            break;
          case Way::InPieces:
            // The cuts fall in awkward places: for request 0 the pieces are "GET /ec", then
            // "ho?i=0 HTTP/1.1" with its line end and "Hos", then the rest. Neither the request
            // line nor the Host name arrives whole.
            c.send(request.substr(0, 7));
            std::this_thread::sleep_for(2ms);
            c.send(request.substr(7, 20));
            std::this_thread::sleep_for(1ms);
            c.send(request.substr(27));
            break;
          case Way::AfterEmptyLines:
            // One CRLF and one bare LF, then after a pause another CRLF directly before the
            // request: both forms of empty line, and a wait in the middle of skipping them.
            c.send("\r\n\n");
            std::this_thread::sleep_for(1ms);
            c.send("\r\n" + request);
            break;
          case Way::WhileTheLastIsAnswered:
            // /later holds its answer back for about 3 ms, so the /echo request sent 1 ms later
            // normally arrives while the first is still in its handler.
            c.send(server_get("/later?i=" + std::to_string(n)));
            std::this_thread::sleep_for(1ms);
            c.send(server_get("/echo?i=" + std::to_string(n + 1)));
            break;
          case Way::LargeHead:
            c.send(server_get("/echo?i=" + std::to_string(n), "X-Filler: " + std::string(40 * 1024, 'f') + "\r\n"));
            break;
          case Way::AfterALateBody:
            // The head ends here with its three bytes of body still owed, so the server has to
            // wait for the body separately before the route can answer.
            c.send("POST /echo?i=" + std::to_string(n) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\n");
            std::this_thread::sleep_for(2ms);
            c.send("abc");
            break;
        }
        if (way == Way::AfterALateBody) {
          expect_answer(n++, "POST", 3);
        } else {
          expect_answer(n++);
        }
        // These two ways sent a second request, whose answer must follow the first one.
        if (way == Way::TwoInOneSend || way == Way::WhileTheLastIsAnswered) expect_answer(n++);
        // After a missing answer the numbering no longer fits the connection, and each further
        // check would only wait and fail as well.
        if (HasFatalFailure()) return;
      }
    }
  }
}

// A connection's next request may come while its lane waits for something else (a route's work): the
// lane's reactor sees it come with no read waiting for it, and the read started afterwards must find
// it, as must one started while nothing has come yet. Nothing is written back, so no other event on
// the socket could wake a read that missed it.
TEST(ServerReadHead, FindsEveryRequestHoweverItsArrivalFallsAgainstTheLanesWaits) {
  namespace serving = q7::desktop::serving;
  // A single lane, so the socket's events and the reader's timer are handled by the same executor.
  q7::kernel::Lanes lanes{1};
  lanes.start();
  auto ex = lanes.executor(0);
  serving::tcp::acceptor acceptor(ex, {boost::asio::ip::address_v4::loopback(), 0});
  Client client(acceptor.local_endpoint().port());
  ASSERT_TRUE(client.connected());
  // The client is already connected, so this blocking accept finds it in the queue and returns.
  // The accepted socket is tied to the lane's executor, on which the reader will run.
  auto conn = std::make_shared<serving::Connection>(acceptor.accept(ex));
  conn->stream.socket().non_blocking(true);
  // A precondition of the test: the connection must count itself as living on a lane, or the loop
  // below would exercise something else.
  ASSERT_TRUE(conn->on_lane);

  constexpr int kRequests = 24;
  std::atomic<int> read{0};
  std::promise<std::vector<std::string>> done;
  auto targets = done.get_future();
  boost::asio::co_spawn(
      ex,
      [](std::shared_ptr<serving::Connection> c, std::atomic<int>& read) -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        for (int i = 0; i < kRequests; ++i) {
          serving::Parser parser;
          // Each request gets a fresh parser while the connection stays the same, so anything
          // remembered between reads lives in the connection. An empty result or an error ends the
          // loop, leaving fewer targets than expected.
          auto ec = co_await serving::read_head(*c, parser, 64 * 1024);
          if (!ec || *ec) break;
          // Stored as a string of its own, since the parser holding the target goes away at the
          // end of this turn.
          seen.emplace_back(serving::sv(parser.get().target()));
          // Releases the sender: it waits for i requests to be read before it sends number i.
          read.store(i + 1);
          // Odd requests: the lane sits in its reactor for a while first, the client's next
          // request arriving meanwhile; even ones: the read waits before it comes.
          if (i % 2 == 1) {
            boost::asio::steady_timer elsewhere(c->stream.get_executor(), 5ms);
            co_await elsewhere.async_wait(boost::asio::use_awaitable);
          }
        }
        co_return seen;
      }(conn, read),
      [&done](std::exception_ptr e, std::vector<std::string> seen) {
        // An exception from the reader is handed over through the promise and comes out again at
        // targets.get() on the test's thread.
        if (e) done.set_exception(e);
        else done.set_value(std::move(seen));
      });
  // One deadline shared by the sending loop and the wait for the result, so a missed request costs
  // ten seconds at most before the test goes on.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (int i = 0; i < kRequests && std::chrono::steady_clock::now() < give_up; ++i) {
    while (read.load() < i && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(100us);
    // This mirrors the reader's timing. After request 0 the reader goes straight back to reading,
    // so request 1 is held for 2 ms and finds the read waiting. After request 1 the reader sits on
    // a 5 ms timer, so request 2 is sent at once and arrives with no read pending.
    if (i % 2 == 1) std::this_thread::sleep_for(2ms);
    client.send(server_get("/r" + std::to_string(i)));
  }
  const bool in_time = targets.wait_until(give_up) == std::future_status::ready;
  // Closing ends a read that missed its request, and the reader with it.
  boost::asio::post(ex, [conn] { conn->stream.socket().close(); });
  // The reader refers to `read` and `done` in this function, so it has to be finished before they
  // go out of scope. Whether it finished by itself or only because of the close is judged
  // separately by in_time.
  ASSERT_EQ(targets.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(in_time) << "requests read: " << read.load();
  std::vector<std::string> expected;
  for (int i = 0; i < kRequests; ++i) expected.push_back("/r" + std::to_string(i));
  EXPECT_EQ(targets.get(), expected);
  lanes.stop();
  lanes.join();
}

// Each request of a kept connection reaches its route with its own header fields, in order (a repeat
// joins the others of its name), blanks around values trimmed: however large the head before it was
// (many fields, one long value), and whether the requests arrive one by one or together.
TEST_F(ServerTest, EachRequestGetsItsOwnHeaderFields) {
  // The route answers with one "name=value" line per field, in the order the server holds them, so
  // a field left over from another request, a missing one or a changed order all show in the body.
  Router r;
  r.route("GET", "/fields",
          [](const HttpRequest& req, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
            std::string listed;
            for (const auto& h : req.headers) listed += h.name + "=" + h.value + "\n";
            co_return q7::desktop::text_response(200, std::move(listed));
          },
          {BodyUse::Whole, 0});
  start(std::move(r));

  using Fields = std::vector<std::pair<std::string, std::string>>;
  auto many = [](std::size_t n, std::size_t width) {
    // The values differ from field to field, running through the alphabet and starting over after
    // 'z', so fields mixed up with one another do not look alike.
    Fields f{{"Host", "127.0.0.1"}};
    for (std::size_t i = 0; i < n; ++i) {
      f.emplace_back("X-Field-" + std::to_string(i), std::string(width, static_cast<char>('a' + i % 26)));
    }
    return f;
  };
  // Large and small heads alternate on purpose: the single-field head follows the one of 80
  // fields, so remains of the larger one would appear in its answer. The last head covers a
  // lower-case name, an empty value and blanks on both sides of a value.
  const std::vector<Fields> heads{
      {{"Host", "127.0.0.1"}, {"Accept", "*/*"}, {"X-Twice", "one"}, {"Cookie", "a=1"}, {"X-Twice", "two"}},
      many(80, 60),  // past what the connection holds for a head
      {{"Host", "h"}},
      {{"Host", "127.0.0.1"}, {"X-Long", std::string(20000, 'v')}, {"X-After", "after"}},
      many(3, 5),
      {{"host", "lower"}, {"X-Empty", ""}, {"X-Blanks", "  inner value \t"}, {"X-Not-A-Known-Field-Name", "z"}},
  };
  auto request_of = [](const Fields& f) {
    std::string head = "GET /fields HTTP/1.1\r\n";
    for (const auto& [name, value] : f) head += name + ": " + value + "\r\n";
    return head + "\r\n";
  };
  // A field whose name came before joins the last of its kind; values lose the blanks around them.
  auto expected_of = [](const Fields& f) {
    Fields in_order;
    for (const auto& [name, value] : f) {
      std::string_view v = value;
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      // The loop does not stop at the first match, so `after` ends up just behind the last field
      // of the same name, or at the end if there is none. With X-Twice: one, Cookie, X-Twice: two,
      // the second X-Twice goes in front of Cookie.
      auto after = in_order.end();
      for (auto it = in_order.begin(); it != in_order.end(); ++it) {
        if (lower(it->first) == lower(name)) after = std::next(it);
      }
      in_order.emplace(after, name, std::string(v));
    }
    std::string listed;
    for (const auto& [name, value] : in_order) listed += name + "=" + value + "\n";
    return listed;
  };

  // Sent together, the bytes of later heads may already be in the buffer while an earlier one is
  // parsed; sent one by one, each head starts on a connection that has nothing pending.
  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "sent together" : "one by one");
    Client c(port_);
    ASSERT_TRUE(c.connected());
    if (together) {
      std::string all;
      for (const auto& f : heads) all += request_of(f);
      c.send(all);
    }
    for (std::size_t i = 0; i < heads.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      if (!together) c.send(request_of(heads[i]));
      auto answer = c.answer();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, expected_of(heads[i]));
    }
  }
}

TEST_F(ServerTest, AnswersHttp10WithoutHostAndCloses) {
  start(echo_router());
  // The request carries neither Host nor Connection, so both accepting it and closing afterwards
  // follow from the version alone. raw_exchange reads until the connection ends.
  auto bytes = raw_exchange(port_, "GET /echo HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->starts_with("HTTP/1.0 200")) << *bytes;
  auto r = parse_response(*bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo 0");
}

TEST_F(ServerTest, AbsoluteFormTargetReachesTheRouteInOriginForm) {
  start(echo_router());
  // There is no Host field; the authority stands in the target. The handler should see the target
  // with scheme and authority removed, which the echoed "/echo?q=1" shows.
  auto bytes = raw_exchange(port_, "GET http://127.0.0.1:9/echo?q=1 HTTP/1.1\r\nConnection: close\r\n\r\n");
  auto r = parse_response(bytes.value_or(""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo?q=1 0");
}

TEST_F(ServerTest, GuardSeesTheWholeAuthorityOfAnAbsoluteFormTarget) {
  Router r = echo_router();
  // Wraps the whole router, so the guard judges a request before its route is reached, and `next`
  // runs only when there is no refusal. The guard is given 9, the port named in the accepted
  // target, although the requests really travel to port_.
  r.wrap([](IncomingRequest& req, RequestCtx& ctx, const q7::desktop::Next& next) -> Task<HttpResponse> {
    auto refusal =
        q7::desktop::guard_refusal(req.http.headers, req.target_authority, 9, [] { return false; });
    if (refusal) co_return q7::desktop::text_response(403, std::string(*refusal));
    co_return co_await next(req, ctx);
  });
  start(std::move(r));
  struct Case {
    std::string_view target;
    int status;
  };
  // The credential rows place the foreign name on either side of the '@', so looking at only one
  // half of the authority would let one of them through. The last row shows that a local name with
  // the expected port still reaches the route.
  for (const Case& c : {Case{"http://evil.example/echo", 403},
                        // Credentials are part of the authority the guard judges, not skipped over.
                        Case{"http://evil.example@127.0.0.1/", 403},
                        Case{"http://evil.example:x@127.0.0.1:9/echo", 403},
                        Case{"http://127.0.0.1@evil.example/echo", 403},
                        Case{"http://localhost:9/echo", 200}}) {
    std::string request = "GET " + std::string(c.target) + " HTTP/1.1\r\nConnection: close\r\n\r\n";
    auto answer = parse_response(raw_exchange(port_, request).value_or(""));
    ASSERT_TRUE(answer) << c.target;
    EXPECT_EQ(answer->status, c.status) << c.target;
    if (c.status == 403) {
      EXPECT_EQ(answer->body, "foreign host") << c.target;
    }
  }
}

// Requests as a hostile page could shape them: wherever the end of a body is in doubt, the bytes after
// the head must never be answered as a request of their own.
TEST_F(ServerTest, FramingInDoubtIsRefusedAndEndsTheConnection) {
  start(echo_router());
  // A complete, valid request placed behind the doubtful one. If the server took the wrong place
  // for the end of the body, it would find this and answer it, giving a second status line.
  const std::string smuggled = "GET /echo?smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // One chunk of three bytes, "abc", and the zero-length chunk that ends the body.
  const std::string chunked_body = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;  // of the one answer expected when it is 200
  };
  auto post = [](std::string_view headers) {
    return "POST /echo HTTP/1.1\r\nHost: x\r\n" + std::string(headers) + "\r\n";
  };
  // The rows expecting 200 ask for Connection: close, because raw_exchange reads until the
  // connection ends. The rows expecting 400 do not ask for it, so there the server itself has to
  // end the connection.
  const std::vector<Case> cases = {
      {"coding not chunked", post("Transfer-Encoding: gzip\r\n") + smuggled, 400, ""},
      {"chunked as part of a word", post("Transfer-Encoding: xchunked\r\n") + smuggled, 400, ""},
      {"chunked not last", post("Transfer-Encoding: chunked, gzip\r\n") + chunked_body + smuggled, 400, ""},
      {"chunked not last over two fields",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") + chunked_body + smuggled, 400, ""},
      {"coding beside a length", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + chunked_body,
       400, ""},
      {"coding in HTTP/1.0",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body + smuggled, 400, ""},
      {"two hosts", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n" + smuggled, 400,
       ""},
      {"chunked in capitals", post("Transfer-Encoding: Chunked\r\nConnection: close\r\n") + chunked_body,
       200, "POST /echo 3"},
      {"empty lines before the request line",
       "\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "GET /echo 0"},
      {"bare empty line before the request line", "\nGET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       200, "GET /echo 0"},
  };
  for (const Case& c : cases) {
    auto bytes = raw_exchange(port_, c.request);
    ASSERT_TRUE(bytes) << c.name;
    auto answer = parse_response(*bytes);
    ASSERT_TRUE(answer) << c.name << ": " << *bytes;
    EXPECT_EQ(answer->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(answer->body, c.body) << c.name;
    }
    // raw_exchange reads to the end of the connection: a second answer would be in these bytes.
    std::size_t answers = 0;
    // Counts status lines. The echoed bodies contain method, target and length but no version, so
    // they add nothing to the count. Searching on from at + 1 finds each later occurrence once.
    for (std::size_t at = bytes->find("HTTP/1."); at != std::string::npos; at = bytes->find("HTTP/1.", at + 1))
      ++answers;
    EXPECT_EQ(answers, 1u) << c.name << ": " << *bytes;
  }
}

TEST_F(ServerTest, BodiesAreNotCappedAtOneMebibyte) {
  start(echo_router());
  // 3145745 bytes: well past one mebibyte, below the 64 MiB limit of /echo, and 17 bytes over a
  // round size so that the last read is a partial one.
  std::string body(3 * 1024 * 1024 + 17, 'z');
  Client c(port_);
  c.send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  c.send(body);
  auto r = c.answer();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "PUT /echo " + std::to_string(body.size()));
}

TEST_F(ServerTest, RouteLimitRefusesLargerBodiesAndClosesTheConnection) {
  start(echo_router());
  Client c(port_);
  // Eleven bytes against the route's limit of ten, one more than is allowed.
  c.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890");
  auto r = c.answer();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(c.closed_within(3s));
}

TEST_F(ServerTest, StreamsAChunkedRequestBody) {
  start(echo_router());
  Client c(port_);
  // The head goes out alone and the two chunks in separate sends, so the handler can be reading
  // the stream before the body is complete.
  c.send("POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  c.send("3\r\nabc\r\n");
  c.send("2\r\nde\r\n0\r\n\r\n");
  auto r = c.answer();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "5 " + std::to_string('a' + 'b' + 'c' + 'd' + 'e'));
  // The zero chunk has been read, so the server knows where the next request begins and can go on
  // using the connection.
  c.send(server_get("/echo"));
  auto next = c.answer();
  ASSERT_TRUE(next) << "a fully read body keeps the connection usable";
  EXPECT_EQ(next->body, "GET /echo 0");
}

TEST_F(ServerTest, AsksForTheBodyWhenTheClientExpectsContinue) {
  start(echo_router());
  Client c(port_);
  // Only the head is sent. The client holds its four bytes back until the interim answer arrives,
  // so a server that waited silently for the body would fail the read below.
  c.send("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string interim =
      c.read(5s, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  ASSERT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
  // Removes the interim response, so that the next answer() parses the final one and not the 100.
  c.buffer().clear();
  c.send("wxyz");
  auto r = c.answer();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "4 " + std::to_string('w' + 'x' + 'y' + 'z'));
}

TEST_F(ServerTest, UnreadBodyEndsTheConnectionAfterTheAnswer) {
  start(echo_router());
  Client c(port_);
  // Announces 100000 bytes and sends 1000. The answer must come without waiting for the other
  // 99000, and the connection cannot be kept, since whatever came next would still belong to this
  // body.
  c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'q'));
  auto r = c.answer();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_TRUE(c.closed_within(5s));
}

TEST_F(ServerTest, ClosesAConnectionThatSendsNoRequestHead) {
  q7::desktop::ServerOptions options;
  // Shortened from the default so the test need not wait long; the three seconds allowed below
  // leave room for a slow machine.
  options.header_timeout = 200ms;
  start(echo_router(), options);
  Client idle(port_);
  EXPECT_TRUE(idle.closed_within(3s));
  Client slow(port_);
  // Breaks off in the middle of a field name: some bytes have come, but the head is not complete,
  // and the time-out must apply to it as well.
  slow.send("GET /echo HTTP/1.1\r\nHo");
  EXPECT_TRUE(slow.closed_within(3s)) << "a head that never completes does not hold the connection";
}

TEST_F(ServerTest, WritesFileAndStreamAnswers) {
  // The process id keeps the directories of test runs going on at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / ("q7-server-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string content;
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before any request can ask for it.
  std::ofstream(dir / "f.bin", std::ios::binary) << content;

  Router r;
  r.route("GET", "/file", [dir](const HttpRequest&, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
    HttpResponse res;
    // Offset 10 and length 150000 of a 200000-byte file: both ends of the range lie inside the
    // file, so an ignored offset or length changes the answer.
    res.body = q7::kernel::FileBody{dir / "f.bin", 10, 150000};
    co_return res;
  });
  r.route("GET", "/missing", [dir](const HttpRequest&, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
    HttpResponse res;
    // The file does not exist. The handler itself succeeds, so the failure appears only when the
    // server turns this body into an answer, and it must become a 500.
    res.body = q7::kernel::FileBody{dir / "gone.bin", 0, std::nullopt};
    co_return res;
  });
  r.route("GET", "/chunks", [](const HttpRequest&, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
    // Gives "0", "1" and "2" as separate pieces and then ends. It does not override size_hint, so
    // no length is declared and an HTTP/1.1 client gets the pieces as chunks.
    struct Unknown : q7::kernel::BodyStream {
      int n = 0;
      Task<std::expected<std::optional<std::string>, std::string>> next() override {
        if (n == 3) co_return std::nullopt;
        co_return std::optional<std::string>(std::string(1, static_cast<char>('0' + n++)));
      }
    };
    HttpResponse res;
    res.body = std::make_shared<Unknown>();
    co_return res;
  });
  start(std::move(r));

  Client c(port_);
  c.send(server_get("/file"));
  auto file = c.answer();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->headers["content-length"], "150000");
  EXPECT_EQ(file->body, content.substr(10, 150000));

  c.send(server_get("/missing"));
  auto missing = c.answer();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);

  c.send(server_get("/chunks"));
  std::string raw =
      c.read(5s, [](const std::string& s) { return s.find("\r\n0\r\n\r\n") != std::string::npos; });
  EXPECT_NE(lower(raw).find("transfer-encoding: chunked"), std::string::npos) << raw;
  // The leading CRLF ends the head. After it each piece forms a chunk of size 1: size line "1",
  // data "0", and so on up to the closing zero chunk. In "1 0 1 1 1 2" every second value is data.
  EXPECT_NE(raw.find("\r\n1\r\n0\r\n1\r\n1\r\n1\r\n2\r\n0\r\n\r\n"), std::string::npos) << raw;

  c.buffer().clear();
  c.send("HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.read(2s, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  EXPECT_NE(lower(head).find("content-length: 150000"), std::string::npos) << head;
  // A second request on the same connection makes stray bytes visible: had the file body followed
  // the HEAD answer, it would stand between that head and the next status line.
  c.send(server_get("/chunks"));
  std::string after =
      c.read(5s, [](const std::string& s) { return s.find("\r\n0\r\n\r\n") != std::string::npos; });
  EXPECT_TRUE(after.substr(head.find("\r\n\r\n") + 4).starts_with("HTTP/1.1 200"))
      << "nothing of the file body follows the head of a HEAD answer";
  std::filesystem::remove_all(dir);
}

// A streamed answer of declared length (by the route's field, the stream's own size or a file range)
// whose stream ends short of that length or runs past it: exactly the declared bytes or fewer go out,
// then the connection ends, so the request already waiting behind it is never answered on it and its
// answer never read as the rest of this one. One that keeps its length keeps the connection.
TEST_F(ServerTest, AStreamedAnswerThatMissesItsLengthEndsTheConnection) {
  auto dir = std::filesystem::temp_directory_path() / ("q7-server-cut-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "f.bin", std::ios::binary) << "0123456789";
  // Hands out the prepared pieces one by one, then the end. Its size_hint is set independently of
  // the pieces, so the stream can promise more or less than it delivers.
  struct Pieces : q7::kernel::BodyStream {
    std::vector<std::string> pieces;
    std::optional<std::uint64_t> size;
    std::size_t at = 0;
    Task<std::expected<std::optional<std::string>, std::string>> next() override {
      if (at == pieces.size()) co_return std::nullopt;
      co_return std::optional<std::string>(pieces[at++]);
    }
    std::optional<std::uint64_t> size_hint() const override { return size; }
  };
  const std::string large(100 * 1024, 'l');
  struct Case {
    const char* what;
    std::optional<std::string> field;  // the route's Content-Length
    std::optional<std::uint64_t> size;  // the stream's own
    std::vector<std::string> pieces;
    bool file = false;  // the first five bytes of a file instead of the pieces
    std::string body;   // what the client gets of it
    bool kept = false;
  };
  // Two examples: a promise of 4 with the piece "123456" must send "1234" and close, while a
  // promise of 204800 with 102400 bytes delivered sends all of them and closes. Only the last row
  // delivers exactly what it declared, so it alone keeps the connection.
  const std::vector<Case> cases = {
      {"declared by the route, short", "10", std::nullopt, {"12345"}, false, "12345"},
      {"declared by the stream, short", std::nullopt, 10, {"12345"}, false, "12345"},
      {"declared, nothing came", "10", std::nullopt, {}, false, ""},
      {"large, short", std::to_string(2 * large.size()), std::nullopt, {large}, false, large},
      {"declared by the route, long", "10", std::nullopt, {"12345", "6789012345"}, false, "1234567890"},
      {"declared by the stream, long in one piece", std::nullopt, 4, {"123456"}, false, "1234"},
      {"large, long", std::nullopt, 1000, {large}, false, large.substr(0, 1000)},
      {"a file range short of the route's length", "10", std::nullopt, {}, true, "01234"},
      {"declared and kept", "10", std::nullopt, {"12345", "67890"}, false, "1234567890", true},
  };
  // Points at the row being tested. It is set before the request for that row is sent, and the
  // handler reads it when that request arrives, so one route can serve all rows in turn.
  const Case* current = nullptr;
  Router r = echo_router();
  r.route("GET", "/cut", [&current, dir](const HttpRequest&, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
    HttpResponse res;
    if (current->field) res.headers.add("Content-Length", *current->field);
    if (current->file) {
      res.body = q7::kernel::FileBody{dir / "f.bin", 0, 5};
    } else {
      auto stream = std::make_shared<Pieces>();
      stream->pieces = current->pieces;
      stream->size = current->size;
      res.body = q7::kernel::BodyStreamPtr(std::move(stream));
    }
    co_return res;
  });
  start(std::move(r));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    current = &c;
    Client client(port_);
    // The next request is already there when the answer is written.
    client.send(server_get("/cut") + server_get("/echo"));
    // The kept row is done once the second answer has arrived. For the other rows the predicate
    // stays false, so reading is not cut short by what has come and any byte beyond the declared
    // ones is collected too.
    const std::string raw = client.read(5s, [&c](const std::string& s) {
      return c.kept && s.find("GET /echo 0") != std::string::npos;
    });
    const std::size_t head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << raw;
    ASSERT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
    const std::string after = raw.substr(head_end + 4);
    if (c.kept) {
      // The next status line must follow directly on the last declared byte, and the connection
      // must still be open afterwards.
      EXPECT_TRUE(after.starts_with(c.body + "HTTP/1.1 200")) << after;
      EXPECT_FALSE(client.closed_within(200ms));
    } else {
      // Compared for equality, not as a prefix: a second answer or surplus stream bytes would make
      // it fail.
      EXPECT_EQ(after, c.body);
      EXPECT_TRUE(client.closed_within(3s));
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(ServerTest, RefusesABrokenRequestLine) {
  start(echo_router());
  auto r = parse_response(raw_exchange(port_, "GARBAGE\r\n\r\n").value_or(""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST_F(ServerTest, StopLetsRequestsInProgressFinishAndRefusesNewConnections) {
  // The test controls /slow through two signals: `entered` tells it that the handler is running,
  // `release` lets the handler finish. The shared future can be copied into the handler, which a
  // plain one cannot.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  Router r = echo_router();
  r.route("GET", "/slow",
          [released, entered](const HttpRequest&, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
            // A promise can be set once only, so this route serves a single request in the test.
            entered->set_value();
            // Waits without blocking a worker until the test lets it go.
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
            while (released.wait_for(0s) != std::future_status::ready) {
              t.expires_after(10ms);
              co_await t.async_wait(boost::asio::use_awaitable);
            }
            co_return q7::desktop::text_response(200, "slow done");
          });
  start(std::move(r));

  Client idle(port_);
  idle.send(server_get("/echo"));
  // Waiting for the answer makes sure this connection is known to the server and idle between
  // requests when stop() is called.
  ASSERT_TRUE(idle.answer());

  Client busy(port_);
  busy.send(server_get("/slow"));
  // Without this wait stop() might come before the request reaches its handler, and the drain
  // would have nothing in progress to wait for.
  entered->get_future().wait();

  server_->stop();
  EXPECT_TRUE(idle.closed_within(3s)) << "a kept-alive connection waiting for a request is closed";
  EXPECT_EQ(served_.wait_for(200ms), std::future_status::timeout) << "the drain waits for the slow request";

  // The listener is closed: a new connection is refused.
  std::this_thread::sleep_for(50ms);
  Client late(port_);
  EXPECT_FALSE(late.connected());

  release->set_value();
  auto slow = busy.answer();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "slow done");
  // The answer finished during the drain tells the client that the connection will not be used
  // again.
  EXPECT_EQ(slow->headers["connection"], "close");
  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  // The drain counts as a normal end of serve(), not as an error. Taking the result here empties
  // served_, which TearDown() allows for.
  EXPECT_TRUE(served_.get().has_value());
}

// A handler that throws costs its request a 500 and its connection, is logged with method and path,
// and leaves every other connection served.
TEST_F(ServerTest, ThrowingHandlerCostsOneAnswerAndItsConnection) {
  Router r = echo_router();
  // The co_return that is never reached makes this lambda a coroutine. Without it the exception
  // would leave the call itself instead of coming out of the task when that is awaited.
  r.route("POST", "/throw", [](const HttpRequest&, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
    throw std::runtime_error("сломалось");
    co_return q7::desktop::text_response(200, "unreachable");
  });
  r.route("GET", "/throw-midway", [](const HttpRequest&, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
    // Gives one piece and throws on the second call. By then the answer has begun with status 200,
    // so the failure can no longer become a 500; all the server can do is end the answer visibly
    // incomplete.
    struct Breaks : q7::kernel::BodyStream {
      int n = 0;
      Task<std::expected<std::optional<std::string>, std::string>> next() override {
        if (n++ == 0) co_return std::optional<std::string>("first piece");
        throw std::logic_error("поток сломался");
      }
    };
    HttpResponse res;
    res.body = std::make_shared<Breaks>();
    co_return res;
  });
  start(std::move(r));

  Client bystander(port_);
  bystander.send(server_get("/echo"));
  ASSERT_TRUE(bystander.answer());

  // Capturing starts before the failing requests and ends before any assertion on them, so a
  // failed ASSERT cannot leave stderr captured for later tests.
  testing::internal::CaptureStderr();
  Client c(port_);
  c.send("POST /throw?token=secret HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
  auto failed = c.answer();
  bool closed = c.closed_within(3s);
  Client midway(port_);
  midway.send(server_get("/throw-midway"));
  // The predicate is never true, so the read is not ended by content and gathers all that is sent
  // of the broken answer.
  std::string raw = midway.read(5s, [](const std::string&) { return false; });
  std::string log = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->headers["connection"], "close");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
  EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << "a broken answer does not end as a whole one";

  // Returns the log line holding the first occurrence of `path`, or an empty string if there is
  // none. If the last line has no newline, find gives npos and the oversized length makes substr
  // take the rest of the log.
  auto line_with = [&log](std::string_view path) {
    std::size_t at = log.find(path);
    if (at == std::string::npos) return std::string();
    std::size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(begin, log.find('\n', at) - begin);
  };
  // The trailing space keeps "/throw-midway" from matching and also requires the logged path to
  // end there, with the query cut off.
  std::string thrown = line_with("path=/throw ");
  EXPECT_NE(thrown.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(thrown.find("method=POST"), std::string::npos) << log;
  EXPECT_NE(thrown.find("сломалось"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << "the query stays out of the log";
  std::string midway_line = line_with("path=/throw-midway");
  EXPECT_NE(midway_line.find("method=GET"), std::string::npos) << log;
  EXPECT_NE(midway_line.find("поток сломался"), std::string::npos) << log;

  bystander.send(server_get("/echo"));
  auto still = bystander.answer();
  ASSERT_TRUE(still) << "other connections go on";
  EXPECT_EQ(still->status, 200);
  Client fresh(port_);
  fresh.send(server_get("/echo"));
  ASSERT_TRUE(fresh.answer());
}

// One descriptor per connection: idle kept-alive connections must not cost the server twice that.
TEST_F(ServerTest, HoldsOneDescriptorPerConnection) {
  start(echo_router());
  auto open_descriptors = [] {
    std::size_t n = 0;
    // Listing the directory opens a descriptor of its own, which is counted too, but equally
    // before and after.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t before = open_descriptors();
  constexpr std::size_t kClients = 40;
  // All clients are held until the count is taken; a client destroyed earlier would give its
  // descriptors back.
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->send(server_get("/echo"));
    ASSERT_TRUE(clients.back()->answer());
  }
  ASSERT_EQ(server_->connections(), kClients);
  // Each connection: the client's end and the server's end, both in this process.
  EXPECT_LE(open_descriptors(), before + 2 * kClients + 2);
}

// An answer larger than the socket's send buffer: what the kernel does not take at once goes out as
// the client reads, and the connection stays usable.
TEST_F(ServerTest, WritesAnAnswerLargerThanTheSocketTakesAtOnce) {
  std::string big;
  // The pattern repeats every 23 bytes, which shares no factor with power-of-two block sizes, so a
  // block lost, repeated or swapped shifts the letters and the comparison fails.
  for (int i = 0; i < 8 * 1024 * 1024; ++i) big.push_back(static_cast<char>('a' + i % 23));
  Router r = echo_router();
  r.route("GET", "/big", [big](const HttpRequest&, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
    co_return q7::desktop::text_response(200, big);
  });
  start(std::move(r));
  Client c(port_);
  c.send(server_get("/big"));
  // Stops once the head and as many bytes as the body has are there. Before the head is complete
  // its end is unknown, so the size cannot be judged yet.
  std::string raw = c.read(20s, [&big](const std::string& got) {
    std::size_t head = got.find("\r\n\r\n");
    return head != std::string::npos && got.size() >= head + 4 + big.size();
  });
  std::size_t head = raw.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(raw.compare(head + 4, std::string::npos, big) == 0) << "the whole answer, in order";
  c.buffer().clear();
  // Shows that the server's writing state is clean again after an answer that took many writes.
  c.send(server_get("/echo"));
  auto next = c.answer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /echo 0");
}

// The bytes Beast's serializer makes of `msg`: the head alone, or the head and the body.
template <class Body>
std::string beast_bytes(boost::beast::http::response<Body>& msg, bool head_only) {
  namespace beast = boost::beast;
  beast::http::response_serializer<Body> sr{msg};
  // Splitting makes the serializer give the header apart from the body, so the loop can stop
  // exactly at the end of the head.
  sr.split(head_only);
  std::string out;
  beast::error_code ec;
  while (!ec && !(head_only ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      // Tells the serializer how much was taken; without it next() would offer the same buffers
      // again and the loop would not end.
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// The answer as the server once wrote it through Beast's message and serializer: for a body in
// memory, and for a stream of known length (or none, to an HTTP/1.0 client: unframed).
std::string beast_answer(const HttpResponse& res, const std::string& body, bool streamed, bool length_known,
                         unsigned version, bool head_only, bool keep) {
  namespace http = boost::beast::http;
  // These statuses carry no body whatever the handler supplied: for the 304 row the text given as
  // body must not appear in the bytes.
  const bool no_body = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  // Copies version, status and fields into either kind of message. It may also turn `keep` off
  // when the answer says Connection: close, so it has to run before keep_alive(keep). Length and
  // coding fields are left out because the framing below writes them, and insert, unlike set,
  // keeps repeated fields.
  auto fill = [&](auto& msg) {
    msg.version(version);
    msg.result(res.status);
    for (const auto& h : res.headers) {
      if (lower(h.name) == "connection") {
        if (lower(h.value) == "close") keep = false;
        continue;
      }
      if (lower(h.name) == "content-length" || lower(h.name) == "transfer-encoding") continue;
      msg.insert(h.name, h.value);
    }
  };
  std::optional<std::uint64_t> declared;
  if (auto v = res.headers.get("content-length")) declared = std::stoull(std::string(*v));
  if (!streamed) {
    http::response<http::string_body> msg;
    fill(msg);
    msg.body() = no_body ? std::string() : body;
    msg.keep_alive(keep);
    msg.prepare_payload();
    // A HEAD answer without a body may state the length a GET would have: the 404 row gives 12 to
    // HEAD but 0 to GET. With a body present the real size wins, so the false 999 beside "abc"
    // becomes 3.
    if (head_only && body.empty() && declared) msg.content_length(*declared);
    return beast_bytes(msg, head_only);
  }
  http::response<http::buffer_body> msg;
  fill(msg);
  // For a stream the declared length comes first, then the size the stream itself knows. With
  // neither, the end of the connection is the only mark of the body's end, so the connection
  // cannot be kept.
  std::optional<std::uint64_t> length = declared;
  if (!length && length_known) length = body.size();
  if (!no_body) {
    if (length) {
      msg.content_length(*length);
    } else {
      keep = false;
    }
  }
  msg.keep_alive(keep);
  // No data yet, but more to come: enough for the serializer to write the head. The body is
  // appended by hand afterwards, since without chunked coding its bytes go out unchanged.
  msg.body().data = nullptr;
  msg.body().more = true;
  std::string out = beast_bytes(msg, true);
  if (!head_only && !no_body) out += body;
  return out;
}

TEST_F(ServerTest, AnswersLeaveAsTheBytesBeastWrites) {
  struct Case {
    std::uint16_t status;
    q7::kernel::Headers headers;
    std::string body;
  };
  // The rows cover statuses without a body, an unknown status, repeated and blank-padded fields, a
  // false length and coding, both Connection values, and a body large enough to need more than a
  // small buffer.
  const std::vector<Case> cases{
      {200, {{"content-type", "application/json"}}, R"({"status":"UP"})"},
      {204, {{"x-request", "1"}}, ""},
      {304, {{"ETag", "\"v1\""}}, "dropped: no body with this status"},
      {799, {}, "unknown status"},
      {200,
       {{"Set-Cookie", "a=1"}, {"x-b", "  two\t "}, {"content-length", "999"}, {"set-cookie", "b=2"},
        {"Transfer-Encoding", "chunked"}, {"X-Empty", "  "}, {"x-b", "three"}},
       "abc"},
      {200, {{"Connection", "close"}, {"content-type", "text/plain"}}, "bye"},
      {404, {{"Content-Length", "12"}}, ""},
      {103, {{"link", "</a.css>; rel=preload"}}, ""},
      {500, {{"connection", "keep-alive"}}, std::string(70000, 'z')},
  };
  // A stream that does not say how long it is.
  struct Unsized : q7::kernel::BodyStream {
    explicit Unsized(std::string b) : bytes(std::move(b)) {}
    std::string bytes;
    bool given = false;
    Task<std::expected<std::optional<std::string>, std::string>> next() override {
      // An empty body ends at once instead of giving an empty piece first.
      if (given || bytes.empty()) co_return std::nullopt;
      given = true;
      co_return std::optional<std::string>(bytes);
    }
  };
  Router r;
  // One route serves every combination: {how} picks the form of the body and {i} the row, so
  // /sized/3 sends the fourth row as a stream of known length.
  r.route("GET", "/{how}/{i}", [cases](const HttpRequest&, RequestCtx&, const PathParams& p) -> Task<HttpResponse> {
    const Case& c = cases.at(std::stoul(std::string(*p.get("i"))));
    HttpResponse res;
    res.status = c.status;
    res.headers = c.headers;
    if (*p.get("how") == "bytes") {
      res.body = c.body;
    } else if (*p.get("how") == "sized") {
      res.body = q7::kernel::stream_from_bytes(c.body);
    } else {
      res.body = std::make_shared<Unsized>(c.body);
    }
    co_return res;
  });
  start(std::move(r));

  struct Ask {
    std::string method;
    unsigned version;
    std::string extra;
    bool keep;
  };
  // Versions are written as Beast numbers them, 11 for HTTP/1.1 and 10 for HTTP/1.0. `keep` is
  // what the request asks for by version and Connection field; the answer may still decide to
  // close.
  const std::vector<Ask> asks{
      {"GET", 11, "", true},
      {"HEAD", 11, "", true},
      {"GET", 11, "Connection: close\r\n", false},
      {"GET", 10, "", false},
      {"GET", 10, "Connection: keep-alive\r\n", true},
      {"HEAD", 10, "Connection: keep-alive\r\n", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const std::string how : {"bytes", "sized", "unsized"}) {
      for (const Ask& ask : asks) {
        const bool unsized = how == "unsized";
        // With a declared length even an unsized stream has a Content-Length and goes out
        // unchunked, so such a row can be compared for HTTP/1.1 as well.
        const bool declared = cases[i].headers.contains("content-length");
        // An unsized stream to an HTTP/1.1 client goes out chunked: not what this compares.
        if (unsized && ask.version >= 11 && !declared) continue;
        HttpResponse answer;
        answer.status = cases[i].status;
        answer.headers = cases[i].headers;
        const std::string expected = beast_answer(answer, cases[i].body, how != "bytes", how == "sized",
                                                  ask.version, ask.method == "HEAD", ask.keep);
        // A new connection for each comparison, since many of these answers end theirs.
        Client c(port_);
        c.send(ask.method + " /" + how + "/" + std::to_string(i) + " HTTP/" + (ask.version == 11 ? "1.1" : "1.0") +
               "\r\nHost: 127.0.0.1\r\n" + ask.extra + "\r\n");
        // Stops when as many bytes as expected have come. A shorter answer ends in a mismatch, as
        // do surplus bytes that arrived along with the expected ones.
        const std::string got =
            c.read(5s, [&expected](const std::string& s) { return s.size() >= expected.size(); });
        EXPECT_EQ(got, expected) << how << " case " << i << ": " << ask.method << " HTTP/" << ask.version << " "
                                 << ask.extra;
      }
    }
  }
}

}  // namespace
