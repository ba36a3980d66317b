/*
 * Wraps a ready value as a fixed 200 reply; a caller that needs another status builds its own
 * response.
 */
#include "sync/api/replies.h"

namespace q7::sync::api {

kernel::HttpResponse local_json(const kernel::json::Json& value) {
  kernel::HttpResponse response;
  response.status = 200;
  response.headers.set("content-type", "application/json");
  response.headers.set("x-ostrel-data-source", "local");
  response.body = kernel::json::dump(value);
  return response;
}

}  // namespace q7::sync::api
