// The router's fallback, for every request no local route takes: the web interface's files, the
// node's images kept for offline use, and the interface's API calls forwarded to the node.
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

// Takes the request over: forwarding keeps it while the node answers.
kernel::TakingHandler fallback(std::shared_ptr<const App> app);

}  // namespace q7::desktop::proxy
