// The conflict sheet: the human texts the interface shows about one conflict (what it is, which
// fields differ with both values, who changed the node's version and when, what each offered choice
// does) and the names of its list entry. The rows and their resolution are the store's
// (sync/store/conflicts.h).
#pragma once
#include "kernel/json.h"
#include "sync/store/conflicts.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace q7::sync::conflict {

using kernel::json::Json;
using store::Conflict;
using store::ConflictKind;
using store::Resolution;

// The local name and the server name of a conflict, for its list entry.
std::pair<std::optional<std::string>, std::optional<std::string>> display_names(const Conflict& c,
                                                                                const store::Op* op);

// A value as the sheet shows it: strings as plain text cut to 120 characters; absent gives null.
Json sheet_value(const Json* value);

// The conflict sheet: entity label, kind text, changed fields with both values, the node's change
// time and author, and the label of every offered resolution.
Json sheet_details(const Conflict& c, const store::Op* op, std::optional<std::string_view> location);

}  // namespace q7::sync::conflict
