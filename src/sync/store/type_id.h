// An entity named by its type and id, as a query's first two columns give it.
#pragma once
#include "kernel/db.h"

#include <string>

namespace q7::sync::store {

struct TypeId {
  std::string entity_type;
  std::string id;
};

// Columns 0 (entity type) and 1 (id).
kernel::db::Result<TypeId> type_id_row(const kernel::db::Row& row);

}  // namespace q7::sync::store
