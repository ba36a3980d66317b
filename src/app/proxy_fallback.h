// The router's fallback, for every request no local route takes: in time it serves the web
// interface's files and forwards the interface's API calls to the node. Until then it answers 404.
#pragma once
#include "app/router.h"

#include <filesystem>
#include <memory>

namespace q7::desktop {
class App;
}

namespace q7::desktop::proxy {

// The folder holds the web interface (its "index.html").
bool spa_present(const std::filesystem::path& spa_dir);

Handler fallback(std::shared_ptr<const App> app);

}  // namespace q7::desktop::proxy
