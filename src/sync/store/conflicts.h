// Conflict rows and what a resolution does: a queued local change that could not simply be sent
// because the node changed or deleted the entity, or access to it was lost. Offers:
//  - the records `Conflict` (one row of `conflicts`), `ConflictKind`, `Resolution`, `Resolved` and the
//    row reader `conflict_row`;
//  - the texts that the queue, the settling of operations, the resolution and the conflict sheet share
//    (node member names, HTML to plain text, the draft of a recorded write, display and copy names);
//  - the resolution steps that run inside the resolve transaction (`..._tx`): the private copy of one
//    side, the tests that decide whether a copy is needed, and bringing the node's version back.
//  - the view: `reader.conflicts()` lists on the reader's connection; `store.conflicts()` also
//    records, reopens, prunes and resolves, each in a transaction of its own.
//
// Which file holds which part:
//   conflict_records.cpp  the records' texts, the choices per kind and `conflict_row`
//   conflict_text.cpp     the shared texts and the copy names
//   conflict_steps.cpp    the resolution steps (`enqueue_copy_as_tx` … `keep_server_data_tx`)
//   conflicts.cpp         the view: `ConflictReads` and `Conflicts`
//   view.cpp              the constructor
#pragma once
#include "kernel/json.h"
#include "sync/store/records.h"
#include "sync/store/tx.h"
#include "sync/store/view.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::sync::store {

class Store;
struct CopyPolicy;

// --- Records --------------------------------------------------------------------------------------

// The order gives the value.
enum class ConflictKind : std::uint8_t {
  BothEdited,       // changed here and on the node
  DeletedOnServer,  // deleted on the node, edited here
  EditedOnServer,   // deleted here, changed on the node meanwhile
  AccessLost,       // access withdrawn while local edits were unsent
};

// "both_edited", "deleted_on_server", "edited_on_server", "access_lost": the column text and JSON.
std::string_view kind_text(ConflictKind kind);
// "BothEdited", ...: the form written into log fields.
std::string_view kind_debug(ConflictKind kind);
// The three known texts give their kind; every other text is both_edited.
ConflictKind parse_kind(std::string_view text);
void to_json(Json& j, ConflictKind kind);

enum class Resolution : std::uint8_t { KeepMine, KeepServer, KeepBoth };

// "keep_mine", "keep_server", "keep_both": what the interface sends and the sheet's keys.
std::string_view resolution_json(Resolution r);
// "KeepMine", "KeepServer", "KeepBoth": the text the resolve step writes into the column.
std::string_view resolution_text(Resolution r);
// The JSON strings only; anything else is none.
std::optional<Resolution> parse_resolution(std::string_view text);
void to_json(Json& j, Resolution r);

// The resolutions offered for a kind, in the order the interface shows them.
std::vector<Resolution> choices_for(ConflictKind kind);

// One row of `conflicts`.
struct Conflict {
  std::int64_t id = 0;
  std::optional<std::int64_t> op_seq;
  std::string entity_type;
  std::string entity_id;
  ConflictKind kind = ConflictKind::BothEdited;
  std::optional<Json> local_data;
  std::optional<std::string> local_blob;
  std::optional<std::int64_t> server_version;
  std::optional<Json> server_data;
  std::optional<std::string> server_blob;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> resolved_at;
  std::optional<std::string> resolution;
  std::vector<Resolution> choices;
};

// What a resolution did: the operation id it queued (re-queued, or the copy's creation), and the id
// and name of the copy it made. All empty when nothing was done.
struct Resolved {
  std::optional<std::string> op_id;
  std::optional<std::string> copy;
  std::optional<std::string> copy_name;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

// Reads a row of "SELECT * FROM conflicts ..." by column name. JSON columns that are NULL or not JSON
// read as absent; only a NULL or wrongly typed required column fails.
kernel::db::Result<Conflict> conflict_row(const kernel::db::Row& row);

// --- The view -------------------------------------------------------------------------------------

class ConflictReads : public detail::View {
 public:
  explicit ConflictReads(const Reader& reader) : View(reader) {}

  // Open conflicts in id order; resolved ones too when `all`.
  Result<std::vector<Conflict>> list(bool all) const;
  // The entity has an open conflict of kind access_lost.
  Result<bool> access_lost(std::string_view entity_id) const;
};

class Conflicts : public ConflictReads {
 public:
  explicit Conflicts(const Store& store);

  // Parks `op` in state conflict with a new open conflict row (local side: the entity row's data and
  // the operation's blob, else that of a later unsent CONTENT of the entity); while the operation
  // already has an open conflict, only the server-side values given replace the stored ones.
  // Returns the conflict id.
  Result<std::int64_t> record_conflict(const Op& op, std::optional<std::int64_t> server_version,
                                       const std::optional<Json>& server_data,
                                       std::optional<std::string_view> server_blob, ConflictKind kind) const;
  // Deletes conflicts resolved more than 30 days ago; returns the rows deleted.
  Result<std::int64_t> prune_conflicts() const;
  // Closes an open conflict as "Reopened" and sends its operation (when still in conflict) back to
  // the queue; nothing for an unknown or resolved id.
  Result<void> reopen_conflict(std::int64_t id) const;
  // Gives up failed operations (all, or the one `seq`): every pending and failed operation of their
  // entities is done, and the entity goes back to the node's copy unless another of its operations is
  // on its way or in conflict. Returns how many failed operations were listed.
  Result<std::int64_t> discard_failed(std::optional<std::int64_t> seq) const;
  // Applies a chosen resolution to the queue and the entity and closes the conflict, all in one
  // transaction. NotFound "конфликт {id}" for an unknown id, BadRequest for a choice the kind does
  // not offer; an already resolved conflict gives an empty result. A private copy is made as
  // `policy` says (the program's: `conflict::copy_policy()`).
  Result<Resolved> resolve_conflict_ex(std::int64_t id, Resolution resolution, const CopyPolicy& policy) const;
  // `record_conflict` inside the caller's transaction.
  Result<std::int64_t> record_conflict_tx(Tx& tx, const Op& op, std::optional<std::int64_t> server_version,
                                          const std::optional<Json>& server_data,
                                          std::optional<std::string_view> server_blob, ConflictKind kind) const;
  // The node's file of a conflict, once downloaded.
  Result<void> set_conflict_server_blob(std::int64_t conflict_id, std::string_view blob) const;
};

// --- Shared helpers -------------------------------------------------------------------------------

// The member name under which the node keeps a local member: "newText" of a COMMENT (type compared
// without regard to ASCII case) is "text"; every other name is unchanged.
std::string server_key(std::string_view entity_type, std::string_view key);

// Cuts tags ("<" up to and including the next ">") out of an HTML text and trims Unicode white space
// at both ends; a text without "<" comes back unchanged. Character references stay as they are.
std::string html_to_plain(std::string_view html);

// The plain text of the draft that a recorded write carries: its body's "draftPlain", else the plain
// form of the first string among "draftContent", "content", "contentText".
std::optional<std::string> op_text(const Op& op);

// A recorded write to a path (query cut off) that ends with "/draftContent".
bool is_draft_write(const Op& op);

// The first string among "originalFileName", "name", "title", "fileName" of an object.
std::optional<std::string> display_name(const Json& value);

// --- Copy names -----------------------------------------------------------------------------------

// `name` with " (мой компьютер, YYYY-MM-DD HH-MM)" before a short extension (at most 8 bytes from
// its last dot, the dot not first) or at the end; `local` is a broken-down local time.
std::string copy_name_at(std::string_view name, const std::tm& local);
// copy_name_at at the current local time (the C library's time zone, TZ).
std::string copy_name(std::string_view name);
// The same at the current time with the label " (с сервера, " in the new suffix.
std::string copy_name_server(std::string_view name);

using NameFn = std::string (*)(std::string_view);

// --- Resolution steps (inside the store's resolve transaction; none commits) ----------------------

// Which members a private copy of one side keeps, and in what form (sync/conflict/copy.h): the
// resolution builds the copy around these two steps, in its own transaction.
struct CopyPolicy {
  // First: folds into the copied side what a recorded write carried (`op` may be none).
  void (*fold)(Json& base, const Op* op, std::string_view entity_type);
  // Last, once the parent is settled: the copy's members as they go out, names through `name`.
  void (*finish)(Json& base, const Conflict& c, const std::optional<std::string>& workspace_id, NameFn name);
};

// A private copy made by a resolution.
struct ConflictCopy {
  std::string op_id;  // the queued creation's operation id, else the copy id
  std::string id;
  std::optional<std::string> name;
};

// Writes a private copy of the conflict's local side (else its server side) as a new local entity
// named through `name_fn`, and queues its creation and, with a local blob, its content.
Result<ConflictCopy> enqueue_copy_as_tx(Tx& tx, const Store& store, const Conflict& c, const Op* op,
                                        NameFn name_fn, const CopyPolicy& policy);

// The private copy of the node's version, carrying the node's text, for a keep-mine resolution.
Result<ConflictCopy> copy_server_version_tx(Tx& tx, const Store& store, const Conflict& c, std::string_view html,
                                            std::string_view plain, const CopyPolicy& policy);

// A draft write whose own text the node's text does not contain (white space ignored).
bool own_draft_not_on_server(const Conflict& c, const Op& op);

// The node's HTML and plain text when that text is not contained in the operation's own text (white
// space ignored); none otherwise.
std::optional<std::pair<std::string, std::string>> server_text_not_in_mine(const Conflict& c,
                                                                           const Op& op);

// Brings the node's version back into the entity row, its content record and details, or removes the
// local entity when the node deleted it (or access went without a node copy).
Result<void> take_server_version_tx(Tx& tx, const Store& store, const Conflict& c);

// Records `server` as the entity's last known node copy: merged over the stored copy's own members
// when one is stored, else taken whole.
Result<void> keep_server_data_tx(Tx& tx, const Conflict& c, const Json& server);

}  // namespace q7::sync::store
