// Store reads of the project dashboard: the live entities of one type that name a project in their
// "projectId", read on the connection of the `Reader` handed in (the reader connection inside
// `Store::reading`).
#pragma once
#include "sync/store/store.h"

#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::store {

// The live entities of the type whose data holds the text `project_id` under "projectId", in the
// order `list` gives every entity of the type (by lower-cased name). Rows whose data is not JSON are
// left out; a "projectId" of another JSON type never matches.
Result<std::vector<Entity>> project_entities(const Reader& reader, std::string_view entity_type,
                                             std::string_view project_id);

// For each of `project_entities(reader, "PROJECTTASK", project_id)`, in its order, the text of a JSON
// object that holds (at least) the members of its data the dashboard reads, each as the data holds it
// or null where the data lacks it; unparsed.
Result<std::vector<std::string>> project_task_data(const Reader& reader, std::string_view project_id);

}  // namespace q7::sync::store
