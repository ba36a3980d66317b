// What forwarding reads of a request's method and target: the target in its one normal form and taken
// apart, the turn key of a write, whether the method writes, and a path no node may be sent. The
// tables of node paths it consults live in kernel/node_paths.h.
#pragma once
#include "kernel/http.h"
#include "kernel/target.h"

#include <memory>
#include <string>
#include <string_view>

namespace q7::proxy {

// The request's target as the cache key and the node URL's tail: path and query as sent, "/" when
// empty; an absolute-form target keeps its path and query only.
std::string request_target(std::string_view target);
// The request's target taken apart: the server's reading when the text already is `request_target`'s
// (always for a request the server read); otherwise the text is brought to that form and taken apart
// once, so the proxy and every handler below it see the same target.
std::shared_ptr<const kernel::Target> request_parts(kernel::HttpRequest& request);
// Writes to one place share a turn: the path without leading "/", its first three segments.
std::string turn_key(const kernel::Target& target);
// Anything but GET and HEAD.
bool is_write(std::string_view method);
// A path the node, or a server in front of it, could read as stepping up or as other segments than
// those sent, which could leave the interface API there and carry the user's token with it: a segment
// that is not `kernel::node_paths::sendable_segment`. Such a request is refused before anything is
// sent; a request no node will see (a serverless account's) is not asked.
bool unsafe_path(const kernel::Target& target);

}  // namespace q7::proxy
