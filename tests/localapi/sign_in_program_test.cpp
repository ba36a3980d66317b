// The sign-in routes of the real q7-desktop program against the simulated node: password sign-in,
// the request readers ahead of the caller check, the serverless account, the second factor, single
// sign-on required, the offline sign-in while the node cannot be reached, and node answers that sign
// nobody in.
#include "kernel/json.h"
#include "session/db.h"
#include "session/offline_login.h"
#include "session/session_helpers.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "support/program.h"
#include "support/node_faults.h"
#include "support/program_run.h"
#include "support/sim_auth.h"
#include "support/sim_login.h"
#include "support/sim_node.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = q7::kernel::json;
using q7::test::Program;
using q7::test::RawResponse;

const std::string kSignInProgramSecret = "shell-launch-secret-0123456789-abcdef";
// This is a complete header line with its line end, ready to be put in front of further headers in
// a raw request.
const std::string kSignInProgramShell = "x-q7-launch-secret: " + kSignInProgramSecret + "\r\n";
// The window cookie lives 30 days: 30 * 86400 = 2592000 seconds.
constexpr std::string_view kSignInProgramCookieTail = "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000";

using q7::test::eventually;

// A file that cannot be opened gives an empty string, so the caller fails at its JSON checks and
// not here.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the real program as a child process on a folder of its own and speaks to it over HTTP. The
// simulated node lives in the test process, so its request log and its counters can be read
// directly. What the program stored is read from its database file, in most tests after stop().
// Work that follows a sign-in runs in the background, so tests wait for its effect with
// eventually() before they go on.
class SignInProgramTest : public ::testing::Test {
 protected:
  SignInProgramTest() : auth_(node_), login_(node_, auth_) {
    data_ = tmp_ / "data";
    // Ann signs in with a password alone, bob also needs the code 123456, and dan has no password
    // but an emergency code.
    login_.add_user({"ann@example.com", "ann-password-1", "u1", std::nullopt, std::nullopt, false});
    login_.add_user({"bob@example.com", "bob-password-2", "u2", "123456", std::nullopt, false});
    login_.add_user({"dan@example.com", "", "u4", std::nullopt, "emergency-4", false});
  }
  // The program is let go first, while the node it talks to and the folder it writes in still
  // exist.
  ~SignInProgramTest() override { program_.reset(); }

  void launch(bool with_secret) {
    std::map<std::string, std::string> env = {{"Q7_LOG", "debug"}};
    // Without a secret the variable is not set at all, and the program then takes a sign-in from a
    // caller that shows no launch header.
    if (with_secret) env["Q7_DESKTOP_LAUNCH_SECRET"] = kSignInProgramSecret;
    q7::test::launch_desktop(program_, port_, Q7_DESKTOP_BINARY, data_, tmp_.path(), env);
  }

  void stop() {
    // The program is asked to end and given ten seconds. Tests call this before they read its
    // final state or start it again on the same data.
    program_->send_signal(SIGTERM);
    ASSERT_TRUE(program_->wait_exit(10s).has_value());
  }

  RawResponse post(std::string_view path, std::string_view body, std::string headers = {},
                   std::string_view content_type = "application/json") {
    // An empty content type leaves the header out, which the reader tests need. `headers` must
    // consist of whole lines ending in CRLF, since this one is appended to them.
    if (!content_type.empty()) headers += "Content-Type: " + std::string(content_type) + "\r\n";
    return q7::test::http(port_, "POST", path, headers, body);
  }

  json::Json body_of(const std::string& email, const std::string& password, std::optional<std::string> server = {}) {
    // The default argument is an absent value, which stands for the simulated node's address.
    return {{"email", email}, {"password", password}, {"serverUrl", server.value_or(node_.origin())}};
  }

  // The value of the answer's session cookie, checked for its attributes.
  static std::optional<std::string> cookie_of(const RawResponse& r) {
    // An answer without the cookie gives no value, which the tests read as "no session opened". A
    // cookie that clears the session would fail the check on the attributes, so tests of that case
    // read the header themselves.
    auto it = r.headers.find("set-cookie");
    if (it == r.headers.end()) return std::nullopt;
    const std::string& v = it->second;
    EXPECT_TRUE(v.starts_with("accessToken=") && v.ends_with(kSignInProgramCookieTail)) << v;
    // The id is what remains between the 12 characters of "accessToken=" and the fixed tail.
    return v.substr(12, v.size() - 12 - kSignInProgramCookieTail.size());
  }

  std::string all_stderr() const {
    std::string out;
    for (const auto& l : program_->stderr_lines()) out += l + "\n";
    return out;
  }

  // Writes offline records into the accounts database before the program starts.
  void seed_records(const std::vector<std::pair<std::string, q7::session::OfflineRecord>>& records) {
    // The program has not run yet, so its data folder may not exist.
    fs::create_directories(data_);
    auto db = q7::session::db::Db::open(data_ / "desktop.db");
    ASSERT_TRUE(db.has_value());
    // The manager is used here just to write records in the program's own format, so it gets a
    // client factory that makes nothing. It and the database handle are gone when the function
    // returns, before the program opens the file.
    auto manager = q7::session::SessionManager::create(*db, std::make_shared<q7::session::secrets::MemoryStore>(),
                                                       q7::kernel::Http::lazy([] { return nullptr; }));
    for (const auto& [server, record] : records) manager->put_offline_record(server, record);
  }

  // POST "/v1/auth/refresh" from the window of `window`.
  RawResponse refresh(const std::string& window, std::string headers = {}) {
    // The request has neither a body nor a content type; the window's cookie is its credential.
    return post("/v1/auth/refresh", "", headers + "Cookie: accessToken=" + window + "\r\n", "");
  }
  // A window's read forwarded to the node; the "authorization" the node saw with it.
  std::optional<std::string> bearer_seen(const std::string& window) {
    auto r = q7::test::http(port_, "GET", "/v1/team/board", "Cookie: accessToken=" + window + "\r\n");
    // The board answers 200 even for a window whose session has ended: the read is still
    // forwarded, but without the account's token. Tests therefore judge the returned header and
    // not the status.
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["x-ostrel-data-source"], "remote");
    auto sent = node_.requests();
    // The log keeps the reads of earlier windows too, so the search runs from the newest request
    // backwards.
    auto it = std::find_if(sent.rbegin(), sent.rend(), [](const auto& q) { return q.path == "/v1/team/board"; });
    if (it == sent.rend()) {
      ADD_FAILURE() << "the read never reached the node";
      return std::nullopt;
    }
    auto h = it->header("authorization");
    // No value here means that the request arrived without an authorization header; a request that
    // did not arrive has already been reported as a failure.
    return h ? std::optional<std::string>(std::string(*h)) : std::nullopt;
  }
  // A live node's mode (the program's liveness probe asks it) and a board for windows to read.
  void serve_board() {
    node_.on("GET", "/v1/mode", [](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, "\"SERVER\""); });
    node_.on("GET", "/v1/team/board", [](const q7::test::SimRequest&) {
      return q7::test::SimResponse::json(200, R"({"columns":[]})");
    });
  }
  std::optional<q7::session::OfflineRecord> record_of_node() {
    // This opens a handle of its own on the database, also while the program is running, so a test
    // can poll for a change. A missing or unreadable record gives no value and the poll goes on.
    auto db = q7::session::db::Db::open(data_ / "desktop.db");
    EXPECT_TRUE(db.has_value());
    if (!db) return std::nullopt;
    auto text = (*db)->setting("offline_login:" + node_.origin());
    if (!text) return std::nullopt;
    auto r = q7::session::OfflineRecord::from_json(*text);
    return r ? std::optional<q7::session::OfflineRecord>(std::move(*r)) : std::nullopt;
  }

  // The network state GET "/local/connectivity" tells (a program without a launch secret).
  std::string net_state(const std::string& headers = {}) {
    auto c = q7::test::http(port_, "GET", "/local/connectivity", headers);
    // An answer object without a status gives an empty string, which equals none of the states the
    // tests wait for.
    return json::parse(c.body).value_or(nullptr).value("status", std::string());
  }

  std::vector<q7::session::db::Account> accounts() {
    auto db = q7::session::db::Db::open(data_ / "desktop.db");
    EXPECT_TRUE(db.has_value());
    return db ? (*db)->accounts() : std::vector<q7::session::db::Account>{};
  }

  // The order matters: auth_ is built from node_, and login_ from both.
  q7::test::SimNode node_;
  q7::test::SimAuth auth_;
  q7::test::SimLogin login_;
  q7::test::TestFolder tmp_{"q7-signin"};
  fs::path data_;
  std::unique_ptr<Program> program_;
  std::uint16_t port_ = 0;
};

TEST_F(SignInProgramTest, PasswordSignInStoresTokensAndOpensAWindowSession) {
  for (bool with_secret : {false, true}) {
    SCOPED_TRACE(with_secret ? "with a launch secret" : "without a launch secret");
    // Each pass starts on an empty folder, or the second would find the account and the keychain
    // of the first and prove nothing about its own sign-in.
    fs::remove_all(tmp_.path());
    fs::create_directories(tmp_.path());
    // The counter runs on through both passes, so the second has to compare with its value at the
    // start and not with zero.
    std::size_t policies = login_.policy_count();
    launch(with_secret);
    // The address is typed in mixed case. It still finds ann, and the account row and the policy
    // request below keep the spelling as typed.
    auto r = post("/v1/login", json::dump(body_of("Ann@Example.com", "ann-password-1")), with_secret ? kSignInProgramShell : "");
    ASSERT_EQ(r.status, 200) << r.body;
    auto answer = json::parse(r.body).value_or(nullptr);
    EXPECT_EQ(r.body, json::dump(answer)) << "compact, keys in ascending order";
    // The keys stay in the answer but the node's tokens are blanked; the window gets its session
    // through the cookie instead.
    EXPECT_EQ(answer["accessToken"], "");
    EXPECT_EQ(answer["refreshToken"], "");
    EXPECT_EQ(answer["userId"], "u1");
    EXPECT_FALSE(answer.contains("serverUrl"));
    ASSERT_TRUE(cookie_of(r).has_value());

    // The node got the body without "serverUrl"; the keychain stand-in holds an honoured token.
    auto sent = node_.requests();
    // Taken from the end of the log, since the first pass has left a sign-in request there as
    // well.
    auto login_req = std::find_if(sent.rbegin(), sent.rend(), [](const auto& q) { return q.path == "/v1/login"; });
    ASSERT_NE(login_req, sent.rend());
    EXPECT_FALSE(json::parse(login_req->body).value_or(nullptr).contains("serverUrl"));
    auto keychain = json::parse(read_file(tmp_ / "keychain" / "keychain.json")).value_or(nullptr);
    std::string access;
    // The file maps a service to its accounts and an account to its secret. The access token lies
    // under the node's address followed by "#access".
    for (const auto& [service, items] : keychain.items()) {
      for (const auto& [account, secret] : items.items()) {
        if (account == node_.origin() + "#access") access = secret.get<std::string>();
      }
    }
    EXPECT_TRUE(auth_.access_valid(access));
    // The post-login task stores the offline verifier, then asks for the policy of the login.
    EXPECT_TRUE(eventually([&] { return login_.policy_count() > policies; }));
    EXPECT_EQ(login_.last_policy_email(), "Ann@Example.com");

    // The output is collected once the post-login work has reached the policy request, so lines
    // logged up to then are searched as well.
    std::string err = all_stderr();
    stop();
    auto rows = accounts();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].server_url, node_.origin());
    EXPECT_EQ(rows[0].login, "Ann@Example.com");
    EXPECT_EQ(rows[0].user_id, "u1");
    EXPECT_TRUE(rows[0].active);
    // The e-mail address counts as a secret here, along with the password and the access token.
    // The program runs at debug level, so the search covers its detailed output too.
    for (const std::string& secret : {std::string("ann-password-1"), std::string("Ann@Example.com"), access}) {
      EXPECT_EQ(err.find(secret), std::string::npos) << "standard error holds a secret";
    }
  }
}

TEST_F(SignInProgramTest, ReadersRefuseBeforeTheCallerCheck) {
  // The program has a launch secret and these calls do not show it, so a well-formed request must
  // end at the caller check.
  launch(true);
  struct Case {
    std::string_view content_type;
    std::string_view body;
    int status;
  };
  // The rows show the order of the checks: content type first (415), then the JSON text (400),
  // then the caller (401). The last row is an array under a "+json" type: both readers let it
  // through, since they ask for valid JSON and not for an object.
  const Case cases[] = {
      {"", R"({"email":"a"})", 415},
      {"text/plain", R"({"email":"a"})", 415},
      {"application/jsonx", R"({"email":"a"})", 415},
      {"application/json", R"({"email":)", 400},
      {"application/json", R"({"email":"a"} x)", 400},
      {"application/json", "", 400},
      // Past the readers, a caller without a window may not sign in.
      {"application/json", R"({"email":"a"})", 401},
      {"Application/JSON; charset=utf-8", R"({"email":"a"})", 401},
      {"application/vnd.q7+json", "[1,2]", 401},
  };
  for (std::string_view path : {"/v1/login", "/v1/login/twofactor", "/v1/public/sso/emergency"}) {
    for (const Case& c : cases) {
      auto r = post(path, c.body, "", c.content_type);
      EXPECT_EQ(r.status, c.status) << path << " " << c.content_type << " " << c.body;
      if (c.status == 401) {
        EXPECT_EQ(r.body, R"({"message":"Войдите из окна программы","status":"ERROR"})");
      }
    }
  }
  // A refusal at any of the three stages happens before the node is asked.
  EXPECT_EQ(node_.request_count(), 0u);
}

TEST_F(SignInProgramTest, ServerlessAddressAndMissingServer) {
  launch(true);
  // The blanks around the address belong to the test: they must be trimmed before it is compared.
  const std::string local = R"({"serverUrl":"  local://this-computer "})";
  auto plain = post("/v1/login", local);
  // Without the launch header the serverless sign-in is refused with 403 and an empty body, not
  // with the 401 message that a sign-in at a node gets.
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body, "");

  auto none = post("/v1/login", R"({"email":"a","password":"b"})", kSignInProgramShell);
  // No account is active yet and the body names no server, so there is no address to fall back on.
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, R"({"message":"Укажите адрес сервера"})");

  auto first = post("/v1/login", local, kSignInProgramShell);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(cookie_of(first).has_value());
  auto answer = json::parse(first.body).value_or(nullptr);
  EXPECT_EQ(answer["connected"], "local");
  EXPECT_EQ(answer["success"], true);
  EXPECT_TRUE(answer["workspaceId"].is_string());
  auto again = post("/v1/login", local, kSignInProgramShell);
  // Signing in again returns to the same local user and workspace instead of making new ones.
  EXPECT_EQ(json::parse(again.body).value_or(nullptr)["userId"], answer["userId"]);
  EXPECT_EQ(json::parse(again.body).value_or(nullptr)["workspaceId"], answer["workspaceId"]);

  // With the serverless account active there is still no node to sign in at.
  auto sso = post("/v1/public/sso/emergency", R"({"email":"dan@example.com"})", kSignInProgramShell);
  EXPECT_EQ(sso.status, 400);
  EXPECT_EQ(sso.body, R"({"message":"Укажите адрес сервера"})");
  // The password route follows the same rule: an active serverless account does not supply a node
  // address.
  auto pw = post("/v1/login", R"({"email":"a","password":"b"})", kSignInProgramShell);
  EXPECT_EQ(pw.status, 400);
  // Nor a provider to send the browser to: the serverless address is no node.
  for (std::string_view start : {"/desktop/auth-data/google/start", "/desktop/auth-data/apple/start",
                                 "/desktop/auth-data/sso/start?providerId=acme",
                                 "/desktop/auth-data/google/start?serverUrl=local%3A%2F%2Fthis-computer"}) {
    auto r = q7::test::http(port_, "GET", start, kSignInProgramShell);
    // The last of these paths names the serverless address in percent-encoded form, so it has to
    // be decoded before it is recognised.
    EXPECT_EQ(r.status, 400) << start;
    EXPECT_EQ(r.body, R"({"message":"Укажите адрес сервера"})") << start;
  }
  // This covers the whole test: neither the sign-ins nor the browser starts have reached the node.
  EXPECT_EQ(node_.request_count(), 0u);
}

TEST_F(SignInProgramTest, NodeAnswersPassThroughWithoutAWindowSession) {
  launch(false);
  // A gateway failure is an answer: passed on, never an offline sign-in.
  node_.script({"POST", "/v1/login", q7::test::SimResponse::json(502, R"({"message":"bad gateway"})")});
  auto bad = post("/v1/login", json::dump(body_of("ann@example.com", "ann-password-1")));
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.body, R"({"message":"bad gateway"})");
  EXPECT_FALSE(cookie_of(bad).has_value());

  // The scripted failure has been used up, so this answer comes from the simulated login itself,
  // which refuses the wrong password with its own code.
  auto wrong = post("/v1/login", json::dump(body_of("ann@example.com", "nope")));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(json::parse(wrong.body).value_or(nullptr)["code"], "ERR04");

  // An account is made active on purpose: the answers below must not be taken for a sign-in on the
  // strength of a session that already exists.
  ASSERT_EQ(post("/v1/login", json::dump(body_of("ann@example.com", "ann-password-1"))).status, 200);
  // With an account active, 2xx answers that hold no tokens (and ask for no second factor) sign
  // nobody in: an error of their own, no session.
  login_.answer_not_json(true);
  for (std::string_view path : {"/v1/login", "/v1/public/sso/emergency"}) {
    auto r = post(path, json::dump(body_of("dan@example.com", "")));
    EXPECT_EQ(r.status, 502) << path;
    EXPECT_EQ(r.body, R"({"message":"в ответе узла нет токена"})") << path;
    EXPECT_FALSE(cookie_of(r).has_value()) << path;
  }
  login_.answer_not_json(false);
  node_.script({"POST", "/v1/login/twofactor", q7::test::SimResponse::json(200, R"({"ok":true})")});
  // This user has no sign-in pending and the body names no server, so the request goes to the
  // active account's node. Its answer is valid JSON but holds no tokens, and that gives the same
  // error as an answer that is not JSON.
  auto tf = post("/v1/login/twofactor", R"({"userId":"nobody","code":"1"})");
  EXPECT_EQ(tf.status, 502);
  EXPECT_EQ(tf.body, R"({"message":"в ответе узла нет токена"})");
  EXPECT_FALSE(cookie_of(tf).has_value());

  // The emergency route opens a session once the node's answer does hold tokens.
  auto sso = post("/v1/public/sso/emergency",
                  json::dump({{"email", "dan@example.com"}, {"emergencyCode", "emergency-4"}, {"serverUrl", node_.origin()}}));
  EXPECT_EQ(sso.status, 200) << sso.body;
  EXPECT_TRUE(cookie_of(sso).has_value());
}

TEST_F(SignInProgramTest, SecondFactorCompletesAPendingSignIn) {
  launch(true);
  // Ann is made the active account first, so bob's second factor has to be matched with his own
  // pending sign-in and not with whoever is active.
  ASSERT_EQ(post("/v1/login", json::dump(body_of("ann@example.com", "ann-password-1")), kSignInProgramShell).status, 200);
  // Ann's post-login task runs on its own; let it finish so that it cannot land after bob's.
  ASSERT_TRUE(eventually([&] { return login_.last_policy_email() == "ann@example.com"; }));
  // The count is taken after ann's task has ended, so any rise from here belongs to bob.
  std::size_t policies = login_.policy_count();

  auto first = post("/v1/login", json::dump(body_of("bob@example.com", "bob-password-2")), kSignInProgramShell);
  ASSERT_EQ(first.status, 200);
  // The node's answer passes on unchanged. The program keeps the server and the login of this
  // attempt, because the next request carries just a user id and a code.
  EXPECT_EQ(first.body, R"({"requires2FA":true,"userId":"u2"})");
  EXPECT_FALSE(cookie_of(first).has_value()) << "no session before the second factor";

  // A wrong code does not use up the pending sign-in; the right code just below still finds bob's
  // login.
  auto wrong = post("/v1/login/twofactor", R"({"userId":"u2","code":"000000"})", kSignInProgramShell);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_FALSE(cookie_of(wrong).has_value());

  auto right = post("/v1/login/twofactor", R"({"userId":"u2","code":"123456"})", kSignInProgramShell);
  ASSERT_EQ(right.status, 200) << right.body;
  auto cookie = cookie_of(right);
  ASSERT_TRUE(cookie.has_value());
  auto answer = json::parse(right.body).value_or(nullptr);
  // Unlike the password sign-in, which blanks this field, the second factor returns the window's
  // session id here, the same value as in the cookie.
  EXPECT_EQ(answer["accessToken"], *cookie);
  EXPECT_EQ(answer["refreshToken"], "");
  EXPECT_EQ(answer["requires2FA"], false);
  // The entry was found: the post-login task runs for bob's login.
  EXPECT_TRUE(eventually([&] { return login_.policy_count() > policies; }));
  EXPECT_TRUE(eventually([&] { return login_.last_policy_email() == "bob@example.com"; }));

  // The entry is spent: a repeat goes to the active server without a pending sign-in.
  auto repeat = post("/v1/login/twofactor", R"({"userId":"u2","code":"123456"})", kSignInProgramShell);
  EXPECT_EQ(repeat.status, 200);
}

// The table of node answers that are not whole, against the password sign-in and the second factor:
// none signs anyone in or opens a session; an answer without tokens or one whose head cannot be read
// is a 502 of its own, leaves the connection state as it was and keeps the pending second factor; a
// body that broke off is the node gone away (the offline sign-in answers).
TEST_F(SignInProgramTest, AnAnswerThatSignsNobodyInIsAnErrorAndTheNodeIsNotAway) {
  // Cy does not sign in successfully in this test, so an account row for u3 at the end can have
  // come just from a faulty answer that was accepted.
  login_.add_user({"cy@example.com", "cy-password-3", "u3", std::nullopt, std::nullopt, false});
  serve_board();
  // Started directly instead of through launch(), because the program needs one more variable, the
  // pause of its probe.
  q7::test::launch_desktop(program_, port_, Q7_DESKTOP_BINARY, data_, tmp_.path(),
                           {{"Q7_LOG", "debug"}, {"Q7_TEST_PROBE_PAUSE_MS", "100"}});
  ASSERT_EQ(post("/v1/login", json::dump(body_of("ann@example.com", "ann-password-1"))).status, 200);
  ASSERT_TRUE(eventually([&] { return login_.last_policy_email() == "ann@example.com"; }));
  // These are complete tokens. If the program read past the fault it would have all it needs to
  // sign u3 in, so the refusal has to come from the fault itself.
  const std::string tokens = R"({"accessToken":"a3","expiresIn":3600,"refreshToken":"r3","userId":"u3"})";
  for (const auto& row : q7::test::node_fault_rows()) {
    SCOPED_TRACE(row.what);
    // A body that breaks off counts as the node being away and gives 503; the other faults are
    // answers and give 502.
    const bool broke_off = row.fault == q7::test::NodeFault::ShortBody;
    // The row before may have ended with a broken-off body, which can change the state, so each
    // row waits until the node counts as reachable again.
    ASSERT_TRUE(eventually([&] { return net_state() == "online"; }));

    // The count of 1 limits the fault to a single answer, after which the simulated login replies
    // for itself again.
    node_.script({"POST", "/v1/login", q7::test::faulty(row.fault, q7::test::SimResponse::json(200, tokens)), 1});
    auto signed_in = post("/v1/login", json::dump(body_of("cy@example.com", "cy-password-3")));
    EXPECT_FALSE(cookie_of(signed_in).has_value()) << "a session opened";
    if (broke_off) {
      EXPECT_EQ(signed_in.status, 503) << signed_in.body;
    } else {
      EXPECT_EQ(signed_in.status, 502) << signed_in.body;
      EXPECT_EQ(net_state(), "online");
    }

    // Bob's sign-in waits for its second factor; an answer that signs nobody in does not spend it.
    ASSERT_TRUE(eventually([&] { return net_state() == "online"; }));
    // This 200 is the request for a second factor and not yet a sign-in; it sets up the pending
    // entry that the faulty answer below must leave in place.
    ASSERT_EQ(post("/v1/login", json::dump(body_of("bob@example.com", "bob-password-2"))).status, 200);
    node_.script({"POST", "/v1/login/twofactor",
                  q7::test::faulty(row.fault, q7::test::SimResponse::json(200, tokens)), 1});
    auto second = post("/v1/login/twofactor", R"({"userId":"u2","code":"123456"})");
    EXPECT_FALSE(cookie_of(second).has_value()) << "a session opened";
    if (broke_off) {
      EXPECT_EQ(second.status, 503) << second.body;
    } else {
      EXPECT_EQ(second.status, 502) << second.body;
      EXPECT_EQ(net_state(), "online");
    }
    ASSERT_TRUE(eventually([&] { return net_state() == "online"; }));
    // Read just before the right code is sent, so that the rise below can be tied to this sign-in.
    const std::size_t policies = login_.policy_count();
    auto right = post("/v1/login/twofactor", R"({"userId":"u2","code":"123456"})");
    ASSERT_EQ(right.status, 200) << right.body;
    EXPECT_TRUE(cookie_of(right).has_value());
    // The pending entry was still there: the post-login task runs for bob's login.
    EXPECT_TRUE(eventually([&] { return login_.policy_count() > policies; }));
    EXPECT_EQ(login_.last_policy_email(), "bob@example.com");
  }
  // The account table is read after the program has ended, when no sign-in work can still add to
  // it.
  stop();
  for (const auto& account : accounts()) EXPECT_NE(account.user_id, "u3") << "an answer was taken as a sign-in";
}

TEST_F(SignInProgramTest, SingleSignOnRequiredDeletesTheOfflineRecord) {
  launch(false);
  ASSERT_EQ(post("/v1/login", json::dump(body_of("ann@example.com", "ann-password-1"))).status, 200);
  // The post-login task writes the offline record before it asks for the policy. Without this wait
  // the record could be written after the refusal below had deleted it.
  ASSERT_TRUE(eventually([&] { return login_.policy_count() > 0; }));
  login_.set_sso_only("ann@example.com", true);
  // The spelling differs from that of the first sign-in, and the record must still be recognised
  // as belonging to the same login.
  auto sso = post("/v1/login", json::dump(body_of("ANN@example.com", "ann-password-1")));
  EXPECT_EQ(sso.status, 403);
  EXPECT_EQ(json::parse(sso.body).value_or(nullptr)["code"], "ERR_SSO_REQUIRED");
  stop();
  auto db = q7::session::db::Db::open(data_ / "desktop.db");
  ASSERT_TRUE(db.has_value());
  EXPECT_FALSE((*db)->setting("offline_login:" + node_.origin()).has_value());
}

TEST_F(SignInProgramTest, OfflineSignInOutcomes) {
  using Record = q7::session::OfflineRecord;
  const std::int64_t now = q7::session::now();
  // The records share one verifier, so the outcomes differ through dates, flags and user ids and
  // not through the password.
  const std::string verifier = q7::session::offline_login::make_verifier("pw-1");
  auto record = [&](std::optional<std::string> user) {
    Record r;
    r.login = "ann@example.com";
    r.user_id = std::move(user);
    r.verifier = verifier;
    r.online_at = now;
    return r;
  };
  // Nothing listens on these ports: every node call fails to connect.
  auto server = [](int n) { return "http://127.0.0.1:" + std::to_string(n); };
  // The last contact was 25 hours ago and the limit is 24, so the term ran out an hour ago.
  Record expired = record("u1");
  expired.online_at = now - 25 * 3600;
  expired.hours = 24;
  // The dates are the same as above; the flag changes the message and `ssoOnly` in the answer, not
  // the outcome.
  Record expired_sso = expired;
  expired_sso.sso_only = true;
  // The last known server time lies an hour ahead of the local clock, so the clock must have been
  // turned back. That blocks the sign-in although the last contact was just now.
  Record clock_back = record("u1");
  clock_back.server_time = now + 3600;
  clock_back.sso_only = true;
  // Server 3 is left out on purpose: it is the case of an address with no record.
  seed_records({{server(1), record("u1")},
                {server(2), record("u1")},
                {server(4), expired},
                {server(5), expired_sso},
                {server(6), clock_back},
                {server(7), record(std::nullopt)}});
  // The program starts after the records have been written, so it finds them as if left by an
  // earlier run.
  launch(false);

  struct Case {
    int server;
    std::string login;
    std::string password;
    int status;
    std::string body;  // exact, or empty to check `field`
  };
  const std::string offline = R"({"message":"Нет связи с сервером","offline":true})";
  // A wrong password for a known login gives 401, while a missing record or another login gives
  // the plain 503. Server 6 sets no hours and its answer reports 72. Server 7 has no user id on
  // record, so the account cannot be confirmed offline. The one success comes last and has blanks
  // and capitals in the login, which have to be ignored.
  const Case cases[] = {
      {2, "ann@example.com", "wrong", 401,
       R"({"code":"ERR04","message":"Invalid email or password","offline":true,"success":false})"},
      {3, "ann@example.com", "pw-1", 503, offline},
      {2, "other@example.com", "pw-1", 503, offline},
      {4, "ann@example.com", "pw-1", 503,
       R"({"clockBack":false,"code":"OFFLINE_LOGIN_EXPIRED","hours":24,"message":"Вход без сети действует 24 ч после последней связи с сервером. Подключитесь к сети, чтобы войти.","offline":true,"ssoOnly":false})"},
      {5, "ann@example.com", "pw-1", 503,
       R"({"clockBack":false,"code":"OFFLINE_LOGIN_EXPIRED","hours":24,"message":"Ваша компания входит через SSO: без сети вход действует 24 ч после последней связи с сервером. Подключитесь к сети, чтобы войти.","offline":true,"ssoOnly":true})"},
      {6, "ann@example.com", "pw-1", 503,
       R"({"clockBack":true,"code":"OFFLINE_LOGIN_EXPIRED","hours":72,"message":"Часы компьютера переведены назад — подключитесь к сети, чтобы войти.","offline":true,"ssoOnly":true})"},
      {7, "ann@example.com", "pw-1", 503,
       R"({"code":"OFFLINE_LOGIN_NEEDS_NETWORK","message":"Без сети не удаётся подтвердить эту учётку на этом компьютере. Подключитесь к сети, чтобы войти.","offline":true})"},
      {1, " ANN@example.com ", "pw-1", 200, R"({"offline":true,"requires2FA":false,"userId":"u1"})"},
  };
  for (const Case& c : cases) {
    auto r = post("/v1/login", json::dump({{"email", c.login}, {"password", c.password}, {"serverUrl", server(c.server)}}));
    EXPECT_EQ(r.status, c.status) << c.server;
    EXPECT_EQ(r.body, c.body) << c.server;
    // A window session opens with the 200 and with no other outcome.
    EXPECT_EQ(cookie_of(r).has_value(), c.status == 200) << c.server;
  }
  // The emergency sign-in has no offline branch.
  auto sso = post("/v1/public/sso/emergency", json::dump({{"email", "ann@example.com"}, {"serverUrl", server(1)}}));
  // Server 1 has a valid record that has just let ann in, and this route still answers with the
  // plain offline error.
  EXPECT_EQ(sso.status, 503);
  EXPECT_EQ(sso.body, offline);
  // The log line may arrive after the HTTP answer, so it is waited for; the search for secrets
  // then covers the offline sign-in as well.
  EXPECT_TRUE(program_->wait_stderr([](const std::string& l) {
    return l.find("вход без сети по прошлой сессии") != std::string::npos;
  }, 5s));
  std::string err = all_stderr();
  for (std::string_view secret : {"pw-1", "wrong", "ann@example.com", "ANN@example.com"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SignInProgramTest, AnotherUsersSignInEndsTheWindowsOfTheUserBefore) {
  login_.add_user({"eve@example.com", "eve-password-5", "u5", std::nullopt, std::nullopt, false});
  serve_board();
  launch(false);
  auto sign_in = [&](const std::string& email, const std::string& password) {
    auto r = post("/v1/login", json::dump(body_of(email, password)));
    EXPECT_EQ(r.status, 200) << r.body;
    return cookie_of(r).value_or("");
  };
  // The cookies are kept as plain strings, so the test can go on acting as a window after its
  // session has ended.
  const std::string ann = sign_in("ann@example.com", "ann-password-1");
  const std::string ann_again = sign_in("ANN@example.com", "ann-password-1");
  // The second sign-in used another spelling of the address, so the user is compared by more than
  // the typed text.
  EXPECT_EQ(refresh(ann).status, 200) << "the same user signing in again keeps her other windows";
  EXPECT_TRUE(bearer_seen(ann).value_or("").starts_with("Bearer "));

  const std::string eve = sign_in("eve@example.com", "eve-password-5");
  for (const std::string& window : {ann, ann_again}) {
    auto r = refresh(window);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"message":"no session"})");
    // The read is still answered, but without an authorization header. If the old window kept its
    // session, it would now be reading with eve's token.
    EXPECT_EQ(bearer_seen(window), std::nullopt) << "ann's window carries none of eve's access";
  }
  EXPECT_EQ(refresh(eve).status, 200);
  EXPECT_TRUE(bearer_seen(eve).value_or("").starts_with("Bearer "));

  // And back again: ann's next sign-in ends eve's window, and her old ones stay ended.
  const std::string ann_new = sign_in("ann@example.com", "ann-password-1");
  // The rule holds in both directions. Ann's return opens one new session and does not bring back
  // the ids that ended when eve signed in.
  EXPECT_EQ(refresh(eve).status, 401);
  EXPECT_EQ(refresh(ann).status, 401);
  EXPECT_EQ(refresh(ann_new).status, 200);
}

TEST_F(SignInProgramTest, ARefusalForGoodEndsTheWindowsSessionWhichMayStillSignOut) {
  serve_board();
  // With a launch secret set, the calls below that carry just the cookie stand or fall by the
  // window's session.
  launch(true);
  auto r = post("/v1/login", json::dump(body_of("ann@example.com", "ann-password-1")), kSignInProgramShell);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string window = cookie_of(r).value_or("");
  // The post-login work has to be over before the node is made to refuse tokens, or it could run
  // into those answers.
  ASSERT_TRUE(eventually([&] { return login_.policy_count() > 0; }));

  // The node no longer takes the access token.
  node_.script({"GET", "/v1/me", q7::test::SimResponse::json(401, R"({"code":"EXPIRED"})"), 100});

  // A node failure that is no refusal passes with the node's status and body, its token values blanked;
  // the window keeps its session.
  node_.script({"POST", "/v1/auth/refresh",
                q7::test::SimResponse::json(502, R"({"accessToken":"leak-a","code":"GATEWAY","refreshToken":"leak-r"})")});
  auto failed = refresh(window);
  // The access token is already refused at this point, yet a 502 on the refresh is no verdict on
  // the session, so the cookie is not cleared.
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"accessToken":"","code":"GATEWAY","refreshToken":""})");
  EXPECT_FALSE(failed.headers.contains("set-cookie"));

  // Nor the refresh token.
  node_.script({"POST", "/v1/auth/refresh", q7::test::SimResponse::json(403, R"({"code":"REFRESH_REFUSED"})")});
  auto refused = refresh(window);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"code":"REFRESH_REFUSED"})");
  // The header is compared directly, since cookie_of() expects the attributes of a cookie that
  // opens a session.
  EXPECT_EQ(refused.headers["set-cookie"], "accessToken=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");

  // The id the program declared dead is no credential any more.
  auto again = refresh(window);
  // The browser may send the old cookie once more, and the program must refuse it by itself; the
  // answer is now its own 401 and not the node's 403.
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"message":"no session"})");
  EXPECT_EQ(bearer_seen(window), std::nullopt);
  // A route that does not involve the node refuses the id as well.
  EXPECT_EQ(q7::test::http(port_, "GET", "/local/connectivity", "Cookie: accessToken=" + window + "\r\n").status, 401);

  // Its sign-out is still taken.
  auto out = post("/v1/logout", "", "Cookie: accessToken=" + window + "\r\n", "");
  // The ended id is still good for this one purpose, so a user whose session was refused can
  // remove the account from the computer.
  EXPECT_EQ(out.status, 204);
  stop();
  // The sign-out has removed the account row, which the refusal alone does not do.
  EXPECT_TRUE(accounts().empty());
}

TEST_F(SignInProgramTest, OnlineWorkRenewsTheOfflineTermOncePerInterval) {
  serve_board();
  launch(false);
  auto r = post("/v1/login", json::dump(body_of("ann@example.com", "ann-password-1")));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string window = cookie_of(r).value_or("");
  // One policy request shows that the post-login task has already written its record, so the test
  // can stop the program and change that record.
  ASSERT_TRUE(eventually([&] { return login_.policy_count() == 1; }));
  stop();

  // Days of online work since the record was stamped (the program restarted meanwhile).
  const std::int64_t long_ago = q7::session::now() - 5 * 86400;
  {
    // The block closes the manager and the database before the program opens the same file again.
    auto db = q7::session::db::Db::open(data_ / "desktop.db");
    ASSERT_TRUE(db.has_value());
    auto manager = q7::session::SessionManager::create(*db, std::make_shared<q7::session::secrets::MemoryStore>(),
                                                       q7::kernel::Http::lazy([] { return nullptr; }));
    auto record = manager->offline_record(node_.origin());
    ASSERT_TRUE(record.has_value());
    // The stored record is read and just its date is moved back; login, user and verifier stay as
    // the sign-in wrote them.
    record->online_at = long_ago;
    manager->put_offline_record(node_.origin(), *record);
  }
  launch(false);
  ASSERT_TRUE(eventually([&] { return net_state() == "online"; }));
  // The cookie from before the restart still works, so window sessions outlast the program. This
  // read is also the good node answer that should renew the term.
  EXPECT_TRUE(bearer_seen(window).has_value());
  EXPECT_TRUE(eventually([&] {
    auto record = record_of_node();
    // The record was set five days back, so a stamp made now passes the one-day margin easily,
    // while the old one cannot.
    return record && record->online_at && *record->online_at > long_ago + 86400;
  })) << "a good node answer stamps the record as online";
  // The first request came from the sign-in, the second from the renewal.
  EXPECT_TRUE(eventually([&] { return login_.policy_count() == 2; })) << "and asks for the policy again";

  // More good answers within the interval ask nothing more.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bearer_seen(window).has_value());
  // That nothing happens can be seen just by waiting; the pause gives an unwanted background
  // request time to arrive before the count is read.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(login_.policy_count(), 2u);
}

TEST_F(SignInProgramTest, AMistypedAddressOnTheSignInScreenLeavesTheAccountOnline) {
  serve_board();
  launch(false);
  auto r = post("/v1/login", json::dump(body_of("ann@example.com", "ann-password-1")));
  ASSERT_EQ(r.status, 200) << r.body;
  // The window's cookie goes with each request below, so they come from a signed-in window and the
  // failed lookup could be mistaken for a failure of its account's node.
  const std::string cookie = "Cookie: accessToken=" + cookie_of(r).value_or("") + "\r\n";
  auto state = [&] { return net_state(cookie); };
  ASSERT_TRUE(eventually([&] { return state() == "online"; }));
  // Nothing listens there.
  const std::string nowhere = "serverUrl=http%3A%2F%2F127.0.0.1%3A1";
  auto script = q7::test::http(port_, "GET", "/envConfig.js?" + nowhere, cookie);
  // The script does not depend on the address being reachable: it answers 200 with an empty base
  // address.
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, R"(window.envConfig = {"apiBaseUrl":""};)");
  EXPECT_EQ(state(), "online");
  auto providers = q7::test::http(port_, "GET", "/v1/instance-config?" + nowhere, cookie);
  // This route does have to ask the address it was given, so the failed connection is passed on as
  // 502. The state checked next belongs to the account's own node, which has not failed.
  EXPECT_EQ(providers.status, 502);
  EXPECT_EQ(state(), "online");
}

}  // namespace
