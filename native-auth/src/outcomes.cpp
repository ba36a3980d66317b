/*
 * Turns what the platform reports at the end of a sign-in into plain results that the add-on can
 * settle a promise with. Cancellation is recognised by error domain and code together, since a
 * code means nothing outside its domain. Apple credentials pass through a UTF-8 check that blanks
 * unreadable tokens, and success then hinges on the identity token. The functions keep no state.
 */
#include "outcomes.h"

#include "constants.h"

namespace q7::native_auth {

WebOutcome web_outcome(const WebSessionReport& report, std::string_view web_session_error_domain) {
  WebOutcome outcome;
  // A missing URL becomes an empty string, which the settling code takes as failure.
  outcome.callback_url = report.callback_url.value_or(std::string{});
  if (report.error) {
    outcome.canceled =
        report.error->domain == web_session_error_domain && report.error->code == kWebSessionCanceledCode;
    outcome.message = report.error->description;
  }
  return outcome;
}

AppleResult apple_result(const AppleReport& report, std::string_view authorization_error_domain) {
  AppleResult result;
  // An error outranks a credential that arrives with it.
  if (report.credential && !report.error) {
    const AppleCredential& credential = *report.credential;
    if (!credential.apple_id) {
      result.error = kUnexpectedCredentialMessage;
      return result;
    }
    result.identity_token = utf8_or_empty(credential.identity_token);
    result.authorization_code = utf8_or_empty(credential.authorization_code);
    result.user = credential.user;
    result.email = credential.email;
    result.given_name = credential.given_name;
    result.family_name = credential.family_name;
    // A missing, empty or non-UTF-8 token all end here as failure; the authorization code may be
    // blank.
    result.ok = !result.identity_token.empty();
    if (!result.ok) result.error = kNoIdentityTokenMessage;
    return result;
  }
  // An error, or (never expected) neither an error nor a credential: a failure either way.
  const PlatformError error = report.error.value_or(PlatformError{});
  result.code = error.code;
  result.canceled = error.domain == authorization_error_domain && error.code == kAuthorizationCanceledCode;
  result.error = error.description.empty() ? std::string{kAppleFailedMessage} : error.description;
  return result;
}

std::string utf8_or_empty(const std::optional<std::string>& bytes) {
  if (!bytes || !is_utf8(*bytes)) return {};
  return *bytes;
}

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    char32_t point = 0;
    // The smallest point that needs this length; C0 80 decodes to 0, below 0x80, and is refused.
    char32_t least = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, point = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, point = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, point = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // Checked before the loop so that a truncated sequence is never read past the end.
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
      point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace q7::native_auth
