// Keeping "title" and "name" of tasks, folders and pages in step when an edit changes one of them.
#pragma once
#include "kernel/json.h"

#include <string_view>

namespace q7::sync::store {

// After `patch` was merged into `data`: for "PROJECTTASK", "FOLDER" and "PAGE" only, a patch that
// sets only "title" copies it to "name"; a patch that sets only "name" copies it to an existing
// string "title". Anything else leaves `data` as it is.
void mirror_title_name(std::string_view entity_type, kernel::json::Json& data,
                       const kernel::json::Json& patch);

}  // namespace q7::sync::store
