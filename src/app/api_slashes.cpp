/*
 * Strips surplus leading slashes from API targets. One function decides and builds the new target;
 * the middleware stores it before calling the next step, so later steps see only the result.
 */
#include "app/api_slashes.h"

#include "kernel/text.h"

namespace q7::desktop {
namespace {

constexpr std::string_view kApiHead = "v1/";

// Decodes once: "%2e%2E" counts as "..", while "%252e" becomes "%2e" and does not.
bool dot_segment(std::string_view segment) {
  const std::string decoded = kernel::text::percent_decode(segment, kernel::text::Plus::Keep);
  return decoded == "." || decoded == "..";
}

}  // namespace

std::optional<std::string> single_slash_api_target(std::string_view target) {
  if (!target.starts_with("//")) return std::nullopt;
  const std::string_view path = target_path(target);
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (!rest.starts_with(kApiHead)) return std::nullopt;
  for (std::string_view left = rest;;) {
    const std::size_t slash = left.find('/');
    if (dot_segment(left.substr(0, slash))) return std::nullopt;
    if (slash == std::string_view::npos) break;
    left.remove_prefix(slash + 1);
  }
  std::string out = "/";
  // For "//v1/a?q" the path has 6 characters and rest 4, so the copy starts at offset 2 and keeps
  // the query.
  out += target.substr(path.size() - rest.size());
  return out;
}

Middleware single_slash_api() {
  // Not a coroutine: it hands on the next step's awaitable, without a frame of its own per request.
  return [](IncomingRequest& req, kernel::RequestCtx& ctx, const Next& next) -> kernel::Task<kernel::HttpResponse> {
    if (auto single = single_slash_api_target(req.http.target)) req.http.set_target(std::move(*single));
    return next(req, ctx);
  };
}

}  // namespace q7::desktop
