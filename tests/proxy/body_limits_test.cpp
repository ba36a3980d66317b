// How long a body says it is and what it may hold: declared lengths, nesting too deep to read, and
// the "maxBytes" rewrite of an upload's refusal; each as a table.
#include "kernel/json.h"
#include "proxy/body_limits.h"

#include <gtest/gtest.h>

namespace q7::proxy {
namespace {

TEST(BodyLimits, MaxBytesOfAnUploadRefusal) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<std::string> want;
  };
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

TEST(BodyLimits, DeclaredRequestLength) {
  struct Len {
    std::optional<std::string_view> text;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Len> lens{{"12", 12},          {"+12", 12},      {"12 ", std::nullopt}, {" 12", std::nullopt},
                              {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
                              {"18446744073709551615", UINT64_MAX},  {"18446744073709551616", std::nullopt},
                              {std::nullopt, std::nullopt}};
  for (const Len& l : lens) EXPECT_EQ(declared_request_length(l.text), l.want) << l.text.value_or("(none)");
}

// Too deep is more open brackets at once than the JSON reader takes, counting none inside strings.
TEST(BodyLimits, NestingDepth) {
  constexpr std::size_t kMax = kernel::json::kMaxDepth;
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    const char* what;
    std::string text;
    bool deep;
  };
  const std::vector<Case> cases{
      {"empty", "", false},
      {"a small answer", R"({"a":[1,{"b":[]}],"c":"[{"})", false},
      {"at the bound", nested(kMax), false},
      {"one past it", nested(kMax + 1), true},
      {"one past it, unclosed", std::string(kMax + 1, '{'), true},
      {"many side by side", [] {
         std::string s;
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

}  // namespace
}  // namespace q7::proxy
