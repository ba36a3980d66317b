/*
 * Copies a status snapshot into a JSON object, writing an unset optional as null rather than
 * dropping its key, so that the object has the same keys for every status.
 */
#include "sync/engine/status.h"

namespace q7::sync::engine {

kernel::json::Json to_json(const Status& s) {
  using kernel::json::Json;
  Json out = Json::object();
  out["online"] = s.online;
  out["syncing"] = s.syncing;
  out["pending"] = s.pending;
  out["conflicts"] = s.conflicts;
  out["failed"] = s.failed;
  out["low_disk"] = s.low_disk;
  out["last_sync_at"] = s.last_sync_at ? Json(*s.last_sync_at) : Json(nullptr);
  out["last_error"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
  out["local_only"] = s.local_only;
  return out;
}

}  // namespace q7::sync::engine
