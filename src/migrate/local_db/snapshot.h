// What reading one of the earlier product's entity databases gives: its workspaces, the entities and
// detail records in the new store's form, the attachment files to copy, notes on what could not come
// over and its local user's id; and the two orders the output is written in.
#pragma once
#include "kernel/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace q7::migrate::local_db {

using Json = kernel::json::Json;

struct LocalWorkspace {
  std::string id;
  std::string name;  // empty when the row has none
  friend bool operator==(const LocalWorkspace&, const LocalWorkspace&) = default;
};

// An entity (type, id, data) or a detail record (detail type, id, data).
struct Record {
  std::string type;
  std::string id;
  Json data;
};

// A stored attachment file; a relative path is relative to the earlier product's data folder.
struct LocalFile {
  std::string attachment_id;
  std::filesystem::path path;
  friend bool operator==(const LocalFile&, const LocalFile&) = default;
};

struct LocalSnapshot {
  std::vector<LocalWorkspace> workspaces;
  std::vector<Record> entities;
  std::vector<Record> details;
  std::vector<LocalFile> files;
  std::vector<std::string> notes;
  std::optional<std::string> old_user_id;

  // The data of the first entity of that type and id: through the index when it covers every
  // entity, else by a scan of the list.
  const Json* entity(std::string_view type, std::string_view id) const;
  // Indexes the entity list as it is now (the reader does once it is done), so that `entity` is one
  // hash probe; appending entities afterwards sends `entity` back to scanning until the next call.
  void index_entities();

  // Type, U+0000 and id to the position of the first such entity; it covers the first
  // `indexed_count` entities.
  std::unordered_map<std::string, std::size_t> entity_index;
  std::size_t indexed_count = 0;
};

// One converted entity before the output order is settled.
struct OutputEntry {
  int depth = 0;
  std::string type;
  std::string id;
  Json data;
};

// Parents before children: WORKSPACE 0 … ATTACHMENT 12; any other type 13.
int type_rank(std::string_view type);
// Stable sort by (type_rank, depth).
void sort_output(std::vector<OutputEntry>& entries);
// Stable sort of form answers: those without a "submittedAt" text first, then by that text byte-wise.
void by_submitted_at(std::vector<Json>& answers);

}  // namespace q7::migrate::local_db
