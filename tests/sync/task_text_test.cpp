// The task object written straight from its stored texts against the object built as a document
// (the rows parsed, `task_object`, `ensure_parent_type`, the compact dump), over stored texts of
// every awkward kind: each text the writer takes must come out byte for byte as the document's.
#include "kernel/json.h"
#include "sync/items/parent_types.h"
#include "sync/items/task_text.h"
#include "sync/items/task_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace q7::sync::test {
namespace {

namespace json = kernel::json;
using json::Json;

// The document road: the rows as the store reads them (a text that does not parse is no detail, and
// null data), then the object.
std::string document_text(std::string_view data, std::optional<std::string_view> detail,
                          const items::TaskObjectParts& parts) {
  // Stays empty when there is no detail row, when the text does not parse, and when it parses to
  // something other than an object, so "[1,2]" gives the same object as no row.
  std::optional<Json> base;
  if (detail) {
    if (auto parsed = json::parse(*detail); parsed && parsed->is_object()) base = std::move(*parsed);
  }
  // Remains a null value if the parse fails. Unlike the detail, a parsed value is passed on
  // whatever its type, so "[]" reaches `task_object` as an array.
  Json data_doc;
  if (auto parsed = json::parse(data)) data_doc = std::move(*parsed);
  Json object = items::task_object(std::move(base), parts.id, data_doc, parts.depth, parts.count);
  items::ensure_parent_type(object, parts.parent_type);
  // The text "null" means no tree and leaves the object as it is. Other text is dereferenced
  // straight after parsing, so a case must supply valid JSON here.
  if (parts.sub_tasks != "null") object["subTasks"] = *json::parse(parts.sub_tasks);
  return json::dump(object);
}

// What the direct writer should decide for a case. Either leaves the decision open, but if the
// task is written its bytes must still match the document's.
enum class Expect { Written, Declined, Either };

// One pair of stored texts with the parts that do not come from them. An empty `detail` means no
// row, which differs from a row holding an empty text. A case that names no expectation must be
// written.
struct Case {
  const char* name;
  std::string data;
  std::optional<std::string> detail;
  Expect expect = Expect::Written;
  items::TaskObjectParts parts{"t-1", 1, 2, "PROJECT", "null"};
};

// Dumped by the same compact writer that produces the expected text, so this is the plain form
// that other cases depart from. The values include control characters, multi-byte text, and
// integers at the top of the unsigned and the bottom of the signed 64-bit range.
std::string canonical_detail() {
  return json::dump(Json{{"id", "t-1"},
                         {"title", "Задача «один» 😀"},
                         {"statusName", "Статус"},
                         {"description", "line\none\t\"quoted\" \\ back\x01\x1f ctl \x7f del"},
                         {"commentsCount", 3},
                         {"attributes", Json::array({Json{{"id", "a1"}, {"value", "x"}}, Json{{"id", "a2"}, {"value", 42}}})},
                         {"timestamp", "2024-01-01T00:00:00.000Z"},
                         {"estimated", 1.5},
                         {"big", 18446744073709551615ULL},
                         {"low", std::numeric_limits<std::int64_t>::min()},
                         {"parentType", 2},
                         {"Zed", true},
                         {"ä", nullptr},
                         {"nested", Json{{"b", Json::array({1, Json::object(), Json::array()})}, {"a", "ö"}}}});
}

// Shares id, title and parentType with the canonical detail but differs in the last two
// (parentType is a name here and the number 2 there), so a wrong choice between the rows changes
// the output.
std::string canonical_data() {
  return json::dump(Json{{"id", "t-1"},
                         {"title", "Новое имя"},
                         {"key", "PRJ-1"},
                         {"status", "st-open"},
                         {"dueDate", 1'700'000'000'000},
                         {"startDate", "2024-02-03"},
                         {"tags", Json::array({"tg-1", "tg-2"})},
                         {"performerIds", Json::array({"u-1"})},
                         {"sortOrder", 7},
                         {"parentId", "p"},
                         {"parentType", "PROJECT"},
                         {"createdAt", 1'700'000'000'000},
                         {"updatedAt", 1'700'000'100'000},
                         {"notATaskField", "kept out"}});
}

// Built once on first use and returned by reference. Order does not matter, since the test treats
// each case on its own.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    std::vector<Case> c;
    c.push_back({"canonical rows", canonical_data(), canonical_detail()});
    c.push_back({"no detail row", canonical_data(), std::nullopt});
    c.push_back({"detail not JSON", canonical_data(), std::string("not json")});
    c.push_back({"detail an array", canonical_data(), std::string("[1,2]")});
    c.push_back({"detail empty object", canonical_data(), std::string("{}")});
    c.push_back({"detail empty text", canonical_data(), std::string("")});
    // Unlike "not json", which is written as if there were no detail, this text starts as an
    // object and breaks off later, and the writer must decline it.
    c.push_back({"detail broken object", canonical_data(), std::string(R"({"a":1,)"), Expect::Declined});
    c.push_back({"spaces around and inside", canonical_data(),
                 std::string(" \n{ \"a\" : [ 1 , {\"y\" : 2 , \"x\":1} ] ,\"b\":\"c\"\t}\r\n ")});
    c.push_back({"escapes written otherwise", canonical_data(),
                 std::string(R"({"a":"\/\u00e9\u00E9\u001F\u001f\u0008\ud83d\ude00","b":"\"\\\b\f\n\r\t\u0000"})")});
    c.push_back({"lone surrogate", canonical_data(), std::string(R"({"a":"\ud83d"})"), Expect::Declined});
    // Covers the integer limits: e is one past the largest unsigned 64-bit value, f one below the
    // smallest signed one, and g the largest signed one.
    c.push_back({"numbers written otherwise", canonical_data(),
                 std::string(R"({"a":1.50,"b":1E5,"c":-0,"d":0.1,"e":18446744073709551616,"f":-9223372036854775809,)"
                             R"("g":9223372036854775807,"h":123456789012345678901234567890,"i":1e-7,"j":-0.0,"k":0})")});
    c.push_back({"leading zero", canonical_data(), std::string(R"({"a":01})"), Expect::Declined});
    // Disorder and repeats below the top level must be handled with the document's result; the
    // same faults among top-level keys, in the next cases, must be declined.
    c.push_back({"nested keys out of order and twice", canonical_data(),
                 std::string(R"({"a":{"z":1,"b":2,"b":3},"b":[{"y":1,"x":{"q":1,"p":2}}]})")});
    c.push_back({"top keys twice", canonical_data(), std::string(R"({"a":1,"a":2})"), Expect::Declined});
    c.push_back({"top keys out of order", canonical_data(), std::string(R"({"b":1,"a":2})"), Expect::Declined});
    c.push_back({"top key escaped", canonical_data(), std::string(R"({"k\"ey":1})"), Expect::Declined});
    c.push_back({"invalid UTF-8", canonical_data(), std::string("{\"a\":\"\xC3\x28\"}"), Expect::Declined});
    c.push_back({"overlong UTF-8", canonical_data(), std::string("{\"a\":\"\xC0\xAF\"}"), Expect::Declined});
    c.push_back({"raw control character", canonical_data(), std::string("{\"a\":\"x\ty\"}"), Expect::Declined});
    c.push_back({"trailing text", canonical_data(), std::string(R"({"a":1} x)"), Expect::Either});
    // Seventy arrays inside the outer object make 71 levels, which the writer must refuse.
    std::string deep(70, '[');
    deep += std::string(70, ']');
    c.push_back({"deep nesting", canonical_data(), "{\"a\":" + deep + "}", Expect::Declined});
    c.push_back({"null members", R"({"dueDate":null,"parentType":null,"timestamp":null,"title":null,"updatedAt":null})",
                 std::string(R"({"commentsCount":null,"parentType":3,"timestamp":null,"title":"t"})")});
    c.push_back({"null parent type everywhere", R"({"parentType":null})", std::string(R"({"parentType":null})")});
    c.push_back({"no parent type anywhere", R"({"title":"x"})", std::string(R"({"title":"y"})")});
    c.push_back({"detail parent type kept", R"({"title":"x"})", std::string(R"({"parentType":"WORKSPACE"})")});
    c.push_back({"parent type as number text", R"({"parentType":" 12 "})", std::nullopt});
    c.push_back({"parent type unknown", R"({"parentType":"NOPE"})", std::string(R"({"parentType":5})")});
    c.push_back({"parent type a fraction", R"({"parentType":2.0})", std::nullopt});
    {
      Case none{"no parent name", R"({"title":"x"})", std::nullopt};
      none.parts.parent_type = std::nullopt;
      c.push_back(none);
    }
    c.push_back({"dates of every kind",
                 R"({"createdAt":"2024-01-01","dueDate":1.5e12,"endDate":{"at":1},"startDate":-86400000,)"
                 R"("updated":18446744073709551615})",
                 std::nullopt});
    // Years past four digits and before year 0, the ends of the four-digit range, a date past 1970's
    // millisecond and day boundaries.
    c.push_back({"dates past four-digit years",
                 R"({"createdAt":253402300800000,"dueDate":-62167219200001,"startDate":253402300799999,)"
                 R"("updatedAt":-62167219200000})",
                 std::string(R"({"timestamp":null})")});
    // Here -1 is the last millisecond of 1969-12-31. A day count by truncating division would give
    // day 0 and the wrong date; it has to round down to day -1. 86399999 is still 1970-01-01.
    c.push_back({"dates near the epoch", R"({"dueDate":-1,"startDate":86399999,"updatedAt":0})", std::nullopt});
    // The first value holds U+0080 and U+07FF, the ends of the two-byte range, and is valid. The
    // decline comes from b, where a lead byte is followed by the closing quote.
    c.push_back({"two-byte characters at the ends", canonical_data(),
                 std::string("{\"a\":\"\xC2\x80\xDF\xBF\",\"b\":\"\xDF\"}"), Expect::Declined});
    c.push_back({"date beyond 64 bits", R"({"dueDate":18446744073709551615,"endDate":9223372036854775807})",
                 std::string(R"({"timestamp":"kept"})")});
    // Both timestamps are null while three other times hold distinct values (5, 7 and 8), so the
    // output shows which one was picked. The next case leaves only the creation time.
    c.push_back({"stamp from data over a null one", R"({"createdAt":5,"timestamp":null,"updated":8,"updatedAt":7})",
                 std::string(R"({"timestamp":null})")});
    c.push_back({"stamp from creation", R"({"createdAt":5})", std::string(R"({"timestamp":null})")});
    c.push_back({"data null", "null", canonical_detail()});
    c.push_back({"data an array", "[]", canonical_detail()});
    c.push_back({"data not JSON", "garbage", canonical_detail()});
    c.push_back({"data empty", "", std::nullopt});
    // Opens an object and then ends, so it is declined, whereas the data texts above that are not
    // objects at all are still written.
    c.push_back({"data broken object", R"({"title":)", canonical_detail(), Expect::Declined});
    c.push_back({"data written otherwise", R"({ "estimated":2.50, "tags" : [ "x" ], "title" : "a\/b" })", canonical_detail()});
    c.push_back({"data keys out of order", R"({"title":"a","tags":[]})", canonical_detail(), Expect::Declined});
    c.push_back({"data keys twice", R"({"title":"a","title":"b"})", canonical_detail(), Expect::Declined});
    // Both texts are in byte order, capitals before small letters and multi-byte characters last,
    // which must count as sorted.
    c.push_back({"unicode keys and ordering", R"({"Z":3,"title":"x","Ä":1,"ä":2})",
                 std::string(R"({"A":1,"Z":2,"a":3,"z":4,"ä":5,"ключ":6,"😀":7})")});
    {
      Case odd{"odd id and tree", canonical_data(), canonical_detail()};
      odd.parts = {"t-\"1\"\\ключ\x01", 0, 0, "PROJECTTASK", R"([{"id":"c"},{"id":"d"}])"};
      c.push_back(odd);
    }
    {
      // Bad bytes in the id do not cause a decline, unlike bad bytes in the detail: the task must
      // be written as the document writes it.
      Case invalid_id{"id not UTF-8", R"({})", std::nullopt};
      invalid_id.parts.id = "t-\xff";
      c.push_back(invalid_id);
    }
    return c;
  }();
  return all;
}

TEST(TaskText, WrittenObjectsMatchTheDocumentRoad) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> detail =
        c.detail ? std::optional<std::string_view>(*c.detail) : std::nullopt;
    // Starts with text already in place, so the checks also show that the writer appends and that
    // a decline restores the earlier length.
    std::string out = "[1,";
    const bool written = items::write_task_object(out, c.data, detail, c.parts);
    if (written) {
      EXPECT_EQ(out, "[1," + document_text(c.data, detail, c.parts));
    } else {
      EXPECT_EQ(out, "[1,");  // a declined task leaves nothing behind
    }
    // The stored form, filled from the same parts, gives the same bytes; and the holes are filled
    // from the parts alone, so other parts give that object's bytes too.
    const auto stored = items::task_object_template(c.parts.id, c.data, detail);
    EXPECT_EQ(stored.has_value(), written);
    if (stored) {
      std::string filled = "[1,";
      ASSERT_TRUE(items::write_task_from_template(filled, *stored, c.parts));
      EXPECT_EQ(filled, out);
      // The id stays the same because it is fixed in the template. The rest varies: no parent
      // name, a known and an unknown one, a negative number, and a tree that is null, filled or
      // empty.
      for (const items::TaskObjectParts& other :
           {items::TaskObjectParts{c.parts.id, 7, 0, std::nullopt, "null"},
            items::TaskObjectParts{c.parts.id, 0, 12, "PROJECT", R"([{"id":"x"}])"},
            items::TaskObjectParts{c.parts.id, -1, 1, "nothing known", "[]"}}) {
        std::string again;
        ASSERT_TRUE(items::write_task_from_template(again, *stored, other));
        std::string direct;
        // Must succeed for the other parts too: whether a task is declined may depend on the
        // texts, not on these values.
        ASSERT_TRUE(items::write_task_object(direct, c.data, detail, other));
        EXPECT_EQ(again, direct);
      }
      // A stored text of another form (a later writer's, or cut) is not read.
      std::string untouched = "x";
      // Swaps the first three characters and keeps the rest, so the refusal must come from the
      // prefix alone. The next check keeps the prefix but cuts the text to six characters.
      EXPECT_FALSE(items::write_task_from_template(untouched, "o9|" + stored->substr(3), c.parts));
      EXPECT_FALSE(items::write_task_from_template(untouched, stored->substr(0, 6), c.parts));
      EXPECT_EQ(untouched, "x");
    }
    if (c.expect == Expect::Written) {
      EXPECT_TRUE(written);
    }
    if (c.expect == Expect::Declined) {
      EXPECT_FALSE(written);
    }

    // The document road's writer, used when the texts are declined, writes the same bytes.
    std::optional<Json> base;
    if (detail) {
      if (auto parsed = json::parse(*detail); parsed && parsed->is_object()) base = std::move(*parsed);
    }
    Json data_doc;
    if (auto parsed = json::parse(c.data)) data_doc = std::move(*parsed);
    // Built again without subTasks, because `write_task_document` receives the tree as text and
    // must place it where `document_text` gets it by setting the member before dumping.
    Json object = items::task_object(std::move(base), c.parts.id, data_doc, c.parts.depth, c.parts.count);
    items::ensure_parent_type(object, c.parts.parent_type);
    std::string document;
    items::write_task_document(document, object, c.parts.sub_tasks);
    EXPECT_EQ(document, document_text(c.data, detail, c.parts));
  }
}

TEST(TaskText, NumbersAsTheCompactWriterWritesThem) {
  // The smallest value matters most: its magnitude does not fit the signed type, so negating it
  // before taking digits would overflow.
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max(),
                         std::numeric_limits<std::int64_t>::min()}) {
    std::string out;
    items::write_json_int(out, n);
    EXPECT_EQ(out, json::dump(Json(n)));
  }
}

}  // namespace
}  // namespace q7::sync::test
