// What forwarding reads of a request: the node path tables and which methods write, targets in their
// normal form and taken apart, turn keys, and paths no node may be sent; each as a table.
#include "kernel/node_paths.h"
#include "proxy/request_target.h"

#include <gtest/gtest.h>

namespace q7::proxy {
namespace {

namespace paths = kernel::node_paths;

// Pins down how request paths are classified before forwarding, with no node, host or network: the
// functions under test get text or a parsed target and are compared with fixed results. The first
// test covers the path tables, the second the normal form of a target and the key that puts writes
// in turn, the third the paths that must be refused. The helper t parses the text as it stands, so
// rows with odd slashes or a query reach the functions unnormalized.
kernel::Target t(std::string_view text) {
  return kernel::Target(text);
}

TEST(RequestTarget, NodePathTablesAndWrites) {
  struct Case {
    const char* what;
    bool got;
    bool want;
  };
  // The calls run while the table is being built, so what is the only thing that tells a failing
  // row from the others. The rows fix some fine points: trailing slashes are ignored, a star
  // matches even an empty segment, and a fixed word does not, so "/v1/workspaces//first-week" is
  // readable and "/v1//me" is not. One missing leading slash is accepted, a doubled one is not.
  // Words such as "bulk" and "search" in the place of an id are no detail read, and OPTIONS counts
  // as a write.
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
  // EXPECT does not stop the loop, so one run reports every wrong row.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The rows above only ask whether a detail was found; this checks the kind and the id taken from
  // the path.
  EXPECT_EQ(paths::detail_read(t("/v1/project/task/t1")), (paths::DetailPath{"PROJECTTASK", "t1"}));
}

TEST(RequestTarget, TargetsAndTurnKeys) {
  EXPECT_EQ(request_target("/v1/x?a=1"), "/v1/x?a=1");
  EXPECT_EQ(request_target(""), "/");
  // The absolute form loses its scheme, host and port and keeps its path and query.
  EXPECT_EQ(request_target("http://h:1/v1/x?q"), "/v1/x?q");
  EXPECT_EQ(t("/v1/x?a=1").path(), "/v1/x");
  // A request's parts are those of its normal target, and the request is left holding that target.
  for (std::string_view target :
       {"/v1/x?a=1", "/v1/x#f", "/v1/x?a=1#f", "v1/x", "", "http://h:1/v1/x?q#f", "//v1/x", "/#", "?a=1"}) {
    // The targets go through set_target, with fragments, an empty string, a missing or doubled
    // slash and a bare query among them. request_parts must agree with request_target on each one.
    kernel::HttpRequest r;
    r.set_target(std::string(target));
    EXPECT_EQ(request_parts(r)->text(), request_target(target)) << target;
    // Must follow the request_parts call, which is what leaves the request holding the normal
    // target.
    EXPECT_EQ(r.target, request_target(target)) << target;
  }

  // The key is at most the first three segments without leading slashes, so renaming an item and
  // writing the item itself share the key "v1/items/abc" and wait for each other. A shorter path
  // is its own key.
  EXPECT_EQ(turn_key(t("/v1/items/abc/rename")), "v1/items/abc");
  EXPECT_EQ(turn_key(t("/v1/items/abc")), "v1/items/abc");
  EXPECT_EQ(turn_key(t("/v1/items")), "v1/items");
  EXPECT_EQ(turn_key(t("//v1/items/abc/x/y")), "v1/items/abc");
}

TEST(RequestTarget, PathsThatStepUpOrHideASegment) {
  // A segment is flagged when it is "." or ".." once decoded, while "..c" and "..." are ordinary
  // names. Decoding goes more than one level deep: "%252e%252e" becomes "%2e%2e" and then "..".
  // Encoded slashes, backslashes, semicolons and control characters in the path are flagged as
  // well. A percent sign that starts no valid escape, as in "100%" or "%zz", is let through, and
  // so are an encoded space and UTF-8 letters.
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
  // Each target is parsed first, so the query is already split off; that is why "..%2f;x" after
  // the question mark does not count.
  for (const auto& c : cases) EXPECT_EQ(unsafe_path(t(c.target)), c.unsafe) << c.target;
}

}  // namespace
}  // namespace q7::proxy
