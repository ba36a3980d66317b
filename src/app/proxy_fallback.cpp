#include "app/proxy_fallback.h"

#include <system_error>

namespace q7::desktop::proxy {

bool spa_present(const std::filesystem::path& spa_dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(spa_dir / "index.html", ec);
}

Handler fallback(std::shared_ptr<const App>) {
  return [](const kernel::HttpRequest&, kernel::RequestCtx&,
            const PathParams&) -> kernel::Task<kernel::HttpResponse> { co_return empty_response(404); };
}

}  // namespace q7::desktop::proxy
