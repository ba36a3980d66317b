#include "kernel/uuid.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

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

TEST(Uuid, ReadingTheFormsClientsWrite) {
  const std::string canonical = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {canonical, canonical},
      {"6F9619FF-8B86-D011-B42D-00C04FC964FF", canonical},
      {"6f9619ff8b86d011b42d00c04fc964ff", canonical},
      {"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", canonical},
      {"{6f9619ff8b86d011b42d00c04fc964ff}", canonical},
      {"urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff", canonical},
      {"URN:UUID:6f9619ff-8b86-d011-b42d-00c04fc964ff", canonical},
      {"6f9619ff-8b86-d011-b42d-00c04fc964f", std::nullopt},
      {"6f9619ff-8b86-d011-b42d-00c04fc964fff", std::nullopt},
      {"6f9619ff-8b86-d011-b42d_00c04fc964ff", std::nullopt},
      {"6f9619ff-8b86-d011-b42d-00c04fc964fg", std::nullopt},
      {"6f9619ff8-b86-d011-b42d-00c04fc964ff", std::nullopt},
      {"{6f9619ff-8b86-d011-b42d-00c04fc964ff", std::nullopt},
      {" 6f9619ff-8b86-d011-b42d-00c04fc964ff", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_uuid(c.text), c.want) << c.text;
  const std::string fresh = new_uuid_v4();
  EXPECT_EQ(parse_uuid(fresh), fresh);
}

}  // namespace
}  // namespace q7::kernel
