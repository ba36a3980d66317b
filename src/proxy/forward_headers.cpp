#include "proxy/forward_headers.h"

#include "kernel/text.h"
#include "session/session_manager.h"
#include "sync/reply/constants.h"

#include <array>
#include <vector>

namespace q7::proxy {
namespace {

using kernel::Headers;
using kernel::HttpResponse;

// "proxy-authorization" and "proxy-authenticate" are a proxy's credentials and its challenge for them:
// they belong to one hop, and a page's never reach the node nor the node's the page.
constexpr std::array<std::string_view, 9> kHopByHop{"connection",          "keep-alive",         "proxy-connection",
                                                    "transfer-encoding",   "upgrade",            "te",
                                                    "trailer",             "proxy-authorization", "proxy-authenticate"};
// Never passed on to the node besides the hop-by-hop names. "content-length" goes too: the client
// frames the body it sends itself.
// "user-agent" and "x-ostrel-client" are the program's own: the client adds them to every node request,
// and a page's values must not stand in for them. "expect" asks the next hop to wait before the body,
// which the program has read whole by then (a 417 to it would have the request sent twice).
constexpr std::array<std::string_view, 11> kNotForwarded{
    "host", "origin", "cookie", "referer", "authorization", "x-ostrel-window", "x-q7-launch-secret",
    "content-length", "user-agent", "x-ostrel-client", "expect"};

// The pieces of a Cookie value between its ";".
std::vector<std::string_view> cookie_pieces(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t at = s.find(';');
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Without the spaces and tabs around it.
std::string_view without_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hop_by_hop(std::string_view name) {
  for (std::string_view h : kHopByHop) {
    if (kernel::text::iequals_ascii(h, name)) return true;
  }
  return false;
}

bool not_forwarded(std::string_view name) {
  if (hop_by_hop(name)) return true;
  for (std::string_view h : kNotForwarded) {
    if (kernel::text::iequals_ascii(h, name)) return true;
  }
  return false;
}

// The names a "Connection" header lists: hop-by-hop for this one request, never passed on.
bool named_by_connection(const Headers& headers, std::string_view name) {
  for (const kernel::Header& h : headers) {
    if (!kernel::text::iequals_ascii(h.name, "connection")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view token = kernel::text::trim_ascii(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!token.empty() && kernel::text::iequals_ascii(token, name)) return true;
    }
  }
  return false;
}

// The user's token as the node's "authorization"; the token sent, if any.
std::optional<std::string> put_token(Headers& up, std::string token) {
  session::BearerLine line = session::bearer_line(std::move(token));
  if (!line.sendable) return std::nullopt;
  up.set("authorization", std::move(line.value));
  return std::move(line.token);
}

}  // namespace

std::string strip_token_cookies(std::string_view cookie) {
  std::string out;
  for (std::string_view piece : cookie_pieces(cookie)) {
    piece = without_ows(piece);
    if (piece.empty() || piece.starts_with("accessToken=") || piece.starts_with("refreshToken=") ||
        piece.starts_with("q7Window=")) {
      continue;
    }
    if (!out.empty()) out += "; ";
    out += piece;
  }
  return out;
}

Headers upstream_headers(const Headers& headers, bool may_read_whole) {
  Headers up;
  // At most every header, the cookies kept and the token added later.
  up.reserve(headers.size() + 2);
  // The names a "Connection" header lists are looked for only when there is one (most calls have none).
  const bool lists_names = headers.contains("connection");
  for (const kernel::Header& h : headers) {
    if (!not_forwarded(h.name) && !(lists_names && named_by_connection(headers, h.name))) {
      up.add(h.name, h.value);
    }
  }
  if (auto cookie = headers.get("cookie"); cookie && kernel::text::visible_ascii(*cookie)) {
    std::string kept = strip_token_cookies(*cookie);
    if (!kept.empty() && kernel::text::visible_ascii(kept)) up.add("cookie", std::move(kept));
  }
  if (may_read_whole) up.remove("accept-encoding");
  return up;
}

std::optional<std::string> add_token(Headers& up, const std::optional<session::BearerToken>& bearer,
                                     std::string_view server) {
  if (!bearer || bearer->server != server) return std::nullopt;
  return put_token(up, bearer->token);
}

bool known_token(session::SessionManager& sessions, Headers& up, const std::string& server,
                 std::shared_ptr<const session::BearerLine>& sent_line) {
  std::optional<std::shared_ptr<const session::BearerLine>> known = sessions.bearer_line_known_for(server);
  if (!known) return false;
  if (*known && (*known)->sendable) {
    up.set("authorization", (*known)->value);
    sent_line = std::move(*known);
  }
  return true;
}

HttpResponse answer_head(const kernel::StreamedResponse& node) {
  HttpResponse answer;
  answer.status = node.status;
  answer.headers.reserve(node.headers.size() + 1);  // and the data source's
  for (const kernel::Header& h : node.headers) {
    if (hop_by_hop(h.name)) continue;
    if (kernel::text::iequals_ascii(h.name, "set-cookie")) {
      std::string_view v = kernel::text::visible_ascii(h.value) ? std::string_view(h.value) : std::string_view();
      if (v.starts_with("accessToken=") || v.starts_with("refreshToken=")) continue;
    }
    answer.headers.add(h.name, h.value);
  }
  answer.headers.set(std::string(sync::reply::kDataSourceHeader), std::string(sync::reply::kRemoteSource));
  return answer;
}

HttpResponse answer_head(kernel::StreamedResponse&& node) {
  for (const kernel::Header& h : node.headers) {
    if (hop_by_hop(h.name)) return answer_head(node);
    if (kernel::text::iequals_ascii(h.name, "set-cookie")) return answer_head(node);
  }
  HttpResponse answer;
  answer.status = node.status;
  answer.headers = std::move(node.headers);
  answer.headers.set(std::string(sync::reply::kDataSourceHeader), std::string(sync::reply::kRemoteSource));
  return answer;
}

}  // namespace q7::proxy
