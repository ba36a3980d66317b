// The shell's and windows' local routes in the test process: who may call them, the connectivity
// object, the account list and the status snapshot in every network state, the shell's online-state
// report, the window cookie, and the hand-offs to the sync service's and the documents' routers.
#include "app/app_state.h"
#include "app/local_routes.h"
#include "app/migration_gate.h"
#include "app/shell_routes.h"
#include "node_client/client.h"
#include "kernel/runtime.h"
#include "session/db.h"
#include "session/keychain.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "sync/disk/disk.h"
#include "sync/service/service.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <filesystem>
#include <future>

namespace q7::desktop::local_routes {
namespace {

namespace json = kernel::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel::HttpRequest;
using kernel::HttpResponse;
using kernel::NetState;

// app_ is built with this value and shell() sends it; open_app_ is built without any secret.
constexpr std::string_view kSecret = "shell-launch-secret-0123456789-abcdef";
// Compared letter for letter with the snapshot's message, so a change to the program's wording has
// to be made here too.
constexpr std::string_view kKeychainNotice =
    "Не удалось сохранить вход в связку ключей — после перезапуска программы войдите снова.";

// A keychain that takes nothing: the store in front of it falls back to memory.
class RefusingKeychain final : public session::secrets::Keychain {
 public:
  using R = std::expected<void, session::secrets::KeychainError>;
  // Reads answer NotFound, not Refused: the keychain looks empty, and only writes and removals are
  // turned down.
  std::expected<std::string, session::secrets::KeychainError> find(std::string_view, std::string_view) override {
    return std::unexpected(session::secrets::KeychainError{session::secrets::KeychainError::Kind::NotFound, "нет"});
  }
  R add(std::string_view, std::string_view, std::string_view) override { return refused(); }
  R modify(std::string_view, std::string_view, std::string_view) override { return refused(); }
  R remove(std::string_view, std::string_view) override { return refused(); }

 private:
  static R refused() {
    return std::unexpected(session::secrets::KeychainError{session::secrets::KeychainError::Kind::Refused, "заперто"});
  }
};

// An answer with its body read whole.
struct Got {
  std::uint16_t status = 0;
  kernel::Headers headers;
  std::string body;
  // A body that does not parse becomes the string "<not json>", so a comparison fails with
  // readable text and is_object() is false.
  json::Json json() const { return json::parse(body).value_or(json::Json("<not json>")); }
};

// Reads a streamed request body whole (the routers behind the hand-offs get it unread).
kernel::Task<std::string> body_text(const HttpRequest& r) {
  // A body that is already text needs no reading and is returned as it is.
  if (const auto* s = std::get_if<std::string>(&r.body)) co_return *s;
  if (const auto* stream = std::get_if<kernel::BodyStreamPtr>(&r.body)) {
    // Reads up to 1 << 20 bytes, that is 1048576. If the read fails, the marker "<broken>" ends up
    // in the echoed body, where the comparison shows it.
    auto all = co_await kernel::read_all(**stream, 1 << 20);
    co_return all.value_or("<broken>");
  }
  co_return "<file>";
}

// A router standing in for the sync service's or the documents' routes: one route echoing what it
// got, and a fallback of its own for the paths it does not know.
std::shared_ptr<const Router> echo_router(std::string route, std::string name) {
  // The handlers capture `name` by value because they outlive this call. The "*" lets one route
  // take the POST and the PUT the tests send. BodyUse::Stream asks for the body unread, so the
  // echo can show that the hand-off did not turn it into text on the way.
  auto r = std::make_shared<Router>();
  r->route(
      "*", route,
      [name](const HttpRequest& req, kernel::RequestCtx&, const PathParams&) -> kernel::Task<HttpResponse> {
        std::string body = co_await body_text(req);
        HttpResponse res;
        res.status = 200;
        res.headers.add("content-type", "application/json");
        // Holds what a hand-off must pass on unchanged: the method, the target with its query, a
        // header and the body. A missing x-test header is echoed as an empty string, and
        // "streamed" is taken from the form in which the body arrived.
        json::Json echo = {{"by", name},
                           {"method", req.method},
                           {"target", req.target},
                           {"header", std::string(req.headers.get("x-test").value_or(""))},
                           {"streamed", std::holds_alternative<kernel::BodyStreamPtr>(req.body)},
                           {"body", body}};
        res.body = json::dump(echo);
        co_return res;
      },
      RouteOptions{BodyUse::Stream, 0});
  // The text carries the router's name, so a 404 from here can be told from one given by the outer
  // router.
  r->fallback([name](const HttpRequest&, kernel::RequestCtx&, const PathParams&) -> kernel::Task<HttpResponse> {
    co_return text_response(404, name + " does not know this path");
  });
  return r;
}

// Calls the routers directly, with no socket. Each test gets its own directory and database,
// changes the state through sessions_ and net_, and reads the result back through the routes.
// router_ belongs to the program with a launch secret and open_router_ to the one without.
class ShellRoutesTest : public ::testing::Test {
 protected:
  ShellRoutesTest() {
    runtime_.start();
    // The process id and the test name keep tests apart when they run in parallel processes;
    // anything left in a directory of the same name is removed first.
    dir_ = fs::temp_directory_path() / ("q7-shell-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = session::db::Db::open(dir_ / "desktop.db");
    EXPECT_TRUE(db);
    db_ = *db;
    http_ = kernel::Http::lazy([] { return node_client::create({}); });
    // Comes last because it hands db_ and http_ to the session manager, so both must be set by
    // then.
    use_secrets(std::make_shared<session::secrets::MemoryStore>());
  }
  ~ShellRoutesTest() override {
    // The service is stopped while the runtime can still run its work. Stop and join come next, so
    // no worker is using the directory when it is removed. The error_code form keeps a failed
    // removal from throwing out of the destructor.
    if (service_) service_->stop();
    runtime_.stop();
    runtime_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A fresh session manager over the same accounts database, and the two programs over it: with a
  // launch secret and without one.
  void use_secrets(std::shared_ptr<session::secrets::SecretStore> store) {
    // Everything built on the old manager is replaced, so a sync slot or document router set on
    // the earlier app_ is not carried over. net_ stays the same and keeps its state.
    sessions_ = session::SessionManager::create(db_, std::move(store), http_);
    app_ = make_app(std::string(kSecret));
    open_app_ = make_app(std::nullopt);
    router_ = std::make_shared<Router>(routes(app_));
    open_router_ = std::make_shared<Router>(routes(open_app_));
  }
  // Both programs share sessions_, http_ and net_, so a window opened once is known to both and
  // the launch secret is their only difference. net_ is assigned here, yet later net_.set() calls
  // show up in the routes' answers: its copies share one state.
  std::shared_ptr<App> make_app(std::optional<std::string> secret) {
    App::Init init;
    init.data_dir = dir_;
    init.launch_secret = std::move(secret);
    init.started = std::chrono::steady_clock::now();
    init.sessions = sessions_;
    init.net = net_;
    init.http = http_;
    init.port = 18080;
    return std::make_shared<App>(std::move(init));
  }

  template <class T>
  T run(kernel::Task<T> task) {
    // The coroutine runs on the runtime's threads while the test thread blocks on the future, so
    // this must not be called from a runtime thread. get() rethrows an exception that left the
    // coroutine.
    auto done = boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future);
    EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
    return done.get();
  }
  // Whether waiting for `task` ends within a generous limit.
  bool ends(kernel::Task<void> task) {
    // Does not call get(), so a task that is still waiting gives false and the test goes on to
    // report it.
    auto done = boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future);
    return done.wait_for(30s) == std::future_status::ready;
  }

  // Sends one request through a router and flattens the answer. The body is copied only when the
  // answer holds text; for other kinds Got::body stays empty.
  Got call(const Router& r, std::string method, std::string target, kernel::Headers headers = {},
           std::string body = {}) {
    HttpRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    // Always handed over as text. A route that asked for a stream still receives one, as the
    // "streamed": true in the echo tests shows.
    req.body = std::move(body);
    HttpResponse res = run(r.handle(IncomingRequest{std::move(req), std::nullopt}));
    Got got;
    got.status = res.status;
    got.headers = res.headers;
    if (const auto* s = std::get_if<std::string>(&res.body)) got.body = *s;
    return got;
  }
  Got call(std::string method, std::string target, kernel::Headers headers = {}, std::string body = {}) {
    return call(*router_, std::move(method), std::move(target), std::move(headers), std::move(body));
  }
  // Adds the JSON content type because the route answers 415 without it. The caller is the shell
  // unless other headers are given.
  Got online(std::string body, kernel::Headers headers = shell()) {
    headers.add("content-type", "application/json");
    return call("POST", "/desktop/system/online-state", std::move(headers), std::move(body));
  }

  static kernel::Headers shell() { return {{"x-q7-launch-secret", std::string(kSecret)}}; }
  // A window is recognised by the id of its local session, sent as the accessToken cookie.
  static kernel::Headers window(std::string_view id) { return {{"cookie", "accessToken=" + std::string(id)}}; }

  // Stores an account's tokens directly, with no request to a server. A login of nullopt makes an
  // account without a name. The assertion leaves only this helper, so a failure is recorded but
  // the calling test continues.
  void sign_in(const std::string& server, std::optional<std::string> login) {
    session::Tokens t{"access-" + server, "refresh", 3600, "u1"};
    std::optional<std::string_view> l;
    // The view points into `login`, which lives until this function returns, long enough for the
    // call below.
    if (login) l = *login;
    ASSERT_TRUE(sessions_->store_tokens_from(server, l, t, std::nullopt));
  }
  // Returns the new session's id, to be sent through window(); a failure is recorded and gives an
  // empty id.
  std::string open_window() {
    auto id = sessions_->open_local_session();
    EXPECT_TRUE(id);
    return id.value_or("");
  }

  // A running sync service of the serverless account: nothing in it waits on its kick, so a kick
  // stays there to be seen.
  std::shared_ptr<sync::service::SyncService> serverless_service() {
    // As a side effect the serverless account is signed in, which matters to tests that signed in
    // to a node before.
    EXPECT_TRUE(sessions_->sign_in_local());
    auto disk = sync::disk::Disk::open(dir_ / "sync" / "local");
    EXPECT_TRUE(disk);
    // The lambda captures nothing and takes its arguments by value, so the coroutine owns them
    // across its suspension. A failed start becomes a null pointer, which the check below reports.
    auto start = [](kernel::Executor ex, kernel::KernelCtx ctx,
                    sync::disk::Disk d) -> kernel::Task<std::shared_ptr<sync::service::SyncService>> {
      auto started = co_await sync::service::SyncService::start(ex, ctx, d, std::nullopt, {});
      if (!started) co_return nullptr;
      co_return std::make_shared<sync::service::SyncService>(std::move(*started));
    };
    // Kept in the fixture as well as returned, so that the destructor can stop it before the
    // runtime ends.
    service_ = run(start(runtime_.executor(), app_->kernel_ctx(), *disk));
    EXPECT_TRUE(service_);
    return service_;
  }

  // Declared first and so destroyed last, after the members that may still hold its executor.
  kernel::Runtime runtime_{2};
  fs::path dir_;
  std::shared_ptr<session::db::Db> db_;
  kernel::Http http_;
  netstate::NetMonitor net_ = netstate::NetMonitor::create();
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<App> app_;
  std::shared_ptr<App> open_app_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<Router> open_router_;
  std::shared_ptr<sync::service::SyncService> service_;
};

TEST_F(ShellRoutesTest, CallerChecksRefuseWithEmptyBodies) {
  // One window stays open and one is closed again, so the closed cookie is a session id that
  // really existed, unlike the forged one.
  sign_in("https://node.example", "ann");
  const std::string live = open_window();
  const std::string closed = open_window();
  sessions_->close_local_session(closed);

  // No sync service and no document router is set here, so 202 on the sync routes and 503 on the
  // editor route mean that the caller passed the check and reached an unready hand-off. Without a
  // launch secret anyone may report the network state, but nobody gets a window cookie.
  struct Route {
    std::string method, target, body;
    // Statuses for: the shell, a live window, and everyone else (no header, a closed or a forged
    // session cookie, a wrong launch secret); then without a launch secret: nobody, a live window.
    std::uint16_t shell, live, stranger, open_nobody, open_live;
  } routes[] = {
      {"GET", "/local/connectivity", "", 200, 200, 401, 200, 200},
      {"GET", "/local/connectivity/all", "", 200, 200, 401, 200, 200},
      {"GET", "/desktop/ux/snapshot", "", 200, 200, 401, 200, 200},
      {"POST", "/desktop/system/online-state", R"({"online":true})", 204, 401, 401, 204, 204},
      {"POST", "/desktop/window/cookie", "", 200, 401, 401, 401, 401},
      {"GET", "/desktop/sync/status", "", 202, 202, 403, 403, 202},
      {"POST", "/local/manualSync", "{}", 202, 202, 403, 403, 202},
      {"GET", "/desktop/editors/sessions", "", 503, 503, 403, 403, 503},
  };
  // The wrong secret is the right one with an "x" added, so a comparison of only the leading part
  // would let it through.
  const std::vector<std::pair<std::string, kernel::Headers>> strangers = {
      {"nothing", {}},
      {"closed session", window(closed)},
      {"forged session", window("a-session-nobody-opened")},
      {"wrong secret", {{"x-q7-launch-secret", std::string(kSecret) + "x"}}},
  };
  // Without the content type the online-state route would answer 415 before it looks at the
  // caller, and its rows would not test the caller check.
  auto with_json = [](kernel::Headers h) {
    h.add("content-type", "application/json");
    return h;
  };
  // Only 401 and 403 must come without a body and a content type; the 202 and 503 answers do carry
  // a body.
  auto expect_refusal = [](const Got& g, std::uint16_t status, const std::string& what) {
    EXPECT_EQ(g.status, status) << what;
    if (status == 401 || status == 403) {
      EXPECT_EQ(g.body, "") << what;
      EXPECT_FALSE(g.headers.contains("content-type")) << what;
    }
  };
  for (const auto& r : routes) {
    const std::string name = r.method + " " + r.target;
    expect_refusal(call(r.method, r.target, with_json(shell()), r.body), r.shell, name + " shell");
    expect_refusal(call(r.method, r.target, with_json(window(live)), r.body), r.live, name + " live window");
    for (const auto& [who, headers] : strangers) {
      expect_refusal(call(r.method, r.target, with_json(headers), r.body), r.stranger, name + " " + who);
    }
    // The router without a launch secret is asked twice, since a live window can still matter
    // there: the sync status gives nobody 403 but the window 202.
    expect_refusal(call(*open_router_, r.method, r.target, with_json({}), r.body), r.open_nobody,
                   name + " no launch secret");
    expect_refusal(call(*open_router_, r.method, r.target, with_json(window(live)), r.body), r.open_live,
                   name + " no launch secret, live window");
  }
}

TEST_F(ShellRoutesTest, ConnectivityAndSnapshotFollowTheStateAndTheAccount) {
  const std::string node = "https://node.example";
  struct Case {
    std::string name;
    NetState state;
    std::string status;
    std::string account;  // "node", "serverless" or "none"
    // True for Online and Degraded alike; only Offline counts as down.
    bool server_up;
    // Depends on the account as well as the network: Offline gives "OFFLINE" with a node account
    // but stays "OK" with the serverless one.
    std::string trust;
  } cases[] = {
      {"online", NetState::Online, "online", "node", true, "OK"},
      {"degraded counts as up", NetState::Degraded, "degraded", "node", true, "OK"},
      {"offline", NetState::Offline, "offline", "node", false, "OFFLINE"},
      {"offline serverless", NetState::Offline, "offline", "serverless", false, "OK"},
      {"no account", NetState::Online, "online", "none", true, "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one session manager, so the account of the previous case is logged out first.
    // The "none" case relies on this alone.
    if (auto s = sessions_->server()) sessions_->logout(*s);
    if (c.account == "node") sign_in(node, "ann");
    if (c.account == "serverless") {
      ASSERT_TRUE(sessions_->sign_in_local());
    }
    // Set after the sign-in, so the case's state is the one in force whatever signing in did to
    // it.
    net_.set(c.state);
    // With no account the connectivity object has null here, while the snapshot's own serverUrl
    // below is an empty string.
    const json::Json server_url = c.account == "node"         ? json::Json(node)
                                  : c.account == "serverless" ? json::Json("local://this-computer")
                                                              : json::Json(nullptr);

    Got conn = call("GET", "/local/connectivity", shell());
    ASSERT_EQ(conn.status, 200);
    EXPECT_EQ(conn.headers.get("content-type"), "application/json");
    json::Json got = conn.json();
    ASSERT_TRUE(got.is_object());
    // The time cannot be known beforehand, so it is taken from the answer. Using it for both keys
    // also demands that lastCheckedAt and serverLastCheckedAt are equal.
    json::Json expected = {{"lastCheckedAt", got["lastCheckedAt"]},
                           {"localUp", true},
                           {"serverLastCheckedAt", got["lastCheckedAt"]},
                           {"serverUp", c.server_up},
                           {"serverUrl", server_url},
                           {"status", c.status}};
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(got["lastCheckedAt"].is_string());
    // The time is a string made of digits, not a JSON number.
    EXPECT_EQ(got["lastCheckedAt"].get<std::string>().find_first_not_of("0123456789"), std::string::npos);
    // Position 1 is right after the opening brace: the key that sorts first must come first, with
    // no space before it.
    EXPECT_EQ(conn.body.find("\"lastCheckedAt\""), 1u) << "keys in ascending order: " << conn.body;

    Got snap = call("GET", "/desktop/ux/snapshot", shell());
    ASSERT_EQ(snap.status, 200);
    json::Json s = snap.json();
    ASSERT_TRUE(s.is_object());
    json::Json conn_in_snap = s["connectivity"];
    // The snapshot is a later answer with times of its own. They are replaced by the earlier ones
    // so that the other fields can be compared with the same expected object.
    conn_in_snap["lastCheckedAt"] = got["lastCheckedAt"];
    conn_in_snap["serverLastCheckedAt"] = got["lastCheckedAt"];
    EXPECT_EQ(conn_in_snap, expected);
    // "at" is a time, and "connectivity" was checked just above, so both are copied from the
    // answer. The rest is compared as a whole, so an added or missing key fails the test too.
    json::Json expected_snap = {
        {"at", s["at"]},
        {"connectivity", s["connectivity"]},
        {"dirty", nullptr},
        {"downloads", nullptr},
        {"pendingChangesCount", 0},
        {"secrets", {{"message", nullptr}, {"sessionOnly", false}}},
        {"serverUrl", server_url.is_null() ? json::Json("") : server_url},
        {"sse", nullptr},
        {"sync",
         {{"consecutiveFailures", 0}, {"lastAttemptAt", nullptr}, {"lastErrorAt", nullptr}, {"lastErrorCode", nullptr},
          {"lastErrorMessage", nullptr}, {"lastPullOkAt", nullptr}, {"lastPushOkAt", nullptr},
          {"nextRetryAt", nullptr}, {"phase", nullptr}, {"updateCounter", 0}}},
        {"trust",
         {{"lastError", nullptr}, {"lastErrorAt", nullptr}, {"lastOkAt", nullptr}, {"message", nullptr},
          {"state", c.trust}}},
        {"workspaceListReady", true},
        {"workspaces", nullptr}};
    EXPECT_EQ(s, expected_snap);
  }
}

TEST_F(ShellRoutesTest, SnapshotTellsWhenSignInsLastOnlyThisRun) {
  struct Case {
    std::string name;
    // Both stores end up holding tokens in memory, but only the first does so because a keychain
    // write failed, and only that one brings the notice.
    std::shared_ptr<session::secrets::SecretStore> store;
    json::Json secrets;
  } cases[] = {
      {"keychain fallen back to memory",
       std::make_shared<session::secrets::WithMemoryFallback>(
           session::secrets::Keyring("q7-test", std::make_shared<RefusingKeychain>())),
       {{"message", std::string(kKeychainNotice)}, {"sessionOnly", true}}},
      {"memory chosen at start", std::make_shared<session::secrets::MemoryStore>(),
       {{"message", nullptr}, {"sessionOnly", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_secrets(c.store);
    // Must come between the new store and the snapshot: storing the tokens is the write that the
    // keychain refuses and that causes the fallback.
    sign_in("https://node.example", "ann");
    Got snap = call("GET", "/desktop/ux/snapshot", shell());
    ASSERT_EQ(snap.status, 200);
    EXPECT_EQ(snap.json()["secrets"], c.secrets);
  }
}

TEST_F(ShellRoutesTest, AccountListLeavesTheServerlessAccountOut) {
  Got empty = call("GET", "/local/connectivity/all", shell());
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");

  ASSERT_TRUE(sessions_->sign_in_local());
  EXPECT_EQ(call("GET", "/local/connectivity/all", shell()).body, "[]") << "only the serverless account";

  // An account stored without a login, which the list must show as null.
  sign_in("https://b.example", std::nullopt);
  sign_in("https://a.example", "ann");
  // Makes the active account explicit, so the list does not depend on which sign-in came last. The
  // expected order has a.example first although it signed in second; it is both the active one and
  // the first by address, so the test does not tell which of the two decides.
  ASSERT_TRUE(sessions_->switch_to("https://a.example"));
  Got list = call("GET", "/local/connectivity/all", shell());
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.json(), json::Json::parse(R"([
      {"active": true, "login": "ann", "serverUrl": "https://a.example"},
      {"active": false, "login": null, "serverUrl": "https://b.example"}])"));
}

TEST_F(ShellRoutesTest, AccountListAnswersMigratingWhileTheFirstMigrationOutlastsTheWait) {
  // The gate is shared by the whole process, so leaving it expecting a migration would affect
  // later tests. The guard below finishes it even if the test is left early; on the normal path
  // finish() is called twice.
  auto& gate = wiring::migration_state();
  gate.expect();
  struct Finish {
    ~Finish() { wiring::migration_state().finish(); }
  } finish;
  HttpRequest req;
  req.method = "GET";
  req.target = "/local/connectivity/all";
  req.headers = shell();
  // Calls the handler itself rather than the router, to give it a wait of 50 ms. `req` stays alive
  // throughout, because run() blocks until the answer is there.
  HttpResponse res = run(connectivity_all(app_, req, 50ms));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(std::get<std::string>(res.body), R"({"authenticated":false,"migrating":true,"status":"MIGRATING"})");
  gate.finish();
  // The same request passes once the gate is finished, which ties the 503 to the migration and not
  // to the caller.
  EXPECT_EQ(run(connectivity_all(app_, req, 50ms)).status, 200);
}

TEST_F(ShellRoutesTest, ForcedOfflinePublishesAtOnceAndWakesTheProbe) {
  // Starts from Online so that the change to Offline can only come from the report.
  net_.set(NetState::Online);
  Got g = online(R"({"online": false})");
  EXPECT_EQ(g.status, 204);
  EXPECT_EQ(g.body, "");
  EXPECT_EQ(net_.state(), NetState::Offline);
  // The waiting starts after the report was answered, so a wake-up sent before anyone waits must
  // not be lost.
  EXPECT_TRUE(ends(net_.woken())) << "the liveness probe is woken";
  // While forced, even the first failure of a young streak keeps it offline.
  run(net_.report_failure());
  // Without the forced flag a single failure after Online gives Degraded, as the end of the next
  // test shows.
  EXPECT_EQ(net_.state(), NetState::Offline);
}

TEST_F(ShellRoutesTest, BackOnlineWaitsForTwoSuccessesAndKicksTheEngine) {
  auto service = serverless_service();
  App::SyncSlot slot;
  slot.service = service;
  // The route finds the service to kick through this slot, so it must be set before the reports
  // are sent.
  app_->set_sync_slot(slot);
  // Sets the forced flag that the two successes below have to clear.
  ASSERT_EQ(online(R"({"online": false})").status, 204);
  ASSERT_EQ(net_.state(), NetState::Offline);

  EXPECT_EQ(online(R"({"online": true})").status, 204);
  EXPECT_EQ(net_.state(), NetState::Offline) << "the report itself publishes nothing";
  // The kick was given before this wait begins and is still seen, as nothing in this service takes
  // it first.
  EXPECT_TRUE(ends(service->kick()->notified())) << "the engine is kicked";
  // The forced state ends step by step: the first success leaves Offline in place and the second
  // publishes Online.
  net_.report_success();
  EXPECT_EQ(net_.state(), NetState::Offline);
  net_.report_success();
  EXPECT_EQ(net_.state(), NetState::Online);
  // The flag went with the second success: a failure now starts a degraded streak.
  run(net_.report_failure());
  EXPECT_EQ(net_.state(), NetState::Degraded);
}

TEST_F(ShellRoutesTest, OnlineStateBodiesAreReadBeforeTheCaller) {
  net_.set(NetState::Online);
  // Faults of the body come before the caller check: a stranger gets 400 for broken JSON and 422
  // for a wrong or missing field, and 401 only when the body is good. An unknown extra field is
  // accepted.
  struct Case {
    std::string body;
    std::optional<std::string> content_type;
    kernel::Headers headers;
    std::uint16_t status;
    NetState after;
  } cases[] = {
      {R"({"online": "yes"})", "application/json", shell(), 422, NetState::Online},
      {R"({"online": "yes"})", "application/json", {}, 422, NetState::Online},
      {R"({})", "application/json", {}, 422, NetState::Online},
      {R"({"online": fals)", "application/json", {}, 400, NetState::Online},
      {R"({"online": false})", std::nullopt, shell(), 415, NetState::Online},
      {R"({"online": false})", "text/plain", shell(), 415, NetState::Online},
      {R"({"online": false})", "application/json", {}, 401, NetState::Online},
      {R"({"online": false, "extra": 1})", "application/json", shell(), 204, NetState::Offline},
      {R"([true])", "application/json", shell(), 204, NetState::Offline},
  };
  // The state is not reset between rows, so the rows ending Offline stand last, and a new row
  // expecting Online belongs before them. The body [true] is accepted like {"online": true}: it
  // publishes nothing, and the Offline it ends with was left by the row before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    kernel::Headers h = c.headers;
    if (c.content_type) h.add("content-type", *c.content_type);
    Got g = call("POST", "/desktop/system/online-state", h, c.body);
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(net_.state(), c.after);
  }
  // {"online": true} with no sync service registered is fine too.
  EXPECT_EQ(online(R"({"online": true})").status, 204);
}

TEST_F(ShellRoutesTest, WindowCookieForTheShell) {
  Got first = call("POST", "/desktop/window/cookie", shell());
  ASSERT_EQ(first.status, 200);
  json::Json body = first.json();
  ASSERT_TRUE(body.is_object());
  // Checks the start of the raw text, which fixes the order of the keys and the spacing. The
  // lifetime is in seconds: 30 days of 86400 make 2592000.
  EXPECT_EQ(first.body.find("{\"maxAge\":2592000,\"name\":\"q7Window\",\"value\":\""), 0u) << first.body;
  const std::string value = body.value("value", "");
  // The body and the Set-Cookie header must carry the same value, since the shell may use either.
  EXPECT_EQ(first.headers.get("set-cookie"),
            "q7Window=" + value + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
  EXPECT_EQ(first.headers.get("cache-control"), "no-store");
  // The issued cookie must be accepted by the program itself, both as a window's cookie and as
  // leave to sign in.
  EXPECT_TRUE(app_->window_cookie_ok({{"cookie", "q7Window=" + value}}));
  EXPECT_TRUE(app_->may_sign_in({{"cookie", "q7Window=" + value}}));

  // Each call makes a new value and does not replace the one before, so several windows can hold
  // different cookies at once.
  Got second = call("POST", "/desktop/window/cookie", shell());
  EXPECT_NE(second.json().value("value", ""), value);
  EXPECT_TRUE(app_->window_cookie_ok({{"cookie", "q7Window=" + value}})) << "earlier cookies stay valid";

  // The request carries the usual secret, but this program has none to compare it with.
  EXPECT_EQ(call(*open_router_, "POST", "/desktop/window/cookie", shell()).status, 401)
      << "without a launch secret nobody is the shell";
}

TEST_F(ShellRoutesTest, SyncHandOffAnswersStartingUntilTheServiceHasRoutes) {
  sign_in("https://node.example", "ann");
  // Opens a new window on each use, because serverless_service() signs in another account between
  // the two uses.
  auto starting = [&] {
    const std::string live = open_window();
    for (const auto& [method, target] : {std::pair<std::string, std::string>{"POST", "/local/manualSync"},
                                         {"GET", "/desktop/sync/status"}}) {
      Got g = call(method, target, window(live), "{}");
      EXPECT_EQ(g.status, 202) << target;
      EXPECT_EQ(g.body, R"({"starting":true})") << target;
    }
  };
  starting();

  auto service = serverless_service();
  // At first the slot has a service but no router. A request can be handed on only once there is a
  // router, so the answer stays 202.
  App::SyncSlot slot;
  slot.service = service;
  app_->set_sync_slot(slot);
  starting();  // running, but its routes are not there yet

  // The same slot, now with a router, replaces the first one, and from here on requests reach the
  // echo route.
  slot.router = echo_router("/local/manualSync", "sync router");
  app_->set_sync_slot(slot);
  const std::string shell_window = open_window();
  kernel::Headers h = shell();
  h.add("x-test", "kept");
  // The query and the extra header are there to show that the hand-off passes the request on
  // whole, not just its path.
  Got g = call("POST", "/local/manualSync?full=1", h, R"({"x":1})");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.json(), json::Json({{"by", "sync router"},
                                  {"method", "POST"},
                                  {"target", "/local/manualSync?full=1"},
                                  {"header", "kept"},
                                  {"streamed", true},
                                  {"body", R"({"x":1})"}}));
  // The outer router hands on this path although it is not one of the named routes, so the sync
  // router's own fallback answers. The window's cookie gets it past the caller check.
  Got unknown = call("DELETE", "/desktop/sync/nothing-here", window(shell_window));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "sync router does not know this path");

  // An empty slot brings back the starting answer and not an error, so a stopped service looks the
  // same to the caller as one that has not started.
  app_->set_sync_slot({});
  EXPECT_EQ(call("POST", "/local/manualSync", shell(), "{}").status, 202) << "the service stopped";
}

TEST_F(ShellRoutesTest, EditorHandOffWaitsForTheDocumentRouter) {
  // The shell is an allowed caller, so the 503 is about the absent document router; a stranger
  // would get 403.
  Got before = call("GET", "/desktop/editors/sessions", shell());
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.json(), json::Json({{"message", "документы не подключены"}}));

  // The catch-all {*rest} takes whatever follows the prefix, including paths of several segments.
  ASSERT_TRUE(app_->set_docs(echo_router("/desktop/editors/{*rest}", "documents")));
  kernel::Headers h = shell();
  h.add("x-test", "yes");
  // The %20 must arrive still encoded and the query still attached, so the document router gets
  // the target exactly as it was sent.
  Got g = call("PUT", "/desktop/editors/sessions/a%20b?x=1", h, "bytes");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.json(), json::Json({{"by", "documents"},
                                  {"method", "PUT"},
                                  {"target", "/desktop/editors/sessions/a%20b?x=1"},
                                  {"header", "yes"},
                                  {"streamed", true},
                                  {"body", "bytes"}}));
}

}  // namespace
}  // namespace q7::desktop::local_routes
