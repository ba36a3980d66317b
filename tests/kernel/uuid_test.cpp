#include "kernel/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace q7::kernel {
namespace {

TEST(Uuid, VersionFourLowerCaseHyphenated) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;                                          // version
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ReadsEveryUsualFormInEitherCase) {
  const std::string canonical = "0e8ad3f1-7c4b-4d2a-9f10-aabbccddeeff";
  const struct {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"0e8ad3f1-7c4b-4d2a-9f10-aabbccddeeff", true},
      {"0E8AD3F1-7C4B-4D2A-9F10-AABBCCDDEEFF", true},
      {"0e8ad3f17c4b4d2a9f10aabbccddeeff", true},
      {"{0e8ad3f1-7c4b-4d2a-9f10-aabbccddeeff}", true},
      {"urn:uuid:0e8ad3f1-7c4b-4d2a-9f10-AABBCCDDEEFF", true},
      {"URN:UUID:0e8ad3f1-7c4b-4d2a-9f10-aabbccddeeff", true},
      {"", false},
      {"not-a-uuid", false},
      {" 0e8ad3f1-7c4b-4d2a-9f10-aabbccddeeff", false},
      {"0e8ad3f1-7c4b-4d2a-9f10-aabbccddeefg", false},
      {"0e8ad3f17c4b-4d2a-9f10-aabbccddeeff0", false},   // hyphen in the wrong place
      {"0e8ad3f1-7c4b-4d2a-9f10-aabbccddeef", false},    // 35 characters
      {"{0e8ad3f17c4b4d2a9f10aabbccddeeff}", false},     // braces hold the hyphenated form only
      {"urn:uuid:0e8ad3f17c4b4d2a9f10aabbccddeeff", false},
      {"{0e8ad3f1-7c4b-4d2a-9f10-aabbccddeeff", false},
      {"0e8ad3f1+7c4b-4d2a-9f10-aabbccddeeff", false},
  };
  for (const auto& c : cases) {
    const auto got = parse_uuid(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(*got, canonical) << c.text;
    }
  }
  EXPECT_EQ(parse_uuid(new_uuid_v4()).has_value(), true);
}

}  // namespace
}  // namespace q7::kernel
