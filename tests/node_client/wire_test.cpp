// The node client against a server that answers with scripted bytes, on both roads (a caller on a
// lane, whose requests without a body go on the client's kept connections, and any other caller,
// through curl on the transfer thread): answers of every shape (a head split across reads, trailers
// after a chunked body, bytes arriving after an answer) come out whole and never leak into the next
// request's answer; an answer head past the limit ends the request at once; a write whose connection
// dies under it is never sent again by the client, and once a request began to leave, its failure
// says it may have been applied.
#include "node_client/client.h"

#include "support/async.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace q7::kernel {
namespace {

using namespace std::chrono_literals;
using test::opened;
using test::Reply;
using test::ScriptedServer;

HttpClientSettings wire_settings() {
  HttpClientSettings s;
  s.user_agent = "q7-desktop/0.1.0";
  s.read_timeout = 5s;
  return s;
}

ClientRequest request(std::string url, std::string method = "GET", std::string body = {}) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}


// The two roads a request takes: from a caller on a lane, or from any other through the transfer thread.
class HttpWire : public ::testing::Test, protected q7::test::OnOneLane {
 protected:
  template <class T>
  T on_road(bool lane, Task<T> task) {
    return lane ? on_lane(std::move(task)) : test::run_sync(std::move(task));
  }
  void check_shapes(const std::vector<struct Shape>& cases);
};

constexpr bool kRoads[] = {true, false};
const char* road_name(bool lane) { return lane ? "on the lane" : "on the transfer thread"; }

std::string header_lines(const Headers& headers) {
  std::string out;
  for (const Header& h : headers) out += h.name + "=" + h.value + "|";
  return out;
}

constexpr std::string_view kProbeAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nprobe";

struct Shape {
  const char* what;
  std::string method;
  Reply reply;
  std::uint16_t status;
  std::string body;
  std::string headers;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Each shape of answer, read whole and streamed, on both roads: its status, header lines and body;
// then a request on the same client gets its own answer, whatever the connection held after the first.
void HttpWire::check_shapes(const std::vector<Shape>& cases) {
  for (const Shape& c : cases) {
    ScriptedServer server([&](const std::string& head, int, int) {
      if (head.find(" /probe ") != std::string::npos) return Reply{std::string(kProbeAnswer)};
      return c.reply;
    });
    for (const bool lane : kRoads) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + ", " + road_name(lane) + (stream ? ", streamed" : ", whole"));
        auto client = node_client::create(wire_settings());
        ASSERT_TRUE(client);
        auto ask = [&](ClientRequest r) {
          return on_road(lane, stream ? opened(client, std::move(r)) : client->send(std::move(r)));
        };
        auto r = ask(request(server.url("/x"), c.method));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(header_lines(r->headers), c.headers);
        // Whatever came late has arrived by now.
        std::this_thread::sleep_for(150ms);
        auto probe = ask(request(server.url("/probe")));
        ASSERT_TRUE(probe) << probe.error().message;
        EXPECT_EQ(probe->status, 200);
        EXPECT_EQ(probe->body, "probe");
        EXPECT_EQ(client->stats().transfers, 0u);
        client.reset();
        settle();
      }
    }
  }
}

TEST_F(HttpWire, AnswersOfEveryShapeComeOutWholeAndLeaveNothingForTheNext) {
  const std::string& ok = kOk;
  check_shapes({
      {"length", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Up: 1\r\nx-low:  two words  \r\n\r\nhello"}, 200,
       "hello", "Content-Length=5|X-Up=1|x-low=two words|"},
      {"chunked", "GET", {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
       201, "hello world", "Transfer-Encoding=chunked|"},
      {"trailers after a chunked body", "GET",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n2\r\nab\r\n0\r\nX-Sum: 9\r\nX-More: 1\r\n\r\n"},
       200, "ab", "Transfer-Encoding=chunked|Trailer=X-Sum|"},
      {"to the close", "GET", {"HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nuntil the end", true}, 200, "until the end", "X-A=b|"},
      {"head split across reads", "GET",
       {"HTTP/1.1 200 OK\r\nContent-Le", false, 0ms, "ngth: 2\r\nX-A: b\r\n\r\nok", 100ms}, 200, "ok",
       "Content-Length=2|X-A=b|"},
      {"head split inside its last line end", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r", false, 0ms, "\nok", 100ms},
       200, "ok", "Content-Length=2|"},
      {"head", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}, 200, "", "Content-Length=100|"},
      {"interim answer first", "GET", {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + ok}, 200, "ok",
       "Content-Length=2|"},
      {"bare line feeds", "GET", {"HTTP/1.1 200 OK\nContent-Length: 2\nX:y\n\nok"}, 200, "ok", "Content-Length=2|X=y|"},
      // Bytes beyond the answer, in the same read: never the next request's answer.
      {"excess body with the answer", "GET", {ok + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"}, 200, "ok",
       "Content-Length=2|"},
      {"stray body after no content", "GET", {"HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\n\r\nstray"}, 204, "", ""},
      {"stray body after a head answer", "HEAD",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"}, 200, "",
       "Content-Length=5|"},
  });
}

// Bytes that arrive on a kept connection after its answer was read whole (a late stray answer, a 408
// sent before the node closes an idle connection): the connection is not used again, and the next
// request gets its own answer.
TEST_F(HttpWire, LateBytesOnAKeptConnectionAreNeverTheNextAnswer) {
  const std::string& ok = kOk;
  check_shapes({
      {"late bytes after the answer", "GET", {ok, false, 0ms, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray", 50ms}, 200,
       "ok", "Content-Length=2|"},
      {"a time-out answer before the close", "GET",
       {ok, true, 0ms, "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 50ms}, 200, "ok",
       "Content-Length=2|"},
  });
}

// An answer head past the limit ends the request as soon as the limit is passed, however it is made
// up (one endless line, endless lines, endless interim answers, endless trailers), as a bad answer;
// one just under the limit is read.
TEST_F(HttpWire, AnAnswerHeadPastTheLimitEndsTheRequest) {
  const std::string line(1000, 'a');
  struct Case {
    const char* what;
    Reply reply;
    bool read;
  };
  std::string under = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  for (int i = 0; i < 200; ++i) under += "X-" + std::to_string(i) + ": " + line + "\r\n";
  under += "\r\nok";
  const std::vector<Case> cases = {
      {"one endless line", {"HTTP/1.1 200 OK\r\nX-Long: ", false, 0ms, "", 0ms, std::string(64 * 1024, 'a')}, false},
      {"endless lines", {"HTTP/1.1 200 OK\r\n", false, 0ms, "", 0ms, "X-Line: " + line + "\r\n"}, false},
      {"endless interim answers", {"", false, 0ms, "", 0ms, "HTTP/1.1 100 Continue\r\nX-Line: " + line + "\r\n\r\n"}, false},
      {"endless trailers", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n", false, 0ms, "", 0ms,
                            "X-Trailer: " + line + "\r\n"},
       false},
      {"just under the limit", {under}, true},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const std::string&, int, int) { return c.reply; });
    for (int round = 0; round < 4; ++round) {
      const bool lane = round < 2;
      const bool stream = round % 2 == 1;
      SCOPED_TRACE(std::string(c.what) + ", " + road_name(lane) + (stream ? ", streamed" : ", whole"));
      auto client = node_client::create(wire_settings());
      ClientRequest r = request(server.url("/x"));
      auto answer = on_road(lane, stream ? opened(client, std::move(r)) : client->send(std::move(r)));
      if (c.read) {
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->body, "ok");
        continue;
      }
      ASSERT_FALSE(answer);
      if (!stream) {
        EXPECT_EQ(answer.error().kind, ClientErrorKind::BadAnswer) << answer.error().message;
      }
      EXPECT_EQ(client->stats().transfers, 0u);
    }
  }
}

// The node takes a request on a connection kept from an earlier one, then the connection dies without
// an answer. A write without a key is never sent again by the client (one with a body shares the kept
// connection, and its body is not rewound for a second sending; one without goes on a connection of its
// own); whatever the method, the failure says the request may have been applied, even when the node
// refuses connections from then on.
TEST_F(HttpWire, ARequestWhoseConnectionDiesIsNeverReportedUnsentAndAWriteNeverGoesTwice) {
  struct Case {
    std::string method;
    bool refuse_after;  // the node refuses connections once it dropped the request
  };
  const std::vector<Case> cases = {{"POST", false}, {"PUT", false}, {"PATCH", false}, {"DELETE", false},
                                   {"POST", true},  {"GET", true},  {"DELETE", true}};
  for (const auto& [c, lane] : [&] {
         std::vector<std::pair<Case, bool>> all;
         for (const Case& one : cases)
           for (const bool road : kRoads) all.emplace_back(one, road);
         return all;
       }()) {
    SCOPED_TRACE(c.method + (c.refuse_after ? ", then refused, " : ", ") + road_name(lane));
    ScriptedServer* node = nullptr;
    ScriptedServer server([&](const std::string& head, int, int) {
      if (head.starts_with("GET /warm ")) return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
      // Refused before the connection drops: a second connection cannot be made.
      if (c.refuse_after) node->stop_listening();
      return Reply{"", true};  // taken, then the connection drops without an answer
    });
    node = &server;
    auto client = node_client::create(wire_settings());
    ASSERT_TRUE(on_road(lane, client->send(request(server.url("/warm")))));
    const std::string body = c.method == "GET" || c.method == "DELETE" ? "" : R"({"a":1})";
    auto answer = on_road(lane, client->send(request(server.url("/thing"), c.method, body)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ClientErrorKind::Failed) << answer.error().message;
    int taken = 0;
    for (const auto& s : server.seen()) taken += s.head.starts_with(c.method + " /thing ") ? 1 : 0;
    if (c.method != "GET") {
      EXPECT_EQ(taken, 1);
    }
    // A write with a body went on the connection the first request left (through curl; a lane's reads
    // keep connections of their own).
    if (!lane && !body.empty()) {
      EXPECT_EQ(server.seen().front().connection, server.seen().back().connection);
    }
    client.reset();
    settle();
  }
}

}  // namespace
}  // namespace q7::kernel
