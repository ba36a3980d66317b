// A small database of the earlier product, made from our own SQL, read whole: every entity and
// detail record must equal, byte for byte, the JSON written down by hand in data/local_db_golden.json.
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

TEST(LocalDbGolden, EveryEntityAndDetailAsWrittenDown) {
  const fs::path dir = fs::temp_directory_path() / ("q7-local-db-golden-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    {
      test::LegacyDb db(dir / "db-copy" / "local.sqlite", false);
      db.exec(test::kLegacyEntitySchema);
      db.exec(read_file(data_dir() / "local_db_golden.sql"));
    }
    auto read_back = read(dir / "db-copy" / "local.sqlite", false);
    ASSERT_TRUE(read_back) << read_back.error().message();
    const LocalSnapshot& snapshot = *read_back;
    auto expected = kernel::json::parse(read_file(data_dir() / "local_db_golden.json"));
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

}  // namespace
}  // namespace q7::migrate::local_db
