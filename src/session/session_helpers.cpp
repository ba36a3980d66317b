/*
 * Turns loosely shaped input into values the session code can use: server origins, user ids,
 * device names and the body that redeems a sign-in code. Unusable input gives nullopt or an
 * omitted field, not an error. During a token refresh, the saturating arithmetic guards the expiry
 * sums, without_tokens prepares a refused answer for the error that carries it, and me_id reads
 * the profile answer.
 */
#include "session/session_helpers.h"

#include "kernel/digest.h"
#include "kernel/text.h"
#include "kernel/time.h"

#include "session/web_origin.h"

#include <cstdlib>
#include <limits>

namespace q7::session {

namespace {

namespace json = kernel::json;

std::optional<std::string> non_blank(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  std::string_view t = kernel::text::trim_white(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> normalize_server(std::string_view text) {
  std::string_view trimmed = kernel::text::trim_white(text);
  // The local server's name is matched before web_origin and returned unchanged, so it need not be
  // a valid origin.
  if (trimmed == kLocalServer) return std::string(kLocalServer);
  auto origin = web_origin(trimmed);
  if (!origin) return std::nullopt;
  return std::move(*origin);
}

std::int64_t now() {
  return kernel::unix_seconds_now();
}

std::string hash(std::string_view text) {
  return kernel::sha256_hex(text);
}

std::optional<std::string> me_id(const json::Json& value) {
  const json::Json* id = json::find(value, "id");
  // "userId" is tried only when "id" is not found; an "id" of an unsupported type, such as true,
  // ends in nullopt.
  if (id == nullptr) id = json::find(value, "userId");
  if (id == nullptr) return std::nullopt;
  if (auto s = json::as_str(*id)) return std::string(*s);
  if (auto n = json::as_i64(*id)) return std::to_string(*n);
  return std::nullopt;
}

json::Json without_tokens(const json::Json& value) {
  json::Json out = value;
  if (!out.is_object()) return out;
  for (const char* name : {"accessToken", "refreshToken"}) {
    if (auto it = out.find(name); it != out.end()) *it = "";
  }
  return out;
}

std::optional<std::string> device_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || !kernel::text::is_valid_utf8(raw)) continue;
    // The first variable that is set and valid UTF-8 decides: a blank COMPUTERNAME gives nullopt
    // without trying HOSTNAME.
    return non_blank(std::string_view(raw));
  }
  return std::nullopt;
}

json::Json handoff_redeem_body(std::string_view code, std::optional<std::string_view> device_id,
                               std::optional<std::string_view> device_name,
                               std::optional<std::string_view> two_factor_code) {
  json::Json body = json::Json::object();
  body["code"] = std::string(kernel::text::trim_white(code));
  body["platform"] = "desktop";
  if (auto v = non_blank(device_id)) body["deviceId"] = *v;
  if (auto v = non_blank(device_name)) body["deviceName"] = *v;
  if (auto v = non_blank(two_factor_code)) body["twoFactorCode"] = *v;
  return body;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    // A sum overflows only when both operands have the same sign, so the sign of b tells the
    // direction: max + 1 stays max.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // Subtracting a negative overflows upwards, a positive downwards: min - 1 stays min, so
    // refresh_due sees such an expiry as long past.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace q7::session
