// Bearer tokens for node requests and their renewal: when a refresh is due, one refresh for many
// callers, late answers, failures that keep the old token, what is stored, the profile follow-up,
// the server handed out with its own token, and the blocking work kept off the caller's thread.
#include "kernel/bearer.h"
#include "kernel/json.h"
#include "manager_fixture.h"
#include "session/kernel_session.h"
#include "session/session_helpers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace q7::session::test {
namespace {

using namespace std::chrono_literals;
namespace json = kernel::json;

// Keeps the requests whose path matches exactly, in the order the node lists them. The result is a
// copy, so later traffic does not change it.
std::vector<q7::test::SimRequest> requests_to(const q7::test::SimNode& node, std::string_view path) {
  std::vector<q7::test::SimRequest> out;
  for (auto& r : node.requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Every test gets a new fixture: its own node, database, store and manager, with the clock at
// kStart until the test moves it.
class RefreshTest : public ManagerTest {};

TEST_F(RefreshTest, RefreshStartsWithin119SecondsOfExpiry) {
  struct Case {
    std::optional<std::int64_t> left;  // seconds of token life at the time of the call
    bool refreshes;
  };
  // The limit lies between 120 seconds left, which keeps the token, and 119, which renews it. A
  // token long past its end is renewed too; one with an unknown lifetime is not.
  const Case cases[] = {{200, false}, {120, false},  {119, true},
                        {0, true},    {-3000, true}, {std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left ? std::to_string(*c.left) : "unknown");
    auto t = sign_in("u1", c.left);
    // The node lives through all the cases, so each one looks at how far the count has moved and
    // not at its total.
    const auto before = auth_.refresh_count();
    auto got = bearer();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->server, server());
    EXPECT_EQ(auth_.refresh_count() - before, c.refreshes ? 1u : 0u);
    if (c.refreshes) {
      EXPECT_NE(got->token, t.access_token);
      EXPECT_TRUE(auth_.access_valid(got->token));
      EXPECT_EQ(secret(server(), "access"), got->token);
      // The new expiry counts from the clock at the time of the answer: with 119 seconds left
      // before, 3600 are left after, not 3719.
      EXPECT_EQ(account(server())->access_expires_at, kStart + 3600);
    } else {
      EXPECT_EQ(got->token, t.access_token);
      EXPECT_EQ(account(server())->access_expires_at,
                c.left ? std::optional(kStart + *c.left) : std::nullopt);
    }
  }
}

TEST_F(RefreshTest, TheRefreshRequestCarriesTheRefreshTokenInBodyAndCookie) {
  // Thirty seconds left is under the limit, so the first bearer call has to refresh.
  auto t = sign_in("u1", 30);
  ASSERT_TRUE(bearer().has_value());
  auto sent = requests_to(node_, "/v1/auth/refresh");
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("x-ostrel-background"), "1");
  EXPECT_EQ(r.header("x-ostrel-client"), "desktop");
  EXPECT_EQ(r.header("cookie"), "refreshToken=" + t.refresh_token);
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto body = json::parse(r.body);
  ASSERT_TRUE(body.has_value());
  // Equality of the whole object also proves that nothing else is sent in the body.
  EXPECT_EQ(*body, json::Json({{"refreshToken", t.refresh_token}}));
  EXPECT_TRUE(r.header("user-agent").value_or("").ends_with(kernel::kBaseUserAgent));
  // The node turned the pair over; the new refresh token is the one kept.
  EXPECT_NE(secret(server(), "refresh"), t.refresh_token);
  // The node saw exactly one refresh token, the old one, so the pair was used once and not tried
  // again.
  EXPECT_EQ(auth_.refresh_tokens_seen(), std::vector<std::string>{t.refresh_token});
}

TEST_F(RefreshTest, ConcurrentCallersNearExpirySendOneRefresh) {
  auto t = sign_in("u1", 60);
  // Answers that take a while leave every caller time to find the token due.
  auth_.slow_refresh(200ms);
  constexpr int kCallers = 8;
  boost::asio::io_context io;
  // Sized before any caller starts. Each completion writes only its own slot, so the vector needs
  // no lock, and it is read after the threads are joined.
  std::vector<std::optional<BearerToken>> got(kCallers);
  std::atomic<int> failed{0};
  for (int i = 0; i < kCallers; ++i) {
    // Nothing runs yet: the calls only queue up on the io_context until the workers start, which
    // lets all eight begin close together.
    boost::asio::co_spawn(io, manager_->bearer_token(),
                          [&, i](std::exception_ptr e, std::optional<BearerToken> r) {
                            if (e) ++failed;
                            got[i] = std::move(r);
                          });
  }
  std::vector<std::thread> workers;
  // run returns once no work is left, so joining the workers also waits for every caller. Four
  // threads make the callers truly overlap instead of taking turns on one.
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });
  for (auto& w : workers) w.join();

  EXPECT_EQ(failed.load(), 0);
  // One refresh for eight callers. A second one would send a refresh token the node has already
  // replaced.
  EXPECT_EQ(auth_.refresh_count(), 1u);
  ASSERT_TRUE(got[0].has_value());
  EXPECT_NE(got[0]->token, t.access_token);
  // Those who waited get the result of the one refresh, not the old token they came with.
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(secret(server(), "access"), got[0]->token);
}

TEST_F(RefreshTest, SignOutDuringRefreshDropsTheLateAnswer) {
  sign_in("u1", 60);
  CapturedLog log;
  auth_.hold_refresh();
  // Starts with a dummy value, so that finding it empty later proves the call itself answered "no
  // token".
  std::optional<BearerToken> got{BearerToken{"-", "-"}};
  // The call blocks until the node answers, and the node is holding its answer, so it needs a
  // thread of its own while the test signs out.
  std::thread caller([&] { got = bearer(); });
  // Waits until the request has reached the node. Signing out earlier could let the call find no
  // account at all, and no late answer would ever arise.
  ASSERT_TRUE(auth_.wait_refresh_held(10s));
  manager_->logout(server());
  auth_.release_refresh();
  caller.join();

  // The answer carried a valid new pair, yet applying it would have brought back an account the
  // user had just left. The call returns nothing, and store, database and active account stay
  // empty.
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(auth_.refresh_count(), 1u);
  EXPECT_FALSE(secret(server(), "access"));
  EXPECT_FALSE(secret(server(), "refresh"));
  EXPECT_FALSE(account(server()));
  EXPECT_FALSE(manager_->active());
  EXPECT_NE(log.take().find("ответ обновления токена опоздал: вход на узле сменился, ответ не применён"),
            std::string::npos);
}

TEST_F(RefreshTest, NewSignInDuringRefreshMakesTheAnswerLate) {
  sign_in("u1", 60);
  auth_.hold_refresh();
  std::optional<BearerToken> got;
  std::thread caller([&] { got = bearer(); });
  ASSERT_TRUE(auth_.wait_refresh_held(10s));
  // The same user on the same server, so only the token pair tells the new sign-in from the old
  // one.
  auto again = sign_in("u1", 3600);
  auth_.release_refresh();
  caller.join();

  // The sign-in's tokens stand; the refresh answer was not stored over them.
  ASSERT_TRUE(got.has_value());
  // Unlike after a sign-out there is a usable token here, so the waiting caller gets the one from
  // the new sign-in.
  EXPECT_EQ(got->token, again.access_token);
  EXPECT_EQ(secret(server(), "refresh"), again.refresh_token);
  EXPECT_EQ(account(server())->access_expires_at, kStart + 3600);
}

TEST_F(RefreshTest, FailedRefreshKeepsTheStoredToken) {
  struct Case {
    const char* name;
    std::function<void(ManagerTest&)> arrange;
    const char* logged;
  };
  // Each row breaks the refresh in another way and names the reason the log must give. Without a
  // stored refresh token the request still goes out, as the expected 401 from the node shows.
  const Case cases[] = {
      {"no refresh token", [](ManagerTest& t) { t.store_->remove(secrets::key(t.server(), "refresh")); },
       "узел ответил 401 Unauthorized"},
      {"node down", [](ManagerTest& t) { t.auth_.set_down(true); }, "узел недоступен"},
      {"refused", [](ManagerTest& t) { t.auth_.refuse_refresh(401); }, "узел ответил 401 Unauthorized"},
      {"node fails", [](ManagerTest& t) { t.auth_.refuse_refresh(503); },
       "узел ответил 503 Service Unavailable"},
      {"no access token", [](ManagerTest& t) { t.auth_.set_answer_without_access(true); },
       "в ответе узла нет токена"},
      {"an answer whose head cannot be read",
       [](ManagerTest& t) {
         // The status line claims HTTP/1.7, so the failure lies in reading the answer and must not
         // be logged as a refusal or as a node out of reach.
         q7::test::SimResponse unreadable;
         unreadable.raw = "HTTP/1.7 200 OK\r\nContent-Length: 2\r\n\r\nok";
         t.node_.script({"POST", "/v1/auth/refresh", unreadable, 2});
       },
       "ответ узла не читается"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These switches outlast a case and are put back first. The sign-in that follows stores a new
    // pair, which also restores the refresh token removed by the first row.
    auth_.set_down(false);
    auth_.refuse_refresh(0);
    auth_.set_answer_without_access(false);
    auto t = sign_in("u1", 100);
    c.arrange(*this);
    const auto before = auth_.refresh_count();
    CapturedLog log;
    auto got = bearer();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->token, t.access_token);
    // The expiry has not moved, so with 100 seconds left the token is still due and the second
    // call below tries again.
    EXPECT_EQ(account(server())->access_expires_at, kStart + 100);
    EXPECT_EQ(secret(server(), "access"), t.access_token);
    std::string out = log.take();
    EXPECT_NE(out.find("токен не обновился, идём с прежним"), std::string::npos) << out;
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;

    // Nothing was changed, so the next request tries again.
    auto again = bearer();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->token, t.access_token);
    // Two bearer calls, two refreshes: a failure is not remembered and does not hold back the next
    // attempt.
    if (std::string_view(c.name) == "refused") {
      EXPECT_EQ(auth_.refresh_count() - before, 2u);
    }
  }
}

TEST_F(RefreshTest, ExpiredTokenIsStillHandedOutWhenTheRefreshFails) {
  auto t = sign_in("u1", 10);
  // The token had 10 seconds left and is now 3590 seconds past its end.
  now_ += 3600;
  auth_.refuse_refresh(401);
  // An expired token is still better than none for the caller: the request can go out and the node
  // decides.
  auto got = bearer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->token, t.access_token);
}

// Two fields may be missing from a refresh answer, and they are treated differently: a missing
// refresh token leaves the stored one in place, while a missing lifetime erases the old expiry,
// which belonged to the replaced token.
TEST_F(RefreshTest, AnswerWithoutRefreshTokenOrExpiryKeepsTheRefreshTokenAndForgetsTheExpiry) {
  auto t = sign_in("u1", 30);
  auth_.set_answer_refresh_token(false);
  auth_.set_expires_in(std::nullopt);
  auto got = bearer();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->token, t.access_token);
  EXPECT_EQ(secret(server(), "refresh"), t.refresh_token);
  EXPECT_EQ(account(server())->access_expires_at, std::nullopt);
  // Unknown expiry: never renewed again on its own.
  bearer();
  EXPECT_EQ(auth_.refresh_count(), 1u);
}

TEST_F(RefreshTest, SignInWithoutRefreshTokenDropsTheStoredOne) {
  sign_in("u1", 3600);
  ASSERT_TRUE(secret(server(), "refresh"));
  auto t = auth_.sign_in("u1");
  // A sign-in replaces the whole pair, unlike a refresh. A refresh token left over from the
  // earlier sign-in would belong to another session, so it is deleted when the new answer has
  // none.
  ASSERT_TRUE(manager_->store_tokens_from(server(), "anna", Tokens{t.access_token, std::nullopt, 3600, "u1"},
                                          std::nullopt));
  EXPECT_FALSE(secret(server(), "refresh"));
  EXPECT_EQ(account(server())->login, "anna");
}

TEST_F(RefreshTest, ExpiryIsTheClockPlusExpiresIn) {
  // A small clock value makes the sum easy to follow: 1000 + 3600 = 4600.
  now_ = 1000;
  auto t = auth_.sign_in("u1");
  ASSERT_TRUE(manager_->store_tokens_from(server(), std::nullopt,
                                          Tokens{t.access_token, t.refresh_token, 3600, "u1"}, std::nullopt));
  EXPECT_EQ(account(server())->access_expires_at, 4600);
  // 1000 + INT64_MAX does not fit in 64 bits; the expiry stops at the largest value instead of
  // wrapping into the past.
  ASSERT_TRUE(manager_->store_tokens_from(
      server(), std::nullopt, Tokens{t.access_token, t.refresh_token, INT64_MAX, "u1"}, std::nullopt));
  EXPECT_EQ(account(server())->access_expires_at, INT64_MAX);
}

TEST_F(RefreshTest, RefreshOfAServerThatIsNotActiveLeavesTheActiveAccount) {
  q7::test::SimNode other;
  q7::test::SimAuth other_auth(other);
  sign_in("u1", 3600);
  auto o = other_auth.sign_in("u7");
  ASSERT_TRUE(manager_->store_tokens_from(other.origin(), std::nullopt,
                                          Tokens{o.access_token, o.refresh_token, 60, "u7"}, std::nullopt));
  // Storing a sign-in makes its server the active one, so the first server has to be made active
  // again before the test proper.
  ASSERT_TRUE(manager_->switch_to(server()));

  auto n = other_auth.sign_in("u7");
  // The last argument marks this as a refresh answer and names the pair it was asked with. The
  // pair matches what is stored, so the tokens are replaced, but a refresh does not take the
  // active flag.
  auto applied = manager_->store_tokens_from(other.origin(), std::nullopt,
                                             Tokens{n.access_token, n.refresh_token, 3600, "u7"},
                                             RefreshCheck{o.refresh_token, o.access_token});
  ASSERT_TRUE(applied.has_value());
  EXPECT_TRUE(*applied);
  EXPECT_EQ(manager_->server(), server());
  EXPECT_FALSE(account(other.origin())->active);
  EXPECT_EQ(account(other.origin())->access_expires_at, kStart + 3600);
  EXPECT_EQ(secret(other.origin(), "access"), n.access_token);
}

// A refresh answer counts only if both tokens are still the ones it was asked with. The first
// three rows each change one of them.
TEST_F(RefreshTest, RefreshCheckRefusesAnswersForChangedTokens) {
  auto t = sign_in("u1", 3600);
  auto n = auth_.sign_in("u1");
  Tokens answer{n.access_token, n.refresh_token, 3600, "u1"};
  struct Case {
    const char* name;
    RefreshCheck check;
    bool applied;
  };
  // The matching pair comes last on purpose: once applied it replaces the stored tokens, and after
  // that the rows built on the old ones would be refused for the wrong reason.
  const Case cases[] = {
      {"other refresh token", {"refresh-elsewhere", t.access_token}, false},
      {"other access token", {t.refresh_token, std::string("access-elsewhere")}, false},
      {"no access token then", {t.refresh_token, std::nullopt}, false},
      {"same pair", {t.refresh_token, t.access_token}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto applied = manager_->store_tokens_from(server(), std::nullopt, answer, c.check);
    // A late answer is not an error: the call succeeds and reports "not applied" through its
    // value.
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(*applied, c.applied);
    EXPECT_EQ(secret(server(), "access"), c.applied ? n.access_token : t.access_token);
  }
}

TEST_F(RefreshTest, StoreErrorsAreReported) {
  store_->refuse_sets(true);
  auto t = auth_.sign_in("u1");
  auto stored = manager_->store_tokens_from(server(), std::nullopt,
                                            Tokens{t.access_token, t.refresh_token, 60, "u1"}, std::nullopt);
  ASSERT_FALSE(stored.has_value());
  // The store's own message reaches the caller unchanged.
  EXPECT_EQ(stored.error(), SessionError::other("связка ключей заперта"));
  // With its token not stored, a first sign-in must not leave an active account behind.
  EXPECT_FALSE(manager_->active());
}

// A sign-in answer without a user id clears the stored one before the secret store refuses the token:
// the in-memory active account must follow the database, not keep the user id that is gone.
TEST_F(RefreshTest, RefusedSecretWriteStillReloadsTheActiveAccount) {
  sign_in("u1");
  ASSERT_EQ(manager_->active()->user_id, "u1");
  store_->refuse_sets(true);
  auto t = auth_.sign_in("u1");
  auto stored = manager_->store_tokens_from(server(), std::nullopt,
                                            Tokens{t.access_token, t.refresh_token, 60, std::nullopt}, std::nullopt);
  ASSERT_FALSE(stored.has_value());
  // The database is the reference here: its row has already lost the user id, and the manager's
  // copy is compared with it.
  auto in_db = db_->active_account();
  ASSERT_TRUE(in_db.has_value());
  EXPECT_EQ(in_db->user_id, std::nullopt);
  ASSERT_TRUE(manager_->active().has_value());
  EXPECT_EQ(manager_->active()->user_id, in_db->user_id);
  // The id seen through KernelSession has to be gone as well, otherwise its users would go on
  // acting for the old user.
  KernelSession session(manager_);
  EXPECT_EQ(session.account_id(), std::nullopt);
}

TEST_F(RefreshTest, ServerlessAccountIsNeverRefreshed) {
  ASSERT_TRUE(manager_->sign_in_local().has_value());
  // Even with an expiry the serverless account has no tokens to renew.
  auto local = *manager_->active();
  // Ten seconds left would make any node account due, so only its being serverless can stop the
  // refresh.
  local.access_expires_at = kStart + 10;
  ASSERT_TRUE(db_->upsert_active(local).has_value());
  EXPECT_FALSE(bearer().has_value());
  EXPECT_EQ(auth_.refresh_count(), 0u);
}

TEST_F(RefreshTest, UnknownUserIsLearntFromTheProfileAfterARefresh) {
  auto t = auth_.sign_in("42");
  ASSERT_TRUE(manager_->store_tokens_from(
      server(), std::nullopt, Tokens{t.access_token, t.refresh_token, 60, std::nullopt}, std::nullopt));
  ASSERT_EQ(account(server())->user_id, std::nullopt);
  // The refresh answer does not name the user either, which leaves the profile request as the only
  // way to learn the id.
  auth_.set_answer_user_id(false);
  // The profile gives the id as a number; it is expected back as the text "42".
  auth_.set_profile("42", json::Json{{"id", 42}, {"login", "anna"}});
  // Answers cached for this user earlier come back once the user is known.
  put_answer(db::stash_key(server(), "42"), "/v1/workspaces", "[1]");

  auto got = bearer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(account(server())->user_id, "42");
  EXPECT_EQ(manager_->active()->user_id, "42");
  // The answers set aside under this server and user are now found under the server's own key, so
  // learning the id also restores the cache.
  EXPECT_EQ(answer(server(), "/v1/workspaces"), "[1]");
  auto me = requests_to(node_, "/v1/me");
  ASSERT_EQ(me.size(), 1u);
  // The follow-up goes out with the renewed token, not with the one that was about to expire.
  EXPECT_EQ(me[0].header("authorization"), "Bearer " + got->token);
  EXPECT_EQ(me[0].header("x-ostrel-background"), "1");

  // A known user is not asked for again.
  now_ += 3600;
  bearer();
  EXPECT_EQ(requests_to(node_, "/v1/me").size(), 1u);
}

TEST_F(RefreshTest, ProfileFollowUpFailsSilently) {
  auto t = auth_.sign_in("u1");
  ASSERT_TRUE(manager_->store_tokens_from(
      server(), std::nullopt, Tokens{t.access_token, t.refresh_token, 60, std::nullopt}, std::nullopt));
  auth_.set_answer_user_id(false);
  // The profile arrives but has no id, so there is nothing to learn from it.
  auth_.set_profile("u1", json::Json{{"name", "no id here"}});
  auto got = bearer();
  ASSERT_TRUE(got.has_value());
  // The refresh itself had worked, so the caller gets the new token whatever becomes of the
  // follow-up; the user simply stays unknown.
  EXPECT_TRUE(auth_.access_valid(got->token));
  EXPECT_EQ(account(server())->user_id, std::nullopt);
}

TEST_F(RefreshTest, ServerAndTokenComeFromOneReadEvenWhenTheAccountSwitchesMidRefresh) {
  q7::test::SimNode other;
  q7::test::SimAuth other_auth(other);
  auto o = other_auth.sign_in("u7");
  ASSERT_TRUE(manager_->store_tokens_from(other.origin(), std::nullopt,
                                          Tokens{o.access_token, o.refresh_token, 3600, "u7"}, std::nullopt));
  // Signing in here second makes this the active server, and with 60 seconds left its token is
  // due.
  sign_in("u1", 60);

  auth_.hold_refresh();
  std::optional<BearerToken> got;
  std::thread caller([&] { got = bearer(); });
  ASSERT_TRUE(auth_.wait_refresh_held(10s));
  // The switch happens while the refresh is under way. From here on a call that read the server
  // again at the end would join the other server's address to this one's token.
  ASSERT_TRUE(manager_->switch_to(other.origin()));
  auth_.release_refresh();
  caller.join();

  // The answer belongs to the server it was read with: never one server with another's token.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->server, server());
  EXPECT_TRUE(auth_.access_valid(got->token));
  EXPECT_FALSE(other_auth.access_valid(got->token));
  // The refresh of the server left behind did not take the active flag back.
  EXPECT_EQ(manager_->server(), other.origin());

  auto next = bearer();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->server, other.origin());
  // The other account has an hour left, so its token comes back unchanged, without a refresh.
  EXPECT_EQ(next->token, o.access_token);
}

TEST_F(RefreshTest, KernelSessionHandsOutTheNodeWithItsToken) {
  KernelSession session(manager_);
  // Before any sign-in there is no node, no token and no account id, and none of the three calls
  // may fail over that.
  EXPECT_FALSE(session.node_url().has_value());
  EXPECT_FALSE(q7::test::run_sync(session.bearer()).has_value());
  EXPECT_FALSE(session.account_id().has_value());

  auto t = sign_in("u1", 3600);
  ASSERT_TRUE(session.node_url().has_value());
  EXPECT_EQ(std::string(session.node_url()->buffer()), server() + "/");
  EXPECT_EQ(session.account_id(), "u1");
  auto b = q7::test::run_sync(session.bearer());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(std::string(b->node.buffer()), server() + "/");
  EXPECT_EQ(b->token, t.access_token);

  // A serverless account has an id but no node: the address and the token are empty while
  // account_id still answers.
  ASSERT_TRUE(manager_->sign_in_local().has_value());
  EXPECT_FALSE(session.node_url().has_value());
  EXPECT_FALSE(q7::test::run_sync(session.bearer()).has_value());
  EXPECT_TRUE(session.account_id().has_value());
}

TEST_F(RefreshTest, KernelSessionNodeAddressOfABareOriginEndsInASlash) {
  struct Case {
    const char* stored;
    std::optional<std::string> node;
  };
  // A bare origin gets "/" as its path, and the slash goes in before a query. An address that has
  // a path is left alone. Another scheme, or text that is not a URL, gives no node at all.
  const Case cases[] = {
      {"https://node.example", "https://node.example/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"https://node.example/", "https://node.example/"},
      {"https://node.example/base", "https://node.example/base"},
      {"https://node.example?x=1", "https://node.example/?x=1"},
      {"local://this-computer", std::nullopt},
      {"not a url", std::nullopt},
  };
  KernelSession session(manager_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // The row is written straight to the database, so the manager has to be told to reload before
    // the session can see it.
    ASSERT_TRUE(db_->upsert_active(db::Account{.server_url = c.stored, .active = true}).has_value());
    manager_->reload_active();
    auto node = session.node_url();
    EXPECT_EQ(node ? std::optional<std::string>(std::string(node->buffer())) : std::nullopt, c.node);
  }
}

TEST_F(RefreshTest, SecretStoreAndDatabaseWorkStaysOffTheCallersThread) {
  auto t = auth_.sign_in("u1");
  // Sixty seconds left and no user id: the one bearer call below has to go through the refresh,
  // the storing of the new pair and the profile follow-up.
  ASSERT_TRUE(manager_->store_tokens_from(
      server(), std::nullopt, Tokens{t.access_token, t.refresh_token, 60, std::nullopt}, std::nullopt));
  auth_.set_answer_user_id(false);
  manager_->switch_to(server());  // drops the in-memory token, so the store is read again
  // Storing the sign-in above used the secret store from the test thread itself; that has to be
  // forgotten before the measured call.
  store_->forget_threads();

  // The test thread runs the io_context here, as a runtime worker would.
  auto got = bearer();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->token, t.access_token);
  auto threads = store_->threads();
  // Without this check a call that never touched the store would pass the next line for no reason.
  EXPECT_FALSE(threads.empty());
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

}  // namespace
}  // namespace q7::session::test
