// The vocabulary of the local store: the two records read from rows of `sync.db` (`Entity` from
// `entities`, `Op` from the operation queue `ops`), the kinds and states of queued operations, and the
// small helpers every write path uses (new local ids, the clock, display names, the shallow JSON
// merge, the meta upsert, the read of an entity's last known node copy).
#pragma once
#include "kernel/db.h"
#include "kernel/json.h"
#include "sync/error/error.h"
#include "sync/store/tx.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace q7::sync::store {

using kernel::json::Json;

template <class T>
using Result = std::expected<T, Error>;

// The kind of a queued operation; stored (and written to JSON) as its upper-case text.
class Operation {
 public:
  enum Value : std::uint8_t { Create, Update, Delete, Content, Http };

  constexpr Operation(Value v) : value_(v) {}  // NOLINT: a value is an operation

  // Exact, case-sensitive; anything else is BadRequest "неизвестная операция {}".
  static Result<Operation> parse(std::string_view text);

  constexpr Value value() const { return value_; }
  // "CREATE", "UPDATE", "DELETE", "CONTENT", "HTTP".
  std::string_view text() const;
  friend constexpr bool operator==(Operation a, Operation b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

// The state of a queued operation; stored (and written to JSON) as its lower-case text.
enum class OpState : std::uint8_t { Pending, Inflight, Done, Conflict, Failed };

// "done", "inflight", "conflict", "failed" give those states; every other text is pending.
OpState parse_op_state(std::string_view text);
std::string_view op_state_text(OpState state);

void to_json(Json& j, Operation op);
void to_json(Json& j, OpState state);

// One row of `entities` as the rest of the program sees it.
struct Entity {
  std::string entity_type;
  std::string id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> parent_id;
  std::optional<std::int64_t> version;
  Json data;
  bool deleted = false;
  bool local_dirty = false;
};

// An entity whose data is already text (compact, keys in ascending byte order: what
// `kernel::json::dump` writes) and whose lower-cased name was taken as `entity_name` takes it; for
// bulk writers that keep texts rather than JSON trees. The views must outlive the call.
struct EntityText {
  std::string_view entity_type;
  std::string_view id;
  std::optional<std::string_view> workspace_id;
  std::optional<std::string_view> parent_id;
  std::optional<std::string_view> name_lc;
  std::optional<std::int64_t> version;
  std::string_view data;
  bool deleted = false;

  // The text form of `entity`: its members borrowed, with its data already written as `data`.
  static EntityText of(const Entity& entity, std::string_view data, const std::optional<std::string>& name_lc);
};

// One row of `ops`.
struct Op {
  std::int64_t seq = 0;
  std::string op_id;
  std::string entity_type;
  std::string entity_id;
  Operation operation = Operation::Update;
  std::optional<Json> data;
  std::optional<std::int64_t> base_version;
  std::optional<std::string> blob;
  std::optional<std::string> workspace_id;
  OpState state = OpState::Pending;
  std::int64_t attempts = 0;
  std::int64_t next_try_at = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> transfer;
  std::int64_t created_at = 0;
  std::optional<std::string> device_id;
};

// Row readers: columns are read by name, so any column order and SELECT * work. A missing column or a
// wrong storage class fails the read; unreadable JSON does not (an entity's data becomes null).
kernel::db::Result<Entity> entity_from_row(const kernel::db::Row& row);
// Lenient about texts: an unknown operation reads as UPDATE, an unknown state as pending, and data
// that is not JSON as absent.
kernel::db::Result<Op> op_row(const kernel::db::Row& row);
// The `data` column of `ops`: NULL and text that is not JSON give none.
std::optional<Json> read_op_data(const std::optional<std::string>& text);
// `op_row` for the roads that send, settle or list operations: a recorded write's data is read
// without its "before" (the state its check compares with, which an operation stored by an earlier
// version holds as the whole detail); the check reads that member on its own (`before_members`).
kernel::db::Result<Op> op_row_lean(const kernel::db::Row& row);
// `read_op_data` as `op_row_lean` reads it.
std::optional<Json> read_op_data_lean(Operation operation, const std::optional<std::string>& text);
// The members named in `wanted` of the "before" of a recorded write's data text (an object of them;
// the whole value when it is not an object); none when it is missing, null or not JSON.
std::optional<Json> before_members_of(std::string_view data_text, std::span<const std::string> wanted);

// A new id for an entity created here: a random version-4 UUID, lower-case hyphenated.
std::string new_local_id();
// Wall clock in Unix milliseconds (0 before 1970); every time stamp written to `sync.db`.
std::int64_t now_ms();
// The same clock in whole seconds.
std::int64_t now_secs();

// The lower-cased display name that fills `name_lc`: the first string among "name", "title",
// "originalFileName", "fileName" of an object; none otherwise.
std::optional<std::string> entity_name(const Json& data);

// Shallow merge: with two objects, every member of the patch replaces the target's (null included,
// nested objects whole); otherwise the target becomes a copy of the patch.
void merge_json(Json& target, const Json& patch);

// Upsert of one meta key inside the caller's transaction.
Result<void> set_meta_tx(Tx& tx, std::string_view key, std::string_view value);

// The node's last known copy of an entity; no row, NULL and text that is not JSON give none.
Result<std::optional<Json>> server_data_tx(Tx& tx, std::string_view entity_type, std::string_view id);

// True for DiskFull, and for a database error from the shared-memory file of the write-ahead log
// (its open, growth or mapping failed: what a full disk does to it).
bool is_disk_full_error(const Error& e);

}  // namespace q7::sync::store
