// Members of a compact object's text changed in place: put in, replaced, taken out, without building
// the object, and with the result parse() and dump() would give.
#include "kernel/json.h"
#include "kernel/json_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::kernel::json {
namespace {

using Members = std::vector<std::pair<std::string_view, std::string_view>>;

struct PutCase {
  std::string_view text;
  Members set;
  std::optional<std::string_view> want;  // none: declined
};

TEST(JsonMembers, PutsMembersInWhereDumpWouldWriteThem) {
  const PutCase cases[] = {
      {R"({"a":1,"c":3})", {{"b", "2"}}, R"({"a":1,"b":2,"c":3})"},
      {R"({"a":1,"b":[1,{"x":"}"}],"c":3})", {{"b", R"("x")"}}, R"({"a":1,"b":"x","c":3})"},
      {R"({"a":1})", {{"z", "null"}, {"b", "true"}}, R"({"a":1,"b":true,"z":null})"},
      {"{}", {{"a", "1"}}, R"({"a":1})"},
      // A text in another order keeps it; a new member goes before the first one sorting after it.
      {R"({"z":1,"blocks":[{"t":"p"}]})", {{"title", R"("t")"}}, R"({"title":"t","z":1,"blocks":[{"t":"p"}]})"},
      {R"({"id":"t","version":2,"blocks":[1]})", {{"title", R"("n")"}, {"updatedAt", "5"}},
       R"({"id":"t","title":"n","updatedAt":5,"version":2,"blocks":[1]})"},
      // Every member of a repeated name takes the value, so parse() reads it whichever one it keeps.
      {R"({"a":1,"a":2})", {{"a", "3"}}, R"({"a":3,"a":3})"},
      // A name that needs escapes is written with them.
      {R"({"a":1})", {{"q\"x", "1"}}, R"({"a":1,"q\"x":1})"},
      {R"({"a":"x\"y","b":2})", {{"b", "3"}}, R"({"a":"x\"y","b":3})"},
      // Declined: spaces, not an object, an escaped name.
      {R"({ "a":1})", {{"b", "2"}}, std::nullopt},
      {"[1,2]", {{"b", "2"}}, std::nullopt},
      {R"({"a\u0062":1})", {{"b", "2"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = with_compact_members(c.text, c.set);
    EXPECT_EQ(got, c.want ? std::optional<std::string>(std::string(*c.want)) : std::nullopt) << c.text;
  }
}

TEST(JsonMembers, OnATextDumpWroteTheResultIsDumpOfTheChangedObject) {
  const std::string_view texts[] = {R"({"b":{"x":[1,2]},"d":"e","f":1.5})", "{}", R"({"a":null})",
                                    R"({"content":"<p>x</p>","title":"t","updatedAt":"2024-01-01T00:00:00.000Z"})"};
  const Members sets[] = {{{"a", "1"}}, {{"d", R"(["y"])"}, {"g", "false"}}, {{"title", R"("new")"}, {"b", "{}"}}};
  for (auto text : texts) {
    for (const auto& set : sets) {
      auto value = parse(text);
      ASSERT_TRUE(value.has_value());
      for (const auto& [name, member] : set) (*value)[std::string(name)] = *parse(member);
      EXPECT_EQ(with_compact_members(text, set), dump(*value)) << text;
    }
  }
}

TEST(JsonMembers, TakesAMemberOutWhereverItStands) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {R"({"a":1,"before":{"x":[1,{"y":"},"}]},"c":2})", R"({"a":1,"c":2})"},
      {R"({"before":[1],"c":2})", R"({"c":2})"},
      {R"({"a":1,"before":null})", R"({"a":1})"},
      {R"({"before":{}})", "{}"},
      {R"({"a":1,"before":1,"before":2})", R"({"a":1})"},
      {R"({"a":1})", R"({"a":1})"},
      {"{}", "{}"},
      // Spaces before a value stay with it; before a name they decline the text.
      {R"({"a": 1,"before": 2})", R"({"a": 1})"},
      {R"({ "a":1})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(without_compact_member(text, "before"), want ? std::optional<std::string>(std::string(*want)) : std::nullopt)
        << text;
  }
}

TEST(JsonMembers, HandsEveryMemberOverInOrder) {
  std::vector<std::pair<std::string, std::string>> seen;
  auto take = [&](std::string_view name, std::string_view value) { seen.emplace_back(name, value); };
  EXPECT_TRUE(for_each_compact_member(R"({"b":[1,2],"a":"x,y","c":{"d":null}})", take));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"b", "[1,2]"}, {"a", R"("x,y")"}, {"c", R"({"d":null})"}}));
  EXPECT_FALSE(for_each_compact_member(R"({"a" :1})", take));
}

}  // namespace
}  // namespace q7::kernel::json
