// The offline sign-in record and its verifier.
#include "session/offline_login.h"

#include <gtest/gtest.h>

#include <limits>

namespace q7::session::offline_login {
namespace {

// PBKDF2-HMAC-SHA-256 of "password" with salt "salt" (hex 73616c74), 32 bytes: the published test
// vector for 4096 rounds, and the same inputs at 1000 rounds.
constexpr const char* kKey4096 = "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a";
constexpr const char* kKey1000 = "632c2812e46d4604102ba7618e9d6d7d2f8128f6266b4a03264d2a0460b7dcb3";
// "password", empty salt, 1000 rounds.
constexpr const char* kKeyNoSalt = "26939681d19995a2cefb7b90d13e1343f09b30f0abbd07416a23b9bc3c5b3536";

TEST(Verifier, MadeAndChecked) {
  const std::string v = make_verifier("s3cret пароль");
  // The length adds up as 13 for the scheme, 6 for the rounds, 64 for a salt of 32 bytes in hex,
  // 64 for the key and 3 for the "$" signs: 150.
  EXPECT_EQ(v.size(), 150u);
  EXPECT_TRUE(v.starts_with("pbkdf2-sha256$210000$"));
  EXPECT_TRUE(check("s3cret пароль", v));
  EXPECT_FALSE(check("s3cret парол", v));
  EXPECT_FALSE(check("s3cret пароль ", v));  // the password is never trimmed
  // Every verifier has its own salt.
  EXPECT_NE(make_verifier("s3cret пароль"), v);
}

// A verifier is scheme, rounds, salt and key joined by "$". The check takes rounds and salt from
// the text itself, so a record made with 1000 or 4096 rounds still verifies although new ones are
// made with 210000.
TEST(Verifier, KnownVectors) {
  EXPECT_TRUE(check("password", std::string("pbkdf2-sha256$4096$73616c74$") + kKey4096));
  EXPECT_TRUE(check("password", std::string("pbkdf2-sha256$4096$73616C74$") + kKey4096));  // hex in any case
  EXPECT_TRUE(check("password", std::string("pbkdf2-sha256$1000$73616c74$") + kKey1000));
  // Two "$" in a row mean an empty salt, which is accepted; an empty rounds field in the next test
  // is not.
  EXPECT_TRUE(check("password", std::string("pbkdf2-sha256$1000$$") + kKeyNoSalt));
  EXPECT_FALSE(check("passwore", std::string("pbkdf2-sha256$4096$73616c74$") + kKey4096));
}

TEST(Verifier, MalformedNeverMatches) {
  // The genuine key for 1000 rounds, so that a case read too leniently would match and fail the
  // test.
  const std::string key = kKey1000;
  struct Case {
    const char* name;
    std::string verifier;
  };
  // The row beyond 32 bits holds 4294968296, which is 2^32 + 1000: cut to 32 bits it would become
  // 1000 and match. In the same way "1e3" would match if exponents were read. 999 rounds are
  // refused where 1000 pass, the scheme is compared with regard to case, and the key must be
  // exactly 64 hex digits, so 62 and 66 both fail.
  const std::vector<Case> cases = {
      {"999 rounds", "pbkdf2-sha256$999$73616c74$" + key},
      {"10000001 rounds", "pbkdf2-sha256$10000001$73616c74$" + key},
      {"rounds beyond 32 bits", "pbkdf2-sha256$4294968296$73616c74$" + key},
      {"rounds not decimal", "pbkdf2-sha256$1e3$73616c74$" + key},
      {"rounds empty", "pbkdf2-sha256$$73616c74$" + key},
      {"negative rounds", "pbkdf2-sha256$-1000$73616c74$" + key},
      {"scheme in upper case", "PBKDF2-SHA256$1000$73616c74$" + key},
      {"other scheme", "pbkdf2-sha512$1000$73616c74$" + key},
      {"five pieces", "pbkdf2-sha256$1000$73616c74$" + key + "$"},
      {"three pieces", "pbkdf2-sha256$1000$" + key},
      {"key of 31 bytes", "pbkdf2-sha256$1000$73616c74$" + key.substr(0, 62)},
      {"key of 33 bytes", "pbkdf2-sha256$1000$73616c74$" + key + "00"},
      {"odd salt", "pbkdf2-sha256$1000$73616c7$" + key},
      {"salt not hex", "pbkdf2-sha256$1000$73616g74$" + key},
      {"key not hex", "pbkdf2-sha256$1000$73616c74$" + key.substr(0, 62) + "zz"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(check("password", c.verifier)) << c.name;
}

TEST(Hex, RoundTripAndRefusals) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x7f, 0x80, 0xff, 0x0a};
  // Each byte gives two lower-case digits with the leading zero kept, so 0x0a becomes "0a" and the
  // text is always twice as long as the data.
  EXPECT_EQ(hex(bytes), "007f80ff0a");
  EXPECT_EQ(unhex("007F80fF0a"), bytes);
  // Empty text is a valid, empty result and not a refusal; the verifier with no salt depends on
  // that.
  EXPECT_EQ(unhex(""), std::vector<std::uint8_t>{});
  // An odd number of digits is refused outright instead of being padded or cut.
  EXPECT_FALSE(unhex("abc"));
  EXPECT_FALSE(unhex("0g"));
  EXPECT_FALSE(unhex("\xD1\x8F"));  // one two-byte character: a pair that is not two digits
  // Four bytes, so the length is even and only the digit check can refuse it. The literal is split
  // because "b" would otherwise be read as a further digit of the \x8F escape.
  EXPECT_FALSE(
      unhex("a\xD1\x8F"
            "b"));
}

TEST(SameLogin, Cases) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Only the ends are trimmed, so "an n" and "ann" stay different logins. Two logins with nothing
  // left after trimming count as the same.
  const std::vector<Case> cases = {
      {"ann@example.com", "ann@example.com", true},
      {"  Ann@Example.COM\t", "ann@example.com", true},
      {"\xE2\x80\x83"
       "ann",
       "ann", true},  // Unicode white space is trimmed too
      {"ann", "anna", false},
      {"an n", "ann", false},
      {"Иван", "иван", false},  // only ASCII letters fold
      {"Иван", "Иван", true},
      {"", "   ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_login(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// The checks come in a fixed order: first whether the clock was set back, then whether the term
// has run out. That is why a record that was never online still answers ClockBack when the node's
// time is too far ahead.
TEST(Term, Cases) {
  constexpr std::int64_t kNow = 1'700'000'000;
  struct Case {
    const char* name;
    // The last sign-in confirmed online, the term in hours and the node's clock as last seen; any
    // of them may be unknown.
    std::optional<std::int64_t> online_at;
    std::optional<std::uint32_t> hours;
    std::optional<std::int64_t> server_time;
    Term expect;
  };
  // The default term is 72 * 3600 = 259200 seconds, and an age of exactly that is still valid.
  // With the node 200 s ahead, an online time 259100 s ago makes an age of 259300, which is over;
  // 259000 s ago makes 259200, which just fits. In the extreme rows plain subtraction of the
  // smallest online time would overflow, and 4294967295 hours turned into seconds need more than
  // 32 bits.
  const std::vector<Case> cases = {
      {"72 hours by default, to the second",
       kNow - 259200,
       std::nullopt,
       std::nullopt,
       {TermCheck::Valid, 72}},
      {"one second more", kNow - 259201, std::nullopt, std::nullopt, {TermCheck::Expired, 72}},
      {"node's term", kNow - 5 * 3600, 5, std::nullopt, {TermCheck::Valid, 5}},
      {"node's term over", kNow - 5 * 3600 - 1, 5, std::nullopt, {TermCheck::Expired, 5}},
      {"zero hours is one", kNow - 3600, 0, std::nullopt, {TermCheck::Valid, 1}},
      {"zero hours is one, over", kNow - 3601, 0, std::nullopt, {TermCheck::Expired, 1}},
      {"never online", std::nullopt, std::nullopt, std::nullopt, {TermCheck::Expired, 72}},
      {"node 300 s ahead is fine", kNow, std::nullopt, kNow + 300, {TermCheck::Valid, 72}},
      {"node 301 s ahead: clock set back", kNow, std::nullopt, kNow + 301, {TermCheck::ClockBack, 72}},
      {"clock back wins over never online", std::nullopt, 3, kNow + 301, {TermCheck::ClockBack, 3}},
      // The term runs from the node's clock when it is ahead: 100 s short of 72 h by our clock, but
      // 100 s past them by the node's.
      {"term measured from node time", kNow - 259100, std::nullopt, kNow + 200, {TermCheck::Expired, 72}},
      {"term measured from node time, within",
       kNow - 259000,
       std::nullopt,
       kNow + 200,
       {TermCheck::Valid, 72}},
      {"node time behind ours is ignored",
       kNow - 259201,
       std::nullopt,
       kNow - 1000,
       {TermCheck::Expired, 72}},
      {"online a day ahead is still judged",
       kNow + 86400,
       std::nullopt,
       std::nullopt,
       {TermCheck::Valid, 72}},
      {"online more than a day ahead", kNow + 86401, std::nullopt, std::nullopt, {TermCheck::ClockBack, 72}},
      {"extreme times do not overflow",
       std::numeric_limits<std::int64_t>::min(),
       std::nullopt,
       std::numeric_limits<std::int64_t>::max(),
       {TermCheck::ClockBack, 72}},
      {"extreme online time",
       std::numeric_limits<std::int64_t>::min(),
       4294967295u,
       std::nullopt,
       {TermCheck::Expired, 4294967295u}},
  };
  for (const auto& c : cases) {
    // Login and verifier are only filled in; the verdict rests on the three times and the hours.
    OfflineLogin r{.login = "ann",
                   .verifier = "v",
                   .online_at = c.online_at,
                   .hours = c.hours,
                   .server_time = c.server_time};
    // The hours actually applied are compared along with the verdict: 72 when the record has none,
    // 1 when it says 0.
    EXPECT_EQ(r.within_term(kNow), c.expect) << c.name;
  }
}

// The text is compared character by character, so the order of the outer fields is part of the
// format. Inside "me" the order is not kept: the input has "name" first, the output "id".
TEST(Record, JsonRoundTripInFieldOrder) {
  OfflineLogin r{.login = "ann",
                 .user_id = "u1",
                 .verifier = "pbkdf2-sha256$1000$00$11",
                 .me = kernel::json::Json::parse(R"({"name":"Анна","id":"u1"})"),
                 .online_at = -5,
                 .hours = 24,
                 .sso_only = false,
                 .server_time = 1700000000};
  const std::string text = r.to_json();
  EXPECT_EQ(
      text,
      R"({"login":"ann","user_id":"u1","verifier":"pbkdf2-sha256$1000$00$11","me":{"id":"u1","name":"Анна"},)"
      R"("online_at":-5,"hours":24,"sso_only":false,"server_time":1700000000})");
  EXPECT_EQ(OfflineLogin::from_json(text), r);

  // Fields without a value are written as null and not left out, and reading that text gives back
  // the same record.
  const OfflineLogin bare{.login = "ann", .verifier = "v"};
  EXPECT_EQ(
      bare.to_json(),
      R"({"login":"ann","user_id":null,"verifier":"v","me":null,"online_at":null,"hours":null,"sso_only":null,"server_time":null})");
  EXPECT_EQ(OfflineLogin::from_json(bare.to_json()), bare);
}

TEST(Record, Reading) {
  struct Case {
    const char* text;
    bool parses;
  };
  // Login and verifier must both be there as strings; the rest may be absent, and unknown fields
  // are skipped. A repeated outer field is refused, but one inside "me" is not. Numbers must be
  // written as integers, so 3.0 fails like 1.5, and must fit their type: 4294967295 is the largest
  // count of hours, and 9223372036854775808 is one more than a signed 64-bit time can hold.
  const std::vector<Case> cases = {
      {R"({"login":"a","verifier":"v"})", true},
      {R"({"login":"a","verifier":"v","future":[1,2]})", true},
      {R"({"login":"a","verifier":"v","me":{"x":1,"x":2}})", true},  // the node's answer is kept as it came
      {R"({"login":"a"})", false},
      {R"({"verifier":"v"})", false},
      {R"({"login":null,"verifier":"v"})", false},
      {R"({"login":"a","verifier":"v","login":"b"})", false},
      {R"({"login":"a","verifier":"v","hours":-1})", false},
      {R"({"login":"a","verifier":"v","hours":1.5})", false},
      {R"({"login":"a","verifier":"v","hours":4294967296})", false},
      {R"({"login":"a","verifier":"v","hours":4294967295})", true},
      {R"({"login":"a","verifier":"v","online_at":3.0})", false},
      {R"({"login":"a","verifier":"v","online_at":"3"})", false},
      {R"({"login":"a","verifier":"v","server_time":9223372036854775808})", false},
      {R"({"login":"a","verifier":"v","sso_only":1})", false},
      {R"({"login":"a","verifier":"v","user_id":5})", false},
      {R"(["login","verifier"])", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OfflineLogin::from_json(c.text).has_value(), c.parses) << c.text;

  // A null optional field reads the same as a missing one.
  auto nulls = OfflineLogin::from_json(
      R"({"login":"a","verifier":"v","user_id":null,"me":null,"online_at":null,"hours":null,"sso_only":null,"server_time":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(*nulls, (OfflineLogin{.login = "a", .verifier = "v"}));
  // The profile needs its own check: null must become "no value" and not a stored JSON null.
  EXPECT_FALSE(nulls->me.has_value());
  // The error names the missing field, so a damaged record can be told from the message alone.
  EXPECT_EQ(OfflineLogin::from_json(R"({"verifier":"v"})").error(), "missing field `login`");
}

}  // namespace
}  // namespace q7::session::offline_login
