// The two halves of a recorded write: everything that only reads (body, before copy, role check) and
// the writes that must land together with the queued operation. The bulk change of tasks checks every
// task with the first half before it writes any of them with the second, in one transaction.
#pragma once
#include "kernel/json.h"
#include "kernel/target.h"
#include "sync/disk/disk.h"
#include "sync/store/records.h"
#include "sync/store/tx.h"

#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::api {

struct ReplayPlan {
  std::string entity_type;
  std::string id;
  std::string method;
  std::string path;       // as recorded: one leading "/", "?" and the query when there is one
  std::string path_only;  // without the query
  kernel::json::Json body;
  std::optional<store::Entity> row;
  // The state the edit was made on, as the operation keeps it: the members its check compares (those
  // the body names, the page text with a draft, the time) and the other short ones, which a later
  // edit folded into it may name; the names of the long ones left out are in `before_omitted`.
  kernel::json::Json before;
  kernel::json::Json before_omitted = kernel::json::Json::array();
  bool before_unknown = false;
  bool served = false;         // the window was given an answer, which the copy starts from without a detail
  bool drop_creation = false;  // a DELETE of a creation the node never saw
  std::optional<std::string> window;
};

// Reads and checks; nothing is written. `seen_unsent` counts the id as unsent whatever the queue says
// (a task named twice in one bulk change).
store::Result<ReplayPlan> plan_replay(disk::Disk& disk, const std::optional<std::string>& window,
                                      std::string_view entity_type, std::string_view id, std::string_view method,
                                      const kernel::Target& target, std::string_view body, bool seen_unsent = false);

// Queues the plan's operation and applies it to the local copy, inside the caller's transaction;
// returns the answer's text. The copy is edited as text: the members the edit sets are put in.
store::Result<std::string> commit_replay_tx(store::Tx& tx, const store::Store& store, const ReplayPlan& plan);

}  // namespace q7::sync::api
