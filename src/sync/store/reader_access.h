// Lets the store's own query files and the table families' views run their SQL on the connection a
// `Reader` chose (reads) or on the main one (writes). Internal to the
// store's .cpp files.
#pragma once
#include "sync/store/store.h"
#include "sync/store/view.h"

#include <utility>

namespace q7::sync::store::detail {

struct ReaderAccess {
  template <class F>
  static auto read(const Reader& reader, F&& body) {
    return reader.read_op(std::forward<F>(body));
  }
};

}  // namespace q7::sync::store::detail

namespace q7::sync::store::detail {

template <class F>
auto View::read_op(F&& body) const {
  return reader_->read_op(std::forward<F>(body));
}

template <class F>
auto View::write_op(F&& body) const {
  return reader_->store_->write_op(std::forward<F>(body));
}

inline Store& View::store() const {
  return *reader_->store_;
}

}  // namespace q7::sync::store::detail
