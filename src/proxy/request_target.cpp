#include "proxy/request_target.h"

#include "kernel/node_paths.h"

#include <utility>

namespace q7::proxy {

std::string request_target(std::string_view target) {
  if (!target.starts_with('/')) {
    // Absolute form ("http://host/path?q") or an authority without a scheme: keep path and query.
    std::size_t scheme = target.find("://");
    std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t slash = target.find_first_of("/?#", from);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  if (std::size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // Appended, not "/" + text, which g++ 12 at -O3 takes for an overlapping copy.
  std::string out;
  if (target.empty() || target.front() != '/') out.push_back('/');
  out += target;
  return out;
}

std::shared_ptr<const kernel::Target> request_parts(kernel::HttpRequest& request) {
  // A path and query with no fragment (nearly every call, asked more than once per call) is its own
  // normal form: no copy is made to learn that.
  const std::string_view target = request.target;
  if (!target.starts_with('/') || target.find('#') != std::string_view::npos) {
    if (std::string normal = request_target(target); normal != request.target) request.set_target(std::move(normal));
  }
  return request.shared_target_parts();
}

std::string turn_key(const kernel::Target& target) {
  std::string key;
  int taken = 0;
  for (const std::string& piece : target.inner(false)) {
    if (taken == 3) break;
    if (taken > 0) key += '/';
    key += piece;
    ++taken;
  }
  return key;
}

bool is_write(std::string_view method) {
  return method != "GET" && method != "HEAD";
}

bool unsafe_path(const kernel::Target& target) {
  return !kernel::node_paths::sendable_path(target);
}

}  // namespace q7::proxy
