// The fixed tables and small rewrites forwarding leans on: which paths are read offline, which writes
// are answered at once, which paths prove nothing about the session, which go to the document router,
// which are uploads; the Cookie clean-up, the "maxBytes" rewrite of upload refusals, the declared
// length of a request, the request's path and target, the turn key of a write.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace q7::proxy {

// Path matching of the tables: trailing "/" dropped, same number of segments, "*" matches any one
// segment (an empty one included).
bool path_matches(std::string_view pattern, std::string_view path);

// GET paths whose answers are cached and served offline.
bool offline_readable(std::string_view path);
// Writes answered locally at once when the node is away.
bool offline_silent_write(std::string_view method, std::string_view path);
// A good answer on such a path says nothing about the session being alive (plain prefix test).
bool public_path(std::string_view path);
// Paths the shell sends to the document router.
bool docs_path(std::string_view method, std::string_view path);
// Document paths that serverless mode answers itself.
bool node_answer_path(std::string_view path);
// Attachment uploads.
bool upload_path(std::string_view path);
// A preference write's path: "/v1/ui-prefs/" and a key of at least one byte without "/".
bool is_pref_path(std::string_view path);
// A read of one item's detail: (kind, id) for a task, a page or a form.
std::optional<std::pair<std::string, std::string>> detail_read(std::string_view path);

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
// The target without its query.
std::string_view request_path(std::string_view target);
// Writes to one place share a turn: the path without leading "/", its first three segments.
std::string turn_key(std::string_view path);
// Anything but GET and HEAD.
bool is_write(std::string_view method);

}  // namespace q7::proxy
