// The single-row writes of the push pass and the offline copies: claimed operations handed back when
// a step fails, the node's content recorded without touching a local edit, the node's file of a
// conflict, and the clean-up of done rows on an account without a node.
#include "sync/store/reader_access.h"
#include "sync/store/store.h"

#include "sync/store/sql.h"

namespace q7::sync::store {
using detail::lift;
using detail::lift_changed;

namespace {

constexpr std::string_view kReleaseInflight =
    "UPDATE ops SET state='pending', next_try_at=0 WHERE seq=?1 AND state='inflight'";
constexpr std::string_view kPutNodeContent =
    "INSERT INTO contents(attachment_id,version_key,blob,size,local,last_access_at) VALUES(?1,?2,?3,?4,0,NULL) "
    "ON CONFLICT(attachment_id) DO UPDATE SET version_key=?2, blob=?3, size=?4 WHERE contents.local=0";
constexpr std::string_view kConflictServerBlob = "UPDATE conflicts SET server_blob=?2 WHERE id=?1";

}  // namespace

Result<void> Queue::release_inflight(std::span<const std::int64_t> seqs) const {
  if (seqs.empty()) return {};
  return store().with_tx([&](Tx& tx) -> Result<void> {
    for (std::int64_t seq : seqs) {
      if (auto ok = lift_changed(detail::conn(tx).execute(kReleaseInflight, seq)); !ok) return ok;
    }
    return {};
  });
}

Result<void> Caches::put_node_content(std::string_view attachment_id, std::optional<std::string_view> version_key,
                                      std::string_view blob, std::int64_t size) const {
  return store().with_tx([&](Tx& tx) -> Result<void> {
    return lift_changed(detail::conn(tx).execute(kPutNodeContent, attachment_id, version_key, blob, size));
  });
}

Result<void> Conflicts::set_conflict_server_blob(std::int64_t conflict_id, std::string_view blob) const {
  return store().with_tx(
      [&](Tx& tx) -> Result<void> { return lift_changed(detail::conn(tx).execute(kConflictServerBlob, conflict_id, blob)); });
}

Result<std::int64_t> prune_done_before_tx(Tx& tx, std::int64_t before_ms) {
  return lift(detail::conn(tx).execute(detail::kPruneDoneBefore, before_ms));
}

}  // namespace q7::sync::store
