// Conflict rows: recording and refreshing them, listing, reopening and pruning them, the node's file of
// a conflict, the test for lost access, giving up failed operations by hand, and the one transaction
// that applies a chosen resolution to the queue and the entity. The steps a resolution runs on the
// entity itself are the conflict module's.
#include "kernel/json.h"
#include "sync/store/reader_access.h"
#include "sync/store/conflicts.h"
#include "sync/store/limits.h"
#include "sync/store/sql.h"
#include "sync/store/store.h"

#include <fmt/format.h>

namespace q7::sync::store {

namespace db = kernel::db;
namespace json = kernel::json;
using detail::lift;
using detail::lift_changed;
using detail::lift_optional;

namespace {

constexpr std::string_view kOpenConflictOfOp =
    "SELECT id FROM conflicts WHERE op_seq=?1 AND resolved_at IS NULL";
// coalesce keeps what is already stored when a repeated report brings a null, so a version, data
// or blob learned earlier is not lost.
constexpr std::string_view kRefreshServerSide =
    "UPDATE conflicts SET server_version=coalesce(?2,server_version), server_data=coalesce(?3,server_data), "
    "server_blob=coalesce(?4,server_blob) WHERE id=?1";
// Takes the newest unsent bytes queued after the given operation, hence the descending order.
constexpr std::string_view kLaterContentBlob =
    "SELECT blob FROM ops WHERE entity_type=?1 AND entity_id=?2 AND operation=?3 AND seq>?4 AND blob IS NOT "
    "NULL "
    "AND state IN " Q7_SYNC_UNSENT_STATES " ORDER BY seq DESC LIMIT 1";
constexpr std::string_view kParkOp = "UPDATE ops SET state='conflict' WHERE seq=?1";
constexpr std::string_view kInsertConflict =
    "INSERT INTO "
    "conflicts(op_seq,entity_type,entity_id,kind,local_data,local_blob,server_version,server_data,"
    "server_blob,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";

// A true ?1 switches the filter off and lists resolved conflicts as well.
constexpr std::string_view kListConflicts =
    "SELECT * FROM conflicts WHERE (?1 OR resolved_at IS NULL) ORDER BY id";
constexpr std::string_view kPruneConflicts =
    "DELETE FROM conflicts WHERE resolved_at IS NOT NULL AND resolved_at<?1";

constexpr std::string_view kOpenOpSeq = "SELECT op_seq FROM conflicts WHERE id=?1 AND resolved_at IS NULL";
// A new operation id: the node may keep its answer to the old one (the refusal that parked it) and
// give it again to a second send under the same key.
constexpr std::string_view kReopenOp =
    "UPDATE ops SET state='pending', op_id=?2, attempts=0, next_try_at=0, last_error=NULL, transfer=NULL "
    "WHERE seq=?1 AND state='conflict'";
constexpr std::string_view kCloseReopened =
    "UPDATE conflicts SET resolved_at=?2, resolution='Reopened' WHERE id=?1";

// A null ?1 lists every failed operation, a number only that one.
constexpr std::string_view kListFailed =
    "SELECT * FROM ops WHERE state='failed' AND (?1 IS NULL OR seq=?1) ORDER BY seq";
constexpr std::string_view kStillFailed = "SELECT EXISTS(SELECT 1 FROM ops WHERE seq=?1 AND state='failed')";
// An unsent CREATE means the node has never confirmed this entity. Once it is marked done this
// answers false, so it has to be asked before the operations are dropped.
constexpr std::string_view kCreatedHere =
    "SELECT EXISTS(SELECT 1 FROM ops WHERE entity_type=?1 AND entity_id=?2 AND operation='CREATE' "
    "AND state IN ('pending','failed'))";
constexpr std::string_view kBusy =
    "SELECT EXISTS(SELECT 1 FROM ops WHERE entity_type=?1 AND entity_id=?2 AND state IN "
    "('conflict','inflight'))";
// Works on the whole entity, pending and failed alike, because later writes build on the failed
// one. Operations in conflict or in flight are left alone.
constexpr std::string_view kDropUnsent =
    "UPDATE ops SET state='done', last_error='отброшено человеком' WHERE entity_type=?1 AND entity_id=?2 "
    "AND state IN ('pending','failed')";
// The version is not touched, since the stored node copy is brought back without a new version
// from the node.
constexpr std::string_view kRestoreServerCopy =
    "UPDATE entities SET data=?3, name_lc=?4, deleted=0, local_dirty=0 WHERE entity_type=?1 AND id=?2";

constexpr std::string_view kSelectConflict = "SELECT * FROM conflicts WHERE id=?1";
// The node's version becomes the base, so the write is sent as made on top of what the node has
// now. Attempts, delay, error and transfer state start afresh.
constexpr std::string_view kRequeueMine =
    "UPDATE ops SET state='pending', base_version=?2, op_id=?3, attempts=0, next_try_at=0, last_error=NULL, "
    "transfer=NULL WHERE seq=?1";
constexpr std::string_view kServerTakenOp =
    "UPDATE ops SET state='done', last_error='конфликт: взята версия сервера' WHERE seq=?1";
// Pending writes of the same entity are closed too; sent later, they would overwrite the version
// just taken.
constexpr std::string_view kServerTakenEntity =
    "UPDATE ops SET state='done', last_error='конфликт: взята версия сервера' WHERE entity_type=?1 "
    "AND entity_id=?2 AND state IN ('pending','conflict')";
constexpr std::string_view kBothKeptOp =
    "UPDATE ops SET state='done', last_error='конфликт: сохранены обе версии' WHERE seq=?1";
constexpr std::string_view kBothKeptEntity =
    "UPDATE ops SET state='done' WHERE entity_type=?1 AND entity_id=?2 AND state IN ('pending','conflict')";
constexpr std::string_view kCloseResolved = "UPDATE conflicts SET resolved_at=?2, resolution=?3 WHERE id=?1";
constexpr std::string_view kConflictServerBlob = "UPDATE conflicts SET server_blob=?2 WHERE id=?1";

constexpr std::string_view kChoiceNotOffered = "такой выбор для этого конфликта недоступен";

// An absent value stays absent and is bound as NULL, which the coalesce in kRefreshServerSide
// depends on. A JSON null inside the optional would become the text null instead.
std::optional<std::string> dump_opt(const std::optional<Json>& value) {
  if (!value) return std::nullopt;
  return json::dump(*value);
}

// Undoes the local changes of an entity whose unsent work was given up: back to the node's copy, or
// gone when it was made here and the node never had it.
Result<void> undo_local(Tx& tx, std::string_view type, std::string_view id, bool created_here) {
  auto& conn = detail::conn(tx);
  // The stored node copy decides first: when there is one, it is restored even if created_here is
  // true.
  auto server = server_data_tx(tx, type, id);
  if (!server) return std::unexpected(std::move(server.error()));
  if (*server) {
    auto ok =
        lift_changed(conn.execute(kRestoreServerCopy, type, id, json::dump(**server), entity_name(**server)));
    if (!ok) return ok;
  } else if (created_here) {
    if (auto ok = lift_changed(conn.execute(detail::kDeleteEntity, type, id)); !ok) return ok;
    if (auto ok = lift_changed(conn.execute(detail::kDeleteContents, id)); !ok) return ok;
  } else {
    // No node copy, yet not created here: there is nothing to restore from, so the data stays and
    // only the dirty mark is cleared.
    if (auto ok = lift_changed(conn.execute(detail::kClearDirty, type, id)); !ok) return ok;
  }
  // Details and local content reflect the abandoned edits, so they go in every case.
  if (auto ok = lift_changed(conn.execute(detail::kDeleteDetails, type, id)); !ok) return ok;
  return drop_local_content_tx(tx, id);
}

Result<bool> exists(Tx& tx, std::string_view sql, const auto&... args) {
  return lift(detail::conn(tx).query_one<bool>(sql, args...));
}

}  // namespace

// Opens its own transaction; code already inside one calls record_conflict_tx.
Result<std::int64_t> Conflicts::record_conflict(const Op& op, std::optional<std::int64_t> server_version,
                                            const std::optional<Json>& server_data,
                                            std::optional<std::string_view> server_blob, ConflictKind kind) const {
  return store().with_tx([&](Tx& tx) -> Result<std::int64_t> {
    return record_conflict_tx(tx, op, server_version, server_data, server_blob, kind);
  });
}

// Keeps at most one open conflict per operation: a repeated report refreshes the node's side and
// returns the same id. A first report snapshots the local side, parks the operation and inserts
// the row, all in the caller's transaction.
Result<std::int64_t> Conflicts::record_conflict_tx(Tx& tx, const Op& op, std::optional<std::int64_t> server_version,
                                                   const std::optional<Json>& server_data,
                                                   std::optional<std::string_view> server_blob,
                                                   ConflictKind kind) const {
  const Store& store = View::store();
  auto& conn = detail::conn(tx);
  std::optional<std::string> server_text = dump_opt(server_data);
  auto open = lift_optional(conn.query_one<std::int64_t>(kOpenConflictOfOp, op.seq));
  if (!open) return std::unexpected(std::move(open.error()));
  // The kind, the local data and the local blob stay as first recorded; only the node's side is
  // renewed.
  if (*open) {
    auto ok =
        lift_changed(conn.execute(kRefreshServerSide, **open, server_version, server_text, server_blob));
    if (!ok) return std::unexpected(std::move(ok.error()));
    return **open;
  }

  // The local data is the entity's current row, not the operation's data. Without a row it is
  // stored as NULL.
  auto row = store.entities().entity_tx(tx, op.entity_type, op.entity_id);
  if (!row) return std::unexpected(std::move(row.error()));
  std::optional<std::string> local_data;
  if (*row) local_data = json::dump((*row)->data);

  std::optional<std::string> local_blob = op.blob;
  // An operation without bytes of its own borrows the newest ones queued after it. With seq 5 in
  // conflict and content at 7 and 9, the blob of 9 is kept, so a later copy gets the latest file.
  if (!local_blob) {
    auto later = lift_optional(conn.query_one<std::string>(kLaterContentBlob, op.entity_type, op.entity_id,
                                                           Operation(Operation::Content).text(), op.seq));
    if (!later) return std::unexpected(std::move(later.error()));
    local_blob = std::move(*later);
  }

  // The operation leaves the sendable states in the same transaction as the insert, so a parked
  // operation never lacks its conflict row.
  if (auto ok = lift_changed(conn.execute(kParkOp, op.seq)); !ok)
    return std::unexpected(std::move(ok.error()));
  auto inserted = lift_changed(conn.execute(kInsertConflict, op.seq, op.entity_type, op.entity_id,
                                            kind_text(kind), local_data, local_blob,
                                            server_version, server_text, server_blob, now_ms()));
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Must directly follow the insert on this connection; another insert in between would change the
  // value.
  return conn.last_insert_rowid();
}

Result<std::vector<Conflict>> ConflictReads::list(bool all) const {
  return read_op(
      [&](db::Connection& conn) { return lift(conn.query_all(kListConflicts, conflict_row, all)); });
}

Result<bool> ConflictReads::access_lost(std::string_view entity_id) const {
  return read_op([&](db::Connection& conn) {
    auto st = conn.prepare(detail::kAccessLostOpen);
    if (!st) return Result<bool>(std::unexpect, Error::from_db(std::move(st.error())));
    return lift(st->query_one<bool>(entity_id));
  });
}

// Deletes only resolved conflicts older than kResolvedKeptMs; open ones have a null resolved_at
// and stay however old they are.
Result<std::int64_t> Conflicts::prune_conflicts() const {
  return write_op(
      [&](db::Connection& conn) { return lift(conn.execute(kPruneConflicts, now_ms() - kResolvedKeptMs)); });
}

Result<void> Conflicts::reopen_conflict(std::int64_t id) const {
  return store().with_tx([&](Tx& tx) -> Result<void> {
    auto& conn = detail::conn(tx);
    // The outer optional is empty when the conflict is unknown or already resolved, the inner one
    // when it has no operation.
    auto op_seq = lift_optional(conn.query_one<std::optional<std::int64_t>>(kOpenOpSeq, id));
    if (!op_seq) return std::unexpected(std::move(op_seq.error()));
    // Unknown or closed conflicts are a success with no effect, so a repeated call does no harm.
    if (!*op_seq) return {};
    // Without an operation there is nothing to resend and the conflict is just closed. The local
    // entity is not changed in either case.
    if (**op_seq) {
      if (auto ok = lift_changed(conn.execute(kReopenOp, ***op_seq, new_local_id())); !ok) return ok;
    }
    return lift_changed(conn.execute(kCloseReopened, id, now_ms()));
  });
}

// Dropping one failed operation also drops the entity's other unsent ones, then puts the entity
// back. The whole list is handled in one transaction, so an error leaves every operation as it
// was.
Result<std::int64_t> Conflicts::discard_failed(std::optional<std::int64_t> seq) const {
  return store().with_tx([&](Tx& tx) -> Result<std::int64_t> {
    auto& conn = detail::conn(tx);
    auto listed = lift(conn.query_all(kListFailed, op_row, seq));
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (const Op& op : *listed) {
      // The list was read before the loop, and an earlier turn may have closed this operation
      // already. If 3 and 4 belong to one entity, the turn for 3 drops both and 4 is skipped.
      auto still = exists(tx, kStillFailed, op.seq);
      if (!still) return std::unexpected(std::move(still.error()));
      if (!*still) continue;
      // Asked before kDropUnsent, which would mark the CREATE done and make an entity made here
      // look like one the node knows.
      auto created_here = exists(tx, kCreatedHere, op.entity_type, op.entity_id);
      if (!created_here) return std::unexpected(std::move(created_here.error()));
      auto busy = exists(tx, kBusy, op.entity_type, op.entity_id);
      if (!busy) return std::unexpected(std::move(busy.error()));
      auto dropped = lift_changed(conn.execute(kDropUnsent, op.entity_type, op.entity_id));
      if (!dropped) return std::unexpected(std::move(dropped.error()));
      // An operation in conflict or in flight still needs the local state, so the unsent work is
      // dropped but the entity is not rolled back.
      if (*busy) continue;
      if (auto ok = undo_local(tx, op.entity_type, op.entity_id, *created_here); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    // Counts the failed operations listed, including those closed together with an earlier one;
    // pending operations dropped along the way are not counted.
    return static_cast<std::int64_t>(listed->size());
  });
}

// Lets the node's file be added after the conflict was recorded. The blob is replaced outright,
// without the coalesce of a refresh.
Result<void> Conflicts::set_conflict_server_blob(std::int64_t conflict_id, std::string_view blob) const {
  return store().with_tx(
      [&](Tx& tx) -> Result<void> { return lift_changed(detail::conn(tx).execute(kConflictServerBlob, conflict_id, blob)); });
}

// Everything from the choice check to closing the row is one transaction. The conflict is read
// once at the start, so the steps work from that snapshot even while they change the queue and the
// entity.
Result<Resolved> Conflicts::resolve_conflict_ex(std::int64_t id, Resolution resolution,
                                                const CopyPolicy& policy) const {
  return store().with_tx([&](Tx& tx) -> Result<Resolved> {
    auto& conn = detail::conn(tx);
    auto read = lift_optional(conn.query_row(kSelectConflict, conflict_row, id));
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::unexpected(Error(error::NotFound{fmt::format("конфликт {}", id)}));
    const Conflict& c = **read;
    // A second resolution of the same conflict succeeds with an empty result and queues nothing,
    // so a repeated click cannot make a second copy.
    if (c.resolved_at) return Resolved{};
    // The choices come with the row as conflict_row built it; a choice outside them is refused
    // before anything is written.
    if (std::find(c.choices.begin(), c.choices.end(), resolution) == c.choices.end()) {
      return std::unexpected(Error(error::BadRequest{std::string(kChoiceNotOffered)}));
    }

    // Stays empty when the conflict has no op_seq or the operation's row is gone. Each case below
    // has to cope with that.
    std::optional<Op> op;
    if (c.op_seq) {
      auto found = lift_optional(conn.query_row(detail::kSelectOp, op_row, *c.op_seq));
      if (!found) return std::unexpected(std::move(found.error()));
      op = std::move(*found);
    }
    const Op* op_ptr = op ? &*op : nullptr;

    Resolved out;
    // with_op_id says whether the copy's Create is the operation the caller should follow.
    // KeepMine passes false, because there the id of the requeued write is reported instead.
    auto take_copy = [&](const ConflictCopy& copy, bool with_op_id) {
      if (with_op_id) out.op_id = copy.op_id;
      out.copy = copy.id;
      out.copy_name = copy.name;
    };

    switch (resolution) {
      case Resolution::KeepMine: {
        // With no operation there is nothing to send again; the conflict is still closed below.
        if (!op) break;
        // My write is about to replace the node's text, so words found only there are first saved
        // as a separate entity.
        if (auto server_text = server_text_not_in_mine(c, *op)) {
          auto copy = copy_server_version_tx(tx, store(), c, server_text->first, server_text->second, policy);
          if (!copy) return std::unexpected(std::move(copy.error()));
          take_copy(*copy, false);
        }
        // The write goes out under a new id for the reason given at kReopenOp: the old id may
        // bring back the old refusal.
        std::string new_op_id = new_local_id();
        auto ok = lift_changed(conn.execute(kRequeueMine, op->seq, c.server_version, new_op_id));
        if (!ok) return std::unexpected(std::move(ok.error()));
        out.op_id = std::move(new_op_id);
        if (c.server_data) {
          // The stored node copy moves to the state the write is now based on, so giving the write
          // up later restores that state and not an older one.
          if (auto kept = keep_server_data_tx(tx, c, *c.server_data); !kept) {
            return std::unexpected(std::move(kept.error()));
          }
          if (op->operation == Operation::Http) {
            Json data = op->data && op->data->is_object() ? *op->data : Json::object();
            // An Http write carries the state it was made against; it has to match the new base
            // version set above. The rest of the data is kept, and data that is not an object is
            // replaced by one holding only this key.
            data["before"] = *c.server_data;
            auto saved = lift_changed(conn.execute(detail::kSetOpData, op->seq, json::dump(data)));
            if (!saved) return std::unexpected(std::move(saved.error()));
          }
        }
        break;
      }
      case Resolution::KeepServer: {
        if (op) {
          if (auto ok = lift_changed(conn.execute(kServerTakenOp, op->seq)); !ok) {
            return std::unexpected(std::move(ok.error()));
          }
          // The user chose the node's version, but a draft the node never received is kept as a
          // copy instead of vanishing.
          if (own_draft_not_on_server(c, *op)) {
            auto copy = enqueue_copy_as_tx(tx, store(), c, op_ptr, &copy_name, policy);
            if (!copy) return std::unexpected(std::move(copy.error()));
            take_copy(*copy, true);
          }
        }
        // Reaches the entity's remaining pending and conflicted writes. A copy queued just above
        // is not hit, because it has its own entity id.
        if (auto ok = lift_changed(conn.execute(kServerTakenEntity, c.entity_type, c.entity_id)); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        // Last of the entity steps: it can remove the row from which the copy reads its workspace.
        if (auto ok = take_server_version_tx(tx, store(), c); !ok)
          return std::unexpected(std::move(ok.error()));
        break;
      }
      case Resolution::KeepBoth: {
        if (op) {
          if (auto ok = lift_changed(conn.execute(kBothKeptOp, op->seq)); !ok) {
            return std::unexpected(std::move(ok.error()));
          }
        }
        // The entity's own writes are closed before the copy is queued; the local changes live on
        // in the copy, so sending them to the original as well would apply them twice.
        if (auto ok = lift_changed(conn.execute(kBothKeptEntity, c.entity_type, c.entity_id)); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        // Unlike in KeepServer, the copy is made unconditionally, even without an operation. It
        // has to precede taking the node's version, which may delete the entity row and with it
        // the workspace.
        auto copy = enqueue_copy_as_tx(tx, store(), c, op_ptr, &copy_name, policy);
        if (!copy) return std::unexpected(std::move(copy.error()));
        take_copy(*copy, true);
        if (auto ok = take_server_version_tx(tx, store(), c); !ok)
          return std::unexpected(std::move(ok.error()));
        break;
      }
    }

    // Reached by every choice that did not fail. An error above returns early, so the row stays
    // open and the conflict can be resolved again.
    auto closed =
        lift_changed(conn.execute(kCloseResolved, id, now_ms(), resolution_text(resolution)));
    if (!closed) return std::unexpected(std::move(closed.error()));
    return out;
  });
}

}  // namespace q7::sync::store
