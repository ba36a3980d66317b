// The request readers shared by every local route: JSON bodies, records in object or array form, and
// queries.
#include "localapi/pending_2fa.h"
#include "localapi/readers.h"
#include "localapi/replies.h"

#include <gtest/gtest.h>

namespace q7::localapi {
namespace {

namespace json = kernel::json;
using namespace std::chrono_literals;

// Without a content type the header is left out entirely, which is a different case from an
// unsuitable value.
kernel::HttpRequest request(std::optional<std::string> content_type, std::string body) {
  kernel::HttpRequest r;
  r.method = "POST";
  r.target = "/x";
  if (content_type) r.headers.add("Content-Type", *content_type);
  r.body = std::move(body);
  return r;
}

std::uint16_t status_of(const Rejection& r) {
  return r.status;
}

// The rows expecting 415 all carry a valid "{}", so only the content type can have caused the
// refusal.
TEST(ReadJsonBody, ChecksTheContentTypeThenTheText) {
  struct Case {
    std::optional<std::string> type;
    std::string body;
    std::uint16_t status;  // 0: accepted
  };
  // Letter case, surrounding blanks and parameters such as charset do not matter. A +json suffix
  // is accepted only with a name in front of it. The body may be any single JSON value, null
  // included; empty text, a second value after the first and a byte that is not valid UTF-8 give
  // 400.
  const Case cases[] = {
      {std::nullopt, "{}", 415},
      {"text/json", "{}", 415},
      {"application/json-patch", "{}", 415},
      {"application/+json", "{}", 415},
      {"application/json", "{}", 0},
      {" Application/Json ; charset=UTF-8", "[1]", 0},
      {"application/problem+json", "null", 0},
      {"application/json", "", 400},
      {"application/json", "{\"a\":}", 400},
      {"application/json", "{} {}", 400},
      {"application/json", "\"\xff\"", 400},
  };
  for (const Case& c : cases) {
    auto r = read_json_body(request(c.type, c.body));
    EXPECT_EQ(r.has_value() ? 0 : status_of(r.error()), c.status) << c.type.value_or("-") << " " << c.body;
  }
}

TEST(ReadRecord, TakesAnObjectOrAnArrayOfItsFields) {
  // The last value marks a required field. The order matters too, since an array body is matched
  // to the fields by position.
  static constexpr RecordField kFields[] = {
      {"name", FieldKind::String, true}, {"count", FieldKind::Integer, false}, {"on", FieldKind::Bool, false}};
  struct Case {
    std::string body;
    std::uint16_t status;
    std::string record;
  };
  // Unknown keys are dropped, and null counts as absent for an optional field. An array may stop
  // early, but may not be longer than the field list. JSON of the wrong shape gives 422, broken
  // text 400. Expected records have their keys in alphabetical order because the dump writes them
  // so.
  const Case cases[] = {
      {R"({"name":"a","count":2,"on":true,"extra":1})", 0, R"({"count":2,"name":"a","on":true})"},
      {R"({"name":"a","count":null})", 0, R"({"name":"a"})"},
      {R"(["a",2])", 0, R"({"count":2,"name":"a"})"},
      {R"(["a",null,false])", 0, R"({"name":"a","on":false})"},
      {R"({"count":2})", 422, ""},
      {R"({"name":1})", 422, ""},
      {R"({"name":"a","count":1.5})", 422, ""},
      {R"({"name":"a","count":"2"})", 422, ""},
      {R"(["a",2,true,4])", 422, ""},
      {R"([])", 422, ""},
      {R"("a")", 422, ""},
      {R"({"name":)", 400, ""},
  };
  for (const Case& c : cases) {
    auto r = read_record(request("application/json", c.body), kFields);
    if (c.status == 0) {
      ASSERT_TRUE(r.has_value()) << c.body;
      EXPECT_EQ(json::dump(*r), c.record) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().status, c.status) << c.body;
    }
  }
}

TEST(ReadQuery, RefusesRepeatedKeysAndBadValues) {
  static constexpr QueryField kFields[] = {{"serverUrl", QueryKind::String},
                                           {"limit", QueryKind::Unsigned},
                                           {"all", QueryKind::Bool}};
  struct Case {
    std::string target;
    std::uint16_t status;
    std::map<std::string, std::string, std::less<>> values;
  };
  // Only listed keys are checked, so "other" may repeat. A plus sign and %20 both decode to a
  // blank, and a key without "=" has an empty value. The limit may reach 18446744073709551615, the
  // largest unsigned 64-bit number; one more is refused. Accepted values stay text.
  const Case cases[] = {
      {"/p", 0, {}},
      {"/p?", 0, {}},
      {"/p?serverUrl=https%3A%2F%2Fa.example&other=1&other=2", 0, {{"serverUrl", "https://a.example"}}},
      {"/p?serverUrl=a+b%20c&limit=18446744073709551615&all=true", 0,
       {{"serverUrl", "a b c"}, {"limit", "18446744073709551615"}, {"all", "true"}}},
      {"/p?serverUrl", 0, {{"serverUrl", ""}}},
      {"/p?serverUrl=a&serverUrl=b", 400, {}},
      {"/p?limit=-1", 400, {}},
      {"/p?limit=18446744073709551616", 400, {}},
      {"/p?all=yes", 400, {}},
  };
  for (const Case& c : cases) {
    auto r = read_query(c.target, kFields);
    if (c.status == 0) {
      ASSERT_TRUE(r.has_value()) << c.target;
      EXPECT_EQ(*r, c.values) << c.target;
    } else {
      ASSERT_FALSE(r.has_value()) << c.target;
      EXPECT_EQ(r.error().status, c.status) << c.target;
    }
  }
  EXPECT_EQ(read_server_query("/p?serverUrl=x").value().server_url, "x");
  // A missing address is no error: the reader leaves it unset and the route has to deal with that.
  EXPECT_FALSE(read_server_query("/p?x=1").value().server_url.has_value());
  // Both values are equal here, and the repetition alone is still enough for a refusal.
  EXPECT_EQ(read_server_query("/p?serverUrl=x&serverUrl=x").error().status, 400);
}

TEST(SharedReplies, SsoRequiredReadsCodeThenError) {
  struct Case {
    std::uint16_t status;
    std::string body;
    bool required;
  };
  // Needs status 403 and an object body with the exact, case-sensitive text in either code or
  // error. A different code does not hide a matching error.
  const Case cases[] = {
      {403, R"({"code":"ERR_SSO_REQUIRED"})", true},
      {403, R"({"code":"OTHER","error":"ERR_SSO_REQUIRED"})", true},
      {403, R"({"error":"ERR_SSO_REQUIRED"})", true},
      {400, R"({"code":"ERR_SSO_REQUIRED"})", false},
      {403, R"(["ERR_SSO_REQUIRED"])", false},
      {403, R"({"code":"err_sso_required"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sso_required(c.status, json::parse(c.body).value()), c.required) << c.status << " " << c.body;
  }
  // 2592000 seconds are 30 days. HttpOnly keeps the token out of reach of page scripts, and
  // SameSite=Strict keeps the cookie off cross-site requests.
  EXPECT_EQ(session_cookie("abc"), "accessToken=abc; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
  auto err = session_error(session::SessionError::other("адрес узла"));
  EXPECT_EQ(err.status, 400);
  EXPECT_EQ(std::get<std::string>(err.body), R"({"message":"адрес узла"})");
  EXPECT_EQ(session_error(session::SessionError::unreachable()).status, 503);
  // A node status answers the node's own body and status, its token values blanked.
  auto node = session_error(session::SessionError::http_status(
      409, json::Json{{"accessToken", "a"}, {"code", "C"}, {"refreshToken", "r"}}));
  // The token keys stay in place with empty values, and the other fields pass through unchanged.
  EXPECT_EQ(node.status, 409);
  EXPECT_EQ(std::get<std::string>(node.body), R"({"accessToken":"","code":"C","refreshToken":""})");
  // An error without a node body still answers valid JSON, the literal null.
  EXPECT_EQ(std::get<std::string>(session_error(session::SessionError::http_status(500)).body), "null");
}

TEST(PendingSignIns, EntriesLiveSixHundredSeconds) {
  auto t = std::chrono::steady_clock::time_point{} + 1000s;
  // The list reads t by reference, so adding to t below moves its clock without any waiting.
  PendingSignIns list([&] { return t; });
  // t is read when entry is called, so each entry is stamped with the test's time at that moment.
  auto entry = [&](std::string login) { return Pending2fa{"https://n.example", std::move(login), "pw", t}; };

  list.put("u1", entry("first"));
  list.put("u1", entry("second"));  // a newer first step replaces the entry
  list.put("", entry("nobody"));
  // Three puts leave two entries, since the second for u1 replaced the first. The empty key is a
  // key like any other.
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.take("u1")->login, "second");
  // Taking an entry removes it, so a second take finds nothing.
  EXPECT_FALSE(list.take("u1").has_value());
  EXPECT_EQ(list.take("")->login, "nobody");

  list.put("u2", entry("x"));
  t += 599s;
  auto kept = list.take("u2");
  ASSERT_TRUE(kept.has_value());
  // The age is counted from the time inside the entry, not from this put. 599 s plus 1 s reach the
  // limit, so putting an entry back after a failed attempt does not extend its life.
  list.put("u2", *kept);  // put back with its first creation time
  t += 1s;
  EXPECT_FALSE(list.take("u2").has_value()) << "600 s after the first step the entry is gone";
  list.put("u3", entry("y"));
  // u3 is never taken, so only the clearing of expired entries can bring the size down to u4
  // alone.
  t += 601s;
  list.put("u4", entry("z"));
  EXPECT_EQ(list.size(), 1u) << "expired entries go whenever the list is touched";
}

}  // namespace
}  // namespace q7::localapi
