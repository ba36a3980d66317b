// The path tables, the Cookie clean-up, the "maxBytes" rewrite, declared lengths, targets and turn
// keys, each as a table.
#include "kernel/json.h"
#include "kernel/node_paths.h"
#include "proxy/paths.h"
#include "proxy/writes.h"

#include <gtest/gtest.h>

namespace q7::proxy {
namespace {

namespace paths = kernel::node_paths;

// Checks the proxy's path and text functions through tables, without a node or a running program.
// This helper turns a literal into the kernel::Target that the path matchers take, while functions
// working on raw text get the string itself. Rows are compared with EXPECT and print their label
// or input, so one wrong row does not hide the others. To cover a new rule, add a row next to its
// nearest opposite, as the tables mostly pair a match with a near miss.
kernel::Target t(std::string_view text) {
  return kernel::Target(text);
}

// Each classifier is called while the table is being built, so a row holds a finished result and
// the loop only compares. That lets functions with different parameters share one table.
TEST(ProxyPaths, Classifiers) {
  struct Case {
    const char* what;
    bool got;
    bool want;
  };
  // The rows pin down how segments match. Slashes at the end are ignored and a missing first slash
  // is allowed, but an empty segment at the start or between words breaks the match. A star takes
  // exactly one segment, even an empty one, as in /v1/workspaces//first-week. Words must match
  // whole, so neither /v1/m nor /v1/mex passes for /v1/me. Some paths also depend on the method:
  // /v1/me is a docs path for GET but not for POST.
  const std::vector<Case> cases{
      {"readable /v1/me", paths::proxy_readable(t("/v1/me")), true},
      {"readable /v1/me/ trailing", paths::proxy_readable(t("/v1/me/")), true},
      {"readable /v1/me// trailing", paths::proxy_readable(t("/v1/me//")), true},
      {"readable /v1/me/x", paths::proxy_readable(t("/v1/me/x")), false},
      {"readable empty star", paths::proxy_readable(t("/v1/workspaces//first-week")), true},
      {"readable two stars", paths::proxy_readable(t("/v1/workspaces/a/projects/b/fields/with-options")), true},
      {"readable last of table", paths::proxy_readable(t("/v1/project/dashboard/activity")), true},
      {"readable unknown", paths::proxy_readable(t("/v1/pages")), false},
      {"readable word's prefix", paths::proxy_readable(t("/v1/m")), false},
      {"readable word run on", paths::proxy_readable(t("/v1/mex")), false},
      {"readable other version", paths::proxy_readable(t("/v2/me")), false},
      {"readable empty word", paths::proxy_readable(t("/v1//me")), false},
      {"readable after an empty segment", paths::proxy_readable(t("//v1/me")), false},
      {"readable with a query", paths::proxy_readable(t("/v1/sync/cursor?deviceId=d")), false},
      {"readable same word, longer", paths::proxy_readable(t("/v1/me/features")), true},
      {"readable same word, other length", paths::proxy_readable(t("/v1/notifications/counts")), true},
      {"readable star at the end", paths::proxy_readable(t("/v1/continuity/projects/p1")), true},
      {"readable no leading slash", paths::proxy_readable(t("v1/me")), true},
      {"silent PUT pref", paths::proxy_silent_write("PUT", t("/v1/ui-prefs/theme")), true},
      {"silent PUT pref deeper", paths::proxy_silent_write("PUT", t("/v1/ui-prefs/a/b")), false},
      {"silent POST pref", paths::proxy_silent_write("POST", t("/v1/ui-prefs/theme")), false},
      {"silent POST open", paths::proxy_silent_write("POST", t("/v1/object-context/open")), true},
      {"public /v1/modes", paths::public_path("/v1/modes"), true},
      {"public /v1/mod", paths::public_path("/v1/mod"), false},
      {"public /auth/x", paths::public_path("/auth/x"), true},
      {"public /v1/me", paths::public_path("/v1/me"), false},
      {"docs GET /v1/me", paths::docs_path("GET", t("/v1/me")), true},
      {"docs POST /v1/me", paths::docs_path("POST", t("/v1/me")), false},
      {"docs POST attachments", paths::docs_path("POST", t("/v1/attachments")), true},
      {"docs GET content", paths::docs_path("GET", t("/v1/attachments/a/content")), true},
      {"docs GET tree", paths::docs_path("GET", t("/v1/items/tree/x")), true},
      {"docs GET tree other shape", paths::docs_path("GET", t("/v1/items/x/tree")), false},
      {"node answer tree", paths::node_answer_path(t("/v1/items/tree/x")), true},
      {"node answer content", paths::node_answer_path(t("/v1/attachments/a/content")), false},
      {"upload replace", paths::upload_path(t("/v1/attachments/a/replace")), true},
      {"upload other", paths::upload_path(t("/v1/attachments/a")), false},
      {"pref path", paths::pref_path("/v1/ui-prefs/theme"), true},
      {"pref path empty key", paths::pref_path("/v1/ui-prefs/"), false},
      {"pref path nested", paths::pref_path("/v1/ui-prefs/a/b"), false},
      {"detail task", paths::detail_read(t("/v1/project/task/t1")).has_value(), true},
      {"detail task bulk", paths::detail_read(t("/v1/project/task/bulk")).has_value(), false},
      {"detail page", paths::detail_read(t("/v1/pages/p1/")).has_value(), true},
      {"detail page search", paths::detail_read(t("/v1/pages/search")).has_value(), false},
      {"detail form", paths::detail_read(t("v1/forms/f1")).has_value(), true},
      {"detail other", paths::detail_read(t("/v1/forms/f1/x")).has_value(), false},
      {"write GET", is_write("GET"), false},
      {"write HEAD", is_write("HEAD"), false},
      {"write OPTIONS", is_write("OPTIONS"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The table only asks whether a detail path was found; this checks its content, the entity type
  // and the id cut from the path.
  EXPECT_EQ(paths::detail_read(t("/v1/project/task/t1")), (paths::DetailPath{"PROJECTTASK", "t1"}));
}

// Cookies are dropped by their whole name, so accessTokenX stays although it begins with
// accessToken. Spaces around a pair do not matter, and the pairs left are joined again with "; ".
// When none is left the result is an empty string.
TEST(ProxyPaths, Rewrites) {
  EXPECT_EQ(strip_token_cookies("a=1; accessToken=x;  q7Window=y  ; b=2"), "a=1; b=2");
  EXPECT_EQ(strip_token_cookies("accessToken=x; refreshToken=y"), "");
  EXPECT_EQ(strip_token_cookies("accessTokenX=1"), "accessTokenX=1");

  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<std::string> want;
  };
  // The limit is written into a JSON object only, for status 413 or for 400 with the code
  // ERR_NOT_MULTIPART. An existing maxBytes is replaced: 5 becomes 975175680. The body is written
  // out anew with its keys sorted, which is why maxBytes comes before z. In the other rows there
  // is no new body, shown by nullopt.
  const std::vector<Case> cases{
      {413, R"({"z":1,"maxBytes":5})", R"({"maxBytes":975175680,"z":1})"},
      {413, "[1]", std::nullopt},
      {413, "nope", std::nullopt},
      {400, R"({"code":"ERR_NOT_MULTIPART"})", R"({"code":"ERR_NOT_MULTIPART","maxBytes":975175680})"},
      {400, R"({"code":"OTHER"})", std::nullopt},
      {500, R"({})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(with_max_bytes(c.status, c.body, 975175680), c.want) << c.body;
}

TEST(ProxyPaths, LengthsTargetsAndKeys) {
  struct Len {
    std::optional<std::string_view> text;
    std::optional<std::uint64_t> want;
  };
  // One leading plus is accepted, but spaces, a minus, a lone plus and empty text are not. The
  // largest 64-bit value still counts, and one more gives nullopt instead of wrapping round to 0.
  // A missing header gives nullopt too, so the caller cannot tell it from an unreadable one.
  const std::vector<Len> lens{{"12", 12},          {"+12", 12},      {"12 ", std::nullopt}, {" 12", std::nullopt},
                              {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
                              {"18446744073709551615", UINT64_MAX},  {"18446744073709551616", std::nullopt},
                              {std::nullopt, std::nullopt}};
  for (const Len& l : lens) EXPECT_EQ(declared_request_length(l.text), l.want) << l.text.value_or("(none)");

  EXPECT_EQ(request_target("/v1/x?a=1"), "/v1/x?a=1");
  EXPECT_EQ(request_target(""), "/");
  // A target in absolute form loses its scheme and host but keeps its query.
  EXPECT_EQ(request_target("http://h:1/v1/x?q"), "/v1/x?q");
  EXPECT_EQ(t("/v1/x?a=1").path(), "/v1/x");
  // A request's parts are those of its normal target, and the request is left holding that target.
  for (std::string_view target :
       {"/v1/x?a=1", "/v1/x#f", "/v1/x?a=1#f", "v1/x", "", "http://h:1/v1/x?q#f", "//v1/x", "/#", "?a=1"}) {
    kernel::HttpRequest r;
    r.set_target(std::string(target));
    // This line has to come before the next one: it is the call to request_parts that puts the
    // normal target into r.
    EXPECT_EQ(request_parts(r)->text(), request_target(target)) << target;
    EXPECT_EQ(r.target, request_target(target)) << target;
  }

  // The key is made of the first three segments that are not empty, or fewer when the path is
  // shorter. A rename of abc and a write to abc itself therefore share the key v1/items/abc, and a
  // doubled slash at the front does not change it.
  EXPECT_EQ(turn_key(t("/v1/items/abc/rename")), "v1/items/abc");
  EXPECT_EQ(turn_key(t("/v1/items/abc")), "v1/items/abc");
  EXPECT_EQ(turn_key(t("/v1/items")), "v1/items");
  EXPECT_EQ(turn_key(t("//v1/items/abc/x/y")), "v1/items/abc");

  using std::chrono::milliseconds;
  // Plain digits are taken as milliseconds. Missing or unreadable text, even a single leading
  // space, falls back to 60000, while "0" is a valid value and stays 0.
  EXPECT_EQ(parse_write_timeout("1500"), milliseconds(1500));
  EXPECT_EQ(parse_write_timeout(" 1500"), milliseconds(60000));
  EXPECT_EQ(parse_write_timeout("0"), milliseconds(0));
  EXPECT_EQ(parse_write_timeout(std::nullopt), milliseconds(60000));
  EXPECT_EQ(parse_write_timeout("abc"), milliseconds(60000));
}

// Too deep is more open brackets at once than the JSON reader takes, counting none inside strings.
TEST(ProxyPaths, NestingDepth) {
  constexpr std::size_t kMax = kernel::json::kMaxDepth;
  // Opens n brackets and then closes them all, so the deepest point is exactly n: nested(2) is
  // "[[]]".
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    const char* what;
    std::string text;
    bool deep;
  };
  // The string rows check that the scan follows JSON escapes. After an escaped quote the string is
  // still open, so the braces behind it do not count. After an escaped backslash the next quote
  // closes the string, so the outer bracket and kMax braces make kMax + 1 open at once, one too
  // many. The last row reaches the same number with its outer bracket around nested(kMax).
  const std::vector<Case> cases{
      {"empty", "", false},
      {"a small answer", R"({"a":[1,{"b":[]}],"c":"[{"})", false},
      {"at the bound", nested(kMax), false},
      {"one past it", nested(kMax + 1), true},
      {"one past it, unclosed", std::string(kMax + 1, '{'), true},
      {"many side by side", [] {
         std::string s;
         // Each pair closes before the next opens, so the depth never passes 1 although there are
         // three times kMax pairs. A scan that only counted opening brackets would fail here.
         for (std::size_t i = 0; i < 3 * kMax; ++i) s += "[]";
         return s;
       }(),
       false},
      {"brackets in a string", "[\"" + std::string(3 * kMax, '[') + "\"]", false},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(3 * kMax, '{') + "\"]", false},
      {"an escaped backslash ends it", "[\"\\\\\"" + std::string(kMax, '{') + "]", true},
      {"after a string", "[\"[[[\"," + nested(kMax) + "]", true},
  };
  for (const Case& c : cases) EXPECT_EQ(nests_too_deep(c.text), c.deep) << c.what;
}

// A path is flagged when a segment is "." or "..", written plainly or percent-encoded, and also
// for an encoded slash, a backslash, a semicolon or a control character. Encoding twice does not
// help: %252e%252e decodes to %2e%2e and then to "..". Dots inside a longer name pass, as in a.b,
// ..c or "...", and so do broken escapes such as %zz and a lone percent sign.
TEST(ProxyPaths, PathsThatStepUpOrHideASegment) {
  const struct {
    const char* target;
    bool unsafe;
  } cases[] = {
      {"/v1/pages/p1", false},
      {"/v1/pages/p1?q=..%2f;x", false},  // the query is no path
      {"/v1/search/%D0%BF%D0%BB%D0%B0%D0%BD", false},
      {"/v1/pages/a.b/..c/...", false},
      {"/v1/pages/100%", false},
      {"/v1/pages/%zz", false},
      {"/v1/ui-prefs/a%20b", false},
      {"/v1/../x", true},
      {"/v1/./x", true},
      {"/v1/%2e%2E/x", true},
      {"/v1/.%2e", true},
      {"/v1/..%2fme", true},
      {"/v1/..%2Fme", true},
      {"/v1/%5c..%5cme", true},
      {"/v1/a\\b", true},
      {"/v1/%252e%252e/me", true},
      {"/v1/%252fme", true},
      {"/v1/x/..;/me", true},
      {"/v1/x;a=b/me", true},
      {"/v1/x/%3b/me", true},
      {"/v1/x/a%0Ab", true},
      {"/v1/x/a%00", true},
      {"/v1/x/a%7f", true},
  };
  for (const auto& c : cases) EXPECT_EQ(unsafe_path(t(c.target)), c.unsafe) << c.target;
}

}  // namespace
}  // namespace q7::proxy
