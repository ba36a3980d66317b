// The hand-off in the test process against the simulated node: the failure codes, what the redeem
// call carries, the request reader's refusals, the second factor, and a success that the sign-in
// data then reports.
#include "localapi/account_fixture.h"
#include "localapi/accounts.h"
#include "localapi/handoff.h"

#include <gtest/gtest.h>

namespace q7::localapi {
namespace {

using namespace fixture;
using session::SessionError;

// The message in the node's body is looked at before the status: HANDOFF_2FA_WRONG gives
// TWO_FACTOR_WRONG with a 400 and with a 503 alike. Otherwise 403 means a closed account, 500 to
// 599 a server error, and the other statuses in the table a bad code, so 599 and 600 sit on either
// side of the upper edge.
TEST(HandoffFailureTest, EachErrorHasItsCode) {
  struct Case {
    std::string_view name;
    SessionError error;
    std::string_view code;
  };
  // Shared by three rows. As an object it is recognised; wrapped in an array, in the last row, it
  // is not, and the 400 falls through to CODE_INVALID.
  const json::Json wrong = {{"message", "HANDOFF_2FA_WRONG"}};
  const Case cases[] = {
      {"unreachable", SessionError::unreachable(), "SERVER_UNREACHABLE"},
      {"a text", SessionError::other("адрес узла"), "SERVER_ERROR"},
      {"wrong second factor, 400", SessionError::http_status(400, wrong), "TWO_FACTOR_WRONG"},
      {"wrong second factor, whatever the status", SessionError::http_status(503, wrong), "TWO_FACTOR_WRONG"},
      {"403", SessionError::http_status(403, {{"message", "x"}}), "ACCESS_CLOSED"},
      {"500", SessionError::http_status(500), "SERVER_ERROR"},
      {"599", SessionError::http_status(599), "SERVER_ERROR"},
      {"404", SessionError::http_status(404), "CODE_INVALID"},
      {"410", SessionError::http_status(410), "CODE_INVALID"},
      {"401", SessionError::http_status(401), "CODE_INVALID"},
      {"600", SessionError::http_status(600), "CODE_INVALID"},
      {"the message as a list", SessionError::http_status(400, json::Json::array({wrong})), "CODE_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handoff_failure(c.error), c.code);
  }
}

class HandoffTest : public AccountFixture {
 protected:
  // Runs the handler to its end on the test thread's behalf and unpacks the reply. With secret
  // set, the view demands caller credentials, which have to come in through headers; the defaults
  // stand for a caller without any where none are demanded.
  Answer call(const std::string& body, bool secret = false, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return answer_of(test::run_sync(
        handoff(view(secret), request("POST", "/desktop/auth-data/handoff", std::move(headers), body))));
  }
  // Shorthand for the case without a launch secret. A test that needs the secret or headers has to
  // dump the body itself and use the overload above.
  Answer call(const json::Json& body) { return call(json::dump(body)); }
  // The twoFactorCode key is left out altogether when no value is given, which is how the first
  // step of a sign-in looks.
  json::Json body(const std::string& code, std::optional<json::Json> two_factor = std::nullopt) const {
    json::Json b = {{"code", code}, {"serverUrl", node_.origin()}};
    if (two_factor) b["twoFactorCode"] = *two_factor;
    return b;
  }
  // The shape of a failed hand-off: the code travels in the message, under HTTP status 200, so
  // callers have to read the body to tell failure from success.
  static json::Json error(std::string_view code) { return {{"message", std::string(code)}, {"status", "ERROR"}}; }

  // New for each test, but shared by the rows of a table inside one test, so a loop has to undo
  // what its rows switch on.
  Node node_;
};

TEST_F(HandoffTest, FailuresAnswerTheirCodeAndStoreNothing) {
  struct Case {
    std::string_view name;
    // A function rather than a ready body, because codes must be issued and faults switched on
    // after the loop has reset the node for this row.
    std::function<json::Json()> setup;  // returns the request body
    std::string_view code;
    std::size_t redeems;  // redeem requests the node receives
  };
  const Case cases[] = {
      {"an unknown code", [&] { return body("nope"); }, "CODE_INVALID", 1},
      {"a spent code",
       [&] {
         std::string code = node_.handoff.issue({"u9", std::nullopt, false});
         // EXPECT and not ASSERT: a fatal assertion returns void and would not compile in a lambda
         // that returns a body.
         EXPECT_EQ(call(body(code)).body.value("status", ""), "SUCCESS");
         // The first redeem really signs in. Without this logout the checks below for no stored
         // servers and no current server would fail on its leftovers.
         for (const auto& a : db_->accounts()) sessions_->logout(a.server_url);
         // Drops the first redeem from the request log, so that the expected count of 1 is the
         // second attempt alone.
         node_.sim.clear();
         return body(code);
       },
       "CODE_INVALID", 1},
      {"a closed account", [&] { return body(node_.handoff.issue({"u1", std::nullopt, true})); }, "ACCESS_CLOSED", 1},
      {"a wrong second factor",
       [&] { return body(node_.handoff.issue({"u1", "123456", false}), "654321"); }, "TWO_FACTOR_WRONG", 1},
      {"the node fails",
       [&] {
         // Within 500 to 599, so it becomes SERVER_ERROR even though the code issued on the next
         // line is a good one.
         node_.handoff.answer_status(502);
         return body(node_.handoff.issue({"u1", std::nullopt, false}));
       },
       "SERVER_ERROR", 1},
      {"a success without a token",
       [&] {
         node_.handoff.answer_without_token(true);
         return body(node_.handoff.issue({"u1", std::nullopt, false}));
       },
       "SERVER_ERROR", 1},
      {"the node down",
       [&] {
         // The connection fails before a request is received, hence zero redeems in this row.
         node_.sim.refuse_connections();
         return body(node_.handoff.issue({"u1", std::nullopt, false}));
       },
       "SERVER_UNREACHABLE", 0},
      {"not an http address",
       [&] { return json::Json{{"code", "c"}, {"serverUrl", "ftp://127.0.0.1"}}; }, "SERVER_ERROR", 0},
      {"the serverless address",
       [&] { return json::Json{{"code", "c"}, {"serverUrl", " local://this-computer "}}; }, "SERVER_ERROR", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node is put back before setup runs; doing it afterwards would wipe out the fault the row
    // has just arranged. A status of 0 means that no answer is forced.
    node_.sim.reset();
    node_.sim.clear();
    node_.handoff.answer_status(0);
    node_.handoff.answer_without_token(false);
    json::Json b = c.setup();
    // Has to follow setup: the spent code row performs a successful hand-off there, and a success
    // moves the monitor to Online.
    net_.set(kernel::NetState::Degraded);
    Answer got = call(b);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, error(c.code));
    EXPECT_FALSE(got.set_cookie);
    EXPECT_EQ(node_.count("/v1/auth/handoff/redeem"), c.redeems);
    EXPECT_TRUE(stored_servers().empty());
    EXPECT_FALSE(sessions_->server());
    // Only a success is reported to the network monitor.
    EXPECT_EQ(net_.state(), kernel::NetState::Degraded);
  }
}

TEST_F(HandoffTest, TheRedeemCallCarriesTheTrimmedCodeAndOnlyGivenExtras) {
  // Stored with blanks around it on purpose; the rows expect deviceId to be sent as "device-7".
  db_->set_setting("legacy_device_id", "  device-7  ");
  struct Case {
    std::string_view name;
    std::string request;
    json::Json sent;
  };
  // Dumped as JSON, so it already has its quotes and can be spliced into the raw request texts
  // below.
  const std::string url = json::dump(node_.origin());
  // None of these codes was issued, so each call fails, yet its redeem body can still be
  // inspected. The last row uses the array form, address first and code second, and shows that a
  // blank code is passed on empty for the node to refuse.
  const Case cases[] = {
      {"blank second factor left out", R"({"serverUrl":)" + url + R"(,"code":"  abc ","twoFactorCode":"   "})",
       {{"code", "abc"}, {"deviceId", "device-7"}, {"platform", "desktop"}}},
      {"null second factor left out", R"({"serverUrl":)" + url + R"(,"code":"abc","twoFactorCode":null})",
       {{"code", "abc"}, {"deviceId", "device-7"}, {"platform", "desktop"}}},
      {"second factor trimmed", R"({"serverUrl":)" + url + R"(,"code":"abc","twoFactorCode":" 12 "})",
       {{"code", "abc"}, {"deviceId", "device-7"}, {"platform", "desktop"}, {"twoFactorCode", "12"}}},
      {"a code of blanks is sent empty", "[" + url + R"(,"   "])",
       {{"code", ""}, {"deviceId", "device-7"}, {"platform", "desktop"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node's list of bodies grows from row to row, so one more than before proves that this
    // call sent exactly one redeem.
    std::size_t before = node_.handoff.redeem_bodies().size();
    Answer got = call(c.request);
    EXPECT_EQ(got.body, error("CODE_INVALID"));
    auto sent = node_.handoff.redeem_bodies();
    ASSERT_EQ(sent.size(), before + 1);
    json::Json body = sent.back();
    // The computer's name comes from the environment of the test run, when it has one.
    body.erase("deviceName");
    EXPECT_EQ(body, c.sent);
  }
  // Goes over each request the node received in this test: a hand-off must carry neither an
  // authorization header nor the background mark.
  for (const auto& r : node_.sim.requests()) {
    EXPECT_FALSE(r.header("authorization"));
    EXPECT_FALSE(r.header("x-ostrel-background"));
  }
}

TEST_F(HandoffTest, TheReaderRefusesBeforeTheCallerCheck) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view content_type;
    std::uint16_t status;
  };
  const std::string url = json::dump(node_.origin());
  // The statuses follow the order of the checks: 415 for the content type, 400 for text that does
  // not parse, 422 for a missing field or one of the wrong kind.
  const Case cases[] = {
      {"not JSON", "code=1", "application/x-www-form-urlencoded", 415},
      {"malformed", "{\"code\":", "application/json", 400},
      {"no code", R"({"serverUrl":)" + url + "}", "application/json", 422},
      {"no address", R"({"code":"c"})", "application/json", 422},
      {"a code that is a number", R"({"serverUrl":)" + url + R"(,"code":7})", "application/json", 422},
      {"a second factor that is a number", R"({"serverUrl":)" + url + R"(,"code":"c","twoFactorCode":7})",
       "application/json", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel::HttpRequest r = request("POST", "/desktop/auth-data/handoff");
    r.headers.add("content-type", std::string(c.content_type));
    r.body = c.body;
    // With a launch secret and no caller credentials: the reader answers first all the same.
    Answer got = answer_of(test::run_sync(handoff(view(true), r)));
    EXPECT_EQ(got.status, c.status);
  }
  EXPECT_EQ(node_.sim.request_count(), 0u);

  // A well-formed body gets past the reader, so now the missing credentials decide. This refusal
  // has a real 401, unlike hand-off failures, which answer 200.
  Answer denied = call(json::dump(body("c")), true);
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, json::Json({{"message", "Войдите из окна программы"}, {"status", "ERROR"}}));
  EXPECT_EQ(node_.sim.request_count(), 0u);
}

TEST_F(HandoffTest, ASecondFactorThenSuccessSignsInAndOpensTheWindowsSession) {
  // The fields are the user, the second factor the node will ask for, and whether the account is
  // closed.
  std::string code = node_.handoff.issue({"u1", "123456", false});
  Answer asked = call(body(code));
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.body, json::Json({{"status", "REQUIRES_2FA"}}));
  EXPECT_FALSE(asked.set_cookie);
  EXPECT_TRUE(stored_servers().empty());

  // The same code again: being asked for the second factor did not use it up. The shell header
  // satisfies the launch secret that the view now demands.
  Answer done = call(json::dump(body(code, "123456")), true, {shell()});
  EXPECT_EQ(done.status, 200);
  // Fatal, because the lines below dereference the session.
  ASSERT_TRUE(done.session());
  EXPECT_EQ(done.body, json::Json({{"message", "OK"}, {"status", "SUCCESS"}, {"token", *done.session()}}));
  EXPECT_TRUE(sessions_->check_local_session(*done.session()));
  EXPECT_EQ(sessions_->server(), node_.origin());
  EXPECT_TRUE(has_secrets(node_.origin()));
  EXPECT_EQ(net_.state(), kernel::NetState::Online);
  EXPECT_GE(pokes_.load(), 1);

  // Here the new session itself is the credential, which shows that the window can use what the
  // hand-off returned.
  Answer data =
      answer_of(test::run_sync(auth_data_get(view(true), request("GET", "/desktop/auth-data/get", {window(*done.session())}))));
  EXPECT_EQ(data.status, 200);
  // The user id comes from the node's profile answer after the hand-off.
  EXPECT_EQ(data.body, json::Json({{"authenticated", true},
                                   {"login", nullptr},
                                   {"serverUrl", node_.origin()},
                                   {"userId", "u1"}}));
}

}  // namespace
}  // namespace q7::localapi
