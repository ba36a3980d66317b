// The node client against a server that answers with scripted bytes, from a caller on a lane and from
// any other (through the client's transfer thread): answers of every shape (a head split across reads,
// trailers after a chunked body, bytes arriving after an answer) come out whole and never leak into the
// next request's answer; an answer that came but cannot be read is a bad answer, whichever part of it
// is at fault; a write whose connection dies under it is never sent again by the client, whatever its
// body, and once a request began to leave, its failure says it may have been applied.
#include "node_client/client.h"

#include "support/async.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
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

// An answer that came but cannot be read ends the request as a bad answer, never as a failure that
// might be sent again: a head past the limit however it is made up (one endless line, endless lines,
// endless interim answers, endless trailers), a line or a trailer past the transfer library's own
// limits, a status line it refuses; a head cut off before its blank line; a status line where no head
// starts (a header or trailer line that reads as one); a header or trailer line it refuses. One just
// under the limit is read.
TEST_F(HttpWire, AnAnswerThatCannotBeReadIsABadAnswer) {
  const std::string line(1000, 'a');
  struct Case {
    const char* what;
    Reply reply;
    bool read;
  };
  std::string under = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  for (int i = 0; i < 200; ++i) under += "X-" + std::to_string(i) + ": " + line + "\r\n";
  under += "\r\nok";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n";
  const std::vector<Case> cases = {
      {"one endless line", {"HTTP/1.1 200 OK\r\nX-Long: ", false, 0ms, "", 0ms, std::string(64 * 1024, 'a')}, false},
      {"endless lines", {"HTTP/1.1 200 OK\r\n", false, 0ms, "", 0ms, "X-Line: " + line + "\r\n"}, false},
      {"endless interim answers", {"", false, 0ms, "", 0ms, "HTTP/1.1 100 Continue\r\nX-Line: " + line + "\r\n\r\n"}, false},
      {"endless trailers", {chunked, false, 0ms, "", 0ms, "X-Trailer: " + line + "\r\n"}, false},
      {"a 150 KiB header line", {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(150 * 1024, 'a') + "\r\nContent-Length: 2\r\n\r\nok"},
       false},
      {"an 8 KiB trailer line", {chunked + "X-Trailer: " + std::string(8 * 1024, 'a') + "\r\n\r\n"}, false},
      {"no status line", {"hello there\r\n\r\n", true}, false},
      {"a version it does not speak", {"HTTP/1.7 200 OK\r\nContent-Length: 2\r\n\r\nok", true}, false},
      {"a status line without a status", {"HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\nok", true}, false},
      {"a chunk size that is not one", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"}, false},
      // A head the node cut off before its blank line is not a whole answer, however much of it came.
      {"a head cut before its blank line", {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", true}, false},
      {"a head cut inside a line", {"HTTP/1.1 200 OK\r\nContent-Ty", true}, false},
      {"a head cut after its status line", {"HTTP/1.1 204 No Content\r\n", true}, false},
      {"an interim answer alone", {"HTTP/1.1 100 Continue\r\n\r\n", true}, false},
      // A status line is one only where a head starts: elsewhere it begins no new answer.
      {"a header line that starts like a status line",
       {"HTTP/1.1 200 OK\r\nHTTP/1.1 500 X: y\r\nContent-Length: 2\r\n\r\nok"}, false},
      {"a trailer line that starts like a status line", {chunked + "HTTP/1.1 500 X: y\r\n\r\n"}, false},
      {"a header line without a colon", {"HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 2\r\n\r\nok"}, false},
      {"a trailer line without a colon", {chunked + "no colon here\r\n\r\n"}, false},
      {"just under the limit", {under}, true},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const std::string&, int, int) { return c.reply; });
    for (int round = 0; round < 4; ++round) {
      const bool lane = round < 2;
      const bool stream = round % 2 == 1;
      SCOPED_TRACE(std::string(c.what) + ", " + road_name(lane) + (stream ? ", streamed" : ", whole"));
      auto client = node_client::create(wire_settings());
      for (const std::string method : {"GET", "PUT"}) {
        ClientRequest r = request(server.url("/x"), method, method == "PUT" ? "{}" : "");
        auto answer = on_road(lane, stream ? opened(client, std::move(r)) : client->send(std::move(r)));
        if (c.read) {
          ASSERT_TRUE(answer) << answer.error().message;
          EXPECT_EQ(answer->body, "ok");
          continue;
        }
        ASSERT_FALSE(answer) << method;
        // A streamed answer whose head was read and handed out fails later, in its body, with the
        // bad answer's text.
        if (!stream || answer.error().kind != ClientErrorKind::Failed) {
          EXPECT_EQ(answer.error().kind, ClientErrorKind::BadAnswer) << method << ": " << answer.error().message;
        }
        // Our own limit names itself; the transfer library's limits are not ours to name.
        EXPECT_EQ(answer.error().message.find("256 KiB") != std::string::npos,
                  std::string_view(c.what).starts_with("endless"))
            << answer.error().message;
      }
      EXPECT_EQ(client->stats().transfers, 0u);
    }
  }
}

// A connection that fails under a chunked body is a failure of the network, and a chunk the transfer
// library refuses is a bad answer, in whatever order they come on one client (whose transfers take
// the handles the ones before them left).
TEST_F(HttpWire, AConnectionThatFailsUnderAChunkedBodyIsNoBadAnswer) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n";
  const Reply reset{chunked, false, 0ms, "", 0ms, "", true};
  const Reply refused{chunked + "zz\r\nab\r\n0\r\n\r\n", true};
  const std::vector<std::pair<const Reply*, ClientErrorKind>> sequence = {
      {&reset, ClientErrorKind::Failed},     {&refused, ClientErrorKind::BadAnswer},
      {&reset, ClientErrorKind::Failed},     {&reset, ClientErrorKind::Failed},
      {&refused, ClientErrorKind::BadAnswer}, {&refused, ClientErrorKind::BadAnswer},
  };
  std::atomic<std::size_t> at{0};
  ScriptedServer server([&](const std::string&, int, int) { return *sequence[at].first; });
  for (const bool lane : kRoads) {
    auto client = node_client::create(wire_settings());
    for (at = 0; at < sequence.size(); ++at) {
      SCOPED_TRACE(std::string(road_name(lane)) + ", answer " + std::to_string(at));
      auto answer = on_road(lane, client->send(request(server.url("/x"))));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, sequence[at].second) << answer.error().message;
    }
    client.reset();
    settle();
  }
}

// A caller's "Expect: 100-continue" never leaves: a node answering it with 417 would have curl send
// the request again by itself, with the real answer read behind the 417's head.
TEST_F(HttpWire, ACallersExpectationNeverLeaves) {
  ScriptedServer server([&](const std::string& head, int, int) {
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("\r\nexpect:") != std::string::npos) {
      return Reply{"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 7\r\n\r\nrefused"};
    }
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsaved"};
  });
  for (const bool lane : kRoads) {
    SCOPED_TRACE(road_name(lane));
    auto client = node_client::create(wire_settings());
    ClientRequest r = request(server.url("/thing"), "PUT", std::string(100 * 1024, 'x'));
    r.headers.add("Expect", "100-continue");
    auto answer = on_road(lane, client->send(std::move(r)));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "saved");
    client.reset();
    settle();
  }
  EXPECT_EQ(server.seen().size(), 2u);
}

// A request body handed to the client as a stream of unknown length.
class UnsizedStream final : public BodyStream {
 public:
  explicit UnsizedStream(std::string bytes) : inner_(stream_from_bytes(std::move(bytes), 3)) {}
  Task<std::expected<std::optional<std::string>, std::string>> next() override { return inner_->next(); }

 private:
  BodyStreamPtr inner_;
};

// The node takes a request, then the connection dies without an answer, after a read left a connection
// to the node kept. A write is never sent again by the client, whatever its body (none, an empty
// stream, a stream of unknown length, bytes, a file range, an empty one): each goes on a connection of
// its own. Whatever the method, the failure says the request may have been applied, even when the node
// refuses connections from then on.
TEST_F(HttpWire, ARequestWhoseConnectionDiesIsNeverReportedUnsentAndAWriteNeverGoesTwice) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("q7-wire-body-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << R"(xx{"a":1}yy)";
  struct Shape {
    const char* what;
    std::function<Body()> body;
  };
  const std::vector<Shape> shapes = {
      {"no body", [] { return Body(std::string()); }},
      {"an empty stream", [] { return Body(stream_from_bytes("")); }},
      {"an empty stream of unknown length", [] { return Body(BodyStreamPtr(std::make_shared<UnsizedStream>(""))); }},
      {"a stream of unknown length", [] { return Body(BodyStreamPtr(std::make_shared<UnsizedStream>(R"({"a":1})"))); }},
      {"bytes", [] { return Body(std::string(R"({"a":1})")); }},
      {"a file range", [&] { return Body(FileBody{file, 2, 7}); }},
      {"an empty file range", [&] { return Body(FileBody{file, 2, 0}); }},
  };
  struct Case {
    std::string method;
    const Shape* shape;
    bool refuse_after;  // the node refuses connections once it dropped the request
    bool lane;
  };
  std::vector<Case> cases;
  for (const bool lane : kRoads) {
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
      for (const Shape& shape : shapes) cases.push_back({method, &shape, false, lane});
      cases.push_back({method, &shapes.front(), true, lane});
    }
    cases.push_back({"GET", &shapes.front(), true, lane});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + ", " + c.shape->what + (c.refuse_after ? ", then refused, " : ", ") + road_name(c.lane));
    ScriptedServer* node = nullptr;
    ScriptedServer server([&](const std::string& head, int, int) {
      if (head.starts_with("GET /warm ")) return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
      // Refused before the connection drops: a second connection cannot be made.
      if (c.refuse_after) node->stop_listening();
      return Reply{"", true};  // taken, then the connection drops without an answer
    });
    node = &server;
    auto client = node_client::create(wire_settings());
    ASSERT_TRUE(on_road(c.lane, client->send(request(server.url("/warm")))));
    ClientRequest write = request(server.url("/thing"), c.method);
    write.body = c.shape->body();
    auto answer = on_road(c.lane, client->send(std::move(write)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ClientErrorKind::Failed) << answer.error().message;
    int taken = 0;
    for (const auto& s : server.seen()) taken += s.head.starts_with(c.method + " /thing ") ? 1 : 0;
    if (c.method != "GET") {
      EXPECT_EQ(taken, 1);
      // Not on the connection the read left.
      EXPECT_NE(server.seen().front().connection, server.seen().back().connection);
    }
    client.reset();
    settle();
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace q7::kernel
