// The earlier product's entity databases ("local.sqlite", "server.sqlite") for the migration's tests:
// every table and column its entity reader looks at, written as that product spelled them (mixed
// "parent_id" / "parentId", times as milliseconds or text, flags as numbers or text). Our own SQL,
// never a real earlier product's file. Also a generator of large ones, for the benchmarks.
#pragma once
#include <cstdint>
#include <string_view>

namespace q7::test {

class LegacyDb;

extern const std::string_view kLegacyEntitySchema;

// How much a generated entity database holds; the defaults make 100,000 entity rows.
struct LegacyEntityDbSizes {
  std::int64_t workspaces = 10;
  std::int64_t folders = 990;  // the first of each workspace is its "_system.myDisk"
  std::int64_t pages = 5'000;
  std::int64_t projects = 100;
  std::int64_t sprints = 500;
  std::int64_t tasks = 80'000;  // in trees of ten under the projects, each with two tags and a performer
  std::int64_t statuses = 500;
  std::int64_t task_types = 300;
  std::int64_t priorities = 300;
  std::int64_t tags = 1'000;
  std::int64_t attachments = 11'300;  // "LOCAL", each naming the file "data/file-{n}.bin"
};

// Fills `db` (made with `kLegacyEntitySchema`) in one transaction: the local user (with the
// placeholder login, workspace "ws-0" active) and the rows of `sizes`, every column the reader
// looks at given a value of the kind the earlier product wrote. Returns the number of entity rows.
std::int64_t fill_legacy_entity_db(LegacyDb& db, const LegacyEntityDbSizes& sizes = {});

}  // namespace q7::test
