#include "app/app_router.h"

#include "app/api_slashes.h"
#include "app/app_state.h"
#include "app/local_routes.h"
#include "app/origin_guard.h"
#include "app/proxy_fallback.h"

namespace q7::desktop {

Router router(std::shared_ptr<const App> app) {
  Router r = local_routes::routes(app);
  r.fallback_taking(proxy::fallback(app));
  // Inside the guard: the guard judges the request as it came.
  r.wrap(single_slash_api());
  r.wrap(origin_guard(app));
  return r;
}

}  // namespace q7::desktop
