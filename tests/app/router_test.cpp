/*
 * Builds small route tables, sends requests made in memory through them without a network, and
 * compares status and body with what precedence, body limits and middleware should give. Most
 * tests share one table of overlapping patterns, whose handlers echo their own name and
 * parameters, so the answer body tells which route won. A sending helper wraps method, target and
 * body into a request and runs the router's coroutine to its end before it returns. Each test
 * makes its own router, so routes, fallbacks and middleware added in one do not reach another.
 */
#include "app/router.h"

#include "app/api_slashes.h"

#include "support/async.h"

#include <gtest/gtest.h>

namespace {

using q7::desktop::BodyUse;
using q7::desktop::IncomingRequest;
using q7::desktop::PathParams;
using q7::desktop::RouteMatch;
using q7::desktop::Router;
using q7::kernel::HttpRequest;
using q7::kernel::HttpResponse;
using q7::kernel::RequestCtx;
using q7::kernel::Task;
using q7::test::run_sync;

// A handler that answers with its own name and what it saw.
q7::desktop::Handler named(std::string name) {
  // A coroutine lambda reads its captures from the closure, not from the coroutine's own frame, so
  // the router that holds this handler must live until the task has finished; the tests run the
  // task to its end while the router is in scope.
  return [name](const HttpRequest& req, RequestCtx&, const PathParams& params) -> Task<HttpResponse> {
    std::string text = name;
    // Only these two parameter names are echoed; a pattern with another name would match but show
    // nothing of its value in the answer.
    for (std::string_view p : {"id", "rest"}) {
      if (auto v = params.get(p)) text += " " + std::string(p) + "=" + std::string(*v);
    }
    // Only a body already held as a string is echoed, so "echo body=12345678" also proves that the
    // router gathered the stream before calling the handler.
    if (auto* body = std::get_if<std::string>(&req.body); body && !body->empty()) text += " body=" + *body;
    co_return q7::desktop::text_response(200, text);
  };
}

// The patterns overlap on purpose: "elsewhere" also fits the sync catch-all and "special" also
// fits {id}. Several tests expect answers from this table, so a route added here can change which
// one wins there.
Router table() {
  Router r;
  r.route("GET", "/desktop/health/live", named("live"));
  r.route("GET", "/desktop/sync/elsewhere", named("elsewhere"));
  r.route("POST", "/desktop/sync/elsewhere/keep", named("keep"));
  // The method "*" takes any method, but only for paths no more specific pattern holds: PUT on
  // a/b/c lands here, while POST on "elsewhere" is a 405.
  r.route("*", "/desktop/sync/{*rest}", named("sync"));
  r.route("*", "/desktop/editors/{*rest}", named("editors"));
  r.route("GET", "/v1/items/{id}", named("item"));
  r.route("DELETE", "/v1/items/{id}", named("item-delete"));
  r.route("GET", "/v1/items/special", named("special"));
  r.route("POST", "/v1/echo", named("echo"), {BodyUse::Whole, 8});
  r.fallback(named("fallback"));
  return r;
}

// std::get throws if the answer holds a stream instead of a string, so such an answer fails the
// test rather than passing for an empty one.
std::string body_of(const HttpResponse& res) {
  return std::get<std::string>(res.body);
}

// An empty body goes in as an empty string and any other as a stream in pieces of 3 bytes, so
// "abcdefg" arrives as abc, def, g.
HttpResponse send(const Router& r, std::string method, std::string target, std::string body = {}) {
  IncomingRequest in;
  in.http.method = std::move(method);
  in.http.target = std::move(target);
  if (body.empty()) {
    in.http.body = std::string();
  } else {
    in.http.body = q7::kernel::stream_from_bytes(std::move(body), 3);
  }
  return run_sync(r.handle(std::move(in)));
}

struct MatchCase {
  std::string method;
  std::string target;
  int status;
  std::string answer;  // body of the answer
};

// Each request's status and answer body, as the router gives them.
void expect_answers(Router& r, std::initializer_list<MatchCase> cases) {
  // The checks do not stop the loop, so one run reports every wrong row; the target in each
  // message tells them apart.
  for (const MatchCase& c : cases) {
    HttpResponse res = send(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(body_of(res), c.answer) << c.method << " " << c.target;
  }
}

// The path picks the pattern before the method is looked at, so a wrong method gives 405 and does
// not fall through to a wider pattern. A catch-all needs at least one character, hence the
// fallback for "/desktop/sync/". Escapes are decoded after the path is split: "a%2Fb" stays one
// segment and gives id "a/b".
TEST(Router, RoutesByPathThenMethod) {
  Router r = table();
  expect_answers(r, {
                        {"GET", "/desktop/health/live", 200, "live"},
                        {"HEAD", "/desktop/health/live", 200, "live"},
                        {"GET", "/desktop/health/live?x=1", 200, "live"},
                        {"GET", "/desktop/health/live/", 200, "fallback"},
                        {"GET", "/desktop/health", 200, "fallback"},
                        {"GET", "/desktop/sync/elsewhere", 200, "elsewhere"},
                        {"POST", "/desktop/sync/elsewhere", 405, ""},
                        {"POST", "/desktop/sync/elsewhere/keep", 200, "keep"},
                        {"GET", "/desktop/sync/elsewhere/keep", 405, ""},
                        {"GET", "/desktop/sync/status", 200, "sync rest=status"},
                        {"PUT", "/desktop/sync/a/b/c", 200, "sync rest=a/b/c"},
                        {"GET", "/desktop/sync/", 200, "fallback"},
                        {"GET", "/desktop/sync", 200, "fallback"},
                        {"PATCH", "/desktop/editors/x%20y", 200, "editors rest=x y"},
                        {"GET", "/v1/items/42", 200, "item id=42"},
                        {"GET", "/v1/items/a%2Fb", 200, "item id=a/b"},
                        {"DELETE", "/v1/items/42", 200, "item-delete id=42"},
                        {"GET", "/v1/items/special", 200, "special"},
                        {"DELETE", "/v1/items/special", 405, ""},
                        {"GET", "/v1/items/", 200, "fallback"},
                        {"GET", "/v1/items/42/more", 200, "fallback"},
                        {"GET", "*", 200, "fallback"},
                        {"GET", "/", 200, "fallback"},
                    });
}

// Patterns that start with a parameter or a catch-all are held against every path, beside the ones
// whose first segment is the path's, and precedence still goes segment by segment.
TEST(Router, PatternsStartingWithAParameterCompeteWithStaticOnes) {
  // POST /docs/new shows the segment order: /docs/{id} wins on its static first segment and has
  // only GET, so the answer is 405 although /{id}/new takes POST. In "//view" the first segment is
  // empty, which {id} does not accept, so the catch-all gets it with rest "/view".
  Router r;
  r.route("GET", "/{*rest}", named("all"));
  r.route("GET", "/docs/{id}", named("doc"));
  r.route("GET", "/{id}/view", named("page"));
  r.route("GET", "/docs/view", named("docs-view"));
  r.route("POST", "/{id}/new", named("post"));
  r.fallback(named("fallback"));
  expect_answers(r, {
                        {"GET", "/docs/view", 200, "docs-view"},
                        {"GET", "/docs/7", 200, "doc id=7"},
                        {"GET", "/other/view", 200, "page id=other"},
                        {"GET", "/other", 200, "all rest=other"},
                        {"GET", "/docs", 200, "all rest=docs"},
                        {"GET", "/docs/view/x", 200, "all rest=docs/view/x"},
                        {"GET", "//view", 200, "all rest=/view"},
                        {"GET", "/", 200, "fallback"},
                        {"POST", "/x/new", 200, "post id=x"},
                        {"POST", "/docs/new", 405, ""},
                        {"POST", "/docs/view", 405, ""},
                    });
}

TEST(Router, MethodNotAllowedNamesTheAllowedMethods) {
  Router r = table();
  HttpResponse res = send(r, "POST", "/v1/items/7");
  EXPECT_EQ(res.status, 405);
  // HEAD is listed though the table never registers it: it comes with GET. The names stand in
  // alphabetical order, not in the order of registration.
  EXPECT_EQ(res.headers.get("allow"), "DELETE,GET,HEAD");
  RouteMatch m = r.match("POST", "/v1/items/7");
  EXPECT_EQ(m.kind, RouteMatch::Kind::MethodNotAllowed);
  EXPECT_EQ(m.pattern, "/v1/items/{id}");
}

TEST(Router, WithoutFallbackUnknownPathsAre404) {
  Router r;
  r.route("GET", "/a", named("a"));
  EXPECT_EQ(send(r, "GET", "/b").status, 404);
}

TEST(Router, WholeBodyIsReadUpToTheRouteLimit) {
  Router r = table();
  // The limit is inclusive: pieces of 3, 3 and 2 bytes make exactly 8 and pass, while a ninth byte
  // gives 413.
  HttpResponse ok = send(r, "POST", "/v1/echo", "12345678");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(body_of(ok), "echo body=12345678");
  EXPECT_EQ(send(r, "POST", "/v1/echo", "123456789").status, 413);
}

TEST(Router, DeclaredLengthOverTheLimitIsRefusedUnread) {
  // A stream that claims more than the limit and fails the test if it is read.
  struct Claims : q7::kernel::BodyStream {
    // The status alone would not do: next() never ends, so a router that did read would also pass
    // 8 bytes and could answer 413. This flag tells the two apart.
    bool read = false;
    Task<std::expected<std::optional<std::string>, std::string>> next() override {
      read = true;
      co_return std::optional<std::string>("x");
    }
    std::optional<std::uint64_t> size_hint() const override { return 1000; }
  };
  // The test keeps its own share of the stream, since the request is moved into the router and the
  // flag is read afterwards.
  auto stream = std::make_shared<Claims>();
  Router r = table();
  IncomingRequest in;
  in.http.method = "POST";
  in.http.target = "/v1/echo";
  in.http.body = stream;
  EXPECT_EQ(run_sync(r.handle(std::move(in))).status, 413);
  EXPECT_FALSE(stream->read);
}

TEST(Router, StreamRoutesGetTheBodyUnread) {
  Router r;
  r.route("PUT", "/upload",
          [](const HttpRequest& req, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
            auto* stream = std::get_if<q7::kernel::BodyStreamPtr>(&req.body);
            if (stream == nullptr) co_return q7::desktop::text_response(500, "no stream");
            std::string all;
            // The loop ends on a read error as well as on the empty optional that marks the end,
            // so an error would show as missing pieces in the answer.
            while (auto piece = co_await (*stream)->next()) {
              if (!*piece) break;
              all += "[" + **piece + "]";
            }
            co_return q7::desktop::text_response(200, all);
          },
          {BodyUse::Stream, 0});
  // The brackets keep the piece borders visible: the 3-byte pieces arrive as sent, not joined. The
  // route's limit of 0 does not refuse these 7 bytes.
  EXPECT_EQ(body_of(send(r, "PUT", "/upload", "abcdefg")), "[abc][def][g]");
  EXPECT_EQ(body_of(send(r, "PUT", "/upload")), "") << "no body is an empty stream";
}

TEST(Router, AFallbackThatTakesTheRequestGetsAllOfItAndOnlyWhatNoRouteHolds) {
  // Handed over rather than lent: the same method, target, reading of the target, headers and unread
  // body as a lent request carries; routes and their 405 answers come first as for any fallback.
  Router r = table();
  // Holds the address of the parsed target as it was before the hand-over; ask() sets it anew for
  // each request, and the fallback compares it with what it receives.
  const q7::kernel::Target* read = nullptr;
  // Takes the place of the fallback that table() has already set.
  r.fallback_taking([&read](HttpRequest req, RequestCtx& ctx, const PathParams&) -> Task<HttpResponse> {
    std::string text = req.method + " " + req.target + " " + std::string(req.headers.get("x-a").value_or("-")) +
                       " " + ctx.window.value_or("-") + (&req.target_parts() == read ? " same-reading" : "");
    if (auto* stream = std::get_if<q7::kernel::BodyStreamPtr>(&req.body)) {
      while (auto piece = co_await (*stream)->next()) {
        if (!*piece) break;
        text += " [" + **piece + "]";
      }
    } else {
      text += " not-a-stream";
    }
    co_return q7::desktop::text_response(200, text);
  });
  auto ask = [&](std::string method, std::string target, std::string body) {
    IncomingRequest in;
    in.http.method = std::move(method);
    in.http.set_target(std::move(target));
    // Must be taken before the request is moved. The same address later means the parsed target
    // travelled with the request and was not parsed again.
    read = &in.http.target_parts();
    in.http.headers.add("X-A", "1");
    in.http.headers.add("x-ostrel-window", "w1");
    in.http.body = body.empty() ? q7::kernel::Body(std::string()) : q7::kernel::stream_from_bytes(std::move(body), 2);
    return run_sync(r.handle(std::move(in)));
  };
  EXPECT_EQ(body_of(ask("PUT", "/v1/pages/x?a=1", "abc")), "PUT /v1/pages/x?a=1 1 w1 same-reading [ab] [c]");
  EXPECT_EQ(body_of(ask("GET", "/v1/me", "")), "GET /v1/me 1 w1 same-reading");
  EXPECT_EQ(body_of(ask("GET", "/v1/items/abc", "")), "item id=abc");
  // The taking fallback would accept a PUT, but the path belongs to /v1/items/{id}, so the router
  // refuses the method itself.
  EXPECT_EQ(ask("PUT", "/v1/items/abc", "").status, 405);
}

TEST(Router, MiddlewareWrapsRoutesRefusalsAndFallbackOutermostLast) {
  Router r = table();
  std::vector<std::string> seen;
  auto tag = [&seen](std::string name) {
    return [&seen, name](IncomingRequest& req, RequestCtx& ctx,
                         const q7::desktop::Next& next) -> Task<HttpResponse> {
      // Recorded before next is called, so the list shows the order in which the layers are
      // entered.
      seen.push_back(name + " " + req.http.target);
      // Both layers would block this target; the answer "outer" and the missing "inner" entry show
      // that a layer which does not call next ends the request there.
      if (req.http.target == "/blocked") co_return q7::desktop::text_response(403, name);
      co_return co_await next(req, ctx);
    };
  };
  r.wrap(tag("inner"));
  r.wrap(tag("outer"));
  EXPECT_EQ(body_of(send(r, "GET", "/desktop/health/live")), "live");
  EXPECT_EQ(send(r, "POST", "/desktop/sync/elsewhere").status, 405);
  EXPECT_EQ(body_of(send(r, "GET", "/blocked")), "outer");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer /desktop/health/live", "inner /desktop/health/live",
                                            "outer /desktop/sync/elsewhere", "inner /desktop/sync/elsewhere",
                                            "outer /blocked"}));
}

TEST(Router, ApiCallsWithADoubledLeadingSlashAreServedAsTheCallsTheyAre) {
  // The fallback names the target it was handed, so a collapse and its absence both show.
  Router r = table();
  r.fallback([](const HttpRequest& req, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
    co_return q7::desktop::text_response(200, "fallback " + req.target);
  });
  r.wrap(q7::desktop::single_slash_api());
  // The first segment is compared as written: "V1" and the escaped "%76%31" are not collapsed. Dot
  // segments are recognised even when escaped, as in "%2E%2e", but "..abc" is an ordinary name and
  // is served as an id.
  for (const MatchCase& c : std::initializer_list<MatchCase>{
           {"GET", "//v1/items/abc", 200, "item id=abc"},
           {"DELETE", "///v1/items/abc?x=//y", 200, "item-delete id=abc"},
           {"PATCH", "//v1/pages/x", 200, "fallback /v1/pages/x"},
           {"PATCH", "//v1/pages/x?a=1#f", 200, "fallback /v1/pages/x?a=1#f"},
           {"GET", "//v1/", 200, "fallback /v1/"},
           {"PUT", "//v1/items/abc", 405, ""},
           // Left as they came: not the API, another first segment, or a dot segment anywhere.
           {"GET", "/v1/items/abc", 200, "item id=abc"},
           {"GET", "//desktop/health/live", 200, "fallback //desktop/health/live"},
           {"GET", "//desktop/sync/elsewhere", 200, "fallback //desktop/sync/elsewhere"},
           {"GET", "//127.0.0.1:1/v1/items/abc", 200, "fallback //127.0.0.1:1/v1/items/abc"},
           {"GET", "//v1", 200, "fallback //v1"},
           {"GET", "//v2/items/abc", 200, "fallback //v2/items/abc"},
           {"GET", "//V1/items/abc", 200, "fallback //V1/items/abc"},
           {"GET", "//%76%31/items/abc", 200, "fallback //%76%31/items/abc"},
           {"GET", "//v1/../desktop/health/live", 200, "fallback //v1/../desktop/health/live"},
           {"GET", "//v1/items/%2E%2e/x", 200, "fallback //v1/items/%2E%2e/x"},
           {"GET", "//v1/items/./abc", 200, "fallback //v1/items/./abc"},
           {"GET", "//v1/items/abc/..", 200, "fallback //v1/items/abc/.."},
           {"GET", "//v1/items/..abc", 200, "item id=..abc"},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse res = send(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    if (c.status != 405) {
      EXPECT_EQ(body_of(res), c.answer);
    }
  }
}

// The x-ostrel-window header reaches the handler as ctx.window; the handler would answer "-" if it
// had not been carried over.
TEST(Router, ContextCarriesTheWindowId) {
  Router r;
  r.route("GET", "/w", [](const HttpRequest&, RequestCtx& ctx, const PathParams&) -> Task<HttpResponse> {
    co_return q7::desktop::text_response(200, ctx.window.value_or("-"));
  });
  IncomingRequest in;
  in.http.method = "GET";
  in.http.target = "/w";
  in.http.body = std::string();
  in.http.headers.add("x-ostrel-window", "win-1");
  EXPECT_EQ(body_of(run_sync(r.handle(std::move(in)))), "win-1");
}

TEST(RouterDeathTest, ConflictingPatternsAreAProgrammingError) {
  // {x} and {y} differ only in name and match the same paths for the same method, so neither could
  // take precedence. The statement runs in a child process, which leaves the other tests running
  // when it dies.
  EXPECT_DEATH(
      {
        Router r;
        r.route("GET", "/a/{x}", named("x"));
        r.route("GET", "/a/{y}", named("y"));
      },
      "");
}

}  // namespace
