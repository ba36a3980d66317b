// Node addresses of the sync side: the node's origin joined with a validated path, so that neither a
// queued path nor a value inside one can send the bearer token to another host; and percent-encoded
// path segments and query values, so that an id or a cursor cannot change the request's shape.
#pragma once
#include "sync/error/error.h"

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace q7::sync::node {

// Every byte outside A-Z a-z 0-9 "-" "." "_" "~" as "%XX": fit for a path segment and a query value.
std::string encode_component(std::string_view value);

// A request target (path and query) with every byte RFC 3986 does not allow there percent-encoded:
// spaces, "[", "]", "|", "^", "{", "}", "\\", "#", controls, non-ASCII bytes, and a "%" that does not
// begin an escape. Escapes and the characters allowed stay as they are.
std::string encode_target(std::string_view target);

// A query string built value by value: "?a=1&b=x%2Fy", or empty when nothing was added.
class Query {
 public:
  Query& add(std::string_view key, std::string_view value);
  template <std::integral T>
  Query& add(std::string_view key, T value) {
    return add(key, std::string_view(std::to_string(value)));
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The node's base address (trailing "/" cut) followed by `path`, encoded by `encode_target`. The path
// must begin with exactly one "/", and the joined address must parse and keep the base's scheme,
// host and port; otherwise BadRequest says why and nothing may be sent.
std::expected<std::string, Error> join_node_url(std::string_view base, std::string_view path);

// Whether two absolute addresses share scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace q7::sync::node
