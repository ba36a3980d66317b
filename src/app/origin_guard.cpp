/*
 * Decides from a request's Host and Origin whether it may go on to the routes. guard_verdict does
 * the sorting and leaves the "null" Origin open, since settling it needs a trust check.
 * guard_refusal settles it at once through a callback, while the origin_guard middleware does so
 * on the blocking pool.
 */
#include "app/origin_guard.h"

#include "app/app_state.h"
#include "app/window_cookie.h"
#include "kernel/runtime.h"
#include "kernel/text.h"

#include <fmt/format.h>

namespace q7::desktop {

// Strips brackets and port, then compares the bare name: "[::1]:8080" gives "::1" and
// "localhost:8080" gives "localhost". IPv6 needs its brackets: in a bare "::1" the last "1" is
// taken for a port, which leaves ":" and no match.
bool loopback_host(std::string_view host) {
  std::string_view name;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
  } else {
    name = host;
    std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view after = host.substr(colon + 1);
      bool digits = true;
      for (char c : after) digits = digits && c >= '0' && c <= '9';
      // Only an all-digit tail is cut off as a port; "localhost:x" keeps its full text and so
      // matches nothing.
      if (digits) name = host.substr(0, colon);
    }
  }
  return name == "::1" || name == "127.0.0.1" || kernel::text::iequals_ascii(name, "localhost");
}

bool own_origin(std::string_view origin, std::uint16_t port) {
  return origin == fmt::format("http://localhost:{}", port) ||
         origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://[::1]:{}", port);
}

GuardVerdict guard_verdict(const kernel::Headers& headers, const std::optional<std::string>& target_authority,
                           std::uint16_t port) {
  // The Host header comes first; the authority from the request target stands in only when the
  // header is absent or not visible ASCII.
  std::optional<std::string_view> host;
  if (auto h = headers.get("host"); h && kernel::text::visible_ascii(*h)) {
    host = *h;
  } else if (target_authority) {
    host = *target_authority;
  }
  // Host is judged before Origin, so a request that is foreign in both is reported as a foreign
  // host.
  if (host && !loopback_host(*host)) return GuardVerdict::ForeignHost;

  auto origin = headers.get("origin");
  if (!origin || !kernel::text::visible_ascii(*origin)) return GuardVerdict::Pass;
  if (own_origin(*origin, port)) return GuardVerdict::Pass;
  if (*origin == "null") return GuardVerdict::NullOrigin;
  return GuardVerdict::ForeignOrigin;
}

std::optional<std::string_view> guard_refusal(const kernel::Headers& headers,
                                              const std::optional<std::string>& target_authority,
                                              std::uint16_t port, const std::function<bool()>& trusted) {
  switch (guard_verdict(headers, target_authority, port)) {
    case GuardVerdict::Pass:
      return std::nullopt;
    case GuardVerdict::ForeignHost:
      return kForeignHost;
    case GuardVerdict::ForeignOrigin:
      return kForeignOrigin;
    case GuardVerdict::NullOrigin:
      return trusted() ? std::nullopt : std::optional(kForeignOrigin);
  }
  // Reached only by a value outside the enum, which is refused.
  return kForeignOrigin;
}

namespace {

// A coroutine, so that the plain middleware function can return a refusal as a task. The frame
// keeps only the view, so the text must outlive the task; both callers pass constants.
kernel::Task<kernel::HttpResponse> refuse(std::string_view why) {
  co_return text_response(403, std::string(why));
}

// A null Origin passes only for a known window session, which is looked up in the accounts
// database: off the worker thread.
kernel::Task<kernel::HttpResponse> pass_if_trusted(std::shared_ptr<const App> app, IncomingRequest& req,
                                                   kernel::RequestCtx& ctx, const Next& next) {
  // The headers are copied into the check, so the blocking thread does not read from the request
  // itself.
  auto check = [app, headers = req.http.headers] { return app->trusted(headers); };
  bool trusted = co_await kernel::blocking(std::move(check));
  if (!trusted) co_return text_response(403, std::string(kForeignOrigin));
  co_return co_await next(req, ctx);
}

}  // namespace

Middleware origin_guard(std::shared_ptr<const App> app) {
  // Not a coroutine: a request that passes goes on with the next step's awaitable, without a frame of
  // the guard's own.
  return [app = std::move(app)](IncomingRequest& req, kernel::RequestCtx& ctx,
                                const Next& next) -> kernel::Task<kernel::HttpResponse> {
    // The port is read from the App on each request, not fixed when the guard is built.
    switch (guard_verdict(req.http.headers, req.target_authority, app->port)) {
      case GuardVerdict::Pass:
        break;
      case GuardVerdict::ForeignHost:
        return refuse(kForeignHost);
      case GuardVerdict::ForeignOrigin:
        return refuse(kForeignOrigin);
      case GuardVerdict::NullOrigin:
        return pass_if_trusted(app, req, ctx, next);
    }
    return next(req, ctx);
  };
}

}  // namespace q7::desktop
