// The numbers and fixed texts that bound the local API's sign-in routes: one place to read and tune.
#pragma once
#include <chrono>
#include <cstdint>
#include <string_view>

namespace q7::desktop::local {

// A sign-in waiting for its second factor is forgotten this long after the first step.
inline constexpr std::chrono::seconds kPendingTwoFactorLifetime{600};
// The whole request for the offline sign-in policy.
inline constexpr std::chrono::milliseconds kPolicyTimeout{10000};
// The policy's term of offline sign-in is believed from 1 hour up to one year.
inline constexpr std::int64_t kPolicyMinHours = 1;
inline constexpr std::int64_t kPolicyMaxHours = 8760;
// The window session cookie lives 30 days.
inline constexpr std::string_view kSessionCookieAttributes = "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000";

// Log target of the sign-in routes.
inline constexpr std::string_view kLogTarget = "q7_desktop::local";

// Node paths of the sign-ins.
inline constexpr std::string_view kLoginPath = "/v1/login";
inline constexpr std::string_view kTwoFactorPath = "/v1/login/twofactor";
inline constexpr std::string_view kEmergencySsoPath = "/v1/public/sso/emergency";
inline constexpr std::string_view kOfflinePolicyPath = "/v1/public/sso/offline-policy";

// Answer texts.
inline constexpr std::string_view kNoServerText = "Укажите адрес сервера";
inline constexpr std::string_view kSignInExpiredText = "Войдите заново: вход истёк";
inline constexpr std::string_view kOfflineText = "Нет связи с сервером";
inline constexpr std::string_view kKeychainNotice =
    "Не удалось сохранить вход в связку ключей — после перезапуска программы войдите снова.";
inline constexpr std::string_view kSsoRequiredCode = "ERR_SSO_REQUIRED";

}  // namespace q7::desktop::local
