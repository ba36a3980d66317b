/*
 * Turns the node's raw answers into values the session code can act on: token fields out of a JSON
 * body, client failures into session errors, and a token into its header value. Errors keep their
 * kind, and the wording is composed only when the message is asked for, with the reason phrase
 * looked up at that point. The functions share no state and need no order of calls.
 */
#include "session/tokens.h"

#include "kernel/http_client.h"
#include "kernel/text.h"

#include <fmt/core.h>

namespace q7::session {

namespace json = kernel::json;

// Only a missing access token makes the whole answer unusable. The other fields stay empty when
// absent or of the wrong type, so callers must check each of them before use.
std::optional<Tokens> Tokens::from_body(const json::Json& body) {
  auto access = json::get_str(body, "accessToken");
  if (!access) return std::nullopt;
  Tokens t;
  t.access_token = std::string(*access);
  if (auto r = json::get_str(body, "refreshToken")) t.refresh_token = std::string(*r);
  if (const json::Json* e = json::find(body, "expiresIn")) t.expires_in = json::as_i64(*e);
  if (auto u = json::get_str(body, "userId")) t.user_id = std::string(*u);
  return t;
}

// The phrases are string literals, so the returned view stays valid for the life of the program. A
// code without an entry, such as 299, gives none and leaves the fallback wording to the caller.
std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return std::nullopt;
  }
}

// Keeps one distinction from the client's error: an answer that could not be read proves the node
// is there, while every other kind is reported as unreachable. Further detail in the client's
// error is dropped here.
SessionError client_failure(const kernel::ClientError& e) {
  if (e.kind == kernel::ClientErrorKind::BadAnswer) return SessionError::bad_answer(std::string(kUnreadableAnswer));
  return SessionError::unreachable();
}

std::string SessionError::message() const {
  switch (kind) {
    case SessionErrorKind::Unreachable:
      return "узел недоступен";
    // The status is padded to three digits. 401 gives "401 Unauthorized", while 299, which has no
    // phrase, gives "299 <unknown status code>".
    case SessionErrorKind::HttpStatus: {
      auto phrase = reason_phrase(status);
      return fmt::format("узел ответил {:03} {}", status, phrase ? *phrase : "<unknown status code>");
    }
    case SessionErrorKind::Other:
    case SessionErrorKind::BadAnswer:
      return text;
  }
  // Reached only if kind holds a value outside the enumeration; it also gives the function a
  // return on every path.
  return text;
}

// Takes the token by value so it can be moved into the result. The header value must be built
// first, since the move may leave the token empty.
BearerLine bearer_line(std::string token) {
  std::string value = "Bearer " + token;
  // The check is made once and stored beside the value. A token holding, say, a line break still
  // yields a line, but with sendable false, so the flag has to be consulted before the value goes
  // into a header.
  const bool sendable = kernel::text::visible_ascii(value);
  return BearerLine{std::move(token), std::move(value), sendable};
}

}  // namespace q7::session
