// The request readers of every local route. They run before a handler's own code, its caller check
// included: a request they refuse gets the standard rejection (a status and a short plain text) and
// nothing else happens.
//   JSON body: a content type other than JSON is 415, a body that is not one JSON text 400, a record
//   whose member is missing or of the wrong type 422. A record may also come as an array of its
//   fields in their order.
//   Query: a declared key given twice, or a value that is not of its field's kind, is 400; keys no
//   field declares are ignored.
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace q7::localapi {

// A refused request: the answer to send instead of running the handler.
using Rejection = kernel::HttpResponse;

// The body as any JSON value.
std::expected<kernel::json::Json, Rejection> read_json_body(const kernel::HttpRequest& request);

enum class FieldKind { Any, String, Bool, Integer, Number, Object, Array };

struct RecordField {
  std::string_view name;
  FieldKind kind = FieldKind::Any;
  bool required = true;  // an optional field may be absent or null
};

// The body read as a record of `fields`: an object with the members the fields name (other members
// are dropped; an optional member that is absent or null is left out), whichever form it came in.
std::expected<kernel::json::Json, Rejection> read_record(const kernel::HttpRequest& request,
                                                         std::span<const RecordField> fields);
// The same for a value already read.
std::expected<kernel::json::Json, Rejection> record_of(const kernel::json::Json& value,
                                                       std::span<const RecordField> fields);

enum class QueryKind { String, Bool, Unsigned };

struct QueryField {
  std::string_view name;
  QueryKind kind = QueryKind::String;
};

// The declared keys present in the target's query, percent-decoded ("+" is a space), by name.
std::expected<std::map<std::string, std::string, std::less<>>, Rejection> read_query(
    std::string_view target, std::span<const QueryField> fields);

// The query of the routes that name a server: "serverUrl", optional.
struct ServerQuery {
  std::optional<std::string> server_url;
};
std::expected<ServerQuery, Rejection> read_server_query(std::string_view target);

}  // namespace q7::localapi
