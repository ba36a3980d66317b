// The store's transaction: what `Store::with_tx` hands its body, and what every `..._tx` operation
// takes. Holding one means the main connection is locked and a "BEGIN" is open on it; the body's
// result decides between COMMIT and ROLLBACK. Only the store reaches the connection behind it, so
// nothing outside src/sync/store runs SQL of its own, and a locking operation (one that takes no
// `Tx&`) cannot be handed one: calling it inside a transaction does not compile.
#pragma once
#include "kernel/db.h"

namespace q7::sync::store {

class Store;
namespace detail {
struct TxAccess;
}  // namespace detail

class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

 private:
  friend class Store;
  friend struct detail::TxAccess;
  explicit Tx(kernel::db::Transaction& tx) : tx_(tx) {}
  kernel::db::Transaction& tx_;
};

}  // namespace q7::sync::store
