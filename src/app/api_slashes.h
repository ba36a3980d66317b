// The interface sometimes joins its API base and a path with one "/" too many ("//v1/pages/x"). Such a
// call is its own API call all the same: it is served as the call with one leading "/", so it reaches the
// API routes, the offline dispatchers and the node under the path the node knows, instead of being
// taken for a file of the web interface.
//
// Only the leading run of "/" before "v1/" is collapsed, and only when no segment of the path is a dot
// segment ("." or "..", percent-encoded too): the result is always a target a caller could have sent
// itself, so the collapse reaches nothing that a single-slash request could not. Every other target
// passes unchanged ("//desktop/..." stays a miss, "//host/v1/..." stays a path, never an authority).
#pragma once
#include "app/router.h"

#include <optional>
#include <string>
#include <string_view>

namespace q7::desktop {

// "//v1/pages/x?q" -> "/v1/pages/x?q"; none when the target is left as it is.
std::optional<std::string> single_slash_api_target(std::string_view target);

// The collapse as router middleware, run inside the origin guard.
Middleware single_slash_api();

}  // namespace q7::desktop
