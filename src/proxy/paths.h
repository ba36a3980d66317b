// The small rewrites forwarding leans on: the Cookie clean-up, the "maxBytes" rewrite of upload
// refusals, the declared length of a request, the request's target, the turn key of a write. The
// tables of node paths it consults live in kernel/node_paths.h.
#pragma once
#include "kernel/http.h"
#include "kernel/target.h"

#include <memory>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace q7::proxy {

// JSON text nesting arrays and objects deeper than the program reads (strings skipped): one pass over
// the bytes, cheaper than a parse. Such a body or answer can be neither kept nor amended.
bool nests_too_deep(std::string_view text);
// The refusal of an oversized upload with "maxBytes" set to `limit`; none when the body is no JSON
// object or the status does not qualify (413; 400 only with "code" "ERR_NOT_MULTIPART").
std::optional<std::string> with_max_bytes(std::uint16_t status, std::string_view body, std::uint64_t limit);
// The Cookie value without the program's own cookies ("accessToken", "refreshToken", "q7Window").
std::string strip_token_cookies(std::string_view cookie);

// The declared length of a request: an optional "+" and decimal digits within 64 bits, nothing else.
std::optional<std::uint64_t> declared_request_length(std::optional<std::string_view> value);
// The length a node answer announces: decimal digits within 64 bits.
std::optional<std::uint64_t> declared_answer_length(std::optional<std::string_view> value);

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
