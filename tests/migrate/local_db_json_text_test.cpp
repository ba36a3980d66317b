// JSON text written directly must be byte for byte what the shared serializer writes for the same tree.
#include "migrate/local_db/json_text.h"

#include "kernel/json_write.h"

#include <gtest/gtest.h>

#include <limits>

namespace q7::migrate::local_db {
namespace {

// Renders a Json tree through ObjectText and ArrayText and compares the text with
// kernel::json::dump. written chooses a path by kind of value: objects go to written_object,
// arrays are walked in place, and both call written again for what they hold, which is why it is
// declared ahead of written_object. Leaves end in append_string, append_json_integer or a
// one-member ObjectText. The other tests set members without a tree and check look-up, replacement
// and key order.
std::string written(const Json& v);

// Members set in reverse key order, each first set to a decoy that the real value replaces.
std::string written_object(const Json& obj) {
  ObjectText out;
  std::vector<std::string> values;
  // values and keys are filled in the same iteration order, so index i stands for one member in
  // both.
  for (auto it = obj.items().begin(); it != obj.items().end(); ++it) values.push_back(written(it.value()));
  std::size_t i = values.size();
  std::vector<const std::string*> keys;
  for (const auto& [key, value] : obj.items()) keys.push_back(&key);
  // The test uses i before stepping it down, so the body sees size - 1 to 0 and an empty object
  // skips it. With members a and b the calls come as b, then a, so equal text shows that the
  // builder orders the keys itself.
  while (i-- > 0) {
    out.integer(*keys[i], -1);
    out.raw(*keys[i], values[i]);
  }
  return out.text();
}

std::string written(const Json& v) {
  if (v.is_object()) return written_object(v);
  if (v.is_array()) {
    ArrayText out;
    for (const Json& e : v) {
      if (e.is_string()) {
        out.string(e.get_ref<const std::string&>());
      } else {
        out.raw(written(e));
      }
    }
    return out.text();
  }
  std::string out;
  if (v.is_string()) {
    kernel::json::append_string(out, v.get_ref<const std::string&>());
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    // is_number_integer also holds for unsigned numbers, so the second test leaves those to the
    // branch below.
    append_json_integer(out, v.get<std::int64_t>());
  } else {
    // Doubles, booleans, null and unsigned numbers borrow a member's text; it is copied out while
    // the builder still lives.
    ObjectText one;
    one.value("v", v);
    return std::string(*one.get("v"));
  }
  return out;
}

TEST(JsonText, WritesWhatTheSerializerWrites) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  // The split literals keep a hex escape from taking the following b as one more digit, and "x\0y"
  // is given its length because it would otherwise end at the NUL.
  const Json cases[] = {
      Json::object(),
      Json::array(),
      Json{{"b", 1}, {"a", "x"}, {"B", nullptr}, {"", true}, {"ä", false}, {"a\"\\", Json::array()}},
      Json{{"s", controls + "\x7f \"quoted\" back\\slash / Кириллица 👩‍💻 e\xcc\x8a"}},
      Json{{"bad utf8", std::string("a\xff" "b\xc3")}, {"nul", std::string("x\0y", 3)}},
      Json{{"max", std::numeric_limits<std::int64_t>::max()},
           {"min", std::numeric_limits<std::int64_t>::min()},
           {"neg", -1},
           {"zero", 0}},
      Json{{"d", 0.1}, {"big", 1.5e300}, {"neg", -2.5}, {"whole", 3.0}, {"negzero", -0.0}},
      Json{{"nested", {{"z", {{"y", Json::array({1, "two", nullptr, Json::object(), Json::array()})}}}, {"a", 1}}}},
      Json::array({"a", Json{{"k", "v"}}, Json::array({Json::array()})}),
  };
  for (const Json& c : cases) EXPECT_EQ(written(c), kernel::json::dump(c)) << kernel::json::dump(c);
}

TEST(JsonText, ReadsBackWhatWasSet) {
  ObjectText o;
  o.string("name", "a\"b").string("plain", "x").integer("n", 5).boolean("t", true).null("z");
  // copy takes over the text stored under another key; with no such key the new member is null, as
  // text() shows below.
  o.copy("copy", "name").copy("absent", "never");
  EXPECT_EQ(o.string_value("name"), "a\"b");
  EXPECT_EQ(o.string_value("plain"), "x");
  EXPECT_EQ(o.string_value("n"), std::nullopt);
  EXPECT_EQ(o.string_value("z"), std::nullopt);
  EXPECT_EQ(o.get("n"), "5");
  EXPECT_EQ(o.get("missing"), std::nullopt);
  EXPECT_EQ(o.get_or_null("missing"), "null");
  EXPECT_TRUE(o.is_true("t"));
  EXPECT_FALSE(o.is_true("n"));
  EXPECT_EQ(o.text(), R"({"absent":null,"copy":"a\"b","n":5,"name":"a\"b","plain":"x","t":true,"z":null})");
  o.integer("n", 6);  // the last value set is the one kept
  EXPECT_EQ(o.get("n"), "6");
  EXPECT_NE(o.text().find("\"n\":6,"), std::string::npos);
}

TEST(JsonText, KeysAtTheSameAddressesWithOtherBytesAreSortedAfresh) {
  // Keys held in one buffer rewritten between records: the same addresses and lengths, other keys.
  std::string keys = "bbaa";
  const auto record = [&] {
    ObjectText o;
    o.integer(std::string_view(keys).substr(0, 2), 1).integer(std::string_view(keys).substr(2, 2), 2);
    return o.text();
  };
  EXPECT_EQ(record(), R"({"aa":2,"bb":1})");
  // Four characters over four reuse the buffer. An order remembered by address alone would still
  // put the second view first and give bb before aa.
  keys = "aabb";
  EXPECT_EQ(record(), R"({"aa":1,"bb":2})");
  keys = "aaaa";  // one key set twice: the later value is kept
  EXPECT_EQ(record(), R"({"aa":2})");
}

}  // namespace
}  // namespace q7::migrate::local_db
