/*
 * Turns database rows into entity and queued-operation records, and reads or trims the JSON stored
 * beside them. An operation row goes through `op_row_unparsed`, which fills the typed fields and
 * hands the JSON text back raw; `op_row` then parses that text whole, while `op_row_lean` drops
 * the "before" member of HTTP operations. `before_members_of` serves callers that need just a few
 * values from that member. Helpers ending in `_on` take a connection, and their `_tx` forms run
 * the same statement on the connection of an open transaction.
 */
#include "sync/store/records.h"
#include "sync/store/sql.h"

#include "kernel/json_scan.h"
#include "kernel/text.h"
#include "kernel/time.h"
#include "kernel/uuid.h"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace q7::sync::store {
namespace db = kernel::db;

namespace {

// The position of each text is its enum value: `parse` casts the index to `Value` and `text`
// indexes back with it. Reordering the list or the enumerators alone would make stored operations
// read as different ones.
constexpr std::array<std::string_view, 5> kOperationTexts = {"CREATE", "UPDATE", "DELETE", "CONTENT", "HTTP"};
constexpr std::array<std::string_view, 5> kStateTexts = {"pending", "inflight", "done", "conflict", "failed"};
constexpr std::string_view kBeforeMember = "before";


}  // namespace

// Matching is exact and case-sensitive: "UPDATE" is found at index 1 and becomes the value 1,
// while "update" gives a BadRequest.
Result<Operation> Operation::parse(std::string_view text) {
  for (std::size_t i = 0; i < kOperationTexts.size(); ++i) {
    if (kOperationTexts[i] == text) return Operation(static_cast<Value>(i));
  }
  return std::unexpected(Error(error::BadRequest{fmt::format("неизвестная операция {}", text)}));
}

std::string_view Operation::text() const {
  return kOperationTexts[value_];
}

// Unknown text is not an error here: it falls through to Pending, as does "pending" itself.
OpState parse_op_state(std::string_view text) {
  if (text == "done") return OpState::Done;
  if (text == "inflight") return OpState::Inflight;
  if (text == "conflict") return OpState::Conflict;
  if (text == "failed") return OpState::Failed;
  return OpState::Pending;
}

// The state indexes the table with no range check, so it must be a declared enumerator, and
// `kStateTexts` must keep the enumerators' order.
std::string_view op_state_text(OpState state) {
  return kStateTexts[static_cast<std::size_t>(state)];
}

void to_json(Json& j, Operation op) {
  j = std::string(op.text());
}
void to_json(Json& j, OpState state) {
  j = std::string(op_state_text(state));
}

db::Result<Entity> entity_from_row(const db::Row& row) {
  Entity e;
  auto data = row.get<std::string_view>("data");
  if (!data) return std::unexpected(std::move(data.error()));
  // Text that does not parse leaves `e.data` at its default and the row is still returned; a
  // column that cannot be read fails the whole entity.
  if (auto parsed = kernel::json::parse(*data)) e.data = std::move(*parsed);
  auto type = row.get<std::string>("entity_type");
  if (!type) return std::unexpected(std::move(type.error()));
  e.entity_type = std::move(*type);
  auto id = row.get<std::string>("id");
  if (!id) return std::unexpected(std::move(id.error()));
  e.id = std::move(*id);
  auto ws = row.get<std::optional<std::string>>("workspace_id");
  if (!ws) return std::unexpected(std::move(ws.error()));
  e.workspace_id = std::move(*ws);
  auto parent = row.get<std::optional<std::string>>("parent_id");
  if (!parent) return std::unexpected(std::move(parent.error()));
  e.parent_id = std::move(*parent);
  auto version = row.get<std::optional<std::int64_t>>("version");
  if (!version) return std::unexpected(std::move(version.error()));
  e.version = *version;
  auto deleted = row.get<bool>("deleted");
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  e.deleted = *deleted;
  auto dirty = row.get<bool>("local_dirty");
  if (!dirty) return std::unexpected(std::move(dirty.error()));
  e.local_dirty = *dirty;
  return e;
}

// Absent text and malformed text both come back as nullopt, so a caller cannot tell them apart.
std::optional<Json> read_op_data(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = kernel::json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

namespace {

// The columns `op_row` reads, in the order their errors are reported.
enum OpColumn : std::size_t {
  kData,
  kOperation,
  kState,
  kSeq,
  kOpId,
  kEntityType,
  kEntityId,
  kBaseVersion,
  kBlob,
  kWorkspaceId,
  kAttempts,
  kNextTryAt,
  kLastError,
  kTransfer,
  kCreatedAt,
  kDeviceId,
  kOpColumns
};
// Names stand in `OpColumn` order, because `at` and this array are indexed by the same enumerator.
// A new column needs an enumerator, a name at the same place and a `read` call in
// `op_row_unparsed`.
constexpr std::array<std::string_view, kOpColumns> kOpColumnNames = {
    "data",       "operation",    "state",      "seq",          "op_id",    "entity_type",
    "entity_id",  "base_version", "blob",       "workspace_id", "attempts", "next_try_at",
    "last_error", "transfer",     "created_at", "device_id"};

// Reads one column into `out`, keeping the first error. A column the row lacks is the error reading it
// by name gives.
template <class T>
bool read(const db::Row& row, const std::array<int, kOpColumns>& at, OpColumn column, T& out,
          std::optional<db::DbError>& err) {
  // After the first failure later calls do nothing, which lets `op_row_unparsed` list its reads
  // flat and test `err` once at the end.
  if (err) return false;
  auto v = at[column] < 0 ? row.get<T>(kOpColumnNames[column]) : row.get<T>(at[column]);
  if (!v) {
    err = std::move(v.error());
    return false;
  }
  out = std::move(*v);
  return true;
}

}  // namespace

// `op.data` is left unset; the raw text goes out through `data` so the caller can choose how to
// parse it once the operation is known.
db::Result<Op> op_row_unparsed(const db::Row& row, std::optional<std::string>& data) {
  // Every queue read comes through here: the columns are found in one pass over the row's names
  // instead of one pass per column.
  std::array<int, kOpColumns> at;
  at.fill(-1);
  const int count = row.column_count();
  for (int i = 0; i < count; ++i) {
    const std::string_view name = row.column_name(i);
    for (std::size_t c = 0; c < kOpColumns; ++c) {
      // When a result has two columns of the same name, the leftmost wins, since a filled slot is
      // not overwritten.
      if (at[c] < 0 && kOpColumnNames[c] == name) {
        at[c] = i;
        break;
      }
    }
  }
  Op op;
  std::optional<db::DbError> err;
  std::string operation;
  std::string state;
  read(row, at, kData, data, err);
  read(row, at, kOperation, operation, err);
  read(row, at, kState, state, err);
  read(row, at, kSeq, op.seq, err);
  read(row, at, kOpId, op.op_id, err);
  read(row, at, kEntityType, op.entity_type, err);
  read(row, at, kEntityId, op.entity_id, err);
  read(row, at, kBaseVersion, op.base_version, err);
  read(row, at, kBlob, op.blob, err);
  read(row, at, kWorkspaceId, op.workspace_id, err);
  read(row, at, kAttempts, op.attempts, err);
  read(row, at, kNextTryAt, op.next_try_at, err);
  read(row, at, kLastError, op.last_error, err);
  read(row, at, kTransfer, op.transfer, err);
  read(row, at, kCreatedAt, op.created_at, err);
  read(row, at, kDeviceId, op.device_id, err);
  // This check must precede the decoding below: after a failed read `operation` and `state` may be
  // empty, and would pass for Update and Pending.
  if (err) return std::unexpected(std::move(*err));
  auto parsed = Operation::parse(operation);
  // An operation text that is not in the table is taken as Update instead of failing the row.
  op.operation = parsed ? *parsed : Operation::Update;
  op.state = parse_op_state(state);
  return op;
}

db::Result<Op> op_row(const db::Row& row) {
  std::optional<std::string> data;
  auto op = op_row_unparsed(row, data);
  if (op) op->data = read_op_data(data);
  return op;
}

std::optional<Json> read_op_data_lean(Operation operation, const std::optional<std::string>& text) {
  if (operation != Operation::Http || !text) return read_op_data(text);
  // The text without the member is made first: the member is never built.
  if (auto without = kernel::json::without_compact_member(*text, kBeforeMember)) {
    auto parsed = kernel::json::parse(*without);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
  // Fallback when the text could not be cut: parse it whole, then erase the member. Data that is
  // not an object is returned as it is.
  auto data = read_op_data(text);
  if (data && data->is_object()) data->erase(std::string(kBeforeMember));
  return data;
}

// Returns nullopt when "before" is absent or null, and the value whole when it is not an object.
// Otherwise the result holds just the wanted members that exist: on the full parse,
// {"name":"a","size":3} with wanted "size" and "tag" gives {"size":3}. An object with no wanted
// member gives an empty object, not nullopt.
std::optional<Json> before_members_of(std::string_view data_text, std::span<const std::string> wanted) {
  namespace json = kernel::json;
  const std::string_view names[] = {kBeforeMember};
  std::optional<std::string_view> found[1];
  std::string_view before_text;
  if (json::compact_member_texts(data_text, names, found)) {
    if (!found[0]) return std::nullopt;
    before_text = *found[0];
  } else {
    // Not in the compact form this program writes: the data is read whole, as it always was.
    auto data = json::parse(data_text);
    if (!data || !data->is_object()) return std::nullopt;
    const Json* before = json::find(*data, kBeforeMember);
    if (!before || before->is_null()) return std::nullopt;
    if (!before->is_object()) return *before;
    Json out = Json::object();
    for (const auto& name : wanted) {
      if (const Json* v = json::find(*before, name)) out[name] = *v;
    }
    return out;
  }
  if (before_text == "null") return std::nullopt;
  // The empty test comes first because `front()` on an empty view is undefined.
  if (before_text.empty() || before_text.front() != '{') {
    auto value = json::parse(before_text);
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  // The views borrow the strings in `wanted`, which outlive this call.
  std::vector<std::string_view> views(wanted.begin(), wanted.end());
  if (auto members = json::compact_members(before_text, views)) return members;
  // Just the member's own text is parsed here, not the whole data. Text that starts with '{' and
  // parses is an object, so no type check is needed before `find`.
  auto value = json::parse(before_text);
  if (!value) return std::nullopt;
  Json out = Json::object();
  for (const auto& name : wanted) {
    if (const Json* v = json::find(*value, name)) out[name] = *v;
  }
  return out;
}

db::Result<Op> op_row_lean(const db::Row& row) {
  std::optional<std::string> data;
  auto op = op_row_unparsed(row, data);
  // An unknown operation has already become Update, so its data keeps the "before" member.
  if (op) op->data = read_op_data_lean(op->operation, data);
  return op;
}

std::string new_local_id() {
  return kernel::new_uuid_v4();
}

std::int64_t now_ms() {
  return kernel::now_ms();
}

std::int64_t now_secs() {
  return kernel::unix_seconds_now();
}

// The first key that yields a string wins, in the order listed, and the result is lower-cased:
// {"title":"Plan","fileName":"A.txt"} gives "plan".
std::optional<std::string> entity_name(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  for (std::string_view key : {"name", "title", "originalFileName", "fileName"}) {
    if (auto s = kernel::json::get_str(data, key)) return kernel::text::to_lower(*s);
  }
  return std::nullopt;
}

// The merge is shallow: {"a":1,"b":{"x":1}} patched with {"b":{"y":2}} becomes
// {"a":1,"b":{"y":2}}. A null in the patch is stored, not treated as a removal. If either side is
// not an object, the patch replaces the target entirely.
void merge_json(Json& target, const Json& patch) {
  if (target.is_object() && patch.is_object()) {
    for (const auto& [key, value] : patch.items()) target[key] = value;
    return;
  }
  target = patch;
}

Result<void> set_meta_on(db::Connection& conn, std::string_view key, std::string_view value) {
  auto done = conn.execute(detail::kUpsertMeta, key, value);
  if (!done) return std::unexpected(Error::from_db(std::move(done.error())));
  return {};
}

// A missing row, a NULL column and unparsable text all give an empty optional; an error means the
// query itself failed.
Result<std::optional<Json>> server_data_on(db::Connection& conn, std::string_view entity_type,
                                           std::string_view id) {
  auto text = conn.query_one<std::optional<std::string>>(detail::kSelectServerData, entity_type, id);
  if (!text) {
    // `query_one` reports a missing row as an error, so that case is separated before the rest are
    // passed on.
    if (text.error().is_no_row()) return std::optional<Json>{};
    return std::unexpected(Error::from_db(std::move(text.error())));
  }
  if (!*text) return std::optional<Json>{};
  auto parsed = kernel::json::parse(**text);
  if (!parsed) return std::optional<Json>{};
  return std::optional<Json>(std::move(*parsed));
}

Result<void> set_meta_tx(Tx& tx, std::string_view key, std::string_view value) {
  return set_meta_on(detail::conn(tx), key, value);
}

Result<std::optional<Json>> server_data_tx(Tx& tx, std::string_view entity_type, std::string_view id) {
  return server_data_on(detail::conn(tx), entity_type, id);
}

// A database error counts only if it is a shared-memory failure; other database errors return
// false.
bool is_disk_full_error(const Error& e) {
  if (e.is<error::DiskFull>()) return true;
  if (const auto* d = e.get<error::Db>()) return d->error.is_shm_failure();
  return false;
}

}  // namespace q7::sync::store
