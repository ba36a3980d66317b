// Unqueued page edits, those the earlier product never queued: the latest
// local-only change of a page that it marked synchronised after its last successful synchronisation, and page
// drafts kept only in its pages table. Each becomes a queued UPDATE of the page whose id depends only on the
// legacy data, so a repeated migration makes the same operations. Only reads.
#pragma once
#include "kernel/db.h"
#include "migrate/error.h"
#include "migrate/records.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace q7::migrate::unqueued_edits {

// The user's last successful synchronisation in the earlier product (Unix ms, 0 when unknown).
Result<std::int64_t> last_sync_ms(kernel::db::Connection& conn, std::string_view user_id);
// Change-log edits first (in log order), then drafts (by page id).
Result<std::vector<LegacyOp>> read_unqueued(kernel::db::Connection& conn, std::string_view user_id,
                                            std::optional<std::string_view> device_id);
// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a(std::string_view bytes);

}  // namespace q7::migrate::unqueued_edits
