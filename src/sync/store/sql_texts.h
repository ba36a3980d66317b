// The SQL statements that more than one file of the store runs, each written once, by table family.
// Internal to the store's own .cpp files; the statements one file alone runs stand in that file.
#pragma once

#include <string_view>

namespace q7::sync::store::detail {

// --- Entities, roles ------------------------------------------------------------------------
inline constexpr std::string_view kDeleteEntity = "DELETE FROM entities WHERE entity_type=?1 AND id=?2";
// Matches rows marked deleted too, so a caller that wants live ones has to look at the deleted
// column itself.
inline constexpr std::string_view kSelectTyped = "SELECT * FROM entities WHERE entity_type=?1 AND id=?2";
// Looks by id without a type; were two types to share an id, LIMIT 1 would return either, as no
// order is given.
inline constexpr std::string_view kSelectLive = "SELECT * FROM entities WHERE id=?1 AND deleted=0 LIMIT 1";
// Counts a deleted row as stored, unlike kSelectLive.
inline constexpr std::string_view kEntityIdStored = "SELECT 1 FROM entities WHERE id=?1 LIMIT 1";
inline constexpr std::string_view kSelectServerData =
    "SELECT server_data FROM entities WHERE entity_type=?1 AND id=?2";
inline constexpr std::string_view kSetServerData =
    "UPDATE entities SET server_data=?3 WHERE entity_type=?1 AND id=?2";
// Data and name_lc change in one statement, so the stored name key cannot lag behind the data.
inline constexpr std::string_view kUpdateData =
    "UPDATE entities SET data=?3, name_lc=?4 WHERE entity_type=?1 AND id=?2";
// Leaves name_lc as it was, so it fits only a change that keeps the name.
inline constexpr std::string_view kSetDataOnly = "UPDATE entities SET data=?3 WHERE entity_type=?1 AND id=?2";
inline constexpr std::string_view kClearDirty = "UPDATE entities SET local_dirty=0 WHERE entity_type=?1 AND id=?2";
inline constexpr std::string_view kDeleteRole = "DELETE FROM perms WHERE workspace_id=?1";

// --- Caches ---------------------------------------------------------------------------------
inline constexpr std::string_view kDeleteNodeContents = "DELETE FROM contents WHERE attachment_id=?1 AND local=0";

// --- The queue ------------------------------------------------------------------------------
inline constexpr std::string_view kSelectOp = "SELECT * FROM ops WHERE seq=?1";
inline constexpr std::string_view kDeleteOp = "DELETE FROM ops WHERE seq=?1";
// State, attempts and next_try_at stay, so new data does not make a tried operation look untried.
inline constexpr std::string_view kSetOpData = "UPDATE ops SET data=?2 WHERE seq=?1";
// Gives a row or none, not 0 or 1. A create put back by kReleaseAllInflight with attempts=1 is
// pending again but does not match.
inline constexpr std::string_view kUntriedCreate =
    "SELECT 1 FROM ops WHERE entity_type=?1 AND entity_id=?2 AND operation='CREATE' "
    "AND state='pending' AND attempts=0";
// Age counts from creation, not completion: with ?1=100, a done row created at 99 goes and one at
// 100 stays.
inline constexpr std::string_view kPruneDoneBefore = "DELETE FROM ops WHERE state='done' AND created_at<?1";
// Store::init runs this in its schema transaction, before the store exists to send anything;
// attempts keeps its count.
inline constexpr std::string_view kReleaseAllInflight =
    "UPDATE ops SET state='pending', next_try_at=0 WHERE state='inflight'";

// --- Conflicts ------------------------------------------------------------------------------
inline constexpr std::string_view kAccessLostOpen =
    "SELECT EXISTS(SELECT 1 FROM conflicts WHERE entity_id=?1 AND kind='access_lost' "
    "AND resolved_at IS NULL)";

// --- Meta keys ------------------------------------------------------------------------------
inline constexpr std::string_view kSelectMeta = "SELECT value FROM meta WHERE key=?1";
// Needs a unique key column for the conflict clause to replace the old value.
inline constexpr std::string_view kUpsertMeta =
    "INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=?2";
inline constexpr std::string_view kDeleteMeta = "DELETE FROM meta WHERE key=?1";

}  // namespace q7::sync::store::detail
