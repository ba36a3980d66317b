// A request target taken apart once: segments as sent, the two trimmed views the path tables use,
// and the query's parameters, also for targets the URL grammar refuses.
#include "kernel/target.h"

#include "kernel/http.h"

#include <gtest/gtest.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <string>
#include <vector>

namespace q7::kernel {
namespace {

using Texts = std::vector<std::string>;

Texts texts(Target::Segments s) {
  return Texts(s.begin(), s.end());
}

TEST(Target, Segments) {
  const struct {
    std::string_view text;
    bool origin_form;
    Texts all, inner, inner_trimmed, without_trailing;
  } cases[] = {
      {"/v1/pages/x?y=/z", true, {"v1", "pages", "x"}, {"v1", "pages", "x"}, {"v1", "pages", "x"}, {"v1", "pages", "x"}},
      {"//v1/pages/", true, {"", "v1", "pages", ""}, {"v1", "pages", ""}, {"v1", "pages"}, {"", "v1", "pages"}},
      {"v1//x", false, {"v1", "", "x"}, {"v1", "", "x"}, {"v1", "", "x"}, {"v1", "", "x"}},
      {"/", true, {""}, {""}, {""}, {}},
      {"", false, {""}, {""}, {""}, {}},
      {"///", true, {"", "", ""}, {""}, {""}, {}},
      {"/v1/./x", true, {"v1", ".", "x"}, {"v1", ".", "x"}, {"v1", ".", "x"}, {"v1", ".", "x"}},
      {"/v1/a%2Fb/%zz", false, {"v1", "a%2Fb", "%zz"}, {"v1", "a%2Fb", "%zz"}, {"v1", "a%2Fb", "%zz"},
       {"v1", "a%2Fb", "%zz"}},
      {"/v1/a|b?q=1", false, {"v1", "a|b"}, {"v1", "a|b"}, {"v1", "a|b"}, {"v1", "a|b"}},
  };
  for (const auto& c : cases) {
    const Target t(c.text);
    EXPECT_EQ(t.origin_form(), c.origin_form) << c.text;
    EXPECT_EQ(texts(t.segments()), c.all) << c.text;
    EXPECT_EQ(texts(t.inner(false)), c.inner) << c.text;
    EXPECT_EQ(texts(t.inner(true)), c.inner_trimmed) << c.text;
    EXPECT_EQ(texts(t.without_trailing()), c.without_trailing) << c.text;
  }
  EXPECT_EQ(Target("/v1/x?a=1").path(), "/v1/x");
  EXPECT_EQ(Target("/v1/x?a=1").query(), "a=1");
  EXPECT_FALSE(Target("/v1/x").has_query());
}

TEST(Target, PlainPathsReadAsTheUrlGrammarReadsThem) {
  // Paths and queries of characters they hold as they are take a shorter road; what it finds must be
  // what the grammar finds, for them and for their near neighbours that the grammar must judge.
  const std::string_view targets[] = {
      "/", "//", "///x", "/desktop/health/live", "/v1/me", "/v1/a:b@c", "/v1/a;b=c,d", "/~x/!$&'()*+",
      "/A-Z_0.9~", "/v1/a%2Fb", "/v1/%zz", "/a b", "/a#b", "/a|b", "/a\"b", "/a\\b", "/\xC3\xA9", "/v1/me?",
      "/v1/me?x=1", "v1/me", "*", "/a[b]", "/a{b}", "/a^b", "/a`b", "/a<b>",
      "/v1/sync/cursor?deviceId=bench-device", "/x?&", "/x?a=1&&b", "/x?a=b=c", "/x?a=1&", "/x?=1", "/x??a?=/b",
      "/x?a+b=c+d&e:f@g=h;i,j!$'()*~._-", "/x?a=%41", "/x?a=%zz", "/x?a b", "/x?a#b", "/x?a|b", "/x?a[b]",
      "/x?a=\xC3\xA9", "/a b?x=1", "/a%2F?x=1&y",
  };
  for (std::string_view text : targets) {
    const Target t(text);
    auto parsed = boost::urls::parse_origin_form(text);
    EXPECT_EQ(t.origin_form(), parsed.has_value()) << text;
    if (!parsed) continue;
    EXPECT_EQ(t.path(), std::string_view(parsed->encoded_path())) << text;
    EXPECT_EQ(t.has_query(), parsed->has_query()) << text;
    Texts split;
    std::string_view rest = t.path().substr(1);
    for (std::size_t at; (at = rest.find('/')) != std::string_view::npos; rest.remove_prefix(at + 1)) {
      split.emplace_back(rest.substr(0, at));
    }
    split.emplace_back(rest);
    EXPECT_EQ(texts(t.segments()), split) << text;
    EXPECT_TRUE(t.params().empty() || t.has_query()) << text;
    std::vector<std::pair<std::string, std::optional<std::string>>> want, got;
    if (parsed->has_query()) {
      for (auto p : parsed->encoded_params()) {
        want.emplace_back(std::string(p.key), p.has_value ? std::optional<std::string>(std::string(p.value))
                                                          : std::nullopt);
      }
    }
    for (const Target::Param& p : t.params()) got.emplace_back(p.name, p.value);
    EXPECT_EQ(got, want) << text;
  }
}

TEST(Target, Param) {
  const struct {
    std::string_view uri, name;
    std::optional<std::string> want;
  } cases[] = {
      {"/x?a=1&a=2", "a", "1"},   {"/x?ab=1", "a", std::nullopt}, {"/x?a", "a", std::nullopt},
      {"/x?q=%D0%BA+x%2", "q", "к x%2"}, {"/x", "a", std::nullopt}, {"/x?a=", "a", ""},
      {"/x?b=1&a=%zz", "a", "%zz"}, {"/x?A=1", "a", std::nullopt}, {"/x?a&a=3", "a", "3"},
      {"/x?a=b=c", "a", "b=c"}, {"/x?q=%FF", "q", "\xEF\xBF\xBD"}, {"/x?%61=1", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Target(c.uri).param(c.name), c.want) << c.uri;
  EXPECT_EQ(Target("/x?n=%2B1+2").raw_param("n"), std::optional<std::string_view>("%2B1+2"));
}

}  // namespace
}  // namespace q7::kernel

namespace q7::kernel {
namespace {

// A request carries its target's reading: the one the server made is shared by every copy, and a
// target replaced by hand is read anew rather than answered with the old pieces.
TEST(Target, RequestKeepsItsReading) {
  HttpRequest request;
  request.set_target("/v1/pages/p1?withContent=true");
  const Target* read = &request.target_parts();
  EXPECT_EQ(read->path(), "/v1/pages/p1");
  EXPECT_EQ(&request.target_parts(), read);
  const HttpRequest copy = request;
  EXPECT_EQ(&copy.target_parts(), read);

  request.target = "/v1/folders?parentId=w";
  EXPECT_EQ(request.target_parts().path(), "/v1/folders");
  EXPECT_EQ(request.target_parts().param("parentId"), "w");
  EXPECT_EQ(copy.target_parts().path(), "/v1/pages/p1");

  HttpRequest bare;  // never set through `set_target`, as a test builds one
  bare.target = "/v1/me";
  EXPECT_EQ(bare.target_parts().text(), "/v1/me");
}

}  // namespace
}  // namespace q7::kernel
