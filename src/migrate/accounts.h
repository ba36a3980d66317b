// The accounts the earlier product kept signed in (`auth_data`), with each user's profile and
// workspaces rebuilt in the shape of the node's "/v1/me" and "/v1/workspaces" answers. Only reads.
#pragma once
#include "kernel/db.h"
#include "migrate/error.h"
#include "migrate/records.h"

#include <string_view>
#include <vector>

namespace q7::migrate {

// Schema probes; the names are always constants of the migration, never data.
kernel::db::Result<bool> table_exists(kernel::db::Connection& conn, std::string_view table);
kernel::db::Result<bool> has_column(kernel::db::Connection& conn, std::string_view table, std::string_view column);

// The stored accounts in the table's own row order; an empty list without `auth_data`. A profile that
// cannot be read leaves that account without one and fails nothing.
Result<std::vector<LegacyAccount>> read_accounts(kernel::db::Connection& conn);
// The workspace objects of one user, ordered by their creation.
kernel::db::Result<kernel::json::Json> read_workspaces(kernel::db::Connection& conn, std::string_view user_id);

}  // namespace q7::migrate
