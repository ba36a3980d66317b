// The main connection of a store, for tests and benchmarks that build fixtures or look at rows
// directly. The program itself never reaches it: only the store runs SQL.
#pragma once
#include "sync/store/store.h"

namespace q7::sync::store {
// The tests' view of a store's main connection, to build fixtures and look at rows directly.
struct StoreTestAccess {
  static ConnLock conn(Store& store) { return store.conn(); }
};
}  // namespace q7::sync::store

namespace q7::sync::test {

// The store's main connection, held until the returned lock goes.
inline store::ConnLock main_conn(store::Store& store) {
  return store::StoreTestAccess::conn(store);
}

}  // namespace q7::sync::test
