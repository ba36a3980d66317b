#include "sync/api/query.h"

#include "kernel/text.h"

namespace q7::sync::api {

std::string percent_decode(std::string_view text) {
  return kernel::text::lossy_utf8(kernel::text::percent_decode(text, kernel::text::Plus::Space));
}

}  // namespace q7::sync::api
