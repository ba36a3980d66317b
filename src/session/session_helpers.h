// Small helpers of the session module that the sign-in routes share with the session manager:
// server address normalisation, the clock in whole seconds, the SHA-256 hex of a local session id,
// the user id of a profile answer, token blanking for answers passed on to the interface, the device
// name and the body of a hand-off redeem call.
#pragma once
#include "kernel/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q7::session {

// The server address of serverless mode: no node, one local workspace.
inline constexpr std::string_view kLocalServer = "local://this-computer";

// The origin of an http(s) address ("https://host" or "http://host:8080": lower-case host, the port
// only when it is not the scheme's default, no path, no trailing "/"); the serverless address as it
// is; none for anything else (another scheme, no host, text that is not an address).
std::optional<std::string> normalize_server(std::string_view text);

// Wall clock in whole Unix seconds; 0 when the clock is before 1970.
std::int64_t now();

// 64 lower-case hex digits of the SHA-256 of `text`.
std::string hash(std::string_view text);

// The user id of a profile answer: member "id", or "userId" only when "id" is absent; a text as it
// is, an integer that fits signed 64 bits as its decimal text, anything else none.
std::optional<std::string> me_id(const kernel::json::Json& value);

// A copy in which the members "accessToken" and "refreshToken" of an object, where present, hold the
// empty string; every other value is returned unchanged.
kernel::json::Json without_tokens(const kernel::json::Json& value);

// COMPUTERNAME, else HOSTNAME (the first one set as valid UTF-8), trimmed; none when neither is set
// or the first one set is blank.
std::optional<std::string> device_name();

// {"code", "deviceId", "deviceName", "platform": "desktop", "twoFactorCode"}: optional members only
// when given and not blank; every text trimmed.
kernel::json::Json handoff_redeem_body(std::string_view code, std::optional<std::string_view> device_id,
                                       std::optional<std::string_view> device_name,
                                       std::optional<std::string_view> two_factor_code);

// a + b and a - b, held at the ends of the signed 64-bit range instead of overflowing (an expiry
// comes from the node's "expiresIn", which may be any 64-bit number).
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

}  // namespace q7::session
