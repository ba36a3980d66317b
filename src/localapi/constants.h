// The numbers and fixed texts that bound the local API's sign-in routes: one place to read and tune.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace q7::localapi {

// A sign-in waiting for its second factor is forgotten this long after the first step.
inline constexpr std::chrono::seconds kPendingTwoFactorLifetime{600};
// The whole request for the offline sign-in policy.
inline constexpr std::chrono::milliseconds kPolicyTimeout{10000};
// The policy's term of offline sign-in is believed from 1 hour up to one year.
inline constexpr std::int64_t kPolicyMinHours = 1;
inline constexpr std::int64_t kPolicyMaxHours = 8760;
// The window session cookie lives 30 days.
inline constexpr std::string_view kSessionCookieAttributes = "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000";

// Removes the window's session cookie.
inline constexpr std::string_view kClearSessionCookie = "accessToken=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";
// The check whether the node still accepts the stored access token: its profile, within 10 s.
inline constexpr std::string_view kProfilePath = "/v1/me";
inline constexpr std::chrono::milliseconds kProbeTimeout{10000};

// The node's sign-out, told best effort within 3 s.
inline constexpr std::string_view kLogoutPath = "/v1/logout";
inline constexpr std::chrono::milliseconds kLogoutTimeout{3000};
// Log target of the session layer, where a failed refresh before a sign-out is noted.
inline constexpr std::string_view kSessionLogTarget = "q7_session";

// The hand-off: the node's redeem call and the settings value that names this computer to the node.
inline constexpr std::string_view kHandoffRedeemPath = "/v1/auth/handoff/redeem";
inline constexpr std::string_view kDeviceIdSetting = "legacy_device_id";
// The node's message for a wrong second factor of a hand-off.
inline constexpr std::string_view kHandoffTwoFactorWrong = "HANDOFF_2FA_WRONG";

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

// A web sign-in attempt is usable this long after its start.
inline constexpr std::chrono::seconds kWebSignInLifetime{900};
// Whole-request limits of the web sign-in's node calls.
inline constexpr std::chrono::milliseconds kExchangeTimeout{20000};
inline constexpr std::chrono::milliseconds kProvidersTimeout{5000};
// The node's provider list is read up to this size.
inline constexpr std::uint64_t kProvidersBodyLimit = 262144;
// An SSO provider id and the Apple start's "ref" are at most this long.
inline constexpr std::size_t kSsoIdMaxBytes = 64;
inline constexpr std::size_t kAppleRefMaxBytes = 64;

// Web sign-in paths and addresses.
inline constexpr std::string_view kInstanceConfigPath = "/v1/instance-config";
inline constexpr std::string_view kSsoExchangePath = "/v1/public/sso/desktop/exchange";
inline constexpr std::string_view kNativeCallback = "ostrel://auth-callback";
inline constexpr std::string_view kLoopbackCallback = "http://127.0.0.1:{}/auth/callback";
// The providers the sign-in screen asks about, in the answer's order.
inline constexpr std::string_view kProviderNames[] = {"apple", "esia", "google", "vk", "yandex"};

// Web sign-in texts.
inline constexpr std::string_view kUnknownClientStateText = "Unknown or expired clientState";
inline constexpr std::string_view kNoTwoFactorText = "2FA is not required for this session";
inline constexpr std::string_view kAppleNativeText = "Нативный вход Apple пока не перенесён в программу";
inline constexpr std::string_view kSignedInPageText = "Вход выполнен. Вернитесь в приложение.";
inline constexpr std::string_view kFailedPageText = "Вход не удался. Вернитесь в приложение и попробуйте ещё раз.";
inline constexpr std::string_view kResultPage =
    "<!doctype html><meta charset=utf-8><title>Q7</title><p style=\"font:16px system-ui;margin:40px\">{}</p>";
inline constexpr std::string_view kProvidersNotFetched = "настройки узла для экрана входа не получены";

// The interface's environment script: the node's answer is awaited this long in a request and in the
// background refresh, and read up to this size; its settings are kept under the prefix followed by
// the server address.
inline constexpr std::chrono::milliseconds kEnvConfigFetchTimeout{2000};
inline constexpr std::chrono::milliseconds kEnvConfigRefreshTimeout{10000};
inline constexpr std::uint64_t kEnvConfigBodyLimit = 256 * 1024;
inline constexpr std::string_view kEnvConfigKeyPrefix = "envConfig:";
inline constexpr std::string_view kEnvConfigPath = "/envConfig.js";

}  // namespace q7::localapi
