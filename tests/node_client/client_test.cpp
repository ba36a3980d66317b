/*
 * Drives an HTTP client, built on curl, against a simulated node that runs routes given as lambdas
 * and records the requests it receives. A typical test registers routes, sends through `send()`
 * for a whole answer or `open()` for a streamed one, then compares the caller's result with the
 * node's record and with the client's transfer count. The first group blocks on `run_sync()` or
 * runs an `io_context` of its own; the `HttpClientOnALane` group starts the same calls on a kernel
 * lane. Many tests deliberately keep one client across several requests, because reused
 * connections and leftovers between requests are what they check. Coroutine helpers use `EXPECT_*`
 * and `co_return`, since `ASSERT_*` contains a plain `return`.
 */
#include "node_client/client.h"
#include "kernel/lanes.h"

#include "support/async.h"
#include "support/raw_socket.h"
#include "support/scripted_server.h"
#include "support/sim_node.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <variant>

namespace q7::kernel {
namespace {

using namespace std::chrono_literals;
using test::pattern_bytes;
using test::run_sync;
using test::SimNode;
using test::SimRequest;
using test::SimResponse;

constexpr std::string_view kAgent = "q7-desktop/0.1.0";

// Baseline that tests copy and override. The 60s `idle_keep` lets pooled connections outlive the
// tests that count connections, and the 20s `read_timeout` is longer than the 5s delays in the
// cancellation tests, so there it is the cancellation that ends the request and not a time-out.
HttpClientSettings node_settings() {
  HttpClientSettings s;
  s.user_agent = std::string(kAgent);
  s.default_headers.add("x-ostrel-client", "desktop");
  s.connect_timeout = 5s;
  s.idle_keep = 60s;
  s.read_timeout = 20s;
  return s;
}

// A failed creation is reported here but still returned, because `ASSERT_*` cannot be used in a
// function that returns a value.
std::shared_ptr<HttpClient> make_client(HttpClientSettings s = node_settings()) {
  auto client = node_client::create(std::move(s));
  EXPECT_TRUE(client);
  return client;
}

// Leaves the method at its default, GET; tests of other methods overwrite `r.method` afterwards.
ClientRequest get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

// Waits on the coroutine's own executor without blocking its thread, so transfers driven by that
// thread go on meanwhile. Put on one side of `||` it serves as a deadline for the other side.
Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A request body produced chunk by chunk, suspending before each one as a real producer would.
class PatternStream : public BodyStream {
 public:
  PatternStream(std::uint64_t total, std::size_t chunk, bool announce_size,
                std::optional<std::uint64_t> fail_at = {})
      : total_(total), chunk_(chunk), announce_(announce_size), fail_at_(fail_at) {}

  // An error means the source broke, an empty optional means the end, and anything else is the
  // next piece. The failure test comes before the end test, so with `fail_at_` equal to `total_`
  // the stream breaks instead of ending normally.
  Task<std::expected<std::optional<std::string>, std::string>> next() override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Looked at only between pieces: with 64 KiB pieces and a limit of 256 KiB, four pieces go out
    // and the fifth call fails. A limit inside a piece does not shorten that piece.
    if (fail_at_ && offset_ >= *fail_at_) co_return std::unexpected(std::string("disk went away"));
    if (offset_ >= total_) co_return std::optional<std::string>();
    // The last piece is cut to what remains: a total of 5 with pieces of 2 gives 2, 2 and 1. The
    // minimum is taken in 64 bits and is at most `chunk_`, so the cast loses nothing.
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, total_ - offset_));
    std::string bytes = pattern_bytes(offset_, n);
    offset_ += n;
    co_return bytes;
  }
  // With a size the client sends `Content-Length`; without one it has to fall back to chunked
  // transfer encoding. The upload tests check both.
  std::optional<std::uint64_t> size_hint() const override {
    return announce_ ? std::optional<std::uint64_t>(total_) : std::nullopt;
  }

 private:
  std::uint64_t total_;
  std::size_t chunk_;
  bool announce_;
  std::optional<std::uint64_t> fail_at_;
  // Bytes handed out so far, and also the position in the pattern, so the joined pieces equal
  // `pattern_bytes(0, total_)`. It moves only forward: a stream serves one request, and each test
  // case makes a new one.
  std::uint64_t offset_ = 0;
};

TEST(HttpClient, SendsUserAgentAndDefaultHeaders) {
  SimNode node;
  node.on("GET", "/hello", [](const SimRequest&) { return SimResponse::text(200, "hi"); });
  auto client = make_client();
  auto r = run_sync(client->send(get(node.url("/hello?x=1"))));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi");
  EXPECT_EQ(r->headers.get("content-type"), "text/plain; charset=utf-8");

  auto seen = node.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/hello?x=1");
  EXPECT_EQ(seen[0].header("user-agent"), kAgent);
  // Comparing the full list of values also catches a default header that is sent twice.
  EXPECT_EQ(seen[0].headers.get_all("x-ostrel-client"), std::vector<std::string_view>{"desktop"});
  // Curl can add `Expect: 100-continue` by itself, which would cost a round trip before the body.
  EXPECT_FALSE(seen[0].headers.contains("expect"));
}

// The node sees every request's head line for line as it has always been sent: the client's agent
// and curl's "Accept" first, then the default headers, then the request's own, then what the body
// adds; a request naming "User-Agent" or "Accept" itself sends only its own, where it put it. The
// requests follow each other on the same handles, so what one leaves behind is covered too.
TEST(HttpClient, RequestHeadsArriveLineForLine) {
  struct Case {
    const char* what;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::variant<std::string, int> body;  // an int: a stream of that many bytes, size not announced
    std::vector<std::string> lines;       // what the node sees after the Host line
  };
  // The cases run in this order on one client, so unlike shapes follow each other. A body of known
  // length puts `Content-Length` last, while a stream's `Transfer-Encoding` stands ahead of the
  // default headers. GET and HEAD carry no length line, but an empty DELETE says `Content-Length:
  // 0`. A named `Accept` with an empty value still replaces curl's own and goes out as an empty
  // header.
  const std::vector<Case> cases = {
      {"plain get", "GET", {{"Authorization", "Bearer abc"}}, std::string(),
       {"User-Agent: q7-desktop/0.1.0", "Accept: */*", "x-ostrel-client: desktop", "Authorization: Bearer abc"}},
      {"get naming its agent", "GET", {{"x-a", "1"}, {"user-agent", "probe/1"}}, std::string(),
       {"Accept: */*", "x-ostrel-client: desktop", "x-a: 1", "user-agent: probe/1"}},
      {"get naming what it accepts", "GET", {{"ACCEPT", "application/json"}}, std::string(),
       {"User-Agent: q7-desktop/0.1.0", "x-ostrel-client: desktop", "ACCEPT: application/json"}},
      {"get accepting nothing named", "GET", {{"Accept", ""}}, std::string(),
       {"User-Agent: q7-desktop/0.1.0", "x-ostrel-client: desktop", "Accept: "}},
      {"plain get again", "GET", {}, std::string(),
       {"User-Agent: q7-desktop/0.1.0", "Accept: */*", "x-ostrel-client: desktop"}},
      {"head", "HEAD", {{"x-b", "2"}}, std::string(),
       {"User-Agent: q7-desktop/0.1.0", "Accept: */*", "x-ostrel-client: desktop", "x-b: 2"}},
      {"delete", "DELETE", {}, std::string(),
       {"User-Agent: q7-desktop/0.1.0", "Accept: */*", "x-ostrel-client: desktop", "Content-Length: 0"}},
      {"post", "POST", {{"Content-Type", "application/json"}}, std::string("{}"),
       {"User-Agent: q7-desktop/0.1.0", "Accept: */*", "x-ostrel-client: desktop", "Content-Type: application/json",
        "Content-Length: 2"}},
      {"streamed put", "PUT", {{"x-c", "3"}}, 5,
       {"User-Agent: q7-desktop/0.1.0", "Accept: */*", "Transfer-Encoding: chunked", "x-ostrel-client: desktop",
        "x-c: 3"}},
      {"get after the stream", "GET", {{"x-d", "4"}}, std::string(),
       {"User-Agent: q7-desktop/0.1.0", "Accept: */*", "x-ostrel-client: desktop", "x-d: 4"}},
      {"get with a default replaced", "GET", {{"X-Ostrel-Client", "other"}, {"Accept", "*/*"}}, std::string(),
       {"User-Agent: q7-desktop/0.1.0", "X-Ostrel-Client: other", "Accept: */*"}},
  };
  SimNode node;
  node.on("*", "/head", [](const SimRequest&) { return SimResponse::text(200, "ok"); });
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Forgets the requests recorded so far, so the size check below counts just this case's
    // request. Routes survive it.
    node.clear();
    ClientRequest r = get(node.url("/head?q=1"));
    r.method = c.method;
    for (const auto& [name, value] : c.headers) r.headers.add(name, value);
    if (const int* streamed = std::get_if<int>(&c.body)) {
      // The 5 bytes leave as pieces of 2, 2 and 1, with no size announced, which is what brings in
      // the `Transfer-Encoding` line.
      r.body = BodyStreamPtr(std::make_shared<PatternStream>(*streamed, 2, false));
    } else {
      r.body = std::get<std::string>(c.body);
    }
    auto answer = run_sync(client->send(std::move(r)));
    ASSERT_TRUE(answer) << answer.error().message;
    auto seen = node.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, "/head?q=1");
    std::vector<std::string> lines;
    // Rebuilds the lines from the node's record, which keeps the order and the spelling of names;
    // both are part of what is compared. An empty value yields a line ending in a colon and a
    // blank.
    for (const Header& h : seen[0].headers) lines.push_back(h.name + ": " + h.value);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Host: " + node.url("").substr(std::string_view("http://").size()));
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(HttpClient, RequestHeaderReplacesDefaultOfTheSameName) {
  SimNode node;
  auto client = make_client();
  ClientRequest r = get(node.url("/any"));
  // Differs from the default `x-ostrel-client` in case alone, so the replacement has to match
  // names without regard to case.
  r.headers.add("X-Ostrel-Client", "other");
  r.headers.add("User-Agent", "probe/1");
  r.headers.add("x-empty", "");
  auto answer = run_sync(client->send(std::move(r)));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 404);  // no route: the node's own answer

  auto seen = node.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.get_all("x-ostrel-client"), std::vector<std::string_view>{"other"});
  EXPECT_EQ(seen[0].header("user-agent"), "probe/1");
  // `header()` gives an optional, so this fails when the header is missing as well as when its
  // value is not empty. A header with an empty value must still be sent.
  EXPECT_EQ(seen[0].header("x-empty"), "");
}

// Transfers reuse what earlier ones leave behind (the handle, a plain GET's options, the header
// list of the same lines): a token, header, method, body or time limit of one request never goes out
// with the next, whatever shapes follow each other on the same handle.
TEST(HttpClient, NothingOfOneRequestGoesOutWithTheNext) {
  struct Step {
    const char* what;
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::chrono::milliseconds> total_timeout;
  };
  using Lines = std::vector<std::pair<std::string, std::string>>;
  const Lines none;
  const Lines token_one{{"authorization", "Bearer one"}};
  const Lines token_and_note{{"authorization", "Bearer one"}, {"x-note", "n"}};
  // The order matters, since each step is a chance for the one before to leak. The same header
  // lines come twice in a row and are followed by a different token, so a kept list must be reused
  // for equal lines yet replaced when a value changes.
  const std::vector<Step> steps = {
      {"a write with a token", "PUT", "/any", "x", {{"authorization", "Bearer one"}, {"user-agent", "first/1"}},
       std::nullopt},
      {"a plain GET", "GET", "/any", "", none, std::nullopt},
      {"a GET with a token and a note", "GET", "/any", "", token_and_note, std::nullopt},
      {"the same lines again", "GET", "/any", "", token_and_note, std::nullopt},
      {"another token", "GET", "/any", "", {{"authorization", "Bearer two"}}, std::nullopt},
      {"a GET with a time limit", "GET", "/any", "", none, 100ms},
      {"a slower GET without one", "GET", "/slow", "", none, std::nullopt},
      {"HEAD", "HEAD", "/any", "", none, std::nullopt},
      {"a GET after HEAD", "GET", "/any", "", none, std::nullopt},
      {"DELETE", "DELETE", "/any", "", none, std::nullopt},
      {"a GET after DELETE", "GET", "/any", "", token_one, std::nullopt},
      {"POST", "POST", "/any", "body", none, std::nullopt},
      {"a plain GET at the end", "GET", "/any", "", none, std::nullopt},
  };
  SimNode node;
  // The answer repeats the method, so the caller's result also shows which method reached the
  // node.
  node.on("*", "/any", [](const SimRequest& r) { return SimResponse::text(200, r.method); });
  node.on("GET", "/slow", [](const SimRequest& r) {
    SimResponse answer = SimResponse::text(200, r.method);
    // Longer than the 100ms limit of the step before. If that limit stayed on the handle, this
    // read would time out at 100ms instead of being answered at 300ms.
    answer.delay = 300ms;
    return answer;
  });
  auto client = make_client();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    node.clear();
    ClientRequest r = get(node.url(step.path));
    r.method = step.method;
    r.body = step.body;
    for (const auto& [name, value] : step.headers) r.headers.add(name, value);
    r.total_timeout = step.total_timeout;
    auto answer = run_sync(client->send(std::move(r)));
    ASSERT_TRUE(answer) << answer.error().message;
    // An answer to HEAD has no body, although the route supplies one.
    EXPECT_EQ(answer->body, step.method == "HEAD" ? "" : step.method);

    auto seen = node.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, step.method);
    EXPECT_EQ(seen[0].body, step.body);
    // These stay unset unless the step names them, and an unset optional matches only a missing
    // header. A token left over from an earlier step therefore fails the comparison.
    std::optional<std::string> token;
    std::optional<std::string> note;
    // Starts as the client's own agent and is replaced when the step names one, as the first step
    // does with `first/1`; the step after it must be back to the client's.
    std::string agent(kAgent);
    for (const auto& [name, value] : step.headers) {
      if (name == "authorization") token = value;
      if (name == "x-note") note = value;
      if (name == "user-agent") agent = value;
    }
    EXPECT_EQ(seen[0].headers.get("authorization"), token);
    EXPECT_EQ(seen[0].headers.get("x-note"), note);
    EXPECT_EQ(seen[0].header("user-agent"), agent);
    EXPECT_EQ(seen[0].headers.get_all("x-ostrel-client"), std::vector<std::string_view>{"desktop"});
    EXPECT_FALSE(seen[0].headers.contains("expect"));
  }
  // The reads share one connection; each write went on one of its own.
  const auto writes = std::count_if(steps.begin(), steps.end(),
                                    [](const Step& s) { return s.method != "GET" && s.method != "HEAD"; });
  // The writes are PUT, DELETE and POST, so 1 + 3 = 4 connections are expected. As the PUT comes
  // first, this also shows that the GET after it did not take over the PUT's connection.
  EXPECT_EQ(node.connections_accepted(), 1u + static_cast<std::uint64_t>(writes));
}

TEST(HttpClient, HeaderWithLineBreakIsRefusedBeforeSending) {
  SimNode node;
  auto client = make_client();
  ClientRequest r = get(node.url("/any"));
  // Written out as given, this value would end its line early and add a second header named
  // `x-injected`. The request must be refused locally, which the untouched request count confirms.
  r.headers.add("x-note", "a\r\nx-injected: 1");
  auto answer = run_sync(client->send(std::move(r)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ClientErrorKind::NotSent);
  EXPECT_EQ(node.request_count(), 0u);
}

// Methods and header names are tokens: one holding a blank, a control or non-ASCII byte or a
// delimiter never leaves; one made of every other visible character arrives as given.
TEST(HttpClient, MethodsAndHeaderNamesMustBeTokens) {
  SimNode node;
  node.on("GET", "/any", [](const SimRequest& r) {
    // Echoes the value of the odd header name, or `missing`, so the accepted case is proven by
    // what arrived and not merely by a successful answer.
    return SimResponse::text(200, std::string(r.header("x-a!#$%&'*+.^_`|~0Z").value_or("missing")));
  });
  auto client = make_client();
  struct Case {
    std::string method;
    std::string header;
  };
  // Each entry has one bad part, the method or the header name, and an empty one counts as bad.
  // The name with a NUL inside is built with an explicit length of 3; from a plain literal the
  // string would stop at the NUL and become the valid name `x`.
  const Case refused[] = {
      {"GE T", "x-note"}, {"GET/", "x-note"},   {"", "x-note"},         {"G\"ET", "x-note"},
      {"GET", "x note"},  {"GET", "x:note"},    {"GET", "x(note"},      {"GET", ""},
      {"GET", "x\x7fno"}, {"GET", "\xd1\x8b"}, {"GET", std::string("x\0n", 3)}, {"GET", "x{note}"},
      {"GET", "x@note"},  {"GET", "x\tnote"},  {"GET", "x=note"},      {"GET", "[x]"},
  };
  for (const Case& c : refused) {
    ClientRequest r = get(node.url("/any"));
    r.method = c.method;
    r.headers.add(c.header, "1");
    auto answer = run_sync(client->send(std::move(r)));
    ASSERT_FALSE(answer) << c.method << " " << c.header;
    EXPECT_EQ(answer.error().kind, ClientErrorKind::NotSent) << c.method << " " << c.header;
  }
  // One check after the loop covers the 16 refusals: none of them may have reached the node.
  EXPECT_EQ(node.request_count(), 0u);

  ClientRequest r = get(node.url("/any"));
  r.headers.add("x-a!#$%&'*+.^_`|~0Z", "every token character");
  auto answer = run_sync(client->send(std::move(r)));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "every token character");
}

TEST(HttpClient, MethodsAndBodiesArriveAsSent) {
  struct Case {
    std::string method;
    std::string body;
  };
  std::string binary = pattern_bytes(7, 100000);
  // A NUL near the start shows a body cut at a terminator: only 10 of the 100000 bytes would
  // arrive.
  binary[10] = '\0';
  const std::vector<Case> cases = {
      {"POST", binary}, {"PUT", "{\"a\":1}"}, {"PATCH", "x"}, {"DELETE", ""}, {"GET", ""}, {"POST", ""},
  };
  SimNode node;
  node.on("*", "/echo", [](const SimRequest& r) { return SimResponse::text(200, r.method + ":" + r.body); });
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    node.clear();
    ClientRequest r = get(node.url("/echo"));
    r.method = c.method;
    r.body = c.body;
    auto answer = run_sync(client->send(std::move(r)));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, c.method + ":" + c.body);
    auto seen = node.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].body, c.body);
    // A GET without a body sends no length, while the other methods must state one even for an
    // empty body: `0` for the empty DELETE and POST.
    if (c.method != "GET") {
      EXPECT_EQ(seen[0].header("content-length"), std::to_string(c.body.size()));
    }
    // Curl labels a POST body as form data unless told otherwise; the client must not let a type
    // through that the caller did not set.
    EXPECT_FALSE(seen[0].headers.contains("content-type"));
  }
}

TEST(HttpClient, StreamedUploadOfSeveralMebibytesArrivesWhole) {
  // Not a multiple of the piece size: 5 MiB is 80 pieces of 64 KiB, and the 123 bytes over make a
  // short 81st.
  constexpr std::uint64_t kTotal = 5 * 1024 * 1024 + 123;
  SimNode node;
  node.on("PUT", "/upload",
          [](const SimRequest& r) { return SimResponse::text(201, std::to_string(r.body.size())); });
  auto client = make_client();
  // The same upload is made both ways on one client, so the chunked one must leave nothing behind
  // that disturbs the one with a length.
  for (bool announce : {false, true}) {
    SCOPED_TRACE(announce ? "length announced" : "chunked");
    node.clear();
    ClientRequest r = get(node.url("/upload"));
    r.method = "PUT";
    r.body = BodyStreamPtr(std::make_shared<PatternStream>(kTotal, 64 * 1024, announce));
    auto answer = run_sync(client->send(std::move(r)));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 201);
    auto seen = node.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Compared inside `EXPECT_TRUE` so that a mismatch prints the size alone; `EXPECT_EQ` would
    // print megabytes of both bodies.
    EXPECT_TRUE(seen[0].body == pattern_bytes(0, kTotal))
        << "body differs, " << seen[0].body.size() << " bytes";
    if (announce) {
      EXPECT_EQ(seen[0].header("content-length"), std::to_string(kTotal));
    } else {
      EXPECT_EQ(seen[0].header("transfer-encoding"), "chunked");
    }
  }
}

TEST(HttpClient, StreamThatBreaksFailsTheRequest) {
  SimNode node;
  auto client = make_client();
  ClientRequest r = get(node.url("/upload"));
  r.method = "POST";
  // A 1 MiB stream that breaks after 256 KiB, when four pieces have been handed out and the
  // request is already under way.
  r.body = BodyStreamPtr(std::make_shared<PatternStream>(1 << 20, 64 * 1024, false, 256 * 1024));
  auto answer = run_sync(client->send(std::move(r)));
  ASSERT_FALSE(answer);
  // A broken body is a failure and not a cancellation, and the text given by the stream must reach
  // the caller so that the cause can be seen.
  EXPECT_NE(answer.error().kind, ClientErrorKind::Cancelled);
  EXPECT_NE(answer.error().message.find("disk went away"), std::string::npos) << answer.error().message;
  EXPECT_EQ(node.request_count(), 0u);  // the node never saw a whole request
}

TEST(HttpClient, FileRangeIsSentAsTheBody) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "http_client_file_range";
  // Accepts a directory that already exists, and opening the file for output truncates it, so what
  // an earlier run left does not matter.
  std::filesystem::create_directories(dir);
  auto path = dir / "body.bin";
  const std::string content = pattern_bytes(0, 300000);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the client opens it.
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  SimNode node;
  auto client = make_client();
  struct Case {
    std::uint64_t offset;
    std::optional<std::uint64_t> length;
  };
  // The whole file, 5000 bytes from the inside, and the last byte alone (300000 - 299999 = 1). A
  // missing length means up to the end of the file.
  for (Case c : {Case{0, std::nullopt}, Case{1000, 5000}, Case{299999, std::nullopt}}) {
    node.clear();
    ClientRequest r = get(node.url("/file"));
    r.method = "PUT";
    r.body = FileBody{path, c.offset, c.length};
    auto answer = run_sync(client->send(std::move(r)));
    ASSERT_TRUE(answer) << answer.error().message;
    auto seen = node.requests();
    ASSERT_EQ(seen.size(), 1u);
    // `npos` stands in for the missing length, as `substr` then also runs to the end. No route is
    // registered here: the node records the body whatever it answers.
    EXPECT_TRUE(seen[0].body == content.substr(c.offset, c.length.value_or(std::string::npos)));
  }
  ClientRequest outside = get(node.url("/file"));
  outside.method = "PUT";
  // The range would end at 299000 + 5000 = 304000, past the 300000 bytes of the file. It must be
  // refused before anything is sent, not shortened to the 1000 bytes that exist.
  outside.body = FileBody{path, 299000, 5000};
  auto refused = run_sync(client->send(std::move(outside)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientErrorKind::NotSent);
  std::filesystem::remove_all(dir);
}

// Opens a patterned answer of `total` bytes and reads it slower than the node sends; the bytes read.
Task<std::uint64_t> read_slowly(std::shared_ptr<HttpClient> client, std::string url, std::uint64_t total) {
  // The parameters are taken by value, so they live in the coroutine's frame and stay valid across
  // the suspensions below.
  auto opened = co_await client->open(get(std::move(url)));
  EXPECT_TRUE(opened);
  // A return of 0 also fails the caller's comparison with the expected total.
  if (!opened) co_return 0;
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->body->size_hint(), total);
  std::uint64_t offset = 0;
  // Gathers the comparison over the whole body, so a wrong byte is reported once and not again for
  // the pieces after it.
  bool intact = true;
  co_await sleep_for(200ms);  // let the node run ahead of us
  for (int n = 0;; ++n) {
    auto piece = co_await opened->body->next();
    EXPECT_TRUE(piece) << piece.error();
    // Stops on an error as well as at the regular end. After an error the offset falls short of
    // the total, which the caller notices.
    if (!piece || !*piece) break;
    // Each piece is compared with the pattern at its own offset, which catches lost, repeated or
    // swapped pieces as well as damaged ones. After the first mismatch the comparison is skipped.
    intact = intact && **piece == pattern_bytes(offset, (*piece)->size());
    offset += (*piece)->size();
    // A pause on the first piece and on every eighth after it keeps the reader behind the node
    // without making the test long.
    if (n % 8 == 0) co_await sleep_for(1ms);
  }
  EXPECT_TRUE(intact);
  co_return offset;
}

TEST(HttpClient, SlowReaderGetsTheWholeBodyWithBoundedBuffering) {
  constexpr std::uint64_t kTotal = 8 * 1024 * 1024;
  SimNode node;
  node.on("GET", "/big", [](const SimRequest&) { return SimResponse::pattern(kTotal); });
  auto client = make_client();
  auto received = run_sync(read_slowly(client, node.url("/big"), kTotal));
  EXPECT_EQ(received, kTotal);
  auto stats = client->stats();
  // Guards the upper bound below, which would also hold if the client had recorded no buffering at
  // all.
  EXPECT_GT(stats.max_stream_buffered, 0u);
  // One network read may land on top of a full buffer before the transfer pauses.
  EXPECT_LE(stats.max_stream_buffered, kStreamAheadLimit + 64 * 1024);
  // A body read to its end must leave no transfer registered.
  EXPECT_EQ(stats.transfers, 0u);
}

TEST(HttpClient, RefusedConnectionIsNotSent) {
  auto client = make_client();
  // Held without listening: connections are refused, and no other test can take the port meanwhile.
  q7::test::PortHolder nobody(0, false);
  ASSERT_TRUE(nobody.ok());
  auto r = run_sync(client->send(get("http://127.0.0.1:" + std::to_string(nobody.port()) + "/x")));
  ASSERT_FALSE(r);
  // Since no connection was made, the node cannot have acted on the request. The error has to say
  // so, both by its kind and through `never_sent()`, and must not pass for a time-out.
  EXPECT_EQ(r.error().kind, ClientErrorKind::NotSent);
  EXPECT_TRUE(r.error().never_sent());
  EXPECT_FALSE(r.error().timed_out);
  EXPECT_FALSE(r.error().message.empty());
}

TEST(HttpClient, NodeRefusingConnectionsIsNotSentUntilReset) {
  SimNode node;
  node.on("GET", "/ok", [](const SimRequest&) { return SimResponse::text(200, "ok"); });
  auto client = make_client();
  ASSERT_TRUE(run_sync(client->send(get(node.url("/ok")))));  // leaves a pooled connection behind

  node.refuse_connections();
  // The client still holds the connection from the first request. Finding it useless must lead to
  // a new attempt, and the refusal of that one decides the result: `NotSent`, not `Failed`.
  auto refused = run_sync(client->send(get(node.url("/ok"))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientErrorKind::NotSent) << refused.error().message;

  // Ends the refusals but keeps the routes, so `/ok` answers as before.
  node.reset();
  auto again = run_sync(client->send(get(node.url("/ok"))));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->body, "ok");
}

TEST(HttpClient, AnswerCutShortIsFailed) {
  SimNode node;
  node.on("GET", "/doc", [](const SimRequest&) { return SimResponse::text(200, std::string(10000, 'd')); });
  node.close_mid_answer();
  auto client = make_client();

  auto whole = run_sync(client->send(get(node.url("/doc"))));
  ASSERT_FALSE(whole);
  // `Failed` and not `NotSent`: the node had the request and began to answer, so it may have acted
  // on it.
  EXPECT_EQ(whole.error().kind, ClientErrorKind::Failed);
  EXPECT_FALSE(whole.error().timed_out);

  // The lambda is called on the spot, and its closure lives until this full statement ends. As
  // `run_sync()` blocks until the coroutine is done, the captured references stay valid
  // throughout.
  auto streamed = run_sync([&]() -> Task<std::expected<std::string, std::string>> {
    auto opened = co_await client->open(get(node.url("/doc")));
    if (!opened) co_return std::unexpected(opened.error().message);
    // The headers arrived whole, so opening succeeds with status 200 and the cut shows only while
    // the body is read. A caller of `open()` therefore must not take the status as proof of a
    // whole answer.
    EXPECT_EQ(opened->status, 200);
    co_return co_await read_all(*opened->body, 1 << 20);
  }());
  EXPECT_FALSE(streamed);
}

TEST(HttpClient, SilenceLongerThanTheReadTimeoutFails) {
  struct Case {
    const char* name;
    SimResponse answer;
  };
  // Both answers are silent for 3s, ten times the read time-out set below: one before its headers,
  // the other after its first 64 KiB. The limit has to apply in both phases.
  SimResponse late = SimResponse::text(200, "late");
  late.delay = 3s;
  SimResponse stalls = SimResponse::pattern(1 << 20, 64 * 1024);
  stalls.chunk_pause = 3s;
  const std::vector<Case> cases = {{"before the headers", late}, {"inside the body", stalls}};

  auto settings = node_settings();
  settings.read_timeout = 300ms;
  auto client = make_client(settings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimNode node;
    node.on("GET", "/slow", [answer = c.answer](const SimRequest&) { return answer; });
    auto r = run_sync(client->send(get(node.url("/slow"))));
    ASSERT_FALSE(r);
    // The request had gone out before the silence began, so the error is `Failed` with `timed_out`
    // set, not `NotSent`.
    EXPECT_EQ(r.error().kind, ClientErrorKind::Failed);
    EXPECT_TRUE(r.error().timed_out);
  }
}

TEST(HttpClient, SlowReaderIsNotTakenForASilentNode) {
  SimNode node;
  node.on("GET", "/big", [](const SimRequest&) { return SimResponse::pattern(2 * 1024 * 1024); });
  auto settings = node_settings();
  // Shorter than the 800ms the reader waits below. Time in which the transfer is paused for its
  // own reader must not count as silence of the node.
  settings.read_timeout = 300ms;
  auto client = make_client(settings);
  auto body = run_sync([&]() -> Task<std::expected<std::string, std::string>> {
    auto opened = co_await client->open(get(node.url("/big")));
    if (!opened) co_return std::unexpected(opened.error().message);
    co_await sleep_for(800ms);  // the transfer waits for us, paused
    co_return co_await read_all(*opened->body, 4 * 1024 * 1024);
  }());
  ASSERT_TRUE(body) << body.error();
  EXPECT_TRUE(*body == pattern_bytes(0, 2 * 1024 * 1024));
}

TEST(HttpClient, RedirectIsHandedBackNotFollowed) {
  SimNode node;
  node.on("GET", "/from", [](const SimRequest&) {
    SimResponse r = SimResponse::text(302, "");
    r.headers.add("Location", "/to");
    return r;
  });
  // This route exists so that a followed redirect would show as status 200 with `followed`, and as
  // a second request in the count.
  node.on("GET", "/to", [](const SimRequest&) { return SimResponse::text(200, "followed"); });
  auto client = make_client();
  ClientRequest r = get(node.url("/from"));
  r.headers.add("authorization", "Bearer secret");
  auto answer = run_sync(client->send(std::move(r)));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->headers.get("location"), "/to");
  // With one request at the node, the caller's token went nowhere but to the URL it was meant for.
  EXPECT_EQ(node.request_count(), 1u);
}

TEST(HttpClient, PathIsSentAsGivenOnlyWhenAsked) {
  SimNode node;
  for (bool as_is : {false, true}) {
    // The choice belongs to the client's settings and not to a request, so each value needs a
    // client of its own.
    auto settings = node_settings();
    settings.path_as_is = as_is;
    auto client = make_client(settings);
    node.clear();
    ASSERT_TRUE(run_sync(client->send(get(node.url("/a/../b")))));
    auto seen = node.requests();
    ASSERT_EQ(seen.size(), 1u);
    // By default curl resolves the dot segments and sends `/b`; with `path_as_is` the path goes
    // out unchanged.
    EXPECT_EQ(seen[0].target, as_is ? "/a/../b" : "/b");
  }
}

// A URL reaches the node as curl reads it from text, whatever its shape: plain ones are handed to curl
// already parsed (the node's part parsed once), every other goes as text. Alternating the two on the
// same handles, and two nodes on one thread, leaves nothing of one request's URL in the next.
TEST(HttpClient, TargetsArriveAsCurlReadsThemFromText) {
  struct Case {
    std::string_view target;
    std::string_view seen;  // as the node sees it
  };
  // Dot segments are resolved in the path but not after a `?`, and `%2e%2e` is not taken for one.
  // An empty query keeps its `?`, a fragment is dropped, and bytes beyond ASCII are
  // percent-encoded in lower-case hex, as in `%c3%bc`.
  const std::vector<Case> cases{
      {"/v1/sync/cursor?deviceId=bench-device", "/v1/sync/cursor?deviceId=bench-device"},
      {"/a/./b", "/a/b"},
      {"/v1/me", "/v1/me"},
      {"/a/../b", "/b"},
      {"/", "/"},
      {"/a/b/..", "/a/"},
      {"/a/b/.", "/a/b/"},
      {"/a/b/.?x", "/a/b/?x"},
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},
      {"/a//b", "/a//b"},
      {"/a/b?", "/a/b?"},
      {"/a/b??x=/..", "/a/b??x=/.."},
      {"/a/b?x=1&y=2#frag", "/a/b?x=1&y=2"},
      {"/a/b#frag", "/a/b"},
      {"/a%20b", "/a%20b"},
      {"/a/b%2F..", "/a/b%2F.."},
      {"/a/b?q=%2Fx", "/a/b?q=%2Fx"},
      {"/a/\xc3\xbc", "/a/%c3%bc"},
      {"/a:b@c!$&'()*+,;=", "/a:b@c!$&'()*+,;="},
      {"/a/b?c=:@/?", "/a/b?c=:@/?"},
      {"/a/~x_-.y/.hidden/..b", "/a/~x_-.y/.hidden/..b"},
      {"/A/B?C=D", "/A/B?C=D"},
  };
  SimNode one;
  SimNode two;
  auto client = make_client();
  // The second round meets handles that have already served the whole list, so leftovers of later
  // cases can show in earlier ones too.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      // Each target goes to both nodes in turn. A node part kept from the other one would send the
      // request to the wrong node or with the wrong Host line.
      for (SimNode* node : {&one, &two}) {
        node->clear();
        auto r = run_sync(client->send(get(node->url("") + std::string(c.target))));
        ASSERT_TRUE(r) << c.target << ": " << r.error().message;
        auto seen = node->requests();
        ASSERT_EQ(seen.size(), 1u) << c.target;
        EXPECT_EQ(seen[0].target, c.seen) << c.target;
        EXPECT_EQ(seen[0].header("host"), node->url("").substr(std::string_view("http://").size())) << c.target;
      }
    }
  }
}

TEST(HttpClient, CancellingTheCallerRemovesTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  SimNode node;
  node.delay(5s);
  auto client = make_client();
  auto winner = run_sync([&]() -> Task<std::size_t> {
    // When the sleep ends first, `||` cancels the send and waits for it to finish before
    // returning; index 1 names the sleep as the winner.
    auto r = co_await (client->send(get(node.url("/slow"))) || sleep_for(100ms));
    co_return r.index();
  }());
  EXPECT_EQ(winner, 1u);
  // Read without any waiting: the transfer must already be gone when the cancelled call has
  // returned, and not at some later time.
  EXPECT_EQ(client->stats().transfers, 0u);
}

TEST(HttpClient, CancellingAReadRemovesTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  SimNode node;
  node.on("GET", "/drip", [](const SimRequest&) {
    // Pieces of 1000 bytes with 5s between them: the first can be read at once, and the next read
    // is certain to be still waiting when it is cancelled.
    SimResponse r = SimResponse::pattern(1 << 20, 1000);
    r.chunk_pause = 5s;
    return r;
  });
  auto client = make_client();
  run_sync([&]() -> Task<void> {
    auto opened = co_await client->open(get(node.url("/drip")));
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto first = co_await opened->body->next();  // the first piece comes at once
    EXPECT_TRUE(first && *first);
    auto r = co_await (opened->body->next() || sleep_for(100ms));
    EXPECT_EQ(r.index(), 1u);
    // Checked while `opened` is still alive, so it is the cancelled read that removed the transfer
    // and not the destruction of the body.
    EXPECT_EQ(client->stats().transfers, 0u);
  }());
}

TEST(HttpClient, DroppingTheBodyRemovesTheTransfer) {
  SimNode node;
  node.on("GET", "/drip", [](const SimRequest&) {
    SimResponse r = SimResponse::pattern(1 << 20, 1000);
    r.chunk_pause = 5s;
    return r;
  });
  auto client = make_client();
  run_sync([&]() -> Task<void> {
    auto opened = co_await client->open(get(node.url("/drip")));
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    // An opened answer that has not been read to its end counts as one transfer.
    EXPECT_EQ(client->stats().transfers, 1u);
    opened->body.reset();
    // Dropping the body gives nothing to wait on, so the count is polled for up to 200 x 10ms =
    // 2s. That is less than the 5s pause between pieces, so the removal cannot have waited for
    // more data.
    for (int i = 0; i < 200 && client->stats().transfers != 0; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(client->stats().transfers, 0u);
  }());
}

TEST(HttpClient, ManyConcurrentRequestsAllComplete) {
  constexpr int kCount = 64;
  SimNode node;
  node.on("GET", "/item/{id}",
          [](const SimRequest& r) { return SimResponse::text(200, "item " + r.params.at("id")); });
  auto client = make_client();
  asio::io_context io;
  std::vector<std::string> bodies(kCount);
  int done = 0;
  for (int i = 0; i < kCount; ++i) {
    // `co_spawn` gets the lambda itself and keeps the closure for as long as the coroutine runs;
    // calling it here would leave the coroutine with a dead closure. `i` is copied because the
    // loop changes it before the coroutine reads it.
    asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          auto r = co_await client->send(get(node.url("/item/" + std::to_string(i))));
          // A failed request leaves its string empty, which the comparison with `item N` then
          // catches by number.
          if (r) bodies[static_cast<std::size_t>(i)] = r->body;
          // The coroutines run on the one thread that calls `io.run()`, so the counter needs no
          // lock.
          ++done;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  // Returns once the 64 coroutines have ended, since each counts as outstanding work. An exception
  // from one is rethrown out of this call by the completion handler.
  io.run();
  EXPECT_EQ(done, kCount);
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(bodies[static_cast<std::size_t>(i)], "item " + std::to_string(i));
  EXPECT_EQ(node.request_count(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(client->stats().transfers, 0u);
}

TEST(HttpClient, SequentialRequestsShareOneConnection) {
  SimNode node;
  node.on("GET", "/ping", [](const SimRequest&) { return SimResponse::text(200, "pong"); });
  auto client = make_client();
  // `run_sync()` finishes one request before the next begins, so a single pooled connection is
  // enough.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run_sync(client->send(get(node.url("/ping")))));
  EXPECT_EQ(node.connections_accepted(), 1u);
}

TEST(HttpClient, ConnectionsOfABurstStayForTheNextBurst) {
  constexpr int kBurst = 8;
  SimNode node;
  node.on("GET", "/item", [](const SimRequest&) { return SimResponse::text(200, "item"); });
  // The calls of a burst are all out at once, each on a connection of its own.
  node.delay(50ms);
  auto client = make_client();
  // Starts 8 overlapping requests and returns when they are done. It has its own `io_context`
  // because one that has run out of work would need a restart before being run again.
  auto burst = [&] {
    asio::io_context io;
    int ok = 0;
    for (int i = 0; i < kBurst; ++i) {
      asio::co_spawn(
          io,
          [&]() -> Task<void> {
            if (auto r = co_await client->send(get(node.url("/item"))); r && r->status == 200) ++ok;
          },
          [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
          });
    }
    io.run();
    EXPECT_EQ(ok, kBurst);
  };
  burst();
  // The 50ms delay keeps the 8 requests open together, so the first burst needs 8 connections.
  ASSERT_EQ(node.connections_accepted(), static_cast<std::uint64_t>(kBurst));
  // The calls thin out to one at a time for a while, then the next burst comes.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_sync(client->send(get(node.url("/item")))));
  burst();
  // Still 8 in total: neither the pause in traffic nor the three single requests may make the
  // client give up idle connections.
  EXPECT_EQ(node.connections_accepted(), static_cast<std::uint64_t>(kBurst));
}

TEST(HttpClient, ClosingTheClientCancelsWhatIsOutstanding) {
  SimNode node;
  node.delay(5s);
  auto client = make_client();
  asio::io_context io;
  // Keeps `run()` from returning on the other thread before the request has been started.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::promise<std::expected<ClientResponse, ClientError>> result;
  asio::co_spawn(io, client->send(get(node.url("/slow"))),
                 [&](std::exception_ptr, std::expected<ClientResponse, ClientError> r) {
                   result.set_value(std::move(r));
                 });
  // The request must have reached the node before the client goes; otherwise the test would not
  // cover a request that is waiting for its answer.
  ASSERT_TRUE(node.wait_requests(1, 5s));
  client.reset();
  // Blocks until the completion handler has run on the other thread; the answer itself would take
  // 5s.
  auto r = result.get_future().get();
  // Has to go before the join: while the guard is held, `run()` does not return and `join()` would
  // wait for ever.
  guard.reset();
  runner.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClientErrorKind::Cancelled);
}

// A caller on a lane has its transfers driven by the lane's own loop: the same answers, time-outs,
// back-pressure and cancellations as through the transfer thread.
class HttpClientOnALane : public ::testing::Test, protected q7::test::OnOneLane {};

TEST_F(HttpClientOnALane, AnswersWholeAndStreamedAndUploadsArriveWhole) {
  constexpr std::uint64_t kBig = 8 * 1024 * 1024;
  constexpr std::uint64_t kUpload = 5 * 1024 * 1024 + 123;
  SimNode node;
  node.on("GET", "/ping", [](const SimRequest&) { return SimResponse::text(200, "pong"); });
  node.on("GET", "/big", [](const SimRequest&) { return SimResponse::pattern(kBig); });
  node.on("PUT", "/upload",
          [](const SimRequest& r) { return SimResponse::text(201, std::to_string(r.body.size())); });
  auto client = make_client();

  for (int i = 0; i < 3; ++i) {
    auto r = on_lane(client->send(get(node.url("/ping"))));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "pong");
  }
  // The lane's requests follow each other and must share one connection, as they do away from a
  // lane.
  EXPECT_EQ(node.connections_accepted(), 1u);

  // A large answer read slowly: the transfer pauses and resumes, and every byte arrives.
  auto received = on_lane(read_slowly(client, node.url("/big"), kBig));
  EXPECT_EQ(received, kBig);
  EXPECT_LE(client->stats().max_stream_buffered, kStreamAheadLimit + 64 * 1024);

  ClientRequest up = get(node.url("/upload"));
  up.method = "PUT";
  up.body = BodyStreamPtr(std::make_shared<PatternStream>(kUpload, 64 * 1024, false));
  auto uploaded = on_lane(client->send(std::move(up)));
  ASSERT_TRUE(uploaded) << uploaded.error().message;
  // The route answers with the number of bytes it received, so equality shows that the stream
  // arrived at its full length.
  EXPECT_EQ(uploaded->body, std::to_string(kUpload));

  // Many at once from the one lane.
  auto all = on_lane([&]() -> Task<int> {
    using namespace asio::experimental::awaitable_operators;
    auto a = client->send(get(node.url("/ping")));
    auto b = client->send(get(node.url("/ping")));
    auto c = client->send(get(node.url("/ping")));
    // Awaitables can be moved but not copied, hence the moves. `&&` runs the three together and
    // returns when the last is done, and each success adds one to the sum.
    auto [ra, rb, rc] = co_await (std::move(a) && std::move(b) && std::move(c));
    co_return (ra ? 1 : 0) + (rb ? 1 : 0) + (rc ? 1 : 0);
  }());
  EXPECT_EQ(all, 3);
  EXPECT_EQ(client->stats().transfers, 0u);
}

TEST_F(HttpClientOnALane, SilenceTimesOutAndCancellingRemovesTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  SimNode node;
  SimResponse late = SimResponse::text(200, "late");
  late.delay = 3s;
  node.on("GET", "/late", [late](const SimRequest&) { return late; });
  auto settings = node_settings();
  settings.read_timeout = 300ms;
  auto client = make_client(settings);

  auto timed_out = on_lane(client->send(get(node.url("/late"))));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().timed_out);

  auto winner = on_lane([&]() -> Task<std::size_t> {
    // The 100ms sleep ends before the 300ms read time-out, so here it is the cancellation that
    // removes the transfer.
    auto r = co_await (client->send(get(node.url("/late"))) || sleep_for(100ms));
    co_return r.index();
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(client->stats().transfers, 0u);
}

TEST_F(HttpClientOnALane, ClosingTheClientCancelsWhatIsOutstanding) {
  SimNode node;
  node.delay(5s);
  auto client = make_client();
  // The lane has its own running loop, so the test needs no thread or work guard and can wait on
  // the future.
  auto result = asio::co_spawn(lanes_.executor(0), client->send(get(node.url("/slow"))), asio::use_future);
  // Without this wait the client could be closed before the request was out, and a different path
  // would be tested.
  ASSERT_TRUE(node.wait_requests(1, 5s));
  client.reset();
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClientErrorKind::Cancelled);
}

TEST_F(HttpClientOnALane, ManyConcurrentTransfersAllComplete) {
  constexpr int kCount = 64;
  SimNode node;
  node.on("GET", "/item/{id}",
          [](const SimRequest& r) { return SimResponse::text(200, "item " + r.params.at("id")); });
  auto client = make_client();
  std::vector<std::future<std::expected<ClientResponse, ClientError>>> answers;
  for (int i = 0; i < kCount; ++i) {
    ClientRequest r = get(node.url("/item/" + std::to_string(i)));
    // Every third one closes its connection after the answer: sockets come and go meanwhile.
    if (i % 3 == 0) r.headers.add("connection", "close");
    // The request is built on the test's thread, while the coroutine that sends it runs on the
    // lane. The lane thus has many transfers in progress at once.
    answers.push_back(asio::co_spawn(lanes_.executor(0), client->send(std::move(r)), asio::use_future));
  }
  // Collected in the order of launch, whatever order the answers came in; the number in the body
  // shows that no two callers got each other's answer.
  for (int i = 0; i < kCount; ++i) {
    auto r = answers[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(r) << i << ": " << r.error().message;
    EXPECT_EQ(r->body, "item " + std::to_string(i));
  }
  EXPECT_EQ(node.request_count(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(client->stats().transfers, 0u);
}

// A caller on the lane is resumed by the lane's own handling of the node's answer: it may at once ask
// again, open a stream and leave it unread, or let its stream go, while other callers answered in the
// same turn wait for their own resumption; every caller gets its own answers, and nothing is left over.
TEST_F(HttpClientOnALane, CallersResumedByTheLaneMayAskAgainAtOnce) {
  constexpr int kCallers = 8;
  constexpr int kRoundsEach = 12;
  SimNode node;
  node.on("GET", "/item/{id}",
          [](const SimRequest& r) { return SimResponse::text(200, "item " + r.params.at("id")); });
  node.on("GET", "/big", [](const SimRequest&) { return SimResponse::pattern(256 * 1024); });
  auto client = make_client();
  // The closure and what it refers to must outlive the coroutines, which holds because the futures
  // are collected before this scope ends. `who` is a parameter and so is copied into each
  // coroutine's frame.
  auto caller = [&](int who) -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (int i = 0; i < kRoundsEach; ++i) {
      const std::string id = std::to_string(who) + "-" + std::to_string(i);
      // Callers with neighbouring numbers do different things in the same round: caller 0 starts
      // with a whole answer, 1 with a stream and 2 with a dropped one. In 12 rounds each caller
      // meets each kind four times.
      switch ((who + i) % 3) {
        case 0: {
          auto r = co_await client->send(get(node.url("/item/" + id)));
          seen.push_back(r ? r->body : "failed: " + r.error().message);
          break;
        }
        case 1: {
          auto opened = co_await client->open(get(node.url("/item/" + id)));
          std::string bytes;
          if (!opened) {
            bytes = "failed: " + opened.error().message;
          } else {
            for (;;) {
              auto piece = co_await opened->body->next();
              // An error ends the loop just like the regular end; the bytes are then incomplete
              // and fail the comparison below.
              if (!piece || !*piece) break;
              bytes += **piece;
            }
          }
          seen.push_back(bytes);
          break;
        }
        default: {
          // A large answer opened and dropped unread: its transfer is cancelled from the resumed step.
          auto opened = co_await client->open(get(node.url("/big")));
          // A failed open adds an entry on top of the regular one, so the caller's list grows past
          // 12 and the size check fails.
          if (!opened) seen.push_back("failed: " + opened.error().message);
          seen.push_back("item " + id);
          break;
        }
      }
    }
    co_return seen;
  };
  std::vector<std::future<std::vector<std::string>>> results;
  for (int who = 0; who < kCallers; ++who) {
    results.push_back(asio::co_spawn(lanes_.executor(0), caller(who), asio::use_future));
  }
  for (int who = 0; who < kCallers; ++who) {
    auto seen = results[static_cast<std::size_t>(who)].get();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRoundsEach)) << who;
    for (int i = 0; i < kRoundsEach; ++i) {
      EXPECT_EQ(seen[static_cast<std::size_t>(i)], "item " + std::to_string(who) + "-" + std::to_string(i));
    }
  }
  // Bodies that were dropped unread give no result to wait for, so the lane is allowed to settle
  // before the transfers are counted.
  settle();
  EXPECT_EQ(client->stats().transfers, 0u);
}

// Curl closes sockets and opens new ones (often under the same number): each new connection is
// waited on, and nothing of a closed one is.
TEST_F(HttpClientOnALane, ConnectionsClosedAndOpenedAgainKeepAnswering) {
  SimNode node;
  node.on("GET", "/ping", [](const SimRequest&) { return SimResponse::text(200, "pong"); });
  node.on("GET", "/doc", [](const SimRequest&) { return SimResponse::text(200, std::string(10000, 'd')); });
  auto client = make_client();
  auto ping = [&](bool close) {
    ClientRequest r = get(node.url("/ping"));
    if (close) r.headers.add("connection", "close");
    return on_lane(client->send(std::move(r)));
  };

  // The node ends every other connection after its answer.
  for (int i = 0; i < 8; ++i) {
    auto r = ping(i % 2 == 1);
    ASSERT_TRUE(r) << i << ": " << r.error().message;
    EXPECT_EQ(r->body, "pong");
  }
  // Odd calls ask for the close, so the calls pair up as 0-1, 2-3, 4-5 and 6-7. Each pair shares
  // one connection: 8 calls, 4 connections.
  EXPECT_EQ(node.connections_accepted(), 4u);

  // A name to resolve first (the resolver's own descriptor is waited on too), maybe tried over IPv6
  // before the node's IPv4 address.
  auto named = on_lane(client->send(get("http://localhost:" + std::to_string(node.port()) + "/ping")));
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(named->body, "pong");

  // A pooled connection the node dropped while it idled, then no node at all, then the node back.
  node.refuse_connections();
  auto refused = ping(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientErrorKind::NotSent) << refused.error().message;
  node.reset();
  auto back = ping(false);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->body, "pong");

  // An answer cut short fails, and the next request gets a sound connection.
  node.close_mid_answer();
  auto cut = on_lane(client->send(get(node.url("/doc"))));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ClientErrorKind::Failed);
  // Ends the cutting short but keeps the route, so the same document can be fetched whole from the
  // same node.
  node.reset();
  auto whole = on_lane(client->send(get(node.url("/doc"))));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->body.size(), 10000u);
  EXPECT_EQ(client->stats().transfers, 0u);
}

// One lane's requests of every kind in turn (reads that wait, late answers, uploads large enough to
// fill the socket, a large answer read as it arrives, small writes): however the waits on curl's
// connections alternate, every answer is waited for and arrives. The reads share one kept connection
// throughout; every write goes on a connection of its own.
TEST_F(HttpClientOnALane, RequestsOfEveryKindInTurnAreEachWaitedOn) {
  // Forty-eight pieces of 64 KiB and a short one of 7 bytes.
  constexpr std::uint64_t kUpload = 3 * 1024 * 1024 + 7;
  constexpr std::uint64_t kBig = 1024 * 1024;
  SimNode node;
  node.on("GET", "/ping", [](const SimRequest&) { return SimResponse::text(200, "pong"); });
  node.on("GET", "/late", [](const SimRequest&) {
    SimResponse r = SimResponse::text(200, "late");
    r.delay = 40ms;
    return r;
  });
  node.on("GET", "/big", [](const SimRequest&) { return SimResponse::pattern(kBig); });
  node.on("PUT", "/upload",
          [](const SimRequest& r) { return SimResponse::text(201, std::to_string(r.body.size())); });
  node.on("POST", "/note", [](const SimRequest& r) { return SimResponse::text(200, "note " + r.body); });
  auto settings = node_settings();
  // A wait that is never taken up again shows as a time-out, soon.
  settings.read_timeout = 2s;
  auto client = make_client(settings);

  enum class Kind { Ping, Late, Big, StreamedUpload, ChunkedUpload, SmallPost };
  // Reads that wait for their answer stand directly before and after the uploads, so the lane has
  // to turn from waiting to read to waiting to write and back. Five of the 14 steps are writes.
  const Kind steps[] = {Kind::Late,          Kind::StreamedUpload, Kind::Ping, Kind::Late,
                        Kind::ChunkedUpload, Kind::Big,            Kind::Late, Kind::SmallPost,
                        Kind::Late,          Kind::StreamedUpload, Kind::Big,  Kind::SmallPost,
                        Kind::Ping,          Kind::Late};
  int n = 0;
  int writes = 0;
  for (Kind step : steps) {
    // The step's number is raised here, so within the step `n` is already one ahead. It still
    // differs from step to step, which makes the idempotency keys below distinct.
    SCOPED_TRACE(n++);
    switch (step) {
      case Kind::Ping:
      case Kind::Late: {
        const bool late = step == Kind::Late;
        auto r = on_lane(client->send(get(node.url(late ? "/late" : "/ping"))));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, late ? "late" : "pong");
        break;
      }
      case Kind::Big:
        EXPECT_EQ(on_lane(read_slowly(client, node.url("/big"), kBig)), kBig);
        break;
      case Kind::StreamedUpload:
      case Kind::ChunkedUpload: {
        ClientRequest up = get(node.url("/upload"));
        up.method = "PUT";
        up.headers.add("Idempotency-Key", std::to_string(n));
        up.body = BodyStreamPtr(
            std::make_shared<PatternStream>(kUpload, 64 * 1024, step == Kind::StreamedUpload));
        auto r = on_lane(client->send(std::move(up)));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, std::to_string(kUpload));
        ++writes;
        break;
      }
      case Kind::SmallPost: {
        ClientRequest post = get(node.url("/note"));
        post.method = "POST";
        post.headers.add("Idempotency-Key", std::to_string(n));
        post.body = std::string("hello");
        auto r = on_lane(client->send(std::move(post)));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, "note hello");
        ++writes;
        break;
      }
    }
  }
  // The five writes plus the one connection shared by the reads make 6.
  EXPECT_EQ(node.connections_accepted(), 1u + static_cast<std::uint64_t>(writes));
  EXPECT_EQ(client->stats().transfers, 0u);
}

// Connections older than the client's age limit are closed by curl once a transfer of the lane opens a
// new connection. The sockets curl closes leave the lane's reactor, and their numbers, free again, go
// to whatever the process opens next (here a stranger's connection that sends bytes at once): the
// lane's next reads and a streamed download each get their own answer, at once and whole.
TEST_F(HttpClientOnALane, ConnectionsPastTheirAgeLimitGoAndTheirNumbersCarryNothingOfThem) {
  constexpr std::uint64_t kBig = 2 * 1024 * 1024;
  constexpr int kParallel = 4;
  SimNode node;
  node.on("GET", "/item/{id}", [](const SimRequest& r) {
    SimResponse answer = SimResponse::text(200, "item " + r.params.at("id"));
    answer.delay = 30ms;  // so the first round's requests need connections of their own
    return answer;
  });
  node.on("GET", "/big", [](const SimRequest&) { return SimResponse::pattern(kBig); });
  // A stranger's server: every request made to it is answered with foreign bytes at once, which the
  // process leaves unread on its side of the connection.
  q7::test::ScriptedServer stranger([](const std::string&, int, int) {
    // The stated length of 7 matches `foreign`. If these bytes ever turned up in an answer of the
    // lane, the body comparison would show it.
    return q7::test::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nforeign"};
  });
  auto settings = node_settings();
  settings.idle_keep = 1s;  // the connections' age limit
  settings.read_timeout = 2s;  // a stall shows as a time-out, soon
  auto client = make_client(settings);
  // `n` reads at once from the lane, each its own answer.
  auto expect_round = [&](int r, int n) {
    std::vector<std::future<std::expected<ClientResponse, ClientError>>> answers;
    for (int i = 0; i < n; ++i) {
      answers.push_back(asio::co_spawn(lanes_.executor(0),
                                       client->send(get(node.url("/item/" + std::to_string(r * 10 + i)))),
                                       asio::use_future));
    }
    for (int i = 0; i < n; ++i) {
      auto a = answers[static_cast<std::size_t>(i)].get();
      ASSERT_TRUE(a) << a.error().message;
      EXPECT_EQ(a->body, "item " + std::to_string(r * 10 + i));
    }
  };
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    expect_round(r, kParallel);
    // Longer than the 1s age limit, so the connections of the round before are past it when the
    // next one starts.
    std::this_thread::sleep_for(1500ms);
    // One read more than there are connections: curl opens a new one, and the old ones go.
    expect_round(r + 3, kParallel + 1);
    // As many strangers as there were old connections, opened right after those were closed so
    // that they can take over the freed descriptor numbers. The vector keeps them open until the
    // end of this pass, through the reads below.
    std::vector<std::unique_ptr<q7::test::RawClient>> strangers;
    for (int i = 0; i < kParallel; ++i) {
      strangers.push_back(std::make_unique<q7::test::RawClient>(stranger.port()));
      strangers.back()->send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    const auto started = std::chrono::steady_clock::now();
    expect_round(r + 6, kParallel + 1);
    EXPECT_EQ(on_lane(read_slowly(client, node.url("/big"), kBig)), kBig);
    // Set below the 2s read time-out, so a read that stalls until then fails here too. The work
    // itself is short: 30ms for the round, and a 200ms head start with brief pauses for the
    // download.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  }
  EXPECT_EQ(client->stats().transfers, 0u);
}

TEST(HttpClient, KeepsItsSettings) {
  auto settings = node_settings();
  // Differs from the 20s of the baseline, so a client that fell back to other values would be
  // noticed.
  settings.read_timeout = 1234ms;
  auto client = make_client(settings);
  EXPECT_EQ(client->settings().read_timeout, 1234ms);
  EXPECT_EQ(client->settings().user_agent, kAgent);
}

}  // namespace
}  // namespace q7::kernel
