// Requests of the interface recorded in the queue to be sent to the node later, and their bodies laid
// over the answers that show what is not sent yet. Shared by the offline edits and comments, which
// record them, and by the amended answers, which show them.
#pragma once
#include "kernel/json.h"
#include "kernel/target.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::sync::items {

// A page edit sent to this path changes the draft rather than the page.
inline constexpr std::string_view kDraftSuffix = "/draftContent";

// The path a recorded write is sent to: the target's path with exactly one leading "/" (the push
// refuses any other), then "?" and the query as sent when there is one.
std::string recorded_path(const kernel::Target& target);
// The same path without the query.
std::string recorded_path_only(const kernel::Target& target);

// Applies a recorded edit's body to a copy of the entity: a draft path sets the draft members, any
// other path copies every top-level member of the body over the copy's (a null copy becomes an object).
// A body that is not an object, or a copy that is neither an object nor null, changes nothing.
void draft_fields(kernel::json::Json& copy, std::string_view path, const kernel::json::Json& body);

// The members an edit's body puts over the entity's detail, in order (a later one of a name wins): for
// an edit of the draft, the draft members; for any other, every top-level member of the body. None for
// a body that is not an object. What draft_fields applies, for a detail kept as text.
std::vector<std::pair<std::string, kernel::json::Json>> edit_members(bool draft, const kernel::json::Json& body);

}  // namespace q7::sync::items
