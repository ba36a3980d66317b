/*
 * Runs short JSON texts through the reader, the writer and the in-place scanners. The tree built
 * by parse() and the text written by dump() are the yardstick: check(), compact() and
 * object_members() get the same inputs as parse() and must agree with it on success, result and
 * error message. The scanning helpers work on positions and views instead, and may decline a text
 * with an empty optional where parse() would accept it. Tables of cases carry the edge conditions,
 * and the streamed text in each assertion tells which row failed. The tests share no state, so
 * they can run in any order.
 */
#include "kernel/json.h"
#include "kernel/json_check.h"
#include "kernel/json_cut.h"
#include "kernel/json_scan.h"
#include "kernel/json_write.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::kernel::json {
namespace {

// The kind follows the spelling, not the value: 1e3 is a whole number but is read as a float, so
// it is written back as 1000.0. The last element is the largest unsigned 64-bit value and must
// survive without rounding through a double. Members come out sorted by name, which is why "a"
// leads the output though "b" leads the input.
TEST(JsonParse, ValidDocumentKeepsNumberKinds) {
  auto v =
      parse(R"( {"b": [1, -2, 3.0, 1e3, 18446744073709551615], "a": {"x": null, "y": true}, "s": "ё"} )");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  const auto& arr = (*v)["b"];
  EXPECT_TRUE(arr[0].is_number_unsigned());
  EXPECT_TRUE(arr[1].is_number_integer());
  EXPECT_TRUE(arr[2].is_number_float());
  EXPECT_TRUE(arr[3].is_number_float());
  EXPECT_EQ(arr[4].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(dump(*v), R"({"a":{"x":null,"y":true},"b":[1,-2,3.0,1000.0,18446744073709551615],"s":"ё"})");
}

TEST(JsonParse, ErrorsHavePositionAndNoLibraryPrefix) {
  struct Case {
    std::string input;
    // Compared as a prefix, so the tail of the message, after the position and the kind of error,
    // is left open.
    std::string starts_with;
  };
  const Case cases[] = {
      {"tru", "line 1, column 4: syntax error while parsing value - invalid literal"},
      {"", "line 1, column 1: syntax error while parsing value - unexpected end of input"},
      {"{\"a\":1}\n x", "line 2, column 2: syntax error while parsing value"},
      {"[1,]", "line 1, column 4: syntax error while parsing value"},
      {"{\"a\" 1}", "line 1, column 6: syntax error while parsing object separator"},
      {"\"\\x\"", "line 1, column 3: syntax error while parsing value - invalid string"},
      {"1e400", "number overflow"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    // Has to stop the test on failure, since error() is read right after and is only there when
    // parsing failed.
    ASSERT_FALSE(v.has_value()) << c.input;
    EXPECT_TRUE(v.error().message.starts_with(c.starts_with)) << c.input << " -> " << v.error().message;
    EXPECT_EQ(v.error().message.find("json.exception"), std::string::npos) << v.error().message;
  }
}

TEST(JsonParse, DuplicateKeysOnlyRefusedWhenAsked) {
  const std::string text = R"({"a": 1, "n": {"k": 1, "k": 2}})";
  auto lenient = parse(text);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ((*lenient)["n"]["k"], 2);  // the last one wins

  // The refusal names the repeated key alone, not the path to it: the repeat here sits inside "n".
  auto strict = parse_unique(text);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message, "duplicate key \"k\"");

  // Same key in sibling objects, or in an array of objects, is not a repeat.
  EXPECT_TRUE(parse_unique(R"({"a": {"k": 1}, "b": {"k": 2}, "c": [{"k": 1}, {"k": 2}]})").has_value());
}

TEST(JsonParse, NestingIsBoundedAndTheBoundIsTheOnlyLimit) {
  // Opening and closing characters are given separately so that the same helper also builds
  // unbalanced text: with a space as the closer, the brackets are never closed.
  auto nested = [](std::size_t levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  auto at_bound = parse(nested(kMaxDepth, '[', ']'));
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_TRUE(at_bound->is_array());
  // Objects and arrays count alike, wherever the deep branch sits.
  std::string mixed = R"({"a":[1,2,{"b":)" + nested(kMaxDepth - 3, '[', ']') + "}]}";
  // The outer object, the array and the inner object use three levels, so kMaxDepth - 3 further
  // arrays land exactly on the bound. The same shape with kMaxDepth - 2 is one level over and is
  // refused below.
  EXPECT_TRUE(parse(mixed).has_value());
  for (const std::string& text :
       {nested(kMaxDepth + 1, '[', ']'), nested(1'000'000, '[', ']'),
        R"({"a":[1,2,{"b":)" + nested(kMaxDepth - 2, '[', ']') + "}]}",
        nested(kMaxDepth + 1, '[', ' ')}) {  // refused before the missing ends are noticed
    // The refusals go through parse_unique() while the accepted texts above go through parse(), so
    // both entry points are held to the bound.
    auto refused = parse_unique(text);
    ASSERT_FALSE(refused.has_value());
    // The flag separates excessive depth from broken syntax without comparing messages; the plain
    // syntax error at the end of this test must leave it unset.
    EXPECT_TRUE(refused.error().too_deep);
    EXPECT_EQ(refused.error().message, "arrays and objects nested deeper than 1024 levels");
  }
  // Brackets inside strings are text.
  EXPECT_TRUE(parse("[\"" + nested(100'000, '[', '{') + "\"]").has_value());
  EXPECT_FALSE(parse("[1,]").error().too_deep);
}

// The check reads a text exactly as parse() does, with the same error, without building it.
TEST(JsonCheck, AgreesWithParseOnEveryText) {
  using namespace std::string_literals;
  // One text exactly at the bound and one a single level over it, so a check that counts one level
  // differently from parse() fails on one of the two.
  const std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  for (const std::string& text :
       {"{}"s, R"({"a":[1,2.5,"x",null,true]})"s, " 7 "s, deep, R"({"a":1,"a":2})"s, ""s, "{bad"s,
        R"({"a":1}garbage)"s, R"({"title":"\ud800"})"s, "\xff\xfe"s, "[1,2"s, R"({"t":1e999})"s, R"({"t":NaN})"s,
        "1\0"s, too_deep, std::string(1'000'000, '[')}) {
    auto parsed = parse(text);
    auto checked = check(text);
    // Both sides must agree before going on: error() is read on both results below, which is valid
    // only if both failed.
    ASSERT_EQ(checked.has_value(), parsed.has_value()) << text.substr(0, 40);
    if (parsed) continue;
    EXPECT_EQ(checked.error().message, parsed.error().message) << text.substr(0, 40);
    EXPECT_EQ(checked.error().too_deep, parsed.error().too_deep) << text.substr(0, 40);
  }
}

// The texts a node may write that dump() writes otherwise, and texts that are no JSON at all: the
// writer without a document gives dump(parse(text)) byte for byte, or parse()'s error.
std::vector<std::string> compact_cases() {
  using namespace std::string_literals;
  // The innermost object counts as a level too: kMaxDepth - 1 arrays around it reach the bound
  // exactly. Its members are out of order, so the writer has to sort even at the deepest level
  // allowed.
  const std::string deep = std::string(kMaxDepth - 1, '[') + "{\"b\":1,\"a\":2}" + std::string(kMaxDepth - 1, ']');
  // The same total with the object outermost: one level for it and kMaxDepth - 1 for the arrays.
  // The next text has one array more and is over the bound.
  const std::string deep_object = "{\"x\":" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}";
  const std::string too_deep = "{\"x\":" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}";
  // The s suffix matters for the texts with a NUL byte: a plain literal turned into a string would
  // end at the first one. Among the numbers, 18446744073709551616 is one more than an unsigned
  // 64-bit integer holds and -9223372036854775809 one less than a signed one, so the output
  // depends on how parse() reads integers that do not fit.
  return {
      "{}"s, "[]"s, " 7 "s, "null"s, R"("a\/b")"s, "-0"s, "1E5"s, "0.10"s, "-1.5e-7"s, "18446744073709551615"s,
      "18446744073709551616"s, "-9223372036854775809"s, "123456789012345678901234"s,
      R"({"id":"t1","title":"big","content":[1.0,2.50,3e2],"blocks":[{"t":"p","c":[1,2,3]},{"t":"p","c":[]}]})"s,
      R"( { "b" : 1 , "a" : { "z" : [ ] , "y" : { } } } )"s,
      R"({"a":1,"b":2,"a":3,"c":{"k":1,"k":{"j":2,"i":1}}})"s,
      R"({"s":"\u00e9\u0041\ud83d\ude00\u001f\u001F\b\f\n\r\t\"\\\/","\u0062":1,"a\"b":2,"a":3})"s,
      R"({"ё":"ж","é":1,"e":2,"E":3,"":4})"s,
      R"([{"b":1,"a":2},{"d":{"f":1,"e":2}},"x",true,false,null])"s,
      R"({"n":[0.1,1.0,-0.0,1e-320,2.2250738585072014e-308,123.456e7]})"s,
      deep, deep_object, too_deep,
      // Not JSON: each with parse()'s own error.
      ""s, "{"s, "{\"a\":}"s, "{\"a\":1,}"s, "{\"a\" 1}"s, "{\"a\":1 \"b\":2}"s, "{\"a\":1}x"s, "{\"a\":[1}"s,
      "{\"a\":1}\0"s, "{\"a\0\":1}"s, "{\"\\ud800\":1}"s, "{\"\xff\":1}"s, "{\"a\":\"\xff\"}"s, "{a:1}"s,
      "{\"a\":01}"s, "{\"a\":1e999}"s, "[1,2"s, "{\"a\":1,\"b\":[}"s, "{\"a\":\"x}"s,
  };
}

TEST(JsonCompact, WritesWhatDumpWritesOfTheParsedText) {
  for (const std::string& text : compact_cases()) {
    auto parsed = parse(text);
    auto written = compact(text);
    // Success is compared first, because the branches below read either both values or both
    // errors.
    ASSERT_EQ(written.has_value(), parsed.has_value()) << text.substr(0, 60);
    if (parsed) {
      EXPECT_EQ(*written, dump(*parsed)) << text.substr(0, 60);
    } else {
      EXPECT_EQ(written.error().message, parsed.error().message) << text.substr(0, 60);
      // The message alone would not show a lost flag, so it is compared separately.
      EXPECT_EQ(written.error().too_deep, parsed.error().too_deep) << text.substr(0, 60);
    }
  }
}

// Long objects out of order: one with a few long members (turned round in place), one with many
// members (rearranged through a copy), both with a key repeated.
TEST(JsonCompact, PutsLongObjectsInOrder) {
  // Each element is 24 characters and a comma, so 22,000 of them make about 550,000 characters,
  // and the text below holds them twice under the repeated name "y". Every 2.50 is written as 2.5,
  // so members change length as well as place.
  std::string blocks;
  for (int i = 0; i < 22'000; ++i) blocks += (i ? "," : "") + std::string(R"({"t":"p","c":[1,2.50,3]})");
  const std::string few = R"({"z":{"y":[)" + blocks + R"(],"x":1,"y":[)" + blocks + R"(],"b":"\/"},"a":0})";
  std::string some;
  // About 16,000 characters for each member; the 70 members below bring the object to more than a
  // megabyte.
  for (int i = 0; i < 650; ++i) some += (i ? "," : "") + std::string(R"({"t":"p","c":[1,2.50,3]})");
  std::string many = "{\"w\":{";
  // The names run backwards from k069 to k000, the exact reverse of the order dump() writes.
  for (int i = 0; i < 70; ++i) many += fmt::format("{}\"k{:03}\":[{}]", i ? "," : "", 69 - i, some);
  // Repeats a name from the middle with a short value. The last one wins, so the long array first
  // given for k035 must vanish from the output.
  many += ",\"k035\":1}}";
  for (const std::string& text : {few, many}) {
    auto parsed = parse(text);
    ASSERT_TRUE(parsed.has_value());
    auto written = compact(text);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    // Compared as a plain condition: a failure then prints the first 80 characters instead of two
    // texts of hundreds of kilobytes.
    EXPECT_TRUE(*written == dump(*parsed)) << written->substr(0, 80);
  }
}

TEST(JsonCompact, PutsMembersOverAnObject) {
  const std::string base = R"({"title":"old","b":[{"t":"p"}],"n":1.50,"title":"older"})";
  const std::string answer = R"({"title":"\/new","n":2})";
  auto answer_members = object_member_texts(answer);
  // Two layers are checked: the outer one is empty when the text cannot be read, the inner one
  // when there are no member texts to give. Both must hold before the double dereference below.
  ASSERT_TRUE(answer_members && *answer_members);
  std::vector<MemberText> over = **answer_members;
  over.push_back(MemberText{"own", "true"});
  // This is the second value for "n" in the list, after the 2 from the answer, and it has spaces
  // around it. The later entry wins and the spaces go, so the result holds 3.0.
  over.push_back(MemberText{"n", " 3.0 "});
  auto written = compact_object(base, over);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  // The expected object is built the slow way, by assigning the parsed members in list order,
  // which gives later entries the same precedence. Both "title" members of the base give way to
  // the single new one.
  Json expected = *parse(base);
  for (const auto& m : over) expected[m.name] = *parse(m.value);
  // An empty inner result turns into an empty string here, which no dump() of an object equals, so
  // it fails as a mismatch.
  EXPECT_EQ(written->value_or(""), dump(expected));

  // Valid JSON that is not an object gives a successful result with nothing in it, whereas broken
  // JSON gives an error, whether it is in the base or in the value of a member put over it.
  EXPECT_EQ(compact_object("[1]", over).value(), std::nullopt);
  EXPECT_EQ(compact_object(" null ", {}).value(), std::nullopt);
  EXPECT_FALSE(compact_object("{\"a\":", over).has_value());
  EXPECT_FALSE(compact_object("{}", std::vector<MemberText>{{"a", "{"}}).has_value());
}

TEST(JsonMembers, ReadsTheNamedMembersAsParseDoes) {
  // The third name holds a quote, which the texts can only spell with an escape, so names have to
  // be compared after decoding. The last name occurs in none of the texts and must simply be left
  // out.
  const std::vector<std::string_view> wanted = {"order", "title", "a\"b", "none"};
  for (const std::string& text : compact_cases()) {
    auto parsed = parse(text);
    auto members = object_members(text, wanted);
    ASSERT_EQ(members.has_value(), parsed.has_value()) << text.substr(0, 60);
    if (!parsed) {
      EXPECT_EQ(members.error().message, parsed.error().message) << text.substr(0, 60);
      continue;
    }
    // A text that parses but is not an object succeeds with an empty inner result, so the inner
    // state has to match is_object().
    ASSERT_EQ(members->has_value(), parsed->is_object()) << text.substr(0, 60);
    if (!parsed->is_object()) continue;
    // Built from the tree parse() made, where repeated names are already settled, so the direct
    // reader must settle them the same way.
    Json expected = Json::object();
    for (auto name : wanted) {
      if (const Json* v = find(*parsed, name)) expected[std::string(name)] = *v;
    }
    EXPECT_TRUE(strict_equal(**members, expected)) << text.substr(0, 60) << " -> " << dump(**members);
  }
  // Both names are repeated with values of another type: the number 2.50 gives way to a string and
  // "a" to an object. Only the later ones may show, with the escape decoded and the inner members
  // sorted.
  auto read = object_members(R"( {"order" : 2.50, "title":"a","order":"\/x", "title" :{"b":1,"a":[]}} )", wanted);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(dump(**read), R"({"order":"/x","title":{"a":[],"b":1}})");
}

TEST(JsonParse, ANulByteIsNeverTheEndOfTheText) {
  using namespace std::string_literals;
  // One NUL byte each after a complete value, between two objects, inside a string and as the
  // whole text. Accepting the first two would mean silently dropping whatever follows the byte.
  for (const std::string& text : {"1\0junk"s, "{\"a\":1}\0{\"a\":2}"s, "[\"a\0b\"]"s, "\0"s}) {
    auto refused = parse(text);
    ASSERT_FALSE(refused.has_value()) << text.size();
    EXPECT_NE(refused.error().message.find("NUL"), std::string::npos) << refused.error().message;
    EXPECT_FALSE(parse_cutting_deep(text).has_value());
  }
}

TEST(JsonParse, CuttingDeepKeepsWhatIsAroundTheDeepContainers) {
  // Two million brackets, far over the bound but properly closed, so the container can be cut and
  // reading can resume after its end.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  auto cut = parse_cutting_deep(R"({"changes":[{"seq":1,"data":)" + deep + R"(,"id":"a"},{"seq":2,"data":{"x":[1]}}],"n":)" +
                                deep + "}");
  ASSERT_TRUE(cut.has_value()) << cut.error().message;
  // Counts containers replaced, not levels dropped: one is the "data" of the first record, the
  // other the top-level "n".
  EXPECT_EQ(cut->cut, 2u);
  const Json& records = cut->value["changes"];
  ASSERT_EQ(records.size(), 2u);
  // The mark is found from the record that contains the cut, while its sibling below must be free
  // of it.
  EXPECT_TRUE(holds_cut(records[0]));
  EXPECT_EQ(records[0]["seq"], 1);
  EXPECT_EQ(records[0]["id"], "a");  // members after the cut one still read
  EXPECT_FALSE(holds_cut(records[1]));
  // The neighbour is compared strictly, number kinds included, so a cut leaves the records beside
  // it as they were.
  EXPECT_TRUE(strict_equal(records[1], Json{{"seq", 2}, {"data", {{"x", {1}}}}}));
  EXPECT_TRUE(holds_cut(cut->value["n"]));
  // Within the bound nothing is cut; broken text is refused as by parse().
  auto within = parse_cutting_deep(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'));
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(within->cut, 0u);
  EXPECT_FALSE(holds_cut(within->value));
  // The first 700,000 characters are all opening brackets. Cutting does not excuse a container
  // that never closes.
  EXPECT_FALSE(parse_cutting_deep(deep.substr(0, 700'000)).has_value());
}

TEST(JsonParse, LeadingValueIsReadWhateverFollows) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    // None where no complete value can be read from the start of the text.
    std::optional<std::string> want;  // dump() of the value read
  };
  // The end of the value has to come from its structure. In the first row a search for the first
  // closing brace would stop inside the string "}{", and in the second the escaped quote must not
  // end the string early.
  const std::vector<Case> cases{
      {R"({"a":"}{","b":{"c":[1]}};rest)", R"({"a":"}{","b":{"c":[1]}})"},
      {R"( {"q":"a\"}"} })", R"({"q":"a\"}"})"},
      {"[1,2] [3]", "[1,2]"},
      {"{\"a\":1}\0junk"s, R"({"a":1})"},  // a NUL byte after the value is not read
      {"{\"a\":\"x\0\"}"s, std::nullopt},  // one inside it ends the text
      {R"({"open":1)", std::nullopt},
      {R"({'single':1})", std::nullopt},
      {"", std::nullopt},
      {std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']') + "x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_leading(c.text);
    EXPECT_EQ(got ? std::optional<std::string>(dump(*got)) : std::nullopt, c.want) << c.text;
    if (!got) {
      EXPECT_FALSE(got.error().message.empty()) << c.text;
    }
  }
  // parse() refuses what follows.
  EXPECT_FALSE(parse("[1,2] [3]").has_value());
}

// --- Reading text in place ------------------------------------------------------------------------

TEST(JsonScan, ValueEndFollowsStringsAndBrackets) {
  // Offsets count from 0, and the end is one past the value's last character: in the first row the
  // 1 stands at 5 and the comma at 6. In the second the nested object starts at 5 and is 11
  // characters long, so it ends at 16.
  struct Case {
    std::string_view text;
    std::size_t from;
    std::size_t end;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", 5, 6},
      {R"({"a":{"x":[1,2]},"b":2})", 5, 16},
      {R"({"a":"x,}]\"","b":2})", 5, 13},
      {R"({"a":"\\","b":2})", 5, 9},
      {R"([[1,[2]],3])", 1, 8},
      {R"({"a":[}],"b":2})", 5, 7},  // brackets of either kind count alike
      {R"({"a":1)", 5, 6},           // no end: the text's length
      {R"({"a":"open)", 5, 10},
      {R"({"a":"\)", 5, 7},
      {"", 0, 0},
  };
  // The row ending in a lone backslash expects 7, the text's length: skipping the escaped
  // character must not step beyond the text.
  for (const Case& c : cases) EXPECT_EQ(value_end(c.text, c.from), c.end) << c.text << " from " << c.from;
  // The end is one past the closing quote, with the escaped quote at 3 passed over. If no quote
  // closes the string the result is npos, unlike value_end(), which falls back to the text's
  // length.
  EXPECT_EQ(string_end(R"("a\"b",)", 0), 6u);
  EXPECT_EQ(string_end(R"("a\")", 0), std::string_view::npos);
}

TEST(JsonScan, NestsDeeperCountsBracketsOutsideStrings) {
  struct Case {
    std::string_view text;
    // Three levels exactly are still allowed; the fourth open bracket makes it true.
    bool deeper;  // than 3
  };
  // Depth is what counts, not the number of brackets: six empty arrays side by side never go
  // beyond one level, while objects and arrays nested in turn add up to four.
  const Case cases[] = {
      {"", false},
      {"[[[]]]", false},
      {"[[[[]]]]", true},
      {"{\"a\":[{\"b\":[]}]}", true},
      {"[][][][][][]", false},
      {"]]]][[[", false},               // a closing bracket with none open is passed over
      {"[\"[[[[[\"]", false},          // brackets in a string are text
      {"[\"\\\"[[[[\"]", false},       // an escaped quote keeps the string open
      {"[\"\\\\\"[[[", true},          // an escaped backslash ends it
      {"[[[\"unclosed [[[[", false},  // the text ends inside a string
  };
  for (const Case& c : cases) EXPECT_EQ(nests_deeper(c.text, 3), c.deeper) << c.text;
}

TEST(JsonScan, CompactMembersReadAsTheParserReadsThem) {
  const std::vector<std::string_view> wanted{"a", "b", "c"};
  struct Case {
    std::string_view text;
    std::optional<std::string_view> members;  // dump() of compact_members, none when declined
  };
  // Only tight text is read, so a space before a name or a colon declines it though it is valid
  // JSON. Wanted values are parsed and others only skipped: 01 declines the text under "a" but
  // goes unnoticed under "x". Names inside a nested object do not count, so the inner "a":2 of the
  // second row is ignored.
  const Case cases[] = {
      {R"({})", "{}"},
      {R"({"a":1,"x":{"a":2},"b":"t"})", R"({"a":1,"b":"t"})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},  // a repeated name: the last one
      {R"({"x":"a\"b","c":[1,{"d":null}],"b":-7})", R"({"b":-7,"c":[1,{"d":null}]})"},
      {R"({"a":"\u00e9","b":1.5,"c":true})", R"({"a":"é","b":1.5,"c":true})"},
      {R"({"a":01})", std::nullopt},   // a wanted value that is not JSON
      {R"({"x":01})", R"({})"},        // one not wanted is passed over unread
      {R"({"\u0061":1})", std::nullopt},  // an escaped name could spell a wanted one
      {R"({ "a":1})", std::nullopt},
      {R"({"a" :1})", std::nullopt},
      {R"({"a":1,})", std::nullopt},
      {R"({"a":1}x)", std::nullopt},
      {R"([1])", std::nullopt},
      {R"({"a":1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = compact_members(c.text, wanted);
    EXPECT_EQ(got ? std::optional<std::string>(dump(*got)) : std::nullopt,
              c.members ? std::optional<std::string>(*c.members) : std::nullopt)
        << c.text;
  }
  // One slot for each wanted name, at the same index, so the order of members in the text has no
  // effect on where they land.
  std::vector<std::optional<std::string_view>> texts(wanted.size());
  ASSERT_TRUE(compact_member_texts(R"({"c":{"a":1},"a":"x,y","z":2})", wanted, texts));
  EXPECT_EQ(texts[0], R"("x,y")");
  // An absent name leaves its slot empty, which differs from a member that is null: that one would
  // have text.
  EXPECT_EQ(texts[1], std::nullopt);
  EXPECT_EQ(texts[2], R"({"a":1})");
  EXPECT_FALSE(compact_member_texts(R"({"a":1 )", wanted, texts));
}

TEST(JsonScan, CompactValueMatchesTheParser) {
  // The long integers go up to the largest unsigned value, 20 digits, so a shortcut for short
  // numbers and the full reading have to agree on both sides of any switch between them.
  for (std::string_view text : {"null", "\"x\"", "\"\"", "0", "7", "-7", "123456789012345678", "-123456789012345678",
                                "1234567890123456789", "18446744073709551615", "-0", "1.0", "1e3", "\"a\\nb\"",
                                "true", "[1,\"a\"]", "{\"k\":null}"}) {
    auto got = compact_value(text);
    auto want = parse(text);
    ASSERT_TRUE(got && want) << text;
    EXPECT_TRUE(strict_equal(*got, *want)) << text;
    // strict_equal() takes 5 as equal whether stored signed or unsigned, so the stored type needs
    // its own comparison.
    EXPECT_EQ(got->type(), want->type()) << text;  // unsigned stays unsigned
  }
  // The third text from the end of the strings opens and closes with quotes yet is two strings in
  // a row; looking at the first and last characters alone would accept it.
  for (std::string_view text : {"", "01", "-", "\"a\"\"b\"", "\"open", "nul", "1 2"}) {
    EXPECT_EQ(compact_value(text), std::nullopt) << text;
  }
}

TEST(JsonScan, PlainStringsAreReadInPlace) {
  EXPECT_EQ(plain_string(R"("abc")"), "abc");
  EXPECT_EQ(plain_string(R"("")"), "");
  // A view cannot hold decoded text, so any escape declines the string. The lone quote must not
  // serve as both the opening and the closing one.
  for (std::string_view text : {R"("a\"b")", R"("a"b")", R"(abc)", R"(")", R"("abc)"}) {
    EXPECT_EQ(plain_string(text), std::nullopt) << text;
  }
  using List = std::vector<std::string_view>;
  // An empty array gives an empty list, which is a result, while declining gives no list. One
  // element that has an escape or is not a string declines the whole array, as does a space
  // between elements.
  EXPECT_EQ(plain_strings(R"(["a","b"])"), List({"a", "b"}));
  EXPECT_EQ(plain_strings(R"([])"), List());
  EXPECT_EQ(plain_strings(R"([""])"), List({""}));
  for (std::string_view text : {R"(["a", "b"])", R"(["a\n"])", R"(["a",])", R"(["a",1])", R"([1])", R"("a")", R"(["a")"}) {
    EXPECT_EQ(plain_strings(text), std::nullopt) << text;
  }
}

TEST(JsonDump, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because a hex escape takes in every hex digit after it: joined up, the b
  // and the c would become part of the escape. The two bytes E2 82 begin a three-byte character
  // that is never finished, and they become one replacement character, not two.
  Json v = {{"k", std::string("a\xFF"
                              "b\xE2\x82"
                              "c")}};
  EXPECT_EQ(dump(v),
            "{\"k\":\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\"}");
  // Names go through the same replacement as values; the byte C0 never occurs in valid UTF-8.
  Json key_bad;
  key_bad[std::string("\xC0")] = 1;
  EXPECT_EQ(dump(key_bad), "{\"\xEF\xBF\xBD\":1}");
}

TEST(JsonDump, AppendedStringsAreTheBytesDumpWrites) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  // The last string is given its length, 8, since construction from the literal alone would stop
  // at the NUL byte in it.
  for (const std::string& s : {std::string(""), std::string("plain"), std::string("ключ 😀 👩‍💻 e\xcc\x8a"),
                               std::string("q\"b\\s/"), controls + "\x7f", std::string("bad \xff\xfe end"),
                               std::string("cut \xe2\x82"), std::string("surrogate \xed\xa0\x80"),
                               std::string("nul \0 in", 8)}) {
    // Starts with a character already there, so overwriting the buffer instead of appending to it
    // would show.
    std::string out = "[";
    append_string(out, s);
    EXPECT_EQ(out, "[" + dump(Json(s))) << out;
  }
}

TEST(JsonRead, IntegerReaders) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
  };
  // The rows sit on the edges of both ranges: 9223372036854775808 is one too many for the signed
  // reader and fits the unsigned one, and the most negative value fits the signed reader only.
  // Nothing is converted: 3.0 and 1e3 are whole but stored as floats, so both readers refuse them.
  const Case cases[] = {
      {"0", 0, 0u},
      {"-1", -1, std::nullopt},
      {"9223372036854775807", INT64_MAX, static_cast<std::uint64_t>(INT64_MAX)},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"3.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(as_i64(*v), c.i64) << c.text;
    EXPECT_EQ(as_u64(*v), c.u64) << c.text;
  }
}

TEST(JsonRead, MemberLookups) {
  auto v = parse(R"({"s": "x", "i": 7, "f": 1.5, "b": false, "n": null, "o": {}, "a": []})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(get_str(*v, "s"), "x");
  EXPECT_EQ(get_str(*v, "i"), std::nullopt);
  EXPECT_EQ(get_str(*v, "missing"), std::nullopt);
  EXPECT_EQ(get_i64(*v, "i"), 7);
  EXPECT_EQ(get_i64(*v, "f"), std::nullopt);
  // An integer may be read as a float, but not the other way round: the 1.5 above gives no
  // integer.
  EXPECT_EQ(get_f64(*v, "i"), 7.0);
  EXPECT_EQ(get_bool(*v, "b"), false);
  EXPECT_EQ(get_bool(*v, "n"), std::nullopt);
  EXPECT_NE(get_object(*v, "o"), nullptr);
  EXPECT_EQ(get_object(*v, "a"), nullptr);
  EXPECT_NE(get_array(*v, "a"), nullptr);
  // A member holding null is found, so find() tells it apart from a missing one; the typed getters
  // give nothing for either.
  EXPECT_NE(find(*v, "n"), nullptr);
  // Not an object at all.
  Json arr = Json::array({1});
  EXPECT_EQ(find(arr, "s"), nullptr);
  EXPECT_EQ(get_str(arr, "s"), std::nullopt);
}

TEST(JsonStrictEqual, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.0", true},
      {"-1", "-1", true},
      {"0", "-0", true},  // "-0" parses as a signed integer 0
      {"0", "0.0", false},
      {"[1, 2]", "[1, 2.0]", false},
      {"[1, 2]", "[1, 2]", true},
      {"[1, 2]", "[2, 1]", false},
      {R"({"a": {"b": [1]}})", R"({"a": {"b": [1]}})", true},
      {R"({"a": {"b": [1]}})", R"({"a": {"b": [1.0]}})", false},
      {R"({"a": 1})", R"({"a": 1, "b": 1})", false},
      {R"({"a": 1})", R"({"b": 1})", false},
      {"null", "false", false},
      {"\"1\"", "1", false},
      {"true", "true", true},
  };
  for (const auto& c : cases) {
    auto a = parse(c.a);
    auto b = parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    // Each pair is compared in both directions, so a comparison that only looks up the left side's
    // members in the right would fail on the row where one object has an extra member.
    EXPECT_EQ(strict_equal(*a, *b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(strict_equal(*b, *a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(JsonStrictEqual, SignedAndUnsignedIntegers) {
  EXPECT_TRUE(strict_equal(Json(std::int64_t{5}), Json(std::uint64_t{5})));
  // Converted to unsigned, -1 becomes exactly this maximum, so a comparison that casts before
  // looking at the sign would call them equal.
  EXPECT_FALSE(strict_equal(Json(std::int64_t{-1}), Json(std::numeric_limits<std::uint64_t>::max())));
  EXPECT_FALSE(strict_equal(Json(std::uint64_t{1}), Json(1.0)));
}

}  // namespace
}  // namespace q7::kernel::json
