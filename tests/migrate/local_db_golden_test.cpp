// Small databases of the earlier product, made from our own SQL, read whole: every entity and detail
// record must equal, byte for byte, the JSON expected of it. data/local_db_golden.json was written down
// by hand; data/local_db_varied.json (values that stress the JSON text: escapes, control characters,
// integer bounds, reals, blobs) was recorded from conversions that built each record as a JSON tree
// and serialized it, so the texts written directly must match that serializer's bytes.
#include "migrate/local_db/reader.h"
#include "support/legacy_entity_fixture.h"
#include "support/legacy_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace q7::migrate::local_db {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path data_dir() {
  const char* root = std::getenv("Q7_TEST_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tests" / "migrate" / "data";
}

void expect_records(const std::vector<Record>& actual, const Json& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(actual[i].type + " " + actual[i].id);
    EXPECT_EQ(actual[i].type, expected[i][0]);
    EXPECT_EQ(actual[i].id, expected[i][1]);
    EXPECT_EQ(actual[i].json, kernel::json::dump(expected[i][2]));
  }
}

struct GoldenCase {
  const char* sql;
  const char* expected;
};

TEST(LocalDbGolden, EveryEntityAndDetailAsExpected) {
  const GoldenCase cases[] = {{"local_db_golden.sql", "local_db_golden.json"},
                              {"local_db_varied.sql", "local_db_varied.json"}};
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.sql);
    const fs::path dir = fs::temp_directory_path() / ("q7-local-db-golden-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    {
      {
        test::LegacyDb db(dir / "db-copy" / "local.sqlite", false);
        db.exec(test::kLegacyEntitySchema);
        db.exec(read_file(data_dir() / c.sql));
      }
      auto read_back = read(dir / "db-copy" / "local.sqlite", false);
      ASSERT_TRUE(read_back) << read_back.error().message();
      const LocalSnapshot& snapshot = *read_back;
      auto expected = kernel::json::parse(read_file(data_dir() / c.expected));
      ASSERT_TRUE(expected) << expected.error().message;

      expect_records(snapshot.entities, (*expected)["entities"]);
      expect_records(snapshot.details, (*expected)["details"]);
      std::vector<LocalFile> files;
      for (const Json& f : (*expected)["files"]) files.push_back({f[0].get<std::string>(), f[1].get<std::string>()});
      EXPECT_EQ(snapshot.files, files);
      EXPECT_EQ(Json(snapshot.notes), (*expected)["notes"]);
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace q7::migrate::local_db
