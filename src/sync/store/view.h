// What every table family of the store shares: a view is taken from a `Reader` (a read view: its
// reads go to the connection that reader chose) or from the `Store` itself (a write view: it also
// writes, each locking operation on the main connection, each `_tx` one inside the caller's `Tx&`).
// A view is a pointer and lives no longer than the call it is taken for.
#pragma once

namespace q7::sync::store {

class Reader;
class Store;

namespace detail {

class View {
 protected:
  explicit View(const Reader& reader) : reader_(&reader) {}

  // Runs `body(Connection&)` (returning Result<T>) on the connection the reader chose.
  template <class F>
  auto read_op(F&& body) const;
  // Runs `body(Connection&)` (returning Result<T>) under the main connection's lock.
  template <class F>
  auto write_op(F&& body) const;
  Store& store() const;
  const Reader& reader() const { return *reader_; }

 private:
  const Reader* reader_;
};

}  // namespace detail
}  // namespace q7::sync::store
