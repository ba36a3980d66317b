/*
 * Builds the client for node requests from fixed limits and one value read from the environment.
 * build_http_client takes its settings from http_client_settings, which asks read_timeout for the
 * parsed and clamped time-out.
 */
#include "app/http_client_builder.h"

#include "kernel/contracts.h"
#include "kernel/panic.h"
#include "node_client/client.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace q7::desktop {

std::uint64_t parse_timeout_ms(std::optional<std::string_view> text) {
  if (!text) return kDefaultReadTimeoutMs;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultReadTimeoutMs;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultReadTimeoutMs;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The largest value is 18446744073709551615: after
    // 1844674407370955161 a final 5 still fits, while a 6 gives the default.
    if (value > (kMax - digit) / 10) return kDefaultReadTimeoutMs;
    value = value * 10 + digit;
  }
  return value;
}

std::chrono::milliseconds read_timeout() {
  // The static is set on the first call, under the language's own guard against concurrent first
  // calls; later changes to the variable have no effect.
  static const std::chrono::milliseconds value = [] {
    const char* env = std::getenv("Q7_READ_TIMEOUT_MS");
    std::uint64_t ms = parse_timeout_ms(env ? std::optional<std::string_view>(env) : std::nullopt);
    // The clock's own range is the only further limit.
    constexpr auto kMaxRep =
        static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    // Without the clamp, a number above the signed range would turn negative in the cast.
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kMaxRep)));
  }();
  return value;
}

q7::kernel::HttpClientSettings http_client_settings() {
  q7::kernel::HttpClientSettings s;
  s.user_agent = q7::kernel::user_agent();
  s.default_headers = q7::kernel::node_headers(false);
  s.connect_timeout = kConnectTimeout;
  s.idle_keep = kIdleConnectionKeep;
  s.read_timeout = read_timeout();
  // Forwarded interface calls reach the node with their path exactly as the interface wrote it.
  s.path_as_is = true;
  return s;
}

std::shared_ptr<q7::kernel::HttpClient> build_http_client() {
  auto client = q7::node_client::create(http_client_settings());
  if (!client) q7::kernel::panic("HTTP-клиент");
  return client;
}

}  // namespace q7::desktop
