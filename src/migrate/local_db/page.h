// A page's own members and its "PAGE" detail record, and the choice of a form's step configuration.
#pragma once
#include "migrate/local_db/row.h"
#include "migrate/local_db/snapshot.h"

#include <optional>
#include <string>
#include <string_view>

namespace q7::migrate::local_db {

// Adds the page members to `entity` (an object), appends the "PAGE" detail record to the snapshot's
// details, and a note when the page's content was kept outside the database.
void convert_page(const Row& row, std::string_view id, ObjectText& entity, LocalSnapshot& snapshot);
// "ui_config" when it holds steps, else "editor_config" when it does, else "ui_config" as stored, or
// none.
std::optional<std::string> form_ui_config(const Row& row);

}  // namespace q7::migrate::local_db
