// The server's one router: the local routes, the fallback for every other request, the API calls with
// a doubled leading "/" served as the calls they are, and the origin guard around all of it.
#pragma once
#include "app/router.h"

#include <memory>

namespace q7::desktop {

class App;

Router router(std::shared_ptr<const App> app);

}  // namespace q7::desktop
