// Requests without a body from a caller on a lane go out on connections the client keeps to the node,
// with a head the client writes and an answer it reads itself. Against a server that answers with
// scripted bytes, every shape of answer must come out as it does through curl on the transfer thread,
// the node must see the same head byte for byte, and a connection the node closed must not cost the
// caller its answer.
#include "node_client/client.h"
#include "kernel/lanes.h"

#include "support/async.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace q7::kernel {
namespace {

using namespace std::chrono_literals;

using test::opened;
using test::Reply;
using test::ScriptedServer;

HttpClientSettings kept_settings() {
  HttpClientSettings s;
  s.user_agent = "q7-desktop/0.1.0";
  s.default_headers.add("x-ostrel-client", "desktop");
  s.read_timeout = 5s;
  return s;
}

ClientRequest kept_get(std::string url, std::string method = "GET") {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

class KeptConnection : public ::testing::Test, protected q7::test::OnOneLane {};

std::string header_lines(const Headers& headers) {
  std::string out;
  for (const Header& h : headers) out += h.name + "=" + h.value + "|";
  return out;
}

// Each shape of answer, read whole and streamed, on the lane and through the transfer thread: the
// same status, header lines and body, and the connection kept exactly when the answer allows it.
TEST_F(KeptConnection, AnswersOfEveryShapeComeOutAsThroughCurl) {
  struct Case {
    const char* what;
    std::string method;
    std::string answer;
    bool close_after;  // the server closes after answering (an answer read to its end)
    std::uint16_t status;
    std::string body;
    std::string headers;
    bool kept;  // the next request goes on the same connection
  };
  const std::vector<Case> cases = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Up: 1\r\nx-low:  two words  \r\n\r\nhello",
       false, 200, "hello", "Content-Length=5|X-Up=1|x-low=two words|", true},
      {"chunked", "GET",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       false, 201, "hello world", "Transfer-Encoding=chunked|", true},
      {"to the close", "GET", "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nuntil the end", true, 200, "until the end",
       "X-A=b|", false},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, 200, "",
       "Content-Length=100|", true},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n", false, 204, "", "X-A=b|", true},
      {"not modified", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nContent-Length: 10\r\n\r\n", false,
       304, "", "ETag=\"x\"|Content-Length=10|", true},
      {"connection close", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       false, 200, "ok", "Content-Length=2|Connection=close|", false},
      {"older protocol", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok",
       "Content-Length=2|", false},
      {"interim answer first", "GET",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       200, "ok", "Content-Length=2|", true},
      {"no reason phrase", "GET", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok",
       "Content-Length=2|", true},
      {"bare line feeds", "GET", "HTTP/1.1 200 OK\nContent-Length: 2\nX:y\n\nok", false, 200, "ok",
       "Content-Length=2|X=y|", true},
      {"not found", "GET", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", false, 404, "nope",
       "Content-Length=4|", true},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const std::string& head, int, int) {
      if (head.find(" /probe ") != std::string::npos)
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\np"};
      return Reply{c.answer, c.close_after};
    });
    for (int road = 0; road < 4; ++road) {
      const bool lane = road < 2;
      const bool stream = road % 2 == 1;
      SCOPED_TRACE(std::string(c.what) + (lane ? " on the lane" : " on the transfer thread") +
                   (stream ? ", streamed" : ", whole"));
      auto client = node_client::create(kept_settings());
      ASSERT_TRUE(client);
      const int before = server.connections();
      auto ask = [&](ClientRequest r) {
        Task<std::expected<ClientResponse, ClientError>> t =
            stream ? opened(client, std::move(r)) : client->send(std::move(r));
        return lane ? on_lane(std::move(t)) : test::run_sync(std::move(t));
      };
      auto r = ask(kept_get(server.url("/x"), c.method));
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
      EXPECT_EQ(header_lines(r->headers), c.headers);
      auto probe = ask(kept_get(server.url("/probe")));
      ASSERT_TRUE(probe) << probe.error().message;
      EXPECT_EQ(probe->body, "p");
      EXPECT_EQ(server.connections() - before, c.kept ? 1 : 2);
      if (!c.kept && !c.close_after) {
        EXPECT_TRUE(server.client_closed(before));
      }
      EXPECT_EQ(client->stats().transfers, 0u);
      client.reset();
      settle();
    }
  }
}

// The node sees the same request head from the lane as through the transfer thread, byte for byte.
TEST_F(KeptConnection, RequestHeadsAreTheSameByteForByte) {
  ScriptedServer server(
      [](const std::string&, int, int) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}; });
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"GET", "/a?b=c&d=/e", {{"Authorization", "Bearer abc"}}},
      {"GET", "/", {{"x-a", "1"}, {"user-agent", "probe/1"}}},
      {"GET", "/v1/me", {{"ACCEPT", "application/json"}, {"X-Empty", ""}}},
      {"HEAD", "/h", {{"x-b", "2"}, {"X-Ostrel-Client", "other"}}},
      {"GET", "/c", {{"connection", "close"}}},
      {"GET", "/a/./b/../c", {}},
      {"GET", "/sp%20ace", {{"If-None-Match", "\"x\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::vector<std::string> heads;
    for (int road = 0; road < 2; ++road) {
      auto client = node_client::create(kept_settings());
      ClientRequest r = kept_get(server.url(c.target), c.method);
      for (const auto& [name, value] : c.headers) r.headers.add(name, value);
      const std::size_t before = server.seen().size();
      auto answer =
          road == 0 ? test::run_sync(client->send(std::move(r))) : on_lane(client->send(std::move(r)));
      ASSERT_TRUE(answer) << answer.error().message;
      auto seen = server.seen();
      ASSERT_EQ(seen.size(), before + 1);
      heads.push_back(seen.back().head);
      client.reset();
      settle();
    }
    EXPECT_EQ(heads[0], heads[1]);
  }
}

// A kept connection the node has closed, found so before any byte of the answer came back, costs a
// new connection and nothing else; a connection lost in the middle of an answer is a failure.
TEST_F(KeptConnection, AConnectionTheNodeClosedIsReplacedOnceAndACutAnswerFails) {
  std::atomic<int> mode{0};  // 0: answer; 1: read the request, then close without answering; 2: cut short
  ScriptedServer server([&](const std::string&, int, int) {
    switch (mode.load()) {
      case 1:
        return Reply{"", true};
      case 2:
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true};
      default:
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    }
  });
  auto client = node_client::create(kept_settings());
  auto ask = [&] { return on_lane(client->send(kept_get(server.url("/x")))); };
  ASSERT_TRUE(ask());
  EXPECT_EQ(server.connections(), 1);

  // Closed while it idled.
  server.close_all();
  auto again = ask();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->body, "ok");
  EXPECT_EQ(server.connections(), 2);

  // Closed after the request arrived, before the answer: tried once more on a new connection, which
  // the node closes the same way; the caller then learns it failed after sending.
  mode = 1;
  auto dropped = ask();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, ClientErrorKind::Failed) << dropped.error().message;
  EXPECT_EQ(server.connections(), 3);

  // A connection that fails on its first request is not tried again.
  mode = 1;
  auto fresh = ask();
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().kind, ClientErrorKind::Failed);
  EXPECT_EQ(server.connections(), 4);

  mode = 0;
  ASSERT_TRUE(ask());
  mode = 2;
  auto cut = ask();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ClientErrorKind::Failed);
  mode = 0;
  auto after = ask();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->body, "ok");

  // The kept connection closed and the node gone meanwhile: the closed connection is seen so before
  // it is used, and the new one is refused, so the request never left.
  server.stop_listening();
  server.close_all();
  auto gone = ask();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ClientErrorKind::NotSent) << gone.error().message;
  EXPECT_EQ(client->stats().transfers, 0u);
}

// The node's silence ends a request after the read time-out, a whole request after its own limit,
// and a caller that goes away takes its request with it; the connection is not used again.
TEST_F(KeptConnection, SilenceLimitsAndCancellationEndTheExchange) {
  using namespace asio::experimental::awaitable_operators;
  ScriptedServer server([](const std::string& head, int, int) {
    if (head.find(" /late ") != std::string::npos) {
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate", false, 1500ms};
    }
    if (head.find(" /pause ") != std::string::npos) {
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc", false, 0ms, "def", 700ms};
    }
    if (head.find(" /trickle ") != std::string::npos) {
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"};
    }
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  });
  auto settings = kept_settings();
  settings.read_timeout = 300ms;
  auto client = node_client::create(settings);
  ASSERT_TRUE(on_lane(client->send(kept_get(server.url("/ok")))));

  auto silent = on_lane(client->send(kept_get(server.url("/late"))));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, ClientErrorKind::Failed);
  EXPECT_TRUE(silent.error().timed_out);

  // Silent in the middle of the body, read as a stream.
  auto trickle = on_lane(opened(client, kept_get(server.url("/trickle"))));
  ASSERT_FALSE(trickle);

  // A reader that takes its time: only the node's silence after the reader asks again counts.
  auto paused = on_lane([&]() -> Task<std::string> {
    auto s = co_await client->open(kept_get(server.url("/pause")));
    if (!s) co_return "failed: " + s.error().message;
    std::string got;
    for (;;) {
      auto piece = co_await s->body->next();
      if (!piece) co_return "failed: " + piece.error();
      if (!*piece) break;
      got += **piece;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(500ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return got;
  }());
  EXPECT_EQ(paused, "abcdef");

  ClientRequest limited = kept_get(server.url("/late"));
  limited.total_timeout = 100ms;
  auto settings_long = kept_settings();
  auto patient = node_client::create(settings_long);
  const auto started = std::chrono::steady_clock::now();
  auto over = on_lane(patient->send(std::move(limited)));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);

  auto winner = on_lane([&]() -> Task<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(100ms);
    auto r = co_await (patient->send(kept_get(server.url("/late"))) || timer.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(winner, 1u);
  settle();
  EXPECT_EQ(client->stats().transfers, 0u);
  EXPECT_EQ(patient->stats().transfers, 0u);

  // Every connection that ended in the middle of an exchange was closed, not kept for another (whose
  // caller would read the late answer as its own): one for each request from here on.
  auto ok = on_lane(patient->send(kept_get(server.url("/ok"))));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "ok");
  EXPECT_EQ(server.connections(), 6);
}

}  // namespace
}  // namespace q7::kernel
