// The shared node client as the program builds it: the user agent, the node headers, connect and
// idle limits, and the read time-out taken once from Q7_READ_TIMEOUT_MS.
#pragma once
#include "kernel/http_client.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace q7::desktop {

inline constexpr std::uint64_t kDefaultReadTimeoutMs = 20000;
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kIdleConnectionKeep{60000};

// Milliseconds from a Q7_READ_TIMEOUT_MS value: an optional leading "+" and decimal digits only,
// fitting 64 bits; anything else (absent, empty, spaces, a sign alone, overflow) gives the default.
std::uint64_t parse_timeout_ms(std::optional<std::string_view> text);

// The read time-out of node requests, computed once per process from the environment.
std::chrono::milliseconds read_timeout();

// The builder handed to `q7::kernel::Http::lazy`. A client that cannot be built stops the program.
std::shared_ptr<q7::kernel::HttpClient> build_http_client();

// The settings `build_http_client` uses.
q7::kernel::HttpClientSettings http_client_settings();

}  // namespace q7::desktop
