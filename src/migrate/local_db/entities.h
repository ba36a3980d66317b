// The new store's JSON of one row of the earlier product's seven main tables (WORKSPACE, FOLDER, PAGE,
// PROJECT, SPRINT, PROJECTTASK, FORM) with the detail records some of them carry, and of one row of
// its four dictionary tables (statuses, task types, priorities, tags). The caller has settled the
// row's place in the hierarchy (parent, parent type, workspace) and hands in the maps built from the
// whole database; these functions only read them.
#pragma once
#include "migrate/local_db/constants.h"
#include "migrate/local_db/hierarchy.h"
#include "migrate/local_db/json_text.h"
#include "migrate/local_db/row.h"
#include "migrate/local_db/snapshot.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::migrate::local_db {

// An ITEMSTATUS record's name (empty when none) and group.
struct StatusEntry {
  std::string name;
  std::optional<std::string> group;
};
using StatusMap = NameMap<StatusEntry>;
// Entity id to the "additionalData" of table "hierarchy_entity" (a string or none).
using HierarchyData = NameMap<std::optional<std::string>>;

// One converted dictionary row; `data` has no "workspaceId" yet.
struct DictionaryRecord {
  std::string type;
  std::string collection;
  std::string id;
  std::string parent_id;
  ObjectText data;
};

// The maps built from the whole database that every main row's conversion reads.
struct MainMaps {
  const NodeMap& nodes;
  const HierarchyData& hierarchy;
  const StatusMap& statuses;
  const LinkMap& tags;
  const LinkMap& performers;
  const ChildCounts& child_counts;
  const std::vector<DictionaryRecord>& dictionary;
};

// Everything one main row is converted from.
struct MainRow {
  const Row& row;
  std::string_view type;
  std::string_view id;
  std::string_view name;
  std::optional<std::string> parent;
  std::optional<std::int64_t> parent_type;
  std::optional<std::string> workspace_id;
  const MainMaps& maps;
};

// `text`(["title", "name"]) for pages and tasks, `text`(["name", "title"]) for the others; "" when none.
std::string entity_name(const Row& row, std::string_view type);
// The entity's data; detail records (and a page's note) are appended to the snapshot.
ObjectText convert_main(const MainRow& in, LocalSnapshot& snapshot);
// A dictionary row with an id and a parent id, else none. An ITEMSTATUS also enters `statuses`.
std::optional<DictionaryRecord> convert_dictionary(const DictionaryTable& table, const Row& row, StatusMap& statuses);

}  // namespace q7::migrate::local_db
