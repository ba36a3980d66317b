/*
 * Sorts a request by its path prefix and hands it to one of three answers: an immediate 404,
 * forwarding, or the interface's files. `fallback` only chooses and moves the request into the
 * chosen task, so nothing is shared between the three. Disk checks and file reads run through
 * `kernel::blocking`, and their closures own copies of what they need.
 */
#include "proxy/fallback.h"

#include "kernel/json.h"
#include "kernel/router.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "proxy/forward.h"
#include "proxy/offline_answer.h"
#include "proxy/request_target.h"
#include "proxy/spa_remote.h"
#include "proxy/static_files.h"

#include <array>

namespace q7::proxy {
namespace {

// The trailing slash is part of the match: "/api/x" is forwarded, while "/api" and "/apix" are
// treated as interface files.
constexpr std::array<std::string_view, 5> kApiPrefixes{"/v1/", "/api/", "/auth/", "/oauth2/", "/actuator/"};
constexpr std::array<std::string_view, 2> kLocalPrefixes{"/desktop/", "/local/"};

bool local_path(std::string_view path) {
  for (std::string_view p : kLocalPrefixes) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

bool api_path(std::string_view path) {
  for (std::string_view p : kApiPrefixes) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

namespace {

// Taking the answer by value keeps it in the coroutine frame until the caller awaits it.
kernel::Task<kernel::HttpResponse> answer_now(kernel::HttpResponse answer) { co_return answer; }

// The web interface's files and the node's images.
kernel::Task<kernel::HttpResponse> interface_file(std::shared_ptr<const Host> host, kernel::HttpRequest request,
                                                  std::string path) {
  if (!host->spa_dir) co_return kernel::text_response(404, "SPA не найдена в установке");
  const std::filesystem::path root = *host->spa_dir;

  if (request.method == "GET") {
    if (auto asset = spa_remote::remote_asset_path(path)) {
      // A regular file under `root` wins over the remote asset. The closure copies `asset` because
      // `serve` still needs it afterwards; a filesystem error counts as no file instead of
      // throwing.
      auto shadowed = [root, asset = *asset] {
        std::error_code ec;
        return std::filesystem::is_regular_file(root / asset, ec);
      };
      if (!co_await kernel::blocking(std::move(shadowed))) {
        std::optional<std::string> range;
        // A range with other characters is dropped, and the asset is then requested without one.
        if (auto r = request.headers.get("range"); r && kernel::text::visible_ascii(*r)) range = std::string(*r);
        co_return co_await spa_remote::serve(host, std::move(*asset), std::move(range));
      }
    }
  }

  // `path` is copied, not moved: the cache header below still reads it.
  auto job = [root, method = request.method, path, headers = request.headers] {
    return static_files::serve(root, method, path, headers);
  };
  kernel::HttpResponse answer = co_await kernel::blocking(std::move(job));
  answer.headers.set("cache-control", path.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  co_return answer;
}

}  // namespace

kernel::Task<kernel::HttpResponse> fallback(std::shared_ptr<const Host> host, kernel::HttpRequest request,
                                            kernel::RequestCtx ctx) {
  // No coroutine of its own: the call is handed on as it is.
  std::string path(request_parts(request)->path());
  if (local_path(path)) {
    kernel::json::Json body{{"message", "нет такой ручки в программе"}, {"path", path}};
    return answer_now(json_response(404, kernel::json::dump(body)));
  }
  if (api_path(path)) return forward(std::move(host), std::move(request), std::move(ctx));
  return interface_file(std::move(host), std::move(request), std::move(path));
}

}  // namespace q7::proxy
