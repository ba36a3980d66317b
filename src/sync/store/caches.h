// The caches family of the store: the node's full answer per entity (`details`), the answers served
// to each interface window (`served`) and the downloaded or local contents of attachments
// (`contents`, with the wanted, gone and refused marks of the background download).
//
// Served answers are kept per interface window: `window` is the calling request's window id
// (`RequestCtx::window`), none outside any window. Windows never see each other's answers. A put
// never waits for the file: the answer is held in memory (where the reads find it) until a writer
// job writes it (`Store::write_served_marks`).
//
// `reader.caches()` reads on the reader's connection; `store.caches()` also writes: its locking
// operations on the main connection, its `_tx` ones inside the caller's transaction.
//
// Which file holds which part:
//   details.cpp    details and served answers, reads and writes
//   contents.cpp   contents of attachments and the download's marks, reads and writes
//   task_rows.cpp  `detail_texts`, the task list's read of a dictionary's answers for all parents
//   entities.cpp   `purge_caches_in_tx`, run by the purges of entities
//   view.cpp       the constructor
#pragma once
#include "sync/store/records.h"
#include "sync/store/tx.h"
#include "sync/store/view.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace q7::sync::store {

// One row of `contents`.
struct ContentRow {
  std::string attachment_id;
  std::optional<std::string> version_key;
  std::optional<std::string> blob;
  std::optional<std::int64_t> size;
  bool local = false;
  friend bool operator==(const ContentRow&, const ContentRow&) = default;
};

// An entity whose stored detail is missing or belongs to another version.
struct StaleDetail {
  std::string id;
  std::optional<std::int64_t> version;
  friend bool operator==(const StaleDetail&, const StaleDetail&) = default;
};

class CacheReads : public detail::View {
 public:
  explicit CacheReads(const Reader& reader) : View(reader) {}

  // --- Details and served answers ---------------------------------------------------------------
  // Text that is not JSON reads as none.
  Result<std::optional<Json>> detail(std::string_view entity_type, std::string_view id) const;
  // The same detail as its stored text, read through without being built (a long document's detail
  // takes ten to twenty times its text as a document): none when missing, not JSON, or null.
  Result<std::optional<std::string>> detail_text(std::string_view entity_type, std::string_view id) const;
  // The members named in `wanted` of the detail, the rest of it passed over unbuilt (a long document's
  // detail read for its order or title): none when missing, not JSON, or no object.
  Result<std::optional<Json>> detail_members(std::string_view entity_type, std::string_view id,
                                             std::span<const std::string_view> wanted) const;
  // The detail's stored text byte for byte, whatever it holds (none: no row): what
  // `Caches::put_detail_if` compares with.
  Result<std::optional<std::string>> detail_stored(std::string_view entity_type, std::string_view id) const;
  // Live, unchanged entities without unsent work whose detail is missing or of another version.
  Result<std::vector<StaleDetail>> stale_details(std::string_view entity_type, std::int64_t limit) const;
  // The texts of every cached detail of one (pseudo) type, such as all parents' answers of a by-parent
  // dictionary, in no particular order.
  Result<std::vector<std::string>> detail_texts(std::string_view entity_type) const;
  // The object last served to this window, without the own-write marker; none for other JSON.
  Result<std::optional<Json>> served(std::optional<std::string_view> window, std::string_view entity_type,
                                     std::string_view entity_id) const;
  // The answer last served to this window as the text it was kept as (with the own-write marker when
  // it has one), held in memory or read from its row; none when nothing was served. What a reader of a
  // few of its members scans instead of building it.
  Result<std::shared_ptr<const std::string>> served_answer(std::optional<std::string_view> window,
                                                           std::string_view entity_type,
                                                           std::string_view entity_id) const;
  // served() as text, read through without being built: the object's text without the own-write
  // marker; none for other JSON.
  Result<std::optional<std::string>> served_json(std::optional<std::string_view> window,
                                                 std::string_view entity_type, std::string_view entity_id) const;
  // The stored answer carries the own-write marker.
  Result<bool> served_own(std::optional<std::string_view> window, std::string_view entity_type,
                          std::string_view entity_id) const;

  // --- Contents ---------------------------------------------------------------------------------
  Result<std::optional<ContentRow>> content(std::string_view attachment_id) const;
  // The node contents held as files (not local ones), in no particular order.
  Result<std::vector<ContentRow>> downloaded_contents() const;
  Result<std::int64_t> file_copies() const;
  // Live entities of a type whose node content is not stored for their current version.
  Result<std::vector<Entity>> without_fresh_content(std::string_view entity_type) const;
  // Every blob hash still referenced by contents, unsent operations or conflict rows.
  Result<std::unordered_set<std::string>> live_blobs() const;
  Result<std::vector<std::string>> wanted_contents() const;
  Result<bool> content_gone(std::string_view attachment_id, std::optional<std::string_view> version) const;
  // A refusal of the same version less than 30 minutes ago.
  Result<bool> content_denied_at(std::string_view attachment_id, std::optional<std::string_view> version,
                                 std::int64_t now_unix_secs) const;

 private:
  // The served answer under `key`: the one held in memory, else the file's row.
  Result<std::optional<Json>> served_text(std::string_view entity_type, const std::string& key) const;

 protected:
  // The same as its text, as it was stored (none: nothing served).
  Result<std::shared_ptr<const std::string>> served_stored(std::string_view entity_type, const std::string& key) const;
};

class Caches : public CacheReads {
 public:
  explicit Caches(const Store& store);

  // --- Details ----------------------------------------------------------------------------------
  Result<void> put_detail(std::string_view entity_type, std::string_view id,
                          std::optional<std::int64_t> version, const Json& value) const;
  Result<void> put_detail_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                             std::optional<std::int64_t> version, const Json& value) const;
  // Inserts only when no row exists; true when it inserted.
  Result<bool> put_detail_absent_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                                    std::optional<std::int64_t> version, const Json& value) const;
  // The same for a value already serialized: the node's own text (checked to be JSON) or what
  // `kernel::json::dump` writes.
  Result<void> put_detail_text(std::string_view entity_type, std::string_view id,
                               std::optional<std::int64_t> version, std::string_view json_text) const;
  // The two above for a value already serialized, as put_detail_text.
  Result<void> put_detail_text_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                                  std::optional<std::int64_t> version, std::string_view json_text) const;
  Result<bool> put_detail_absent_text_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                                         std::optional<std::int64_t> version, std::string_view json_text) const;
  // Compare-and-set: writes only when the stored text is byte for byte `expected` (none: no row) and
  // the entity has no unsent operation; true when it wrote.
  Result<bool> put_detail_if(std::string_view entity_type, std::string_view id,
                             std::optional<std::string_view> expected, std::optional<std::int64_t> version,
                             const Json& value) const;
  // The same for a value already serialized (as put_detail_text), the stored text compared by its
  // SHA-256 (`kernel::sha256_hex`): the caller need not keep a long text to compare with.
  Result<bool> put_detail_text_if(std::string_view entity_type, std::string_view id,
                                  std::optional<std::string_view> expected_sha256,
                                  std::optional<std::int64_t> version, std::string_view json_text) const;
  Result<void> drop_detail(std::string_view entity_type, std::string_view id) const;
  // The cached detail inside the caller's transaction; text that is not JSON reads as none.
  Result<std::optional<Json>> detail_tx(Tx& tx, std::string_view entity_type, std::string_view id) const;
  // served_json inside the caller's transaction.
  Result<std::optional<std::string>> served_json_tx(Tx& tx, std::optional<std::string_view> window,
                                                    std::string_view entity_type, std::string_view entity_id) const;
  // The same as its text, read through without being built: none when missing, not JSON, or null.
  Result<std::optional<std::string>> detail_text_tx(Tx& tx, std::string_view entity_type, std::string_view id) const;
  Result<void> drop_detail_tx(Tx& tx, std::string_view entity_type, std::string_view id) const;

  // --- Served answers ---------------------------------------------------------------------------
  // The entity id, U+001F and the window id; the entity id alone outside any window.
  static std::string served_key(std::string_view entity_id, std::optional<std::string_view> window);
  Result<void> put_served(std::optional<std::string_view> window, std::string_view entity_type,
                          std::string_view entity_id, const Json& value) const;
  // The same, for an answer served as the JSON text it was stored as.
  Result<void> put_served_text(std::optional<std::string_view> window, std::string_view entity_type,
                               std::string_view entity_id, std::string text) const;
  // The same for a text the answer itself shares while it is sent: held and written without a copy.
  Result<void> put_served_text(std::optional<std::string_view> window, std::string_view entity_type,
                               std::string_view entity_id, std::shared_ptr<const std::string> text) const;
  // Merges `patch` into the served answer and marks it as the user's own write; nothing when this
  // window was served nothing (or no JSON object). Written as text, the answer never built.
  Result<void> put_served_own(std::optional<std::string_view> window, std::string_view entity_type,
                              std::string_view entity_id, const Json& patch) const;
  Result<void> drop_served(std::optional<std::string_view> window, std::string_view entity_type,
                           std::string_view entity_id) const;
  Result<void> drop_served_tx(Tx& tx, std::optional<std::string_view> window, std::string_view entity_type,
                              std::string_view entity_id) const;

 private:
  // Holds the served answer under `key` in memory no longer.
  void forget_served(std::string_view entity_type, const std::string& key) const;

 public:

  // --- Contents ---------------------------------------------------------------------------------
  Result<void> put_content_tx(Tx& tx, std::string_view attachment_id,
                              std::optional<std::string_view> version_key, std::string_view blob,
                              std::int64_t size, bool local) const;
  Result<void> touch_content(std::string_view attachment_id) const;
  // The node's content of an attachment: inserted, or replacing a row that is not a local edit.
  Result<void> put_node_content(std::string_view attachment_id, std::optional<std::string_view> version_key,
                                std::string_view blob, std::int64_t size) const;
  Result<void> want_content(std::string_view attachment_id) const;
  Result<void> unwant_content(std::string_view attachment_id) const;
  Result<void> mark_content_gone(std::string_view attachment_id, std::optional<std::string_view> version) const;
  Result<void> mark_content_denied_at(std::string_view attachment_id, std::optional<std::string_view> version,
                                      std::int64_t unix_secs) const;
};

// Deletes the details, the served answers and the non-local contents of the ids that `select_ids`
// (a constant SELECT with one parameter ?1) selects.
Result<void> purge_caches_in_tx(Tx& tx, std::string_view select_ids, std::string_view param);

}  // namespace q7::sync::store
