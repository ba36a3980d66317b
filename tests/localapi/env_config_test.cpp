// The interface's environment script: serverless settings, the node's script cached per server and
// refreshed in the background, the 2 s limit, offline, damaged cache entries, what counts as the
// settings object, "apiBaseUrl" always empty, the size limit, and who may make the program ask a node.
#include "node_client/client.h"
#include "localapi/env_config.h"
#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "support/async.h"
#include "support/node_faults.h"
#include "support/sim_node.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

namespace q7::localapi {
namespace {

namespace json = kernel::json;
namespace fs = std::filesystem;

// Drives the route that hands the interface its settings as a script, with one account signed in
// at a simulated node. A request leads to a server, named by the query or taken from the active
// account; that server's cache entry is answered if there is one, and otherwise the node's script
// is fetched, parsed and stored. The answer always has an empty "apiBaseUrl", while the cache
// keeps the node's value. Tests steer this through the network state, the node's script and the
// sign-in permission, all of which are read while a request runs. The usual helper waits for
// background work too, so the cache can be checked right after a call.
class EnvConfigTest : public ::testing::Test {
 protected:
  EnvConfigTest() {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's database. Whatever an earlier run left under the same name is removed before the
    // database is opened.
    dir_ = fs::temp_directory_path() / ("q7-envconfig-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = *session::db::Db::open(dir_ / "desktop.db");
    http_ = kernel::Http::lazy([] { return node_client::create(kernel::HttpClientSettings{}); });
    sessions_ = session::SessionManager::create(db_, std::make_shared<session::secrets::MemoryStore>(), http_);
    session::Tokens tokens{"tok", "ref", 3600, "u1"};
    // Makes the node both a stored server and the active one, so a request without an address
    // leads to it.
    EXPECT_TRUE(sessions_->store_tokens_from(node_.origin(), "ann@example.com", tokens, std::nullopt));
    net_.set(kernel::NetState::Online);
    auto view = std::make_shared<AppView>();
    view->sessions = sessions_;
    view->net = net_;
    view->http = http_;
    // Reads the member at the time of the call, so a test can change the permission although the
    // view itself is const once built.
    view->may_sign_in = [this](const kernel::Headers&) { return may_sign_in_; };
    view->serverless_env_config = [] { return json::Json{{"appName", "local"}, {"apiBaseUrl", "x"}}; };
    view_ = view;
    // The script is also looked up per request, so assigning script_ later changes what the node
    // serves.
    node_.on("GET", "/envConfig.js", [this](const test::SimRequest&) {
      return test::SimResponse::text(200, script_);
    });
  }
  ~EnvConfigTest() override { fs::remove_all(dir_); }

  struct Answer {
    std::uint16_t status = 0;
    std::string body;
    std::string type;
  };
  static Answer answer_of(const kernel::HttpResponse& r) {
    Answer a{r.status, std::get<std::string>(r.body), ""};
    if (auto t = r.headers.get("content-type")) a.type = std::string(*t);
    return a;
  }
  kernel::HttpRequest request(std::optional<std::string> server_url = std::nullopt) {
    kernel::HttpRequest r;
    r.method = "GET";
    r.target = "/envConfig.js";
    if (server_url) r.target += "?serverUrl=" + boost::urls::encode(*server_url, boost::urls::unreserved_chars);
    return r;
  }
  // Runs the route and whatever it started in the background to the end.
  Answer call(std::optional<std::string> server_url = std::nullopt) {
    return answer_of(test::run_sync(env_config(view_, request(server_url))));
  }
  // The key is the prefix followed by the server's origin, without any path the caller may have
  // added.
  std::optional<std::string> cached(const std::string& server) { return db_->setting("envConfig:" + server); }

  static std::string script(std::string_view object) {
    return "window.envConfig = " + std::string(object) + ";";
  }

  fs::path dir_;
  test::SimNode node_;
  std::shared_ptr<session::db::Db> db_;
  kernel::Http http_;
  std::shared_ptr<session::SessionManager> sessions_;
  // The view receives a copy in the constructor, yet the tests set and read the state through this
  // object; they rely on copies sharing one state.
  netstate::NetMonitor net_ = netstate::NetMonitor::create();
  std::shared_ptr<const AppView> view_;
  bool may_sign_in_ = false;
  std::string script_ = "window.envConfig = {\"appName\":\"node\",\"apiBaseUrl\":\"https://api\"};";
};

TEST(EnvConfigScript, FindsTheSettingsObject) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Braces inside strings do not count towards the nesting, and an object before the word
  // envConfig is skipped; without that word the first object is taken. In the fourth row the
  // escaped quote does not end the string, so the brace after it is text, while the quote after
  // the escaped backslash does end it. Single quotes give balanced braces but no JSON, so nothing
  // is returned.
  const std::vector<Case> cases{
      {R"(window.envConfig = {"a":"}{","b":{"c":1}};)", R"({"a":"}{","b":{"c":1}})"},
      {R"(var x = {"skip":1}; window.envConfig = {"k":"v"})", R"({"k":"v"})"},
      {R"({"no":"word"})", R"({"no":"word"})"},
      {R"(envConfig = {"q":"a\"}","s":"\\"};)", R"({"q":"a\"}","s":"\\"})"},
      {"envConfig = {'single': 1};", std::nullopt},
      {R"(envConfig = {"open":1)", std::nullopt},
      {"<html><body>envConfig not found</body></html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_env_config(c.text);
    EXPECT_EQ(got ? std::optional<std::string>(json::dump(*got)) : std::nullopt, c.want);
  }
}

TEST(EnvConfigScript, AnswerSetsAnEmptyApiBaseUrl) {
  kernel::HttpResponse r = js_env_config(json::Json{{"a", 1}, {"apiBaseUrl", "https://x"}, {"b", 2}});
  EXPECT_EQ(std::get<std::string>(r.body), R"(window.envConfig = {"a":1,"apiBaseUrl":"","b":2};)");
  EXPECT_EQ(r.headers.get("content-type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(r.headers.get("cache-control"), "no-store");
  // Only an object gets the "apiBaseUrl" key; an array is written out as it is.
  EXPECT_EQ(std::get<std::string>(js_env_config(json::Json::array()).body), "window.envConfig = [];");
}

TEST_F(EnvConfigTest, ServerlessSettingsTouchNoCache) {
  // The serverless address named by the query, then the serverless account itself.
  Answer a = call(std::string("local://this-computer"));
  EXPECT_EQ(a.body, R"(window.envConfig = {"apiBaseUrl":"","appName":"local"};)");
  ASSERT_TRUE(sessions_->sign_in_local());
  // Once the serverless account is active, even a query that names the stored node gets the
  // serverless settings.
  EXPECT_EQ(call(node_.origin()).body, a.body);
  EXPECT_EQ(node_.request_count(), 0u);
  EXPECT_FALSE(db_->has_setting_prefix("envConfig:"));
}

TEST_F(EnvConfigTest, FetchedStoredAndAnsweredWithAnEmptyApiBaseUrl) {
  Answer a = call();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.type, "application/javascript; charset=utf-8");
  EXPECT_EQ(a.body, R"(window.envConfig = {"apiBaseUrl":"","appName":"node"};)");
  // The cache keeps the node's own value.
  EXPECT_EQ(cached(node_.origin()), R"({"apiBaseUrl":"https://api","appName":"node"})");
  ASSERT_EQ(node_.request_count(), 1u);
  // The script is fetched without the account's token, although one is stored for this server.
  EXPECT_FALSE(node_.requests()[0].header("authorization"));
}

TEST_F(EnvConfigTest, CachedIsAnsweredAtOnceAndRefreshedInTheBackground) {
  db_->set_setting("envConfig:" + node_.origin(), R"({"appName":"old"})");
  script_ = script(R"({"appName":"new"})");
  // Holds the node's reply back until the test has seen the cached answer. The future is shared
  // because the route handler keeps its own copy, and the wait there is capped at 20 s so that a
  // failing run does not hang for good.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // The route from the constructor is dropped first so that the one that waits takes its place.
  node_.clear_routes();
  node_.on("GET", "/envConfig.js", [this, open](const test::SimRequest&) {
    open.wait_for(std::chrono::seconds(20));
    return test::SimResponse::text(200, script_);
  });

  // The usual helper would return only after the refresh had ended. A separate context and thread
  // let the answer be seen while the refresh is still waiting.
  boost::asio::io_context io;
  std::promise<Answer> answered;
  // Named so that it outlives the coroutine, which starts to run only after the statement that
  // spawns it.
  const kernel::HttpRequest plain = request();
  boost::asio::co_spawn(io, env_config(view_, plain), [&](std::exception_ptr e, kernel::HttpResponse r) {
    if (e) std::rethrow_exception(e);
    answered.set_value(answer_of(r));
  });
  std::thread runner([&] { io.run(); });
  // The answer comes while the node still holds the refresh.
  Answer a = answered.get_future().get();
  EXPECT_EQ(a.body, R"(window.envConfig = {"apiBaseUrl":"","appName":"old"};)");
  EXPECT_EQ(cached(node_.origin()), R"({"appName":"old"})");
  gate.set_value();
  // The context runs out of work only when the refresh is done, so joining the thread is enough
  // before the cache is read again.
  runner.join();  // the refresh has ended
  EXPECT_EQ(cached(node_.origin()), R"({"appName":"new"})");
  EXPECT_EQ(call().body, R"(window.envConfig = {"apiBaseUrl":"","appName":"new"};)");
}

TEST_F(EnvConfigTest, WhatTheNodeGivesDecidesTheAnswer) {
  const std::string empty = R"(window.envConfig = {"apiBaseUrl":""};)";
  struct Case {
    const char* name;
    test::SimResponse response;
    std::string body;
    std::optional<std::string> stored;
    kernel::NetState after;
  };
  test::SimResponse slow = test::SimResponse::text(200, script(R"({"late":1})"));
  // 4000 ms is twice the limit of 2 s. The body would be valid settings, so only the delay can
  // explain the empty answer, and nothing that arrives late may be stored.
  slow.delay = std::chrono::milliseconds(4000);
  test::SimResponse dropped;
  dropped.drop = true;
  // The network state separates two kinds of failure: a node that answers with something unusable
  // stays Online, while one that is too slow or drops the connection makes it Degraded. The
  // padding is 300 * 1024 = 307200 bytes, above the 262144 bytes of 256 KiB.
  const std::vector<Case> cases{
      {"404 page", test::SimResponse::text(404, "<html>envConfig: nothing here</html>"), empty, std::nullopt,
       kernel::NetState::Online},
      {"braces in strings", test::SimResponse::text(200, script(R"({"a":"}{","b":{"c":1}})")),
       R"(window.envConfig = {"a":"}{","apiBaseUrl":"","b":{"c":1}};)", R"({"a":"}{","b":{"c":1}})",
       kernel::NetState::Online},
      {"over 256 KiB", test::SimResponse::text(200, script(R"({"pad":")" + std::string(300 * 1024, 'p') + "\"}")),
       empty, std::nullopt, kernel::NetState::Online},
      {"later than 2 s", slow, empty, std::nullopt, kernel::NetState::Degraded},
      {"connection dropped", dropped, empty, std::nullopt, kernel::NetState::Degraded},
  };
  // The node answers, but not whole: nothing kept, and the node is not taken for away.
  std::vector<Case> all = cases;
  for (const auto& row : test::node_fault_rows()) {
    // The text inside the faulty response is valid, so an empty answer shows that the damaged
    // transfer itself was noticed.
    all.push_back({row.what, test::faulty(row.fault, test::SimResponse::text(200, script(R"({"whole":1})"))), empty,
                   std::nullopt, kernel::NetState::Online});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    // Entry, state and route are set anew for each row: a leftover entry would be answered in
    // place of a fetch, and a Degraded state would carry over into the next check.
    db_->delete_setting("envConfig:" + node_.origin());
    net_.set(kernel::NetState::Online);
    node_.clear_routes();
    node_.on("GET", "/envConfig.js", [r = c.response](const test::SimRequest&) { return r; });
    EXPECT_EQ(call().body, c.body);
    EXPECT_EQ(cached(node_.origin()), c.stored);
    EXPECT_EQ(net_.state(), c.after);
  }
}

TEST_F(EnvConfigTest, OfflineAndDamagedCache) {
  // Offline without a cache: the empty script, nobody asked.
  net_.set(kernel::NetState::Offline);
  EXPECT_EQ(call().body, R"(window.envConfig = {"apiBaseUrl":""};)");
  EXPECT_EQ(node_.request_count(), 0u);
  // Offline with a cache: the cache, and a refresh anyway.
  db_->set_setting("envConfig:" + node_.origin(), R"({"appName":"kept"})");
  EXPECT_EQ(call().body, R"(window.envConfig = {"apiBaseUrl":"","appName":"kept"};)");
  // The first offline call asked nobody, so this one request is the refresh started by the second
  // call.
  EXPECT_EQ(node_.request_count(), 1u);
  // A cache entry that is not JSON counts as none and is replaced.
  net_.set(kernel::NetState::Online);
  db_->set_setting("envConfig:" + node_.origin(), "{broken");
  EXPECT_EQ(call().body, R"(window.envConfig = {"apiBaseUrl":"","appName":"node"};)");
  EXPECT_EQ(cached(node_.origin()), R"({"apiBaseUrl":"https://api","appName":"node"})");
  // A repeated key is the framework's rejection.
  kernel::HttpRequest twice = request();
  twice.target = "/envConfig.js?serverUrl=a&serverUrl=b";
  EXPECT_EQ(test::run_sync(env_config(view_, twice)).status, 400);
}

TEST_F(EnvConfigTest, OnlyStoredServersOrCallersWhoMaySignInMakeItAsk) {
  // A running node that belongs to no stored account, so its request count shows exactly when the
  // route was willing to ask it.
  test::SimNode other;
  other.on("GET", "/envConfig.js",
           [](const test::SimRequest&) { return test::SimResponse::text(200, R"(envConfig = {"o":1})"); });
  // A stranger naming an address that is no account's: nothing is asked, nothing stored.
  EXPECT_EQ(call(other.origin()).body, R"(window.envConfig = {"apiBaseUrl":""};)");
  EXPECT_EQ(other.request_count(), 0u);
  EXPECT_FALSE(cached(other.origin()));
  // An unaccepted address falls back to the active account's server, which is stored.
  EXPECT_EQ(call(std::string("file:///etc/passwd")).body,
            R"(window.envConfig = {"apiBaseUrl":"","appName":"node"};)");
  // A caller who may sign in may name any server.
  may_sign_in_ = true;
  // The path is cut off before the fetch and before the entry is stored, as the lookup by origin
  // below confirms.
  EXPECT_EQ(call(other.origin() + "/some/path").body, R"(window.envConfig = {"apiBaseUrl":"","o":1};)");
  EXPECT_EQ(cached(other.origin()), R"({"o":1})");
  // Once cached, a stranger gets the cache but starts no refresh.
  may_sign_in_ = false;
  EXPECT_EQ(call(other.origin()).body, R"(window.envConfig = {"apiBaseUrl":"","o":1};)");
  // Still the one request made for the permitted caller; the stranger's call added none.
  EXPECT_EQ(other.request_count(), 1u);
}

TEST_F(EnvConfigTest, NoServerNoFetch) {
  auto empty_db = *session::db::Db::open(dir_ / "empty.db");
  // Copies the whole view and replaces only the session manager, so the network state, the client
  // and the permission stay those of the fixture.
  auto nobody = std::make_shared<AppView>(*view_);
  nobody->sessions = session::SessionManager::create(empty_db, std::make_shared<session::secrets::MemoryStore>(), http_);
  // With the permission granted, the missing server is the only thing that can keep the route from
  // asking a node.
  may_sign_in_ = true;
  EXPECT_EQ(answer_of(test::run_sync(env_config(nobody, request()))).body, R"(window.envConfig = {"apiBaseUrl":""};)");
  // Without a server the cache key is the bare prefix. An entry under it is still answered, and no
  // refresh follows, as the final count shows.
  empty_db->set_setting("envConfig:", R"({"x":1})");
  EXPECT_EQ(answer_of(test::run_sync(env_config(nobody, request()))).body,
            R"(window.envConfig = {"apiBaseUrl":"","x":1};)");
  EXPECT_EQ(node_.request_count(), 0u);
}

}  // namespace
}  // namespace q7::localapi
