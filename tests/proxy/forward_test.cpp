// Forwarding against the simulated node with a signed-in session and recording offline handlers.
#include "proxy/constants.h"
#include "proxy/request_target.h"
#include "proxy_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <ostream>
#include <thread>

namespace q7::proxy::test {
namespace {

using q7::test::SimRequest;
using q7::test::SimResponse;

// One window read checks both directions. The node's recorded request shows what was sent up, and
// the page's answer shows what came down, so a header let through either way fails here.
TEST_F(ProxyTest, RequestAndAnswerHeaders) {
  node_.on("GET", "/v1/things", [](const SimRequest&) {
    SimResponse r = SimResponse::json(200, "[]");
    // The first two cookie names are the program's own and must not reach the page. accessTokenX
    // differs from accessToken by one letter and must stay, so names have to be compared whole and
    // not by prefix.
    r.headers.add("set-cookie", "accessToken=n; Path=/; HttpOnly");
    r.headers.add("set-cookie", "refreshToken=n");
    r.headers.add("set-cookie", "accessTokenX=1");
    r.headers.add("set-cookie", "other=2");
    // The node sends a value of its own for this header. The page must see the single value
    // "remote", so the proxy has to replace the node's value; adding a second one beside it would
    // fail the get_all check.
    r.headers.add("x-ostrel-data-source", "node");
    return r;
  });
  // The cookie line mixes the page's own cookies with the program's, one of them with a space
  // before its semicolon. It has to come out as "a=1; b=2". The caller's authorization must give
  // way to the account's token and not travel beside it.
  Headers h{{"cookie", "a=1; accessToken=" + window_ + "; q7Window=z ; b=2"},
            {"x-ostrel-window", "w1"},
            {"authorization", "Bearer stolen"},
            {"origin", "http://localhost:1"},
            {"referer", "http://localhost:1/app"},
            {"x-q7-launch-secret", "s"},
            {"host", "localhost:1"},
            {"te", "trailers"},
            {"x-foo", "one"},
            {"x-foo", "two"}};
  Got got = run(request("GET", "/v1/things", h));
  EXPECT_EQ(got.status, 200);
  auto seen = node_.requests();
  ASSERT_EQ(seen.size(), 1u);
  const SimRequest& r = seen[0];
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  // std::nullopt means that the header must be absent from the node's request; an empty value
  // would not match it.
  const std::vector<Case> sent{{"cookie", "a=1; b=2"},
                               {"authorization", "Bearer tok-1"},
                               {"x-ostrel-window", std::nullopt},
                               {"origin", std::nullopt},
                               {"referer", std::nullopt},
                               {"x-q7-launch-secret", std::nullopt},
                               {"te", std::nullopt},
                               {"x-ostrel-client", "desktop"}};
  for (const Case& c : sent) {
    auto v = r.header(c.name);
    EXPECT_EQ(v ? std::optional<std::string>(std::string(*v)) : std::nullopt, c.want) << c.name;
  }
  // The page's host was localhost:1. The node must see its own address and port, so the header is
  // made anew for the connection and not copied.
  EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(node_.port()));
  // A repeated header keeps both values and their order; joining them or keeping the last one
  // would fail.
  EXPECT_EQ(r.headers.get_all("x-foo"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(got.headers.get_all("set-cookie"), (std::vector<std::string_view>{"accessTokenX=1", "other=2"}));
  EXPECT_EQ(got.headers.get_all("x-ostrel-data-source"), (std::vector<std::string_view>{"remote"}));
}

// A page's "Expect: 100-continue" does not reach the node: the program has the body whole, and a node
// or gateway refusing the expectation with 417 would have the write sent twice and its real answer
// read as the 417's.
TEST_F(ProxyTest, APagesExpectationIsNotPassedOn) {
  // The route turns a leaked expectation into a 417 with another body, so a leak shows in the
  // page's answer as well as in the recorded request.
  node_.on("PUT", "/v1/things/t1", [](const SimRequest& r) {
    if (r.header("expect")) return SimResponse::json(417, R"({"error":"expectation"})");
    return SimResponse::json(200, R"({"saved":true})");
  });
  Headers h{{"cookie", "accessToken=" + window_}, {"content-type", "application/json"}, {"expect", "100-continue"}};
  Got got = run(request("PUT", "/v1/things/t1", h, R"({"title":"x"})"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"saved":true})");
  // Exactly one request must have arrived. A first try refused with 417 and then repeated would
  // end in the same 200 but leave two.
  ASSERT_EQ(node_.requests().size(), 1u);
  EXPECT_FALSE(node_.requests()[0].header("expect"));
}

}  // namespace
}  // namespace q7::proxy::test

namespace q7::proxy {

// Turns a decision into text for failure messages. The enumerators' numbers index the arrays, so
// the texts must stand in the order of the enums. A new enumerator without a text makes at() throw
// instead of reading past the end. A cached read for a known window gives "node, cached, window
// yes".
std::string decision_text(const Decision& d) {
  constexpr std::array<const char*, 6> kRoads{"docs",           "refused", "serverless",
                                              "await handlers", "offline", "node"};
  constexpr std::array<const char*, 3> kRefusals{"", " (unsafe path)", " (signed out)"};
  constexpr std::array<const char*, 4> kReads{"every step", "passed on", "whole", "cached"};
  std::string out = kRoads.at(static_cast<std::size_t>(d.road));
  out += kRefusals.at(static_cast<std::size_t>(d.refusal));
  // The way of reading and the window matter only on the road to the node; the other roads end
  // with their name and, for a refusal, its reason.
  if (d.road != Decision::Road::Node) return out;
  out += std::string(", ") + kReads.at(static_cast<std::size_t>(d.read)) + ", window ";
  // The window has three states. The outer test asks whether it is known at all, the inner one
  // what it is, so an empty optional reads "unknown" and not "no".
  out += d.window ? (*d.window ? "yes" : "no") : "unknown";
  return out;
}

// GoogleTest finds PrintTo by argument-dependent lookup, which is why the test namespace is closed
// above and this stands in q7::proxy. Without it, a failed EXPECT_EQ on decisions would have no
// readable text to show.
void PrintTo(const Decision& d, std::ostream* out) {
  *out << decision_text(d);
}

}  // namespace q7::proxy

namespace q7::proxy::test {
namespace {

// Where a call goes is decided once, from the host's state and the request: each state and request,
// and the decision made of it.
TEST_F(ProxyTest, TheRoadOfACallIsDecidedFromTheHostAndTheRequest) {
  using Road = Decision::Road;
  using Read = Decision::Read;
  // The three helpers start from a default Decision and set just the fields their road needs. The
  // rest keep their defaults, so decide() must leave those fields untouched as well for the
  // comparison to hold.
  auto road = [](Road r) {
    Decision d;
    d.road = r;
    return d;
  };
  auto refused = [&](Decision::Refusal why) {
    Decision d = road(Road::Refused);
    d.refusal = why;
    return d;
  };
  auto node = [&](Read read, std::optional<bool> window) {
    Decision d = road(Road::Node);
    d.read = read;
    d.window = window;
    return d;
  };
  const Decision unsafe = refused(Decision::Refusal::UnsafePath);
  // Who calls, with what: a caller's headers are made for each case, since a sign-out ends the window's
  // session with the account.
  enum class Caller { Window, WindowWithBody, WindowChunked, Unseen, Shell, Nobody };
  // Setups run after the loop has registered a handler, so clearing the list here takes that one
  // away again. The lock is needed because the list is shared under handlers_mutex_.
  auto no_handler = [this](Host&) {
    std::lock_guard lock(handlers_mutex_);
    handlers_.clear();
  };
  // Moves the start of the host to now, which puts it in its start-up period. A host from
  // make_host() alone counts as past it, as the case with only no_handler shows.
  auto starting = [](Host& h) { h.started = std::chrono::steady_clock::now(); };
  std::shared_ptr<RecordingHandler> handler;  // the one registered offline handler, unless a case clears it
  // ASSERT_TRUE returns from the function it stands in, here the lambda. A failed local sign-in
  // therefore ends the setup and is reported, but the loop goes on to decide() for this case.
  auto serverless = [this](Host&) { ASSERT_TRUE(sessions_->sign_in_local()); };
  auto away = [this](Host&) { net_.set(kernel::NetState::Offline); };
  auto failing = [this](Host&) { net_.set(kernel::NetState::Degraded); };
  struct Case {
    const char* what;
    std::function<void(Host&)> setup;
    std::string method;
    std::string target;
    Caller caller;
    Decision want;
    Stage stage = Stage::Arrived;
  };
  // Setups capture handler by reference because it is still null while this table is built; the
  // loop fills it before a setup runs. Neighbouring cases differ in one condition: /v1/me is
  // Cached for a window but Passed for nobody, and a declared body turns a Passed read into one
  // that takes every step.
  const std::vector<Case> cases = {
      {"a window's read", {}, "GET", "/v1/things", Caller::Window, node(Read::Passed, true)},
      {"a window's read of a cached path", {}, "GET", "/v1/me", Caller::Window, node(Read::Cached, true)},
      {"a window's detail read", {}, "GET", "/v1/pages/p1", Caller::Window, node(Read::Whole, true)},
      {"a read of no window", {}, "GET", "/v1/things", Caller::Nobody, node(Read::Passed, false)},
      {"a read of a cached path by no window", {}, "GET", "/v1/me",
       Caller::Nobody, node(Read::Passed, false)},
      {"a read of a window memory does not know", {}, "GET", "/v1/things",
       Caller::Unseen, node(Read::Steps, std::nullopt)},
      {"a read with a declared body", {}, "GET", "/v1/things",
       Caller::WindowWithBody, node(Read::Steps, true)},
      {"a read with a chunked body", {}, "GET", "/v1/things", Caller::WindowChunked, node(Read::Steps, true)},
      {"a window's read a handler may answer", [&handler](Host&) { handler->may_answer_reads = true; }, "GET",
       "/v1/attachments/a1/content", Caller::Window, node(Read::Steps, true)},
      {"a read a handler may answer, by no window", [&handler](Host&) { handler->may_answer_reads = true; },
       "GET", "/v1/attachments/a1/content", Caller::Nobody, node(Read::Passed, false)},
      {"a window's write", {}, "PUT", "/v1/things/t1", Caller::WindowWithBody, node(Read::Steps, true)},
      {"the shell's document call", {}, "GET", "/v1/attachments/a1/details", Caller::Shell, road(Road::Docs)},
      {"the shell's path the document router answers", {}, "GET", "/v1/me", Caller::Shell, road(Road::Docs)},
      {"the shell's document call, signed out", [this](Host&) { sessions_->logout(node_.origin()); }, "GET",
       "/v1/attachments/a1/details", Caller::Shell, road(Road::Docs)},
      {"the shell's document call to an unsafe path", {}, "GET", "/v1/attachments/..%2Fa1/details",
       Caller::Shell, unsafe},
      {"a window's call to a document path", {}, "GET", "/v1/attachments/a1/details",
       Caller::Window, node(Read::Passed, true)},
      {"the shell's call the node answers, without a node", serverless, "GET", "/v1/me", Caller::Shell,
       road(Road::Serverless)},
      {"the shell's document call, without a node", serverless, "GET", "/v1/attachments/a1/details",
       Caller::Shell, road(Road::Docs)},
      {"signed out", [this](Host&) { sessions_->logout(node_.origin()); }, "GET", "/v1/things",
       Caller::Window, refused(Decision::Refusal::SignedOut)},
      {"without a node", serverless, "GET", "/v1/things", Caller::Window, road(Road::Serverless)},
      {"without a node, an unsafe path", serverless, "GET", "/v1/things/..%2Fsecret", Caller::Window,
       road(Road::Serverless)},
      {"an unsafe path", {}, "GET", "/v1/things/..%2Fsecret", Caller::Window, unsafe},
      {"an unsafe path of a write", {}, "PUT", "/v1/things/..", Caller::WindowWithBody, unsafe},
      {"the start-up period, no handler yet",
       [&](Host& h) {
         starting(h);
         no_handler(h);
       },
       "GET", "/v1/things", Caller::Window, road(Road::AwaitHandlers)},
      {"the start-up period, no handler yet, the node away",
       [&](Host& h) {
         // With a handler registered, this network state leads to Offline. With none in the
         // start-up period the wait comes first, so the order of the two checks is what this case
         // fixes.
         starting(h);
         no_handler(h);
         away(h);
       },
       "GET", "/v1/things", Caller::Window, road(Road::AwaitHandlers)},
      {"the start-up period, the handler there", starting, "GET", "/v1/things", Caller::Window,
       node(Read::Passed, true)},
      {"the start-up period, the wait for the handler over",
       [&](Host& h) {
         // The host is in the same state as in the first waiting case; only the stage differs.
         // HandlersAwaited keeps the decision from being to wait once more, so the call goes on to
         // the node.
         starting(h);
         no_handler(h);
       },
       "GET", "/v1/things", Caller::Window, node(Read::Passed, true), Stage::HandlersAwaited},
      {"the start-up period over, no handler", no_handler, "GET", "/v1/things", Caller::Window,
       node(Read::Passed, true)},
      {"the node away, a read", away, "GET", "/v1/things", Caller::Window, road(Road::Offline)},
      {"the node away, a write", away, "PUT", "/v1/things/t1", Caller::WindowWithBody, road(Road::Offline)},
      {"the node away, a read of no window", away, "GET", "/v1/things", Caller::Nobody, road(Road::Offline)},
      {"the node failing, a read", failing, "GET", "/v1/things", Caller::Window, node(Read::Passed, true)},
      {"the node failing, a write a handler can queue", failing, "PUT", "/v1/things/t1",
       Caller::WindowWithBody, road(Road::Offline)},
      {"the node failing, a write and no handler",
       [&](Host& h) {
         // A failing node alone sends a write to the handler for queueing. With no handler there
         // is nobody to queue it, so the node is tried after all.
         failing(h);
         no_handler(h);
       },
       "PUT", "/v1/things/t1", Caller::WindowWithBody, node(Read::Steps, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier cases log out, sign in locally or change the network state. Account, window session,
    // network state, handler and host are therefore set up again for each case, and no case
    // depends on the one before.
    sign_in("tok-1", "u1");
    // A window session memory knows: the blocking check has seen it once.
    auto session = sessions_->open_local_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(sessions_->check_local_session(*session));
    Headers headers;
    if (c.caller == Caller::Shell) headers.add("x-q7-launch-secret", std::string(kShellSecret));
    if (c.caller == Caller::Unseen) headers.add("cookie", "accessToken=not-a-session");
    if (c.caller != Caller::Shell && c.caller != Caller::Unseen && c.caller != Caller::Nobody) {
      headers.add("cookie", "accessToken=" + *session);
    }
    // The body is declared by header only and no bytes are given to request(), so the decision has
    // to come from the headers without reading a body.
    if (c.caller == Caller::WindowWithBody) headers.add("content-length", "2");
    if (c.caller == Caller::WindowChunked) headers.add("transfer-encoding", "chunked");
    net_.set(kernel::NetState::Online);
    {
      std::lock_guard lock(handlers_mutex_);
      handlers_.clear();
    }
    handler = add_handler();
    handler->may_answer_reads = false;
    auto host = make_host(std::chrono::milliseconds(60000));
    // The setup runs last so that it can undo what was just prepared: it may clear the handler, or
    // log out after the session was opened. Cases with {} hold an empty std::function, and calling
    // that would throw, hence the test.
    if (c.setup) c.setup(*host);
    HttpRequest r = request(c.method, c.target, headers);
    std::shared_ptr<const kernel::Target> parts = request_parts(r);
    std::optional<session::db::Account> account = sessions_->active();
    // The view points into account->server_url, so account must stay alive until decide() has
    // returned. Without an active account it stays empty, which is how decide() learns of it.
    std::optional<std::string_view> server;
    if (account) server = account->server_url;
    const Decision got = decide(*host, r, *parts, server, c.stage);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// A call in the start-up period, before the account's offline handler is registered, waits for it and is
// decided again: a write while the node fails is then queued by the handler, not sent.
TEST_F(ProxyTest, ACallAtStartWaitsForTheAccountsHandler) {
  {
    std::lock_guard lock(handlers_mutex_);
    handlers_.clear();
  }
  auto host = make_host(std::chrono::milliseconds(60000));
  // Puts the host in its start-up period. Outside it, a call with no handler is not held back, and
  // this write would go to the node at once.
  host->started = std::chrono::steady_clock::now();
  host->handler_wait_nap = std::chrono::milliseconds(20);
  // This state makes the outcome tell whether the call waited: with no handler a write goes to a
  // failing node, with one it is queued.
  net_.set(kernel::NetState::Degraded);
  // Registers the handler about 100 ms later from another thread, while run() is handling the
  // call. Its answer is filled in before it is put in the list under the lock, so a reader of the
  // list never finds it half made.
  std::thread registers([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto late = std::make_shared<RecordingHandler>();
    late->answers["offline_write"] = answer_of(200, R"({"queued":true})");
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(late);
  });
  Got got = run(window_request("PUT", "/v1/things/t1", R"({"title":"x"})"), host);
  // The thread is joined before the test can end, because destroying a std::thread that is still
  // joinable terminates the program.
  registers.join();
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, R"({"queued":true})");
  EXPECT_TRUE(node_.requests().empty());
}

// A GET without a body takes a short road when memory alone tells where it goes; the same GET with an
// empty chunked body takes every step. Each policy case gets the same answer, and the node sees the
// same request, on either road.
TEST_F(ProxyTest, EveryCaseOfAGetIsAnsweredAlikeOnEitherRoad) {
  // The route puts the authorization it got into the body, for example {"auth":"Bearer tok-1"} or
  // {"auth":"none"}. Comparing the bodies of both roads thus also compares the token sent.
  node_.on("GET", "/v1/things", [](const SimRequest& r) {
    return SimResponse::json(200, std::string(R"({"auth":")") + std::string(r.header("authorization").value_or("none")) +
                                      "\"}");
  });
  node_.on("GET", "/v1/attachments/a1/details", [](const SimRequest&) { return SimResponse::json(200, R"({"node":1})"); });
  const Headers shell{{"x-q7-launch-secret", std::string(kShellSecret)}};
  const Headers window{{"cookie", window_cookie()}};
  const Headers stranger{{"cookie", "accessToken=not-a-session"}};
  struct Case {
    const char* what;
    std::function<void(Host&)> setup;
    std::string target;
    Headers headers;
  };
  const std::vector<Case> cases = {
      {"a window's read", [](Host&) {}, "/v1/things", window},
      {"signed out", [this](Host&) { sessions_->logout(node_.origin()); }, "/v1/things", window},
      {"the start-up period", [](Host& h) { h.started = std::chrono::steady_clock::now(); }, "/v1/things",
       window},
      {"the node away", [this](Host&) { net_.set(kernel::NetState::Offline); }, "/v1/things", window},
      {"the node failing", [this](Host&) { net_.set(kernel::NetState::Degraded); }, "/v1/things", window},
      {"the shell's document path", [this](Host&) { docs_set_ = true; }, "/v1/attachments/a1/details",
       shell},
      {"local mode", [this](Host&) { ASSERT_TRUE(sessions_->sign_in_local()); }, "/v1/things", window},
      {"a window unknown", [](Host&) {}, "/v1/things", stranger},
      {"an unsafe path", [](Host&) {}, "/v1/things/..%2Fsecret", window},
  };
  // Holds what the page sees and how many requests the node got for it. The defaulted comparison
  // covers each field, so a field added here is compared too.
  struct Seen {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::string> source;
    std::size_t node_requests = 0;
    bool operator==(const Seen&) const = default;
  };
  for (const Case& c : cases) {
    std::vector<Seen> roads;
    // Each case runs twice from the same fresh state, and only the transfer-encoding header
    // differs. roads[0] is the short road and roads[1] the one with every step.
    for (const bool every_step : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (every_step ? ", every step" : ", short road"));
      sign_in("tok-1", "u1");
      net_.set(kernel::NetState::Online);
      docs_set_ = false;
      {
        std::lock_guard lock(handlers_mutex_);
        handlers_.clear();
      }
      auto handler = add_handler();
      // The flag keeps the handler out of reads the node can answer, which leaves the short road
      // open. It can still answer offline_read, so the offline cases get {"local":1}.
      handler->may_answer_reads = false;
      handler->answers["offline_read"] = answer_of(200, R"({"local":1})");
      auto host = make_host(std::chrono::milliseconds(60000));
      c.setup(*host);
      // The node's record is not cleared between passes, so the requests of this pass are the
      // growth since here.
      const std::size_t before = node_.requests().size();
      Headers headers = c.headers;
      std::string body;
      // A chunked header declares a body, which is enough to send the GET through every step,
      // while the empty body leaves nothing that could change the answer.
      if (every_step) headers.add("transfer-encoding", "chunked");
      Got got = run(request("GET", c.target, headers, body), host);
      Seen seen{got.status, got.body, std::nullopt, node_.requests().size() - before};
      // The value is copied into a string of its own because seen is kept in roads, while got ends
      // with this pass.
      if (auto source = got.header("x-ostrel-data-source")) seen.source = std::string(*source);
      roads.push_back(seen);
    }
    // The roads are compared with each other and not with a fixed answer, so this catches a
    // difference between them but not a mistake both share.
    EXPECT_EQ(roads[0], roads[1]) << c.what << ": " << roads[0].status << " " << roads[0].body << " / "
                                  << roads[1].status << " " << roads[1].body;
  }
}

// A handler that may not answer a read is not asked it, and the read takes the common road: what the
// node sees, what the page gets, what is cached and what the handlers amend are what they are when
// the handler is asked and declines.
TEST_F(ProxyTest, AReadNoHandlerMayAnswerGoesAsOneTheyDecline) {
  node_.on("GET", "/v1/things", [](const SimRequest&) { return SimResponse::json(200, "[1]"); });
  node_.on("GET", "/v1/me", [](const SimRequest&) { return SimResponse::json(200, R"({"id":"u1"})"); });
  node_.on("GET", "/v1/workspaces", [](const SimRequest&) { return SimResponse::json(200, R"([{"id":"w"}])"); });
  // A failing answer belongs to the comparison too: what the page gets and what stays in the cache
  // after a 503 must not depend on the road either.
  node_.on("GET", "/v1/notifications", [](const SimRequest&) { return SimResponse::json(503, "{}"); });
  struct Seen {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::string> source;
    std::string target;
    std::optional<std::string> authorization;
    std::optional<std::string> cached;
    std::vector<std::string> hooks;
    bool operator==(const Seen&) const = default;
  };
  const std::vector<std::string> targets{"/v1/things?x=1", "/v1/me", "/v1/workspaces", "/v1/notifications"};
  auto h = add_handler();
  std::map<bool, std::vector<Seen>> by_road;
  // No online_read answer is set, so in the first round the handler is asked and declines. In the
  // second it must not be asked at all.
  for (bool may : {true, false}) {
    h->may_answer_reads = may;
    for (const std::string& target : targets) {
      node_.clear();
      // What the last road left in the cache is overwritten, so each road shows what it keeps.
      db_->cache_put(node_.origin(), target, session::db::Cached{299, std::nullopt, "stale"});
      // The handler's list of calls grows over the whole test; its length now marks where the
      // calls of this read begin.
      const std::size_t asked = h->calls().size();
      Got got = run(window_request("GET", target));
      Seen seen;
      seen.status = got.status;
      seen.body = got.body;
      if (auto v = got.header("x-ostrel-data-source")) seen.source = std::string(*v);
      auto requests = node_.requests();
      ASSERT_EQ(requests.size(), 1u) << target;
      seen.target = requests[0].target;
      if (auto v = requests[0].header("authorization")) seen.authorization = std::string(*v);
      if (auto c = cached(target)) seen.cached = c->body;
      auto calls = h->calls();
      for (std::size_t i = asked; i < calls.size(); ++i) {
        // online_read is the one call in which the roads may differ, so it is left out of the
        // compared hooks and counted on its own below.
        if (calls[i].hook != "online_read") seen.hooks.push_back(calls[i].hook);
      }
      // New calls less the kept hooks leaves the number of online_read calls. With online_read and
      // amend_read that is 2 - 1 = 1; with amend_read alone it is 1 - 1 = 0.
      EXPECT_EQ(calls.size() - asked - seen.hooks.size(), may ? 1u : 0u) << target << ": online_read asked";
      by_road[may].push_back(std::move(seen));
    }
  }
  ASSERT_EQ(by_road[true].size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_TRUE(by_road[true][i] == by_road[false][i]) << targets[i];
  }
  // Index 1 is /v1/me. Equal roads could still be wrong in the same way, so these two lines tie
  // the second one to the real answer and token.
  EXPECT_EQ(by_road[false][1].cached, R"({"id":"u1"})");
  EXPECT_EQ(by_road[false][1].authorization, "Bearer tok-1");
}

// The account's token is added only for a valid window session, and only when the account is still
// that of the server being called. Calls without such a session still reach the node, just without
// a token.
TEST_F(ProxyTest, TokenOnlyWithAWindowSessionOfThatServer) {
  node_.on("GET", "/v1/things", [](const SimRequest&) { return SimResponse::json(200, "[]"); });
  struct Case {
    const char* name;
    Headers headers;
    std::optional<std::string> want;
  };
  // The cookies here are all the program's own. Once they are stripped nothing is left, so the
  // node must get no cookie header at all. The caller's own "Bearer mine" is dropped and not
  // passed on.
  const std::vector<Case> cases{
      {"window", {{"cookie", window_cookie()}}, "Bearer tok-1"},
      {"no window, own header", {{"authorization", "Bearer mine"}}, std::nullopt},
      {"unknown session", {{"cookie", "accessToken=nope"}}, std::nullopt},
      {"only token cookies", {{"cookie", "refreshToken=r; q7Window=w"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    node_.clear();
    EXPECT_EQ(run(request("GET", "/v1/things", c.headers)).status, 200) << c.name;
    auto seen = node_.requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    auto v = seen[0].header("authorization");
    EXPECT_EQ(v ? std::optional<std::string>(std::string(*v)) : std::nullopt, c.want) << c.name;
    EXPECT_FALSE(seen[0].header("cookie").has_value()) << c.name;
  }

  // The active account moves to another server while the request runs: that server's token must not
  // go to this one. The move happens in the window check, on both roads: the blocking check (a
  // session memory does not know) and the check from memory (the short road of a plain GET).
  q7::test::SimNode other;
  for (const bool from_memory : {false, true}) {
    auto host = make_host(std::chrono::milliseconds(60000));
    // Storing tokens for the other server makes its account the active one. Both wrappers below
    // call this in the middle of a request.
    auto move_away = [this, &other] {
      session::Tokens t{.access_token = "other-token", .refresh_token = "r2", .expires_in = 3600, .user_id = "u9"};
      EXPECT_TRUE(sessions_->store_tokens_from(other.origin(), "x", t, std::nullopt));
    };
    if (from_memory) {
      // The original check is kept and called first, and the account moves only after it. The
      // window is thus still found valid for the first server, while a token looked up later
      // belongs to the other one.
      auto known = host->window_session_known;
      host->window_session_known = [known, move_away](const Headers& h) {
        auto window = known(h);
        move_away();
        return window;
      };
    } else {
      auto check = host->window_session;
      // With the memory check taken away, the host has to use the blocking check, so the move
      // happens on that road.
      host->window_session_known = nullptr;
      host->window_session = [check, move_away](const Headers& h) {
        auto id = check(h);
        move_away();
        return id;
      };
    }
    // The pass before left the other server's account active; signing in again makes this node the
    // target once more.
    sign_in("tok-1", "u1");
    // Confirms that memory knows the window, which the short road needs. A plain truth test would
    // not do, since an optional holding false is also true in a condition.
    ASSERT_EQ(sessions_->check_local_session_known(window_), std::optional<bool>(true));
    node_.clear();
    EXPECT_EQ(run(window_request("GET", "/v1/things"), host).status, 200) << from_memory;
    auto seen = node_.requests();
    ASSERT_EQ(seen.size(), 1u) << from_memory;
    EXPECT_FALSE(seen[0].header("authorization").has_value()) << from_memory;
  }
}

// The token's header value is made once per token: each new one (a refresh, a sign-in again) goes with
// the very next call, on the pass-through road and on the cached read's, and one a header cannot carry
// goes with none.
TEST_F(ProxyTest, EachNewTokenGoesWithTheVeryNextCall) {
  node_.on("GET", "/v1/things", [](const SimRequest&) { return SimResponse::json(200, "[]"); });
  node_.on("GET", "/v1/me", [](const SimRequest&) { return SimResponse::json(200, R"({"id":"u1"})"); });
  // The order of the tokens matters. tok-2 comes back after a token that could not be sent, so
  // neither the value of an earlier token nor the lack of one may stick.
  const struct {
    std::string token;
    std::optional<std::string> sent;
  } cases[] = {{"tok-2", "Bearer tok-2"}, {"tok-3", "Bearer tok-3"}, {"tok\x01", std::nullopt}, {"tok-2", "Bearer tok-2"}};
  // A control character may not stand in a header value. For that token the call must still
  // succeed, only without authorization.
  for (const auto& c : cases) {
    sign_in(c.token, "u1");
    for (const char* target : {"/v1/things", "/v1/me", "/v1/things?x=1"}) {
      node_.clear();
      EXPECT_EQ(run(window_request("GET", target)).status, 200) << target;
      auto seen = node_.requests();
      ASSERT_EQ(seen.size(), 1u) << target;
      auto v = seen[0].header("authorization");
      EXPECT_EQ(v ? std::optional<std::string>(std::string(*v)) : std::nullopt, c.sent) << c.token << " " << target;
    }
  }
}

// The request count stays at 1 to the end: of all these calls only the window's read of /v1/me
// goes to the node, and the rest are settled before it.
TEST_F(ProxyTest, RefusalsBeforeTheNode) {
  node_.on("*", "/v1/me", [](const SimRequest&) { return SimResponse::json(200, R"({"id":"u1"})"); });
  Headers shell{{"x-q7-launch-secret", std::string(kShellSecret)}};
  // Without a document router the shell gets a 503. The node has a route for this very path, so
  // the count also shows that the call does not fall back to it.
  Got docs_missing = run(request("GET", "/v1/me", shell));
  EXPECT_EQ(docs_missing.status, 503);
  EXPECT_EQ(docs_missing.body, "docs");
  docs_set_ = true;
  EXPECT_EQ(run(request("GET", "/v1/me", shell)).body, "\"docs router\"");
  EXPECT_EQ(run(window_request("GET", "/v1/me")).header("x-ostrel-data-source"), "remote");
  EXPECT_EQ(node_.request_count(), 1u);

  // Offline: a caller that is neither the shell nor a window is refused; a window gets the refusal.
  net_.set(kernel::NetState::Offline);
  Got stranger = run(request("GET", "/v1/workspaces"));
  EXPECT_EQ(stranger.status, 401);
  EXPECT_EQ(stranger.body, R"({"message":"Нет сессии окна"})");
  Got window = run(window_request("GET", "/v1/workspaces"));
  EXPECT_EQ(window.status, 503);
  EXPECT_EQ(window.body, R"({"message":"Нет связи с сервером","offline":true})");

  // No account: 401 even offline; the shell's document paths still reach the router.
  sessions_->logout(node_.origin());
  // The same request got a 503 a moment ago. The network is still offline, so a 401 now means that
  // the account is checked before the network state.
  Got nobody = run(window_request("GET", "/v1/workspaces"));
  EXPECT_EQ(nobody.status, 401);
  EXPECT_EQ(nobody.body, R"({"message":"Нет входа"})");
  EXPECT_EQ(run(request("GET", "/v1/me", shell)).status, 200);
  EXPECT_EQ(node_.request_count(), 1u);
}

// Whether a body was buffered cannot be seen from the answer. The test reads it from the handler:
// guard_online_write as the first hook means that the body was held whole before sending.
TEST_F(ProxyTest, BufferedOrStreamedByDeclaredLength) {
  node_.on("PUT", "/v1/items/{id}", [](const SimRequest& r) { return q7::test::echo_answer(r); });
  q7::test::PatternSink big;
  node_.sink("/v1/items/big", big.sink());
  const std::string twelve = "{\"a\":123456}";
  struct Case {
    const char* name;
    std::string length;  // the content-length header as sent
    std::string body;
    bool handler;
    bool buffered;
  };
  // "+12" is taken as the number 12, while "12 " is not taken as a number and so the write
  // streams. One byte over kBodyLimit streams even with a handler, and without a handler there is
  // nobody to hold the body for.
  const std::vector<Case> cases{
      {"plus sign", "+12", twelve, true, true},
      {"plain", "12", twelve, true, true},
      {"trailing space", "12 ", twelve, true, false},
      {"no handler", "12", twelve, false, false},
      {"over the body limit", std::to_string(kBodyLimit + 1), q7::test::pattern_bytes(0, kBodyLimit + 1), true,
       false},
  };
  for (const Case& c : cases) {
    handlers_.clear();
    std::shared_ptr<RecordingHandler> h = c.handler ? add_handler() : nullptr;
    node_.clear();
    const bool huge = c.body.size() > 1000;
    // The request is made with an empty body and the stream is set afterwards, so the length
    // header stays as the case spells it, even where it is no plain number.
    HttpRequest r = request("PUT", huge ? "/v1/items/big" : "/v1/items/x",
                            {{"cookie", window_cookie()}, {"content-length", c.length}},
                            std::string());
    r.body = kernel::stream_from_bytes(c.body);
    Got got = run(std::move(r));
    EXPECT_EQ(got.status, 200) << c.name;
    auto seen = node_.requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].body_length, c.body.size()) << c.name;
    // The large body goes to the sink, which checks its bytes, so here only its length is
    // compared; big.intact is tested after the loop.
    if (!huge) {
      EXPECT_EQ(seen[0].body, c.body) << c.name;
    }
    const bool guarded = h && !h->calls().empty() && h->calls()[0].hook == "guard_online_write";
    EXPECT_EQ(guarded, c.buffered) << c.name;
  }
  EXPECT_TRUE(big.intact);

  // A buffered body that ends before its declared length broke off on the page's side: not too large.
  handlers_.clear();
  add_handler();
  node_.clear();
  // Twelve bytes arrive where 20 were declared. The page gets a 400 and the node nothing, so half
  // a body is never applied.
  Got cut = run(request("PUT", "/v1/items/x", {{"cookie", window_cookie()}, {"content-length", "20"}}, twelve));
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, R"({"message":"тело запроса оборвалось"})");
  EXPECT_EQ(node_.request_count(), 0u);
}

TEST_F(ProxyTest, SendFailures) {
  auto h = add_handler();
  h->answers["offline_write"] = answer_of(201, R"({"queued":true})");
  node_.on("POST", "/v1/tasks", [](const SimRequest&) {
    SimResponse r;
    r.drop = true;
    return r;
  });

  // Connected, then the node went silent: a POST may have been applied, so it is not replayed.
  Got sent = run(window_request("POST", "/v1/tasks", "{}"));
  EXPECT_EQ(sent.status, 503);
  EXPECT_EQ(net_.state(), kernel::NetState::Degraded);
  // The full list of hooks shows that offline_write was not called, although the handler had an
  // answer ready for it.
  EXPECT_EQ(h->hooks(), (std::vector<std::string>{"online_write", "guard_online_write"}));

  // The node cannot be reached: the node never saw it, so the handler queues it.
  net_.set(kernel::NetState::Online);
  node_.refuse_connections();
  Got refused = run(window_request("POST", "/v1/tasks", "{}"));
  EXPECT_EQ(refused.status, 201);
  EXPECT_EQ(refused.body, R"({"queued":true})");
  ASSERT_EQ(h->calls().back().hook, "offline_write");
  EXPECT_EQ(h->calls().back().body, "{}");

  // A preference write without the node is accepted at once; a read is asked of the handlers first.
  net_.set(kernel::NetState::Online);
  // The handler's offline_write answer is a 201 with {"queued":true}. Getting 200 and "{}" shows
  // that a preference write does not use it.
  Got pref = run(window_request("PUT", "/v1/ui-prefs/theme", R"("dark")"));
  EXPECT_EQ(pref.status, 200);
  EXPECT_EQ(pref.body, "{}");
  net_.set(kernel::NetState::Online);
  h->answers["offline_read"] = answer_of(200, R"(["local"])");
  Got read = run(window_request("GET", "/v1/anything?q=1"));
  EXPECT_EQ(read.body, R"(["local"])");
  EXPECT_EQ(h->calls().back().uri, "/v1/anything?q=1");
}

// The node took a POST on a connection kept from an earlier write, dropped it without an answer and
// refuses connections from then on: the POST may have been applied, so it is not queued for replay,
// and the node got it once.
TEST_F(ProxyTest, AWriteTakenByANodeThatThenWentAwayIsNotQueued) {
  auto h = add_handler();
  h->answers["offline_write"] = answer_of(201, R"({"queued":true})");
  node_.on("POST", "/v1/tasks", [](const SimRequest&) { return SimResponse::json(201, R"({"id":"t1"})"); });
  // This first write succeeds so that its connection is kept, and the next one can go out on it.
  ASSERT_EQ(run(window_request("POST", "/v1/tasks", "{}")).status, 201);

  // The node reads the request, closes without an answer and then refuses connections. A second
  // attempt would fail as refused, which alone looks like a write the node never saw and would be
  // queued. The first failure has to decide.
  SimResponse gone;
  gone.drop = true;
  gone.refuse_after = true;
  node_.script({.method = "POST", .path = "/v1/tasks", .response = gone});
  node_.clear();
  Got taken = run(window_request("POST", "/v1/tasks", R"({"title":"t"})"));
  EXPECT_EQ(taken.status, 503);
  for (const auto& call : h->calls()) EXPECT_NE(call.hook, "offline_write");
  EXPECT_EQ(node_.request_count(), 1u);
  node_.reset();
}

TEST_F(ProxyTest, StreamedWritesHaveASilenceLimit) {
  node_.on("POST", "/v1/slow", [](const SimRequest&) {
    return q7::test::slow_json(std::chrono::milliseconds(3000), "{}");
  });
  // The node stays silent for 3000 ms against a limit of 300 ms here. Other tests pass 60000 ms so
  // that this limit plays no part in them.
  auto host = make_host(std::chrono::milliseconds(300));
  // No handler: the write streams, and the node's silence ends it.
  Got got = run(window_request("POST", "/v1/slow", "{}"), host);
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(net_.state(), kernel::NetState::Degraded);
}

TEST_F(ProxyTest, GatewayFailuresOfWrites) {
  auto h = add_handler();
  h->answers["offline_write"] = answer_of(202, R"({"queued":true})");
  struct Case {
    std::uint16_t node_status;
    std::uint16_t want;
    bool queued;
  };
  // Only 502 and 504 hand the write to the handler and give its 202. A 503 or 500 is passed on as
  // the node's own answer, and queueing it would replay a write the node has already replied to.
  const std::vector<Case> cases{{502, 202, true}, {504, 202, true}, {503, 503, false}, {500, 500, false}};
  for (const Case& c : cases) {
    node_.clear_routes();
    node_.on("DELETE", "/v1/items/{id}", [&c](const SimRequest&) { return SimResponse::json(c.node_status, "{}"); });
    net_.set(kernel::NetState::Online);
    Got got = run(window_request("DELETE", "/v1/items/a", "{}"));
    EXPECT_EQ(got.status, c.want) << c.node_status;
    EXPECT_EQ(h->calls().back().hook == "offline_write", c.queued) << c.node_status;
    // An answer with a gateway error leaves the state at Online, unlike a connection that breaks
    // without any answer.
    EXPECT_EQ(net_.state(), kernel::NetState::Online) << c.node_status;
  }
}

TEST_F(ProxyTest, AcceptedWritesReachTheHandlers) {
  auto h = add_handler();
  node_.on("PUT", "/v1/items/{id}", [](const SimRequest& r) { return q7::test::echo_answer(r); });
  node_.on("PATCH", "/v1/items/{id}", [](const SimRequest&) { return q7::test::cut_json(1000, 10); });
  Got put = run(window_request("PUT", "/v1/items/a", R"({"v":1})"));
  EXPECT_EQ(put.status, 200);
  EXPECT_FALSE(put.header("content-length").has_value());
  auto calls = h->calls();
  // Two calls are expected: one before the write is sent, and after_online_write with the node's
  // answer, whose body the handler gets whole.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].hook, "after_online_write");
  EXPECT_EQ(calls[1].body, R"({"v":1})");

  Got patch = run(window_request("PATCH", "/v1/items/a", R"({"v":2})"));
  EXPECT_EQ(patch.status, 502);
  EXPECT_EQ(patch.body, R"({"message":"ответ узла оборвался"})");
  // The hook still runs when the answer broke off, because the write itself was accepted. The
  // empty optional tells the handler that the body is not known, which differs from an empty body.
  EXPECT_EQ(h->calls().back().hook, "after_online_write");
  EXPECT_FALSE(h->calls().back().body.has_value());
}

TEST_F(ProxyTest, ReadsAreCachedByTargetAndServedWithoutTheNode) {
  auto h = add_handler();
  node_.on("GET", "/v1/workspaces", [](const SimRequest& r) {
    return SimResponse::json(200, R"({"q":")" + r.query + "\"}");
  });
  node_.on("GET", "/v1/notifications", [](const SimRequest&) { return SimResponse::text(200, "<html>"); });
  Got first = run(window_request("GET", "/v1/workspaces?x=1"));
  EXPECT_EQ(first.body, R"({"q":"x=1"})");
  EXPECT_FALSE(first.header("content-length").has_value());
  ASSERT_TRUE(cached("/v1/workspaces?x=1"));
  EXPECT_EQ(cached("/v1/workspaces?x=1")->body, R"({"q":"x=1"})");
  EXPECT_EQ(cached("/v1/workspaces?x=1")->content_type, "application/json");
  // The query is part of the cache key, so the answer to "?x=1" must not be found under the bare
  // path.
  EXPECT_FALSE(cached("/v1/workspaces"));
  // Without a window, or not JSON: passed on, not cached.
  run(request("GET", "/v1/workspaces?x=2"));
  EXPECT_FALSE(cached("/v1/workspaces?x=2"));
  run(window_request("GET", "/v1/notifications"));
  EXPECT_FALSE(cached("/v1/notifications"));

  // Read just before the node goes away: served without the node too, the cache's writer behind or not.
  EXPECT_EQ(run(window_request("GET", "/v1/workspaces?x=4")).status, 200);

  // From here the node takes no connections and the handler has no answers set, so a read can only
  // be served from what was cached above.
  node_.refuse_connections();
  EXPECT_EQ(run(window_request("GET", "/v1/workspaces?x=4")).body, R"({"q":"x=4"})");
  Got offline = run(window_request("GET", "/v1/workspaces?x=1"));
  EXPECT_EQ(offline.status, 200);
  EXPECT_EQ(offline.body, R"({"q":"x=1"})");
  EXPECT_EQ(offline.header("x-ostrel-data-source"), "local-cache");
  EXPECT_TRUE(offline.header("x-ostrel-data-age").has_value());
  // This query was never read. The answers kept for its neighbours must not stand in for it, so
  // the page gets the 503.
  EXPECT_EQ(run(window_request("GET", "/v1/workspaces?x=3")).status, 503);
}

TEST_F(ProxyTest, LargeReadAnswers) {
  auto h = add_handler();
  const std::uint64_t five = 5ull * 1024 * 1024;
  // A chunked answer does not tell its length beforehand, so it is read whole and the handler may
  // amend it. All 5 MiB reach the handler, yet the answer is not cached.
  node_.on("GET", "/v1/workspaces", [five](const SimRequest&) { return q7::test::chunked_json(five); });
  node_.on("GET", "/v1/me/contacts", [five](const SimRequest&) {
    // The two quotes and five - 2 letters make a JSON string of exactly 5 MiB. Here the length is
    // declared, so the proxy can tell before reading that the answer is too large and passes it
    // through with its content-length.
    SimResponse r = SimResponse::json(200, "\"" + std::string(five - 2, 'c') + "\"");
    return r;
  });
  h->amended = "\"amended\"";
  Got chunked = run(window_request("GET", "/v1/workspaces"));
  EXPECT_EQ(chunked.body, "\"amended\"");
  ASSERT_FALSE(h->calls().empty());
  EXPECT_EQ(h->calls().back().hook, "amend_read");
  EXPECT_EQ(h->calls().back().body->size(), five);
  EXPECT_FALSE(cached("/v1/workspaces"));

  const std::size_t asked = h->calls().size();
  Got declared = run(window_request("GET", "/v1/me/contacts"));
  EXPECT_EQ(declared.body.size(), five);
  EXPECT_EQ(declared.header("content-length"), std::to_string(five));
  EXPECT_EQ(h->calls().size(), asked + 1) << "only online_read, no amend";
  EXPECT_FALSE(cached("/v1/me/contacts"));
}

// Answers that only pass through arrive as the node sent them: a short one that came whole, an empty
// one, a long one, a refusal, and one cut short, which still breaks off at the client.
TEST_F(ProxyTest, PassThroughAnswersKeepTheirBytesAndTheirBreaks) {
  struct Case {
    const char* path;
    SimResponse answer;
    std::string want;
    bool broken;
  };
  SimResponse cut = SimResponse::text(200, std::string(1000, 'x'));
  // The body breaks off after 10 of its 1000 bytes. On this road nothing holds the answer back
  // until it is whole, so the page gets the 200 and then a broken body, not a 502.
  cut.cut_after = 10;
  constexpr std::size_t kLong = 200 * 1024;
  const std::vector<Case> cases{
      {"/v1/things/short", SimResponse::text(200, "short"), "short", false},
      {"/v1/things/empty", SimResponse::text(200, ""), "", false},
      {"/v1/things/long", SimResponse::pattern(kLong, 16 * 1024), q7::test::pattern_bytes(0, kLong), false},
      {"/v1/things/missing", SimResponse::text(404, "nothing here"), "nothing here", false},
      {"/v1/things/cut", cut, "", true},
  };
  for (const Case& c : cases) {
    node_.on("GET", c.path, [a = c.answer](const SimRequest&) { return a; });
    Got got = run(window_request("GET", c.path));
    EXPECT_EQ(got.status, c.answer.status) << c.path;
    EXPECT_EQ(got.body_broken, c.broken) << c.path;
    // How much of a broken body arrived is not fixed, so its bytes are not compared.
    if (c.broken) continue;
    EXPECT_EQ(got.body, c.want) << c.path;
    // The length header may be left out, but if it is there it must fit the bytes that arrived.
    if (auto length = got.header("content-length")) {
      EXPECT_EQ(*length, std::to_string(c.want.size())) << c.path;
    }
  }
}

TEST_F(ProxyTest, CompressedAnswers) {
  const std::string json = R"({"features":["a"]})";
  node_.on("GET", "/v1/me/features", [json](const SimRequest& r) { return q7::test::gzip_answer(r, json); });
  node_.on("GET", "/v1/other", [json](const SimRequest& r) { return q7::test::gzip_answer(r, json); });
  Headers h{{"cookie", window_cookie()}, {"accept-encoding", "gzip"}};
  Got readable = run(request("GET", "/v1/me/features", h));
  // This answer is one the program itself reads and caches, so it reaches the page as plain JSON.
  // The content-encoding header has to go with the compression, or the page would try to unpack
  // plain text.
  EXPECT_EQ(readable.body, json);
  EXPECT_FALSE(readable.header("content-encoding").has_value());
  ASSERT_TRUE(cached("/v1/me/features"));
  EXPECT_EQ(cached("/v1/me/features")->body, json);

  Got other = run(request("GET", "/v1/other", h));
  // An answer that only passes through keeps both its gzip bytes and the header that names them.
  EXPECT_EQ(other.header("content-encoding"), "gzip");
  EXPECT_EQ(other.body, q7::test::gzip_bytes(json));
}

TEST_F(ProxyTest, AnAccountSwitchWhileTheAnswerIsOnItsWay) {
  node_.on("GET", "/v1/workspaces", [this](const SimRequest&) {
    // The switch happens inside the node's route: after the request left with the first user's
    // token and before its answer is back.
    sign_in("tok-2", "u2");  // another user of the same server signs in meanwhile
    return SimResponse::json(200, R"(["u1's"])");
  });
  Got got = run(window_request("GET", "/v1/workspaces"));
  EXPECT_EQ(got.status, 200);
  EXPECT_FALSE(cached("/v1/workspaces")) << "the first user's answer must not be the second's";
  // The answer is not stored for the first user either. The page still gets it, but the cache
  // keeps it under neither account.
  EXPECT_FALSE(db_->cache_get(session::db::stash_key(node_.origin(), "u1"), "/v1/workspaces"));
}

TEST_F(ProxyTest, OnlyGoodAnswersToPathsThatAreNotPublicTouchTheSession) {
  node_.on("GET", "/{*rest}", [](const SimRequest& r) {
    return SimResponse::json(r.path.ends_with("/missing") ? 404 : 200, "{}");
  });
  std::size_t touched = 0;
  // Replaces the host's callback with a counter. The executor it is handed is not needed for
  // counting.
  host_->touched = [&touched](kernel::Executor) { ++touched; };
  struct Case {
    std::string path;
    bool touches;
  };
  // A touch needs both a good status and a path that is not public. The board path has both; the
  // next three are public and answer 200, and the last is not public but answers 404.
  const Case cases[] = {
      {"/v1/team/board", true},
      {"/v1/public/sso/offline-policy", false},
      {"/v1/modes", false},
      {"/images/a.png", false},
      {"/v1/team/missing", false},
  };
  for (const Case& c : cases) {
    const std::size_t before = touched;
    EXPECT_EQ(run(window_request("GET", c.path)).status, c.path.ends_with("/missing") ? 404 : 200) << c.path;
    EXPECT_EQ(touched - before, c.touches ? 1u : 0u) << c.path;
  }
}

TEST_F(ProxyTest, WritesToOnePlaceTakeTurns) {
  node_.on("PUT", "/v1/items/{*rest}", [](const SimRequest&) { return SimResponse::json(200, "{}"); });
  add_handler();
  boost::asio::io_context io;
  WriteTurn held;
  // The lambda takes held as a parameter and not as a capture. A coroutine keeps its parameters in
  // its own frame, while captures live in the lambda object, which is a temporary here.
  q7::test::run_sync(io, [](WriteTurn& out) -> Task<void> { out = co_await write_turn("v1/items/abc"); }(held));

  std::vector<std::string> done;
  // Starts a write without waiting for it and notes its target when it ends. The order of done is
  // therefore the order of finishing, not of starting.
  auto launch = [&](std::string target) {
    boost::asio::co_spawn(io, go(host_, window_request("PUT", target, "{}")),
                          [&done, target](std::exception_ptr, Got) { done.push_back(target); });
  };
  // This write is under the place whose turn is held, so it has to wait. The next, abd, is another
  // place although its name starts with the same letters.
  launch("/v1/items/abc/rename");
  launch("/v1/items/abd");
  // run_sync() has already run this context, and a stopped one runs nothing until restart(). The
  // loop below ends at the first finished write, since running until both are done would block on
  // the held turn.
  io.restart();
  while (done.empty()) io.run_one();
  // The write started second is done first, and the node has seen only that one: the waiting write
  // is held before sending, not after.
  EXPECT_EQ(done, (std::vector<std::string>{"/v1/items/abd"}));
  EXPECT_EQ(node_.request_count(), 1u);
  // Giving up the turn lets the waiting write go on; run() then returns once it has finished.
  held.guard.unlock();
  io.restart();
  io.run();
  EXPECT_EQ(done, (std::vector<std::string>{"/v1/items/abd", "/v1/items/abc/rename"}));
}

}  // namespace
}  // namespace q7::proxy::test
