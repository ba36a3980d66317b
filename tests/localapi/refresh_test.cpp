// The window's token refresh route in the test process against the simulated node: no session, the
// node away, a session that holds, a renewal (one node call for concurrent windows), a refusal that
// keeps a working session, a refusal for good, other node failures, and the serverless account.
#include "kernel/contracts.h"
#include "node_client/client.h"
#include "localapi/app_view.h"
#include "localapi/refresh.h"
#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "support/async.h"
#include "support/sim_auth.h"
#include "support/sim_node.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace q7::localapi {
namespace {

namespace json = kernel::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A refusal for good has to send exactly this string. The tests compare it whole, so a changed
// attribute or order fails them; Max-Age=0 makes the browser drop the cookie at once.
constexpr std::string_view kClearCookie = "accessToken=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";

struct Answer {
  std::uint16_t status = 0;
  json::Json body;
  std::optional<std::string> set_cookie;
};

// A body that is no string, or is text that does not parse, becomes a marker string. No test
// expects either marker, so a broken answer shows up as a failed comparison instead of stopping
// the test.
Answer answer_of(const kernel::HttpResponse& r) {
  Answer a;
  a.status = r.status;
  const auto* text = std::get_if<std::string>(&r.body);
  a.body = text ? json::parse(*text).value_or(json::Json("<not json>")) : json::Json("<no body>");
  if (auto c = r.headers.get("set-cookie")) a.set_cookie = std::string(*c);
  return a;
}

// Calls the refresh coroutine directly, with no listening port. The session manager is real and
// works on a database file, while the keychain is held in memory, the clock is now_ and the node
// is simulated. A test signs in, bends the node or the network state, calls the route, then checks
// the answer and what the node was asked.
class RefreshRouteTest : public ::testing::Test {
 protected:
  RefreshRouteTest() : auth_(node_) {
    // The process id and the test name keep test processes running side by side out of one
    // another's databases.
    dir_ = fs::temp_directory_path() / ("q7-refresh-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = session::db::Db::open(dir_ / "desktop.db");
    EXPECT_TRUE(db);
    db_ = *db;
    http_ = kernel::Http::lazy([] {
      kernel::HttpClientSettings s;
      s.default_headers = kernel::node_headers(false);
      return node_client::create(std::move(s));
    });
    // The manager reads its time from now_ instead of the system clock, so token lifetimes count
    // from a fixed moment. The value is atomic because one test runs the route on two threads.
    sessions_ = session::SessionManager::create(db_, std::make_shared<session::secrets::MemoryStore>(), http_,
                                                [this] { return now_.load(); });
    net_.set(kernel::NetState::Online);

    auto view = std::make_shared<AppView>();
    view->sessions = sessions_;
    // Tests change the state later through net_ and expect the route to see it, so this copy has
    // to share its state with the original.
    view->net = net_;
    view->http = http_;
    // The cookie header has to begin with "accessToken=", which is 12 characters long; the rest is
    // taken whole as the session id. A header with another cookie in front therefore counts as no
    // session. The manager is captured by value, so the callback keeps it alive by itself.
    view->window_session = [s = sessions_](const kernel::Headers& h) -> std::optional<std::string> {
      auto c = h.get("cookie");
      if (!c || !c->starts_with("accessToken=")) return std::nullopt;
      std::string id(c->substr(12));
      if (!s->check_local_session(id)) return std::nullopt;
      return id;
    };
    view_ = view;
  }
  ~RefreshRouteTest() override {
    std::error_code ec;
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    fs::remove_all(dir_, ec);
  }

  // Signs in with a token pair the node honours, `expires_in` seconds of life, and opens a window.
  test::SimTokens sign_in(std::int64_t expires_in, std::optional<std::string> access = std::nullopt) {
    // The argument `access` replaces just the stored access token; the refresh token stays the one
    // the node issued. A made-up value thus gives a session whose access is refused but which can
    // still be renewed. The returned pair is the node's, not necessarily what was stored.
    auto t = auth_.sign_in("u1");
    session::Tokens tokens{access.value_or(t.access_token), t.refresh_token, expires_in, "u1"};
    EXPECT_TRUE(sessions_->store_tokens_from(node_.origin(), "ann@example.com", tokens, std::nullopt));
    open_window();
    return t;
  }
  void open_window() {
    auto id = sessions_->open_local_session();
    // A failed assertion leaves this helper, not the calling test, and window_ then keeps its
    // earlier value.
    ASSERT_TRUE(id);
    window_ = *id;
  }
  void keep_offline_record() {
    session::OfflineRecord record;
    record.login = "ann@example.com";
    record.user_id = "u1";
    // These tests look just at whether the record is there, so the verifier does not have to match
    // a password.
    record.verifier = "pbkdf2-sha256$1$00$00";
    record.online_at = now_.load();
    sessions_->put_offline_record(node_.origin(), record);
    ASSERT_TRUE(sessions_->offline_record(node_.origin()));
  }

  kernel::HttpRequest request(bool with_window = true) const {
    kernel::HttpRequest r;
    r.method = "POST";
    r.target = "/v1/auth/refresh";
    // Without a window the header is left out altogether, which is a different case from a cookie
    // with an unknown id.
    if (with_window) r.headers.add("cookie", "accessToken=" + window_);
    r.body = std::string();
    return r;
  }
  // The request is built anew from the current window_, so a test changes the caller by assigning
  // that field.
  Answer call(bool with_window = true) { return answer_of(test::run_sync(refresh(view_, request(with_window)))); }

  std::size_t node_refreshes() const {
    std::size_t n = 0;
    for (const auto& r : node_.requests()) n += r.path == "/v1/auth/refresh" ? 1 : 0;
    return n;
  }

  fs::path dir_;
  std::atomic<std::int64_t> now_{1'700'000'000};
  // The node is declared ahead of auth_, which is constructed from it; members are built in
  // declaration order.
  test::SimNode node_;
  test::SimAuth auth_;
  std::shared_ptr<session::db::Db> db_;
  kernel::Http http_;
  std::shared_ptr<session::SessionManager> sessions_;
  netstate::NetMonitor net_ = netstate::NetMonitor::create();
  std::shared_ptr<const AppView> view_;
  std::string window_;
};

TEST_F(RefreshRouteTest, WithoutAWindowSessionTheAnswerIs401EvenOffline) {
  sign_in(3600);
  // The session check comes ahead of the network check: offline, a caller without a session still
  // gets 401 and not the 200 offline answer.
  for (auto state : {kernel::NetState::Online, kernel::NetState::Offline}) {
    net_.set(state);
    Answer a = call(false);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, json::Json({{"message", "no session"}}));
    window_ = "forged-session-id";
    EXPECT_EQ(call().status, 401);
    // The forged id has overwritten window_, so a real session is opened again for the next state.
    open_window();
  }
  EXPECT_EQ(node_.request_count(), 0u);
}

TEST_F(RefreshRouteTest, OfflineAnswersWithoutAskingTheNode) {
  // A life of 60 seconds is short enough for the route to want a renewal, as the tests below show,
  // so the silence towards the node comes from the offline state alone.
  sign_in(60);
  net_.set(kernel::NetState::Offline);
  Answer a = call();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json::Json({{"offline", true}}));
  EXPECT_EQ(node_.request_count(), 0u);
}

TEST_F(RefreshRouteTest, FreshAcceptedTokenCostsOneProfileReadAndNoRefresh) {
  auto t = sign_in(3600);
  net_.set(kernel::NetState::Degraded);  // still reachable
  Answer a = call();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json::Json::object());
  EXPECT_EQ(auth_.me_count(), 1u);
  EXPECT_EQ(node_refreshes(), 0u);
  // The profile read is the first request in the node's log. It has to carry the stored token and
  // the header that marks it as background work.
  auto me = node_.requests();
  ASSERT_FALSE(me.empty());
  EXPECT_EQ(me.front().header("authorization"), "Bearer " + t.access_token);
  EXPECT_EQ(me.front().header("x-ostrel-background"), "1");
}

TEST_F(RefreshRouteTest, FreshButRefusedTokenIsRenewed) {
  // By its lifetime this token looks fresh, so just the node's refusal of the profile read can
  // reveal that it has to be renewed.
  sign_in(3600, "stale-access");
  Answer a = call();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json::Json::object());
  EXPECT_EQ(node_refreshes(), 1u);
  // The renewed token must also have been stored: the manager now hands out one that the node
  // accepts.
  auto token = test::run_sync(sessions_->bearer_token());
  ASSERT_TRUE(token);
  EXPECT_TRUE(auth_.access_valid(token->token));
}

TEST_F(RefreshRouteTest, TwoWindowsAtOnceSendOneRefresh) {
  auto t = sign_in(60);
  // A slow answer leaves the second window time to queue behind the first one's refresh.
  auth_.slow_refresh(1500ms);
  boost::asio::io_context io;
  std::vector<Answer> got(2);
  std::atomic<int> failed{0};
  // Both requests are built before anything runs, so the coroutines do not share the building of
  // them with the test thread.
  const std::vector<kernel::HttpRequest> requests{request(), request()};
  for (int i = 0; i < 2; ++i) {
    // Each handler writes its own element of `got`, so the two threads need no lock there; the
    // failure count is shared and therefore atomic.
    boost::asio::co_spawn(io, refresh(view_, requests[i]), [&, i](std::exception_ptr e, kernel::HttpResponse r) {
      if (e) ++failed;
      got[i] = answer_of(r);
    });
  }
  std::vector<std::thread> workers;
  // Two threads run one context, so both refreshes can be under way together. The coroutines are
  // spawned first because run() returns as soon as it finds no work.
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
  for (auto& w : workers) w.join();

  EXPECT_EQ(failed.load(), 0);
  for (const auto& a : got) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, json::Json::object());
  }
  EXPECT_EQ(node_refreshes(), 1u);
  auto sent = node_.requests();
  for (const auto& r : sent) {
    if (r.path != "/v1/auth/refresh") continue;
    EXPECT_EQ(r.header("x-ostrel-background"), "1");
    // The refresh token travels twice, as a cookie and in the JSON body, and both have to hold the
    // value from the sign-in.
    EXPECT_EQ(r.header("cookie"), "refreshToken=" + t.refresh_token);
    EXPECT_EQ(json::parse(r.body).value_or(nullptr), json::Json({{"refreshToken", t.refresh_token}}));
  }
  auto token = test::run_sync(sessions_->bearer_token());
  ASSERT_TRUE(token);
  EXPECT_NE(token->token, t.access_token);
  EXPECT_TRUE(sessions_->access_fresh());
}

TEST_F(RefreshRouteTest, RefusalWhileTheAccessTokenStillWorksKeepsTheSession) {
  // The stored access token is the node's own. After the refused refresh the route tries it with
  // one profile read, finds it working and answers "kept" instead of ending the window.
  auto t = sign_in(60);
  keep_offline_record();
  auth_.refuse_refresh(401);
  Answer a = call();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json::Json({{"kept", true}}));
  EXPECT_FALSE(a.set_cookie);
  EXPECT_EQ(auth_.me_count(), 1u);
  EXPECT_TRUE(sessions_->offline_record(node_.origin())) << "nothing is deleted";
  EXPECT_EQ(test::run_sync(sessions_->bearer_token()).value_or(session::BearerToken{}).token, t.access_token);
}

TEST_F(RefreshRouteTest, RefusalForGoodPassesTheNodesAnswerAndEndsTheWindowsCookie) {
  // Here the access token is unknown to the node too, so the profile read after the refusal fails
  // as well, and that makes the refusal final.
  sign_in(60, "unknown-access");
  keep_offline_record();
  test::SimResponse refused = test::SimResponse::json(
      403, R"({"accessToken":"leak-a","code":"REFRESH_REFUSED","refreshToken":"leak-r"})");
  node_.script({.method = "POST", .path = "/v1/auth/refresh", .response = refused});
  Answer a = call();
  EXPECT_EQ(a.status, 403);
  // The node's status and code pass through, but token values are blanked with their keys kept:
  // "leak-a" comes out as an empty string.
  EXPECT_EQ(a.body, json::Json({{"accessToken", ""}, {"code", "REFRESH_REFUSED"}, {"refreshToken", ""}}));
  EXPECT_EQ(a.set_cookie, std::string(kClearCookie));
  EXPECT_EQ(auth_.me_count(), 1u) << "the refusal is confirmed before anything goes";
  EXPECT_FALSE(sessions_->offline_record(node_.origin()));
  EXPECT_TRUE(sessions_->active()) << "a refusal does not sign the account out";
  EXPECT_FALSE(sessions_->check_local_session(window_)) << "the window's session ends with its cookie";
  EXPECT_TRUE(sessions_->check_logout_session(window_)) << "its sign-out is still taken";
}

TEST_F(RefreshRouteTest, RefusalWithoutJsonAnswersNull) {
  sign_in(60, "unknown-access");
  node_.script({.method = "POST", .path = "/v1/auth/refresh", .response = test::SimResponse::text(401, "nope")});
  Answer a = call();
  EXPECT_EQ(a.status, 401);
  // A refusal that is not JSON keeps its status and has null for a body; its text is not passed
  // on.
  EXPECT_EQ(a.body, json::Json(nullptr));
  EXPECT_EQ(a.set_cookie, std::string(kClearCookie));
}

TEST_F(RefreshRouteTest, OtherNodeFailuresGoThroughTheSessionErrorAnswer) {
  struct Case {
    std::string name;
    std::function<void(test::SimAuth&, test::SimNode&)> arrange;
    std::uint16_t status;
    json::Json body;
  } cases[] = {
      {"node error", [](test::SimAuth& a, test::SimNode&) { a.refuse_refresh(500); }, 500,
       {{"code", "REFRESH_REFUSED"}, {"message", "refused"}}},
      {"node error naming tokens",
       [](test::SimAuth&, test::SimNode& n) {
         n.script({.method = "POST",
                   .path = "/v1/auth/refresh",
                   .response = test::SimResponse::json(502, R"({"accessToken":"leak-a","refreshToken":"leak-r"})")});
       },
       502, {{"accessToken", ""}, {"refreshToken", ""}}},
      {"answer without a token", [](test::SimAuth& a, test::SimNode&) { a.set_answer_without_access(true); }, 400,
       {{"message", "в ответе узла нет токена"}}},
      // The node answered: no offline answer, and the connection state stays.
      {"answer whose head cannot be read",
       [](test::SimAuth&, test::SimNode& n) {
         test::SimResponse unreadable;
         // The bytes are sent as they stand. The client does not accept this version in the status
         // line, so there is an answer but no readable head.
         unreadable.raw = "HTTP/1.7 200 OK\r\nContent-Length: 2\r\n\r\nok";
         n.script({.method = "POST", .path = "/v1/auth/refresh", .response = unreadable});
       },
       502, {{"message", "ответ узла не читается"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sign-in for each row gives it a token pair and a window of its own.
    sign_in(60);
    c.arrange(auth_, node_);
    Answer a = call();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_FALSE(a.set_cookie);
    EXPECT_EQ(net_.state(), kernel::NetState::Online);
    // The rows share auth_, so both switches are put back; otherwise the 500 of the first row
    // would also answer the later ones.
    auth_.refuse_refresh(0);
    auth_.set_answer_without_access(false);
  }
}

TEST_F(RefreshRouteTest, UnreachableNodeDuringTheRefreshAnswersOfflineAndReportsIt) {
  sign_in(60);
  auth_.set_down(true);
  Answer a = call();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json::Json({{"offline", true}}));
  // One failed call lowers the state to Degraded and not to Offline, although the answer already
  // says offline.
  EXPECT_EQ(net_.state(), kernel::NetState::Degraded) << "a young failure streak";
}

TEST_F(RefreshRouteTest, ServerlessAccountHoldsWithoutARequest) {
  // The account has no node, so there is nothing to renew; the answer is the same empty object as
  // for a session that holds.
  ASSERT_TRUE(sessions_->sign_in_local());
  open_window();
  Answer a = call();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json::Json::object());
  EXPECT_EQ(node_.request_count(), 0u);
}

}  // namespace
}  // namespace q7::localapi
