// The access purge: what a cancelled creation leaves of the access rows hanging under it.
#include "sync/store/sql.h"
#include "sync/store/store.h"

#include <array>

namespace q7::sync::store {

namespace {

// In this order: the untried creations first, so the rows they belonged to count as having nothing
// left to send.
constexpr std::array<std::string_view, 3> kPurgeAccess = {
    "DELETE FROM ops WHERE entity_type IN ('ROLE','PERMISSION') AND operation='CREATE' "
    "AND state IN ('pending','failed') "
    "AND attempts=0 AND entity_id IN (SELECT id FROM entities WHERE entity_type IN ('ROLE','PERMISSION') "
    "AND parent_id=?1)",
    "DELETE FROM entities WHERE entity_type IN ('ROLE','PERMISSION') AND parent_id=?1 AND local_dirty=1 "
    "AND NOT EXISTS (SELECT 1 FROM ops o WHERE o.entity_type=entities.entity_type "
    "AND o.entity_id=entities.id AND o.state<>'done')",
    detail::kDeleteRole,
};

}  // namespace

Result<void> purge_access_rows_tx(store::Tx& tx, std::string_view parent_id) {
  for (auto sql : kPurgeAccess) {
    if (auto ok = detail::run_void(detail::conn(tx), sql, parent_id); !ok) return ok;
  }
  return {};
}

}  // namespace q7::sync::store
