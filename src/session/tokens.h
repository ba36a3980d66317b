// Token answers of the node and the errors of signing in and renewing: `Tokens` read from an answer
// body, `SessionError` with its Russian text, the check that tells a late refresh answer, and the
// bearer handed to node requests together with the server it belongs to.
#pragma once
#include "kernel/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace q7::kernel {
struct ClientError;
}  // namespace q7::kernel

namespace q7::session {

// One token answer of the node.
struct Tokens {
  std::string access_token;                  // "accessToken"
  std::optional<std::string> refresh_token;  // "refreshToken"
  std::optional<std::int64_t> expires_in;    // "expiresIn", seconds
  std::optional<std::string> user_id;        // "userId"

  // None unless `body` is an object whose "accessToken" is a string. The other members are taken only
  // when of their type ("expiresIn" only as an integer that fits signed 64 bits).
  static std::optional<Tokens> from_body(const kernel::json::Json& body);
};

enum class SessionErrorKind {
  Unreachable,  // no answer: connection, TLS or time-out failure
  HttpStatus,   // the node answered with a status outside 2xx
  Other,        // anything else, with its own text
  // The node answered, but not with what was asked: a head the client does not read, or a 2xx
  // without the tokens of a sign-in. The node is there (and may have acted on the request), so this
  // is never taken for the node being away; the text says what was wrong.
  BadAnswer,
};

struct SessionError {
  SessionErrorKind kind = SessionErrorKind::Other;
  std::uint16_t status = 0;  // HttpStatus only
  std::string text;          // Other and BadAnswer only
  // HttpStatus only: the node's answer (null when it sent no JSON), token values blanked where the
  // error comes from a refresh.
  kernel::json::Json body;

  static SessionError unreachable() { return {SessionErrorKind::Unreachable, 0, {}, nullptr}; }
  static SessionError http_status(std::uint16_t s, kernel::json::Json answer = nullptr) {
    return {SessionErrorKind::HttpStatus, s, {}, std::move(answer)};
  }
  static SessionError other(std::string t) { return {SessionErrorKind::Other, 0, std::move(t), nullptr}; }
  static SessionError bad_answer(std::string t) { return {SessionErrorKind::BadAnswer, 0, std::move(t), nullptr}; }

  // "узел недоступен", "узел ответил 401 Unauthorized", or the text of Other and BadAnswer.
  std::string message() const;
  friend bool operator==(const SessionError&, const SessionError&) = default;
};

// A request of the node client that brought no usable answer: BadAnswer when the node answered with a
// head the client does not read, else Unreachable.
SessionError client_failure(const kernel::ClientError& e);

// Texts of `SessionError::other` raised by the token code.
inline constexpr std::string_view kNoSignIn = "нет входа";
inline constexpr std::string_view kNoTokenInAnswer = "в ответе узла нет токена";
inline constexpr std::string_view kBadServerAddress = "адрес узла";
// The text of a BadAnswer from the node client (the node's head could not be read).
inline constexpr std::string_view kUnreadableAnswer = "ответ узла не читается";

// The standard reason phrase of an HTTP status, or none when it has no registered one.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// Given with tokens that come from a refresh: what was sent and what was stored when it was sent. The
// answer is applied only while the stored pair is still the same, so a sign-out, a new sign-in or
// another refresh that finished meanwhile makes it late.
struct RefreshCheck {
  std::string sent_refresh;
  std::optional<std::string> stored_access;
};

// The access token for a node request together with the server it belongs to, taken from one read
// of the active account, so an account switch cannot pair one server with another's token.
struct BearerToken {
  std::string server;
  std::string token;
  friend bool operator==(const BearerToken&, const BearerToken&) = default;
};

// An access token with its "authorization" value, made once for as long as memory holds the token.
struct BearerLine {
  std::string token;
  std::string value;      // "Bearer <token>"
  bool sendable = false;  // visible ASCII throughout: a request header may carry it
};

// `token` as the node's "authorization" value, and whether a request header may carry it.
BearerLine bearer_line(std::string token);

}  // namespace q7::session
