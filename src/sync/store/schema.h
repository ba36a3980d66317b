// The schema steps of `sync.db`. The file's user_version is the number of steps applied; step N is one
// batch of statements and sets user_version to N. Steps only ever add: a file is brought forward by
// running every step after its own number, all in one transaction.
#pragma once
#include <span>
#include <string_view>

namespace q7::sync::store {

// A column a step adds before its batch, unless the table has it already (a file rewound by hand to an
// earlier version keeps its columns).
struct AddedColumn {
  std::string_view table;
  std::string_view name;
  std::string_view type;
};

struct SchemaStep {
  int number;
  std::string_view batch;             // statements separated by ";"
  std::string_view set_user_version;  // "PRAGMA user_version=N"
  AddedColumn column = {};            // none when `table` is empty
};

// Steps 1 to kSchemaVersion, in order.
std::span<const SchemaStep> schema_steps();

}  // namespace q7::sync::store
