// The table families' views, as a reader or the store hands them out.
#include "sync/store/reader_access.h"
#include "sync/store/store.h"

namespace q7::sync::store {

// Builds a new view by value on every call, bound to this reader; the four accessors below follow
// the same pattern.
EntityReads Reader::entities() const {
  return EntityReads(*this);
}
CacheReads Reader::caches() const {
  return CacheReads(*this);
}
QueueReads Reader::queue() const {
  return QueueReads(*this);
}
ConflictReads Reader::conflicts() const {
  return ConflictReads(*this);
}
QueryReads Reader::queries() const {
  return QueryReads(*this);
}

// The read half is constructed from the store itself, so the reads inherited from `EntityReads`
// work on the store's own type too.
Entities::Entities(const Store& store) : EntityReads(store) {}
Caches::Caches(const Store& store) : CacheReads(store) {}
Queue::Queue(const Store& store) : QueueReads(store) {}
Conflicts::Conflicts(const Store& store) : ConflictReads(store) {}

// A store hands out the derived `Entities`, where a reader gives plain `EntityReads`.
Entities Store::entities() const {
  return Entities(*this);
}
Caches Store::caches() const {
  return Caches(*this);
}
Queue Store::queue() const {
  return Queue(*this);
}
Conflicts Store::conflicts() const {
  return Conflicts(*this);
}

}  // namespace q7::sync::store
