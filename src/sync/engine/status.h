// What the engine publishes about itself through its watch channel, and the JSON object the sync
// API answers it as (nine keys, in sorted order).
#pragma once
#include "kernel/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace q7::sync::engine {

struct Status {
  bool online = false;
  bool syncing = false;  // a cycle is under way
  std::int64_t pending = 0;
  std::int64_t conflicts = 0;
  std::int64_t failed = 0;
  bool low_disk = false;
  std::optional<std::int64_t> last_sync_at;  // end of the last fully good cycle, Unix ms
  std::optional<std::string> last_error;
  bool local_only = false;  // the account has no node
  friend bool operator==(const Status&, const Status&) = default;
};

kernel::json::Json to_json(const Status& status);

}  // namespace q7::sync::engine
