// Lets the store's own query files run a read on the connection a `Reader` chose. Internal to the
// store's .cpp files.
#pragma once
#include "sync/store/store.h"

#include <utility>

namespace q7::sync::store::detail {

struct ReaderAccess {
  template <class F>
  static auto read(const Reader& reader, F&& body) {
    return reader.read_op(std::forward<F>(body));
  }
};

}  // namespace q7::sync::store::detail
