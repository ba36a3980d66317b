// Web sign-in pieces in the test process against the simulated node: the PKCE helpers, the attempt
// store and its status object, the starts, the browser callback, the ticket exchange's answers, the
// second factor, the provider list and the refusals of callers who may not sign in.
#include "node_client/client.h"
#include "localapi/app_view.h"
#include "localapi/web_sign_in.h"
#include "localapi/web_sign_in_store.h"
#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "support/async.h"
#include "support/node_faults.h"
#include "support/sim_auth.h"
#include "support/sim_node.h"
#include "support/sim_web_login.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace q7::localapi::oauth {
namespace {

namespace json = kernel::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pins s256 to a known verifier and challenge pair, so a change of hash, alphabet or padding shows
// here before it breaks a sign-in.
TEST(WebSignInHelpers, ChallengeMatchesTheExampleOfPkce) {
  EXPECT_EQ(s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The simulated provider has its own helper for the challenge. Agreement on a second input means
  // the program and the simulation apply the same transformation.
  EXPECT_EQ(s256("x"), test::SimWebLogin::challenge_of("x"));
}

// The argument counts bytes, each written as two hex digits: 16 gives 32 digits, one UUID without
// dashes, 32 gives two in a row, and 5 gives the 10 digits of a cut one.
TEST(WebSignInHelpers, RandomTextIsMadeOfVersionFourUuids) {
  for (std::size_t n : {16u, 32u, 5u}) {
    std::string a = random_hex(n);
    ASSERT_EQ(a.size(), 2 * n);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    // Looks at whole UUIDs. For n = 5 the text has 10 digits, so 0 + 32 <= 10 is false and the
    // body does not run.
    for (std::size_t group = 0; group + 32 <= a.size(); group += 32) {
      // Without dashes, digit 12 of a UUID holds its version, and the top two bits of digit 16 are
      // the variant, binary 10, which leaves 8, 9, a or b.
      EXPECT_EQ(a[group + 12], '4') << a;
      EXPECT_NE(std::string_view("89ab").find(a[group + 16]), std::string_view::npos) << a;
    }
    EXPECT_NE(a, random_hex(n));
  }
}

// The rules are those of HTML forms, not of plain percent-encoding: a space becomes a plus, the
// star stays and the tilde is escaped. Text outside ASCII is escaped byte by byte with capital
// digits, so the two UTF-8 bytes d0 af become %D0%AF.
TEST(WebSignInHelpers, FormEncodingKeepsOnlyTheUnreservedBytes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"http://127.0.0.1:80/auth/callback", "http%3A%2F%2F127.0.0.1%3A80%2Fauth%2Fcallback"},
      {"ostrel://auth-callback", "ostrel%3A%2F%2Fauth-callback"},
      {"~+&=\xd0\xaf", "%7E%2B%26%3D%D0%AF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.in), c.out) << c.in;
}

// An SSO id becomes part of a path, so it is held to 1 to 64 characters from ASCII letters,
// digits, dot, dash and underscore. The Cyrillic id is short enough and fails on its letters
// alone.
TEST(WebSignInHelpers, SsoIdsAndExchangePaths) {
  struct IdCase {
    std::string id;
    bool ok;
  } ids[] = {{"acme.corp_1", true}, {"A-z.9_", true},          {"", false},           {std::string(64, 'a'), true},
             {std::string(65, 'a'), false}, {"acme corp", false}, {"acme/corp", false}, {"акме", false}};
  for (const auto& c : ids) EXPECT_EQ(sso_id_ok(c.id), c.ok) << c.id;

  EXPECT_EQ(exchange_path("google"), "/auth/google/desktop/exchange");
  EXPECT_EQ(exchange_path("apple"), "/auth/apple/desktop/exchange");
  EXPECT_EQ(exchange_path("sso:acme"), "/v1/public/sso/desktop/exchange");
  // The prefix with nothing behind it does not select the SSO path. It is treated like an ordinary
  // provider name and placed into the general pattern as it stands.
  EXPECT_EQ(exchange_path("sso:"), "/auth/sso:/desktop/exchange");
}

// The result has a fixed shape: the same five providers in alphabetical order, whatever the node
// sends. A provider outside the five, such as github, and other top-level keys are dropped.
// Anything other than a JSON true at auth.name.enabled, be it "yes", 1 or a missing object, counts
// as off.
TEST(WebSignInHelpers, ProviderListTakesOnlyBooleans) {
  const std::string all_off =
      R"({"auth":{"apple":{"enabled":false},"esia":{"enabled":false},"google":{"enabled":false},"vk":{"enabled":false},"yandex":{"enabled":false}}})";
  struct Case {
    std::string_view document;
    std::string_view expected;
  } cases[] = {
      {R"({"auth":{"google":{"enabled":true},"vk":{"enabled":true},"github":{"enabled":true}},"x":1})",
       R"({"auth":{"apple":{"enabled":false},"esia":{"enabled":false},"google":{"enabled":true},"vk":{"enabled":true},"yandex":{"enabled":false}}})"},
      {R"({"auth":{"google":{"enabled":"yes"},"apple":{"enabled":1}}})", all_off},
      {R"({"auth":{"google":true}})", all_off},
      {R"({"auth":[]})", all_off},
      {R"([1,2])", all_off},
      {R"(null)", all_off},
  };
  for (const auto& c : cases) {
    // Each document here is valid JSON, so value() has a result to give. What varies is the shape,
    // down to an array or null at the top.
    EXPECT_EQ(json::dump(providers_of(json::parse(c.document).value())), c.expected) << c.document;
  }
}

TEST(WebSignInHelpers, ResultPages) {
  auto ok = page(true);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.get("content-type"), "text/html; charset=utf-8");
  // std::get throws if the body holds another alternative, so this also checks that the page is
  // kept as a plain string. The text is compared whole, so any edit to the page must be repeated
  // here.
  EXPECT_EQ(std::get<std::string>(ok.body),
            "<!doctype html><meta charset=utf-8><title>Q7</title><p style=\"font:16px system-ui;margin:40px\">"
            "Вход выполнен. Вернитесь в приложение.</p>");
  auto failed = page(false);
  EXPECT_EQ(failed.status, 400);
  EXPECT_NE(std::get<std::string>(failed.body).find("Вход не удался. Вернитесь в приложение и попробуйте ещё раз."),
            std::string::npos);
}

// --- The store and the status object ----------------------------------------------------------------

struct TestClock {
  // Shared, so that a function made by fn() sees later calls of advance() and does not depend on
  // the lifetime of this object. Atomic, so that time can be read on another thread while a test
  // moves it.
  std::shared_ptr<std::atomic<Clock::rep>> ticks = std::make_shared<std::atomic<Clock::rep>>(0);
  Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks->load())); }
  // A negative duration turns time back, which CallbackFailures uses to look at an attempt again
  // after its expiry.
  void advance(Clock::duration d) { ticks->fetch_add(d.count()); }
  OAuthStore::Clock fn() const {
    // Captures a copy of the pointer, not this, so the store may keep the function for as long as
    // it likes.
    return [t = ticks] { return Clock::time_point(Clock::duration(t->load())); };
  }
};

// One session is run through the four states with its token and user set throughout, so the
// differences come from the state. The token appears for SUCCESS alone, requires2FA is true for
// REQUIRES_2FA alone, and the user id stays in every state. The server and the verifier do not
// appear in the object.
TEST(WebSignInStore, StatusObjectPerState) {
  Session s;
  s.server = "http://node";
  s.provider = "google";
  s.verifier = std::string(64, 'a');
  s.user_id = "u9";
  s.token = "local-session";
  struct Case {
    State state;
    std::optional<std::string> message;
    std::string_view expected;
  } cases[] = {
      {State::WaitingCallback, std::nullopt,
       R"({"clientState":"k","message":null,"requires2FA":false,"status":"WAITING_CALLBACK","token":null,"userId":"u9"})"},
      {State::Requires2fa, "m",
       R"({"clientState":"k","message":"m","requires2FA":true,"status":"REQUIRES_2FA","token":null,"userId":"u9"})"},
      {State::Success, "OK",
       R"({"clientState":"k","message":"OK","requires2FA":false,"status":"SUCCESS","token":"local-session","userId":"u9"})"},
      // An error after an earlier success reports no token.
      {State::Error, "x",
       R"({"clientState":"k","message":"x","requires2FA":false,"status":"ERROR","token":null,"userId":"u9"})"},
  };
  for (const auto& c : cases) {
    s.state = c.state;
    s.message = c.message;
    EXPECT_EQ(json::dump(status_json("k", s)), c.expected);
  }
  // With no session there is no clientState in the answer either, and the message does not tell an
  // unknown key from an expired one.
  EXPECT_EQ(json::dump(status_json("k", std::nullopt)),
            R"({"message":"Unknown or expired clientState","requires2FA":false,"status":"ERROR","token":null,"userId":null})");
}

// Age is cut to whole seconds before it is compared with 900. At 899 s plus 999 ms it still counts
// as 899 and the attempt lives; one more millisecond makes it 900 and get() stops returning it.
TEST(WebSignInStore, AttemptsExpireAfterNineHundredSeconds) {
  TestClock clock;
  OAuthStore store(clock.fn());
  Session s;
  // The start time has to come from the clock the store was given, because age is the difference
  // between the two.
  s.started = clock.now();
  store.put("old", s);
  clock.advance(899s);
  EXPECT_TRUE(store.get("old").has_value());
  clock.advance(999ms);
  EXPECT_TRUE(store.get("old").has_value()) << "899.999 s is 899 whole seconds";
  clock.advance(1ms);
  EXPECT_FALSE(store.get("old").has_value());
  EXPECT_EQ(store.size(), 1u) << "get removes nothing";

  // An update still reaches the expired entry, but a key never stored is not created.
  store.update("old", [](Session& x) { server_mismatch(x); });
  store.update("never", [](Session& x) { server_mismatch(x); });
  EXPECT_EQ(store.size(), 1u);

  Session fresh;
  fresh.started = clock.now();
  // The expired "old" goes as "new" comes in, so the size stays at 1 rather than growing to 2.
  // Without this sweep, abandoned attempts would pile up, since get() leaves them in place.
  store.put("new", fresh);
  EXPECT_EQ(store.size(), 1u) << "a start sweeps expired attempts";
  EXPECT_TRUE(store.get("new").has_value());
}

// --- Routes against the simulated node ----------------------------------------------------------------

using Handler = kernel::Task<kernel::HttpResponse> (*)(std::shared_ptr<const localapi::AppView>,
                                                       const kernel::HttpRequest&);

// Calls the route handlers directly, without an HTTP server of the program. The view is put
// together by hand from a real session manager on a temporary database, secrets in memory, the
// test clock and callbacks that read or change members of the fixture, while outgoing requests
// reach the simulated node over the network.
class WebSignInTest : public ::testing::Test {
 protected:
  WebSignInTest() : auth_(node_), web_(node_, auth_) {
    // The process id and the test name keep tests that run in parallel out of each other's
    // database.
    dir_ = fs::temp_directory_path() / ("q7-websignin-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would bring its accounts along, so it
    // is cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto http = kernel::Http::lazy([] {
      kernel::HttpClientSettings s;
      s.user_agent = kernel::user_agent();
      return node_client::create(std::move(s));
    });
    auto view = std::make_shared<localapi::AppView>();
    view->sessions =
        session::SessionManager::create(*session::db::Db::open(dir_ / "desktop.db"),
                                        std::make_shared<session::secrets::MemoryStore>(), http);
    view->net = netstate::NetMonitor::create();
    view->http = http;
    view->pending_2fa = std::make_shared<localapi::PendingSignIns>();
    // The store reads the test clock, so clock_.advance() ages attempts without waiting.
    view->oauth = std::make_shared<OAuthStore>(clock_.fn());
    // Nothing in this fixture listens on this port. It serves to build callback addresses, and the
    // tests hand the callback's target to the handler themselves.
    view->port = 4321;
    view->trusted = [this](const kernel::Headers&) { return allowed_.load(); };
    // Both checks follow the same flag and ignore the headers, so a test makes the caller a
    // stranger by setting allowed_ to false.
    view->may_sign_in = [this](const kernel::Headers&) { return allowed_.load(); };
    view->poke_account = [this] { ++pokes_; };
    view_ = view;
  }
  // The body runs before the members are destroyed, so the database is still open while its folder
  // is removed. POSIX keeps unlinked files usable until they are closed.
  ~WebSignInTest() override { fs::remove_all(dir_); }

  kernel::HttpResponse get(Handler handler, std::string target) {
    kernel::HttpRequest r;
    r.method = "GET";
    r.target = std::move(target);
    // The handler takes the request by reference and may suspend, so r has to live until the task
    // ends. run_sync waits for the response before r goes out of scope.
    return test::run_sync(handler(view_, r));
  }
  kernel::HttpResponse confirm(std::string body) {
    kernel::HttpRequest r;
    r.method = "POST";
    r.target = "/desktop/auth-data/google/confirm-2fa";
    r.headers.add("content-type", "application/json");
    r.body = std::move(body);
    return test::run_sync(confirm_2fa(view_, r));
  }
  static json::Json body_of(const kernel::HttpResponse& r) {
    // A body that does not parse becomes the JSON string "not json", so the failure shows up in
    // the test's own comparisons.
    return json::parse(std::get<std::string>(r.body)).value_or(json::Json("not json"));
  }
  // An attempt waiting for its callback, as a start leaves it.
  std::string waiting(std::string provider = "google", std::string verifier = std::string(64, 'b')) {
    std::string key = random_hex(16);
    Session s;
    s.server = node_.origin();
    s.provider = std::move(provider);
    s.verifier = std::move(verifier);
    // Taken from the test clock, like the store's own time. A start time from the real clock would
    // make the attempt's age meaningless.
    s.started = clock_.now();
    view_->oauth->put(key, s);
    return key;
  }
  // value() throws for a key that is unknown or expired, so a test that moved the clock 900 s
  // ahead must turn it back before calling this.
  Session session(const std::string& key) { return view_->oauth->get(key).value(); }
  void answer_exchange(std::uint16_t status, std::string body) {
    // The path is the one exchange_path gives for "google", the default provider of waiting(). An
    // attempt of another provider would not meet this answer.
    node_.script({"POST", "/auth/google/desktop/exchange", test::SimResponse::json(status, std::move(body)), 1});
  }
  void sign_in_stored() {
    session::Tokens t{"tok", std::nullopt, std::nullopt, "u0"};
    // ASSERT_TRUE leaves just this helper when it fails. The calling test goes on and then reports
    // its own failures as well.
    ASSERT_TRUE(view_->sessions->store_tokens_from(node_.origin(), std::nullopt, t, std::nullopt));
  }

  // The node comes first because the constructor builds the two simulations below from it, and
  // members are built in the order of declaration.
  test::SimNode node_;
  test::SimAuth auth_;
  test::SimWebLogin web_;
  fs::path dir_;
  TestClock clock_;
  std::atomic<bool> allowed_{true};
  std::atomic<int> pokes_{0};
  // Declared last and so released first: the callbacks in the view point at this fixture and use
  // allowed_ and pokes_, which have to outlive it.
  std::shared_ptr<localapi::AppView> view_;
};

// The cases also show how the query is cleaned. A trailing slash and blanks around the server
// address are removed, as are blanks around the SSO id. Apple passes ref on, even an empty one,
// but drops it when it holds a dot or has 65 characters; Google does not pass it on at all.
TEST_F(WebSignInTest, StartsBuildTheProviderAddress) {
  std::string node = node_.origin();
  std::string loop = "http%3A%2F%2F127.0.0.1%3A4321%2Fauth%2Fcallback";
  struct Case {
    Handler handler;
    std::string query;
    std::string address_prefix;  // up to redirect_uri's value
    std::string_view tail;       // what follows code_challenge_method=S256
    std::string_view callback;
  } cases[] = {
      {&google_start, "?serverUrl=" + node + "/", node + "/auth/google/desktop/redirect?redirect_uri=" + loop, "",
       "http://127.0.0.1:4321/auth/callback"},
      {&google_start, "?serverUrl=" + node + "&nativeCallback=true&ref=abc",
       node + "/auth/google/desktop/redirect?redirect_uri=ostrel%3A%2F%2Fauth-callback", "",
       "ostrel://auth-callback"},
      {&apple_start, "?serverUrl=%20" + node + "%20&ref=A-b_9", node + "/auth/apple/desktop/redirect?redirect_uri=" + loop,
       "&ref=A-b_9", "http://127.0.0.1:4321/auth/callback"},
      {&apple_start, "?serverUrl=" + node + "&ref=", node + "/auth/apple/desktop/redirect?redirect_uri=" + loop,
       "&ref=", "http://127.0.0.1:4321/auth/callback"},
      {&apple_start, "?serverUrl=" + node + "&ref=a.b", node + "/auth/apple/desktop/redirect?redirect_uri=" + loop,
       "", "http://127.0.0.1:4321/auth/callback"},
      {&apple_start, "?serverUrl=" + node + "&ref=" + std::string(65, 'r'),
       node + "/auth/apple/desktop/redirect?redirect_uri=" + loop, "", "http://127.0.0.1:4321/auth/callback"},
      {&sso_start, "?providerId=%20acme.corp_1%20&serverUrl=" + node,
       node + "/v1/public/sso/acme.corp_1/start?client=desktop&redirect_uri=" + loop, "",
       "http://127.0.0.1:4321/auth/callback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get(c.handler, "/x" + c.query);
    ASSERT_EQ(r.status, 200) << std::get<std::string>(r.body);
    auto body = body_of(r);
    // Compares the raw text, since the order of keys is lost once it is parsed. The 15 characters
    // are the opening brace, the quoted key of 11 letters and the colon.
    EXPECT_EQ(std::get<std::string>(r.body).substr(0, 15), R"({"clientState":)");
    std::string state = body["clientState"];
    std::string url = body["url"];
    EXPECT_EQ(body["loopbackCallbackUrl"], c.callback);
    auto stored = view_->oauth->get(state);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->state, State::WaitingCallback);
    // The cleaned address is what gets stored, so the exchange and the later account do not depend
    // on how the window wrote it.
    EXPECT_EQ(stored->server, node);
    // State and verifier are random, so the expected address is built from what the answer and the
    // store hold. This ties the challenge in the address to the very verifier the exchange will
    // send.
    EXPECT_EQ(url, c.address_prefix + "&client_state=" + state + "&code_challenge=" + s256(stored->verifier) +
                       "&code_challenge_method=S256" + std::string(c.tail));
    EXPECT_EQ(url.find(stored->verifier), std::string::npos) << "the verifier stays here";
  }
  auto sso = get(&sso_start, "/x?providerId=%20acme.corp_1%20&serverUrl=" + node);
  // The stored provider carries the prefix "sso:", by which exchange_path later picks the SSO
  // path, and the id without its blanks.
  EXPECT_EQ(view_->oauth->get(std::string(body_of(sso)["clientState"]))->provider, "sso:acme.corp_1");
}

// No account is stored yet, so a missing or unusable server address has nothing to fall back on
// and is refused. A nativeCallback that is not a boolean is refused too, not read as false.
TEST_F(WebSignInTest, StartRefusals) {
  struct Case {
    Handler handler;
    std::string target;
    std::uint16_t status;
    std::string_view body;  // empty: not compared
  } cases[] = {
      {&google_start, "/x", 400, R"({"message":"Укажите адрес сервера"})"},
      {&apple_start, "/x?serverUrl=ftp%3A%2F%2Fnode", 400, R"({"message":"Укажите адрес сервера"})"},
      {&sso_start, "/x?providerId=&serverUrl=http%3A%2F%2Fnode", 400, R"({"message":"providerId"})"},
      {&sso_start, "/x?providerId=" + std::string(65, 'a') + "&serverUrl=http%3A%2F%2Fnode", 400,
       R"({"message":"providerId"})"},
      {&sso_start, "/x?serverUrl=http%3A%2F%2Fnode", 400, ""},
      {&google_start, "/x?serverUrl=http%3A%2F%2Fnode&nativeCallback=yes", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.handler, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(std::get<std::string>(r.body), c.body) << c.target;
    }
  }
  // A refused start must leave no attempt behind.
  EXPECT_EQ(view_->oauth->size(), 0u);

  // An invalid address falls back to the active account's.
  sign_in_stored();
  auto r = get(&google_start, "/x?serverUrl=nonsense");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(std::string(body_of(r)["url"]).starts_with(node_.origin() + "/auth/google/"));
}

TEST_F(WebSignInTest, CallersWhoMayNotSignInAreRefused) {
  std::string key = waiting();
  // The attempt is made successful first, so that there is a token which a wrongly admitted caller
  // would receive.
  view_->oauth->update(key, [](Session& s) { signed_in(s, "u1", "local-session"); });
  allowed_ = false;
  const std::string denied = R"({"message":"Войдите из окна программы","status":"ERROR"})";
  for (Handler h : {&google_start, &apple_start, &sso_start, &status}) {
    // One query serves all four handlers. Parameters are read before the caller is checked, so
    // each handler must find the ones it needs or it would answer 400 instead of 401.
    auto r = get(h, "/x?serverUrl=http%3A%2F%2Fnode&providerId=acme&clientState=" + key);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(std::get<std::string>(r.body), denied);
  }
  auto c = confirm(json::dump({{"clientState", key}, {"code", "1"}}));
  EXPECT_EQ(c.status, 401);
  EXPECT_EQ(std::get<std::string>(c.body), denied);
  EXPECT_EQ(view_->oauth->size(), 1u) << "no start was stored";
  // The query is read before the caller is checked.
  EXPECT_EQ(get(&status, "/x").status, 400);

  allowed_ = true;
  // The same key yields the token once the caller is admitted, which shows that the refusals above
  // came from the caller check and not from the attempt.
  EXPECT_EQ(body_of(get(&status, "/x?clientState=" + key))["token"], "local-session");
}

// A provider error is recorded as the error, a space and the description, so a missing description
// leaves a trailing space. A serverUrl is compared with the attempt's own node when it is present,
// and the cases without one go past that check.
TEST_F(WebSignInTest, CallbackFailures) {
  struct Case {
    std::string name;
    std::string query;  // "{k}" is the attempt's key
    std::optional<std::string_view> message;  // none: the attempt is left unchanged
  } cases[] = {
      {"provider error", "?client_state={k}&error=access_denied&error_description=User%20said%20no",
       "access_denied User said no"},
      {"provider error without description", "?client_state={k}&error=access_denied", "access_denied "},
      {"another node", "?client_state={k}&ticket=t&serverUrl=http%3A%2F%2Fother.example", "Server URL mismatch"},
      {"address that is no address", "?client_state={k}&ticket=t&serverUrl=nonsense", "Server URL mismatch"},
      {"unknown state", "?client_state=feedface&ticket=t", std::nullopt},
      {"no state", "?ticket=t", std::nullopt},
      {"missing ticket", "?client_state={k}", "Exchange failed: ticket and codeVerifier are required"},
      {"empty error is no error, unknown ticket", "?client_state={k}&error=&ticket=nope",
       "Exchange failed: unknown or used ticket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own attempt, since a recorded error stays on it.
    std::string key = waiting();
    std::string query = c.query;
    // Queries without the placeholder do not name the fresh attempt, which is then the bystander
    // that must stay in WaitingCallback.
    if (auto at = query.find("{k}"); at != std::string::npos) query.replace(at, 3, key);
    auto r = get(&callback, "/auth/callback" + query);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(std::get<std::string>(r.body).find("Вход не удался"), std::string::npos);
    Session s = session(key);
    if (c.message) {
      EXPECT_EQ(s.state, State::Error);
      EXPECT_EQ(s.message, std::string(*c.message));
    } else {
      EXPECT_EQ(s.state, State::WaitingCallback);
      EXPECT_FALSE(s.message.has_value());
    }
  }

  // An expired attempt is unknown to the callback.
  std::string key = waiting();
  clock_.advance(900s);
  EXPECT_EQ(get(&callback, "/auth/callback?client_state=" + key + "&error=x").status, 400);
  EXPECT_FALSE(view_->oauth->get(key).has_value());
  // Turning the clock back makes the entry readable again, because get() had hidden it without
  // removing it. No attempt may be put in between, as that would sweep it away.
  clock_.advance(-900s);
  EXPECT_EQ(session(key).state, State::WaitingCallback) << "nothing was recorded";
}

// The first cases differ in the answer alone. requires2FA wins even with success and a token
// beside it. Success needs a JSON true and a token that is not empty. Otherwise the node's message
// is appended if it is a string, so the number 7 leaves just "Exchange failed: ".
TEST_F(WebSignInTest, ExchangeAnswers) {
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    State state;
    std::string_view message;
  } cases[] = {
      {"second factor comes before success", 200,
       R"({"requires2FA":true,"success":true,"token":"t","userId":"w1"})", State::Requires2fa,
       "Two-factor required. Enter TOTP code in the app."},
      {"empty token", 200, R"({"success":true,"token":"","message":"no token"})", State::Error,
       "Exchange failed: no token"},
      {"success not true", 200, R"({"success":"true","token":"t"})", State::Error, "Exchange failed: "},
      {"500 with a message", 500, R"({"message":"boom"})", State::Error, "Exchange failed: boom"},
      {"not JSON", 200, "<html>", State::Error, "Exchange failed: "},
      {"message of another type", 400, R"({"message":7})", State::Error, "Exchange failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = waiting();
    answer_exchange(c.status, c.body);
    test::run_sync(exchange(view_, key, std::nullopt));
    Session s = session(key);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.message, std::string(c.message));
    // Holds for the cases whose answer did carry "t" too: a token from the node is not kept on an
    // attempt that did not succeed.
    EXPECT_FALSE(s.token.has_value());
  }
  EXPECT_EQ(view_->net.state(), kernel::NetState::Online) << "every answer counts as the node being there";
  // None of these answers may leave an account behind.
  EXPECT_FALSE(view_->sessions->server().has_value());

  // Answers that are not whole sign nobody in; one whose head cannot be read is the node's failure,
  // not the network's.
  const std::string tokens = R"({"success":true,"token":"t","refreshToken":"r","userId":"w1"})";
  for (const auto& row : test::node_fault_rows()) {
    SCOPED_TRACE(row.what);
    // An earlier row may have left another state, so it is set again and the check below speaks
    // for this row alone.
    view_->net.set(kernel::NetState::Online);
    std::string key = waiting();
    node_.script({"POST", "/auth/google/desktop/exchange", test::faulty(row.fault, test::SimResponse::json(200, tokens)), 1});
    test::run_sync(exchange(view_, key, std::nullopt));
    Session s = session(key);
    EXPECT_EQ(s.state, State::Error);
    EXPECT_FALSE(s.token.has_value());
    // The exact message and the Online state are required just for the rows marked as bad answers.
    // Other faults may count as a loss of the network, so for them the error and the missing token
    // are enough.
    if (row.bad_answer) {
      EXPECT_EQ(s.message, std::string("Exchange failed: ответ узла не читается"));
      EXPECT_EQ(view_->net.state(), kernel::NetState::Online);
    }
  }
  EXPECT_FALSE(view_->sessions->server().has_value());

  // The node cannot be reached.
  std::string key = waiting();
  node_.refuse_connections();
  test::run_sync(exchange(view_, key, std::nullopt));
  EXPECT_EQ(session(key).state, State::Error);
  // The prefix tells the two kinds of failure apart: "Exchange error: " when the node could not be
  // reached, "Exchange failed: " when it answered but signed nobody in.
  EXPECT_TRUE(session(key).message->starts_with("Exchange error: ")) << *session(key).message;
  EXPECT_NE(view_->net.state(), kernel::NetState::Online);
  node_.reset();
}

// The expiry is taken from a JSON integer alone. 3600.0 is a fraction to the parser, and twenty
// nines exceed the 64-bit limit of about 1.8e19. Neither stops the sign-in; the account is stored
// without a known expiry.
TEST_F(WebSignInTest, SuccessfulExchangeSignsTheAccountIn) {
  struct Case {
    std::string expires;
    bool expiry_known;
  } cases[] = {{"3600", true}, {"3600.0", false}, {"99999999999999999999", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    std::string key = waiting();
    auto tokens = auth_.sign_in("w7");
    // The number is pasted in without quotes, so the parser meets exactly the spelling under test.
    answer_exchange(200, R"({"success":true,"token":")" + tokens.access_token + R"(","refreshToken":")" +
                             tokens.refresh_token + R"(","expiresIn":)" + c.expires + "}");
    int pokes = pokes_;
    test::run_sync(exchange(view_, key, std::nullopt));
    Session s = session(key);
    ASSERT_EQ(s.state, State::Success) << s.message.value_or("");
    EXPECT_EQ(s.message, "OK");
    EXPECT_FALSE(s.user_id.has_value()) << "the answer named no user";
    ASSERT_TRUE(s.token.has_value());
    // The window's token is a local session of the program, while the node's access token stays in
    // the session manager, as the cached_access check below shows.
    EXPECT_TRUE(view_->sessions->check_local_session(*s.token));
    auto account = view_->sessions->active();
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(account->server_url, node_.origin());
    EXPECT_EQ(account->user_id, "w7") << "learnt from the node's profile";
    EXPECT_EQ(account->access_expires_at.has_value(), c.expiry_known);
    EXPECT_EQ(view_->sessions->cached_access(node_.origin()), tokens.access_token);
    // Counted against the value before the exchange, since the counter runs on through the cases:
    // each sign-in pokes the account once.
    EXPECT_EQ(pokes_, pokes + 1);
    // The next case has to start without this account, or its checks could pass on what is left of
    // the previous one.
    view_->sessions->logout(node_.origin());
  }
}

TEST_F(WebSignInTest, SecondFactorThroughTheConfirmation) {
  web_.set_user({"w2", "654321"});
  auto r = get(&google_start, "/x?serverUrl=" + node_.origin());
  std::string key = body_of(r)["clientState"];
  // The provider page, as a browser would follow it.
  std::string url = body_of(r)["url"];
  // This client hands back the 302 instead of following it. That is needed here, as the redirect
  // points to port 4321, where the fixture has no server.
  auto page = test::run_sync(node_client::create({})->send({"GET", url, {}, std::string(), std::nullopt}));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->status, 302);
  std::string location(page->headers.get("location").value_or(""));
  ASSERT_TRUE(location.starts_with("http://127.0.0.1:4321/auth/callback?")) << location;

  // Not waiting for a second factor yet.
  auto early = confirm(json::dump({{"clientState", key}, {"code", "654321"}}));
  // A confirmation that comes too early is answered with an error object but not recorded, so the
  // sign-in can still go on from WaitingCallback.
  EXPECT_EQ(std::get<std::string>(early.body),
            R"({"message":"2FA is not required for this session","requires2FA":false,"status":"ERROR"})");
  EXPECT_EQ(session(key).state, State::WaitingCallback);

  // The handler expects a request target, so the scheme and host are cut off and the path with its
  // query is kept.
  auto back = get(&callback, location.substr(location.find("/auth/callback")));
  EXPECT_EQ(back.status, 200) << "the browser is told of success; the window asks for the code";
  EXPECT_EQ(session(key).state, State::Requires2fa);
  EXPECT_EQ(session(key).user_id, "w2");

  // A wrong code leaves the attempt waiting for the second factor, so the right code can follow on
  // the same key without a new trip to the provider.
  auto wrong = body_of(confirm(json::dump({{"clientState", key}, {"code", "000000"}})));
  EXPECT_EQ(wrong["status"], "REQUIRES_2FA");
  EXPECT_EQ(wrong["requires2FA"], true);
  auto right = body_of(confirm(json::dump({{"clientState", key}, {"code", "654321"}})));
  EXPECT_EQ(right["status"], "SUCCESS");
  EXPECT_EQ(right["userId"], "w2");
  ASSERT_TRUE(right["token"].is_string());
  EXPECT_TRUE(view_->sessions->check_local_session(right["token"].get<std::string>()));

  // The ticket is spent: another callback ends the attempt in an error without a token.
  get(&callback, location.substr(location.find("/auth/callback")));
  // The error replaces the earlier SUCCESS, and status_json shows no token in that state even if
  // the session still held one.
  auto after = body_of(get(&status, "/x?clientState=" + key));
  EXPECT_EQ(after["status"], "ERROR");
  EXPECT_TRUE(after["token"].is_null());

  // Malformed confirmations are the readers' refusals.
  EXPECT_EQ(confirm(R"({"clientState":"k"})").status, 422);
  EXPECT_EQ(confirm("{").status, 400);
}

// An answer that can be read is reduced to the five booleans. A node error, a body that is not
// JSON or one of more than 300 KB becomes a 502 with an empty body, not a list with everything
// off, so the window can tell a failure from a node without providers.
TEST_F(WebSignInTest, ProviderList) {
  std::string named = "/v1/instance-config?serverUrl=" + node_.origin();
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    std::uint16_t answer;
    std::string_view expected;  // empty: an empty body
  } cases[] = {
      {"enabled that is no boolean", 200, R"({"auth":{"google":{"enabled":"yes"},"apple":{"enabled":true}}})", 200,
       R"({"auth":{"apple":{"enabled":true},"esia":{"enabled":false},"google":{"enabled":false},"vk":{"enabled":false},"yandex":{"enabled":false}}})"},
      {"300 KB", 200, R"({"auth":{},"pad":")" + std::string(300 * 1024, 'x') + R"("})", 502, ""},
      {"node error", 500, R"({"auth":{}})", 502, ""},
      {"not JSON", 200, "<html>", 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web_.set_instance_config(c.status, c.body);
    auto r = get(&instance_config, named);
    EXPECT_EQ(r.status, c.answer);
    EXPECT_EQ(std::get<std::string>(r.body), c.expected);
  }
  // One request for each of the four cases: a failure is not retried, and an earlier answer is not
  // reused.
  EXPECT_EQ(node_.request_count(), 4u);

  // No node, the serverless account, or a node the caller may not make us ask: all off, no request.
  const std::string all_off =
      R"({"auth":{"apple":{"enabled":false},"esia":{"enabled":false},"google":{"enabled":false},"vk":{"enabled":false},"yandex":{"enabled":false}}})";
  // Google is switched on at the node, so a request sent by mistake would show in the result and
  // not just in the count.
  web_.set_instance_config(200, R"({"auth":{"google":{"enabled":true}}})");
  EXPECT_EQ(std::get<std::string>(get(&instance_config, "/v1/instance-config?serverUrl=%20").body), all_off);
  allowed_ = false;
  // The address is the one that worked above. The caller's missing right alone turns the answer
  // into all off.
  EXPECT_EQ(std::get<std::string>(get(&instance_config, named).body), all_off);
  EXPECT_EQ(node_.request_count(), 4u);

  // A stored account's node is asked for anyone.
  sign_in_stored();
  // allowed_ is still false here. With the account stored, the node is asked both by default and
  // when it is named in the query.
  EXPECT_EQ(body_of(get(&instance_config, "/v1/instance-config"))["auth"]["google"]["enabled"], true);
  EXPECT_EQ(body_of(get(&instance_config, named))["auth"]["google"]["enabled"], true);
  // The four table cases plus the two requests just made.
  EXPECT_EQ(web_.instance_config_count(), 6u);

  // The local account becomes the active one and has no node, so a query without an address has
  // nobody to ask and the count stays at 6.
  ASSERT_TRUE(view_->sessions->sign_in_local().has_value());
  EXPECT_EQ(std::get<std::string>(get(&instance_config, "/v1/instance-config").body), all_off);
  EXPECT_EQ(web_.instance_config_count(), 6u);
}

// The answer is fixed and does not depend on the query, so a window can recognise the missing
// feature by its 501.
TEST_F(WebSignInTest, NativeAppleRoutesAreNotAvailable) {
  auto r = get(&apple_native, "/desktop/auth-data/apple/native/start?anything=1");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(std::get<std::string>(r.body),
            R"({"message":"Нативный вход Apple пока не перенесён в программу","status":"ERROR"})");
}

}  // namespace
}  // namespace q7::localapi::oauth
