/*
 * Turns converted data into records of compact JSON text plus a few facts read from it once, so
 * later steps need not parse that text again. Entities are then found by type and id through an
 * open-addressing hash table that stores only positions, and are put in output order by type rank
 * and depth. The index is tied to the list it was built from: positions and texts must stay as
 * they were, so `index_entities` runs after the list is complete. Sorting is stable throughout,
 * which keeps input order among equals.
 */
#include "migrate/local_db/snapshot.h"

#include "kernel/text.h"
#include "migrate/local_db/constants.h"
#include "sync/store/records.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

namespace q7::migrate::local_db {

namespace {

// Multiplying the id's hash by an odd constant makes the mix asymmetric, so swapping type and id
// gives a different input. The upper half is folded into the lower because slots are chosen from
// the low bits.
std::uint32_t entity_hash(std::string_view type, std::string_view id) {
  const std::size_t h =
      std::hash<std::string_view>{}(id)*0x9E3779B97F4A7C15ull ^ std::hash<std::string_view>{}(type);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

Record::Record(std::string type_in, std::string id_in, const Json& data)
    : type(std::move(type_in)), id(std::move(id_in)), json(kernel::json::dump(data)) {}

Record Record::entity(std::string type, std::string id, const Json& data) {
  Record r(std::move(type), std::move(id), data);
  const auto str = [&](std::string_view key) -> std::optional<std::string> {
    auto s = kernel::json::get_str(data, key);
    return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
  };
  r.set_facts(str("workspaceId"), str("parentId"), ::q7::sync::store::entity_name(data));
  if (const Json* v = kernel::json::find(data, "version")) r.version = kernel::json::as_i64(*v);
  r.deleted = kernel::json::get_bool(data, "deleted").value_or(false);
  return r;
}

Record Record::text(std::string type, std::string id, std::string json_text) {
  Record r;
  r.type = std::move(type);
  r.id = std::move(id);
  r.json = std::move(json_text);
  return r;
}

Record Record::entity(std::string type, std::string id, const ObjectText& data) {
  Record r = Record::text(std::move(type), std::move(id), data.text());
  // The store's name rule (`sync::store::entity_name`): the first of these that is a string.
  std::optional<std::string> name_lc;
  for (std::string_view key : {"name", "title", "originalFileName", "fileName"}) {
    if (auto name = data.string_value(key)) {
      name_lc = kernel::text::to_lower(*name);
      break;
    }
  }
  r.set_facts(data.string_value("workspaceId"), data.string_value("parentId"), name_lc);
  if (const auto version = data.get("version")) {
    std::int64_t v = 0;
    // The number must fill the whole member text: "12" gives 12, while "1.5" stops at the point
    // and a value beyond 64 bits reports an error, both leaving the version absent.
    const auto [end, ec] = std::from_chars(version->data(), version->data() + version->size(), v);
    if (ec == std::errc() && end == version->data() + version->size()) r.version = v;
  }
  r.deleted = data.is_true("deleted");
  return r;
}

// Packs the three texts without separators, the lengths alone marking the borders. Workspace "w1",
// no parent and name "plan" give "w1plan" with lengths 2, kNoFact, 4. An empty text has length 0
// and so stays distinct from an absent one.
void Record::set_facts(const std::optional<std::string>& workspace, const std::optional<std::string>& parent,
                       const std::optional<std::string>& name) {
  const std::optional<std::string>* facts[] = {&workspace, &parent, &name};
  std::size_t size = 0;
  for (const auto* f : facts) size += *f ? (*f)->size() : 0;
  facts_.clear();
  facts_.reserve(size);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& f = *facts[i];
    fact_lengths_[i] = f ? static_cast<std::uint32_t>(f->size()) : kNoFact;
    if (f) facts_.append(*f);
  }
}

// The offset is the sum of the earlier present lengths; in the "w1plan" case fact 2 starts at 2 +
// 0. The view points into this record's own string, so it must not be used after the record is
// moved, reassigned or destroyed.
std::optional<std::string_view> Record::fact(std::size_t i) const {
  if (fact_lengths_[i] == kNoFact) return std::nullopt;
  std::size_t offset = 0;
  for (std::size_t j = 0; j < i; ++j) offset += fact_lengths_[j] == kNoFact ? 0 : fact_lengths_[j];
  return std::string_view(facts_).substr(offset, fact_lengths_[i]);
}

// Parses anew on each call; text that does not parse gives a JSON null.
Json Record::data() const {
  auto parsed = kernel::json::parse(json);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

void EntityIndex::clear() {
  slots_.clear();
  count_ = 0;
}

// Doubles from 16 until at least twice the entity count, so 100 entities get 256 slots and filling
// them causes no further growth.
void EntityIndex::reserve(std::size_t entities) {
  std::size_t slots = 16;
  while (slots < 2 * entities) slots *= 2;
  if (slots > slots_.size()) grow(slots);
}

// `slots` must be a power of two, since the mask replaces a modulo. Entries are placed again from
// their stored hashes, without the entity list; they are already distinct, so no texts are
// compared.
void EntityIndex::grow(std::size_t slots) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
  const std::size_t mask = slots - 1;
  for (const Slot& slot : old) {
    if (slot.position_plus_one == 0) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].position_plus_one != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

std::optional<std::size_t> EntityIndex::find(const std::vector<Record>& entities, std::string_view type,
                                             std::string_view id) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t hash = entity_hash(type, id);
  const std::size_t mask = slots_.size() - 1;
  // Linear probing ends at the first empty slot, which exists because `add` keeps the table at
  // most half full. Texts are compared only when the full 32-bit hashes agree.
  for (std::size_t i = hash & mask; slots_[i].position_plus_one != 0; i = (i + 1) & mask) {
    if (slots_[i].hash != hash) continue;
    const Record& e = entities[slots_[i].position_plus_one - 1];
    if (e.type == type && e.id == id) return slots_[i].position_plus_one - 1;
  }
  return std::nullopt;
}

void EntityIndex::add(const std::vector<Record>& entities, std::size_t position) {
  // Grows before inserting: with 16 slots the ninth entry (18 > 16) doubles the table to 32, and
  // an empty table starts at 16.
  if (2 * (count_ + 1) > slots_.size()) grow(std::max<std::size_t>(16, 2 * slots_.size()));
  const Record& e = entities[position];
  const std::uint32_t hash = entity_hash(e.type, e.id);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].position_plus_one != 0) i = (i + 1) & mask;
  slots_[i] = {static_cast<std::uint32_t>(position + 1), hash};
  ++count_;
}

const Record* LocalSnapshot::entity(std::string_view type, std::string_view id) const {
  // Equal counts are the only sign that the index is current, so replacing or reordering entities
  // without changing their number requires `index_entities` again. The returned pointer lasts
  // until the list reallocates.
  if (indexed_count == entities.size() && indexed_count > 0) {
    const auto at = entity_index.find(entities, type, id);
    return at ? &entities[*at] : nullptr;
  }
  for (const Record& e : entities) {
    if (e.type == type && e.id == id) return &e;
  }
  return nullptr;
}

void LocalSnapshot::index_entities() {
  entity_index.clear();
  entity_index.reserve(entities.size());
  for (std::size_t i = 0; i < entities.size(); ++i) {
    // Of entities sharing type and id only the first is indexed, matching what the scan in
    // `entity` returns.
    if (!entity_index.find(entities, entities[i].type, entities[i].id)) entity_index.add(entities, i);
  }
  // Counts the whole list, duplicates included, because `entity` compares it with the list's size.
  indexed_count = entities.size();
}

int type_rank(std::string_view type) {
  for (const auto& [name, rank] : kTypeRanks) {
    if (name == type) return rank;
  }
  return kOtherTypeRank;
}

namespace {

// `entry` maps a list element to its OutputEntry, so lists of values and of pointers share this
// code. Keys (2,0), (0,1), (0,0) as rank and depth give the order 2, 1, 0.
template <class Entries, class Entry>
std::vector<std::size_t> entries_in_output_order(const Entries& entries, Entry entry) {
  // The ranks are computed once; the sort moves indices, not the records.
  struct Key {
    int rank;
    int depth;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const OutputEntry& e = entry(entries[i]);
    keys.push_back({type_rank(e.type), e.depth, i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.depth < b.depth;
  });
  std::vector<std::size_t> order;
  order.reserve(keys.size());
  for (const Key& k : keys) order.push_back(k.index);
  return order;
}

}  // namespace

std::vector<std::size_t> output_order(const std::vector<OutputEntry>& entries) {
  return entries_in_output_order(entries, [](const OutputEntry& e) -> const OutputEntry& { return e; });
}

std::vector<std::size_t> output_order(const std::vector<OutputEntry*>& entries) {
  return entries_in_output_order(entries, [](const OutputEntry* e) -> const OutputEntry& { return *e; });
}

void sort_output(std::vector<OutputEntry>& entries) {
  const std::vector<std::size_t> order = output_order(entries);
  std::vector<OutputEntry> sorted;
  sorted.reserve(entries.size());
  // The order holds each index exactly once, so no entry is moved from twice.
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

void by_submitted_at(std::vector<Json>& answers) {
  const auto key = [](const Json& v) -> const std::string* {
    if (!v.is_object()) return nullptr;
    const auto it = v.find("submittedAt");
    return it != v.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  // Testing `kb` first makes two answers without the text equivalent, as a strict weak ordering
  // demands; testing `ka` first would put each before the other.
  std::stable_sort(answers.begin(), answers.end(), [&](const Json& a, const Json& b) {
    const std::string* ka = key(a);
    const std::string* kb = key(b);
    if (!kb) return false;
    if (!ka) return true;
    return *ka < *kb;
  });
}

}  // namespace q7::migrate::local_db
