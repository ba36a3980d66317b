// The session manager's accounts: helpers, token answers, switching and signing out with the response
// cache following the user, local window sessions, offline sign-in, and the keychain bookkeeping
// (forgetting every secret, taking over the earlier product's shared keychain record).
#include "kernel/json.h"
#include "manager_fixture.h"
#include "session/keychain_file.h"
#include "session/limits.h"
#include "session/session_helpers.h"

#include <gtest/gtest.h>

namespace q7::session::test {
namespace {

namespace json = kernel::json;
using Kind = OfflineLogin::Kind;

// --- Helpers ---------------------------------------------------------------------------------------

TEST(NormalizeServer, GivesTheOrigin) {
  // A row without an output is an address that must be refused, not one that normalizes to an
  // empty string.
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // In the second row the spaces are trimmed, the host is lowercased, and :443 goes because it is
  // the default for https, as do path and query. Port 80 goes under http but stays under https.
  // Numeric hosts follow browser rules: in 127.1 the last part fills the remaining bytes, 0177 is
  // octal for 127, and 2130706433 is 127 * 16777216 + 1. That is also why 08.1 is refused, 8 being
  // no octal digit.
  const Case cases[] = {
      {"local://this-computer ", "local://this-computer"},
      {"  https://Node.Example.COM:443/api/v1?x=1  ", "https://node.example.com"},
      {"http://node.example.com:8080/path?q=1#f", "http://node.example.com:8080"},
      {"http://node.example.com:80", "http://node.example.com"},
      {"https://node.example.com:80", "https://node.example.com:80"},
      {"HTTPS://node.example.com/", "https://node.example.com"},
      {"https://user:pw@node.example.com", "https://node.example.com"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"http://[::1]:8443/", "http://[::1]:8443"},
      {"ftp://node.example.com", std::nullopt},
      {"https://", std::nullopt},
      // Addresses read as a browser reads them.
      {"https://пример.рф", "https://xn--e1afmkfd.xn--p1ai"},
      {"https://Пример.РФ:443/путь", "https://xn--e1afmkfd.xn--p1ai"},
      {"http://127.1:8080", "http://127.0.0.1:8080"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"http://0177.0.0.1", "http://127.0.0.1"},
      {"http://2130706433", "http://127.0.0.1"},
      {"https:host.example", "https://host.example"},
      {"https:\\\\host.example\\x", "https://host.example"},
      {"https:///host.example", "https://host.example"},
      {"https://node.example.com/a b?q=c d|e", "https://node.example.com"},
      {"https://node.example.com?x=|", "https://node.example.com"},
      {"https://node.exa\tmple.com", "https://node.example.com"},
      {"https://node.example.com:", "https://node.example.com"},
      {"https://%6Eode.example.com", "https://node.example.com"},
      {"http://[0:0:0:0:0:0:0:1]:8443", "http://[::1]:8443"},
      // Refused.
      {"http://256.0.0.1", std::nullopt},
      {"http://1.2.3.4.5", std::nullopt},
      {"http://08.1", std::nullopt},
      {"https://no de.example", std::nullopt},
      {"https://a|b.example", std::nullopt},
      {"https://node.example.com:8a", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://[::g]", std::nullopt},
      {"https://@/", std::nullopt},
      {"node.example.com", std::nullopt},
      {"https://node.example.com:99999", std::nullopt},
      {"", std::nullopt},
      {"local://other", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_server(c.in), c.out) << c.in;
}

TEST(MeId, ReadsIdThenUserId) {
  struct Case {
    const char* body;
    std::optional<std::string> id;
  };
  // Presence decides, not usefulness: a null "id" ends the search and "userId" is not tried.
  // Integers become decimal text, while fractions, booleans and 18446744073709551615, which is
  // beyond the signed 64-bit range, give no id.
  const Case cases[] = {
      {R"({"id":"u1","userId":"u2"})", "u1"},
      {R"({"userId":"u2"})", "u2"},
      {R"({"id":42})", "42"},
      {R"({"id":-7})", "-7"},
      {R"({"id":null,"userId":"u2"})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":18446744073709551615})", std::nullopt},
      {R"({"id":true})", std::nullopt},
      {R"(["id"])", std::nullopt},
      {"null", std::nullopt},
  };
  // Every body here is valid JSON, so the parse result can be dereferenced; "null" parses to a
  // JSON null and is then found to hold no id.
  for (const Case& c : cases) EXPECT_EQ(me_id(*json::parse(c.body)), c.id) << c.body;
}

TEST(WithoutTokens, BlanksTokenMembersOfAnObjectOnly) {
  // Tokens are blanked rather than removed, so the answer keeps its shape, and a missing
  // refreshToken is not added. The nested "b" shows that only the top level is touched.
  EXPECT_EQ(without_tokens(*json::parse(R"({"accessToken":"a","user":{"accessToken":"b"}})")),
            *json::parse(R"({"accessToken":"","user":{"accessToken":"b"}})"));
  EXPECT_EQ(without_tokens(*json::parse(R"({"accessToken":"a","refreshToken":"r"})")),
            *json::parse(R"({"accessToken":"","refreshToken":""})"));
  EXPECT_EQ(without_tokens(*json::parse(R"([{"accessToken":"a"}])")),
            *json::parse(R"([{"accessToken":"a"}])"));
}

TEST(HandoffRedeemBody, KeepsOnlyGivenNonBlankMembers) {
  // Given members are trimmed first, so "   " counts as blank and is left out just like a missing
  // one, while the platform is added in both calls. The comparison is on dumped text, so the order
  // of members counts too.
  EXPECT_EQ(json::dump(handoff_redeem_body(" c1 ", " dev ", "   ", std::nullopt)),
            R"({"code":"c1","deviceId":"dev","platform":"desktop"})");
  EXPECT_EQ(json::dump(handoff_redeem_body("c1", std::nullopt, "Mac", "123456")),
            R"({"code":"c1","deviceName":"Mac","platform":"desktop","twoFactorCode":"123456"})");
}

TEST(DeviceName, FirstVariableSetWins) {
  {
    // Both variables are set or cleared in every block so that the machine's own environment
    // cannot decide the result; they are put back when the block ends.
    ScopedEnv a("COMPUTERNAME", "  studio  "), b("HOSTNAME", "host");
    EXPECT_EQ(device_name(), "studio");
  }
  {
    ScopedEnv a("COMPUTERNAME", std::nullopt), b("HOSTNAME", "host");
    EXPECT_EQ(device_name(), "host");
  }
  {
    // A blank first variable still wins: the answer is no name, not a fall back to HOSTNAME.
    ScopedEnv a("COMPUTERNAME", "   "), b("HOSTNAME", "host");
    EXPECT_EQ(device_name(), std::nullopt);
  }
  {
    ScopedEnv a("COMPUTERNAME", std::nullopt), b("HOSTNAME", std::nullopt);
    EXPECT_EQ(device_name(), std::nullopt);
  }
}

TEST(SessionError, Texts) {
  // A status gets its standard reason phrase, and 599, which has none, gets the placeholder. Text
  // given to other() passes through unchanged.
  EXPECT_EQ(SessionError::unreachable().message(), "узел недоступен");
  EXPECT_EQ(SessionError::http_status(401).message(), "узел ответил 401 Unauthorized");
  EXPECT_EQ(SessionError::http_status(503).message(), "узел ответил 503 Service Unavailable");
  EXPECT_EQ(SessionError::http_status(599).message(), "узел ответил 599 <unknown status code>");
  EXPECT_EQ(SessionError::other("нет входа").message(), "нет входа");
}

TEST(TokensFromBody, TakesMembersOnlyOfTheirType) {
  auto full = Tokens::from_body(
      *json::parse(R"({"accessToken":"a","refreshToken":"r","expiresIn":900,"userId":"u"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->access_token, "a");
  EXPECT_EQ(full->refresh_token, "r");
  EXPECT_EQ(full->expires_in, 900);
  EXPECT_EQ(full->user_id, "u");

  // Only the access token is required. An optional member of the wrong type is dropped without
  // failing the whole body, and 900.0 counts as wrong because it is a floating-point number,
  // although its value is whole.
  auto odd =
      Tokens::from_body(*json::parse(R"({"accessToken":"a","refreshToken":1,"expiresIn":900.0,"userId":7})"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->refresh_token, std::nullopt);
  EXPECT_EQ(odd->expires_in, std::nullopt);
  EXPECT_EQ(odd->user_id, std::nullopt);
  // The number is too large for a signed 64-bit integer; it is dropped rather than wrapped to a
  // negative lifetime.
  EXPECT_EQ(
      Tokens::from_body(*json::parse(R"({"expiresIn":18446744073709551615,"accessToken":"a"})"))->expires_in,
      std::nullopt);

  // Without a text accessToken there are no tokens at all. The array holds the right word but is
  // not an object.
  for (const char* bad : {R"({"accessToken":5})", R"({"refreshToken":"r"})", "null", R"(["accessToken"])"}) {
    EXPECT_FALSE(Tokens::from_body(*json::parse(bad))) << bad;
  }
}

// --- Accounts ---------------------------------------------------------------------------------------

class SessionManagerTest : public ManagerTest {};

// Live answers are keyed by server alone, so they have to move under a key of server and user when
// the user changes; otherwise boris would be shown anna's workspaces.
TEST_F(SessionManagerTest, AnotherUserOnTheServerStashesTheCacheAndTheFirstGetsItBack) {
  sign_in("u1", 3600, "anna");
  put_answer(server(), "/v1/workspaces", "anna's");

  // Another user signs in on the same server: anna's answers wait under her id.
  sign_in("u2", 3600, "boris");
  EXPECT_EQ(answer(server(), "/v1/workspaces"), std::nullopt);
  EXPECT_EQ(answer(db::stash_key(server(), "u1"), "/v1/workspaces"), "anna's");
  EXPECT_EQ(account(server())->user_id, "u2");
  put_answer(server(), "/v1/workspaces", "boris's");

  // Anna again: her answers come back, boris's wait.
  sign_in("u1", 3600, "anna");
  EXPECT_EQ(answer(server(), "/v1/workspaces"), "anna's");
  EXPECT_EQ(answer(db::stash_key(server(), "u2"), "/v1/workspaces"), "boris's");
  // Restoring moves the answers instead of copying them, so no second set is left in the stash to
  // grow stale.
  EXPECT_EQ(answer(db::stash_key(server(), "u1"), "/v1/workspaces"), std::nullopt);
}

TEST_F(SessionManagerTest, SignOutStashesTheCacheForTheSameUsersReturn) {
  sign_in("u1", 3600, "anna");
  put_answer(server(), "/v1/workspaces", "anna's");
  // No other user has signed in yet: signing out alone must take the answers off the server's live
  // key, keeping them for the return below.
  manager_->logout(server());
  EXPECT_FALSE(manager_->active());
  EXPECT_EQ(answer(server(), "/v1/workspaces"), std::nullopt);

  sign_in("u1", 3600, "anna");
  EXPECT_EQ(answer(server(), "/v1/workspaces"), "anna's");
}

TEST_F(SessionManagerTest, SignInOfAnUnknownUserKeepsTheCachedAnswersApart) {
  sign_in("u1", 3600, "anna");
  put_answer(server(), "/v1/workspaces", "anna's");
  put_answer(server(), "/v1/me", R"({"id":"u1"})");
  // Gets tokens straight from the simulated node without telling the manager, so the test can hand
  // them over with no user id.
  auto t = auth_.sign_in("u1");
  // The node did not say who signed in: the answers may be someone else's.
  ASSERT_TRUE(manager_->store_tokens_from(
      server(), std::nullopt, Tokens{t.access_token, t.refresh_token, 60, std::nullopt}, std::nullopt));
  EXPECT_EQ(answer(server(), "/v1/workspaces"), std::nullopt);
  EXPECT_EQ(answer(db::stash_key(server(), "u1"), "/v1/workspaces"), "anna's");
  EXPECT_EQ(account(server())->user_id, std::nullopt);
  // The login goes together with the user id: keeping "anna" would label the account with a person
  // who may not be the one signed in.
  EXPECT_EQ(account(server())->login, std::nullopt);

  // Still unknown at the next sign-in: stashed under the cached profile's user, else under "?".
  put_answer(server(), "/v1/me", R"({"userId":"u5"})");
  ASSERT_TRUE(manager_->store_tokens_from(
      server(), std::nullopt, Tokens{t.access_token, t.refresh_token, 60, std::nullopt}, std::nullopt));
  EXPECT_EQ(answer(db::stash_key(server(), "u5"), "/v1/me"), R"({"userId":"u5"})");
  // The call before moved /v1/me into u5's stash, so no cached profile can name the owner now.
  // That order is what brings the "?" key into play.
  put_answer(server(), "/v1/workspaces", "whose?");
  ASSERT_TRUE(manager_->store_tokens_from(
      server(), std::nullopt, Tokens{t.access_token, t.refresh_token, 60, std::nullopt}, std::nullopt));
  EXPECT_EQ(answer(db::stash_key(server(), "?"), "/v1/workspaces"), "whose?");
}

TEST_F(SessionManagerTest, SwitchMovesTheActiveFlagAndTheTokenWithIt) {
  q7::test::SimNode other;
  q7::test::SimAuth other_auth(other);
  auto a = sign_in("u1");
  auto o = other_auth.sign_in("u7");
  ASSERT_TRUE(manager_->store_tokens_from(other.origin(), std::nullopt,
                                          Tokens{o.access_token, o.refresh_token, 3600, "u7"}, std::nullopt));
  // Storing tokens also makes their server the active one, so the later sign-in wins until
  // switch_to is called.
  EXPECT_EQ(manager_->server(), other.origin());
  EXPECT_EQ(bearer(), (BearerToken{other.origin(), o.access_token}));

  // The address is normalized before the lookup: the spaces and the path go, leaving the origin
  // under which the account is stored.
  EXPECT_TRUE(manager_->switch_to(" " + server() + "/some/path "));
  EXPECT_EQ(manager_->server(), server());
  EXPECT_EQ(bearer(), (BearerToken{server(), a.access_token}));

  // An unknown server changes nothing but the in-memory token, which is read again.
  store_->forget_threads();
  EXPECT_FALSE(manager_->switch_to("https://unknown.example"));
  EXPECT_FALSE(manager_->switch_to("not an address"));
  EXPECT_EQ(manager_->server(), server());
  EXPECT_EQ(bearer(), (BearerToken{server(), a.access_token}));
  // The list was emptied before the failed switches, so an entry here comes from the store being
  // used again, not from a token still held in memory.
  EXPECT_FALSE(store_->threads().empty());
}

// The limit is strict: 121 seconds left is fresh and 120 is not. No account and an unknown expiry
// both count as not fresh.
TEST_F(SessionManagerTest, AccessFreshNeedsMoreThan120Seconds) {
  EXPECT_FALSE(manager_->access_fresh());
  sign_in("u1", 121);
  EXPECT_TRUE(manager_->access_fresh());
  sign_in("u1", 120);
  EXPECT_FALSE(manager_->access_fresh());
  sign_in("u1", std::nullopt);
  EXPECT_FALSE(manager_->access_fresh());
}

TEST_F(SessionManagerTest, AdoptTakesOverAnAccount) {
  auto t = auth_.sign_in("u1");
  // The address is checked first, so valid tokens do not help when it cannot be normalized.
  EXPECT_EQ(
      manager_
          ->adopt("nonsense", std::nullopt, Tokens{t.access_token, std::nullopt, std::nullopt, std::nullopt})
          .error(),
      SessionError::other("адрес узла"));
  // The trailing slash is dropped on the way in; the lookups below use the bare origin and would
  // otherwise miss the account and its secret.
  ASSERT_TRUE(manager_->adopt(server() + "/", "anna", Tokens{t.access_token, t.refresh_token, 3600, "u1"})
                  .has_value());
  EXPECT_EQ(manager_->server(), server());
  EXPECT_EQ(account(server())->login, "anna");
  EXPECT_EQ(secret(server(), "refresh"), t.refresh_token);
}

// The id is created at the first local sign-in, saved as a setting and read back later, so data
// tied to it keeps its owner even after a node account was active in between. Its 36 characters
// are the length of a UUID in text form.
TEST_F(SessionManagerTest, ServerlessSignInKeepsOneUserId) {
  auto first = manager_->sign_in_local();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 36u);
  EXPECT_TRUE(manager_->is_local_mode());
  EXPECT_EQ(db_->setting("local_user_id"), *first);
  sign_in("u1");
  EXPECT_FALSE(manager_->is_local_mode());
  EXPECT_EQ(manager_->sign_in_local(), *first);
  EXPECT_EQ(manager_->active()->user_id, *first);
}

// --- Local sessions ---------------------------------------------------------------------------------

TEST_F(SessionManagerTest, LocalSessionsBelongToTheActiveAccountAndRetireFor600Seconds) {
  // A window session needs an account to belong to, so with none active no id is given out.
  EXPECT_EQ(manager_->open_local_session(), std::nullopt);
  sign_in("u1");
  auto id = manager_->open_local_session();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 64u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each call makes a new id, so two windows of one account can be closed separately.
  EXPECT_NE(manager_->open_local_session(), id);
  // Only the hash is kept.
  EXPECT_EQ(db_->local_session_server(hash(*id)), server());
  // Looking up the plain id finds nothing, so reading the database does not give out an id that a
  // window could present.
  EXPECT_EQ(db_->local_session_server(*id), std::nullopt);

  EXPECT_TRUE(manager_->check_local_session(*id));
  EXPECT_FALSE(manager_->check_local_session("0000"));
  EXPECT_TRUE(manager_->check_logout_session(*id));

  // Another active account: the window's session is not this account's.
  ASSERT_TRUE(manager_->sign_in_local().has_value());
  // The two checks part here. Serving a window needs its own account to be active, while signing
  // out needs only that the session is known, so a window can still end its account's session
  // after a switch.
  EXPECT_FALSE(manager_->check_local_session(*id));
  EXPECT_TRUE(manager_->check_logout_session(*id));
  ASSERT_TRUE(manager_->switch_to(server()));

  // Closing retires the session instead of erasing it: it stops serving at once but is still
  // accepted for signing out for a while.
  manager_->close_local_session(*id);
  EXPECT_FALSE(manager_->check_local_session(*id));
  struct Case {
    std::int64_t after;
    bool accepted;
  };
  // The window was closed at kStart, so 600 seconds later is the last accepted moment and 601 is
  // refused. The refused case has to come last, because that check drops the session for good.
  for (Case c : {Case{0, true}, Case{600, true}, Case{601, false}}) {
    now_ = kStart + c.after;
    EXPECT_EQ(manager_->check_logout_session(*id), c.accepted) << c.after;
  }
  // Once dropped it stays gone, even if the clock goes back.
  now_ = kStart;
  EXPECT_FALSE(manager_->check_logout_session(*id));
}

TEST_F(SessionManagerTest, ASignInThatMayChangeTheServersUserEndsItsWindows) {
  // Each row signs in u1, opens a window, then signs in next_user on the same server and looks at
  // whether the window survived.
  struct Case {
    const char* what;
    std::optional<std::string> next_user;  // none: the node did not say who signed in
    bool kept;
  };
  const Case cases[] = {
      {"the same user again", "u1", true},
      {"another user", "u2", false},
      {"a user the node does not name", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The row before may have left u2 or an unnamed user signed in; signing out first gives each
    // row the same start.
    manager_->logout(server());
    sign_in("u1", 3600, "anna");
    auto window = *manager_->open_local_session();
    // The node has to issue the tokens to somebody even in the row where the manager is not told
    // who it was.
    auto t = auth_.sign_in(c.next_user.value_or("u1"));
    ASSERT_TRUE(manager_->store_tokens_from(server(), std::nullopt,
                                            Tokens{t.access_token, t.refresh_token, 3600, c.next_user}, std::nullopt));
    // An unnamed user is treated like a different one: the window ends unless the user is known to
    // be the same.
    EXPECT_EQ(manager_->check_local_session(window), c.kept);
    // A sign-out from a window of the user before must not end the next user's session.
    EXPECT_EQ(manager_->check_logout_session(window), c.kept);
  }
}

TEST_F(SessionManagerTest, SignOutRetiresTheServersLocalSessions) {
  sign_in("u1");
  auto a = *manager_->open_local_session();
  auto b = *manager_->open_local_session();
  // Puts time between opening and signing out, so the checks below show that the 600 seconds run
  // from the sign-out: kStart + 700 passes and kStart + 701 does not.
  now_ += 100;
  manager_->logout(server());
  for (const auto& id : {a, b}) {
    EXPECT_FALSE(manager_->check_local_session(id));
    EXPECT_EQ(db_->local_session_server(hash(id)), std::nullopt);
  }
  now_ += 600;
  EXPECT_TRUE(manager_->check_logout_session(a));
  now_ += 1;
  EXPECT_FALSE(manager_->check_logout_session(a));
  // Both windows of the server retire together, not just the one checked first.
  EXPECT_FALSE(manager_->check_logout_session(b));
}

// The check from memory answers as the file does, whichever ids come one after another on one thread
// (the thread keeps the hash of the id it checked last), and says nothing rather than guess.
TEST_F(SessionManagerTest, TheCheckFromMemoryAgreesWithTheFileForEveryIdInTurn) {
  sign_in("u1");
  const std::string a = *manager_->open_local_session();
  const std::string b = *manager_->open_local_session();
  // Swaps the last digit for another hex digit, so the id keeps its length and form and differs in
  // one character. With the longer and shorter ids it catches a comparison that stops early or
  // looks only at a prefix.
  std::string a_changed = a;
  a_changed.back() = a_changed.back() == '0' ? '1' : '0';
  const std::string a_longer = a + "0";
  const std::string a_shorter = a.substr(0, a.size() - 1);
  // Asks both checks and returns the file's answer. The memory check may give no value, meaning it
  // cannot tell, and that is accepted; a definite answer that differs from the file is a failure.
  auto agrees = [&](const std::string& id) {
    const bool file = manager_->check_local_session(id);
    const std::optional<bool> memory = manager_->check_local_session_known(id);
    if (memory) {
      EXPECT_EQ(*memory, file) << id;
    }
    return file;
  };
  // Wrong ids are placed right after and before a, so a hash kept from the previous turn and used
  // for the next id would show up. The repeated a covers the case where the kept hash is the right
  // one.
  const std::vector<std::pair<std::string, bool>> turns{
      {a, true},         {a, true},         {b, true},         {a_changed, false}, {a, true},
      {a_longer, false}, {a_shorter, false}, {a, true},        {"", false},        {a, true},
  };
  for (const auto& [id, live] : turns) EXPECT_EQ(agrees(id), live) << id;
  // After the window closes, and after a switch to another account, the same id in a row.
  manager_->close_local_session(a);
  EXPECT_FALSE(agrees(a));
  // The second call repeats the id just checked, so a closed window must stay refused even when
  // its hash need not be worked out again.
  EXPECT_FALSE(agrees(a));
  ASSERT_TRUE(manager_->sign_in_local().has_value());
  EXPECT_FALSE(agrees(b));
  ASSERT_TRUE(manager_->switch_to(server()));
  // Switching away only suspended b's session, so the switch back serves it again without a new
  // window.
  EXPECT_TRUE(agrees(b));
}

// --- Offline sign-in ----------------------------------------------------------------------------------

// One verifier of "pw" for the records the tests write themselves (each one costs 210000 rounds).
const std::string& pw_verifier() {
  // Built on the first call and kept for the whole run; each record made by record_of gets a copy
  // of this text.
  static const std::string v = offline_login::make_verifier("pw");
  return v;
}

// Leaves the profile copy, hours, sso_only and server_time at their defaults. With no hours of its
// own such a record is held to 72 hours, which the refusal cases depend on.
OfflineRecord record_of(std::string login, std::optional<std::string> user, std::int64_t online_at) {
  OfflineRecord r;
  r.login = std::move(login);
  r.user_id = std::move(user);
  r.verifier = pw_verifier();
  r.online_at = online_at;
  return r;
}

TEST_F(SessionManagerTest, OfflineSignInAfterSignOutWithinItsTerm) {
  sign_in("u1", 3600, "anna");
  put_answer(server(), "/v1/me", R"({"id":"u1","name":"Анна"})");
  // Has to run while anna is signed in: the record takes its user id from the account, as u1 below
  // shows. The spaces around the login are trimmed before it is stored.
  manager_->remember_offline_login(server(), " anna ", "pw");
  manager_->logout(server());
  auto kept = manager_->offline_record(server());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->login, "anna");
  EXPECT_EQ(kept->user_id, "u1");
  EXPECT_EQ(kept->online_at, kStart);
  // Sign-out filled the profile copy from the cache.
  EXPECT_EQ(kept->me, *json::parse(R"({"id":"u1","name":"Анна"})"));
  // The copy is what an offline sign-in restores when the cache has nothing.
  db_->trim_cache(0, 0);

  // Exactly 72 hours after online_at is still within the term; the refusal cases use 73 hours to
  // be past it.
  now_ += 72 * 3600;
  // The login is matched without regard to case, and the account below gets "anna", the record's
  // spelling, not the one typed.
  EXPECT_EQ(manager_->offline_login(server(), "ANNA", "pw"), OfflineLogin::signed_in("u1"));
  EXPECT_EQ(manager_->server(), server());
  EXPECT_EQ(account(server())->login, "anna");
  // The account is active but has no expiry, no stored tokens and no bearer: the password check
  // was local, so the node has issued nothing.
  EXPECT_EQ(account(server())->access_expires_at, std::nullopt);
  EXPECT_EQ(secret(server(), "access"), std::nullopt);
  EXPECT_EQ(answer(server(), "/v1/me"), R"({"id":"u1","name":"Анна"})");
  EXPECT_FALSE(bearer().has_value());
}

TEST_F(SessionManagerTest, QueuedAnswersAreWrittenForTheirOwnerBeforeASignOutReadsThem) {
  auto t = sign_in("u1", 3600, "anna");
  manager_->remember_offline_login(server(), "anna", "pw");
  const db::Cached me{200, "application/json", R"({"id":"u1","name":"Анна"})"};
  // Fetched with a token this process no longer holds: never written, wherever the writer is.
  manager_->queue_answer_for({server(), "u1", "an earlier token"}, "/v1/workspaces", {200, "application/json", "old"});
  // Carries the token anna holds now, so this answer is accepted, while the one queued above with
  // an earlier token is not.
  manager_->queue_answer_for({server(), "u1", t.access_token}, "/v1/me", me);
  // Has to write the queued profile to the cache before copying it into the offline record; in the
  // other order the record would be left without a profile.
  manager_->logout(server());
  auto kept = manager_->offline_record(server());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->me, *json::parse(me.body));

  sign_in("u1", 3600, "anna");
  EXPECT_EQ(answer(server(), "/v1/me"), me.body);
  EXPECT_EQ(answer(server(), "/v1/workspaces"), std::nullopt);
}

TEST_F(SessionManagerTest, OfflineSignInOfTheSignedInUserKeepsItsTokens) {
  auto t = sign_in("u1", 3600, "anna");
  manager_->put_offline_record(server(), record_of("anna", "u1", kStart));
  // Makes another account active without signing anna out, so her tokens stay in the store and the
  // offline sign-in has something to keep.
  ASSERT_TRUE(manager_->sign_in_local().has_value());
  EXPECT_EQ(manager_->offline_login(server(), "anna", "pw"), OfflineLogin::signed_in("u1"));
  EXPECT_EQ(manager_->server(), server());
  // The record and the account name the same user, so the stored tokens are still hers; clearing
  // them would force a needless online sign-in.
  EXPECT_EQ(secret(server(), "access"), t.access_token);
  EXPECT_EQ(account(server())->access_expires_at, kStart + 3600);
}

TEST_F(SessionManagerTest, OfflineSignInRefusals) {
  // Has its own term of 5 hours, shorter than the default, so being refused after 6 hours shows
  // that the record's term is the one used.
  auto sso = record_of("anna", "u1", kStart);
  sso.hours = 5;
  sso.sso_only = true;
  struct Case {
    const char* name;
    std::optional<OfflineRecord> record;
    std::int64_t at;
    std::string login;
    std::string password;
    OfflineLogin expected;
  };
  // The default term is 72 hours, so 73 is over it. A clock 86401 seconds, one day and a second,
  // before online_at is refused as set back, since time could otherwise be rewound to stretch the
  // term. The last record has no user id and no account row exists to supply one, so even the
  // right password cannot say whose data to open.
  const Case cases[] = {
      {"no record", std::nullopt, kStart, "anna", "pw", OfflineLogin::of(Kind::NotAvailable)},
      {"other login", record_of("anna", "u1", kStart), kStart, "boris", "pw",
       OfflineLogin::of(Kind::NotAvailable)},
      {"wrong password", record_of("anna", "u1", kStart), kStart, "anna", "pW",
       OfflineLogin::of(Kind::WrongPassword)},
      {"term over", record_of("anna", "u1", kStart), kStart + 73 * 3600, "anna", "pw",
       OfflineLogin::out_of_term(72, false, false)},
      {"clock set back", record_of("anna", "u1", kStart), kStart - 86401, "anna", "pw",
       OfflineLogin::out_of_term(72, false, true)},
      {"node's own term", sso, kStart + 6 * 3600, "anna", "pw", OfflineLogin::out_of_term(5, true, false)},
      {"nobody's record", record_of("anna", std::nullopt, kStart), kStart, "anna", "pw",
       OfflineLogin::of(Kind::UserUnknown)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record left by the row before, which the "no record" case and any later row
    // without a record need.
    db_->delete_setting("offline_login:" + server());
    if (c.record) manager_->put_offline_record(server(), *c.record);
    now_ = c.at;
    EXPECT_EQ(manager_->offline_login(server(), c.login, c.password), c.expected);
    EXPECT_FALSE(manager_->active());
    // A refusal must leave nothing behind, neither an active account nor an inactive row.
    EXPECT_TRUE(db_->accounts().empty());
  }
  // The last record is still stored, but an address that cannot be normalized matches no server.
  EXPECT_EQ(manager_->offline_login("ftp://x", "anna", "pw"), OfflineLogin::of(Kind::NotAvailable));
}

TEST_F(SessionManagerTest, OfflineSignInOfAnotherUserOnTheSameServer) {
  sign_in("u2", 3600, "boris");
  put_answer(server(), "/v1/workspaces", "boris's");
  manager_->put_offline_record(server(), record_of("anna", "u1", kStart));
  // Opened while boris is signed in, to see that his window does not go on to show the next user's
  // data.
  auto boris_window = *manager_->open_local_session();

  EXPECT_EQ(manager_->offline_login(server(), "anna", "pw"), OfflineLogin::signed_in("u1"));
  EXPECT_FALSE(manager_->check_local_session(boris_window)) << "boris's window is not served anna's data";
  // The server's row now belongs to anna: user and login are hers, and the expiry is cleared
  // because it described boris's token.
  auto row = account(server());
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->user_id, "u1");
  EXPECT_EQ(row->login, "anna");
  EXPECT_EQ(row->access_expires_at, std::nullopt);
  EXPECT_TRUE(row->active);
  // Boris's tokens must not serve anna; his answers wait for him.
  EXPECT_EQ(secret(server(), "access"), std::nullopt);
  EXPECT_EQ(secret(server(), "refresh"), std::nullopt);
  EXPECT_EQ(answer(server(), "/v1/workspaces"), std::nullopt);
  EXPECT_EQ(answer(db::stash_key(server(), "u2"), "/v1/workspaces"), "boris's");
  EXPECT_FALSE(bearer().has_value());
}

TEST_F(SessionManagerTest, OfflineRecordWithoutUserTakesTheRowsUserForTheSameLogin) {
  // The capital letter is deliberate: the row's user id is borrowed only when the logins match,
  // and that match ignores case. Without this row the same record would be refused as having no
  // known user.
  sign_in("u1", 3600, "Anna");
  manager_->put_offline_record(server(), record_of("anna", std::nullopt, kStart));
  EXPECT_EQ(manager_->offline_login(server(), "anna", "pw"), OfflineLogin::signed_in("u1"));
}

TEST_F(SessionManagerTest, RememberOfflineLoginCarriesOverOnlyWhatStillFits) {
  sign_in("u1", 3600, "anna");
  // Each optional field gets a value different from its default, so a field lost in the carry-over
  // would be noticed.
  auto old = record_of("anna", "u1", kStart - 50);
  old.me = json::Json{{"id", "u1"}};
  old.hours = 12;
  old.sso_only = false;
  old.server_time = kStart - 10;
  manager_->put_offline_record(server(), old);

  now_ = kStart + 5;
  // Only the case of the login differs, so it counts as the same person. The spelling, time and
  // password verifier are renewed, while the profile, the node's terms and its clock are kept.
  manager_->remember_offline_login(server(), "ANNA", "secret");
  auto same = manager_->offline_record(server());
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->login, "ANNA");
  EXPECT_EQ(same->online_at, kStart + 5);
  EXPECT_EQ(same->me, old.me);
  EXPECT_EQ(same->hours, 12u);
  EXPECT_EQ(same->sso_only, false);
  EXPECT_EQ(same->server_time, kStart - 10);
  EXPECT_TRUE(offline_login::check("secret", same->verifier));

  // Another login on the same server keeps only the node's clock.
  sign_in("u2", 3600, "boris");
  // The profile, the hours and sso_only were anna's and must not pass to boris, while the server's
  // time is about the node and holds for any user.
  manager_->remember_offline_login(server(), "boris", "pw2");
  auto other = manager_->offline_record(server());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->user_id, "u2");
  EXPECT_EQ(other->me, std::nullopt);
  EXPECT_EQ(other->hours, std::nullopt);
  EXPECT_EQ(other->sso_only, std::nullopt);
  EXPECT_EQ(other->server_time, kStart - 10);

  // Blank login or password: nothing is kept.
  manager_->remember_offline_login(server(), "  ", "pw");
  manager_->remember_offline_login(server(), "carl", "");
  // The two blank calls neither overwrote nor deleted the record already there.
  EXPECT_EQ(manager_->offline_record(server())->login, "boris");
}

TEST_F(SessionManagerTest, ForgetOfflineLogin) {
  sign_in("u1", 3600, "anna");
  manager_->put_offline_record(server(), record_of("anna", "u1", kStart));
  // Naming another login leaves the record alone, so boris cannot remove anna's offline sign-in.
  manager_->forget_offline_login(server(), "boris");
  EXPECT_TRUE(manager_->offline_record(server()).has_value());
  manager_->forget_offline_login_active();
  EXPECT_FALSE(manager_->offline_record(server()).has_value());

  // Without a login on the account (another user signed in without one), the record decides, unless
  // it names another user.
  auto t = auth_.sign_in("u2");
  ASSERT_TRUE(manager_->store_tokens_from(server(), std::nullopt,
                                          Tokens{t.access_token, t.refresh_token, 60, "u2"}, std::nullopt));
  ASSERT_EQ(account(server())->login, std::nullopt);
  // The record says u9 while the account is u2, so it belongs to someone else and has to survive
  // the call; the same record naming u2 is then removed.
  manager_->put_offline_record(server(), record_of("anna", "u9", kStart));
  manager_->forget_offline_login_active();
  EXPECT_TRUE(manager_->offline_record(server()).has_value());
  manager_->put_offline_record(server(), record_of("anna", "u2", kStart));
  manager_->forget_offline_login_active();
  EXPECT_FALSE(manager_->offline_record(server()).has_value());
}

TEST_F(SessionManagerTest, TouchOnlineStampsAtMostEvery600Seconds) {
  EXPECT_FALSE(manager_->touch_online());  // first call takes the stamp slot even without an account
  // Each attempt is kept 600 seconds from the one before, so the refusal below is due to the
  // missing record and not to the interval.
  now_ += 600;
  sign_in("u1", 3600, "anna");
  EXPECT_FALSE(manager_->touch_online());  // no record
  // Starts with online_at of 5, far from the test clock, so a stamp cannot be mistaken for the old
  // value.
  manager_->put_offline_record(server(), record_of("anna", "u1", 5));
  now_ += 600;
  EXPECT_TRUE(manager_->touch_online());
  EXPECT_EQ(manager_->offline_record(server())->online_at, kStart + 1200);
  // The last stamp was at kStart + 1200. At kStart + 1799 the call does nothing, and one second
  // later the full 600 have passed and it stamps kStart + 1800.
  now_ += 599;
  EXPECT_FALSE(manager_->touch_online());
  EXPECT_EQ(manager_->offline_record(server())->online_at, kStart + 1200);
  now_ += 1;
  EXPECT_TRUE(manager_->touch_online());
  EXPECT_EQ(manager_->offline_record(server())->online_at, kStart + 1800);
}

TEST_F(SessionManagerTest, UnparseableOfflineRecordCountsAsNone) {
  // This is valid JSON but lacks the other members, such as the verifier. It has to read as no
  // record, since there is nothing to check a password against.
  db_->set_setting("offline_login:" + server(), R"({"login":"anna"})");
  EXPECT_FALSE(manager_->offline_record(server()).has_value());
  EXPECT_EQ(manager_->offline_login(server(), "anna", "pw"), OfflineLogin::of(Kind::NotAvailable));
}

// --- Keychain ----------------------------------------------------------------------------------------

TEST_F(SessionManagerTest, ForgetAllSecretsCountsWhatExisted) {
  q7::test::SimNode other;
  q7::test::SimAuth other_auth(other);
  auto index = std::make_shared<secrets::MemoryStore>();
  sign_in("u1");
  auto o = other_auth.sign_in("u7");
  ASSERT_TRUE(manager_->store_tokens_from(other.origin(), std::nullopt,
                                          Tokens{o.access_token, o.refresh_token, 60, "u7"}, std::nullopt));
  // The index is attached after both sign-ins, so it has to pick up the accounts that already
  // exist; otherwise the count below would be 0, not 2.
  manager_->keep_index(index, "Q7 Korvela/0123456789ab", dir_.path());
  ASSERT_EQ(secrets::read_index(*index).at("Q7 Korvela/0123456789ab").servers.size(), 2u);

  // Two servers with an access and a refresh token each make 4. The second call gives 0 because
  // only secrets that were there are counted.
  EXPECT_EQ(manager_->forget_all_secrets(), 4u);
  EXPECT_EQ(manager_->forget_all_secrets(), 0u);
  EXPECT_TRUE(secrets::read_index(*index).empty());
  EXPECT_FALSE(bearer().has_value());
}

TEST_F(SessionManagerTest, NewSignInsAreNotedInTheKeychainIndex) {
  auto index = std::make_shared<secrets::MemoryStore>();
  // Here the index is attached first, so the server has to be added by the sign-in itself.
  manager_->keep_index(index, "Q7 Korvela/0123456789ab", dir_.path());
  ASSERT_TRUE(manager_->sign_in_local().has_value());
  sign_in("u1");
  auto entry = secrets::read_index(*index).at("Q7 Korvela/0123456789ab");
  // The local account is left out, as it has no secrets in the keychain to forget.
  EXPECT_EQ(entry.servers, std::vector<std::string>{server()});
}

TEST_F(SessionManagerTest, TheEarlierProductsSharedKeychainRecordMovesToTheProfile) {
  auto keychain = std::make_shared<secrets::FileKeychain>(dir_ / "keychain");
  // Both keyrings share one keychain and differ only in service name, so moving a secret means
  // writing it under one service and removing it from the other.
  secrets::Keyring legacy(std::string(kLegacySharedService), keychain);
  auto own = std::make_shared<secrets::Keyring>("Q7 Korvela/0123456789ab", keychain);
  auto manager = SessionManager::create(db_, own, http_, [this] { return now_.load(); });

  // Makes a token that names its user, which is how the migration can tell whether a shared secret
  // belongs to the account in this profile.
  auto token_of = [](const std::string& user) { return q7::test::sim_jwt({{"userId", user}}); };
  auto add_account = [&](const std::string& server, std::optional<std::string> user) {
    // ASSERT_TRUE may be used here because the lambda returns nothing; a failure leaves only the
    // lambda, and the test goes on.
    ASSERT_TRUE(db_->upsert_active(db::Account{server, user, std::nullopt, std::nullopt, true}).has_value());
  };
  auto k = [](const std::string& server, const char* kind) { return secrets::key(server, kind); };
  // Moved: the token names the account's user.
  add_account("https://a.example", "u1");
  ASSERT_TRUE(legacy.set(k("https://a.example", "access"), token_of("u1")));
  ASSERT_TRUE(legacy.set(k("https://a.example", "refresh"), "r1"));
  // Moved without a refresh token.
  add_account("https://b.example", "u5");
  ASSERT_TRUE(legacy.set(k("https://b.example", "access"), token_of("u5")));
  // Another user's token: it stays where it is.
  add_account("https://c.example", "u2");
  ASSERT_TRUE(legacy.set(k("https://c.example", "access"), token_of("u9")));
  // The profile already has its own token.
  add_account("https://d.example", "u3");
  ASSERT_TRUE(own->set(k("https://d.example", "access"), "own"));
  ASSERT_TRUE(legacy.set(k("https://d.example", "access"), token_of("u3")));
  // No known user to match.
  add_account("https://e.example", std::nullopt);
  ASSERT_TRUE(legacy.set(k("https://e.example", "access"), token_of("u4")));
  // Makes the local account active, so the moves below cannot depend on a node account being the
  // active one.
  ASSERT_TRUE(manager->sign_in_local().has_value());

  // Counts accounts, not secrets: a moves two secrets and b one, which gives 2.
  EXPECT_EQ(manager->migrate_legacy_secrets(legacy), 2u);
  EXPECT_EQ(own->get(k("https://a.example", "access")), token_of("u1"));
  EXPECT_EQ(own->get(k("https://a.example", "refresh")), "r1");
  EXPECT_EQ(own->get(k("https://b.example", "access")), token_of("u5"));
  EXPECT_EQ(own->get(k("https://b.example", "refresh")), std::nullopt);
  // A moved secret is gone from the shared record, so later runs do not find it and no second copy
  // of the token stays behind.
  EXPECT_EQ(legacy.get(k("https://a.example", "access")), std::nullopt);
  EXPECT_EQ(legacy.get(k("https://a.example", "refresh")), std::nullopt);
  EXPECT_EQ(legacy.get(k("https://b.example", "access")), std::nullopt);
  EXPECT_EQ(own->get(k("https://c.example", "access")), std::nullopt);
  EXPECT_EQ(legacy.get(k("https://c.example", "access")), token_of("u9"));
  EXPECT_EQ(own->get(k("https://d.example", "access")), "own");
  // The user matches, but the profile's own token wins, and the shared one is neither used nor
  // deleted.
  EXPECT_EQ(legacy.get(k("https://d.example", "access")), token_of("u3"));
  EXPECT_EQ(legacy.get(k("https://e.example", "access")), token_of("u4"));

  // A second run finds nothing more to move.
  EXPECT_EQ(manager->migrate_legacy_secrets(legacy), 0u);

  // A keychain that refuses the write leaves the shared record alone.
  add_account("https://f.example", "u6");
  ASSERT_TRUE(legacy.set(k("https://f.example", "access"), token_of("u6")));
  keychain->set_refuse_writes(true);
  EXPECT_EQ(manager->migrate_legacy_secrets(legacy), 0u);
  keychain->set_refuse_writes(false);
  // The shared secret is removed only once the profile's copy is stored. In the other order a
  // refused write would lose the token from both places.
  EXPECT_EQ(legacy.get(k("https://f.example", "access")), token_of("u6"));
  EXPECT_EQ(own->get(k("https://f.example", "access")), std::nullopt);
}

}  // namespace
}  // namespace q7::session::test
