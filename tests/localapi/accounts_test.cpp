// Sign-out, the account switch, the serverless entry and the sign-in data, called in the test process
// against simulated nodes: who may sign out, what stays and what goes, which token the node is told
// with; how a switch reads its address and answers the shell and a window; the callers refused.
#include "localapi/accounts.h"
#include "localapi/account_fixture.h"
#include "localapi/sign_out.h"
#include "session/session_helpers.h"

#include <gtest/gtest.h>

namespace q7::localapi {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

// Calls the sign-out, account switch, serverless entry and sign-in data handlers directly, without
// a listening server, and runs each one to its end before looking at the result. A test signs
// accounts in at simulated nodes, sends one request built with or without a launch secret, and
// then compares three things: the flattened answer, what the session manager and the database
// still hold, and what the nodes were asked. The clock, the migration flag and the poke counter
// belong to the shared fixture, so a test that changes them affects its later calls. The account
// signed in last is the active one, which is why the order of the sign-ins matters throughout.
class SignOutTest : public AccountFixture {
 protected:
  Answer post_logout(bool secret, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return answer_of(test::run_sync(logout_current(view(secret), request("POST", "/v1/logout", std::move(headers)))));
  }
  // The target is sent as written, so a test that needs escapes in the address has to put them in
  // itself.
  Answer delete_data(bool secret, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return answer_of(test::run_sync(logout(view(secret), request("DELETE", std::move(target), std::move(headers)))));
  }
  Node a_;
  Node b_;
};

TEST_F(SignOutTest, WhoMaySignOutAndWhatRemains) {
  enum class Caller { Nobody, Shell, OpenWindow, WindowClosed10sAgo, WindowClosedLongAgo, ForgedWindow };
  struct Case {
    std::string_view name;
    bool secret;
    bool account;
    bool node_down;
    Caller caller;
    std::uint16_t status;
  };
  // Without a launch secret the first row signs out although the caller shows nothing. With one,
  // the caller needs the shell's header or a window session that is open or closed only a short
  // while ago: 10 s passes, 660 s does not. Having no account, or a node that cannot be reached,
  // does not turn the answer into a failure.
  const Case cases[] = {
      {"no secret, no cookie", false, true, false, Caller::Nobody, 204},
      {"secret, neither header nor cookie", true, true, false, Caller::Nobody, 401},
      {"secret, the shell", true, true, false, Caller::Shell, 204},
      {"secret, an open window", true, true, false, Caller::OpenWindow, 204},
      {"secret, a window closed 10 s ago", true, true, false, Caller::WindowClosed10sAgo, 204},
      {"secret, a window closed 11 minutes ago", true, true, false, Caller::WindowClosedLongAgo, 401},
      {"secret, a session id nobody issued", true, true, false, Caller::ForgedWindow, 401},
      {"no account at all", false, false, false, Caller::Nobody, 204},
      {"no account at all, from the shell", true, false, false, Caller::Shell, 204},
      {"node down", true, true, true, Caller::Shell, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, and a row that ends in 401 leaves its account stored, so the
    // accounts are removed first. The node's record is emptied after that; otherwise the check for
    // zero sign-out requests would count those of earlier rows.
    for (const auto& a : db_->accounts()) sessions_->logout(a.server_url);
    a_.sim.reset();
    a_.sim.clear();
    if (c.account) sign_in(a_, "u1", "ann@example.com");
    std::vector<std::pair<std::string, std::string>> headers;
    switch (c.caller) {
      case Caller::Nobody:
        break;
      case Caller::Shell:
        headers.push_back(shell());
        break;
      case Caller::OpenWindow:
        headers.push_back(window(open_window()));
        break;
      case Caller::WindowClosed10sAgo:
      case Caller::WindowClosedLongAgo: {
        std::string id = open_window();
        // The session is closed before the clock moves, so the time added below is the age of the
        // closed session: 10 s in one case, 660 s (11 minutes) in the other. The cookie still
        // carries the old id.
        sessions_->close_local_session(id);
        now_ += c.caller == Caller::WindowClosed10sAgo ? 10 : 660;
        headers.push_back(window(id));
        break;
      }
      case Caller::ForgedWindow:
        headers.push_back(window("not-a-session"));
        break;
    }
    if (c.node_down) a_.sim.refuse_connections();

    Answer got = post_logout(c.secret, headers);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, json::Json("<no body>"));
    // A sign-out that is granted leaves the same state in every such row, also where there was no
    // account to begin with. A refused one must change nothing: no cookie is cleared, the account
    // and its secrets stay, and the node is not told.
    if (c.status == 204) {
      EXPECT_EQ(got.set_cookie, std::string(kClearCookie));
      EXPECT_TRUE(stored_servers().empty());
      EXPECT_FALSE(has_secrets(a_.origin()));
      EXPECT_FALSE(sessions_->server());
    } else {
      EXPECT_FALSE(got.set_cookie);
      EXPECT_EQ(stored_servers(), std::vector<std::string>{a_.origin()});
      EXPECT_TRUE(has_secrets(a_.origin()));
      EXPECT_EQ(a_.count("/v1/logout"), 0u);
    }
  }
}

TEST_F(SignOutTest, TheNodeIsToldWithTheAccountsOwnBearer) {
  auto t = sign_in(a_, "u1", "ann@example.com");
  Answer got = post_logout(false);
  EXPECT_EQ(got.status, 204);
  auto requests = a_.sim.requests();
  // Signing in through the fixture leaves no request in the node's record, so the single entry is
  // the sign-out itself. The assertion also guards the indexing below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/logout");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + t.access_token);
  EXPECT_EQ(a_.auth.logged_out(), std::vector<std::string>{"u1"});
  EXPECT_FALSE(a_.auth.access_valid(t.access_token));
}

// The token is stored with 60 s left instead of the usual lifetime, which is short enough to be
// renewed first. The node sees the stored refresh token, and the sign-out request comes last.
TEST_F(SignOutTest, ATokenNearItsExpiryIsRenewedBeforeTheNodeIsTold) {
  auto t = sign_in(a_, "u1", "ann@example.com", 60);
  Answer got = post_logout(false);
  EXPECT_EQ(got.status, 204);
  EXPECT_EQ(a_.auth.refresh_tokens_seen(), std::vector<std::string>{t.refresh_token});
  auto requests = a_.sim.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "/v1/logout");
  // The renewed token, not the one about to run out.
  EXPECT_NE(requests.back().header("authorization"), "Bearer " + t.access_token);
  EXPECT_EQ(a_.auth.logged_out(), std::vector<std::string>{"u1"});
  EXPECT_TRUE(stored_servers().empty());
}

// The renewal is answered with 500, so the sign-out falls back to the old access token, which
// still has its 60 s. The stored account goes whether or not the renewal worked.
TEST_F(SignOutTest, AFailedRenewalStillSignsOutWithTheTokenAtHand) {
  auto t = sign_in(a_, "u1", "ann@example.com", 60);
  a_.auth.refuse_refresh(500);
  EXPECT_EQ(post_logout(false).status, 204);
  auto requests = a_.sim.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("authorization"), "Bearer " + t.access_token);
  EXPECT_TRUE(stored_servers().empty());
}

TEST_F(SignOutTest, AnotherStoredAccountGoesWithItsOwnTokenAndTheActiveOneStays) {
  // The second account is signed in first so that the sign-in at the first node comes last and
  // makes that one active; the assertion below pins this down before anything is removed.
  auto tb = sign_in(b_, "u2", "bob@example.com");
  auto ta = sign_in(a_, "u1", "ann@example.com");
  ASSERT_EQ(sessions_->server(), a_.origin());
  std::string window_id = open_window();

  Answer got = delete_data(true, "/desktop/auth-data/delete?serverUrl=" + b_.origin(), {window(window_id)});
  EXPECT_EQ(got.status, 204);
  EXPECT_EQ(got.set_cookie, std::string(kClearCookie));
  EXPECT_EQ(b_.auth.logged_out(), std::vector<std::string>{"u2"});
  auto told = b_.sim.requests();
  // Exactly one request means that no renewal was needed for the fresh token. The header check
  // then shows that the removed account's own token was used and not the active account's.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].header("authorization"), "Bearer " + tb.access_token);
  EXPECT_EQ(a_.count("/v1/logout"), 0u);
  EXPECT_TRUE(a_.auth.access_valid(ta.access_token));

  EXPECT_EQ(stored_servers(), std::vector<std::string>{a_.origin()});
  EXPECT_EQ(sessions_->server(), a_.origin());
  EXPECT_FALSE(has_secrets(b_.origin()));
  // Removing the other account must not touch the active one: its access token is still cached
  // here, and its node still accepts it.
  EXPECT_EQ(sessions_->cached_access(a_.origin()), ta.access_token);
  // The calling window's session ended all the same.
  EXPECT_FALSE(sessions_->check_local_session(window_id));
}

// With no serverUrl in the query, the route falls back to the active account and so ends like a
// plain sign-out.
TEST_F(SignOutTest, TheDeleteRouteWithoutAnAddressSignsOutTheActiveAccount) {
  auto t = sign_in(a_, "u1", "ann@example.com");
  Answer got = delete_data(true, "/desktop/auth-data/delete", {shell()});
  EXPECT_EQ(got.status, 204);
  EXPECT_EQ(got.set_cookie, std::string(kClearCookie));
  EXPECT_TRUE(stored_servers().empty());
  EXPECT_EQ(a_.auth.logged_out(), std::vector<std::string>{"u1"});
}

TEST_F(SignOutTest, AnAddressThatNamesNoServerChangesNothingButStillAnswers204) {
  sign_in(a_, "u1", "ann@example.com");
  Answer got = delete_data(false, "/desktop/auth-data/delete?serverUrl=ftp%3A%2F%2Fexample.com");
  EXPECT_EQ(got.status, 204);
  EXPECT_EQ(stored_servers(), std::vector<std::string>{a_.origin()});
  EXPECT_EQ(a_.sim.request_count(), 0u);
}

// Both values are the same valid, stored address, so the 400 comes from the repeated key alone.
// The cookie is left as it was, since the request is turned down before any sign-out step.
TEST_F(SignOutTest, AQueryThatCannotBeReadIsRefusedBeforeAnything) {
  sign_in(a_, "u1", "ann@example.com");
  Answer got =
      delete_data(false, "/desktop/auth-data/delete?serverUrl=" + a_.origin() + "&serverUrl=" + a_.origin());
  EXPECT_EQ(got.status, 400);
  EXPECT_FALSE(got.set_cookie);
  EXPECT_EQ(stored_servers(), std::vector<std::string>{a_.origin()});
  EXPECT_EQ(a_.sim.request_count(), 0u);
}

class SwitchTest : public AccountFixture {
 protected:
  // Signing in at a_ last makes it the active account, so a switch to b_ is a real change and a
  // refused switch can be recognised by a_ still being active.
  SwitchTest() {
    sign_in(b_, "u2", "bob@example.com");
    sign_in(a_, "u1", "ann@example.com");
  }
  // The query is appended to the path as it stands, so it is either empty or brings its own
  // question mark.
  Answer call(bool secret, const std::string& query, std::vector<std::pair<std::string, std::string>> headers) {
    return answer_of(
        test::run_sync(switch_account(view(secret), request("POST", "/desktop/auth/switch" + query, std::move(headers)))));
  }
  Node a_;
  Node b_;
};

TEST_F(SwitchTest, TheShellGetsANewSessionAWindowKeepsItsOwn) {
  Answer from_shell = call(true, "?serverUrl=" + b_.origin(), {shell()});
  EXPECT_EQ(from_shell.status, 200);
  EXPECT_EQ(from_shell.body, json::Json({{"status", "SUCCESS"}}));
  EXPECT_EQ(sessions_->server(), b_.origin());
  ASSERT_TRUE(from_shell.session());
  EXPECT_TRUE(sessions_->check_local_session(*from_shell.session()));
  EXPECT_EQ(sessions_->cached_access(b_.origin()).has_value(), true);

  // The window of that new session asks for the account that is already active: no new cookie.
  Answer from_window = call(true, "?serverUrl=" + b_.origin(), {window(*from_shell.session())});
  EXPECT_EQ(from_window.status, 200);
  EXPECT_EQ(from_window.body, json::Json({{"status", "SUCCESS"}}));
  EXPECT_FALSE(from_window.set_cookie);
  EXPECT_EQ(sessions_->server(), b_.origin());
  // The counter covers both calls, and the lower bound leaves open which of them raised it.
  EXPECT_GE(pokes_.load(), 1);
  // Switching works from the stored tokens alone; neither node hears of it.
  EXPECT_EQ(a_.sim.request_count() + b_.sim.request_count(), 0u);
}

TEST_F(SwitchTest, AddressesAreReadAsTheirOrigin) {
  struct Case {
    std::string_view name;
    std::string query;
    std::uint16_t status;
    std::string active_after;
  };
  const std::string b_port = std::to_string(b_.sim.port());
  // An address is cut down to scheme, host and port before it is looked up:
  // "%2Fworkspace%2F12%3Fx%3D1" decodes to "/workspace/12?x=1" and is dropped. The ftp row has the
  // host and port of a stored account, so only its scheme can explain the 404. Unlike in the
  // delete route, an address that names no server is an error here.
  const Case cases[] = {
      {"surrounding blanks", "?serverUrl=%20%20" + b_.origin() + "%20", 200, b_.origin()},
      {"a path after the host", "?serverUrl=" + b_.origin() + "%2Fworkspace%2F12%3Fx%3D1", 200, b_.origin()},
      {"upper-case host", "?serverUrl=HTTP%3A%2F%2F127.0.0.1%3A" + b_port, 200, b_.origin()},
      {"no stored account", "?serverUrl=http%3A%2F%2F127.0.0.1%3A1", 404, a_.origin()},
      {"another scheme", "?serverUrl=ftp%3A%2F%2F127.0.0.1%3A" + b_port, 404, a_.origin()},
      {"not an address", "?serverUrl=bob", 404, a_.origin()},
      {"blank", "?serverUrl=%20", 404, a_.origin()},
      {"the serverless address with no serverless account", "?serverUrl=local%3A%2F%2Fthis-computer", 404,
       a_.origin()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that succeeds leaves b_ active, so each row first goes back to a_. Only then does
    // finding a_ active after a 404 show that nothing was switched.
    ASSERT_TRUE(sessions_->switch_to(a_.origin()));
    Answer got = call(true, c.query, {shell()});
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, json::Json({{"status", c.status == 200 ? "SUCCESS" : "NO_ACCOUNT"}}));
    EXPECT_EQ(got.set_cookie.has_value(), c.status == 200);
    EXPECT_EQ(sessions_->server(), c.active_after);
  }
  EXPECT_EQ(stored_servers().size(), 2u);
}

TEST_F(SwitchTest, RefusalsComeBeforeAnyChange) {
  struct Case {
    std::string_view name;
    bool secret;
    std::string query;
    bool from_shell;
    bool migrating;
    std::uint16_t status;
    json::Json body;
  };
  const json::Json migrating_body = {{"authenticated", false}, {"migrating", true}, {"status", "MIGRATING"}};
  const Case cases[] = {
      {"neither shell nor window", true, "?serverUrl=" + b_.origin(), false, false, 403, "<no body>"},
      {"no launch secret and no window", false, "?serverUrl=" + b_.origin(), false, false, 403, "<no body>"},
      {"no address", true, "", true, false, 400, "<no body>"},
      {"the address twice", true, "?serverUrl=a&serverUrl=b", true, false, 400, "<not json>"},
      {"first migration still running", true, "?serverUrl=" + b_.origin(), true, true, 503, migrating_body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each row, also back to false, so that no row depends on the one before it.
    migration_running_ = c.migrating;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.from_shell) headers.push_back(shell());
    Answer got = call(c.secret, c.query, headers);
    EXPECT_EQ(got.status, c.status);
    // "<not json>" marks the row with the repeated key, whose body is not compared; in the other
    // rows the body must match exactly, "<no body>" included.
    if (!c.body.is_string() || c.body != "<not json>") {
      EXPECT_EQ(got.body, c.body);
    }
    EXPECT_FALSE(got.set_cookie);
    EXPECT_EQ(sessions_->server(), a_.origin());
  }
  // Checked once after the loop, so it covers all the refusals together.
  EXPECT_EQ(pokes_.load(), 0);
}

TEST_F(SwitchTest, TheServerlessEntryIsForTheShellAndWindowsOnly) {
  // A caller with neither header nor cookie is turned away in both modes. This is stricter than
  // sign-out, which lets the same caller through when there is no launch secret.
  for (bool secret : {false, true}) {
    SCOPED_TRACE(secret ? "with a launch secret" : "without a launch secret");
    Answer refused = answer_of(test::run_sync(enter_local(view(secret), request("POST", "/desktop/auth/local"))));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, json::Json("<no body>"));
    EXPECT_EQ(sessions_->server(), a_.origin());
  }
  Answer entered =
      answer_of(test::run_sync(enter_local(view(true), request("POST", "/desktop/auth/local", {shell()}))));
  EXPECT_EQ(entered.status, 200);
  EXPECT_EQ(json::get_bool(entered.body, "success"), true);
  EXPECT_TRUE(entered.session());
  EXPECT_TRUE(sessions_->is_local_mode());
  // The node accounts stay stored.
  EXPECT_EQ(stored_servers().size(), 3u);
}

class AuthDataTest : public AccountFixture {
 protected:
  Answer call(bool secret, const std::string& query, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return answer_of(
        test::run_sync(auth_data_get(view(secret), request("GET", "/desktop/auth-data/get" + query, std::move(headers)))));
  }
  Node a_;
  Node b_;
};

TEST_F(AuthDataTest, ReportsTheActiveAccountOnlyWhenItIsTheOneAskedFor) {
  // This fixture signs nobody in, so the first call meets a program without any account.
  EXPECT_EQ(call(false, "").status, 404);
  sign_in(b_, "u2", "bob@example.com");
  sign_in(a_, "u1", "ann@example.com");
  const json::Json active = {
      {"authenticated", true}, {"login", "ann@example.com"}, {"serverUrl", a_.origin()}, {"userId", "u1"}};
  const json::Json none = {{"authenticated", false}};
  struct Case {
    std::string_view name;
    std::string query;
    std::uint16_t status;
    json::Json body;
  };
  // The address asked for is compared with the active account by its origin, so the added "/x"
  // does not matter. A stored account that is not active is reported as not signed in. "nothing"
  // is ignored as if no address had been given, whereas a switch answers 404 to such a value.
  const Case cases[] = {
      {"no address", "", 200, active},
      {"the active address with a path", "?serverUrl=" + a_.origin() + "%2Fx", 200, active},
      {"another stored account", "?serverUrl=" + b_.origin(), 404, none},
      {"an address that names no server counts as none", "?serverUrl=nothing", 200, active},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer got = call(false, c.query);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST_F(AuthDataTest, UnknownLoginAndUserAreNull) {
  // The tokens are stored directly because the fixture's own sign-in supplies a login and a user.
  // The answer must keep both keys and set them to null instead of leaving them out.
  auto t = a_.auth.sign_in("u1");
  ASSERT_TRUE(sessions_->store_tokens_from(a_.origin(), std::nullopt,
                                           session::Tokens{t.access_token, t.refresh_token, 3600, std::nullopt},
                                           std::nullopt));
  Answer got = call(false, "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, json::Json({{"authenticated", true},
                                  {"login", nullptr},
                                  {"serverUrl", a_.origin()},
                                  {"userId", nullptr}}));
}

TEST_F(AuthDataTest, WithALaunchSecretOnlyTheShellAndWindowsAreAnswered) {
  sign_in(a_, "u1", "ann@example.com");
  // An account is signed in, so this 401 is about the caller and differs from the 404 that stands
  // for no matching account.
  EXPECT_EQ(call(true, "").status, 401);
  EXPECT_EQ(call(true, "").body, json::Json("<no body>"));
  EXPECT_EQ(call(true, "", {window("forged")}).status, 401);
  EXPECT_EQ(call(true, "", {shell()}).status, 200);
  EXPECT_EQ(call(true, "", {window(open_window())}).status, 200);
  // The shell was answered with 200 just above, so the running migration is the only reason for
  // the 503 that follows.
  migration_running_ = true;
  Answer waiting = call(true, "", {shell()});
  EXPECT_EQ(waiting.status, 503);
  EXPECT_EQ(waiting.body, json::Json({{"authenticated", false}, {"migrating", true}, {"status", "MIGRATING"}}));
}

}  // namespace
}  // namespace q7::localapi
