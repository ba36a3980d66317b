// Queue writes: a local change of one entity and the operation that carries it to the node, recorded
// together in one transaction, with the folding of changes into unsent operations; also a comment's
// never-sent test and the device of an operation taken over from the earlier product.
#include "kernel/http.h"
#include "kernel/json.h"
#include "kernel/json_scan.h"
#include "kernel/optional_view.h"
#include "kernel/text.h"
#include "kernel/time.h"
#include "sync/store/reader_access.h"
#include "sync/store/conflicts.h"
#include "sync/store/limits.h"
#include "sync/store/queue.h"
#include "sync/store/sendable.h"
#include "sync/store/sql.h"
#include "sync/store/task_index.h"
#include "sync/store/title_name.h"

#include <fmt/format.h>

namespace q7::sync::store {

namespace {
constexpr std::string_view kSelectOpById = "SELECT * FROM ops WHERE op_id=?1";
}  // namespace

Result<Enqueued> Queue::enqueue(Change change) const {
  return store().with_tx([&](Tx& tx) { return enqueue_tx(tx, std::move(change)); });
}

Result<std::optional<Op>> op_by_id_on(kernel::db::Connection& conn, std::string_view op_id) {
  auto st = conn.prepare(kSelectOpById);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  return detail::lift_optional(st->query_row(op_row, op_id));
}

Result<std::optional<Op>> Queue::op_by_id_tx(Tx& tx, std::string_view op_id) {
  return op_by_id_on(detail::conn(tx), op_id);
}

}  // namespace q7::sync::store

namespace q7::sync::store {

namespace db = kernel::db;
namespace json = kernel::json;
using detail::lift;
using detail::lift_changed;
using detail::lift_optional;

namespace {

// --- Statements -----------------------------------------------------------------------------------

constexpr std::string_view kUpsertCreated =
    "INSERT INTO entities(entity_type,id,workspace_id,parent_id,name_lc,version,data,deleted,local_dirty,"
    "updated_at) "
    "VALUES(?1,?2,?3,?4,?5,NULL,?6,0,1,?7) "
    "ON CONFLICT(entity_type,id) DO UPDATE SET data=?6, name_lc=?5, parent_id=?4, local_dirty=1, deleted=0, "
    "updated_at=?7";
constexpr std::string_view kUpdateEdited =
    "UPDATE entities SET data=?3, name_lc=?4, parent_id=?5, local_dirty=1, updated_at=?6 "
    "WHERE entity_type=?1 AND id=?2";
constexpr std::string_view kMarkDeleted =
    "UPDATE entities SET deleted=1, local_dirty=1, updated_at=?3 WHERE entity_type=?1 AND id=?2";
constexpr std::string_view kMarkChanged =
    "UPDATE entities SET local_dirty=1, updated_at=?3 WHERE entity_type=?1 AND id=?2";
constexpr std::string_view kSelectData = "SELECT data FROM entities WHERE entity_type=?1 AND id=?2";
constexpr std::string_view kMarkChangedWithData =
    "UPDATE entities SET local_dirty=1, updated_at=?3, data=?4 WHERE entity_type=?1 AND id=?2";
constexpr std::string_view kUpdateDetail =
    "UPDATE details SET json=?3, task_members=?4 WHERE entity_type=?1 AND id=?2";

constexpr std::string_view kInsertOp =
    "INSERT INTO ops(op_id,entity_type,entity_id,operation,data,base_version,blob,workspace_id,created_at) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)";
constexpr std::string_view kInsertDoneOp =
    "INSERT INTO ops(op_id,entity_type,entity_id,operation,data,base_version,blob,workspace_id,created_at,"
    "state) "
    "VALUES(?1,?2,?3,?4,NULL,NULL,NULL,?5,?6,'done')";
constexpr std::string_view kSelectUnsent =
    "SELECT * FROM ops WHERE entity_type=?1 AND entity_id=?2 AND state<>'done' ORDER BY seq DESC";
constexpr std::string_view kSelectNewestUnsent =
    "SELECT * FROM ops WHERE entity_type=?1 AND entity_id=?2 AND state<>'done' ORDER BY seq DESC LIMIT 1";
constexpr std::string_view kUpdateOpData = "UPDATE ops SET data=?2, blob=coalesce(?3, blob) WHERE seq=?1";
// The edit stays in the deletion's data (the node reads the entity's own data with a deletion), so
// that a restore before anything was sent can give it back.
constexpr std::string_view kTurnIntoDelete =
    "UPDATE ops SET operation='DELETE', data=coalesce(?2, data), blob=NULL WHERE seq=?1";
constexpr std::string_view kTurnBackIntoUpdate = "UPDATE ops SET operation='UPDATE' WHERE seq=?1";

constexpr std::string_view kCountTried =
    "SELECT count(*) FROM ops WHERE entity_type=?1 AND entity_id=?2 AND state<>'done' "
    "AND (attempts>0 OR state<>'pending')";
constexpr std::string_view kDeletePendingOps =
    "DELETE FROM ops WHERE entity_type=?1 AND entity_id=?2 AND state='pending'";
// Children of any type; access rows are left to their own purge, which has its own rules.
constexpr std::string_view kQueueWriteSelectChildren =
    "SELECT entity_type, id FROM entities WHERE parent_id=?1 AND entity_type NOT IN ('ROLE','PERMISSION')";

constexpr std::string_view kNeverSent =
    "SELECT EXISTS(SELECT 1 FROM ops WHERE entity_type='COMMENT' AND entity_id=?1 AND operation='CREATE' "
    "AND state='pending' AND attempts=0)";
constexpr std::string_view kSetDevice = "UPDATE ops SET device_id=?2 WHERE seq=?1";

constexpr std::string_view kBlobNeeded = "для содержимого нужен блоб";
constexpr std::string_view kMentionsPath = "/v1/comments/{}";

// --- Small steps ----------------------------------------------------------------------------------

std::optional<std::string> text_of(const std::optional<Json>& data) {
  if (!data) return std::nullopt;
  return json::dump(*data);
}

// Counts the bytes of a dump without keeping them.
class DumpSize final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++bytes; }
  void write_characters(const char*, std::size_t length) override { bytes += length; }
  std::size_t bytes = 0;
};

// A payload's text as json::dump writes it, made in a buffer of its final size: its length is
// counted first, because a growing buffer holds, for a moment, the old and the new buffer at once,
// which for a large payload is most of its size again.
std::string payload_text(const Json& data) {
  using Serializer = nlohmann::detail::serializer<Json>;
  try {
    auto size = std::make_shared<DumpSize>();
    Serializer(size, ' ', Json::error_handler_t::replace).dump(data, false, false, 0);
    std::string text;
    text.reserve(size->bytes);
    Serializer(nlohmann::detail::output_adapter<char>(text), ' ', Json::error_handler_t::replace)
        .dump(data, false, false, 0);
    return text;
  } catch (const std::exception&) {
    return json::dump(data);
  }
}

// Runs `sql` once with `args` bound to ?1.. and `text` bound to ?`text_index` in place: SQLite reads
// it while the row is written, so a large payload is not copied into the statement as well. `text`
// outlives the statement, which ends here; its place in `args` holds nullptr.
template <class... A>
Result<void> run_with_text(Tx& tx, std::string_view sql, int text_index, const std::optional<std::string>& text,
                           const A&... args) {
  auto& conn = detail::conn(tx);
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  if (auto ok = st->bind_all(args...); !ok) return std::unexpected(Error::from_db(std::move(ok.error())));
  if (text) {
    const int rc =
        sqlite3_bind_text64(st->raw(), text_index, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(Error::from_db(db::DbError::from_db(conn.raw(), rc)));
  }
  if (auto done = st->step(); !done) return std::unexpected(Error::from_db(std::move(done.error())));
  return {};
}

Result<std::int64_t> queue_write_run(Tx& tx, std::string_view sql, const auto&... args) {
  return detail::run(detail::conn(tx), sql, args...);
}
Result<void> run_void(Tx& tx, std::string_view sql, const auto&... args) {
  return detail::run_void(detail::conn(tx), sql, args...);
}
// A stored JSON text by key, for the writes that change one member: none without a row.
Result<std::optional<std::string>> stored_text(Tx& tx, std::string_view sql, std::string_view type,
                                               std::string_view id) {
  return detail::maybe<std::string>(detail::conn(tx), sql, type, id);
}

// --- The entity write -----------------------------------------------------------------------------

// The entity row of a creation. The payload's text is made once, here, for this row and the queue's
// row (`text`), and the parsed payload is let go before either row is written: a large creation is
// held as its text and the row SQLite builds from it, not also as parsed JSON.
Result<void> write_created(Tx& tx, Change& c, std::int64_t now, std::optional<std::string>& text) {
  static const Json kEmpty = Json::object();
  const Json& data = c.data ? *c.data : kEmpty;
  const auto parent = parent_of(data);
  const auto name = store::entity_name(data);
  std::optional<std::string> empty_text;
  if (c.data) {
    text = payload_text(*c.data);
    c.data.reset();
  } else {
    empty_text = json::dump(kEmpty);
  }
  return run_with_text(tx, kUpsertCreated, 6, text ? text : empty_text, c.entity_type, c.entity_id,
                       kernel::optional_view(c.workspace_id), kernel::optional_view(parent), kernel::optional_view(name),
                       nullptr, now);
}

Result<void> write_updated(Tx& tx, const store::Store& store, const Change& c, std::int64_t now) {
  auto row = store.entities().entity_tx(tx, c.entity_type, c.entity_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return {};
  Json merged = std::move((*row)->data);
  if (c.data) {
    store::merge_json(merged, *c.data);
    if (c.data->is_object()) mirror_title_name(c.entity_type, merged, *c.data);
  }
  auto parent = parent_of(merged);
  if (!parent) parent = (*row)->parent_id;
  const auto name = store::entity_name(merged);
  return run_void(tx, kUpdateEdited, c.entity_type, c.entity_id, json::dump(merged), kernel::optional_view(name),
                  kernel::optional_view(parent), now);
}

Result<void> write_deleted(Tx& tx, const Change& c, std::int64_t now) {
  if (auto ok = run_void(tx, kMarkDeleted, c.entity_type, c.entity_id, now); !ok) return ok;
  // The deletion time goes in as one more member of the object, and the text is written again
  // whole, so its members stay in the order every reader and comparison expects.
  auto text = stored_text(tx, kSelectData, c.entity_type, c.entity_id);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return {};
  auto data = json::parse(**text);
  if (!data || !data->is_object()) return {};
  (*data)["deletedAt"] = kernel::record_iso_ms(store::now_ms());
  return run_void(tx, detail::kSetDataOnly, c.entity_type, c.entity_id, json::dump(*data));
}

Result<void> write_content(Tx& tx, const store::Store& store, const Change& c, std::int64_t now) {
  if (!c.blob) return std::unexpected(Error(error::BadRequest{std::string(kBlobNeeded)}));
  std::int64_t size = 0;
  if (c.data) {
    if (auto v = json::get_i64(*c.data, "size"); v && *v >= 0) size = *v;
  }
  if (auto ok = store.caches().put_content_tx(tx, c.entity_id, std::nullopt, *c.blob, size, true); !ok) return ok;
  const std::string updated_at = kernel::record_iso_ms(store::now_ms());
  // The new size and time go into an object as two more members and the text is written again whole,
  // so its members stay in the order every reader and comparison expects.
  auto with_size = [&](Json& data) {
    data["fileSize"] = size;
    data["updatedAt"] = updated_at;
  };
  auto entity_text = stored_text(tx, kSelectData, c.entity_type, c.entity_id);
  if (!entity_text) return std::unexpected(std::move(entity_text.error()));
  // The list entry is marked changed only while its text is JSON; other JSON than an object stays.
  if (*entity_text) {
    if (auto data = json::parse(**entity_text)) {
      std::string next = std::move(**entity_text);
      if (data->is_object()) {
        with_size(*data);
        next = json::dump(*data);
      }
      if (auto ok = run_void(tx, kMarkChangedWithData, c.entity_type, c.entity_id, now, next); !ok) return ok;
    }
  }
  auto detail_text = stored_text(tx, detail::kSelectDetail, c.entity_type, c.entity_id);
  if (!detail_text) return std::unexpected(std::move(detail_text.error()));
  if (*detail_text) {
    auto detail = json::parse(**detail_text);
    if (detail && detail->is_object()) {
      with_size(*detail);
      const std::string text = json::dump(*detail);
      const auto members = c.entity_type == "PROJECTTASK" ? task_detail_members(text) : std::nullopt;
      return run_void(tx, kUpdateDetail, c.entity_type, c.entity_id, text, members);
    }
  }
  return {};
}

// A creation leaves its payload as text in `text` (see write_created).
Result<void> write_entity(Tx& tx, const store::Store& store, Change& c, std::int64_t now,
                          std::optional<std::string>& text) {
  switch (c.operation.value()) {
    case Operation::Create:
      return write_created(tx, c, now, text);
    case Operation::Update:
      return write_updated(tx, store, c, now);
    case Operation::Delete:
      return write_deleted(tx, c, now);
    case Operation::Http:
      return run_void(tx, kMarkChanged, c.entity_type, c.entity_id, now);
    case Operation::Content:
      return write_content(tx, store, c, now);
  }
  return {};
}

// --- Queue rows -----------------------------------------------------------------------------------

// The payload goes in as `text` when the entity write made it already, else as its text made here;
// either way the parsed payload is let go before the row is written.
Result<Enqueued> insert_op(Tx& tx, Change& c, std::string op_id, std::optional<std::string> text) {
  if (c.data) {
    text = payload_text(*c.data);
    c.data.reset();
  }
  auto done = run_with_text(tx, kInsertOp, 5, text, op_id, c.entity_type, c.entity_id, c.operation.text(), nullptr,
                            c.base_version, kernel::optional_view(c.blob), kernel::optional_view(c.workspace_id),
                            store::now_ms());
  if (!done) return std::unexpected(std::move(done.error()));
  return Enqueued{Enqueued::Kind::New, detail::conn(tx).last_insert_rowid(), std::move(op_id)};
}

// A serverless account keeps the history of its changes, but nothing is ever sent.
Result<Enqueued> insert_done_op(Tx& tx, const Change& c, std::string op_id) {
  // No push pass runs here to prune the history: each write takes away what is older than a day.
  if (auto pruned = store::prune_done_before_tx(tx, store::now_ms() - store::kDoneKeepMs); !pruned)
    return std::unexpected(std::move(pruned.error()));
  auto done = queue_write_run(tx, kInsertDoneOp, op_id, c.entity_type, c.entity_id, c.operation.text(),
                  kernel::optional_view(c.workspace_id), store::now_ms());
  if (!done) return std::unexpected(std::move(done.error()));
  const std::int64_t seq = detail::conn(tx).last_insert_rowid();
  if (auto ok = run_void(tx, detail::kClearDirty, c.entity_type, c.entity_id); !ok) return std::unexpected(ok.error());
  return Enqueued{Enqueued::Kind::New, seq, std::move(op_id)};
}

Enqueued merged(const Op& op) {
  return Enqueued{Enqueued::Kind::Merged, op.seq, op.op_id};
}

// Operations that were never claimed, carry no earlier product's device id and so may still change.
bool untried(const Op& op) {
  return op.state == OpState::Pending && op.attempts == 0 && !op.device_id;
}

// The operation of the untried run (newest first) that a change may fold into.
const Op* candidate_for(const std::vector<Op>& unsent, Operation change) {
  for (const Op& op : unsent) {
    if (!untried(op)) return nullptr;
    switch (change.value()) {
      case Operation::Update:
        if (op.operation == Operation::Create || op.operation == Operation::Update) return &op;
        break;
      case Operation::Content:
        if (op.operation == Operation::Content) return &op;
        break;
      default:
        // Only the newest unsent operation, which the run's first one always is.
        return &op;
    }
  }
  return nullptr;
}

// Two recorded writes are the same request when their methods and paths are equal (or both absent).
bool same_request(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  for (std::string_view key : {"method", "path"}) {
    const Json* x = json::find(*a, key);
    const Json* y = json::find(*b, key);
    if (!x && !y) continue;
    if (!x || !y || !json::strict_equal(*x, *y)) return false;
  }
  return true;
}

// Room for a member: an object, or null, which becomes one.
bool takes_members(const Json& v) {
  return v.is_object() || v.is_null();
}

// The body of `base` with every member of `patch` put in (the patch's members win).
Json merged_body(const Json& base, const Json& patch) {
  Json out = base;
  for (const auto& [key, value] : patch.items()) out[key] = value;
  return out;
}

constexpr std::string_view kSelectOpDataText = "SELECT data FROM ops WHERE seq=?1";
constexpr std::string_view kSetOpDataText = "UPDATE ops SET data=?2 WHERE seq=?1";
constexpr std::string_view kBefore = "before";
constexpr std::string_view kBeforeOmitted = "beforeOmitted";

// The stored text of an operation's data; none for NULL.
Result<std::optional<std::string>> op_data_text(Tx& tx, std::int64_t seq) {
  auto text = lift_optional(detail::conn(tx).query_one<std::optional<std::string>>(kSelectOpDataText, seq));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<std::string>{};
  return std::move(**text);
}

// The "before" of a recorded write's stored data, found in its text (which `stored` keeps): none
// when it has none or when the text is not in the compact form this program writes.
std::optional<std::string_view> stored_before(const std::string& stored, bool& compact) {
  const std::string_view names[] = {kBefore};
  std::optional<std::string_view> found[1];
  compact = json::compact_member_texts(stored, names, found);
  return compact ? found[0] : std::nullopt;
}

// `data` written with the member "before" given as text, which is never built (an operation stored
// by an earlier version holds the whole detail there).
Result<Enqueued> write_with_before(Tx& tx, const Op& op, Json data, std::string_view before_text) {
  data.erase(std::string(kBefore));
  const std::string rest = json::dump(data);
  const std::pair<std::string_view, std::string_view> member[] = {{kBefore, before_text}};
  auto text = json::with_compact_members(rest, member);
  if (!text) {
    // Only an object written by dump() gets here: it is always compact.
    auto value = json::parse(before_text);
    if (value) data[std::string(kBefore)] = std::move(*value);
    text = json::dump(data);
  }
  std::optional<std::string> owned(std::move(*text));
  if (auto ok = run_with_text(tx, kSetOpDataText, 2, owned, op.seq, nullptr); !ok) return std::unexpected(ok.error());
  return merged(op);
}

// The members left out of a kept "before" that the folded edit names (and the page text when it is a
// draft) are taken from the local copy, which the edits before it did not change there: the check
// then compares them as it would have with the whole state.
Result<std::optional<std::string>> filled_before(Tx& tx, const Op& cand, std::string_view before_text,
                                                 const Json& omitted, const Json& new_body) {
  std::vector<std::string> wanted;
  for (const Json& name : omitted) {
    if (!name.is_string()) continue;
    const std::string& n = name.get_ref<const std::string&>();
    const bool named = json::find(new_body, n) != nullptr ||
                       ((n == "content" || n == "draftContent") && json::find(new_body, "draftContent"));
    if (named) wanted.push_back(n);
  }
  if (wanted.empty()) return std::optional<std::string>{};
  auto copy = stored_text(tx, detail::kSelectDetail, cand.entity_type, cand.entity_id);
  if (!copy) return std::unexpected(std::move(copy.error()));
  std::vector<std::string_view> names(wanted.begin(), wanted.end());
  std::vector<std::optional<std::string_view>> found(names.size());
  std::vector<std::pair<std::string_view, std::string_view>> members;
  std::optional<Json> whole;
  if (*copy && json::compact_member_texts(**copy, names, found)) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (found[i]) members.emplace_back(names[i], *found[i]);
    }
  } else if (*copy) {
    whole = read_op_data(*copy);
  }
  std::vector<std::string> texts;
  if (whole && whole->is_object()) {
    texts.reserve(names.size());
    for (const auto& n : names) {
      if (const Json* v = json::find(*whole, n)) texts.push_back(json::dump(*v));
      else texts.emplace_back();
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!texts[i].empty()) members.emplace_back(names[i], texts[i]);
    }
  }
  if (members.empty()) return std::optional<std::string>{};
  if (auto filled = json::with_compact_members(before_text, members)) return std::optional(std::move(*filled));
  return std::optional<std::string>{};
}

Result<std::optional<Enqueued>> fold_http(Tx& tx, const Op& cand, const Change& change) {
  if (!cand.data && !change.data) {
    auto done = update_op_data_tx(tx, cand, Json(nullptr), std::nullopt);
    if (!done) return std::unexpected(std::move(done.error()));
    return std::optional(std::move(*done));
  }
  if (!same_request(cand.data, change.data)) return std::nullopt;
  Json data = *change.data;
  // `cand` was read without its "before": that member is taken from the stored text as it stands.
  std::optional<std::string> stored;
  std::optional<std::string_view> kept_before;
  if (cand.data->is_object() && takes_members(data)) {
    auto text = op_data_text(tx, cand.seq);
    if (!text) return std::unexpected(std::move(text.error()));
    stored = std::move(*text);
    bool compact = false;
    if (stored) kept_before = stored_before(*stored, compact);
    if (stored && !compact) {
      // Not written by this program's dump(): read whole, as it always was.
      auto whole = read_op_data(stored);
      kept_before.reset();
      if (whole && whole->is_object()) {
        if (const Json* before = json::find(*whole, kBefore); before && !before->is_null())
          data[std::string(kBefore)] = *before;
      }
    }
    if (kept_before && *kept_before == "null") kept_before.reset();
    if (json::get_bool(*cand.data, "beforeUnknown") == std::optional(true)) data["beforeUnknown"] = true;
    const Json* old_body = json::get_object(*cand.data, "body");
    const Json* new_body = json::get_object(*change.data, "body");
    if (old_body && new_body) data["body"] = merged_body(*old_body, *new_body);
    if (kept_before) {
      // The folded write keeps the state recorded before the first of the folded edits.
      data.erase(std::string(kBeforeOmitted));
      std::optional<std::string> filled;
      if (const Json* omitted = json::get_array(*cand.data, kBeforeOmitted)) {
        Json left = *omitted;
        if (new_body) {
          auto fill = filled_before(tx, cand, *kept_before, *omitted, *new_body);
          if (!fill) return std::unexpected(std::move(fill.error()));
          filled = std::move(*fill);
          if (filled) {
            left = Json::array();
            for (const Json& name : *omitted) {
              const bool named = name.is_string() && (json::find(*new_body, name.get_ref<const std::string&>()) ||
                                                      ((name == "content" || name == "draftContent") &&
                                                       json::find(*new_body, "draftContent")));
              if (!named) left.push_back(name);
            }
          }
        }
        if (!left.empty()) data[std::string(kBeforeOmitted)] = std::move(left);
      }
      const std::string_view before_text = filled ? std::string_view(*filled) : *kept_before;
      auto done = write_with_before(tx, cand, std::move(data), before_text);
      if (!done) return std::unexpected(std::move(done.error()));
      return std::optional(std::move(*done));
    }
  }
  auto done = update_op_data_tx(tx, cand, data, std::nullopt);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::optional(std::move(*done));
}

// Removes one never-sent creation: its operations, its row, its content and its access rows; then,
// the same way, every child created under it that the node never saw either, which would otherwise
// be left waiting for a parent that will never exist.
Result<void> cancel_entity(Tx& tx, std::string_view type, std::string_view id, int depth);

// The node never saw the entity: every unsent operation is an untried pending one and one of them is
// its creation.
Result<bool> never_sent(Tx& tx, std::string_view type, std::string_view id) {
  auto tried = detail::one<std::int64_t>(detail::conn(tx), kCountTried, type, id);
  if (!tried) return std::unexpected(std::move(tried.error()));
  if (*tried != 0) return false;
  return detail::any_row(detail::conn(tx), detail::kUntriedCreate, type, id);
}

Result<void> cancel_children(Tx& tx, std::string_view parent_id, int depth) {
  if (depth >= kCancelDepth) return {};
  auto st = detail::conn(tx).prepare(kQueueWriteSelectChildren);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  auto children = lift(st->query_all(
      [](const db::Row& row) -> db::Result<std::pair<std::string, std::string>> {
        auto type = row.get<std::string>(0);
        if (!type) return std::unexpected(std::move(type.error()));
        auto id = row.get<std::string>(1);
        if (!id) return std::unexpected(std::move(id.error()));
        return std::pair(std::move(*type), std::move(*id));
      },
      parent_id));
  if (!children) return std::unexpected(std::move(children.error()));
  for (const auto& [type, id] : *children) {
    auto unseen = never_sent(tx, type, id);
    if (!unseen) return std::unexpected(std::move(unseen.error()));
    if (!*unseen) continue;
    if (auto ok = cancel_entity(tx, type, id, depth + 1); !ok) return ok;
  }
  return {};
}

Result<void> cancel_entity(Tx& tx, std::string_view type, std::string_view id, int depth) {
  if (auto ok = run_void(tx, kDeletePendingOps, type, id); !ok) return ok;
  if (auto ok = run_void(tx, detail::kDeleteEntity, type, id); !ok) return ok;
  if (auto ok = run_void(tx, detail::kDeleteContents, id); !ok) return ok;
  if (auto ok = purge_access_rows_tx(tx, id); !ok) return ok;
  return cancel_children(tx, id, depth);
}

Result<std::optional<Enqueued>> try_cancel(Tx& tx, const Change& change) {
  auto unseen = never_sent(tx, change.entity_type, change.entity_id);
  if (!unseen) return std::unexpected(std::move(unseen.error()));
  if (!*unseen) return std::nullopt;
  if (auto ok = cancel_entity(tx, change.entity_type, change.entity_id, 0); !ok)
    return std::unexpected(std::move(ok.error()));
  return std::optional(Enqueued{Enqueued::Kind::Cancelled, 0, {}});
}

}  // namespace

// --- The write ------------------------------------------------------------------------------------

Result<Enqueued> Queue::enqueue_tx(Tx& tx, Change change) const {
  const Store& store = View::store();
  // A recorded write is kept only when it may be sent as it was recorded.
  if (change.operation == Operation::Http) {
    if (auto refusal = unsendable_write(change.data, change.entity_id))
      return std::unexpected(Error(error::BadRequest{std::move(*refusal)}));
  }
  if (change.op_id) {
    auto existing = store::Queue::op_by_id_tx(tx, *change.op_id);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing) return Enqueued{Enqueued::Kind::Duplicate, (*existing)->seq, (*existing)->op_id};
  }
  const std::int64_t now = store::now_ms();
  std::optional<std::string> text;  // the payload's text, once made
  if (auto ok = write_entity(tx, store, change, now, text); !ok) return std::unexpected(std::move(ok.error()));

  auto local_only = store::Store::local_only_tx(tx);
  if (!local_only) return std::unexpected(std::move(local_only.error()));
  if (*local_only) {
    std::string op_id = change.op_id ? std::move(*change.op_id) : store::new_local_id();
    return insert_done_op(tx, change, std::move(op_id));
  }
  // A change with its own op id is a replay or an import: it keeps its identity and is never folded.
  if (change.op_id) {
    std::string op_id = std::move(*change.op_id);
    return insert_op(tx, change, std::move(op_id), std::move(text));
  }
  if (change.operation == Operation::Http) {
    auto folded = fold_into_conflict_op_tx(tx, change);
    if (!folded) return std::unexpected(std::move(folded.error()));
    if (*folded) return std::move(**folded);
  }
  // Read without the states recorded writes were made on: folding takes a kept one from its text.
  auto unsent =
      lift(detail::conn(tx).query_all(kSelectUnsent, store::op_row_lean, change.entity_type, change.entity_id));
  if (!unsent) return std::unexpected(std::move(unsent.error()));
  if (const Op* cand = candidate_for(*unsent, change.operation)) {
    auto folded = coalesce_tx(tx, *cand, change);
    if (!folded) return std::unexpected(std::move(folded.error()));
    if (*folded) return std::move(**folded);
  }
  return insert_op(tx, change, store::new_local_id(), std::move(text));
}

Result<std::optional<Enqueued>> coalesce_tx(Tx& tx, const Op& cand, const Change& change) {
  const auto c = cand.operation.value();
  switch (change.operation.value()) {
    case Operation::Update: {
      if (c != Operation::Create && c != Operation::Update) return std::nullopt;
      Json data = cand.data ? *cand.data : Json::object();
      if (change.data) store::merge_json(data, *change.data);
      auto done = update_op_data_tx(tx, cand, data, std::nullopt);
      if (!done) return std::unexpected(std::move(done.error()));
      return std::optional(std::move(*done));
    }
    case Operation::Content: {
      if (c != Operation::Content) return std::nullopt;
      auto done = update_op_data_tx(tx, cand, cand.data, kernel::optional_view(change.blob));
      if (!done) return std::unexpected(std::move(done.error()));
      return std::optional(std::move(*done));
    }
    case Operation::Http:
      if (c != Operation::Http) return std::nullopt;
      return fold_http(tx, cand, change);
    case Operation::Delete:
      if (c == Operation::Update) {
        // The queued edit becomes the deletion.
        if (auto ok = run_void(tx, kTurnIntoDelete, cand.seq, text_of(change.data)); !ok)
          return std::unexpected(std::move(ok.error()));
        return std::optional(merged(cand));
      }
      return try_cancel(tx, change);
    case Operation::Create:
      return std::nullopt;
  }
  return std::nullopt;
}

Result<std::optional<Enqueued>> fold_into_conflict_op_tx(Tx& tx, const Change& change) {
  auto st = detail::conn(tx).prepare(kSelectNewestUnsent);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  auto newest = lift_optional(st->query_row(store::op_row_lean, change.entity_type, change.entity_id));
  if (!newest) return std::unexpected(std::move(newest.error()));
  if (!*newest) return std::nullopt;
  const Op& op = **newest;
  if (op.operation != Operation::Http || op.state != OpState::Conflict) return std::nullopt;
  if (!same_request(op.data, change.data)) return std::nullopt;

  Json data = op.data ? *op.data : Json(nullptr);
  const Json* new_body = change.data ? json::find(*change.data, "body") : nullptr;
  if (new_body && takes_members(data)) {
    const Json* old_body = op.data ? json::get_object(*op.data, "body") : nullptr;
    if (old_body && new_body->is_object()) {
      Json body = merged_body(*old_body, *new_body);
      const auto old_pair = draft_pair(*old_body);
      const auto new_pair = draft_pair(body);
      if (old_pair && new_pair) {
        const std::string a = squash(html_to_plain(old_pair->second));
        const std::string b = squash(html_to_plain(new_pair->second));
        // A new draft that does not continue the old one would lose it: both texts are kept.
        if (!a.empty() && b.find(a) == std::string::npos) {
          body["draftContent"] = fmt::format("{}{}", old_pair->first, new_pair->first);
          body["draftPlain"] = fmt::format("{}\n{}", old_pair->second, new_pair->second);
        }
      }
      data["body"] = std::move(body);
    } else {
      data["body"] = *new_body;
    }
  }
  // `op` was read without its "before": the stored one is written back as it stands.
  auto text = op_data_text(tx, op.seq);
  if (!text) return std::unexpected(std::move(text.error()));
  bool compact = false;
  std::optional<std::string_view> before = *text ? stored_before(**text, compact) : std::nullopt;
  if (*text && !compact) {
    auto whole = read_op_data(*text);
    if (whole && whole->is_object() && data.is_object()) {
      if (const Json* kept = json::find(*whole, kBefore)) data[std::string(kBefore)] = *kept;
    }
  }
  if (before && data.is_object()) {
    auto done = write_with_before(tx, op, std::move(data), *before);
    if (!done) return std::unexpected(std::move(done.error()));
    return std::optional(std::move(*done));
  }
  if (auto ok = run_void(tx, detail::kSetOpData, op.seq, json::dump(data)); !ok)
    return std::unexpected(std::move(ok.error()));
  return std::optional(merged(op));
}

Result<bool> take_back_untried_delete_tx(Tx& tx, std::string_view entity_type, std::string_view id) {
  auto st = detail::conn(tx).prepare(kSelectNewestUnsent);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  auto newest = lift_optional(st->query_row(store::op_row_lean, entity_type, id));
  if (!newest) return std::unexpected(std::move(newest.error()));
  if (!*newest || !untried(**newest)) return false;
  const Op& op = **newest;
  const bool window_delete = op.operation == Operation::Http && op.data && !is_delete_method(op.data);
  if (op.operation != Operation::Delete && !window_delete) return false;
  const bool folded_edit = op.operation == Operation::Delete && op.data && op.data->is_object() && !op.data->empty();
  if (auto ok = run_void(tx, folded_edit ? kTurnBackIntoUpdate : detail::kDeleteOp, op.seq); !ok)
    return std::unexpected(std::move(ok.error()));
  return true;
}

Result<Enqueued> update_op_data_tx(Tx& tx, const Op& op, const std::optional<Json>& data,
                                std::optional<std::string_view> blob) {
  if (auto ok = run_void(tx, kUpdateOpData, op.seq, text_of(data), blob); !ok)
    return std::unexpected(std::move(ok.error()));
  return merged(op);
}

Result<void> Queue::comment_mentions_op_tx(Tx& tx, const Op& op, std::string_view node_id) const {
  if (op.operation != Operation::Create || !kernel::text::iequals_ascii(op.entity_type, "COMMENT")) return {};
  if (!op.data || !op.data->is_object()) return {};
  const Json* mentions = json::get_array(*op.data, "mentions");
  if (!mentions || mentions->empty()) return {};
  const Json* text = json::find(*op.data, "text");
  Change change;
  change.operation = Operation::Http;
  change.entity_type = op.entity_type;
  change.entity_id = std::string(node_id);
  change.op_id = fmt::format("{}:mentions", op.op_id);
  change.workspace_id = op.workspace_id;
  change.data = Json{
      {"method", "PUT"},
      {"path", fmt::format(fmt::runtime(kMentionsPath), node_id)},
      {"body", Json{{"newText", text ? *text : Json(nullptr)}, {"mentions", *mentions}}},
  };
  auto done = enqueue_tx(tx, std::move(change));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<bool> Queue::comment_never_sent_tx(Tx& tx, std::string_view comment_id) const {
  return detail::one<bool>(detail::conn(tx), kNeverSent, comment_id);
}

Result<void> Queue::set_op_device_tx(Tx& tx, std::int64_t seq, std::string_view device) const {
  return detail::run_void(detail::conn(tx), kSetDevice, seq, device);
}

}  // namespace q7::sync::store
