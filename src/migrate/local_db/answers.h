// The answers given to the earlier product's forms (one "FORM_SUBMISSIONS" record per form) and its
// attachments (ATTACHMENT entities, and the files of those kept on this computer). What cannot come
// over becomes a Russian note and the rest goes on.
#pragma once
#include "migrate/local_db/hierarchy.h"
#include "migrate/local_db/row.h"
#include "migrate/local_db/snapshot.h"

#include <vector>

namespace q7::migrate::local_db {

// Form id to its answerable controls (never an empty list).
using ControlsMap = NameMap<std::vector<Json>>;

// From the first of "public_config", "editor_config", "ui_config" that yields any control.
ControlsMap form_controls(const std::vector<Row>& forms);
// One "FORM_SUBMISSIONS" detail per form (forms in byte order of their ids, answers by "submittedAt").
void convert_answers(const std::vector<Row>& form_data, const NodeMap& nodes, const ControlsMap& controls,
                     LocalSnapshot& snapshot);
// ATTACHMENT entities into `output`; files to copy and notes into the snapshot.
void convert_attachments(const std::vector<Row>& attachments, const NodeMap& nodes, LocalSnapshot& snapshot,
                         std::vector<OutputEntry>& output);

}  // namespace q7::migrate::local_db
