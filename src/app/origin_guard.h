// The loopback server's guard, its outermost middleware: pages of other sites can reach 127.0.0.1 from the
// user's browser, so every request must name a loopback host (else 403 "foreign host") and, when it
// carries an Origin, come from one of this program's own origins, or be "null" from a trusted caller
// (else 403 "foreign origin"). The host check also stops DNS rebinding.
#pragma once
#include "app/router.h"
#include "kernel/http.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::desktop {

class App;

// "127.0.0.1", "[::1]" or "localhost" (any ASCII case), each with or without a ":port".
bool loopback_host(std::string_view host);
// "http://localhost:P", "http://127.0.0.1:P" or "http://[::1]:P" exactly, for the bound port P.
bool own_origin(std::string_view origin, std::uint16_t port);

inline constexpr std::string_view kForeignHost = "foreign host";
inline constexpr std::string_view kForeignOrigin = "foreign origin";

enum class GuardVerdict {
  Pass,
  ForeignHost,
  ForeignOrigin,
  NullOrigin  // passes only for a trusted caller (the shell, or a window session)
};
// What the guard makes of a request's Host, target authority and Origin.
GuardVerdict guard_verdict(const kernel::Headers& headers, const std::optional<std::string>& target_authority,
                           std::uint16_t port);

// The refusal text for a request, or none when it may pass. `trusted` is asked only for Origin "null".
std::optional<std::string_view> guard_refusal(const kernel::Headers& headers,
                                              const std::optional<std::string>& target_authority,
                                              std::uint16_t port, const std::function<bool()>& trusted);

// The guard as router middleware; it keeps its own reference to the App.
Middleware origin_guard(std::shared_ptr<const App> app);

}  // namespace q7::desktop
