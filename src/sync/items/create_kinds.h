// The kinds of `items::create` (create.h): each builds its entity data, detail and reply from the
// request body; the recording and the answer are shared. Internal to the items folder.
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"
#include "sync/disk/disk.h"
#include "sync/store/store.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::items {

// What every creation takes once, at its start.
struct NewItem {
  std::optional<std::string> op_id;    // the client's operation id
  std::string time;                    // the creation time, every time key's value
  kernel::json::Json user;             // the account's user id, or null
  std::string id;                      // the new entity's id
  std::optional<std::string> workspace;  // the body's "workspaceId"
};

struct BuiltItem {
  kernel::json::Json data;
  kernel::json::Json detail;
  kernel::json::Json reply;
};

// The start of a creation: the client's operation id, the clock, the user, a new id and the body's
// workspace.
store::Result<NewItem> new_item(store::Store& store, const kernel::Headers& headers, const kernel::json::Json& body);

// An earlier creation that carried the same operation id: its entity id and what to answer for it
// (its stored detail, else its id alone).
struct Earlier {
  std::string id;
  kernel::json::Json answer;
};

// Records the entity with its CREATE operation and stores `detail` under the type and the new id (with
// `meeting_row`, also a null "PAGE_MEETING" detail), all in one transaction. An operation id already
// queued writes nothing and gives the earlier creation.
store::Result<std::optional<Earlier>> record_new(disk::Disk& disk, std::string_view entity_type,
                                                 const NewItem& item, const kernel::json::Json& data,
                                                 const kernel::json::Json& detail,
                                                 std::optional<std::string> workspace, bool meeting_row = false);

std::expected<BuiltItem, Error> build_page(disk::Disk& disk, const kernel::json::Json& body, const NewItem& item);
std::expected<BuiltItem, Error> build_task(disk::Disk& disk, const kernel::json::Json& body, const NewItem& item);

}  // namespace q7::sync::items
