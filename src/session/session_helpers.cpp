#include "session/session_helpers.h"

#include "kernel/digest.h"
#include "kernel/text.h"
#include "kernel/time.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cstdlib>
#include <limits>

namespace q7::session {

namespace {

namespace json = kernel::json;

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Characters a host may keep in its serialised origin: the reg-name and IP literal alphabet of an
// ASCII address. Anything else (a decoded space, a non-ASCII letter that would need IDNA) refuses the
// address rather than writing a host the node would not recognise.
bool is_plain_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
         c == ':' || c == '[' || c == ']';
}

std::optional<std::string> non_blank(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  std::string_view t = kernel::text::trim_white(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> normalize_server(std::string_view text) {
  std::string_view trimmed = kernel::text::trim_white(text);
  if (trimmed == kLocalServer) return std::string(kLocalServer);
  auto parsed = boost::urls::parse_uri(boost::core::string_view(trimmed.data(), trimmed.size()));
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  std::string scheme = ascii_lower(std::string_view(u.scheme().data(), u.scheme().size()));
  if (scheme != "https" && scheme != "http") return std::nullopt;
  if (!u.has_authority()) return std::nullopt;

  std::string host;
  if (u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture) {
    auto h = u.encoded_host();
    host = ascii_lower(std::string_view(h.data(), h.size()));
  } else {
    auto decoded = u.host();  // percent-decoded reg-name or IPv4 text
    host = ascii_lower(std::string_view(decoded.data(), decoded.size()));
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (!is_plain_host_char(c)) return std::nullopt;
  }

  std::string out = scheme + "://" + host;
  if (u.has_port() && !u.port().empty()) {
    auto p = u.port();
    std::string_view digits(p.data(), p.size());
    std::uint32_t port = 0;
    for (char c : digits) {
      port = port * 10 + static_cast<std::uint32_t>(c - '0');  // the grammar allows digits only
      if (port > 65535) return std::nullopt;
    }
    std::uint32_t default_port = scheme == "https" ? 443 : 80;
    if (port != default_port) out += ":" + std::to_string(port);
  }
  return out;
}

std::int64_t now() {
  return kernel::unix_seconds_now();
}

std::string hash(std::string_view text) {
  return kernel::sha256_hex(text);
}

std::optional<std::string> me_id(const json::Json& value) {
  const json::Json* id = json::find(value, "id");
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
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace q7::session
