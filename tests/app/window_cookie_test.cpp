/*
 * Checks the window cookie at three levels: finding it in request headers, signing and judging its
 * text, and App's decision to trust a request. The text is issued.nonce.mac, where the MAC covers
 * the issue time and the nonce under the launch secret. The free functions run with one fixed
 * secret, time and nonce, so the age limits can be tested to the second. The App tests come last
 * and use the real clock, since App takes no time argument in these calls. Expected cookies are
 * built with the signing functions themselves, so the tests compare results with each other rather
 * than with stored digests.
 */
#include "app/window_cookie.h"

#include "app/app_state.h"
#include "kernel/time.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <ostream>

namespace {

using q7::desktop::cookie;
using q7::desktop::sign_window_cookie;
using q7::desktop::window_cookie_valid;
using q7::desktop::window_mac;
using q7::kernel::Headers;

// The length test is needed on its own: find_first_not_of also gives npos for an empty view.
// Upper-case hex digits fail.
bool window_cookie_lower_hex(std::string_view s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// 39 bytes long, so it is below SHA-256's 64-byte block and HMAC uses it without hashing it first.
const std::string kWindowCookieSecret = "0123456789abcdef0123456789abcdef-launch";
constexpr std::int64_t kNow = 1'700'000'000;
// 32 lower-case hex digits, the same shape the minting test demands of a real nonce.
constexpr std::string_view kNonce = "5f0c6a8e2b9d4c71a3e8f60b12d4c9aa";

struct CookieCase {
  // Becomes part of the gtest name, so it must be unique within the suite and hold only letters,
  // digits or underscores.
  std::string name;
  std::vector<std::string> headers;  // values of "cookie" headers, in order
  std::string wanted;
  // nullopt means no such cookie was found; an empty string means it was found with nothing after
  // the equals sign.
  std::optional<std::string> value;
  // Test lists show the case by its name.
  friend void PrintTo(const CookieCase& c, std::ostream* os) { *os << c.name; }
};

class CookieLookup : public ::testing::TestWithParam<CookieCase> {};

TEST_P(CookieLookup, FindsTheFirstCookieOfThatName) {
  Headers h;
  // An unrelated header comes first, so the lookup has to pick by header name.
  h.add("accept", "*/*");
  for (const auto& v : GetParam().headers) h.add("Cookie", v);
  EXPECT_EQ(cookie(h, GetParam().wanted), GetParam().value);
}

// Headers are read in order and each is split at semicolons, so "  x=1 ;   a=2  " gives "x=1" and
// "a=2" after trimming. The name ends at the first equals sign: "a=b=c" yields "b=c", while "a =
// 1" has the name "a " and does not match. One byte outside visible ASCII discards that whole
// header, and the search goes on with the next.
INSTANTIATE_TEST_SUITE_P(
    Cases, CookieLookup,
    ::testing::Values(CookieCase{"None", {}, "a", std::nullopt}, CookieCase{"Single", {"a=1"}, "a", "1"},
                      CookieCase{"AmongOthers", {"x=9; a=1; b=2"}, "a", "1"},
                      CookieCase{"FirstHeaderWins", {"a=1", "a=2"}, "a", "1"},
                      CookieCase{"SecondHeaderWhenFirstLacksIt", {"b=1", "a=2"}, "a", "2"},
                      CookieCase{"BlanksAroundEqualsDoNotMatch", {"a = 1"}, "a", std::nullopt},
                      CookieCase{"BlanksAroundPiecesAreTrimmed", {"  x=1 ;   a=2  "}, "a", "2"},
                      CookieCase{"NamesAreCaseSensitive", {"A=1"}, "a", std::nullopt},
                      CookieCase{"ValueKeepsEverythingAfterFirstEquals", {"a=b=c"}, "a", "b=c"},
                      CookieCase{"EmptyValue", {"a="}, "a", ""},
                      CookieCase{"PieceWithoutEqualsSkipped", {"a; a=3"}, "a", "3"},
                      CookieCase{"HeaderNotVisibleAsciiSkipped", {"a=\x01", "a=2"}, "a", "2"},
                      CookieCase{"NonAsciiHeaderSkipped", {"a=\xd0\xb0", "a=ok"}, "a", "ok"}),
    [](const ::testing::TestParamInfo<CookieCase>& info) { return info.param.name; });

// Each inequality changes a single input, so a MAC that ignored the time, the nonce or the secret
// would fail here.
TEST(WindowMac, IsHmacSha256HexOfTheDomainIssuedAndNonce) {
  std::string mac = window_mac(kWindowCookieSecret, kNow, kNonce);
  EXPECT_TRUE(window_cookie_lower_hex(mac, 64)) << mac;
  EXPECT_NE(mac, window_mac(kWindowCookieSecret, kNow + 1, kNonce));
  EXPECT_NE(mac, window_mac(kWindowCookieSecret, kNow, "other"));
  EXPECT_NE(mac, window_mac(kWindowCookieSecret + "x", kNow, kNonce));
}

// HMAC replaces a key longer than the hash block with its digest. With 100 bytes against a block
// of 64, the long key and its 32-byte digest must give the same MAC.
TEST(WindowMac, KeyLongerThanABlockActsAsItsDigest) {
  std::string long_key(100, 'k');
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(long_key.data()), long_key.size(), digest);
  // The length is passed explicitly because a digest may contain zero bytes, which would end a C
  // string early.
  std::string digest_key(reinterpret_cast<const char*>(digest), sizeof digest);
  EXPECT_EQ(window_mac(long_key, kNow, kNonce), window_mac(digest_key, kNow, kNonce));
}

TEST(SignWindowCookie, JoinsIssuedNonceAndMac) {
  EXPECT_EQ(sign_window_cookie(kWindowCookieSecret, kNow, kNonce),
            std::to_string(kNow) + "." + std::string(kNonce) + "." + window_mac(kWindowCookieSecret, kNow, kNonce));
}

struct ValidityCase {
  std::string name;
  std::string value;
  bool valid;
  // Test lists show the case by its name.
  friend void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.name; }
};

// The MAC is right for whatever time is given, so in the age cases only the time can decide.
std::string signed_at(std::int64_t issued) {
  return sign_window_cookie(kWindowCookieSecret, issued, kNonce);
}

class WindowCookieValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(WindowCookieValidity, JudgesTheCookie) {
  EXPECT_EQ(window_cookie_valid(kWindowCookieSecret, GetParam().value, kNow), GetParam().valid) << GetParam().value;
}

// For cases that spell the issue time by hand and attach the MAC of the plain number.
std::string mac_of(std::int64_t issued) {
  return window_mac(kWindowCookieSecret, issued, kNonce);
}

// Both age limits are inclusive: 2592000 seconds is 30 days of 86400, and 300 seconds ahead still
// passes. The MAC covers the parsed number, not its spelling, so "+1700000000" and "0001700000000"
// pass with the plain number's MAC. Twenty nines exceed int64 and fail to parse. INT64_MIN does
// parse and carries a correct MAC, so its age must refuse it, although kNow minus that value does
// not fit in int64.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowCookieValidity,
    ::testing::Values(
        ValidityCase{"Fresh", signed_at(kNow), true},
        ValidityCase{"ThirtyDaysOld", signed_at(kNow - 2592000), true},
        ValidityCase{"OneSecondTooOld", signed_at(kNow - 2592001), false},
        ValidityCase{"SkewedThreeHundredSecondsAhead", signed_at(kNow + 300), true},
        ValidityCase{"SkewedTooFarAhead", signed_at(kNow + 301), false},
        ValidityCase{"ForgedMac",
                     std::to_string(kNow) + "." + std::string(kNonce) + "." + std::string(64, '0'), false},
        ValidityCase{"MacOfAnotherSecret",
                     q7::desktop::sign_window_cookie("another-secret-another-secret-xx", kNow, kNonce),
                     false},
        ValidityCase{"MacInUpperCase",
                     [] {
                       std::string v = signed_at(kNow);
                       // Raises the letters of the nonce as well as those of the MAC. The cast to
                       // unsigned char is required because toupper is undefined for negative
                       // values.
                       for (auto& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                       return v;
                     }(),
                     false},
        ValidityCase{"TruncatedMac", signed_at(kNow).substr(0, signed_at(kNow).size() - 1), false},
        ValidityCase{"EmptyNonce", std::to_string(kNow) + ".." + window_mac(kWindowCookieSecret, kNow, ""), false},
        ValidityCase{"IssuedNotANumber", "17a." + std::string(kNonce) + "." + mac_of(kNow), false},
        ValidityCase{"IssuedEmpty", "." + std::string(kNonce) + "." + mac_of(kNow), false},
        ValidityCase{"OneDotOnly", std::to_string(kNow) + "." + std::string(kNonce), false},
        ValidityCase{"NoDot", std::to_string(kNow), false},
        ValidityCase{"PlusSignMacOfPlainNumber",
                     "+" + std::to_string(kNow) + "." + std::string(kNonce) + "." + mac_of(kNow), true},
        ValidityCase{"LeadingZerosMacOfPlainNumber",
                     "000" + std::to_string(kNow) + "." + std::string(kNonce) + "." + mac_of(kNow), true},
        ValidityCase{"IssuedOverflowsInt64",
                     "99999999999999999999." + std::string(kNonce) + "." + mac_of(kNow), false},
        ValidityCase{
            "IssuedFarInThePast",
            "-9223372036854775808." + std::string(kNonce) + "." + window_mac(kWindowCookieSecret, INT64_MIN, kNonce),
            false},
        ValidityCase{"MacWithExtraDotsIsTheWholeRest", signed_at(kNow) + ".x", false}),
    [](const ::testing::TestParamInfo<ValidityCase>& info) { return info.param.name; });

// --- Trust checks of App that need no accounts database --------------------------------------------

std::shared_ptr<q7::desktop::App> make_app(std::optional<std::string> secret) {
  q7::desktop::App::Init init;
  init.data_dir = "/nowhere";
  init.launch_secret = std::move(secret);
  init.net = q7::netstate::NetMonitor::create();
  // The factory yields a null client, so this App suits only tests that send no HTTP request.
  init.http = q7::kernel::Http::lazy([] { return std::shared_ptr<q7::kernel::HttpClient>(); });
  init.port = 18080;
  return std::make_shared<q7::desktop::App>(std::move(init));
}

Headers with(std::string name, std::string value) {
  Headers h;
  h.add(std::move(name), std::move(value));
  return h;
}

TEST(AppTrust, WithoutLaunchSecretEveryoneMaySignInButNobodyIsTheShell) {
  auto app = make_app(std::nullopt);
  Headers none;
  EXPECT_TRUE(app->may_sign_in(none));
  EXPECT_FALSE(app->from_shell(with("x-q7-launch-secret", kWindowCookieSecret)));
  EXPECT_FALSE(app->from_shell(with("x-q7-launch-secret", "")));
  EXPECT_FALSE(app->trusted(none));
  EXPECT_EQ(app->mint_window_cookie(), std::nullopt);
  // The cookie is freshly signed by the real clock, so age cannot be the reason for the refusal.
  EXPECT_FALSE(
      app->window_cookie_ok(with("cookie", "q7Window=" + signed_at(q7::kernel::unix_seconds_now()))));
}

TEST(AppTrust, LaunchSecretHeaderMustMatchExactly) {
  auto app = make_app(kWindowCookieSecret);
  EXPECT_TRUE(app->from_shell(with("X-Q7-Launch-Secret", kWindowCookieSecret)));
  std::string last_differs = kWindowCookieSecret;
  // Keeps the length and changes only the final byte, 'h' to 'X', so a comparison that stops early
  // would be caught.
  last_differs.back() = 'X';
  EXPECT_FALSE(app->from_shell(with("x-q7-launch-secret", last_differs)));
  EXPECT_FALSE(app->from_shell(with("x-q7-launch-secret", kWindowCookieSecret.substr(0, kWindowCookieSecret.size() - 1))));
  EXPECT_FALSE(app->from_shell(with("x-q7-launch-secret", kWindowCookieSecret + "\x7f")));
  EXPECT_FALSE(app->from_shell(Headers{}));
  EXPECT_TRUE(app->trusted(with("x-q7-launch-secret", kWindowCookieSecret)));
  // The opposite of an App without a secret, which lets the same empty headers sign in.
  EXPECT_FALSE(app->may_sign_in(Headers{}));
}

TEST(AppTrust, MintedCookieLetsAWindowSignIn) {
  auto app = make_app(kWindowCookieSecret);
  std::optional<std::string> minted = app->mint_window_cookie();
  ASSERT_TRUE(minted.has_value());
  std::string_view m = *minted;
  std::size_t dot1 = m.find('.');
  // If there is no first dot, dot1 + 1 wraps to 0 and this search fails too, so the single
  // assertion below covers both dots.
  std::size_t dot2 = m.find('.', dot1 + 1);
  ASSERT_NE(dot2, std::string_view::npos) << m;
  EXPECT_EQ(m.substr(0, dot1).find_first_not_of("0123456789"), std::string_view::npos) << m;
  EXPECT_TRUE(window_cookie_lower_hex(m.substr(dot1 + 1, dot2 - dot1 - 1), 32)) << m;
  EXPECT_TRUE(window_cookie_lower_hex(m.substr(dot2 + 1), 64)) << m;
  EXPECT_NE(*minted, app->mint_window_cookie()) << "every cookie has its own nonce";
  // The cookie is placed second, so it has to be found among other pieces.
  Headers h = with("cookie", "theme=dark; q7Window=" + *minted);
  EXPECT_TRUE(app->window_cookie_ok(h));
  EXPECT_TRUE(app->may_sign_in(h));
  EXPECT_FALSE(app->trusted(h)) << "a window cookie is not a window session";

  auto other = make_app(std::string(40, 'z'));
  EXPECT_FALSE(other->window_cookie_ok(h)) << "another launch secret invalidates every cookie";
}

}  // namespace
