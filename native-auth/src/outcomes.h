#pragma once
// How what the platform reports becomes what JavaScript sees: the outcome of a web-authentication session
// and the result of one Apple sign-in. Shared by every platform.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform.h"

namespace q7::native_auth {

// A finished web session: a non-empty URL resolves the promise, even when an error came with it.
struct WebOutcome {
  std::string callback_url;
  std::string message;  // the platform's description, possibly empty
  bool canceled = false;
};

WebOutcome web_outcome(const WebSessionReport& report, std::string_view web_session_error_domain);

// One Apple sign-in: `ok` resolves with the six texts, otherwise `error`, `canceled` and `code` reject.
struct AppleResult {
  bool ok = false;
  bool canceled = false;
  std::int64_t code = 0;
  std::string error;
  std::string identity_token;
  std::string authorization_code;
  std::string user;
  std::string email;
  std::string given_name;
  std::string family_name;
};

AppleResult apple_result(const AppleReport& report, std::string_view authorization_error_domain);

// Bytes decoded as UTF-8: missing bytes, or bytes that are not well-formed UTF-8, give the empty text.
std::string utf8_or_empty(const std::optional<std::string>& bytes);
bool is_utf8(std::string_view bytes);

}  // namespace q7::native_auth
