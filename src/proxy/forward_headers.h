// The headers that cross between the page and the node: those the node gets of the page's (the user's
// token among them) and those the page gets of the node's answer.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "session/tokens.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::session {
class SessionManager;
}

namespace q7::proxy {

// The Cookie value without the program's own cookies ("accessToken", "refreshToken", "q7Window").
std::string strip_token_cookies(std::string_view cookie);

// The headers the node gets: the page's own minus those never passed on, its Cookie without the
// program's cookies, and no "accept-encoding" when the answer may be read whole (it must arrive as
// plain bytes then).
kernel::Headers upstream_headers(const kernel::Headers& headers, bool may_read_whole);

// The user's token goes only when it belongs to this request's server; the token sent, if any.
std::optional<std::string> add_token(kernel::Headers& up, const std::optional<session::BearerToken>& bearer,
                                     std::string_view server);

// `add_token` with the token memory holds, its header value made already; false (nothing added)
// when memory does not tell. The line sent, if any.
bool known_token(session::SessionManager& sessions, kernel::Headers& up, const std::string& server,
                 std::shared_ptr<const session::BearerLine>& sent_line);

// The node's answer head as the page gets it: no hop-by-hop headers, no token cookies.
kernel::HttpResponse answer_head(const kernel::StreamedResponse& node);
// The same head taking the node's headers over when the page gets every one of them as it is (the
// common answer): nothing is copied then.
kernel::HttpResponse answer_head(kernel::StreamedResponse&& node);

}  // namespace q7::proxy
