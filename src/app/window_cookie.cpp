/*
 * Signs and checks a stateless window cookie, and finds a named cookie in the request headers.
 * Minting strips a fresh UUID to a nonce and hands it with the time to the signing step, which
 * appends a keyed mac. Validation splits the value at its dots, parses the time, checks the age
 * and recomputes the mac through the same function, so a change to the signed message invalidates
 * cookies already issued. No state is shared; the caller supplies the secret and the clock.
 */
#include "app/window_cookie.h"

#include "app/constants.h"
#include "kernel/text.h"
#include "kernel/uuid.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <limits>

namespace q7::desktop {

namespace {

// A signed 64-bit decimal number: an optional "+" or "-", then digits only.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number: its range is one larger, so INT64_MIN parses too.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With acc at
    // -922337203685477580, digit 8 passes and gives exactly INT64_MIN, while for digit 9 the bound
    // becomes -922337203685477579 and the number is refused.
    if (acc < (kMin + digit) / 10) return std::nullopt;
    acc = acc * 10 - digit;
  }
  if (negative) return acc;
  // 9223372036854775808 without a minus sign has no int64 value, and negating INT64_MIN would
  // overflow.
  if (acc == kMin) return std::nullopt;
  return -acc;
}

std::string hex_lower(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Only the length shows in the timing; a genuine mac always has 64 digits.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::optional<std::string> cookie(const kernel::Headers& headers, std::string_view name) {
  if (auto value = cookie_view(headers, name)) return std::string(*value);
  return std::nullopt;
}

// The view points into `headers` and must not outlive them. A cookie with an empty value gives an
// empty view, not none.
std::optional<std::string_view> cookie_view(const kernel::Headers& headers, std::string_view name) {
  for (const kernel::Header& h : headers) {
    if (!kernel::text::iequals_ascii(h.name, "cookie")) continue;
    std::string_view value = h.value;
    if (!kernel::text::visible_ascii(value)) continue;
    while (true) {
      std::size_t semi = value.find(';');
      std::string_view piece = kernel::text::trim_ascii(value.substr(0, semi));
      std::size_t eq = piece.find('=');
      // Splits at the first "=", so "a=b=c" yields "b=c" for "a".
      if (eq != std::string_view::npos && piece.substr(0, eq) == name) return piece.substr(eq + 1);
      if (semi == std::string_view::npos) break;
      value.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

std::string window_mac(std::string_view secret, std::int64_t issued, std::string_view nonce) {
  // The "|" keeps the fields apart: 12 with "3" and 1 with "23" sign different messages.
  std::string message = fmt::format("{}{}|{}", kWindowCookieDomain, issued, nonce);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  // OpenSSL follows RFC 2104 to the letter, including hashing a key longer than the 64-byte block.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len);
  return hex_lower(mac.data(), len);
}

std::string sign_window_cookie(std::string_view secret, std::int64_t issued, std::string_view nonce) {
  return fmt::format("{}.{}.{}", issued, nonce, window_mac(secret, issued, nonce));
}

std::string mint_window_cookie_at(std::string_view secret, std::int64_t now) {
  std::string nonce;
  for (char c : kernel::new_uuid_v4()) {
    // Leaves 32 of the UUID's 36 characters, none of them a dot, which validation splits on.
    if (c != '-') nonce.push_back(c);
  }
  return sign_window_cookie(secret, now, nonce);
}

bool window_cookie_valid(std::string_view secret, std::string_view value, std::int64_t now) {
  std::size_t first = value.find('.');
  if (first == std::string_view::npos) return false;
  std::size_t second = value.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view issued_text = value.substr(0, first);
  std::string_view nonce = value.substr(first + 1, second - first - 1);
  // Further dots stay in the mac part, which then fails the comparison.
  std::string_view mac = value.substr(second + 1);

  std::optional<std::int64_t> issued = parse_i64(issued_text);
  if (!issued || nonce.empty()) return false;
  // The difference of two int64 values needs more than 64 bits.
  __int128 age = static_cast<__int128>(now) - static_cast<__int128>(*issued);
  // Both bounds are inclusive: a cookie issued 300 s ahead has age -300 and passes, 301 s ahead
  // does not.
  if (age < -kWindowCookieSkewSeconds || age > kWindowCookieLifetimeSeconds) return false;
  return constant_time_equal(mac, window_mac(secret, *issued, nonce));
}

}  // namespace q7::desktop
