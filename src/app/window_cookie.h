// Request cookies and the window cookie "q7Window": "<issued>.<nonce>.<mac>", where issued is the
// Unix second it was minted, nonce 32 hex digits of a random UUID, and mac the HMAC-SHA-256 (hex)
// under the shell's launch secret. It proves that a window was opened by this program (or by an
// earlier one started with the same secret); nothing is stored.
#pragma once
#include "kernel/http.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q7::desktop {

// Compares without an early exit, so the time taken does not tell how much of a secret matched.
bool constant_time_equal(std::string_view a, std::string_view b);

// The value of the first cookie called `name` over every "cookie" header (headers that are not
// visible ASCII are skipped). Names compare exactly; "name = value" does not match "name".
std::optional<std::string> cookie(const kernel::Headers& headers, std::string_view name);
// The same value where it lies in `headers` (for a look that keeps nothing).
std::optional<std::string_view> cookie_view(const kernel::Headers& headers, std::string_view name);

// The 64 lower-case hex digits of the mac of `issued` and `nonce`.
std::string window_mac(std::string_view secret, std::int64_t issued, std::string_view nonce);
// "<issued>.<nonce>.<mac>"
std::string sign_window_cookie(std::string_view secret, std::int64_t issued, std::string_view nonce);
// A new cookie value minted now (`now` in Unix seconds) with a fresh random nonce.
std::string mint_window_cookie_at(std::string_view secret, std::int64_t now);

// Whether `value` is a window cookie signed with `secret` whose issue time lies within 300 s ahead
// of and 30 days behind `now` (Unix seconds).
bool window_cookie_valid(std::string_view secret, std::string_view value, std::int64_t now);

}  // namespace q7::desktop
