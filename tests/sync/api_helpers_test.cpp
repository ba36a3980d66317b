// The sync API helpers the store relies on: local JSON replies, ISO dates, query decoding and the
// title/name mirroring of edits.
#include "sync/reply/dates.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/store/title_name.h"

#include <gtest/gtest.h>

#include <limits>

namespace q7::sync::reply {
namespace {

using kernel::json::Json;

// Each row pairs milliseconds since the 1970 epoch with UTC text that has exactly three fraction
// digits, so 1704164645006 ends in .006Z. Times before the epoch round down to the earlier day: -1
// is the last millisecond of 1969, not a negative time on 1 January 1970.
TEST(IsoMs, Table) {
  struct Case {
    std::int64_t ms;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1700000000000, "2023-11-14T22:13:20.000Z"},
      {1704164645006, "2024-01-02T03:04:05.006Z"},
      {86399999, "1970-01-01T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_ms(c.ms), c.want) << c.ms;
}

// At the limits of int64 only a non-empty result is required; the text itself is left open.
TEST(IsoMs, NeverFailsAtTheEnds) {
  EXPECT_FALSE(iso_ms(std::numeric_limits<std::int64_t>::max()).empty());
  EXPECT_FALSE(iso_ms(std::numeric_limits<std::int64_t>::min()).empty());
  EXPECT_EQ(iso_ms(253402300800000), "10000-01-01T00:00:00.000Z");  // more than four places when needed
}

TEST(DateValue, Table) {
  EXPECT_EQ(date_value(Json(0)), Json("1970-01-01T00:00:00.000Z"));
  EXPECT_EQ(date_value(Json(-1)), Json("1969-12-31T23:59:59.999Z"));
  EXPECT_EQ(date_value(Json(1.5)), Json(nullptr));
  // The JSON number type decides, not the value: 3.0 is whole but held as floating point, so it
  // gives null like 1.5.
  EXPECT_EQ(date_value(Json(3.0)), Json(nullptr));
  // This is above the int64 range; a plain cast would wrap to -1 and yield a date in 1969.
  EXPECT_EQ(date_value(Json(std::numeric_limits<std::uint64_t>::max())), Json(nullptr));
  // Values that are not numbers come back unchanged, objects included.
  EXPECT_EQ(date_value(Json("x")), Json("x"));
  EXPECT_EQ(date_value(Json(nullptr)), Json(nullptr));
  EXPECT_EQ(date_value(Json::parse(R"({"a":1})")), Json::parse(R"({"a":1})"));
}

TEST(PercentDecode, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In the first row D0 BA joins into one two-byte character, the plus becomes a space, and the
  // cut-off %2 stays literal. A malformed escape does not stop decoding: after %zz, %41 still
  // becomes A. A byte that is not valid UTF-8 turns into U+FFFD.
  const Case cases[] = {
      {"%D0%BA+x%2", "\u043a x%2"},
      {"a%2fb%2Fc", "a/b/c"},
      {"%", "%"},
      {"%zz%41", "%zzA"},
      {"100%", "100%"},
      {"%FF", "\uFFFD"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.want) << c.in;
}

TEST(MirrorTitleName, Table) {
  struct Case {
    const char* type;
    const char* data;
    const char* patch;
    const char* want;
  };
  // The patch tells which key was edited, and its string is copied to the other key only if the
  // data already holds a string there. So title 5 stays, and a missing title is not added. With
  // strings for both keys nothing changes, but name 7 does not count as an edit, so title "t"
  // replaces "x". Types match by exact case.
  const Case cases[] = {
      {"PAGE", R"({"title":"new","name":"old"})", R"({"title":"new"})", R"({"title":"new","name":"new"})"},
      {"FOLDER", R"({"name":"n"})", R"({"title":"t"})", R"({"name":"t"})"},
      {"PROJECTTASK", R"({"title":"old","name":"new"})", R"({"name":"new"})",
       R"({"title":"new","name":"new"})"},
      {"PROJECTTASK", R"({"name":"new"})", R"({"name":"new"})", R"({"name":"new"})"},
      {"PAGE", R"({"title":5,"name":"new"})", R"({"name":"new"})", R"({"title":5,"name":"new"})"},
      {"PAGE", R"({"title":"a","name":"b"})", R"({"title":"a","name":"b"})", R"({"title":"a","name":"b"})"},
      {"PAGE", R"({"title":"t","name":"x"})", R"({"title":"t","name":7})", R"({"title":"t","name":"t"})"},
      {"page", R"({"title":"new","name":"old"})", R"({"title":"new"})", R"({"title":"new","name":"old"})"},
      {"TASK", R"({"title":"new","name":"old"})", R"({"title":"new"})", R"({"title":"new","name":"old"})"},
      {"PAGE", R"([1])", R"({"title":"new"})", R"([1])"},
  };
  for (const auto& c : cases) {
    // Parsed anew for each row because the call edits it in place.
    Json data = Json::parse(c.data);
    store::mirror_title_name(c.type, data, Json::parse(c.patch));
    EXPECT_EQ(data, Json::parse(c.want)) << c.type << " " << c.data << " " << c.patch;
  }
}

TEST(LocalJson, MarksTheAnswerLocal) {
  auto response = local_json(Json::parse(R"({"b":1,"a":[true]})"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  EXPECT_EQ(response.headers.get("X-Ostrel-Data-Source"), "local");
  // Stops the test here, since std::get below would throw on another alternative.
  ASSERT_TRUE(std::holds_alternative<std::string>(response.body));
  // Keys come out sorted and without spaces, although the input had b first.
  EXPECT_EQ(std::get<std::string>(response.body), R"({"a":[true],"b":1})");
}

}  // namespace
}  // namespace q7::sync::reply
