#pragma once
// The names and texts the add-on shares with the shell and with the platform: exported function names,
// platform class names, thread-safe function names and the messages of every rejection.

#include <cstdint>
#include <string_view>

namespace q7::native_auth {

// Node-API version the add-on is written against (also reported at registration).
inline constexpr std::int32_t kNapiVersion = 8;

// Classes of the platform whose presence decides what is available.
inline constexpr std::string_view kWebSessionClass = "ASWebAuthenticationSession";
inline constexpr std::string_view kAppleIdProviderClass = "ASAuthorizationAppleIDProvider";
inline constexpr std::string_view kAuthorizationControllerClass = "ASAuthorizationController";

// Names of the thread-safe functions that carry results back to JavaScript.
inline constexpr const char* kWebSessionTsfnName = "OstrelAuthSession";
inline constexpr const char* kAppleSignInTsfnName = "OstrelAppleSignIn";

// Error codes of the platform that mean "the user cancelled".
inline constexpr std::int64_t kWebSessionCanceledCode = 1;
inline constexpr std::int64_t kAuthorizationCanceledCode = 1001;

// Codes of the add-on's own Apple sign-in rejections.
inline constexpr std::int64_t kAppleUnavailableCode = -1;
inline constexpr std::int64_t kAppleInProgressCode = -2;

inline constexpr const char* kStartArgumentsMessage = "start(url, callbackScheme) expects two strings";
inline constexpr const char* kWebSessionUnavailableMessage = "ASWebAuthenticationSession is unavailable";
inline constexpr const char* kInvalidUrlMessage = "authorization url is not a valid URL";
inline constexpr const char* kRefusedStartMessage = "authentication session refused to start";
inline constexpr const char* kWebSessionFailedMessage = "authentication session failed";
inline constexpr const char* kAppleUnavailableMessage = "Sign in with Apple is unavailable on this system";
inline constexpr const char* kAppleInProgressMessage = "Sign in with Apple is already in progress";
inline constexpr const char* kUnexpectedCredentialMessage = "unexpected credential type";
inline constexpr const char* kNoIdentityTokenMessage = "Apple did not return an identity token";
inline constexpr const char* kAppleFailedMessage = "Sign in with Apple failed";

}  // namespace q7::native_auth
