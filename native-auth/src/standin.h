#pragma once
// The stand-in for the platform's sign-in sheets where AuthenticationServices does not exist. Every class is
// absent unless Q7_NATIVE_AUTH_STANDIN=echo, which makes all three present and lets every session end at once
// with "{scheme}://callback?code=test&state=…" (the authorization URL's state). Results always arrive later,
// from a thread of the stand-in's own. The test module steers it through the controls below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace q7::native_auth::standin {

// How the next web session ends.
struct SessionPlan {
  bool refuse_start = false;  // `start` answers NO
  bool echo = false;          // ends with the echo callback
  bool wait_for_cancel = false;
  std::int64_t delay_ms = 0;  // before the result (a cancel cuts it short)
  std::optional<std::string> callback_url;
  std::optional<PlatformError> error;
};

// How the next Apple sign-in ends.
struct ApplePlan {
  std::int64_t delay_ms = 0;
  AppleReport report;
};

// What the platform was given, one record per session or request.
struct GivenSession {
  std::string url;
  std::string callback_scheme;
  bool ephemeral = false;
  bool anchor = false;
  bool started = false;
  bool canceled = false;
};

struct GivenAppleRequest {
  std::optional<std::string> nonce;
  std::vector<AppleScope> scopes;
  bool anchor = false;
  bool performed = false;
};

inline constexpr std::string_view kModeVariable = "Q7_NATIVE_AUTH_STANDIN";
inline constexpr std::string_view kEchoMode = "echo";
inline constexpr std::string_view kWebSessionErrorDomain = "q7.standin.WebAuthenticationSession";
inline constexpr std::string_view kAuthorizationErrorDomain = "q7.standin.Authorization";
inline constexpr std::string_view kCanceledDescription = "The user canceled the sign-in.";

// Back to the state the environment gives: availability by mode, no plans, no records; sessions still
// running are cancelled, so that no test leaves a sheet up that keeps the runtime alive.
void reset();
void set_available(std::string_view class_name, bool available);
void plan_session(SessionPlan plan);
void plan_apple_sign_in(ApplePlan plan);
std::vector<GivenSession> given_sessions();
std::vector<GivenAppleRequest> given_apple_requests();

// The platform's rule for URL texts: an RFC 3986 URI reference, else nothing.
bool is_uri_reference(std::string_view text);
// "{scheme}://callback?code=test&state={state}" with the raw "state" of the authorization URL's query.
std::string echo_callback(std::string_view url, std::string_view callback_scheme);

}  // namespace q7::native_auth::standin
