/*
 * Pins down which requests a local HTTP server on port 18080 turns away because of their Host or
 * Origin header. The two building blocks, the loopback check of a host and the comparison with the
 * server's own origins, are tested alone first. A table then runs whole header sets through
 * guard_refusal, which gives the reason for a refusal, or nothing when the request may pass. A
 * foreign host is refused even when the origin is the server's own, and a callback says whether
 * the caller is trusted when the origin is null.
 */
#include "app/origin_guard.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using q7::desktop::guard_refusal;
using q7::desktop::loopback_host;
using q7::desktop::own_origin;
using q7::kernel::Headers;

TEST(LoopbackHost, NamesOnlyTheLoopbackInterface) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"localhost:18080", true},
           {"localhost", true},
           {"LOCALHOST", true},
           {"LocalHost:1", true},
           {"127.0.0.1:18080", true},
           {"127.0.0.1", true},
           {"[::1]:18080", true},
           {"[::1]", true},
           {"127.0.0.1:", true},
           {"127.0.0.2", false},
           {"app.localhost", false},
           {"localhost.example", false},
           {"0.0.0.0:18080", false},
           {"::1", false},
           {"[::1", false},
           {"[::2]:1", false},
           {"localhost:80a", false},
           {"", false},
           {"evil.example:18080", false},
       }) {
    EXPECT_EQ(loopback_host(c.host), c.loopback) << c.host;
  }
}

// Unlike the host check this one is case-sensitive and demands the port: LOCALHOST, a trailing
// slash, https or a missing :18080 each make the origin foreign.
TEST(OwnOrigin, ComparesTheThreeOwnOriginsExactly) {
  EXPECT_TRUE(own_origin("http://127.0.0.1:18080", 18080));
  EXPECT_TRUE(own_origin("http://localhost:18080", 18080));
  EXPECT_TRUE(own_origin("http://[::1]:18080", 18080));
  EXPECT_FALSE(own_origin("http://127.0.0.1:18081", 18080));
  EXPECT_FALSE(own_origin("https://127.0.0.1:18080", 18080));
  EXPECT_FALSE(own_origin("http://127.0.0.1:18080/", 18080));
  EXPECT_FALSE(own_origin("http://LOCALHOST:18080", 18080));
  EXPECT_FALSE(own_origin("http://127.0.0.1", 18080));
}

struct GuardCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> authority;  // from an absolute-form target
  // What the trust callback answers if it is asked.
  bool trusted = false;
  // The expected reason; nullopt means the request is let through.
  std::optional<std::string_view> refusal;
  // Test lists show the case by its name.
  friend void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }
};

class GuardTable : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardTable, RefusesForeignHostsAndOrigins) {
  const GuardCase& c = GetParam();
  Headers h;
  for (const auto& [k, v] : c.headers) h.add(k, v);
  bool asked = false;
  // The callback records that it ran, so the test sees whether trust was consulted as well as what
  // came of it.
  auto refusal = guard_refusal(h, c.authority, 18080, [&] {
    asked = true;
    return c.trusted;
  });
  EXPECT_EQ(refusal, c.refusal);
  auto origin = h.get("origin");
  // Checked in both directions: trust must be asked for null, and must not be asked for another
  // origin or once the host has been refused.
  EXPECT_EQ(asked, origin && *origin == "null" && refusal != q7::desktop::kForeignHost)
      << "trust is asked for Origin null only";
}

constexpr auto kHost = q7::desktop::kForeignHost;
constexpr auto kOrigin = q7::desktop::kForeignOrigin;

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardTable,
    ::testing::Values(
        GuardCase{"NoHostNoOrigin", {}, std::nullopt, false, std::nullopt},
        GuardCase{"LoopbackHost", {{"host", "127.0.0.1:18080"}}, std::nullopt, false, std::nullopt},
        GuardCase{"IPv6Host", {{"host", "[::1]:18080"}}, std::nullopt, false, std::nullopt},
        GuardCase{"ForeignHost", {{"host", "evil.example"}}, std::nullopt, false, kHost},
        GuardCase{"ForeignHostEvenWithOwnOrigin",
                  {{"host", "127.0.0.2"}, {"origin", "http://127.0.0.1:18080"}},
                  std::nullopt,
                  false,
                  kHost},
        GuardCase{"HostNotVisibleAsciiFallsBackToAuthority",
                  {{"host", "evil\x01"}},
                  "127.0.0.1:18080",
                  false,
                  std::nullopt},
        GuardCase{"HostNotVisibleAsciiAndNoAuthorityPasses",
                  {{"host", "evil\x01"}},
                  std::nullopt,
                  false,
                  std::nullopt},
        GuardCase{"AbsoluteFormForeignAuthority", {}, "evil.example:80", false, kHost},
        GuardCase{"AbsoluteFormLoopbackAuthority", {}, "localhost:18080", false, std::nullopt},
        GuardCase{
            "HostHeaderWinsOverAuthority", {{"host", "localhost"}}, "evil.example", false, std::nullopt},
        GuardCase{"OwnOrigin",
                  {{"host", "localhost:18080"}, {"origin", "http://localhost:18080"}},
                  std::nullopt,
                  false,
                  std::nullopt},
        GuardCase{"OwnOriginIPv6",
                  {{"host", "[::1]:18080"}, {"origin", "http://[::1]:18080"}},
                  std::nullopt,
                  false,
                  std::nullopt},
        GuardCase{"OriginOtherPort", {{"origin", "http://127.0.0.1:18081"}}, std::nullopt, false, kOrigin},
        GuardCase{"OriginHttps", {{"origin", "https://127.0.0.1:18080"}}, std::nullopt, false, kOrigin},
        GuardCase{
            "OriginTrailingSlash", {{"origin", "http://127.0.0.1:18080/"}}, std::nullopt, false, kOrigin},
        GuardCase{"ForeignSite", {{"origin", "https://evil.example"}}, std::nullopt, true, kOrigin},
        GuardCase{"NullFromTrustedCaller", {{"origin", "null"}}, std::nullopt, true, std::nullopt},
        GuardCase{"NullFromUntrustedCaller", {{"origin", "null"}}, std::nullopt, false, kOrigin},
        GuardCase{"NullUpperCaseIsForeign", {{"origin", "Null"}}, std::nullopt, true, kOrigin},
        GuardCase{"OriginNotVisibleAsciiCountsAsAbsent",
                  {{"origin", "http://evil\x7f"}},
                  std::nullopt,
                  false,
                  std::nullopt}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return info.param.name; });

}  // namespace
