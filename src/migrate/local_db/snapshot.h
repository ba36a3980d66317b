// What reading one of the earlier product's entity databases gives: its workspaces, the entities and
// detail records in the new store's form, the attachment files to copy, notes on what could not come
// over and its local user's id; and the two orders the output is written in.
#pragma once
#include "kernel/json.h"
#include "migrate/local_db/json_text.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::migrate::local_db {

using Json = kernel::json::Json;

struct LocalWorkspace {
  std::string id;
  std::string name;  // empty when the row has none
  friend bool operator==(const LocalWorkspace&, const LocalWorkspace&) = default;
};

// An entity (type, id, data) or a detail record (detail type, id, data). The data is kept as the
// store will write it (compact text, keys in ascending byte order), not as a tree: a database of
// 100,000 rows holds millions of members, and a tree costs a heap node for each of them.
struct Record {
  Record() = default;
  // A detail record; `data` is serialized at once.
  Record(std::string type, std::string id, const Json& data);
  // A detail record of text already serialized.
  static Record text(std::string type, std::string id, std::string json_text);
  // An entity: its text and what the store keeps beside it, taken from `data`.
  static Record entity(std::string type, std::string id, const Json& data);
  static Record entity(std::string type, std::string id, const ObjectText& data);

  // The data as a tree again (for single records).
  Json data() const;

  std::string type;
  std::string id;
  std::string json;
  // Of an entity's data: "workspaceId" and "parentId" when strings, the name as the store lower-cases
  // it, an integer "version" within 64 bits, a boolean "deleted". Remapping user ids changes none of
  // these members.
  std::optional<std::string_view> workspace_id() const { return fact(0); }
  std::optional<std::string_view> parent_id() const { return fact(1); }
  std::optional<std::string_view> name_lc() const { return fact(2); }
  std::optional<std::int64_t> version;
  bool deleted = false;

 private:
  // The three texts above, one after another in one string (a database has hundreds of thousands
  // of records); a length of kNoFact marks an absent one.
  static constexpr std::uint32_t kNoFact = 0xFFFFFFFF;
  void set_facts(const std::optional<std::string>& workspace, const std::optional<std::string>& parent,
                 const std::optional<std::string>& name);
  std::optional<std::string_view> fact(std::size_t i) const;
  std::string facts_;
  std::uint32_t fact_lengths_[3] = {kNoFact, kNoFact, kNoFact};
};

// A stored attachment file; a relative path is relative to the earlier product's data folder.
struct LocalFile {
  std::string attachment_id;
  std::filesystem::path path;
  friend bool operator==(const LocalFile&, const LocalFile&) = default;
};

// Positions in an entity list by type and id. Its slots hold positions and hashes only and the
// texts are compared in the list itself, so the index copies no ids and allocates nothing per entity.
class EntityIndex {
 public:
  void clear();
  void reserve(std::size_t entities);
  // The position of the first indexed entity of that type and id.
  std::optional<std::size_t> find(const std::vector<Record>& entities, std::string_view type,
                                  std::string_view id) const;
  // Indexes entities[position], whose type and id the index does not hold yet.
  void add(const std::vector<Record>& entities, std::size_t position);

 private:
  struct Slot {
    std::uint32_t position_plus_one = 0;  // 0: empty
    std::uint32_t hash = 0;
  };
  void grow(std::size_t slots);
  std::vector<Slot> slots_;  // a power of two, at most half full
  std::size_t count_ = 0;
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
  const Record* entity(std::string_view type, std::string_view id) const;
  // Indexes the entity list as it is now (the reader does once it is done), so that `entity` is one
  // hash probe; appending entities afterwards sends `entity` back to scanning until the next call.
  void index_entities();

  // It covers the first `indexed_count` entities.
  EntityIndex entity_index;
  std::size_t indexed_count = 0;
};

// One converted entity before the output order is settled.
struct OutputEntry : Record {
  OutputEntry(int depth_in, std::string type_in, std::string id_in, const Json& data_in)
      : Record(Record::entity(std::move(type_in), std::move(id_in), data_in)), depth(depth_in) {}
  OutputEntry(int depth_in, std::string type_in, std::string id_in, const ObjectText& data_in)
      : Record(Record::entity(std::move(type_in), std::move(id_in), data_in)), depth(depth_in) {}
  int depth = 0;
};

// Parents before children: WORKSPACE 0 … ATTACHMENT 12; any other type 13.
int type_rank(std::string_view type);
// Stable sort by (type_rank, depth).
void sort_output(std::vector<OutputEntry>& entries);
// The positions of `entries` in that order (for moving them straight to where they are kept).
std::vector<std::size_t> output_order(const std::vector<OutputEntry>& entries);
// The same for entries kept in several places.
std::vector<std::size_t> output_order(const std::vector<OutputEntry*>& entries);
// Stable sort of form answers: those without a "submittedAt" text first, then by that text byte-wise.
void by_submitted_at(std::vector<Json>& answers);

}  // namespace q7::migrate::local_db
